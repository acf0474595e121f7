#include <correlation/SamplingRefresher.h>

#include <basics/time/Clocks.h>

namespace correlation {

SamplingRefresher::SamplingRefresher(SharedRootPathCounter* shared, bool ownsShared,
                                     Clock clock) noexcept
    : m_shared(shared), m_ownsShared(ownsShared),
      m_clock(clock != nullptr ? clock : &basics::time::monotonicNanos)
{
}

bool SamplingRefresher::isRefreshDue(std::int64_t nowNanos) noexcept
{
    std::int64_t last = m_lastRefresh.load(std::memory_order_relaxed);
    if (last == 0) {
        SharedRootPathCounter* shared = sharedCounter();
        last = shared != nullptr ? shared->lastRefreshNanos.load(std::memory_order_relaxed)
                                 : nowNanos;
        m_lastRefresh.store(last, std::memory_order_relaxed);
    }
    if (nowNanos - last > m_refreshPeriod) {
        m_lastRefresh.store(nowNanos, std::memory_order_relaxed);
        return true;
    }
    return false;
}

void SamplingRefresher::refreshShared(std::int64_t nowNanos) noexcept
{
    SharedRootPathCounter* shared = sharedCounter();
    if (shared == nullptr || !m_ownsShared) {
        return;
    }
    shared->lastPeriodCount.exchange(shared->currentCount.exchange(0));
    shared->lastRefreshNanos.store(nowNanos, std::memory_order_relaxed);
}

void SamplingRefresher::refreshIfDue() noexcept
{
    const std::int64_t nowNanos = now();
    if (isRefreshDue(nowNanos)) {
        refreshShared(nowNanos);
    }
}

} // namespace correlation
