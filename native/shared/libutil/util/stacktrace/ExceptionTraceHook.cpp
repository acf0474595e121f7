#include <util/stacktrace/ExceptionTraceHook.h>

#include <atomic>

namespace util::stacktrace {

namespace {
// Constant initialisation, no initialiser that runs at load: the reference to the walker's
// hook also pulls the walker into every link that has the exception classes.
constinit std::atomic<const ExceptionTraceHook*> g_hook{&kLibUnwindExceptionTraceHook};
} // namespace

void setExceptionTraceHook(const ExceptionTraceHook* hook) noexcept
{
    g_hook.store(hook, std::memory_order_release);
}

const ExceptionTraceHook* getExceptionTraceHook() noexcept
{
    return g_hook.load(std::memory_order_acquire);
}

} // namespace util::stacktrace
