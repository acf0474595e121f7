#pragma once

#include <basics/time/Clocks.h>

#include <atomic>
#include <cstdint>
#include <limits>

namespace agent::multiprocess::detail {

/// Counts the commands a proxy could not queue and says when a warning about them is due: at
/// the first failure, then at most once per interval. Lock-free, because the proxies are called
/// from any thread and a fork may come at any moment: a child never inherits a held lock here.
class QueueFailureThrottle {
public:
    static constexpr std::int64_t INTERVAL = 300'000'000'000;

    /// Counts one failure; the failures since the last warning (this one included) when a
    /// warning is due now, else 0.
    std::uint64_t onFailure(std::int64_t nowNanos = basics::time::monotonicNanos()) noexcept
    {
        m_failures.fetch_add(1, std::memory_order_relaxed);
        std::int64_t due = m_nextDue.load(std::memory_order_relaxed);
        if (nowNanos < due ||
            !m_nextDue.compare_exchange_strong(due, nowNanos + INTERVAL,
                                               std::memory_order_relaxed)) {
            return 0;
        }
        return m_failures.exchange(0, std::memory_order_relaxed);
    }

private:
    std::atomic<std::uint64_t> m_failures{0};
    std::atomic<std::int64_t> m_nextDue{std::numeric_limits<std::int64_t>::min()};
};

} // namespace agent::multiprocess::detail
