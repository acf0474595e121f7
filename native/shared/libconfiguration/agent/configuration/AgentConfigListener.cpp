#include <agent/configuration/AgentConfigListener.h>

#include <agent/Configuration.h>
#include <agent/config/structured/ConfigNodeReference.h>

#include <exception>

namespace agent::configuration {

namespace {

constexpr std::int64_t DEFAULT_TRUNCATION_LIMIT = 250;

} // namespace

void AgentConfigListener::onConfigChanged(const config::structured::ConfigNodeReference& config)
{
    if (m_configuration == nullptr) {
        return;
    }
    const auto option = static_cast<std::int64_t>(m_configuration->stringTruncationLimit);
    if (option != DEFAULT_TRUNCATION_LIMIT) {
        m_configuration->effectiveStringTruncationLimit = option;
        return;
    }
    try {
        const std::int64_t mapped = config.getNumber("longMap/sensor.stringTruncationLimit");
        if (mapped >= 1 && mapped != DEFAULT_TRUNCATION_LIMIT) {
            m_configuration->effectiveStringTruncationLimit = mapped;
        } else if (mapped == DEFAULT_TRUNCATION_LIMIT) {
            const std::int64_t agentOption =
                config.getNumber("agentOptionMap/sensor.stringTruncationLimit");
            if (agentOption >= 1 && agentOption != DEFAULT_TRUNCATION_LIMIT) {
                m_configuration->effectiveStringTruncationLimit = agentOption;
            }
        }
    } catch (const std::exception&) {
        // A value that cannot be read keeps the limit as it was.
    }
}

std::string AgentConfigListener::getConfigListenerName()
{
    return "AgentConfigListener";
}

} // namespace agent::configuration
