#pragma once

#include <memory>
#include <string>

namespace util::stacktrace {

class StackTrace;

/// How exceptions capture and print stack traces. The exception classes do not call the stack
/// walker directly but through this hook, which starts out as the walker's own
/// (kLibUnwindExceptionTraceHook); without a hook (or with exception stack traces switched
/// off) a throw records no trace and walks no stack.
struct ExceptionTraceHook {
    /// Records the current stack as a capture called directly from the hook's caller would:
    /// with skip 0 the caller is the first frame, each further unit leaves out one more of
    /// its callers. The hook leaves its own frames out. At most maxFrames frames are kept.
    /// May throw; the throw then goes ahead without a trace.
    std::shared_ptr<StackTrace> (*capture)(int skip, int maxFrames);
    /// One line per frame, each with the prefix and ended by a line break.
    std::string (*format)(const StackTrace& trace, const std::string& prefix, bool demangle,
                          bool fullPaths);
};

/// The stack walker's hook (libunwind), installed from the start.
extern const ExceptionTraceHook kLibUnwindExceptionTraceHook;

/// Replaces the hook; null removes it. The hook object must outlive every later throw.
void setExceptionTraceHook(const ExceptionTraceHook* hook) noexcept;
const ExceptionTraceHook* getExceptionTraceHook() noexcept;

} // namespace util::stacktrace
