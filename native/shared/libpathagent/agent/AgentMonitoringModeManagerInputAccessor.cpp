/*
 * Supplies the monitoring mode from the limit option, the environment and two configuration files,
 * each as an optional string in which nullopt means that the source has no say. The limit and the
 * paths are collected once into Sources, while the environment and the files are consulted on each
 * call. The texts are passed on uninterpreted, and ranking the sources is left to the caller.
 */
#include <agent/AgentMonitoringModeManagerInputAccessor.h>
#include <agent/detail/ConfValue.h>

#include <agent/Configuration.h>
#include <util/Environment.h>

#include <zarudazuzidavazir/pg/AgentPaths.h>

namespace agent {

namespace {

constexpr const char* kModeKey = "agentMonitoringMode";

std::optional<std::string> readModeKey(const std::string& path, const char* section)
{
    return detail::readConfValue(path, section, kModeKey);
}

} // namespace

AgentMonitoringModeManagerInputAccessor::AgentMonitoringModeManagerInputAccessor(Sources sources)
    : m_sources(std::move(sources))
{
}

AgentMonitoringModeManagerInputAccessor::Sources
AgentMonitoringModeManagerInputAccessor::defaultSources(const Configuration& configuration,
                                                        bool containerConfApplies)
{
    Sources sources;
    // Sources holds its own string, so later changes to the configuration don't reach an accessor
    // built from it.
    sources.limitMode = configuration.limitMonitoringMode.c_str();
    sources.containerConfApplies = containerConfApplies;
    sources.agentConfigDirectory = pg_getAgentConfigDir();
    sources.processAgentConfigPath = pg_getAgentProcConfPath();
    return sources;
}

std::optional<std::string> AgentMonitoringModeManagerInputAccessor::getLimitMode() const
{
    if (m_sources.limitMode.empty()) {
        return std::nullopt;
    }
    return m_sources.limitMode;
}

std::optional<std::string> AgentMonitoringModeManagerInputAccessor::getModeFromEnvironment() const
{
    // The name is looked up first, so the value is requested only when a prefixed variable was
    // found.
    if (util::environment::getPrefixedVariableName("AGENTMONITORINGMODE").empty()) {
        return std::nullopt;
    }
    return util::environment::getPrefixedVariable("AGENTMONITORINGMODE");
}

std::optional<std::string> AgentMonitoringModeManagerInputAccessor::getModeFromContainerConf() const
{
    // Without the check for an empty directory the path would become "/container.conf" in the root
    // of the file system.
    if (!m_sources.containerConfApplies || m_sources.agentConfigDirectory.empty()) {
        return std::nullopt;
    }
    return readModeKey(m_sources.agentConfigDirectory + "/container.conf", "[host]");
}

std::optional<std::string>
AgentMonitoringModeManagerInputAccessor::getModeFromProcessAgentConf() const
{
    return readModeKey(m_sources.processAgentConfigPath, "[general]");
}

} // namespace agent
