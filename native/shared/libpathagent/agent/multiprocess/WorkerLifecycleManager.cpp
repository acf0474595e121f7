#include <agent/multiprocess/WorkerLifecycleManager.h>

#include <agent/multiprocess/CommandLog.h>
#include <osapi/ProcessId.h>
#include <util/Result.h>
#include <util/detail/SpinLockWord.h>

#include <signal.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace agent::multiprocess {

namespace {
constexpr std::int64_t NANOS_PER_MS = 1'000'000;
constexpr std::int64_t REMOVAL_GRACE_NANOS = 2'999'999'999;
constexpr std::int64_t HEARTBEAT_TIMEOUT_NANOS = 10'000'000'000;
constexpr std::int64_t LAST_WORKER_GRACE_NANOS = 30'000'000'000;

/// kill(pid, 0): alive also when it exists but is not ours to signal; any other failure is
/// reported and counts as dead.
bool isProcessAlive(util::Log* log, std::int32_t pid)
{
    if (::kill(pid, 0) == 0) {
        return true;
    }
    const int error = errno;
    if (error == ESRCH) {
        return false;
    }
    commandlog::warning(log, "WorkerLifecycleManager: Cannot check status of process {}: {}", pid,
                        util::errorNumberText(error));
    return false;
}
} // namespace

std::uint64_t WorkerLifecycleManager::startTicksOf(std::int32_t pid)
{
    std::uint64_t ticks = 0;
    return osapi::getProcessStartTicks(pid, ticks) ? ticks : 0;
}

WorkerLifecycleManager::WorkerLifecycleManager(util::Log* log,
                                               util::RuntimeBooleanProperty debugLog,
                                               SteadyClock clock, StartTicksReader startTicks)
    : m_log(log), m_debugLog(std::move(debugLog)), m_clock(std::move(clock)),
      m_startTicks(std::move(startTicks)), m_lastStart(now()), m_lastShutdown(m_lastStart),
      m_created(m_lastStart)
{
}

util::Log* WorkerLifecycleManager::debugLog() const
{
    return m_debugLog.get() ? m_log : nullptr;
}

void WorkerLifecycleManager::onWorkerStart(std::int32_t pid)
{
    commandlog::debug(debugLog(), "WorkerLifecycleManager: start {}", pid);
    // Read before the spin word; the worker that sent it is still there (an ending worker
    // stays until its last frame is read).
    const std::uint64_t startTicks = pid > 0 ? m_startTicks(pid) : 0;
    const std::int64_t time = now();
    const util::detail::SpinWordGuard guard(m_lock);
    const auto [entry, inserted] = m_workers.try_emplace(pid, Times{time, time, startTicks});
    if (!inserted && entry->second.startTicks != startTicks) {
        // Another process on a recorded pid: the recorded one ended unannounced.
        entry->second = Times{time, time, startTicks};
    }
    const std::int64_t gap = (time - m_lastStart) / NANOS_PER_MS;
    m_lastStart = time;
    m_averageStartGapMs = (gap + m_averageStartGapMs) / 2;
}

void WorkerLifecycleManager::onWorkerHeartbeat(std::int32_t pid)
{
    commandlog::debug(debugLog(), "WorkerLifecycleManager: heartbeat {}", pid);
    const std::int64_t time = now();
    const util::detail::SpinWordGuard guard(m_lock);
    const auto found = m_workers.find(pid);
    if (found != m_workers.end()) {
        found->second.heartbeat = time;
    }
}

void WorkerLifecycleManager::onWorkerShutdown(std::int32_t pid)
{
    util::Log* log = debugLog();
    commandlog::debug(log, "WorkerLifecycleManager: shutdown {}", pid);
    const std::int64_t time = now();
    bool known = false;
    std::int64_t duration = 0;
    std::int64_t average = 0;
    {
        const util::detail::SpinWordGuard guard(m_lock);
        const auto found = m_workers.find(pid);
        if (found != m_workers.end()) {
            known = true;
            duration = (time - found->second.start) / NANOS_PER_MS;
            m_averageDurationMs =
                m_averageDurationMs == 0 ? duration : (duration + m_averageDurationMs) / 2;
            average = m_averageDurationMs;
            m_workers.erase(found);
        }
        m_lastShutdown = time;
    }
    if (known) {
        commandlog::debug(log,
                          "WorkerLifecycleManager: shutdown {}, worker duration {}ms, average {}ms",
                          pid, duration, average);
    }
}

