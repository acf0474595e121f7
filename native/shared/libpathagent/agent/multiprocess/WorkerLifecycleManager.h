#pragma once

#include <agent/multiprocess/SteadyClock.h>
#include <util/RuntimeProperty.h>

#include <cstdint>
#include <map>
#include <vector>

namespace util {
class Log;
} // namespace util

namespace agent::multiprocess {

/// The companion's record of its workers, fed by their lifecycle commands: start time and last
/// heartbeat per pid, and running averages of worker lifetimes and start gaps. Any thread.
class WorkerLifecycleManager {
public:
    WorkerLifecycleManager(util::Log* log, util::RuntimeBooleanProperty debugLog,
                           SteadyClock clock = {});
    WorkerLifecycleManager(const WorkerLifecycleManager&) = delete;
    WorkerLifecycleManager& operator=(const WorkerLifecycleManager&) = delete;

    /// A known pid keeps its entry.
    void onWorkerStart(std::int32_t pid);
    void onWorkerShutdown(std::int32_t pid);
    /// Only for a known pid.
    void onWorkerHeartbeat(std::int32_t pid);

    /// The direct-mode companion's question: true when no worker is known and the last one
    /// left more than 30 s ago. Workers whose process is gone and who have not sent a heartbeat
    /// for 10 s are dropped first (not during the manager's first 3 s).
    bool shouldCompanionShutDown(bool logDetails);

    /// The pids known now, ascending.
    std::vector<std::int32_t> getWorkers() const;
    std::int64_t getAverageDurationMs() const;
    std::int64_t getAverageStartGapMs() const;

private:
    struct Times {
        std::int64_t start;
        std::int64_t heartbeat;
    };

    util::Log* debugLog() const;
    void removeDeadWorkers(std::int64_t time);
    std::int64_t now() const { return readSteadyClock(m_clock); }

    util::Log* m_log;
    util::RuntimeBooleanProperty m_debugLog;
    SteadyClock m_clock;
    std::map<std::int32_t, Times> m_workers;
    std::int64_t m_lastStart;
    std::int64_t m_lastShutdown;
    std::int64_t m_created;
    std::int64_t m_averageDurationMs = 0;
    std::int64_t m_averageStartGapMs = 0;
    mutable std::int32_t m_lock = 0;
};

} // namespace agent::multiprocess
