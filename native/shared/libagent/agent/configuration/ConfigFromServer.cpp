#include <agent/configuration/ConfigFromServer.h>

#include <agent/Configuration.h>
#include <agent/communication/BaseMessageContext.h>
#include <agent/communication/Message.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/communication/Target.h>
#include <util/AprPool.h>
#include <util/AssertionErrorException.h>
#include <util/IllegalArgumentException.h>
#include <util/LockedScope.h>
#include <util/Log.h>
#include <util/RuntimeConfig.h>

#include <protocols/messages/configuration/ConfigurationResponse.pb-c.h>

#include <fmt/format.h>

#include <mutex>

namespace agent::configuration {

ConfigFromServer::ConfigFromServer(
    util::Log* log, util::RuntimeConfig& runtimeConfig, Paths paths,
    std::optional<bool> transformerOverride, AgentType agentType,
    std::int32_t jsAgentVerificationMode, std::uint32_t enabledKinds, ChangeCallback changeCallback,
    std::unique_ptr<VulnerableFunctionRulesetUtil> vulnerableFunctionRulesetUtil)
    : m_log(log), m_paths(std::move(paths)), m_agentType(agentType),
      m_jsAgentVerificationMode(jsAgentVerificationMode),
      m_changeCallback(std::move(changeCallback)), m_enabledKinds(enabledKinds),
      m_vulnerableFunctionRulesetUtil(std::move(vulnerableFunctionRulesetUtil)),
      m_runtimeConfiguration(std::make_unique<RuntimeConfigurationHolder>()),
      m_disablementReason(std::make_unique<DisablementReason>()),
      m_requestTaskMultiplier(
          runtimeConfig.registerInteger("optionConfigurationRequestTaskMultiplierNative", 1)),
      m_topLevelDomainRequestMultiplier(
          runtimeConfig.registerInteger("optionTopLevelDomainRequestMultiplierNative", 1)),
      m_vulnerableFunctionAutoUpdate(
          runtimeConfig.registerBoolean("optionVulnerableFunctionAutoUpdateNative", true)),
      m_transformerOverride(transformerOverride)
{
    runtimeConfig.registerBoolean("debugConfigFromServerTopLevelDomainConfig", false);
    runtimeConfig.registerBoolean("debugConfigFromServerJavascriptAgent", false);
    runtimeConfig.registerBoolean("debugLogVulnerableFunctionRulesetUpdateNative", false);
    runtimeConfig.registerInteger("optionVulnerableFunctionMaximumNumberOfSupportAlertsNative", 5);
    runtimeConfig.registerBoolean("debugLogRuntimeConfigJsonTransformer", false);
    if ((m_enabledKinds & CODE_MODULE_METRIC_SUBSCRIPTIONS) != 0) {
        m_codeModuleMetricSubscriptions = std::make_unique<CodeModuleMetricSubscriptions>();
    }
    if ((m_enabledKinds & AGENT_MONITORING) != 0) {
        m_agentMonitoringConfiguration = std::make_unique<AgentMonitoringConfiguration>();
    }
    if ((m_enabledKinds & VULNERABLE_FUNCTIONS) != 0) {
        m_vulnerableFunctionRevisions = std::make_unique<VulnerableFunctionRevisions>();
    }
    if ((m_enabledKinds & AGENT_PATH_SAMPLING) != 0) {
        m_agentPathSamplingConfiguration = std::make_unique<AgentPathSamplingConfiguration>();
    }
}

ConfigFromServer::~ConfigFromServer() = default;

void ConfigFromServer::initFromDisk(bool /*deferJSAgent*/)
{
    ConfigFromServerStates::Changed changed = ConfigFromServerStates::NONE;
    const std::string& directory = m_paths.processGroupConfigurationDirectory;
    if (loadCachedKind<CodeModuleMetricSubscriptionsKind>(m_log, directory,
                                                          m_codeModuleMetricSubscriptions.get())) {
        changed |= ConfigFromServerStates::CODE_MODULE_METRIC_SUBSCRIPTIONS;
    }
    if (loadCachedKind<AgentMonitoringKind>(m_log, directory,
                                            m_agentMonitoringConfiguration.get())) {
        changed |= ConfigFromServerStates::AGENT_MONITORING_CONFIGURATION;
    }
    if (loadCachedKind<AgentPathSamplingKind>(m_log, directory,
                                              m_agentPathSamplingConfiguration.get())) {
        changed |= ConfigFromServerStates::AGENT_PATH_SAMPLING_CONFIGURATION;
    }
    m_changeCallback(changed, ConfigFromServerStates::DISK);
}

void ConfigFromServer::initJSAgentFromDisk()
{
    try {
        // The JavaScript agent's store is not part of this object yet: nothing is loaded.
        m_changeCallback(ConfigFromServerStates::NONE, ConfigFromServerStates::DISK);
    } catch (const std::exception& e) {
        if (util::Log::isLoggable(m_log, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING,
                                    "ConfigFromServer: Exception in initJSAgentFromDisk: {}",
                                    e.what());
        }
    }
}

void ConfigFromServer::handleConfigurationResponse(
    const communication::BaseMessageContext& response, ConfigFromServerStates::Source source)
{
    const Response& message = cachedkinds::responseOf(response);
    createDirectories();
    ConfigFromServerStates::Changed changed = updateActiveState(message, response);
    const std::string& directory = m_paths.processGroupConfigurationDirectory;
    if (updateCachedKind<CodeModuleMetricSubscriptionsKind>(
            m_log, directory, m_failureGates, m_codeModuleMetricSubscriptions.get(), response)) {
        changed |= ConfigFromServerStates::CODE_MODULE_METRIC_SUBSCRIPTIONS;
    }
    if (updateCachedKind<AgentMonitoringKind>(m_log, directory, m_failureGates,
                                              m_agentMonitoringConfiguration.get(), response)) {
        changed |= ConfigFromServerStates::AGENT_MONITORING_CONFIGURATION;
    }
    if (updateCachedKind<AgentPathSamplingKind>(m_log, directory, m_failureGates,
                                                m_agentPathSamplingConfiguration.get(), response)) {
        changed |= ConfigFromServerStates::AGENT_PATH_SAMPLING_CONFIGURATION;
    }
    updateDisablementReason(message);
    if (m_responseHook) {
        changed |= m_responseHook(response, source);
    }
    m_changeCallback(changed, source);
}

void ConfigFromServer::createDirectories()
{
    try {
        const util::AprPool pool;
        Configuration::ensureDirectory(m_paths.processGroupConfigurationDirectory, pool.get());
        // The OS agent keeps the host's shared copies.
        if (static_cast<std::int32_t>(m_agentType) == 4) {
            for (const std::string* directory :
                 {&m_paths.sharedJsAgentDirectory, &m_paths.sharedTopLevelDomainDirectory,
                  &m_paths.sharedVulnerableFunctionDirectory}) {
                Configuration::ensureDirectory(*directory, pool.get());
            }
        }
    } catch (const std::exception& e) {
        if (!m_directoryFailureLogged) {
            m_directoryFailureLogged = true;
            if (util::Log::isLoggable(m_log, util::Log::LEVEL_INFO)) {
                util::Log::logFormatted(
                    m_log, util::Log::LEVEL_INFO,
                    "ConfigFromServer: Configuration::createProcessGroupConfigurationDir failed: "
                    "{}",
                    e.what());
            }
        }
    }
}

ConfigFromServerStates::Changed
ConfigFromServer::updateActiveState(const Response& response,
                                    const communication::BaseMessageContext& context)
{
    if (!response.has_enabled) {
        return ConfigFromServerStates::NONE;
    }
    const bool active = response.enabled != 0;
    if (active == m_active) {
        return ConfigFromServerStates::NONE;
    }
    m_active = active;
    if (util::Log::isLoggable(m_log, util::Log::LEVEL_INFO)) {
        util::Log::logFormatted(
            m_log, util::Log::LEVEL_INFO, "ConfigFromServer: Updating active state to {} ({})",
            active ? "ON" : "OFF",
            communication::Target{context.getTargetType(), context.getTargetId()}.toString());
    }
    return ConfigFromServerStates::ACTIVE_STATE;
}

void ConfigFromServer::updateDisablementReason(const Response& response)
{
    const util::LockedScope<DisablementReason> reason(m_disablementReason.get());
    if (response.disablementreason != nullptr && response.disablementreason->has_value) {
        const ProtobufCBinaryData& bytes = response.disablementreason->value;
        std::string text(reinterpret_cast<const char*>(bytes.data), bytes.len);
        if (reason->text != text) {
            if (util::Log::isLoggable(m_log, util::Log::LEVEL_INFO)) {
                util::Log::logFormatted(m_log, util::Log::LEVEL_INFO,
                                        "Disablement reason changed to: [{}]", text);
            }
            reason->text = std::move(text);
        }
    } else if (reason->text.has_value()) {
        reason->text.reset();
        util::Log::logPrintf(m_log, util::Log::LEVEL_INFO, "Disablement reason changed to: none");
    }
}

std::optional<std::string> ConfigFromServer::getDisablementReason() const
{
    const util::LockedScope<const DisablementReason> reason(m_disablementReason.get());
    return reason->text;
}

AgentMonitoringConfiguration& ConfigFromServer::getAgentMonitoringConfiguration()
{
    if (m_agentMonitoringConfiguration == nullptr) {
        UTIL_THROW(util::AssertionErrorException(
            "AgentMonitoringConfiguration wasn't supposed to be needed"));
    }
    return *m_agentMonitoringConfiguration;
}

const AgentMonitoringConfiguration& ConfigFromServer::getAgentMonitoringConfiguration() const
{
    return const_cast<ConfigFromServer*>(this)->getAgentMonitoringConfiguration();
}

AgentPathSamplingConfiguration& ConfigFromServer::getAgentPathSamplingConfiguration()
{
    if (m_agentPathSamplingConfiguration == nullptr) {
        UTIL_THROW(util::AssertionErrorException(
            "AgentPathSamplingConfiguration wasn't supposed to be needed"));
    }
    return *m_agentPathSamplingConfiguration;
}

const AgentPathSamplingConfiguration& ConfigFromServer::getAgentPathSamplingConfiguration() const
{
    return const_cast<ConfigFromServer*>(this)->getAgentPathSamplingConfiguration();
}

const CodeModuleMetricSubscriptions& ConfigFromServer::getCodeModuleMetricSubscriptions() const
{
    if (m_codeModuleMetricSubscriptions == nullptr) {
        UTIL_THROW(util::AssertionErrorException(
            "CodeModuleMetricSubscriptions wasn't supposed to be needed"));
    }
    return *m_codeModuleMetricSubscriptions;
}

} // namespace agent::configuration
