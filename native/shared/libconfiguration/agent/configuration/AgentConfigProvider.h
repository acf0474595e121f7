#pragma once

#include <agent/config/structured/ConfigProvider.h>

namespace agent {
class Configuration;
}

namespace agent::configuration {

/// Puts the agent's string-truncation limits into the structured configuration, so that
/// components reading the tree see the limit of the agent's options.
class AgentConfigProvider final : public config::structured::ConfigProvider {
public:
    ~AgentConfigProvider() override = default;

    void provideConfig(config::structured::ConfigMapper& mapper,
                       const config::structured::ConfigNodeReference& source) override;
    std::string getConfigProviderName() override;

    /// Null until the path agent initialises; the configuration must outlive the registration.
    void setConfiguration(const Configuration* configuration) noexcept
    {
        m_configuration = configuration;
    }

private:
    const Configuration* m_configuration = nullptr;
};

} // namespace agent::configuration
