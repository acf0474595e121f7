// The configuration request: which revision of every configuration kind the agent holds, built
// for the periodic request and for the initial setup request.

#include <agent/configuration/ConfigFromServer.h>

#include <agent/communication/Message.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/communication/PeriodicMessageCenter.h>
#include <util/LockedScope.h>
#include <util/Log.h>

#include <protocols/messages/configuration/ConfigurationRequest.pb-c.h>
#include <protocols/messages/configuration/ConfigurationResponse.pb-c.h>
#include <protocols/messages/configuration/VulnerableFunctionDefinitionRevision.pb-c.h>

namespace agent::configuration {

namespace {

using ConfigurationRequestRecord =
    communication::Message<Protocols__Messages__Configuration__ConfigurationRequest,
                           protocols__messages__configuration__configuration_request__init>;
using VulnerableFunctionRevisionRecord = communication::Message<
    Protocols__Messages__Configuration__VulnerableFunctionDefinitionRevision,
    protocols__messages__configuration__vulnerable_function_definition_revision__init>;

/// What a kind reports when the agent holds nothing of it.
constexpr std::int64_t NO_REVISION = -1;

/// The raw holder's revision when the kind has one and is requested, else NO_REVISION.
std::int64_t heldRevision(const RawJsonConfiguration* holder, bool requested)
{
    if (holder == nullptr || !requested) {
        return NO_REVISION;
    }
    const util::LockedScope<const RawJsonConfiguration> raw(holder);
    return raw->revision;
}

} // namespace

ConfigFromServer::Request*
ConfigFromServer::createConfigurationRequest(communication::MessageAllocator& allocator)
{
    // Owned until it is complete: a failure on the way gives every part back to the allocator,
    // and the request is not counted.
    communication::UnpackedMessagePointer<Request> request(
        ConfigurationRequestRecord::create(allocator));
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
    request.has_uemconfigurationrevision = true;
    request.uemconfigurationrevision = NO_REVISION;
    if (m_uemConfiguration != nullptr && isKindRequested(UEM)) {
        const util::LockedScope<const UemConfigurationHolder> uem(m_uemConfiguration.get());
        request.uemconfigurationrevision = uem->configuration.getRevision();
    }
    // The top-level domains go only into every N-th request, the first one always.
    const int multiplier = m_topLevelDomainRequestMultiplier.get();
    if (multiplier <= 1 || m_requestCount % multiplier == 0) {
        addTLDVersionToRequest(request);
    }
    request.has_mobilerumconfigurationrevision = true;
    request.mobilerumconfigurationrevision =
        heldRevision(m_mobileRumConfiguration.get(), isKindRequested(MOBILE_RUM));
    request.has_uemvolatilesettingsrevision = true;
    request.uemvolatilesettingsrevision =
        heldRevision(m_uemVolatileSettings.get(), isKindRequested(UEM));
    addJSAgentVersionsToRequest(request, allocator);
    if (m_codeModuleMetricSubscriptions != nullptr &&
        isKindRequested(CODE_MODULE_METRIC_SUBSCRIPTIONS)) {
        request.has_codemodulemetricsubscriptionsrevision = true;
        request.codemodulemetricsubscriptionsrevision =
            m_codeModuleMetricSubscriptions->getRevision();
    }
    if (m_agentMonitoringConfiguration != nullptr && isKindRequested(AGENT_MONITORING)) {
        request.has_agentmonitoringconfigurationrevision = true;
        request.agentmonitoringconfigurationrevision =
            m_agentMonitoringConfiguration->getRevision();
    }
    if (m_agentPathSamplingConfiguration != nullptr && isKindRequested(AGENT_PATH_SAMPLING)) {
        request.has_agentpathsamplingconfigurationrevision = true;
        request.agentpathsamplingconfigurationrevision =
            m_agentPathSamplingConfiguration->getRevision();
    }
    addVulnerableFunctionRevisionsToRequest(request, allocator);
    if (m_requestHook) {
        m_requestHook(request, allocator);
    }
}

void ConfigFromServer::addVulnerableFunctionRevisionsToRequest(
    Request& request, communication::MessageAllocator& allocator)
{
    if (m_vulnerableFunctionRevisions == nullptr || !m_vulnerableFunctionAutoUpdate.get() ||
        !isKindRequested(VULNERABLE_FUNCTIONS) || m_updatesDisabled.load()) {
        return;
    }
    const util::LockedScope<VulnerableFunctionRevisions> store(m_vulnerableFunctionRevisions.get());
    const bool finer = util::Log::isLoggable(m_log, util::Log::LEVEL_FINER);
    if (finer) {
        util::Log::logFormatted(m_log, util::Log::LEVEL_FINER,
                                "{} ConfigFromServer: Creating config request; reporting "
                                "following vulnerable function config versions to the server:",
                                "[dorvcllcnt]");
    }
    for (const auto& [agentType, revision] : store->revisions) {
        communication::UnpackedMessagePointer<
            Protocols__Messages__Configuration__VulnerableFunctionDefinitionRevision>
            entry(VulnerableFunctionRevisionRecord::create(allocator));
        entry->has_agenttype = true;
        entry->agenttype = static_cast<Protocols__Global__AgentType>(agentType);
        entry->has_revision = true;
        entry->revision = revision;
        // The array grows by eight entries at a time: these lists are short and built often.
        communication::MessageBase::appendRepeated(
            allocator, request.vulnerablefunctiondefinitionrevisions,
            request.n_vulnerablefunctiondefinitionrevisions, entry,
            communication::RepeatedGrowth::BLOCKS_OF_EIGHT);
        if (finer) {
            const char* name = getAgentTypeName(static_cast<AgentType>(agentType));
            util::Log::logFormatted(m_log, util::Log::LEVEL_FINER, "  - {}: {}",
                                    name != nullptr ? std::string(name) : std::to_string(agentType),
                                    revision);
        }
    }
}

void ConfigFromServer::registerConfigurationRequestTask(
    communication::PeriodicMessageCenter& center, bool runImmediately)
{
    communication::PeriodicMessageCenter::RequestOptions options;
    options.runImmediately = runImmediately;
    // Taken once: a later change of the multiplier applies from the next registration.
    options.periodFactor = static_cast<std::uint16_t>(m_requestTaskMultiplier.get());
    center.registerPeriodicRequestTask<
        Request, protocols__messages__configuration__configuration_request__init, Response,
        protocols__messages__configuration__configuration_response__init>(
        [this](communication::MessageAllocator& allocator) {
            return createConfigurationRequest(allocator);
        },
        [this](const communication::BaseMessageContext& answer) {
            handleConfigurationResponse(answer, ConfigFromServerStates::PERIODIC_REQUEST);
        },
        options, {});
}

} // namespace agent::configuration
