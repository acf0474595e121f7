#pragma once

#include <atomic>
#include <cstdint>

namespace correlation {

/// The root-path counts of a process group's current and last period, in shared memory: the
/// refresher that owns it rolls it over once per period for all processes.
struct SharedRootPathCounter {
    std::atomic<std::uint32_t> lastPeriodCount{0};
    std::atomic<std::uint32_t> currentCount{0};
    std::atomic<std::int64_t> lastRefreshNanos{0};
};

/// When a sampling period is due: once per refresh period (60 s), on a monotonic clock. With a
/// shared counter the first period starts at the counter's last roll-over.
class SamplingRefresher {
public:
    static constexpr std::int64_t DEFAULT_REFRESH_PERIOD = 60'000'000'000LL;
    /// Monotonic nanoseconds; basics::time::monotonicNanos unless a test gives another.
    using Clock = std::int64_t (*)() noexcept;

    explicit SamplingRefresher(SharedRootPathCounter* shared = nullptr, bool ownsShared = false,
                               Clock clock = nullptr) noexcept;
    virtual ~SamplingRefresher() = default;

    SamplingRefresher(const SamplingRefresher&) = delete;
    SamplingRefresher& operator=(const SamplingRefresher&) = delete;

    /// True (and the period restarts) when more than the refresh period has passed since the
    /// last refresh; the first question starts the first period.
    bool isRefreshDue(std::int64_t nowNanos) noexcept;
    /// Rolls the shared counter over (only the owner, and only with a counter).
    void refreshShared(std::int64_t nowNanos) noexcept;
    /// refreshShared when a period is due, at the clock's time.
    void refreshIfDue() noexcept;

    SharedRootPathCounter* sharedCounter() const noexcept
    {
        return m_shared.load(std::memory_order_acquire);
    }

    std::int64_t refreshPeriod() const noexcept { return m_refreshPeriod; }
    void setRefreshPeriod(std::int64_t nanos) noexcept { m_refreshPeriod = nanos; }
    std::int64_t now() const noexcept { return m_clock(); }

protected:
    // Set at construction only (the companion's refresher); a sampling controller has none.
    std::atomic<SharedRootPathCounter*> m_shared;
    const bool m_ownsShared;
    // Atomic: a reset on the configuration thread restarts the period the sender measures.
    std::atomic<std::int64_t> m_lastRefresh{0};
    std::int64_t m_refreshPeriod = DEFAULT_REFRESH_PERIOD;
    const Clock m_clock;
};

} // namespace correlation
