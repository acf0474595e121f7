#include <agent/multiprocess/SharedAgentMonitoringConfiguration.h>

#include <agent/configuration/AgentMonitoringConfiguration.h>
#include <agent/multiprocess/SharedMemoryManager.h>

#include <util/AtomicReadWriteLock.h>

#include <atomic>
#include <optional>

namespace agent::multiprocess {

SharedAgentMonitoringConfiguration::SharedAgentMonitoringConfiguration(SharedMemoryManager& memory)
    : m_record(memory.findOrConstruct<S>(OBJECT_NAME))
{
}

bool SharedAgentMonitoringConfiguration::hasChanged(std::int64_t revision) const noexcept
{
    // Workers poll this without the lock; the word is written atomically under it.
    const std::int64_t stored =
        std::atomic_ref<std::int64_t>(m_record->revision).load(std::memory_order_acquire);
    return stored != -1 && stored != revision;
}

void SharedAgentMonitoringConfiguration::store(
    const configuration::AgentMonitoringConfiguration& source) noexcept
{
    // One copy, so that revision and mode come from the same update of the source.
    const configuration::AgentMonitoringConfiguration copy(source);
    const std::optional<AgentMonitoringMode> mode = copy.getAgentMonitoringMode();
    util::AtomicReadWriteLock::lockWord(m_record->lock);
    m_record->hasMode = mode.has_value() ? 1 : 0;
    m_record->agentMonitoringMode = mode.has_value() ? static_cast<std::int32_t>(*mode) : 0;
    std::atomic_ref<std::int64_t>(m_record->revision)
        .store(copy.getRevision(), std::memory_order_release);
    util::AtomicReadWriteLock::unlockWord(m_record->lock);
}

void SharedAgentMonitoringConfiguration::read(
    configuration::AgentMonitoringConfiguration& target) const noexcept
{
    util::AtomicReadWriteLock::lockReadWord(m_record->lock);
    const std::int64_t revision =
        std::atomic_ref<std::int64_t>(m_record->revision).load(std::memory_order_relaxed);
    std::optional<AgentMonitoringMode> mode;
    if (m_record->hasMode == 1) {
        mode = static_cast<AgentMonitoringMode>(m_record->agentMonitoringMode);
    }
    util::AtomicReadWriteLock::unlockReadWord(m_record->lock);
    target = configuration::AgentMonitoringConfiguration(revision, mode);
}

} // namespace agent::multiprocess
