#include <agent/configuration/ConfigFromServer.h>

#include <agent/Configuration.h>
#include <agent/communication/BaseMessageContext.h>
#include <agent/communication/Message.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/communication/PeriodicMessageCenter.h>
#include <agent/communication/Target.h>
#include <util/AprPool.h>
#include <util/AssertionErrorException.h>
#include <util/IllegalArgumentException.h>
#include <util/LockedScope.h>
#include <util/Log.h>
#include <util/RuntimeConfig.h>

#include <protocols/messages/configuration/ConfigurationRequest.pb-c.h>
#include <protocols/messages/configuration/ConfigurationResponse.pb-c.h>

#include <fmt/format.h>

#include <mutex>

namespace agent::configuration {

namespace {

using ConfigurationRequestMessage =
    communication::Message<Protocols__Messages__Configuration__ConfigurationRequest,
                           protocols__messages__configuration__configuration_request__init>;
using ConfigurationResponseMessage =
    communication::Message<Protocols__Messages__Configuration__ConfigurationResponse,
                           protocols__messages__configuration__configuration_response__init>;

constexpr std::int64_t NO_REVISION = -1;

} // namespace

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
      m_transformerOverride(transformerOverride)
{
    runtimeConfig.registerBoolean("debugConfigFromServerTopLevelDomainConfig", false);
    runtimeConfig.registerBoolean("debugConfigFromServerJavascriptAgent", false);
    runtimeConfig.registerBoolean("debugLogVulnerableFunctionRulesetUpdateNative", false);
    runtimeConfig.registerBoolean("optionVulnerableFunctionAutoUpdateNative", true);
    runtimeConfig.registerInteger("optionVulnerableFunctionMaximumNumberOfSupportAlertsNative", 5);
    runtimeConfig.registerBoolean("debugLogRuntimeConfigJsonTransformer", false);
    if ((m_enabledKinds & AGENT_MONITORING) != 0) {
        m_agentMonitoringConfiguration = std::make_unique<AgentMonitoringConfiguration>();
    }
    if ((m_enabledKinds & AGENT_PATH_SAMPLING) != 0) {
        m_agentPathSamplingConfiguration = std::make_unique<AgentPathSamplingConfiguration>();
    }
}

ConfigFromServer::~ConfigFromServer() = default;

void ConfigFromServer::initFromDisk(bool /*deferJSAgent*/)
{
    // The kinds' caches are read by their own steps; none of them is part of this object yet,
    // so the start-up publishes the empty set.
    m_changeCallback(ConfigFromServerStates::NONE, ConfigFromServerStates::DISK);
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
    const ProtobufCMessage* content = response.getContent().get();
    if (content == nullptr || content->descriptor != ConfigurationResponseMessage::descriptor()) {
        UTIL_THROW(util::IllegalArgumentException("not a configuration response"));
    }
    const auto& message = *reinterpret_cast<const Response*>(content);
    createDirectories();
    ConfigFromServerStates::Changed changed = updateActiveState(message, response);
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

ConfigFromServer::Request*
ConfigFromServer::createConfigurationRequest(communication::MessageAllocator& allocator)
{
    communication::UnpackedMessagePointer<Request> request(
        ConfigurationRequestMessage::create(allocator));
    fillRequest(*request, allocator);
    ++m_requestCount;
    return request.release();
}

void ConfigFromServer::fillRequest(Request& request, communication::MessageAllocator& allocator)
{
    request.has_messageversion = true;
    request.messageversion = 2;
    request.has_agenttype = true;
    request.agenttype = static_cast<Protocols__Global__AgentType>(m_agentType);
    {
        const util::LockedScope<RuntimeConfigurationHolder> runtime(m_runtimeConfiguration.get());
        request.has_runtimeconfigurationrevision = true;
        request.runtimeconfigurationrevision = runtime->revision;
    }
    // The kinds this object does not hold yet report that they have nothing.
    request.has_uemconfigurationrevision = true;
    request.uemconfigurationrevision = NO_REVISION;
    const int multiplier = m_topLevelDomainRequestMultiplier.get();
    if (multiplier <= 1 || m_requestCount % multiplier == 0) {
        request.has_topleveldomainversion = true;
        request.topleveldomainversion = NO_REVISION;
    }
    request.has_mobilerumconfigurationrevision = true;
    request.mobilerumconfigurationrevision = NO_REVISION;
    request.has_uemvolatilesettingsrevision = true;
    request.uemvolatilesettingsrevision = NO_REVISION;
    if (m_agentMonitoringConfiguration != nullptr && isKindRequested(AGENT_MONITORING)) {
        request.has_agentmonitoringconfigurationrevision = true;
        request.agentmonitoringconfigurationrevision =
            m_agentMonitoringConfiguration->getRevision();
    }
    if (m_requestHook) {
        m_requestHook(request, allocator);
    }
}

void ConfigFromServer::registerConfigurationRequestTask(
    communication::PeriodicMessageCenter& center, bool runImmediately)
{
    communication::PeriodicMessageCenter::RequestOptions options;
    options.runImmediately = runImmediately;
    options.periodFactor = static_cast<std::uint16_t>(m_requestTaskMultiplier.get());
    center.registerPeriodicRequest(
        PROTOCOLS__DISPATCHING__CONTENT__TYPE__AGENT_CONFIG,
        [this](communication::MessageAllocator& allocator) -> ProtobufCMessage* {
            return &createConfigurationRequest(allocator)->base;
        },
        [this](const communication::BaseMessageContext& answer) {
            handleConfigurationResponse(answer, ConfigFromServerStates::PERIODIC_REQUEST);
        },
        ConfigurationResponseMessage::descriptor(), options, {});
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

std::shared_ptr<const CodeModuleMetricSubscriptionsData>
ConfigFromServer::getCodeModuleMetricSubscriptions() const
{
    std::lock_guard lock(m_codeModuleMetricSubscriptionsLock);
    return m_codeModuleMetricSubscriptions;
}

void ConfigFromServer::setCodeModuleMetricSubscriptions(
    std::shared_ptr<const CodeModuleMetricSubscriptionsData> data)
{
    std::lock_guard lock(m_codeModuleMetricSubscriptionsLock);
    m_codeModuleMetricSubscriptions = std::move(data);
}

} // namespace agent::configuration
