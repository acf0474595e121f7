#include <agent/configuration/AgentMonitoringConfiguration.h>

#include <protocols/messages/configuration/AgentMonitoringConfiguration.pb-c.h>

#include <agent/configuration/ConfigurationCacheFile.h>
#include <util/detail/SpinLockWord.h>

namespace agent::configuration {

AgentMonitoringConfiguration::Values AgentMonitoringConfiguration::read() const noexcept
{
    util::detail::spinLockAcquire(m_lock);
    const Values values{m_revision, m_mode};
    util::detail::spinLockRelease(m_lock);
    return values;
}

void AgentMonitoringConfiguration::store(const Values& values) noexcept
{
    util::detail::spinLockAcquire(m_lock);
    m_revision = values.revision;
    m_mode = values.mode;
    util::detail::spinLockRelease(m_lock);
}

AgentMonitoringConfiguration::AgentMonitoringConfiguration(
    const AgentMonitoringConfiguration& other) noexcept
{
    store(other.read());
}

AgentMonitoringConfiguration&
AgentMonitoringConfiguration::operator=(const AgentMonitoringConfiguration& other) noexcept
{
    if (this != &other) {
        store(other.read());
    }
    return *this;
}

std::int64_t AgentMonitoringConfiguration::getRevision() const noexcept
{
    return read().revision;
}

std::optional<AgentMonitoringMode>
AgentMonitoringConfiguration::getAgentMonitoringMode() const noexcept
{
    return read().mode;
}

void AgentMonitoringConfiguration::update(const Message& message) noexcept
{
    Values values{message.revision, std::nullopt};
    if (message.has_agentmonitoringmode) {
        values.mode = static_cast<AgentMonitoringMode>(message.agentmonitoringmode);
    }
    store(values);
}

void AgentMonitoringConfiguration::writeToFile(const std::string& path, const Message& message)
{
    cachefile::write(path, message.base);
}

void AgentMonitoringConfiguration::readFromFile(const std::string& path)
{
    const cachefile::UnpackedMessage message = cachefile::read(
        path, protocols__messages__configuration__agent_monitoring_configuration__descriptor,
        "Failed to parse AgentMonitoringConfiguration.");
    update(*reinterpret_cast<const Message*>(message.get()));
}

} // namespace agent::configuration
