#include <agent/multiprocess/WorkerLifecycleManager.h>

#include <agent/multiprocess/CommandLog.h>
#include <util/detail/SpinLockWord.h>

#include <utility>

namespace agent::multiprocess {

namespace {
constexpr std::int64_t NANOS_PER_MS = 1'000'000;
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
