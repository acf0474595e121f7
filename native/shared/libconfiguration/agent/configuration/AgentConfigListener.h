#pragma once

#include <agent/config/structured/ConfigListener.h>

namespace agent {
class Configuration;
}

namespace agent::configuration {

/// Settles the agent's effective string-truncation limit: an option other than the default
/// wins, otherwise a positive non-default value of the structured configuration.
class AgentConfigListener final : public config::structured::ConfigListener {
public:
    ~AgentConfigListener() override = default;

    void onConfigChanged(const config::structured::ConfigNodeReference& config) override;
    std::string getConfigListenerName() override;

    /// Null until the path agent initialises; the configuration must outlive the registration.
    void setConfiguration(Configuration* configuration) noexcept
    {
        m_configuration = configuration;
    }

private:
    Configuration* m_configuration = nullptr;
};

} // namespace agent::configuration
