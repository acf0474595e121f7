#pragma once

#include <atomic>
#include <cstdint>

namespace correlation {

class Correlation;
class SubPath;

/// Decides, path by path, whether a running sub-path has been inactive or alive for too long.
/// Inactive paths are short-runners, timed out after correlation.pathTimeoutMs, unless one of
/// the correlation.maxLongRunningPaths long-runner places is free: a long-runner gets
/// correlation.longRunningPathTimeoutMs. A path older than correlation.maxPathLifeTimeMs is
/// stopped whatever its activity.
class TimeoutHandler {
public:
    enum Decision : int { KEEP = 0, TIME_OUT = 1, STOP = 2 };

    /// Reads the path's times and flags without a lock; may make the path a long-runner.
    Decision check(Correlation& correlation, SubPath& path, std::int64_t now);

    /// The path left its slot: a long-runner gives its place back (once). The accessor calls it
    /// wherever a path leaves its slot, and the pool release once more for a path that took its
    /// place while it was leaving.
    void pathLeftSlot(SubPath& path) noexcept;

    std::uint32_t longRunnerCount() const noexcept
    {
        return m_longRunners.load(std::memory_order_relaxed);
    }
    /// In a forked child: the parent's long-runners are not this process's.
    void resetAfterFork() noexcept { m_longRunners.store(0, std::memory_order_relaxed); }

private:
    std::atomic<std::uint32_t> m_longRunners{0};
};

} // namespace correlation
