#pragma once

#include <util/timer/TaskStatistics.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace util {
class Log;
} // namespace util

namespace util::timer {

/// The profile of a timer's tasks: totals for the timer's life and the figures of the
/// interval since the last report. Used by the timer thread only.
class TimerStatistics {
public:
    void record(const std::string& task, std::int64_t durationMicros,
                std::optional<std::int64_t> cpuMicros);

    /// Counts one profiled tick; every `interval` ticks logs the table at debug level (when
    /// the log admits it) and starts a new interval. An interval below 1 counts as 1: the
    /// value comes from a runtime property that the server may set to anything.
    void report(Log* log, const std::string& timerName, int interval);

    /// The table as report logs it.
    std::string format(const std::string& timerName) const;

    std::uint32_t getProfiledTicks() const noexcept { return m_profiledTicks; }
    const std::map<std::string, TaskStatistics>& getTotals() const noexcept { return m_totals; }
    const std::map<std::string, TaskStatistics>& getLastInterval() const noexcept
    {
        return m_lastInterval;
    }

private:
    std::uint32_t m_profiledTicks = 0;
    std::map<std::string, TaskStatistics> m_totals;
    std::map<std::string, TaskStatistics> m_lastInterval;
};

} // namespace util::timer
