#include <agent/multiprocess/WorkerLifecycleManager.h>

#include <agent/multiprocess/CommandLog.h>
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
                        std::strerror(error));
    return false;
}
} // namespace

WorkerLifecycleManager::WorkerLifecycleManager(util::Log* log,
                                               util::RuntimeBooleanProperty debugLog,
                                               SteadyClock clock)
    : m_log(log), m_debugLog(std::move(debugLog)), m_clock(std::move(clock)), m_lastStart(now()),
      m_lastShutdown(m_lastStart), m_created(m_lastStart)
{
}

util::Log* WorkerLifecycleManager::debugLog() const
{
    return m_debugLog.get() ? m_log : nullptr;
}

void WorkerLifecycleManager::onWorkerStart(std::int32_t pid)
{
    commandlog::debug(debugLog(), "WorkerLifecycleManager: start {}", pid);
    const std::int64_t time = now();
    const util::detail::SpinWordGuard guard(m_lock);
    m_workers.try_emplace(pid, Times{time, time});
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
    std::vector<std::int32_t> candidates;
    {
        const util::detail::SpinWordGuard guard(m_lock);
        for (const auto& [pid, times] : m_workers) {
            if (time - times.heartbeat > HEARTBEAT_TIMEOUT_NANOS) {
                candidates.push_back(pid);
            }
        }
    }
    // The process checks and the log lines run outside the spin word.
    for (const std::int32_t pid : candidates) {
        if (isProcessAlive(m_log, pid)) {
            continue;
        }
        commandlog::debug(debugLog(), "WorkerLifecycleManager: removing dead worker {}", pid);
        const util::detail::SpinWordGuard guard(m_lock);
        if (m_workers.erase(pid) != 0) {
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