void WorkerLifecycleManager::removeDeadWorkers(std::int64_t time)
{
    if (time - m_created <= REMOVAL_GRACE_NANOS) {
        return;
    }
    std::vector<ProcessIdentity> candidates;
    {
        const util::detail::SpinWordGuard guard(m_lock);
        for (const auto& [pid, times] : m_workers) {
            if (time - times.heartbeat > HEARTBEAT_TIMEOUT_NANOS) {
                candidates.push_back(ProcessIdentity{pid, times.startTicks});
            }
        }
    }
    // The process checks and the log lines run outside the spin word. A pid that answers is
    // the worker only while it is the process that started then: kill(pid, 0) is answered by
    // whoever holds the pid now.
    for (const ProcessIdentity& worker : candidates) {
        if (isProcessAlive(m_log, worker.pid) &&
            (worker.startTicks == 0 || m_startTicks(worker.pid) == worker.startTicks)) {
            continue;
        }
        commandlog::debug(debugLog(), "WorkerLifecycleManager: removing dead worker {}",
                          worker.pid);
        const util::detail::SpinWordGuard guard(m_lock);
        const auto found = m_workers.find(worker.pid);
        // Unless a new start of that pid came meanwhile.
        if (found != m_workers.end() && found->second.startTicks == worker.startTicks &&
            time - found->second.heartbeat > HEARTBEAT_TIMEOUT_NANOS) {
            m_workers.erase(found);
            m_lastShutdown = time;
        }
    }
}

bool WorkerLifecycleManager::shouldCompanionShutDown(bool logDetails)
{
    const std::int64_t time = now();
    removeDeadWorkers(time);
    bool anyWorker = false;
    std::int64_t leftMs = 0;
    std::int64_t sinceLastShutdown = 0;
    std::int64_t averageGap = 0;
    {
        const util::detail::SpinWordGuard guard(m_lock);
        anyWorker = !m_workers.empty();
        sinceLastShutdown = time - m_lastShutdown;
        leftMs =
            (anyWorker ? LAST_WORKER_GRACE_NANOS : LAST_WORKER_GRACE_NANOS - sinceLastShutdown) /
            NANOS_PER_MS;
        averageGap = m_averageStartGapMs;
    }
    if (logDetails) {
        commandlog::debug(debugLog(),
                          "WorkerLifecycleManager: average worker start gap {}ms, {}ms left to die",
                          averageGap, leftMs);
    }
    return !anyWorker && sinceLastShutdown > LAST_WORKER_GRACE_NANOS;
}

std::vector<std::int32_t> WorkerLifecycleManager::getWorkers() const
{
    const util::detail::SpinWordGuard guard(m_lock);
    std::vector<std::int32_t> pids;
    pids.reserve(m_workers.size());
    for (const auto& entry : m_workers) {
        pids.push_back(entry.first);
    }
    return pids;
}

bool WorkerLifecycleManager::isWorker(const ProcessIdentity& process) const
{
    const util::detail::SpinWordGuard guard(m_lock);
    const auto found = m_workers.find(process.pid);
    return found != m_workers.end() && found->second.startTicks != 0 &&
           found->second.startTicks == process.startTicks;
}

std::int64_t WorkerLifecycleManager::getAverageDurationMs() const
{
    const util::detail::SpinWordGuard guard(m_lock);
    return m_averageDurationMs;
}

std::int64_t WorkerLifecycleManager::getAverageStartGapMs() const
{
    const util::detail::SpinWordGuard guard(m_lock);
    return m_averageStartGapMs;
}

} // namespace agent::multiprocess
