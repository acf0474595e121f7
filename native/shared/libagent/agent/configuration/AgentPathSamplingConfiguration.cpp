#include <agent/configuration/AgentPathSamplingConfiguration.h>

#include <util/detail/SpinLockWord.h>

namespace agent::configuration {

AgentPathSamplingConfiguration::Values AgentPathSamplingConfiguration::read() const noexcept
{
    util::detail::spinLockAcquire(m_lock);
    const Values values{m_revision, m_threshold};
    util::detail::spinLockRelease(m_lock);
    return values;
}

void AgentPathSamplingConfiguration::store(const Values& values) noexcept
{
    util::detail::spinLockAcquire(m_lock);
    m_revision = values.revision;
    m_threshold = values.adaptiveSamplingRootPathThreshold;
    util::detail::spinLockRelease(m_lock);
}

AgentPathSamplingConfiguration::AgentPathSamplingConfiguration(
    const AgentPathSamplingConfiguration& other) noexcept
{
    store(other.read());
}

AgentPathSamplingConfiguration&
AgentPathSamplingConfiguration::operator=(const AgentPathSamplingConfiguration& other) noexcept
{
    if (this != &other) {
        store(other.read());
    }
    return *this;
}

std::int64_t AgentPathSamplingConfiguration::getRevision() const noexcept
{
    return read().revision;
}

std::optional<std::int64_t>
AgentPathSamplingConfiguration::getAdaptiveSamplingRootPathThreshold() const noexcept
{
    return read().adaptiveSamplingRootPathThreshold;
}

} // namespace agent::configuration
