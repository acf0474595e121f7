#include <util/stacktrace/StackTrace.h>

#include <util/stacktrace/LibUnwindResolver.h>
#include <util/stacktrace/StackTraceImpl.h>

namespace util::stacktrace {

// Not inlined: the trace leaves out exactly this frame and the constructor's.
[[gnu::noinline]] std::unique_ptr<StackTrace> StackTrace::capture(int skip, int maxFrames)
{
    // A plain new: a helper such as make_unique could add a frame of its own.
    return std::unique_ptr<StackTrace>(new StackTraceImpl<LibUnwindResolver>(skip, maxFrames));
}

} // namespace util::stacktrace
