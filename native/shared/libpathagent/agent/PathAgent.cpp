/*
 * Builds and tears down what a process needs for tracing: the correlation core, the sender thread
 * that drains it, the metrics modules and, without the server protocol, an HTTP span exporter. The
 * constructor settles the operating mode, initialize creates the shared state and the request
 * handlers, and preInitializeModules adds the modules and, in a DEFAULT process, starts resolver,
 * core and sender in that order. A worker gets its core on first use, through lazyGetCorrelation
 * and the multi-process handler. Shutdown stops the sender, takes the core away, deletes the
 * sender and lets go of the core last. Tracing threads read the core pointer without a lock, so a
 * core is installed only when complete.
 */
#include <agent/PathAgent.h>

#include <agent/AgentCapability.h>
#include <agent/AgentCapabilityManager.h>
#include <agent/AgentContentHandlers.h>
#include <agent/AgentListMembership.h>
#include <agent/ConcurrentCachedStrings.h>
#include <agent/Configuration.h>
#include <agent/CorrelationNotInitializedException.h>
#include <agent/CorrelationResourceAttributeCollector.h>
#include <agent/PreemptiveResolutionHandler.h>
#include <agent/SensorConfiguration.h>
#include <agent/SpanExportBackoffController.h>
#include <agent/SpanMessageProcessor.h>
#include <agent/SubPathSender.h>
#include <agent/communication/Dispatcher.h>
#include <agent/communication/Message.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/communication/MessageContext.h>
#include <agent/communication/PeriodicMessageCenter.h>
#include <agent/communication/ProtocolValues.h>
#include <agent/communication/exporter/SpanHttpExporter.h>
#include <agent/communication/resolver/HostnameResolverAsync.h>
#include <agent/configuration/ClusterRuntimeInfoConfig.h>
#include <agent/configuration/ConfigFromServer.h>
#include <agent/detail/ConfValue.h>
#include <agent/metrics2/CodeModuleMetricsModule.h>
#include <agent/module/AWSLambdaModule.h>
#include <agent/module/ContainerMetricsModule.h>
#include <agent/module/CoreProcessMetricsModule.h>
#include <agent/module/HostMetricsModule.h>
#include <agent/module/OsMeasurementSupplierModule.h>
#include <agent/module/OsiInfoModule.h>
#include <agent/multiprocess/IMultiProcessHandler.h>
#include <agent/multiprocess/MultiProcessHandler.h>
#include <agent/multiprocess/SharedMemoryManager.h>
#include <agent/resourceattributes/ResourceAttributes.h>
#include <agent/supportalert/CorrelationSupportAlert.h>
#include <agent/supportalert/SupportAlertBuilderFactory.h>
#include <agent/vornv2/VornV2Module.h>
#include <agent/vornv2/providers/ContainerMetricsProvider.h>
#include <agent/vornv2/providers/CoreProcessMetricsProvider.h>
#include <agent/vornv2/providers/DiskMetricsProvider.h>
#include <agent/vornv2/providers/HostMetricsProvider.h>
#include <agent/vornv2/providers/NicMetricsProvider.h>
#include <basics/hash/Wyhash.h>
#include <basics/time/Clocks.h>
#include <communication/CAInfoProvider.h>
#include <communication/detail/CurlWrappers.h>
#include <correlation/Correlation.h>
#include <correlation/CorrelationRuntimeConfig.h>
#include <correlation/attachments/AttachmentPool.h>
#include <correlation/core/CorrelationState.h>
#include <correlation/core/SharedCommonStates.h>
#include <correlation/core/SharedTagIdProvider.h>
#include <correlation/sampling/SamplingController.h>
#include <instrumentation/core/Ruleset.h>
#include <osmetrics/IMeasurementContributor.h>
#include <osmetrics/ProcessMeasurementEnvelope.h>
#include <resourceattributes/ResourceAttributeStorage.h>
#include <util/AgentLog.h>
#include <util/FaultInjection.h>
#include <util/IllegalArgumentException.h>
#include <util/IllegalStateException.h>
#include <util/Log.h>
#include <util/Preconditions.h>
#include <util/ProcessGroupIdResult.h>
#include <util/RuntimeConfig.h>
#include <util/ThrowWithLocation.h>
#include <util/http/CurlPerformPass.h>
#include <virtualization/paas/PaasVendor.h>
#include <zarudazuzidavazir/pg/AgentPaths.h>
#include <zarudazuzidavazir/pg/PgIdKeys.h>
#include <zarudazuzidavazir/pg/ProcessGroupIdResult.h>

#include <protocols/messages/MethodMetaDataRequest.pb-c.h>
#include <protocols/messages/configuration/AgentState.pb-c.h>
#include <protocols/messages/configuration/ConfigurationRequest.pb-c.h>
#include <protocols/messages/deployedsensors/DeployedSensorsRequest.pb-c.h>

#include <boost/url/parse.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <utility>

