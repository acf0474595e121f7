#include <agent/PathAgent.h>

#include <agent/AgentCapability.h>
#include <agent/AgentCapabilityManager.h>
#include <agent/AgentMonitoringModeManagerInputAccessor.h>
#include <agent/Configuration.h>
#include <agent/SpanMessageProcessor.h>
#include <agent/SubPathSender.h>
#include <agent/communication/Message.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/communication/ProtocolValues.h>
#include <agent/multiprocess/IMultiProcessHandler.h>
#include <basics/hash/Wyhash.h>
#include <correlation/Correlation.h>
#include <correlation/core/CorrelationState.h>
#include <instrumentation/core/Ruleset.h>
#include <util/IllegalStateException.h>
#include <util/ThrowWithLocation.h>
#include <util/AgentLog.h>
#include <util/Log.h>
#include <util/ProcessGroupIdResult.h>
#include <util/RuntimeConfig.h>

#include <protocols/messages/configuration/AgentState.pb-c.h>
#include <protocols/messages/configuration/ConfigurationRequest.pb-c.h>

#include <atomic>
#include <utility>

namespace agent {

namespace {

using SpanAttribute =
    communication::Message<Protocols__Messages__Attachment__SpanAttributeMessage,
                           protocols__messages__attachment__span_attribute_message__init>;
using HashableStringRecord =
    communication::Message<Protocols__Dispatching__HashableString,
                           protocols__dispatching__hashable_string__init>;

std::atomic<PathAgent::MemoryDumpHandlerFactory> memoryDumpHandlerFactory{nullptr};

/// A HashableString record holding the text's bytes (CCSID left at its default, UTF-8).
Protocols__Dispatching__HashableString* utf8Text(communication::MessageAllocator& allocator,
                                                 const std::string& text)
{
    communication::UnpackedMessagePointer<Protocols__Dispatching__HashableString> record(
        HashableStringRecord::create(allocator));
    record->has_value = 1;
    communication::copyToMessageBytes(record->value, allocator, text.data(), text.size());
    return record.release();
}

std::uint64_t multiplyFold(std::uint64_t a, std::uint64_t b, std::uint64_t& high) noexcept
{
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    high = static_cast<std::uint64_t>(product >> 64);
    return static_cast<std::uint64_t>(product);
}

} // namespace

void PathAgent::setSingleProcessMemoryDumpHandlerFactory(MemoryDumpHandlerFactory factory) noexcept
{
    memoryDumpHandlerFactory.store(factory);
}

PathAgent::PathAgent(const AgentDependencies& dependencies, const AgentSettings& settings)
    : Agent(dependencies, settings),
      // Switching the mode is enabled by bit 6 of the settings' configuration-kind word.
      m_agentMonitoringModeManager(getLogShared(), (settings.configFromServerFlags & 0x40) != 0)
{
    if (usesSorbanixProtocol()) {
        m_osMetricsCollectingMode =
            m_sameTenantAsOsAgent ? CollectingMode::Minimal : CollectingMode::All;
    }
    // The settings' value: the supported capabilities in its low half, the freely switchable
    // ones in its high half.
    m_agentCapabilityManager = std::make_unique<AgentCapabilityManager>(
        getLogShared(), &m_agentMonitoringModeManager, getRuntimeConfig(),
        static_cast<AgentCapabilities>(settings.value & 0xffffffffU),
        static_cast<AgentCapabilities>(settings.value >> 32));
}

PathAgent::~PathAgent()
{
    // The sender thread reads the tracing core and the processor: it goes first.
    m_subPathSender.reset();
}

bool PathAgent::isOsAgentCommunicationEnabled() const
{
    return Agent::isOsAgentCommunicationEnabled() &&
           const_cast<PathAgent*>(this)
               ->getRuntimeConfig()
               .registerBoolean("pathagent.osagentcommunication.enabled", true)
               .get();
}

bool PathAgent::isStandalone() const
{
    ::ProcessGroupIdResult* result = const_cast<PathAgent*>(this)->getProcessGroupIdResult();
    if (util::isStandalone(result)) {
        return true;
    }
    return getAgentSettings().flag17;
}

bool PathAgent::isCloudNativeDeployment() const
{
    return m_isCloudNativeDeployment;
}

std::uint16_t PathAgent::getAgentCapabilities() const
{
    return static_cast<std::uint16_t>(m_agentCapabilityManager->getAllowedCapabilities());
}

bool PathAgent::isSameTenantAsOsAgent() const
{
    return m_sameTenantAsOsAgent;
}

bool PathAgent::usesPathConfiguration() const
{
    return true;
}

multiprocess::IMultiProcessHandler* PathAgent::getMultiProcessHandler()
{
    return m_multiProcessHandler.get();
}

void PathAgent::setUp()
{
    Agent::setUp();
    if (getAgentSettings().useCompanionWorker) {
        updateAgentMonitoringMode();
    }
}

void PathAgent::preShutdownModules()
{
    // The serverless module's flush function is cleared here once that module exists.
}

bool PathAgent::onShutdownRequested()
{
    if (m_subPathSender != nullptr) {
        m_subPathSender->requestStop();
    }
    return Agent::onShutdownRequested();
}

bool PathAgent::shouldCheckInstallationState() const
{
    return !isStandalone();
}

void PathAgent::prepareFork()
{
    if (m_multiProcessHandler != nullptr) {
        m_multiProcessHandler->atfork_prepare();
    }
}

void PathAgent::afterForkInParent()
{
    if (m_multiProcessHandler != nullptr) {
        m_multiProcessHandler->atfork_parent();
    }
}

void PathAgent::afterForkInChild()
{
    if (m_multiProcessHandler != nullptr) {
        m_multiProcessHandler->atfork_child();
    } else {
        requestShutdown();
    }
}

void PathAgent::onInitialSetupResult(std::int32_t /*status*/, const std::string& /*text*/)
{
    updateAgentMonitoringMode();
}

void PathAgent::destroyMultiProcessHandler()
{
    m_multiProcessHandler.reset();
}

void PathAgent::setMultiProcessHandler(std::unique_ptr<multiprocess::IMultiProcessHandler> handler)
{
    m_multiProcessHandler = std::move(handler);
}

void PathAgent::fillCustomRulesetRequest(configuration::ConfigFromServer::Request& request,
                                         communication::MessageAllocator& /*allocator*/)
{
    const instrumentation::core::Ruleset* ruleset = getCustomRuleset();
    request.has_customsensorrevisionsum = 1;
    request.customsensorrevisionsum = ruleset != nullptr ? ruleset->revision : -1;
}

void PathAgent::fillAgentState(Protocols__Messages__Configuration__AgentState& event,
                               communication::MessageAllocator& allocator)
{
    Agent::fillAgentState(event, allocator);
    event.has_agentmonitoringmode = 1;
    event.agentmonitoringmode = static_cast<Protocols__Messages__Shared__AgentMonitoringMode>(
        m_agentMonitoringModeManager.getCurrentMode());
    event.has_livedebugger = 1;
    event.livedebugger = 0;
    const std::uint16_t capabilities = getAgentCapabilities();
    event.has_agentcapabilitycpusampling = 1;
    event.agentcapabilitycpusampling =
        (capabilities & capabilityBit(AgentCapability::CpuSampling)) != 0 ? 1 : 0;
    event.has_agentcapabilityallocationsampling = 1;
    event.agentcapabilityallocationsampling =
        (capabilities & capabilityBit(AgentCapability::AllocationSampling)) != 0 ? 1 : 0;

    // Enrichment type 0: the attributes alone, as in the software-component messages.
    const auto attributes = getEnrichment(::resourceattributes::Realm::Technology,
                                          resourceattributes::EnrichmentType{0});
    if (!attributes.has_value() || attributes->empty()) {
        return;
    }
    for (const auto& [key, value] : *attributes) {
        communication::UnpackedMessagePointer<Protocols__Messages__Attachment__SpanAttributeMessage>
            attribute(SpanAttribute::create(allocator));
        attribute->attributekey = utf8Text(allocator, key);
        attribute->content_case =
            PROTOCOLS__MESSAGES__ATTACHMENT__SPAN_ATTRIBUTE_MESSAGE__CONTENT_STRING_CONTENT;
        attribute->stringcontent = utf8Text(allocator, value);
        communication::MessageBase::appendRepeated(allocator, event.enrichmentattributes,
                                                   event.n_enrichmentattributes, attribute,
                                                   communication::RepeatedGrowth::BLOCKS_OF_EIGHT);
    }
    event.has_enrichmentattributeshash = 1;
    event.enrichmentattributeshash = enrichmentHash(*attributes);
}

std::uint64_t PathAgent::combineHash(std::uint64_t h, std::uint64_t x) noexcept
{
    constexpr std::uint64_t S0 = 0xa0761d6478bd642fULL;
    constexpr std::uint64_t S1 = 0xe7037ed1a0b428dbULL;
    std::uint64_t upper = 0;
    const std::uint64_t lower = multiplyFold(h ^ S0, x ^ S1, upper);
    std::uint64_t high = 0;
    const std::uint64_t low = multiplyFold(lower ^ S0, upper ^ S1, high);
    return high ^ low;
}

std::uint64_t PathAgent::enrichmentHash(const resourceattributes::EnrichmentList& attributes)
{
    std::uint64_t h = 0;
    for (const auto& [key, value] : attributes) {
        h = combineHash(h, basics::hash::wyhash(key.data(), key.size(), 0));
        h = combineHash(h, basics::hash::wyhash(value.data(), value.size(), 0));
    }
    return h;
}

void PathAgent::createCorrelationState()
{
    // The state registers its metrics with the self-monitoring (when there is one) itself and
    // removes them when it goes.
    m_correlationState.reset();
    m_correlationPoolData = std::make_unique<correlation::CorrelationState::PoolData>();
    m_correlationState = std::make_unique<correlation::SimpleCorrelationState>(
        tryGetSelfMonitoring(), m_correlationPoolData.get());
}

std::string PathAgent::getCorrelationStartupText()
{
    return {};
}

std::shared_ptr<supportalert::SingleProcessMemoryDumpHandler>
PathAgent::createSingleProcessMemoryDumpHandler()
{
    if (!isStandalone() || !usesSorbanixProtocol()) {
        return nullptr;
    }
    const MemoryDumpHandlerFactory factory = memoryDumpHandlerFactory.load();
    return factory != nullptr ? factory(*this, 0) : nullptr;
}

correlation::Correlation* PathAgent::getCorrelation()
{
    return m_correlation.get();
}

bool PathAgent::setCorrelation(std::unique_ptr<correlation::Correlation> correlation)
{
    if (m_correlation != nullptr) {
        util::Log::logMessage(getLog(), util::Log::LEVEL_INFO, "Correlation already instantiated");
        return false;
    }
    m_correlation = std::move(correlation);
    return true;
}

void PathAgent::registerAggregationRules()
{
    util::Log::logMessage(getLog(), util::Log::LEVEL_INFO,
                          "No Correlation AggregationRules configured.");
}

void PathAgent::onSubPathSenderThreadStart() {}

const instrumentation::core::Ruleset* PathAgent::getCustomRuleset()
{
    return nullptr;
}

void PathAgent::startSubPathSender()
{
    if ((getAgentCapabilities() & capabilityBit(AgentCapability::Tracing)) == 0) {
        util::Log::logMessage(getLog(), util::Log::LEVEL_INFO,
                              "SubPathSender not started because the Tracing feature isn't enabled");
        return;
    }
    if (m_subPathSender != nullptr) {
        UTIL_THROW(util::IllegalStateException("subPathSender == nullptr"));
    }
    SubPathMessageProcessor* processor = nullptr;
    if (usesSorbanixProtocol()) {
        m_subPathMessageProcessor.pathAgent = this;
        processor = &m_subPathMessageProcessor;
    } else {
        // The span export processor comes with the span exporter's set-up.
        processor = m_spanMessageProcessor.get();
    }
    auto sender = std::make_unique<SubPathSender>(
        getLog(), getRuntimeConfig(), getTimeProvider(), this, m_correlation.get(), processor,
        [this] { onSubPathSenderThreadStart(); });
    m_subPathSender = std::move(sender);
    m_subPathSender->start(getConsumptionHandler());
}

void PathAgent::stopSubPathSending()
{
    if (m_subPathSender != nullptr) {
        m_subPathSender->shutdown();
    }
}

void PathAgent::updateAgentMonitoringMode()
{
    const Configuration* configuration = getConfiguration();
    if (configuration == nullptr) {
        return;
    }
    const AgentMonitoringModeManagerInputAccessor inputs(
        AgentMonitoringModeManagerInputAccessor::defaultSources(*configuration, false));
    m_agentMonitoringModeManager.update(inputs);
    m_agentCapabilityManager->update();
}

} // namespace agent
