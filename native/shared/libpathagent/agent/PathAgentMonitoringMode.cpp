// The monitoring mode as the path agent decides and applies it: its sources, then what the
// remaining capabilities switch off.

#include <agent/PathAgent.h>

#include <agent/AgentCapability.h>
#include <agent/AgentCapabilityManager.h>
#include <agent/AgentMonitoringModeManagerInputAccessor.h>
#include <agent/Configuration.h>
#include <agent/configuration/ConfigFromServer.h>
#include <agent/metrics2/CodeModuleMetricsModule.h>
#include <correlation/Correlation.h>

#include <optional>

namespace agent {

namespace {

using ConfigKind = configuration::ConfigFromServer::ConfigKind;

bool allows(std::uint16_t capabilities, AgentCapability capability) noexcept
{
    return (capabilities & capabilityBit(capability)) != 0;
}

/// The mode the server sent last; nothing until it sent one, and nothing from a store that does
/// not keep the kind (its accessor would throw on the dispatcher's thread).
std::optional<std::uint32_t> serverMonitoringMode(const configuration::ConfigFromServer* store)
{
    if (store == nullptr ||
        !store->isKindEnabled(configuration::ConfigFromServer::AGENT_MONITORING)) {
        return std::nullopt;
    }
    const std::optional<AgentMonitoringMode> mode =
        store->getAgentMonitoringConfiguration().getAgentMonitoringMode();
    if (!mode.has_value()) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(*mode);
}

} // namespace

std::uint32_t PathAgent::blockedConfigurationKinds(std::uint16_t allowedCapabilities) noexcept
{
    std::uint32_t blocked = 0;
    if (!allows(allowedCapabilities, AgentCapability::RealUserMonitoring)) {
        blocked = ConfigKind::MOBILE_RUM | ConfigKind::TOPLEVEL_DOMAINS | ConfigKind::JS_AGENT;
        if (!allows(allowedCapabilities, AgentCapability::Tracing)) {
            blocked |= ConfigKind::UEM;
        }
    }
    if (!allows(allowedCapabilities, AgentCapability::Metrics_Sdk)) {
        blocked |= ConfigKind::CODE_MODULE_METRIC_SUBSCRIPTIONS;
    }
    return blocked;
}

void PathAgent::updateAgentMonitoringMode()
{
    const Configuration* configuration = getConfiguration();
    if (configuration == nullptr) {
        return;
    }
    configuration::ConfigFromServer* store = getConfigFromServer();
    // The host's container configuration speaks for this process only when it runs on its own
    // under the host's tenant.
    AgentMonitoringModeManagerInputAccessor inputs(
        AgentMonitoringModeManagerInputAccessor::defaultSources(
            *configuration, isStandalone() && isSameTenantAsOsAgent()));
    inputs.setModeFromServer(serverMonitoringMode(store));
    m_agentMonitoringModeManager.update(inputs);
    m_agentCapabilityManager->update();

    const std::uint16_t allowed = getAgentCapabilities();
    if (m_correlation != nullptr && !allows(allowed, AgentCapability::Tracing)) {
        m_correlation->deactivate();
    }
    if (!allows(allowed, AgentCapability::Metrics_Sdk) && m_codeModuleMetricsModule != nullptr) {
        m_codeModuleMetricsModule->disableSubscriptions();
    }
    if (store != nullptr) {
        store->setDisabledKinds(blockedConfigurationKinds(allowed));
    }
}

} // namespace agent