namespace agent {

namespace {

using SpanAttribute =
    communication::Message<Protocols__Messages__Attachment__SpanAttributeMessage,
                           protocols__messages__attachment__span_attribute_message__init>;
using HashableStringRecord = communication::Message<Protocols__Dispatching__HashableString,
                                                    protocols__dispatching__hashable_string__init>;

// One factory for the whole process, shared by its agents. It is atomic, so it can be set on one
// thread while another creates an agent; null means that no memory dump handler is made.
std::atomic<PathAgent::MemoryDumpHandlerFactory> memoryDumpHandlerFactory{nullptr};

/// A HashableString record holding the text's bytes (CCSID left at its default, UTF-8).
Protocols__Dispatching__HashableString* utf8Text(communication::MessageAllocator& allocator,
                                                 const std::string& text)
{
    // The owning pointer holds the record until its bytes are copied, so an exception during the
    // copy does not lose it. From release() on, the caller has to hang it into a message.
    communication::UnpackedMessagePointer<Protocols__Dispatching__HashableString> record(
        HashableStringRecord::create(allocator));
    // In protobuf-c an optional field is written only when its has_ flag is set; without this the
    // text would be missing from the message.
    record->has_value = 1;
    communication::copyToMessageBytes(record->value, allocator, text.data(), text.size());
    return record.release();
}

std::uint64_t multiplyFold(std::uint64_t a, std::uint64_t b, std::uint64_t& high) noexcept
{
    // The full 128-bit product is split: the low half is returned, the high half goes out through
    // the reference. For a = 2^63 and b = 4 the product is 2^65, so high is 2 and the result is 0.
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
      m_agentMonitoringModeManager(getLogShared(), (settings.configFromServerFlags & 0x40) != 0),
      m_sensorConfiguration(std::make_unique<SensorConfiguration>()),
      m_customPropertiesBuilder(getProcessGroupIdResult(), nullptr)
{
    // While this constructor runs, a virtual call ends at this class's version at the latest, so
    // overrides in a derived agent have no influence on the mode chosen here.
    const bool standalone = isStandalone();
    if (standalone) {
        // A null directory becomes an empty text, for which readHostKey returns no value; the
        // agent then counts as having no host tenant.
        const char* directory = pg_getAgentConfigDir();
        const std::string agentConfigDirectory = directory != nullptr ? directory : "";
        const std::optional<std::string> hostTenant = readHostTenant(agentConfigDirectory);
        const std::string tenant = getTenant();
        if (util::Log::isLoggable(getLog(), util::Log::LEVEL_INFO)) {
            util::Log::logPrintf(getLog(), util::Log::LEVEL_INFO,
                                 "Agent tenant = '%s', host tenant = '%s'", tenant.c_str(),
                                 hostTenant.value_or("").c_str());
        }
        // A missing host tenant is not equal to any tenant, not even an empty one. Comparing
        // hostTenant.value_or("") would make two unknown tenants the same.
        m_sameTenantAsOsAgent = hostTenant.has_value() && *hostTenant == tenant;
        m_isCloudNativeDeployment = readCloudNativeDeployment(agentConfigDirectory);
    }
    // Agent type 7 is not a technology agent: it never collects OS metrics itself.
    if (getAgentType() != 7 && usesSorbanixProtocol()) {
        // Minimal applies when the host's tenant is the agent's own, All otherwise. The mode is
        // settled here because the info module below and preInitializeModules both depend on it.
        m_osMetricsCollectingMode =
            m_sameTenantAsOsAgent ? CollectingMode::Minimal : CollectingMode::All;
    }
    // The settings' value: the supported capabilities in its low half, the freely switchable
    // ones in its high half. A serverless function traces and enriches logs, nothing more.
    std::optional<AgentCapabilities> restriction;
    if (const Configuration* configuration = getConfiguration();
        configuration != nullptr && configuration->isServerlessMode()) {
        restriction =
            capabilityBit(AgentCapability::Tracing) | capabilityBit(AgentCapability::LogEnrichment);
    }
    // A settings value of 0x0000000300000007 gives 0x7 as supported and 0x3 as freely switchable.
    // The manager keeps a pointer to the mode manager, which the initialiser list has already
    // built; outside serverless mode the restriction is empty.
    m_agentCapabilityManager = std::make_unique<AgentCapabilityManager>(
        getLogShared(), &m_agentMonitoringModeManager, getRuntimeConfig(),
        static_cast<AgentCapabilities>(settings.supportedCapabilities & 0xffffffffU),
        static_cast<AgentCapabilities>(settings.supportedCapabilities >> 32), restriction);

    // Exactly one of the two ways out is set up. startSubPathSender and preInitializeModules rely
    // on this: the metrics module is there with the protocol, the span processor without it.
    if (usesSorbanixProtocol()) {
        m_codeModuleMetricsModule = std::make_shared<metrics2::CodeModuleMetricsModule>();
    } else {
        // The order matters: the processor takes the raw allocator pointer and the exporter, so
        // both have to exist before createSpanMessageProcessor runs.
        createSpanMessageAllocator();
        // Throwing from here means the agent does not come into being: its destructor does not
        // run, but the members built so far are destroyed.
        if (!createSpanHttpExporter()) {
            throw std::runtime_error("Failed to create HttpExporter");
        }
        createSpanMessageProcessor();
    }
    if (standalone && util::Log::isLoggable(getLog(), util::Log::LEVEL_INFO)) {
        util::Log::logFormatted(getLog(), util::Log::LEVEL_INFO,
                                "Agent will{} send OSI INFO messages",
                                m_osMetricsCollectingMode == CollectingMode::All ? "" : " NOT");
    }
    // The property is read once, at construction, so changing it later neither adds nor removes
    // the module.
    if (m_osMetricsCollectingMode == CollectingMode::All &&
        !getRuntimeConfig().registerBoolean("debugDisableOsiInfoModuleNative", false).get()) {
        m_osiInfoModule = std::make_shared<module::OsiInfoModule>(getProcessGroupIdResult());
        addModule(m_osiInfoModule);
    }
    if (usesSorbanixProtocol()) {
        // The callback captures this agent, so the connection must not outlast it; it is kept as a
        // member for that reason. Changes of the cluster id reach the core through
        // onClusterRuntimeInfo.
        m_clusterRuntimeInfoConnection = signalClusterRuntimeInfoChanged().connect(
            [this](const configuration::ClusterRuntimeInfoLite& info) {
                onClusterRuntimeInfo(info);
            });
    }
}

void PathAgent::stopBeforeDestruction() noexcept
{
    // Whoever did not shut the agent down leaves it to this one emergency run (which does
    // nothing after an orderly shutdown or a switch-off).
    try {
        // Run ahead of the destructor, the shutdown still reaches overrides of derived classes;
        // inside ~PathAgent virtual calls would stop at this class.
        shutdown();
    } catch (const std::exception& e) {
        // The logging may throw as well. Without this inner try the exception would leave a
        // noexcept function and end the process.
        try {
            util::Log::logPrintf(getLog(), util::Log::LEVEL_INFO,
                                 "Exception in path agent's emergency shut down procedure: %s",
                                 e.what());
        } catch (...) {
        }
    } catch (...) {
    }
}

PathAgent::~PathAgent()
{
    // Shut down already (stopBeforeDestruction). A switched-off agent still has its sender
    // thread (the switch-off only asks it to stop): it is joined before any member it reads
    // (the tracing core, the processors, the modules the processors reach through the agent)
    // goes.
    m_subPathSender.reset();
    m_codeModuleMetricsModule.reset();
    m_vornV2Module.reset();
    m_osMeasurementSupplierModule.reset();
    m_spanMessageProcessor.reset();
}

std::optional<std::string> PathAgent::readHostTenant(const std::string& agentConfigDirectory)
{
    return readHostKey(agentConfigDirectory, "tenant");
}

bool PathAgent::readCloudNativeDeployment(const std::string& agentConfigDirectory)
{
    const std::optional<std::string> value =
        readHostKey(agentConfigDirectory, "isCloudNativeFullStack");
    // The comparison is exact: "on" and "true" count, while "True", "1" and a missing key give
    // false.
    return value.has_value() && (*value == "on" || *value == "true");
}

std::optional<std::string> PathAgent::readHostKey(const std::string& agentConfigDirectory,
                                                  const char* key)
{
    // Without this test an empty directory would turn into the path "/container.conf" in the root
    // directory.
    if (agentConfigDirectory.empty()) {
        return std::nullopt;
    }
    return detail::readConfValue(agentConfigDirectory + "/container.conf", "[host]", key);
}

bool PathAgent::isLoopbackUrl(const std::string& url)
{
    const auto parsed = boost::urls::parse_uri(url);
    // Boost.URL 1.81 reads "http://127.0.0.1.example/" as the host 127.0.0.1 with the path
    // ".example/": a path after an authority that does not start with "/" means the host was
    // cut short.
    if (!parsed.has_value() ||
        (!parsed->encoded_path().empty() && parsed->encoded_path().front() != '/')) {
        return false;
    }
    switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4:
        return parsed->host_ipv4_address().is_loopback();
    case boost::urls::host_type::ipv6:
        return parsed->host_ipv6_address().is_loopback();
    case boost::urls::host_type::name:
        return parsed->encoded_host() == "localhost";
    default:
        return false;
    }
}

bool PathAgent::isOsAgentCommunicationEnabled() const
{
    // The base class has the first word; the property, on by default, can just switch the
    // communication off. The cast is needed because getRuntimeConfig is not const.
    return Agent::isOsAgentCommunicationEnabled() &&
           const_cast<PathAgent*>(this)
               ->getRuntimeConfig()
               .registerBoolean("pathagent.osagentcommunication.enabled", true)
               .get();
}

bool PathAgent::isStandalone() const
{
    ::ProcessGroupIdResult* result = const_cast<PathAgent*>(this)->getProcessGroupIdResult();
    // Either source is enough: the process-group result or the settings' flag 17. The flag is
    // looked at only when the result does not say standalone.
    if (util::isStandalone(result)) {
        return true;
    }
    return getAgentSettings().flag17;
}

bool PathAgent::isCloudNativeDeployment() const
{
    return m_isCloudNativeDeployment;
}

bool PathAgent::runsAsFaasFunction() const
{
    return virtualization::paas::isFaas();
}

std::uint16_t PathAgent::getAgentCapabilities() const
{
    // The manager is asked at each call and the set is narrowed to 16 bits. Code that tests
    // several capabilities should take the value once, as preInitializeModules and fillAgentState
    // do, to decide on one consistent set.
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
    // Without a companion worker the mode is first taken over in onInitialSetupResult, once the
    // set-up has an answer.
    if (getAgentSettings().useCompanionWorker) {
        updateAgentMonitoringMode();
    }
}

void PathAgent::preShutdownModules()
{
    // A Lambda flush must no longer reach the sub-path sender.
    if (module::AWSLambdaModule* lambda = getAwsLambdaModule()) {
        lambda->setFlushFunction({});
    }
}

bool PathAgent::onShutdownRequested()
{
    // This only asks the thread to stop and does not wait for it. The waiting is left to
    // stopSubPathSending or, for a switched-off agent, to the destructor.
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
    // The counter is compared with the value last warned about, so each increase is reported once:
    // when it goes from 0 to 1 a warning is written, and later forks that still read 1 stay
    // silent.
    const std::uint64_t past = util::http::forksPastRunningPerforms();
    if (past != m_forksPastPerformsWarned) {
        m_forksPastPerformsWarned = past;
        if (util::Log::isLoggable(getLog(), util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(
                getLog(), util::Log::LEVEL_WARNING,
                "The process forked while a transfer step of the agent was still running after "
                "{} ms: the child may wait for ever at its exit or at a change of locale",
                util::http::PERFORM_BOUND_AT_FORK.count());
        }
    }
}

void PathAgent::afterForkInChild()
{
    // Only the forking thread exists in the child, so a lock held by another thread at the fork
    // would stay taken for good. The locks are therefore reset before anything below could need
    // one.
    resetLocksAfterForkInChild();
    // Another thread of the parent may have been recording a technology, or reading the
    // monitoring mode or the capabilities, at the fork.
    m_technologyLock = 0;
    m_agentMonitoringModeManager.resetAfterFork();
    if (m_agentCapabilityManager != nullptr) {
        m_agentCapabilityManager->resetAfterFork();
    }
    if (m_subPathSender != nullptr) {
        m_subPathSender->resetAfterFork();
    }
    if (m_multiProcessHandler != nullptr) {
        // With a handler the child goes on under its control. Without one nobody would manage the
        // child, so its copy of the agent asks for its own shutdown.
        m_multiProcessHandler->atfork_child();
    } else {
        requestShutdown();
    }
}

void PathAgent::onInitialSetupResult(std::int32_t /*status*/, const std::string& /*text*/)
{
    // Status and text are not used; the answer is just the moment to take over the monitoring
    // mode.
    updateAgentMonitoringMode();
}

void PathAgent::destroyMultiProcessHandler()
{
    // A worker's core reads the handler's registry proxy: the core lets go of it, and a reader
    // that loaded it just before (the sender's span names, a debug text) still finds it alive,
    // since the agent keeps both proxies for its own life (they forward nothing once the
    // handler went).
    if (m_correlation != nullptr && m_workerMethodRegistry != nullptr &&
        m_correlation->methodCache() == m_workerMethodRegistry.get()) {
        // The cache is cleared only if it is the worker proxy. A core that reads this agent's own
        // registry keeps it, since that registry does not depend on the handler.
        m_correlation->setMethodCache(nullptr);
    }
    // The fork handlers forward to the handler: out of their sight first, then destroyed.
    std::unique_ptr<multiprocess::IMultiProcessHandler> handler;
    {
        // The lock covers the move alone. The handler is destroyed after the lock is gone, so its
        // destructor does not hold up a fork on another thread.
        const std::unique_lock<std::mutex> forks = agentlist::holdForkHandlers();
        handler = std::move(m_multiProcessHandler);
    }
    handler.reset();
}

void PathAgent::setMultiProcessHandler(std::unique_ptr<multiprocess::IMultiProcessHandler> handler)
{
    m_multiProcessHandler = std::move(handler);
    adoptWorkerRegistries();
}

void PathAgent::adoptWorkerRegistries()
{
    // Taken once, before any tracing thread asks: the threads never read the handler pointer
    // for them, which the shutdown resets under their feet.
    if (m_multiProcessHandler == nullptr) {
        return;
    }
    // A handler without proxies returns null, which leaves the member as it was;
    // currentMethodRegistry and getDeployedSensors then fall back to the agent's own registries.
    if (auto registry = m_multiProcessHandler->getWorkerProxyMethodRegistry()) {
        m_workerMethodRegistry = std::move(registry);
    }
    if (auto sensors = m_multiProcessHandler->getWorkerProxyDeployedSensors()) {
        m_workerDeployedSensors = std::move(sensors);
    }
}

void PathAgent::fillCustomRulesetRequest(configuration::ConfigFromServer::Request& request,
                                         communication::MessageAllocator& /*allocator*/)
{
    const instrumentation::core::Ruleset* ruleset = getCustomRuleset();
    // The flag is set in either case, so the request states explicitly that there is no custom
    // rule set: the revision is then -1. getCustomRuleset as defined here returns null and so
    // leads to -1.
    request.has_customsensorrevisionsum = 1;
    request.customsensorrevisionsum = ruleset != nullptr ? ruleset->revision : -1;
}

void PathAgent::fillAgentState(Protocols__Messages__Configuration__AgentState& event,
                               communication::MessageAllocator& allocator)
{
    // The base fills its part first; the fields below come on top and are kept even when no
    // enrichment attributes exist and the method returns early.
    Agent::fillAgentState(event, allocator);
    event.has_agentmonitoringmode = 1;
    event.agentmonitoringmode = static_cast<Protocols__Messages__Shared__AgentMonitoringMode>(
        m_agentMonitoringModeManager.getCurrentMode());
    event.has_livedebugger = 1;
    event.livedebugger = 0;
    // One snapshot serves both sampling flags, so they cannot contradict each other if the
    // capabilities change meanwhile.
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
    // Neither the list nor the hash is set in this case: the hash field is absent, not 0, which
    // differs from a hash computed over attributes.
    if (!attributes.has_value() || attributes->empty()) {
        return;
    }
    for (const auto& [key, value] : *attributes) {
        communication::UnpackedMessagePointer<Protocols__Messages__Attachment__SpanAttributeMessage>
            attribute(SpanAttribute::create(allocator));
        attribute->attributekey = utf8Text(allocator, key);
        // The case value tells protobuf-c which member of the oneof is in use. It has to match
        // stringcontent, otherwise the serialiser would skip the text or read the wrong member.
        attribute->content_case =
            PROTOCOLS__MESSAGES__ATTACHMENT__SPAN_ATTRIBUTE_MESSAGE__CONTENT_STRING_CONTENT;
        attribute->stringcontent = utf8Text(allocator, value);
        communication::MessageBase::appendRepeated(allocator, event.enrichmentattributes,
                                                   event.n_enrichmentattributes, attribute,
                                                   communication::RepeatedGrowth::BLOCKS_OF_EIGHT);
    }
    // The hash covers the same list in the same order as the attributes appended above, so it
    // stands for exactly what the message carries.
    event.has_enrichmentattributeshash = 1;
    event.enrichmentattributeshash = enrichmentHash(*attributes);
}

std::uint64_t PathAgent::combineHash(std::uint64_t h, std::uint64_t x) noexcept
{
    // Other constants would give other hashes for unchanged attributes. They also keep h = 0 and x
    // = 0 from multiplying to plain 0.
    constexpr std::uint64_t S0 = 0xa0761d6478bd642fULL;
    constexpr std::uint64_t S1 = 0xe7037ed1a0b428dbULL;
    std::uint64_t upper = 0;
    // The first round mixes the running hash with the new value, the second mixes both halves of
    // that product, and the halves of the second are folded by XOR. As h and x meet different
    // constants, combineHash(a, b) and combineHash(b, a) differ in general.
    const std::uint64_t lower = multiplyFold(h ^ S0, x ^ S1, upper);
    std::uint64_t high = 0;
    const std::uint64_t low = multiplyFold(lower ^ S0, upper ^ S1, high);
    return high ^ low;
}

std::uint64_t PathAgent::enrichmentHash(const resourceattributes::EnrichmentList& attributes)
{
    // An empty list gives 0. Every step feeds on the result of the one before, so the same
    // attributes in another order normally give another hash.
    std::uint64_t h = 0;
    for (const auto& [key, value] : attributes) {
        // Key and value are hashed separately and combined one after the other. Joined into one
        // text, the pairs "ab"/"c" and "a"/"bc" would both read "abc" and could not be told apart.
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
    // The state works on a raw pointer to this pool data. The old state must therefore be gone
    // before its data is replaced, which is why the reset stands above and the new state is made
    // last.
    m_correlationPoolData = std::make_unique<correlation::CorrelationState::PoolData>();
    m_correlationState = std::make_unique<correlation::SimpleCorrelationState>(
        tryGetSelfMonitoring(), m_correlationPoolData.get());
}

std::string PathAgent::getCorrelationStartupText()
{
    // An empty text makes createCorrelationStartupConfig fall back to the application id of the
    // configuration.
    return {};
}

std::shared_ptr<supportalert::SingleProcessMemoryDumpHandler>
PathAgent::createSingleProcessMemoryDumpHandler()
{
    // Null is a normal result, here and when no factory was set: the process then simply has no
    // such handler.
    if (!isStandalone() || !usesSorbanixProtocol()) {
        return nullptr;
    }
    const MemoryDumpHandlerFactory factory = memoryDumpHandlerFactory.load();
    return factory != nullptr ? factory(*this, 0) : nullptr;
}

correlation::Correlation* PathAgent::getCorrelation()
{
    // The usual path costs one pointer test and no lock. The other path may initialise a worker
    // and throws when there is still no core, so the pointer returned is never null.
    if (m_correlation != nullptr) {
        return m_correlation.get();
    }
    return &lazyGetCorrelation();
}

bool PathAgent::setCorrelation(std::unique_ptr<correlation::Correlation> correlation)
{
    // The first core stays. A refused one is destroyed with the parameter on return, so a caller
    // must not use pointers into it after a false result.
    if (m_correlation != nullptr) {
        util::Log::logMessage(getLog(), util::Log::LEVEL_INFO, "Correlation already instantiated");
        return false;
    }
    m_correlation = std::move(correlation);
    return true;
}

void PathAgent::registerAggregationRulesIfEnabled(correlation::Correlation& core)
{
    // Before the core is installed: the rule container is read without a lock once paths run.
    if (getRuntimeConfig().registerBoolean("debugEnableAggregationNative", true).get()) {
        // The rules go straight into the core passed in, as m_correlation does not refer to it
        // yet.
        registerAggregationRules(core);
    }
}

void PathAgent::registerAggregationRules(correlation::Correlation& /*core*/)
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
    // This is a normal return, not an error: startTracing still reports success, and
    // m_subPathSender stays null. Other methods therefore test the pointer before they use it.
    if ((getAgentCapabilities() & capabilityBit(AgentCapability::Tracing)) == 0) {
        util::Log::logMessage(
            getLog(), util::Log::LEVEL_INFO,
            "SubPathSender not started because the Tracing feature isn't enabled");
        return;
    }
    // A running sender is not replaced silently; it has to be taken out first, through
    // exchangeSubPathSender or the shutdown.
    if (m_subPathSender != nullptr) {
        UTIL_THROW(util::IllegalStateException("subPathSender == nullptr"));
    }
    SubPathMessageProcessor* processor = nullptr;
    if (usesSorbanixProtocol()) {
        // attach has to come before the start: it fills plain fields that the sender thread reads
        // without a lock.
        m_subPathMessageProcessor.attach(*this);
        processor = &m_subPathMessageProcessor;
    } else {
        processor = m_spanMessageProcessor.get();
    }
    // The span processor exists only if the constructor took the branch without the protocol, and
    // the core only after setUpCorrelation. The sender works on both, so a missing one ends the
    // start here.
    if (m_correlation == nullptr || processor == nullptr) {
        UTIL_THROW(util::IllegalStateException("correlation != nullptr"));
    }
    // The sender gets raw pointers to the agent, the core and the processor. It has to be gone
    // before any of them, which postShutdownModules and the destructor take care of.
    auto sender = std::make_unique<SubPathSender>(getLog(), getRuntimeConfig(), getTimeProvider(),
                                                  this, m_correlation.get(), processor,
                                                  [this] { onSubPathSenderThreadStart(); });
    // The handler is set while no thread runs yet, so the sender's thread finds it from its first
    // cycle on.
    sender->setPreemptiveResolutionHandler(createPreemptiveResolutionHandler());
    // Started once installed, outside the fork handlers' lock (the start waits for the thread);
    // a fork in between finds it not started yet and leaves it so.
    SubPathSender* installed = sender.get();
    (void)exchangeSubPathSender(std::move(sender));
    // The raw pointer is needed because ownership has just moved into the member.
    installed->start(getConsumptionHandler());
    // The flush function is set last, so a Lambda flush cannot arrive before the sender was
    // started.
    if (module::AWSLambdaModule* lambda = getAwsLambdaModule()) {
        lambda->setFlushFunction([this](module::FlushDeadline deadline) { faasFlush(deadline); });
    }
}

void PathAgent::stopSubPathSending()
{
    // The flush function goes first, so that no flush starts on a sender that is shutting down.
    // This repeats the step of preShutdownModules and so also covers a call made without it.
    if (module::AWSLambdaModule* lambda = getAwsLambdaModule()) {
        lambda->setFlushFunction({});
    }
    if (m_subPathSender != nullptr) {
        m_subPathSender->shutdown();
    }
}

namespace {

/// Writes the step's line at debug level when the shutdown steps are traced.
class ShutdownSteps {
public:
    // The property is read once, so one shutdown is traced either completely or not at all, even
    // if the setting changes midway.
    explicit ShutdownSteps(PathAgent& agent)
        : m_log(agent.getLog()),
          m_on(agent.getRuntimeConfig().registerBoolean("debugLogAgentShutdownNative", false).get())
    {
    }
    // The text is passed as an argument of "%s", so a percent sign in it would be printed and not
    // read as a format.
    void operator()(const char* text) const
    {
        if (m_on) {
            util::Log::logPrintf(m_log, util::Log::LEVEL_DEBUG, "%s", text);
        }
    }

private:
    util::Log* m_log;
    bool m_on;
};

/// An option of the correlation limits: the unset value (all 32 bits set) gives the default.
std::uint32_t limitOrDefault(std::size_t configured, std::uint32_t fallback)
{
    // Only the low 32 bits count, so 0xFFFFFFFF and a 64-bit value with all bits set both select
    // the fallback. 0 is a configured value and is kept: limitOrDefault(0, 500) gives 0.
    const auto value = static_cast<std::uint32_t>(configured);
    return value == 0xFFFFFFFFU ? fallback : value;
}

/// The Kubernetes base pod name among the process-group items, when one is there.
std::optional<std::string> kubernetesBasePodName(const ::ProcessGroupIdResult* result)
{
    // The result is a copy of the item's text, so it does not depend on how long the process-group
    // result lives.
    const PgIdItem* item =
        util::findProcessGroupItem(result, {PG_ID_CALC_INPUT_KEY_KUBERNETES_BASEPODNAME});
    return item != nullptr ? std::optional<std::string>(item->value) : std::nullopt;
}

// These two types use the registries held by the agent itself. The others, workers and masters, go
// through the proxies of the multi-process handler.
bool isDefaultOrCompanion(ProcessType type)
{
    return type == ProcessType::DEFAULT || type == ProcessType::COMPANION;
}

const util::RuntimePropertyDefinition<bool> kLazyWorkerFault{
    "debugFaultInjectionPathAgentLazyWorkerInitializationThrowNative", false};
const util::RuntimePropertyDefinition<bool> kInitializeReturnFalseFault{
    "debugFaultInjectionPathAgentInitializeReturnFalseNative", false};
const util::RuntimePropertyDefinition<bool> kInitializeThrowFault{
    "debugFaultInjectionPathAgentInitializeThrowNative", false};

} // namespace

bool PathAgent::initialize()
{
    // State and stores are made ahead of the base's initialize, so any core built during it finds
    // them. makeCorrelation creates them itself if they are still missing.
    createCorrelationState();
    acquireStatisticsStores();
    if (Configuration* configuration = getConfiguration()) {
        config::structured::ConfigHive& hive =
            configuration->hub.resolveHive(config::structured::CONFIG_HIVE_1);
        // Both participants get their configuration before they are registered, so the hive does
        // not meet a half-prepared one.
        m_agentConfigProvider.setConfiguration(configuration);
        m_agentConfigListener.setConfiguration(configuration);
        hive.registerProvider(&m_agentConfigProvider);
        hive.registerListener(&m_agentConfigListener);
        // shutdownImpl unregisters only when this flag is set, so a shutdown without a preceding
        // initialize leaves the hive alone.
        m_configParticipantsRegistered = true;
    }
    // A false result does not end the method: the handlers below are still registered, and the
    // value is returned at the end.
    bool result = Agent::initialize();
    if (isDefaultOrCompanion(getProcessType())) {
        m_methodRegistry.setLogging(getLog(), &getRuntimeConfig());
        if (usesSorbanixProtocol()) {
            communication::Dispatcher& dispatcher = getDispatcher2();
            initializeMqTransport();
            // The server's question about method ids is answered from this process's own registry.
            // The reply is built with the allocator passed in, and its base member is returned
            // because the dispatcher deals in the generic ProtobufCMessage. The callback holds
            // this agent, so it must not be called once the agent is gone.
            dispatcher.registerRequestHandler(
                PROTOCOLS__DISPATCHING__CONTENT__TYPE__METHOD_METADATA_RESOLUTION,
                [this](const communication::BaseMessageContext& request,
                       communication::MessageAllocator& allocator) -> ProtobufCMessage* {
                    const communication::MessageContext<
                        instrumentation::core::MethodMetaDataRequestMessage>
                        typed(request);
                    return &m_methodRegistry.handleRequest(typed, allocator)->base;
                },
                false, &protocols__messages__method_meta_data_request__descriptor);
            // The sensors' answer needs the method registry as well, since handleRequest takes
            // both. The last argument is the descriptor of the request type this callback expects.
            dispatcher.registerRequestHandler(
                PROTOCOLS__DISPATCHING__CONTENT__TYPE__DEPLOYED_SENSORS,
                [this](const communication::BaseMessageContext& request,
                       communication::MessageAllocator& allocator) -> ProtobufCMessage* {
                    const communication::MessageContext<
                        instrumentation::core::DeployedSensorsRequestMessage>
                        typed(request);
                    return &m_deployedSensors.handleRequest(m_methodRegistry, typed, allocator)
                                ->base;
                },
                false, &protocols__messages__deployedsensors__deployed_sensors_request__descriptor);
            registerProcessGroupTasks();
        }
        if (isStandalone()) {
            reportPlatformTechnologies();
        }
        m_singleProcessMemoryDumpHandler = createSingleProcessMemoryDumpHandler();
    }
    // The two fault switches act after all the work above, so a forced failure meets an agent
    // whose handlers and providers are already registered.
    if (util::isDebugFlagEnabled(getLog(), getRuntimeConfig(), kInitializeReturnFalseFault)) {
        return false;
    }
    util::injectExceptionIfDebugFlag(getLog(), getRuntimeConfig(), kInitializeThrowFault);
    return result;
}

void PathAgent::registerContentHandlers()
{
    Agent::registerContentHandlers();
    registerWorkerMeasurementHandler();
}

void PathAgent::registerWorkerMeasurementHandler()
{
    // The companion books the core metrics each worker measures of itself; a process without
    // workers, or without the supplier, has nobody to hand them to.
    if (m_multiProcessHandler == nullptr || getMeasurementSupplier() == nullptr) {
        return;
    }
    // The registry belongs to this agent and goes with it: the handler may hold it.
    registerContentHandler<osmetrics::WorkerMeasurementEnvelope>(
        ContentDomain::Core, [this](const osmetrics::WorkerMeasurementEnvelope& envelope) {
            // The contributor is asked for at each envelope and held by a shared pointer during
            // the call, so a module reset in the meantime is either not found or stays alive until
            // contribute returns.
            if (const std::shared_ptr<osmetrics::IMeasurementContributor> contributor =
                    getMeasurementContributor()) {
                contributor->contribute(envelope);
            }
        });
}

void PathAgent::acquireStatisticsStores()
{
    // The periods start on the clock the sub-path sender closes them with.
    const std::int64_t now = basics::time::monotonicNanos();
    // The name is the key within the segment: a store that is already there is found and used on,
    // a missing one is constructed with the start time. Changing a name would part this process
    // from the others that share the store.
    if (const std::shared_ptr<multiprocess::SharedMemoryManager> segment =
            getSharedMemoryManager()) {
        m_statisticsStore = segment->findOrConstruct<correlation::StatisticsCollector::DataStore>(
            "StatisticsCollector", now);
        m_autosensorStatisticsStore =
            segment->findOrConstruct<correlation::AutosensorStatistics::DataStore>(
                "AutosensorStatistics", now);
    }
    // Without a segment (or when it is full) the process counts on its own.
    if (m_statisticsStore == nullptr) {
        m_ownStatisticsStore = std::make_unique<correlation::StatisticsCollector::DataStore>(now);
        m_statisticsStore = m_ownStatisticsStore.get();
    }
    // Each store falls back by itself: if the segment had room for just the first, that one is
    // shared while this one is private.
    if (m_autosensorStatisticsStore == nullptr) {
        m_ownAutosensorStatisticsStore =
            std::make_unique<correlation::AutosensorStatistics::DataStore>(now);
        m_autosensorStatisticsStore = m_ownAutosensorStatisticsStore.get();
    }
    // The collectors work on raw pointers. A private store therefore lives in a member of the
    // agent, while a shared one belongs to the segment.
    m_statisticsCollector = std::make_unique<correlation::StatisticsCollector>(m_statisticsStore);
    m_autosensorStatistics =
        std::make_unique<correlation::AutosensorStatistics>(m_autosensorStatisticsStore);
}

void PathAgent::initializeMqTransport()
{
    if (!isOsAgentCommunicationEnabled()) {
        return;
    }
    // A missing connection to the OS agent is not fatal: the failure is logged and initialize goes
    // on to register its request handlers.
    try {
        getDispatcher2().connectOsAgent();
    } catch (const std::exception& e) {
        util::Log::logPrintf(getLog(), util::Log::LEVEL_WARNING,
                             "Unable to initialize MQ transport: %s", e.what());
    }
}

bool PathAgent::preInitializeModules()
{
    // The capabilities are taken once, so the log line and all decisions below rest on the same
    // set.
    const AgentCapabilities caps = getAgentCapabilities();
    const auto has = [caps](AgentCapability capability) {
        return (caps & capabilityBit(capability)) != 0;
    };
    if (util::Log::isLoggable(getLog(), util::Log::LEVEL_INFO)) {
        // In the format text the doubled braces stand for single ones; a lone brace would be read
        // as a placeholder.
        util::Log::logFormatted(getLog(), util::Log::LEVEL_INFO,
                                "{}: Try activating metrics modules based on following criteria: "
                                "{{\"usesSorbanixProtocol\"={}, \"osMetricsCollectingMode\": {}, "
                                "\"allowedFeatures\": {}}}",
                                "agent::PathAgent::preInitializeModules", usesSorbanixProtocol(),
                                m_osMetricsCollectingMode, capabilitiesToString(caps));
    }
    // Without the protocol there is no code-module metrics module to add.
    if (has(AgentCapability::Metrics_Sdk) && m_codeModuleMetricsModule != nullptr) {
        addModule(m_codeModuleMetricsModule);
    }
    const CollectingMode mode = m_osMetricsCollectingMode;
    const bool basic = has(AgentCapability::Metrics_System_Basic);
    const bool detailed = has(AgentCapability::Metrics_System_Detailed);
    const bool techSpecific = has(AgentCapability::Metrics_TechSpecific);
    if (mode != CollectingMode::Disabled) {
        // Basic system metrics count only in mode All, while the other two capabilities are enough
        // in any enabled mode. In mode Minimal with basic alone no module is made; with detailed
        // it is.
        if ((basic && mode == CollectingMode::All) || detailed || techSpecific) {
            m_vornV2Module = vornv2::createVornV2Module(0, 1, 6, std::chrono::seconds(10));
            if (m_vornV2Module == nullptr) {
                UTIL_THROW(util::IllegalArgumentException("m_vornV2Module != nullptr"));
            }
            addModule(m_vornV2Module);
        }
        // Mode All activates the supplier even when neither basic nor detailed is allowed; in mode
        // Minimal the detailed capability is required.
        if (detailed || mode == CollectingMode::All) {
            activateOsMetricModules(mode, basic, detailed);
        }
    }
    // Only a DEFAULT process starts tracing at this point, and its result becomes the result of
    // the method. A worker gets its core later, when tracing code first asks for it.
    if (getProcessType() == ProcessType::DEFAULT) {
        return startTracing();
    }
    return true;
}

void PathAgent::activateOsMetricModules(CollectingMode mode, bool basic, bool detailed)
{
    // The supplier is added before the modules that draw on it, and they share ownership of it.
    m_osMeasurementSupplierModule = std::make_shared<module::OsMeasurementSupplierModule>(mode);
    addModule(m_osMeasurementSupplierModule);
    const std::shared_ptr<osmetrics::IMeasurementSupplier> supplier = m_osMeasurementSupplierModule;
    if (detailed) {
        addModule(std::make_shared<module::CoreProcessMetricsModule>(supplier));
    }
    // In mode Minimal the work ends here, with the supplier and the process metrics; host and
    // container figures are left out.
    if (mode != CollectingMode::All) {
        return;
    }
    if (basic) {
        addModule(std::make_shared<module::HostMetricsModule>(supplier));
    }
    if (detailed) {
        addModule(std::make_shared<module::ContainerMetricsModule>(supplier));
    }
    // Host, disk and network figures describe the whole machine, so an agent inside a container
    // does not add these providers.
    if (basic && !isRunningInContainer() && m_vornV2Module != nullptr) {
        m_vornV2Module->add(std::make_unique<vornv2::providers::HostMetricsProvider>(this));
        m_vornV2Module->add(std::make_unique<vornv2::providers::DiskMetricsProvider>(this));
        m_vornV2Module->add(std::make_unique<vornv2::providers::NicMetricsProvider>(this));
    }
    // Unlike the group above, these two do not depend on the container test: detailed metrics are
    // wanted inside and outside one.
    if (detailed && m_vornV2Module != nullptr) {
        m_vornV2Module->add(std::make_unique<vornv2::providers::ContainerMetricsProvider>(this));
        m_vornV2Module->add(std::make_unique<vornv2::providers::CoreProcessMetricsProvider>(this));
    }
}

std::shared_ptr<osmetrics::IMeasurementSupplier> PathAgent::getMeasurementSupplier()
{
    // One module serves as supplier here and as contributor below. Null means that the OS metric
    // modules were not activated, and callers have to test for it.
    return m_osMeasurementSupplierModule;
}

std::shared_ptr<osmetrics::IMeasurementContributor> PathAgent::getMeasurementContributor()
{
    return m_osMeasurementSupplierModule;
}

bool PathAgent::startTracing()
{
    // The text is a printf format with one %s for the exception's message. Returning false lets
    // each step below log and leave in a single statement.
    const auto failed = [this](const char* text, const std::exception& e) {
        util::Log::logPrintf(getLog(), util::Log::LEVEL_SEVERE, text, e.what());
        return false;
    };
    const Configuration* configuration = getConfiguration();
    // Without a configuration the resolver is started. It has to come before the core, because
    // setUpCorrelation hands the core the raw resolver pointer as it is at that moment.
    if (configuration == nullptr || configuration->enableHostnameResolution) {
        try {
            startHostnameResolver();
        } catch (const std::exception& e) {
            return failed("Unable to start hostname resolution: %s", e);
        }
    }
    try {
        // The sender refuses to start without a core, so this step must succeed before
        // startSubPathSender is called.
        setUpCorrelation();
    } catch (const std::exception& e) {
        return failed("Unable to initialize correlation: %s", e);
    }
    try {
        // A failure here makes the method return false but does not remove the core installed just
        // before; that is left to the shutdown.
        startSubPathSender();
    } catch (const std::exception& e) {
        return failed("Unable to start sub-path sender: %s", e);
    }
    return true;
}

void PathAgent::startHostnameResolver()
{
    // With a multi-process handler the method may run again in a forked process, so an existing
    // resolver is dropped. Without one a second start is a programming error.
    if (m_multiProcessHandler != nullptr) {
        // A resolver inherited from before a fork is not used on.
        m_hostnameResolver.reset();
    } else {
        UTIL_ASSERT_TEXT(m_hostnameResolver == nullptr, "hostnameResolver == nullptr");
    }
    // The member stays null in this case, and the core is then built with a null resolver.
    if ((getAgentCapabilities() & capabilityBit(AgentCapability::Tracing)) == 0) {
        util::Log::logMessage(getLog(), util::Log::LEVEL_INFO,
                              "Hostnameresolver not started because the Tracing feature isn't "
                              "enabled");
        return;
    }
    const Configuration* configuration = getConfiguration();
    // The period is in seconds, 1800 without a configuration. A configured 30 is below 60 and
    // becomes 600, 60 is kept, and 1800 is passed on as 1800000 milliseconds.
    const auto configured = static_cast<std::int64_t>(
        configuration != nullptr ? configuration->hostnameResolutionRefreshPeriod : 1800);
    // Shorter periods would query the name servers too often.
    const std::int64_t period = configured < 60 ? 600 : configured;
    util::RuntimeConfig& runtime = getRuntimeConfig();
    m_hostnameResolver = std::make_unique<communication::HostnameResolverAsync>(
        getLog(), std::chrono::milliseconds(period * 1000),
        runtime.registerBoolean("debugLogHostResolutionNative", false),
        runtime.registerBoolean("debugDisableDNSNative", false));
    if (getProcessType() == ProcessType::DEFAULT &&
        util::Log::isLoggable(getLog(), util::Log::LEVEL_INFO)) {
        util::Log::logFormatted(getLog(), util::Log::LEVEL_INFO,
                                "Started HostnameResolver using name server(s) {}, cache refresh "
                                "period is {}, {}",
                                m_hostnameResolver->getNameServers(), configured,
                                m_hostnameResolver->getChannelOptionsText());
    }
}

correlation::CorrelationStartupConfig PathAgent::createCorrelationStartupConfig()
{
    correlation::CorrelationStartupConfig startup;
    const AgentSettings& settings = getAgentSettings();
    const Configuration* configuration = getConfiguration();
    util::RuntimeConfig& runtime = getRuntimeConfig();
    startup.captureCpuTimes = settings.flag12;
    if (configuration != nullptr) {
        // Each limit has its own fallback for the unset value. Without any configuration none of
        // these lines run, and the values CorrelationStartupConfig starts with remain.
        startup.absoluteSubPathLimit = limitOrDefault(configuration->absoluteSubPathLimit, 10000);
        startup.subPathAccessorLaneSize = limitOrDefault(configuration->subPathAccessorSize, 4096);
        startup.absoluteNodeLimit = limitOrDefault(configuration->absoluteNodeLimit, 100000);
        startup.absoluteAttachmentLimit =
            limitOrDefault(configuration->absoluteAttachmentLimit, 200000);
        // This value is taken as it stands: unlike the limits around it, it has no fallback for
        // the unset value.
        startup.fourthLimit = static_cast<std::uint32_t>(configuration->cachedStringMinimumLength);
        startup.nodeCallStackLimitPerPath =
            limitOrDefault(configuration->subPathNodeCallstackLimit, 500);
    }
    // A text from getCorrelationStartupText wins over the configured application id. If both are
    // missing, the id stays empty.
    std::string applicationId = getCorrelationStartupText();
    if (applicationId.empty() && configuration != nullptr) {
        applicationId = configuration->applicationId.c_str();
    }
    startup.defaultApplicationId = std::move(applicationId);
    if (configuration != nullptr) {
        startup.virtualHostName = configuration->localToVirtualHostName.c_str();
        startup.ignoreDynamicPorts = configuration->ignoreDynamicPort;
    }
    startup.agentResourceAttributes = getOtelResourceAttributes();
    // The same property decides in registerAggregationRulesIfEnabled whether rules are registered,
    // so one switch governs both.
    startup.nodeAggregation = runtime.registerBoolean("debugEnableAggregationNative", true).get();
    startup.applyPathSwitches(
        runtime, (getAgentCapabilities() & capabilityBit(AgentCapability::Tracing)) != 0);
    if (configuration != nullptr) {
        startup.delayRounds = limitOrDefault(configuration->aggregationIgnoreCount, 5);
        // The switches are told apart by position alone: 0 and 1 come from the configuration, 2
        // and 3 from the agent settings. Switch 1 carries the same value as the named field that
        // follows, so the two must be changed together.
        startup.featureSwitches[0] = configuration->treatJdbcNodeExceptionsUnique;
        startup.featureSwitches[1] = configuration->enableUseMsgStrExceptionAggregation;
        startup.enableUseMsgStrExceptionAggregation =
            configuration->enableUseMsgStrExceptionAggregation;
    }
    startup.featureSwitches[2] = settings.flag9;
    startup.featureSwitches[3] = settings.flag10;
    // The numbers are the core's selector: 0 for the server protocol, 1 for the span export.
    startup.protocol = usesSorbanixProtocol() ? 0 : 1;
    startup.spanProtocolLogging =
        runtime.registerBoolean("debugLogSpanProtocolNative", false).get();
    return startup;
}

std::unique_ptr<correlation::AttachmentPool> PathAgent::createAttachmentPool()
{
    UTIL_ASSERT_TEXT(m_correlationState != nullptr, "correlationState != __null");
    const Configuration* configuration = getConfiguration();
    // The pool gets the configured number without a fallback; a missing configuration is passed on
    // as 0xFFFFFFFF, the value that also marks an unset limit.
    const auto limit = static_cast<std::uint32_t>(
        configuration != nullptr ? configuration->absoluteAttachmentLimit : 0xFFFFFFFFU);
    return std::make_unique<correlation::AttachmentPool>(limit);
}

std::unique_ptr<correlation::Correlation>
PathAgent::makeCorrelation(bool workerMode, util::IStringCache& strings,
                           communication::IHostnameResolving* resolver,
                           std::unique_ptr<correlation::SharedTagIdProvider> tagIds,
                           std::unique_ptr<correlation::SharedCommonStates> commonStates)
{
    // Both are created on demand, so a core can be built even when initialize has not prepared
    // them in this process.
    if (m_correlationState == nullptr) {
        createCorrelationState();
    }
    if (m_statisticsCollector == nullptr) {
        acquireStatisticsStores();
    }
    const Configuration* configuration = getConfiguration();
    correlation::CorrelationRuntimeConfig::ExternDefaults defaults;
    defaults.enableSqlNormalization = getAgentSettings().flag8;
    defaults.stringTruncationLimit = static_cast<std::uint32_t>(
        configuration != nullptr ? configuration->cachedStringMaximumLength : 250);
    UTIL_REQUIRE_STATE(getTimeProvider() != nullptr);
    // The pool is kept in a local variable until the core exists. If the core's constructor
    // throws, the new pool goes away and the member still holds the pool of the earlier core.
    std::unique_ptr<correlation::AttachmentPool> pool = createAttachmentPool();
    const std::string tenant = getTenant();
    auto core = std::make_unique<correlation::Correlation>(
        workerMode, static_cast<AgentType>(getAgentType()), m_correlationState.get(),
        getRuntimeConfig(), defaults, createCorrelationStartupConfig(), strings, resolver,
        *getLog(), std::move(tagIds), std::move(commonStates), getTimeProvider(),
        getCurrentThreadCpuTime(), getClockProvider(), *getServerIdLogic(), *this, pool.get(),
        getAgentId(), id::TenantId{getTenantId()}, tenant);
    // The pool of a replaced core stays: that core may still be in use on other threads.
    if (m_attachmentPool != nullptr) {
        (void)m_attachmentPool.release();
    }
    // The old pointer was released just above because this assignment would otherwise delete the
    // pool it replaces.
    m_attachmentPool = std::move(pool);
    return core;
}

void PathAgent::initializeCorrelation(correlation::Correlation& core,
                                      std::optional<std::string_view> samplingConfiguration)
{
    // The name stays empty when the debug switch is on or no such item exists; args.podName is
    // then not set.
    std::optional<std::string> podName;
    if (!getRuntimeConfig()
             .registerBoolean("debugDisableKubernetesPodToServerNameNative", false)
             .get()) {
        podName = kubernetesBasePodName(getProcessGroupIdResult());
    }
    correlation::Correlation::InitializeArgs args;
    args.clusterId = static_cast<std::int32_t>(getClusterId().get());
    args.localPathsEnabled = getAgentSettings().flag14;
    args.spanSensorDropping = getAgentSettings().flag15;
    // The statistics objects and the support alert are lent as raw pointers and stay with the
    // agent. makeCorrelation has made sure of the first two; the alert may be null.
    args.statisticsCollector = m_statisticsCollector.get();
    args.autosensorStatistics = m_autosensorStatistics.get();
    // A worker's core reads the proxy's cache: the methods this worker registered.
    args.methodCache = &currentMethodRegistry();
    args.supportAlert = m_correlationSupportAlert.get();
    args.samplingConfiguration = samplingConfiguration;
    if (podName.has_value()) {
        args.podName = *podName;
    }
    core.initialize(args);
}

std::string PathAgent::currentRuntimeConfigurationText()
{
    if (getConfigFromServer() == nullptr) {
        return {};
    }
    configuration::ConfigFromServer::RuntimeConfigurationHolder& holder = getConfigFromServerLock();
    // The text is copied while the lock is held, as another thread may replace it. The caller gets
    // its own string and needs no lock.
    const std::lock_guard guard(holder);
    return holder.json;
}

void PathAgent::setUpCorrelation()
{
    // A core handed over earlier through setCorrelation is kept and is not initialised again here.
    if (m_correlation != nullptr) {
        util::Log::logMessage(getLog(), util::Log::LEVEL_INFO, "Correlation already instantiated");
        return;
    }
    util::IStringCache* strings = getCachedStrings();
    if (strings == nullptr) {
        // A process without the server protocol keeps strings inline; the cache still has to
        // be there for the core.
        createCachedStrings();
        strings = getCachedStrings();
    }
    std::unique_ptr<correlation::SharedCommonStates> commonStates;
    // The shared states are optional: without a segment, or when no record can be made in it, the
    // pointer stays null and is passed on as such.
    if (const std::shared_ptr<multiprocess::SharedMemoryManager> segment =
            getSharedMemoryManager()) {
        if (auto* record = segment->findOrConstruct<correlation::SharedCommonStates::Record>(
                "SharedCommonStates")) {
            commonStates = std::make_unique<correlation::SharedCommonStates>(record);
        }
    }
    // The false marks a core that is not a worker's; no tag id provider is given, unlike in
    // setUpWorkerCorrelation.
    std::unique_ptr<correlation::Correlation> core = makeCorrelation(
        false, *strings, m_hostnameResolver.get(), nullptr, std::move(commonStates));

    if (m_supportAlertBuilderFactory == nullptr) {
        // Without a data storage path its builders are none: tracing does without them.
        m_supportAlertBuilderFactory = createSupportAlertBuilderFactory();
    }
    if (m_supportAlertBuilderFactory != nullptr) {
        m_correlationSupportAlert =
            std::make_unique<supportalert::CorrelationSupportAlert>(*m_supportAlertBuilderFactory);
    }
    // The local string has to stay alive during the call below, since the core receives just a
    // view of it. An empty text is passed as "no configuration", not as an empty one.
    const std::string runtimeConfiguration = currentRuntimeConfigurationText();
    initializeCorrelation(*core, runtimeConfiguration.empty()
                                     ? std::nullopt
                                     : std::optional<std::string_view>(runtimeConfiguration));
    registerAggregationRulesIfEnabled(*core);
    // From here on other threads can find the core, so everything that must not change under them
    // is done above.
    m_correlation = std::move(core);
    // The attributes come after the installation because both ways work on m_correlation and
    // return without effect while it is null.
    if (usesSorbanixProtocol()) {
        if (const ::resourceattributes::ResourceAttributeStorage* attributes =
                getIdentificationAttributeStorage();
            attributes != nullptr && !attributes->empty()) {
            onResourceAttributesUpdated(*attributes);
        }
    } else {
        setUpCorrelationResourceAttributes();
    }
}

void PathAgent::setUpWorkerCorrelation(
    util::IStringCache& strings, std::unique_ptr<correlation::SharedTagIdProvider> tagIds,
    std::unique_ptr<correlation::SharedCommonStates> commonStates,
    correlation::ICorrelationEventNotification* observer)
{
    // A worker's core is built without a resolver, but with the tag ids and common states it
    // shares with the other processes.
    std::unique_ptr<correlation::Correlation> core =
        makeCorrelation(true, strings, nullptr, std::move(tagIds), std::move(commonStates));
    // The threshold is applied before initialize, so the core does not begin with a default and
    // change over later.
    if (configuration::ConfigFromServer* store = getConfigFromServer();
        store != nullptr &&
        store->isKindEnabled(configuration::ConfigFromServer::AGENT_PATH_SAMPLING)) {
        applyRootPathThreshold(*core, store->getAgentPathSamplingConfiguration().read());
    }
    // No sampling text is given here; the configuration follows through onRuntimeConfigUpdate,
    // once the observer is in place.
    initializeCorrelation(*core, std::nullopt);
    core->setPathStartObserver(observer);
    const std::string runtimeConfiguration = currentRuntimeConfigurationText();
    core->onRuntimeConfigUpdate(runtimeConfiguration.empty()
                                    ? std::nullopt
                                    : std::optional<std::string_view>(runtimeConfiguration));
    // Installed only once it is complete: tracing threads take the core without a lock. One
    // it replaces may still be reached by them (or by objects a fork copied), so it is let go,
    // not destroyed.
    registerAggregationRulesIfEnabled(*core);
    if (m_correlation != nullptr) {
        (void)m_correlation.release();
    }
    m_correlation = std::move(core);
}

std::unique_ptr<SubPathSender>
PathAgent::exchangeSubPathSender(std::unique_ptr<SubPathSender> sender, bool inForkHandler)
{
    // A caller inside a fork handler must say so: the lock is already held there, and taking a
    // std::mutex twice on one thread is undefined behaviour. Others hold it just for the swap.
    std::unique_lock<std::mutex> forks;
    if (!inForkHandler) {
        forks = agentlist::holdForkHandlers();
    }
    std::unique_ptr<SubPathSender> previous = std::move(m_subPathSender);
    m_subPathSender = std::move(sender);
    // The previous sender is handed back rather than deleted here, so its destructor runs in the
    // caller after the lock is gone.
    return previous;
}

void PathAgent::onResourceAttributesUpdated(
    const ::resourceattributes::ResourceAttributeStorage& attributes)
{
    // An update that comes before the core exists is dropped. That loses nothing, because
    // setUpCorrelation reads the attribute storage itself once the core is installed.
    if (!usesSorbanixProtocol() || getProcessType() == ProcessType::WORKER ||
        m_correlation == nullptr) {
        return;
    }
    correlation::SubPathResourceAttributes::List list;
    for (const ::resourceattributes::ResourceAttributeRecord& record : attributes) {
        if (record.key.empty() || record.value.empty()) {
            continue;
        }
        list.push_back(std::make_shared<const correlation::Attribute>(
            util::HashableString(basics::string::EncodedString(record.key, 367)),
            correlation::CaptureValue(util::HashableString(record.value))));
    }
    // The core gets a complete new list at each update, so the loop above must cover all records
    // and not just the changed ones.
    m_correlation->setResourceAttributes(std::move(list));
}

void PathAgent::onResourceAttributesUpdated(
    const std::shared_ptr<const resourceattributes::ResourceAttributes>& attributes)
{
    // This overload follows the same rules as the one above, but reads the two-table form of the
    // attributes, whose pointer may be null.
    if (attributes == nullptr || !usesSorbanixProtocol() ||
        getProcessType() == ProcessType::WORKER || m_correlation == nullptr) {
        return;
    }
    correlation::SubPathResourceAttributes::List list;
    for (const ::resourceattributes::AttributeTable* table :
         {&attributes->primary(), &attributes->secondary()}) {
        for (const auto& [key, values] : table->entries()) {
            // Every value gets an entry of its own, the primary table's first. A key with two
            // values in the primary table and one in the secondary gives three entries; nothing is
            // merged.
            for (const ::resourceattributes::AttributeValue& value : values) {
                if (key.empty() || value.value.text().empty()) {
                    continue;
                }
                list.push_back(std::make_shared<const correlation::Attribute>(
                    util::HashableString(basics::string::EncodedString(key, 367)),
                    correlation::CaptureValue(util::HashableString(value.value))));
            }
        }
    }
    m_correlation->setResourceAttributes(std::move(list));
}

void PathAgent::setUpCorrelationResourceAttributes()
{
    const ::resourceattributes::ResourceAttributeStorage* storage =
        getIdentificationAttributeStorage();
    // Missing attributes are no reason to stop: a warning is written and tracing goes on without
    // them.
    if (storage == nullptr || storage->empty() || m_correlation == nullptr) {
        util::Log::logMessage(getLog(), util::Log::LEVEL_WARNING,
                              "Failed to acquire resource attributes for correlation");
        return;
    }
    util::RuntimeConfig& runtime = getRuntimeConfig();
    const AgentVersion version = getAgentVersion();
    CorrelationResourceAttributeCollector collector(
        getLog(), getAgentTypeName(static_cast<AgentType>(getAgentType())),
        fmt::format("{}.{}.{}", version.major, version.minor, version.revision),
        runtime.registerBoolean("debugDisablePrimaryQuarnFieldsAndTagsNative", false),
        runtime.registerBoolean("debugDisableVarnholdexEnrichmentNative", false));
    // No secondary table is passed, so each lookup has one table to search. The OpenTelemetry
    // pairs are merged afterwards, on top of what was collected.
    correlation::ResourceAttributes attributes = collector.collect(*storage);
    if (const OpenTelemetryPairs* pairs = getOtelResourceAttributes()) {
        (void)attributes.addAll(collector.collectFromOpenTelemetry(pairs));
    }
    // Refused once the core wrote its attributes: the set-up goes on either way.
    (void)m_correlation->addProcessResourceAttributes(attributes);
}

correlation::Correlation& PathAgent::lazyGetCorrelation()
{
    const ProcessType type = getProcessType();
    // During a shutdown no worker is initialised any more, so a late caller gets the exception
    // instead of a new core. DEFAULT and COMPANION processes do not create a core here either.
    if (!isShuttingDown() && m_correlation == nullptr && !isDefaultOrCompanion(type)) {
        util::injectExceptionIfDebugFlag(getLog(), getRuntimeConfig(), kLazyWorkerFault);
        UTIL_ASSERT_TEXT(m_multiProcessHandler != nullptr, "multiProcessHandler != nullptr");
        m_multiProcessHandler->initializeWorker();
    }
    // The member is tested again because initializeWorker returns nothing: whether it worked shows
    // only in m_correlation.
    if (m_correlation == nullptr) {
        throw CorrelationNotInitializedException();
    }
    return *m_correlation;
}

instrumentation::core::IMethodRegistry& PathAgent::getMethodRegistry()
{
    // Asking for the registry may initialise a worker, so the call can be slow and can throw.
    // currentMethodRegistry has no such effect and suits code that runs while a core is being
    // built.
    if (!isDefaultOrCompanion(getProcessType())) {
        prepareWorkerRegistries();
    }
    return currentMethodRegistry();
}

instrumentation::core::IMethodRegistry& PathAgent::currentMethodRegistry() noexcept
{
    // The agent holds the proxy for its own life: a caller keeps the reference safely.
    if (isDefaultOrCompanion(getProcessType()) || m_workerMethodRegistry == nullptr) {
        // A worker without a proxy ends up here too and uses the registry of its own process.
        return m_methodRegistry;
    }
    return *m_workerMethodRegistry;
}

instrumentation::core::IDeployedSensors& PathAgent::getDeployedSensors()
{
    // DEFAULT and COMPANION processes return before the preparation, which would assert a
    // multi-process handler they may not have.
    if (isDefaultOrCompanion(getProcessType())) {
        return m_deployedSensors;
    }
    prepareWorkerRegistries();
    return m_workerDeployedSensors != nullptr ? *m_workerDeployedSensors : m_deployedSensors;
}

void PathAgent::prepareWorkerRegistries()
{
    util::injectExceptionIfDebugFlag(getLog(), getRuntimeConfig(), kLazyWorkerFault);
    // The handler is required even when no initialisation follows, that is during a shutdown or
    // when the core is already there.
    UTIL_ASSERT_TEXT(m_multiProcessHandler != nullptr, "multiProcessHandler != nullptr");
    if (!isShuttingDown() && m_correlation == nullptr) {
        m_multiProcessHandler->initializeWorker();
    }
}

void PathAgent::onClusterRuntimeInfo(const configuration::ClusterRuntimeInfoLite& info)
{
    const auto clusterId = static_cast<std::int32_t>(info.clusterId.get());
    // The pointer is taken once, and the same core is tested and used.
    if (correlation::Correlation* core = m_correlation.get()) {
        core->setClusterId(clusterId);
        return;
    }
    // The id is not lost: a core set up later asks getClusterId itself in initializeCorrelation.
    util::Log::logFormatted(getLog(), util::Log::LEVEL_INFO,
                            "PathAgent: Cannot set clusterId {:#010x} since correlation is not "
                            "yet present.",
                            static_cast<std::uint32_t>(clusterId));
}

void PathAgent::createSpanMessageAllocator()
{
    const Configuration* configuration = getConfiguration();
    // Without a configuration the buffer has 25165824 bytes, which is 24 * 1024 * 1024.
    m_spanMessageAllocator = std::make_unique<communication::MessageAllocator>(
        configuration != nullptr ? configuration->bufferSize : 25165824);
}

bool PathAgent::createSpanHttpExporter()
{
    const Configuration* configuration = getConfiguration();
    const std::string base = configuration != nullptr ? configuration->connectionBaseUrl : "";
    // A missing configuration also ends here, because base is empty then. The code below relies on
    // this and uses the pointer without testing it again.
    if (base.empty()) {
        util::Log::logMessage(getLog(), util::Log::LEVEL_WARNING,
                              "Can't create HttpExporter: base URL is not available");
        return false;
    }
    std::string url = base;
    // The base may end with a slash or not: "base" and "base/" both become "base/brev/v1/spans".
    // back() needs a text that is not empty, which the test above guarantees.
    if (url.back() != '/') {
        url += '/';
    }
    url += "brev/v1/spans";
    const std::string token = configuration->brevAuthToken;
    if (token.empty()) {
        util::Log::logMessage(getLog(), util::Log::LEVEL_WARNING,
                              "Can't create HttpExporter: span export auth token is not available");
        return false;
    }
    // The token goes into every request's authorisation header: over plain http it would
    // cross the network readable to anyone on the way, so only a loopback peer may get it so.
    const auto parsed = boost::urls::parse_uri(url);
    // A URL that does not parse makes both flags false and is refused. With https any host is
    // accepted.
    const bool https = parsed.has_value() && parsed->scheme_id() == boost::urls::scheme::https;
    const bool loopbackHttp = parsed.has_value() &&
                              parsed->scheme_id() == boost::urls::scheme::http &&
                              isLoopbackUrl(url);
    if (!https && !loopbackHttp) {
        util::Log::logMessage(getLog(), util::Log::LEVEL_WARNING,
                              "Can't create HttpExporter: the base URL must use https (plain http "
                              "only to a loopback address), the span export token would be sent "
                              "in the clear");
        return false;
    }
    m_curlShare = ::communication::detail::CurlShare::create();
    ::communication::TransportSettings transport;
    transport.url = url;
    // A loopback peer is reached directly: a proxy in between would carry the token of a
    // plain-http request over the network.
    transport.proxy = loopbackHttp ? std::string() : std::string(configuration->proxy.c_str());
    transport.noProxy = configuration->noProxy.c_str();
    transport.caInfo =
        ::communication::CAInfoProvider(getLog(), configuration->getServerCertificatePaths())
            .load();
    communication::exporter::SpanHttpExporter::Identity identity;
    identity.clientHost = getHostName();
    identity.authorization = "Vostrelan " + token;
    const AgentVersion version = getAgentVersion();
    identity.versionNumbers = {version.major, version.minor, version.revision};
    identity.versionBuild = version.text;
    identity.agentId = getAgentId();
    // An earlier exporter gives up this reference before the new one is made, so the agent does
    // not hold two at once.
    m_spanHttpExporter.reset();
    m_spanHttpExporter = std::make_shared<communication::exporter::SpanHttpExporter>(
        m_curlShare, transport, std::move(identity), getLog());
    // The span export's own time-outs (milliseconds), not the server connection's: a peer that
    // accepts and never answers must not hold the sub-path sender for long.
    const SpanExportSettings& span = configuration->spanExportSettings;
    m_spanHttpExporter->setTimeouts(span.connectTimeout().count(), span.requestTimeout().count());
    // The URL is stored last, so m_spanExportUrl changes only when the exporter was really
    // created.
    m_spanExportUrl = std::move(url);
    return true;
}

void PathAgent::createSpanMessageProcessor()
{
    const Configuration* configuration = getConfiguration();
    // The settings are copied, with defaults when there is no configuration, and serve both the
    // back-off controller and the processor.
    const SpanExportSettings settings =
        configuration != nullptr ? configuration->spanExportSettings : SpanExportSettings{};
    auto controller = std::make_unique<SpanExportBackoffController>(
        getLog(), static_cast<std::int64_t>(settings.connectionBackoffFailureThreshold),
        settings.connectionBackoffDurationMs.count(), settings.spanExportBackoffJitterMs);
    // The processor borrows the allocator but shares ownership of the exporter, so the allocator
    // has to outlive it. Either of the two debug properties turns the protocol logging on; the
    // second is looked at only if the first is off.
    m_spanMessageProcessor = std::make_unique<SpanMessageProcessor>(
        m_spanMessageAllocator.get(), m_spanHttpExporter, std::move(controller),
        getRuntimeConfig().registerBoolean("debugLogSpanProtocolNative", false).get() ||
            getRuntimeConfig().registerBoolean("debugHttpNative", false).get(),
        getLog(), settings);
}

void PathAgent::createMultiProcessHandler()
{
    requireSorbanixProtocol("virtual void agent::PathAgent::createMultiProcessHandler()");
    // One handler for the agent's life; a handler handed over before (tests) is kept.
    if (m_multiProcessHandler == nullptr) {
        m_multiProcessHandler = std::make_unique<multiprocess::MultiProcessHandler>(this);
        // The proxies are adopted before initialize, because that call may fork; both processes
        // then have them.
        adoptWorkerRegistries();
    }
    // May fork the watchdog and return as the companion.
    m_multiProcessHandler->initialize();
}

void PathAgent::postShutdownModules()
{
    const ShutdownSteps step(*this);
    step("PathAgent::postShutdownModules: Shutting down sub-path sender...");
    // The sender's thread must have ended before the core is moved away below, since it works on
    // that core.
    stopSubPathSending();
    step("PathAgent::postShutdownModules: Cleaning up correlation...");
    std::unique_ptr<correlation::Correlation> retired;
    if (m_correlation != nullptr) {
        // What happens to the core depends on the process: a worker keeps it and gives back its
        // fast-access attachments, a master or companion leaves it as it is, and the others retire
        // it.
        switch (getProcessType()) {
        case ProcessType::WORKER:
            m_correlation->releaseFastAccessAttachments();
            break;
        case ProcessType::MASTER:
        case ProcessType::COMPANION:
            break;
        default:
            m_correlation->logRemainingPaths();
            // From here on getCorrelation finds no core and, in a DEFAULT process, throws
            // CorrelationNotInitializedException, while the object itself lives on in the local
            // variable.
            retired = std::move(m_correlation);
            break;
        }
    }
    step("PathAgent::postShutdownModules: Deleting sub-path sender...");
    // The sender leaves the core's registration when it goes: it goes before the core. Out of
    // the fork handlers' sight first: a fork on another thread may be pausing or resuming it.
    std::unique_ptr<SubPathSender> sender;
    {
        const std::unique_lock<std::mutex> forks = agentlist::holdForkHandlers();
        sender = std::move(m_subPathSender);
    }
    // The sender is deleted outside the lock, so a fork on another thread does not wait for its
    // destructor.
    sender.reset();
    // With flag 6 set, the core is destroyed when the local variable goes at the end of the
    // method, which is after the sender.
    if (retired != nullptr && !getAgentSettings().flag6) {
        // Without flag 6 the core stays for the process's life: tracing threads of the host
        // may still hold it.
        (void)retired.release();
    }
}

void PathAgent::shutdownImpl()
{
    m_customPropertiesBuilder.setShutDown();
    const ShutdownSteps step(*this);
    step("PathAgent::shutdownImpl: Unregistering agent config provider/listener...");
    // Provider and listener are members of this agent. They leave the hive before the base shuts
    // down, so that no configuration change reaches them later.
    if (m_configParticipantsRegistered) {
        if (Configuration* configuration = getConfiguration()) {
            config::structured::ConfigHive& hive =
                configuration->hub.resolveHive(config::structured::CONFIG_HIVE_1);
            hive.unregisterProvider(&m_agentConfigProvider);
            hive.unregisterListener(&m_agentConfigListener);
        }
        m_configParticipantsRegistered = false;
    }
    Agent::shutdownImpl();
    step("PathAgent::shutdownImpl: Deleting single process memory dump handler...");
    // The handler was created with a reference to this agent, so it is dropped while the agent
    // still exists, after the base's shutdown.
    m_singleProcessMemoryDumpHandler.reset();
}

} // namespace agent
