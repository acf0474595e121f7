#include <correlation/CoarseClock.h>

#include <basics/time/Clocks.h>

#include <atomic>

namespace correlation {

namespace {

std::atomic<std::int64_t> g_stamp{0};
std::atomic<bool> g_updateRequested{false};

} // namespace

std::int64_t CoarseClock::now() noexcept
{
    return g_stamp.load(std::memory_order_relaxed);
}

void CoarseClock::update(bool doUpdate) noexcept
{
    if (doUpdate) {
        g_stamp.store(basics::time::monotonicNanos(), std::memory_order_relaxed);
        g_updateRequested.store(false, std::memory_order_relaxed);
    }
}

void CoarseClock::requestUpdate() noexcept
{
    g_updateRequested.store(true, std::memory_order_relaxed);
}

std::int64_t CoarseClock::updateIfRequested() noexcept
{
    if (!g_updateRequested.exchange(false, std::memory_order_relaxed)) {
        return 0;
    }
    const std::int64_t now = basics::time::monotonicNanos();
    g_stamp.store(now, std::memory_order_relaxed);
    return now;
}

} // namespace correlation
