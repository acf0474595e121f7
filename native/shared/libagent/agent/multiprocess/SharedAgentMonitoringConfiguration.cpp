/*
 * Passes an optional monitoring mode and its revision between a process's own configuration object
 * and a record in shared memory. Storing and reading both go through a RecordLock built on the
 * record's lock word and writer mutex, while hasChanged is a cheap check a caller can make first.
 * The revision also tells whether the record is filled: at -1, read gives up and leaves its target
 * as it was.
 */
#include <agent/multiprocess/SharedAgentMonitoringConfiguration.h>

#include <agent/configuration/AgentMonitoringConfiguration.h>
#include <agent/multiprocess/SharedMemoryManager.h>

#include <agent/multiprocess/RecordLock.h>

#include <atomic>
#include <optional>

namespace agent::multiprocess {

SharedAgentMonitoringConfiguration::SharedAgentMonitoringConfiguration(SharedMemoryManager& memory)
    : m_record(memory.findOrConstruct<S>(OBJECT_NAME))
{
}

bool SharedAgentMonitoringConfiguration::hasChanged(std::int64_t revision) const noexcept
{
    return RecordLock::hasChanged(m_record->revision, revision);
}

void SharedAgentMonitoringConfiguration::store(
    const configuration::AgentMonitoringConfiguration& source) noexcept
{
    // One copy, so that revision and mode come from the same update of the source.
    const configuration::AgentMonitoringConfiguration copy(source);
    const std::optional<AgentMonitoringMode> mode = copy.getAgentMonitoringMode();
    RecordLock lock(m_record->lock, m_record->writer);
    const RecordWriteGuard guard(lock);
    if (!guard.locked()) {
        return; // a writer stays inside: this store is dropped
    }
    // The flag keeps a missing mode apart from a mode whose number is 0: both store 0 below, but
    // only the second has hasMode 1.
    m_record->hasMode = mode.has_value() ? 1 : 0;
    m_record->agentMonitoringMode = mode.has_value() ? static_cast<std::int32_t>(*mode) : 0;
    RecordLock::storeRevision(m_record->revision, copy.getRevision());
}

bool SharedAgentMonitoringConfiguration::read(
    configuration::AgentMonitoringConfiguration& target) const noexcept
{
    std::int64_t revision = -1;
    std::optional<AgentMonitoringMode> mode;
    bool unavailable = false;
    const bool untorn = readUntorn([&] {
        RecordLock lock(m_record->lock, m_record->writer);
        RecordReadGuard guard(lock, [this] { RecordLock::storeRevision(m_record->revision, -1); });
        if (!guard.locked()) {
            unavailable = true;
            // True ends this attempt as if it were untorn, so the separate flag is what makes read
            // return false.
            return true;
        }
        revision = RecordLock::loadRevision(m_record->revision);
        // Drops a mode picked up by an earlier attempt, in case the record has none now.
        mode.reset();
        if (m_record->hasMode == 1) {
            mode = static_cast<AgentMonitoringMode>(m_record->agentMonitoringMode);
        }
        return guard.release();
    });
    if (unavailable || !untorn || revision == -1) {
        return false;
    }
    target = configuration::AgentMonitoringConfiguration(revision, mode);
    return true;
}

} // namespace agent::multiprocess
