#include <agent/configuration/AgentPathSamplingConfiguration.h>

#include <agent/configuration/ConfigurationCacheFile.h>

#include <protocols/messages/configuration/AgentPathSamplingConfiguration.pb-c.h>

namespace agent::configuration {

void AgentPathSamplingConfiguration::update(const Message& message) noexcept
{
    m_values.exchange(Values{message.revision, message.has_adaptivesamplingrootpaththreshold
                                                   ? message.adaptivesamplingrootpaththreshold
                                                   : 0});
}

void AgentPathSamplingConfiguration::writeToFile(const std::string& path, const Message& message)
{
    cachefile::write(path, message.base);
}

void AgentPathSamplingConfiguration::readFromFile(const std::string& path)
{
    const cachefile::UnpackedMessage message = cachefile::read(
        path, protocols__messages__configuration__agent_path_sampling_configuration__descriptor,
        "Failed to parse AgentPathSamplingConfiguration.");
    update(*reinterpret_cast<const Message*>(message.get()));
}

} // namespace agent::configuration
