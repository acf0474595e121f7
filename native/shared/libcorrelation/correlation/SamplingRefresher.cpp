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
    if (m_lastRefresh == 0) {
        m_lastRefresh = m_shared != nullptr
                            ? m_shared->lastRefreshNanos.load(std::memory_order_relaxed)
                            : nowNanos;
    }
    if (nowNanos - m_lastRefresh > m_refreshPeriod) {
        m_lastRefresh = nowNanos;
        return true;
    }
    return false;
}

void SamplingRefresher::refreshShared(std::int64_t nowNanos) noexcept
{
    if (m_shared == nullptr || !m_ownsShared) {
        return;
    }
    m_shared->lastPeriodCount.exchange(m_shared->currentCount.exchange(0));
    m_shared->lastRefreshNanos.store(nowNanos, std::memory_order_relaxed);
}

void SamplingRefresher::refreshIfDue() noexcept
{
    const std::int64_t nowNanos = now();
    if (isRefreshDue(nowNanos)) {
        refreshShared(nowNanos);
    }
}

} // namespace correlation
