#include <util/stacktrace/StackTraceText.h>

#include <util/Path.h>
#include <util/stacktrace/ExceptionTraceHook.h>

#include <fmt/format.h>

#include <new>

namespace util::stacktrace {

namespace {

// Not inlined: the trace starts at the hook's caller.
[[gnu::noinline]] std::shared_ptr<StackTrace> captureForException(int skip, int maxFrames)
{
    std::shared_ptr<StackTrace> trace = StackTrace::capture(skip + 1, maxFrames);
    return trace;
}

} // namespace

// Constant-initialised: the exception code refers to it from its own static data, so it is
// linked and in place before any code runs, without an initialiser that could be dropped.
constinit const ExceptionTraceHook kLibUnwindExceptionTraceHook{&captureForException,
                                                                &formatStackTrace};

std::string formatStackFrame(const StackFrame& frame, bool fullPaths)
{
    std::string text = fullPaths ? frame.module : util::Path::getFileName(frame.module);
    if (!frame.function.empty() && frame.functionStart != 0) {
        fmt::format_to(std::back_inserter(text), "({}+0x{:x})", frame.function,
                       frame.address - frame.functionStart);
    }
    fmt::format_to(std::back_inserter(text), " [0x{:x}]", frame.address - frame.moduleBase);
    return text;
}

std::string formatStackTrace(const StackTrace& trace, const std::string& prefix, bool demangle,
                             bool fullPaths)
{
    std::string text;
    for (const StackFrame& frame : trace.resolve(demangle)) {
        text += prefix;
        text += formatStackFrame(frame, fullPaths);
        text += '\n';
    }
    return text;
}

// Not inlined: its own frame is left out of the trace.
[[gnu::noinline]] bool captureStackTraceText(std::string& out, const char* prefix, bool demangle,
                                             bool fullPaths, int skip, int maxFrames)
{
    try {
        const std::unique_ptr<StackTrace> trace = StackTrace::capture(skip + 1, maxFrames);
        out = formatStackTrace(*trace, prefix != nullptr ? prefix : "", demangle, fullPaths);
        return true;
    } catch (const std::bad_alloc&) {
        out.clear();
        return false;
    }
}

} // namespace util::stacktrace
