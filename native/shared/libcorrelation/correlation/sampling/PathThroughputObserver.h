#pragma once

#include <cstdint>

namespace correlation {
class Correlation;
} // namespace correlation

namespace correlation::sampling {

/// Burst detection: notices a sudden change of root-path traffic so that the controller can
/// close its period early. Tracing threads add paths; the sender thread checks at most once per
/// 10 s window whether the paths of the window or their moving average jumped.
class PathThroughputObserver {
public:
    static constexpr std::int64_t WINDOW = 10'000'000'000LL;
    static constexpr double RATE = 0.1;

    explicit PathThroughputObserver(std::int64_t now) noexcept : m_lastCheck(now) {}

    /// One root path at `now` (monotonic nanoseconds); any thread.
    void addPath(std::int64_t now) noexcept;
    /// Whether the traffic of the last window calls for an early period (sender thread).
    bool shouldTrigger(Correlation& correlation, std::uint64_t overall, std::uint64_t threshold,
                       std::int64_t now, std::int64_t period);
    /// A regular period ended at `now`.
    void setLastCheck(std::int64_t now) noexcept { m_lastCheck = now; }

    /// The exponentially decaying paths per second.
    double average() const noexcept;
    /// In a forked child: a lock held by one of the parent's other threads is dropped.
    void resetLockAfterFork() noexcept { m_lock = 0; }

    /// Change in percent of a count against the previous one (0 without a previous one),
    /// saturated to 32 bits.
    static std::int32_t changePercent(std::uint64_t current, std::uint64_t previous) noexcept;

private:
    void addPathLocked(std::int64_t now) noexcept;

    // Window and rate are set once, at the first check; the sender thread alone writes them.
    std::int64_t m_window = 0;
    // The moving average, its last update and its rate change together under their own lock.
    mutable std::int32_t m_lock = 0;
    double m_rate = 0.0;
    double m_average = 0.0;
    std::int64_t m_lastPathTime = 0;
    // Sender thread only.
    std::uint64_t m_lastDelta = 0;
    std::uint64_t m_lastOverall = 0;
    std::uint32_t m_lastAverage = 0;
    std::int64_t m_lastCheck;
};

} // namespace correlation::sampling
