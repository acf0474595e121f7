#pragma once

// The failure bookkeeping of one periodic task: after 30 failures in a row the task is tried
// only every few periods, and its failures are logged once, then at 60 (warning) and at 360
// (severe) failures, and once more when it succeeds again.

#include <util/RuntimeProperty.h>

#include <cstdint>
#include <string>

namespace util {
class Log;
} // namespace util

namespace agent::communication {

class PeriodicTaskState {
public:
    /// debugPeriodicTasks: the runtime switch that also logs every skip, success and failure;
    /// read at each use, so that it can be turned on while the agent runs.
    PeriodicTaskState(std::string name, util::Log* log, std::int64_t periodicTaskIntervalMs,
                      util::RuntimeProperty<bool> debugPeriodicTasks) noexcept;

    /// Whether this run is skipped; a skipped run counts as one more failure.
    bool shouldSkip();
    void success();
    void failure(const std::string& text);

    const std::string& getName() const noexcept { return m_name; }
    std::uint64_t getFailures() const noexcept { return m_failures; }

private:
    bool debug() const { return m_debug.get(); }

    std::string m_name;
    util::Log* m_log;
    std::int64_t m_intervalMs;
    util::RuntimeProperty<bool> m_debug;
    std::uint64_t m_failures = 0;
    std::uint64_t m_skipCountdown = 0;
    std::uint64_t m_failuresWhenLogged = 0;
};

} // namespace agent::communication
