#pragma once

#include <agent/detail/AgentMonitoringModeManager.h>

#include <cstdint>
#include <optional>
#include <string>

namespace agent {

class Configuration;

/// The path agent's sources of the monitoring mode: the limiting option, the mode the server
/// sent last, the environment variable "AGENTMONITORINGMODE" (with the "ZQ_" or "ZEMBO_"
/// prefix), "agentMonitoringMode" of "[host]" in "container.conf" of the agent configuration
/// directory (only when the container configuration applies) and of "[general]" in the process
/// agent's configuration file.
class AgentMonitoringModeManagerInputAccessor final
    : public detail::AgentMonitoringModeManager::InputAccessor {
public:
    struct Sources {
        std::string limitMode;
        bool containerConfApplies = false;
        std::string agentConfigDirectory;
        std::string processAgentConfigPath;
    };

    explicit AgentMonitoringModeManagerInputAccessor(Sources sources);

    /// The configuration's limit with the host's agent configuration directory and process
    /// agent configuration file.
    static Sources defaultSources(const Configuration& configuration, bool containerConfApplies);

    /// The mode of the agent monitoring configuration the server sent; empty until it sends one.
    void setModeFromServer(std::optional<std::uint32_t> mode) { m_serverMode = mode; }

    std::optional<std::string> getLimitMode() const override;
    std::optional<std::uint32_t> getModeFromServer() const override { return m_serverMode; }
    std::optional<std::string> getModeFromEnvironment() const override;
    std::optional<std::string> getModeFromContainerConf() const override;
    std::optional<std::string> getModeFromProcessAgentConf() const override;

private:
    Sources m_sources;
    std::optional<std::uint32_t> m_serverMode;
};

} // namespace agent
