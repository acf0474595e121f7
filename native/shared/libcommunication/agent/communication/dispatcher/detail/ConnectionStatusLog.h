#pragma once

// A compact history of the URL switching: which server URLs were tried in which time slot and
// whether they worked, written to the log as a table when 48 slots are full, when time runs
// backwards, and when the dispatcher stops. Used by one thread at a time.

#include <agent/communication/dispatcher/SwitchUrlReason.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace util {
class IClockProvider;
class Log;
} // namespace util

namespace agent::communication::dispatcher::detail {

class ConnectionStatusLog {
public:
    static constexpr std::int64_t SLOTS = 48;

    struct Attempt {
        std::int64_t time = 0;
        bool ok = false;
    };

    /// The slot width is the switching interval in whole seconds, at least 1. Cluster time is
    /// used while the cluster clock is synchronised, else local time.
    ConnectionStatusLog(std::int64_t switchUrlIntervalMs, util::Log* log,
                        const util::IClockProvider* clusterClock,
                        const util::IClockProvider* localClock);

    void record(SwitchUrlReason reason, const std::string& url, bool ok);
    /// Writes the table now (when anything was recorded) and starts a new window.
    void logStatus();

    std::int64_t interval() const noexcept { return m_interval; }
    std::int64_t margin() const noexcept { return m_interval > 479 ? 30 : m_interval / 16; }
    std::int64_t columnStart() const noexcept { return m_columnStart; }
    std::int64_t windowStart() const noexcept { return m_start; }

private:
    std::int64_t now() const;
    void reset(std::int64_t t, bool periodic);
    std::int64_t slot(std::int64_t t) const;
    void writeTable(std::int64_t t, bool periodic);

    std::map<std::string, std::vector<Attempt>> m_entries;
    std::int64_t m_start = 0;
    std::int64_t m_columnStart = 0;
    std::int64_t m_last = 0;
    bool m_aligned = false;
    std::int64_t m_interval;
    util::Log* m_log;
    const util::IClockProvider* m_clusterClock;
    const util::IClockProvider* m_localClock;
};

} // namespace agent::communication::dispatcher::detail
