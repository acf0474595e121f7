#include <util/stacktrace/ExceptionTraceHook.h>

#include <atomic>

namespace util::stacktrace {

namespace {
std::atomic<const ExceptionTraceHook*> g_hook{nullptr};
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
