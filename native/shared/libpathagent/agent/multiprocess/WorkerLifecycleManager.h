#pragma once

#include <agent/multiprocess/ProcessIdentity.h>
#include <agent/multiprocess/SteadyClock.h>
#include <util/RuntimeProperty.h>

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace util {
class Log;
} // namespace util

namespace agent::multiprocess {

/// The companion's record of its workers, fed by their lifecycle commands: start time and last
/// heartbeat per pid, and running averages of worker lifetimes and start gaps. Any thread.
///
/// A worker is recorded as its process: the pid and the process's start time, read from /proc
/// when its start command arrives (it came over a connection the companion admitted, from the
/// worker itself). A worker killed without its shutdown command stays on record until the sweep,
/// and its pid may meanwhile name another process: that one is no worker, and the sweep counts
/// the worker as gone.
class WorkerLifecycleManager {
public:
    /// When the process with the pid started (clock ticks since boot); 0 when it does not exist
    /// or cannot be read.
    using StartTicksReader = std::function<std::uint64_t(std::int32_t pid)>;
    /// /proc/<pid>/stat.
    static std::uint64_t startTicksOf(std::int32_t pid);

    WorkerLifecycleManager(util::Log* log, util::RuntimeBooleanProperty debugLog,
                           SteadyClock clock = {}, StartTicksReader startTicks = &startTicksOf);
    WorkerLifecycleManager(const WorkerLifecycleManager&) = delete;
    WorkerLifecycleManager& operator=(const WorkerLifecycleManager&) = delete;

    /// A known pid keeps its entry while it is the same process; a later process on its pid
    /// replaces it.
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
    /// Whether the process is a worker on record: its pid and its start time (a worker whose
    /// start time could not be read is nobody's).
    bool isWorker(const ProcessIdentity& process) const;
    std::int64_t getAverageDurationMs() const;
    std::int64_t getAverageStartGapMs() const;

private:
    struct Times {
        std::int64_t start;
        std::int64_t heartbeat;
        /// The process's own start time (0: unknown, then only the pid is checked).
        std::uint64_t startTicks;
    };

    util::Log* debugLog() const;
    void removeDeadWorkers(std::int64_t time);
    std::int64_t now() const { return readSteadyClock(m_clock); }

    util::Log* m_log;
    util::RuntimeBooleanProperty m_debugLog;
    SteadyClock m_clock;
    StartTicksReader m_startTicks;
    std::map<std::int32_t, Times> m_workers;
    std::int64_t m_lastStart;
    std::int64_t m_lastShutdown;
    std::int64_t m_created;
    std::int64_t m_averageDurationMs = 0;
    std::int64_t m_averageStartGapMs = 0;
    mutable std::int32_t m_lock = 0;
};

} // namespace agent::multiprocess
