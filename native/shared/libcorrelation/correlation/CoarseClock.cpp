#include <correlation/CoarseClock.h>

#include <basics/time/Clocks.h>

namespace correlation {

void CoarseClock::update(bool doUpdate) noexcept
{
    if (doUpdate) {
        s_stamp.store(basics::time::monotonicNanos(), std::memory_order_relaxed);
        s_updateRequested.store(false, std::memory_order_relaxed);
    }
}

void CoarseClock::requestUpdate() noexcept
{
    s_updateRequested.store(true, std::memory_order_relaxed);
}

std::int64_t CoarseClock::updateIfRequested() noexcept
{
    // A plain read first: every path start comes here, and an exchange on each would make the
    // flag's cache line bounce between all tracing threads.
    if (!s_updateRequested.load(std::memory_order_relaxed) ||
        !s_updateRequested.exchange(false, std::memory_order_relaxed)) {
        return 0;
    }
    const std::int64_t now = basics::time::monotonicNanos();
    s_stamp.store(now, std::memory_order_relaxed);
    return now;
}

} // namespace correlation
