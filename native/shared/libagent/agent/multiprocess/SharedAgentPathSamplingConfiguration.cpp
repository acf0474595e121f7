/*
 * Carries an optional sampling threshold and its revision through a shared record, as a value
 * word, a presence word and the revision. A store takes its values from the source before it
 * locks, then writes all three under the write lock. A read gathers them into locals under the
 * read lock and builds the target only from a complete copy. Both hand the object's clock to the
 * lock.
 */
#include <agent/multiprocess/SharedAgentPathSamplingConfiguration.h>

#include <agent/configuration/AgentPathSamplingConfiguration.h>
#include <agent/multiprocess/RecordLock.h>

#include <optional>

namespace agent::multiprocess {

bool SharedAgentPathSamplingConfiguration::hasChanged(std::int64_t revision) const noexcept
{
    return RecordLock::hasChanged(m_record->revision, revision);
}

void SharedAgentPathSamplingConfiguration::store(
    const configuration::AgentPathSamplingConfiguration& source) noexcept
{
    // One read of the source, so that revision and threshold belong to the same update.
    const configuration::AgentPathSamplingConfiguration::Values values = source.read();
    RecordLock lock(m_record->lock, m_record->writer, m_clock);
    const RecordWriteGuard guard(lock);
    if (!guard.locked()) {
        return; // a writer stays inside: this store is dropped
    }
    // No threshold gives the words 0 and 0, a threshold of 0 gives 0 and 1, so a reader can tell
    // them apart.
    m_record->adaptiveSamplingRootPathThreshold =
        values.adaptiveSamplingRootPathThreshold.value_or(0);
    m_record->hasAdaptiveSamplingRootPathThreshold =
        values.adaptiveSamplingRootPathThreshold.has_value() ? 1 : 0;
    RecordLock::storeRevision(m_record->revision, values.revision);
}

bool SharedAgentPathSamplingConfiguration::read(
    configuration::AgentPathSamplingConfiguration& target) const noexcept
{
    std::int64_t revision = -1;
    std::optional<std::int64_t> threshold;
    bool unavailable = false;
    const bool untorn = readUntorn([&] {
        RecordLock lock(m_record->lock, m_record->writer, m_clock);
        // The callback puts the revision back to -1, after which read returns false until another
        // store succeeds.
        RecordReadGuard guard(lock, [this] { RecordLock::storeRevision(m_record->revision, -1); });
        if (!guard.locked()) {
            unavailable = true;
            return true;
        }
        revision = RecordLock::loadRevision(m_record->revision);
        threshold.reset();
        if (m_record->hasAdaptiveSamplingRootPathThreshold != 0) {
            threshold = m_record->adaptiveSamplingRootPathThreshold;
        }
        return guard.release();
    });
    if (unavailable || !untorn || revision == -1) {
        return false;
    }
    target = configuration::AgentPathSamplingConfiguration(revision, threshold);
    return true;
}

} // namespace agent::multiprocess
