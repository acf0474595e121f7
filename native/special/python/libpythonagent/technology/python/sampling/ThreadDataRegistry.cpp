#include <technology/python/sampling/ThreadDataRegistry.h>

#include <technology/python/sampling/SamplingLog.h>
#include <util/Result.h>

#include <pthread.h>

#include <cstring>
#include <ctime>

namespace technology::python::sampling {

std::string_view cutThreadName(std::string_view name) noexcept
{
    if (name.size() <= MAX_THREAD_NAME_BYTES) {
        return name;
    }
    std::size_t end = MAX_THREAD_NAME_BYTES;
    // Back off the continuation bytes (10xxxxxx) of a sequence that the cut would split.
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0U) == 0x80U) {
        --end;
    }
    return name.substr(0, end);
}

ThreadDataRegistry::ThreadDataRegistry(DebugLog debugLog) : m_debugLog(std::move(debugLog))
{
    m_threads.max_load_factor(1.0F);
    m_spare.reserve(SPARE_ENTRIES);
    logIfLoggable(m_debugLog.getLog(), util::Log::LEVEL_DEBUG, "ThreadDataRegistry created");
}

void ThreadDataRegistry::registerThread(std::uint64_t threadId, int kind, int cpuClockId,
                                        std::string_view name)
{
    if (m_threads.size() >= MAX_THREADS) {
        logIfLoggable(m_debugLog.getUngatedLog(), util::Log::LEVEL_WARNING,
                      "Registered too many threads at the same time exceeding limit : {}",
                      m_threads.size());
        return;
    }
    if (m_threads.find(threadId) != m_threads.end()) {
        return;
    }
    if (m_spare.empty()) {
        m_threads.emplace(threadId, ThreadData{static_cast<std::uint8_t>(kind),
                                               std::string(cutThreadName(name)), cpuClockId, 0});
        return;
    }
    Threads::node_type entry = std::move(m_spare.back());
    m_spare.pop_back();
    entry.key() = threadId;
    // The whole entry anew, the name in the old one's room.
    std::string room = std::move(entry.mapped().name);
    room.assign(cutThreadName(name));
    entry.mapped() = ThreadData{static_cast<std::uint8_t>(kind), std::move(room), cpuClockId, 0};
    m_threads.insert(std::move(entry));
}

void ThreadDataRegistry::unregisterThread(std::uint64_t threadId)
{
    Threads::node_type entry = m_threads.extract(threadId);
    if (!entry.empty() && m_spare.size() < SPARE_ENTRIES) {
        m_spare.push_back(std::move(entry));
    }
}

bool ThreadDataRegistry::setActivePath(std::uint64_t threadId, std::uint64_t path)
{
    const auto found = m_threads.find(threadId);
    if (found == m_threads.end()) {
        return false;
    }
    found->second.activePath = path;
    return true;
}

std::optional<ThreadData> ThreadDataRegistry::find(std::uint64_t threadId) const
{
    const auto found = m_threads.find(threadId);
    if (found == m_threads.end()) {
        return std::nullopt;
    }
    return found->second;
}

void ThreadDataRegistry::afterFork(std::uint64_t oldThreadId, std::uint64_t newThreadId)
{
    std::optional<ThreadData> forking = find(oldThreadId);
    logIfLoggable(m_debugLog.getLog(), util::Log::LEVEL_DEBUG,
                  "ThreadDataRegistry after fork TID {} -> {} (forking thread {}), total "
                  "registered count={}",
                  oldThreadId, newThreadId, forking.has_value() ? "registered" : "not registered",
                  m_threads.size());
    // The other threads do not exist in the child.
    m_threads.clear();
    if (!forking.has_value()) {
        return;
    }
    forking->activePath = 0;
    if (forking->cpuClockId != 0) {
        // The parent's clock id names the parent's thread; the child's thread has its own.
        clockid_t clock = 0;
        const int error = ::pthread_getcpuclockid(::pthread_self(), &clock);
        if (error != 0) {
            forking->cpuClockId = 0;
            logIfLoggable(m_debugLog.getUngatedLog(), util::Log::LEVEL_WARNING,
                          "Could not restore CPU clock ID after fork for TID {}: {} ({})",
                          newThreadId, error, util::errorNumberText(error));
        } else {
            forking->cpuClockId = static_cast<std::int32_t>(clock);
            logIfLoggable(m_debugLog.getLog(), util::Log::LEVEL_DEBUG,
                          "Restored CPU clock for TID {}", newThreadId);
        }
    }
    m_threads.emplace(newThreadId, std::move(*forking));
}

} // namespace technology::python::sampling
