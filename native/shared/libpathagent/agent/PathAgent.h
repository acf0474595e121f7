#pragma once

#include <agent/Agent.h>
#include <agent/ContentDomain.h>
#include <agent/DefaultSubPathMessageProcessor.h>
#include <agent/ProcessGroupTechnology.h>
#include <agent/configuration/AgentConfigListener.h>
#include <agent/configuration/AgentConfigProvider.h>
#include <agent/customprops/CustomPropertiesMsgBuilder.h>
#include <agent/detail/AgentMonitoringModeManager.h>
#include <instrumentation/core/DeployedSensors.h>
#include <instrumentation/core/MethodRegistry.h>
#include <osmetrics/CollectingMode.h>
#include <util/LogThrottle.h>
#include <util/Result.h>

#include <correlation/CorrelationStartupConfig.h>
#include <correlation/Handles.h>
#include <correlation/ICorrelationProvider.h>
#include <correlation/core/CorrelationState.h>
#include <correlation/statistics/AutosensorStatistics.h>
#include <correlation/statistics/StatisticsCollector.h>

#include <boost/signals2/connection.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

namespace instrumentation::core {
struct Ruleset;
} // namespace instrumentation::core

namespace agent::communication::exporter {
class SpanHttpExporter;
} // namespace agent::communication::exporter

namespace agent::communication {
class HostnameResolverAsync;
class IHostnameResolving;
} // namespace agent::communication

namespace communication::detail {
class CurlShare;
} // namespace communication::detail

namespace correlation {
class AttachmentPool;
class ICorrelationEventNotification;
class SharedCommonStates;
class SharedTagIdProvider;
} // namespace correlation

namespace resourceattributes {
class ResourceAttributeStorage;
} // namespace resourceattributes

namespace util {
class IStringCache;
} // namespace util

namespace agent::module {
class OsMeasurementSupplierModule;
class OsiInfoModule;
} // namespace agent::module

namespace agent::metrics2 {
class CodeModuleMetricsModule;
} // namespace agent::metrics2

namespace agent::vornv2 {
class VornV2Module;
} // namespace agent::vornv2

namespace agent::configuration {
struct ClusterRuntimeInfoLite;
} // namespace agent::configuration

namespace agent::multiprocess {
class IMultiProcessHandler;
class IRevisionHandler;
} // namespace agent::multiprocess

namespace agent::supportalert {
class CorrelationSupportAlert;
class ISupportAlertBuilderFactory;
class SingleProcessMemoryDumpHandler;
} // namespace agent::supportalert

namespace agent {

class AgentCapabilityManager;
class AgentMonitoringModeManagerInputAccessor;
class SensorConfiguration;
class SpanMessageProcessor;
class SubPathSender;
class PreemptiveResolutionHandler;

/// The tracing layer of the agent object: it owns the tracing core, the sub-path sender thread
/// with its message processors and the multi-process handler of a forking server, and answers
/// what the agent core asks about standalone operation, tenants and capabilities.
class PathAgent : public Agent, public correlation::ICorrelationProvider {
public:
    /// How much of the operating system the agent monitors: nothing, its own process only, or
    /// also the host (with the OS information message).
    using CollectingMode = osmetrics::CollectingMode;
    /// The monitoring mode's sources as this agent answers them (made for one update).
    using AgentMonitoringModeManagerInputAccessor = agent::AgentMonitoringModeManagerInputAccessor;

    /// Makes the memory dump handler of a standalone process (mode 0: single process). The
    /// support-alert layer, which sits above this one, installs it; without one no handler is
    /// made.
    using MemoryDumpHandlerFactory =
        std::shared_ptr<supportalert::SingleProcessMemoryDumpHandler> (*)(PathAgent& agent,
                                                                          int mode);
    static void setSingleProcessMemoryDumpHandlerFactory(MemoryDumpHandlerFactory factory) noexcept;

    /// Decides the tenant and collecting-mode questions and, without the server protocol,
    /// sets the span export up: std::runtime_error "Failed to create HttpExporter" when that
    /// cannot be done.
    PathAgent(const AgentDependencies& dependencies, const AgentSettings& settings);
    /// Runs the ordered shutdown unless it ran (or the agent was switched off) already.
    ~PathAgent() override;

    // agent::Agent
    bool isOsAgentCommunicationEnabled() const override;
    /// The process-group-id result's standalone flag when it is set, else the settings' flag 17.
    bool isStandalone() const override;
    bool isCloudNativeDeployment() const override;
    /// virtualization::paas::isFaas.
    bool runsAsFaasFunction() const override;
    std::uint16_t getAgentCapabilities() const override;
    bool isSameTenantAsOsAgent() const override;
    bool usesPathConfiguration() const override;
    multiprocess::IMultiProcessHandler* getMultiProcessHandler() override;
    void setUp() override;
    /// Chooses the metric modules by capabilities and collecting mode; in a DEFAULT process it
    /// then starts tracing and answers whether that worked.
    bool preInitializeModules() override;
    void preShutdownModules() override;
    /// Stops the sub-path sender (its last pass included), then cleans the tracing core up by
    /// process type and deletes the sender.
    void postShutdownModules() override;
    /// The configuration hive's provider and listener go first, then the agent's ordered
    /// shutdown, then the memory dump handler.
    void shutdownImpl() override;
    bool onShutdownRequested() override;
    bool shouldCheckInstallationState() const override;
    void prepareFork() override;
    void afterForkInParent() override;
    /// The handler's child handling; without a handler the child does not run the agent on.
    void afterForkInChild() override;
    void onInitialSetupResult(std::int32_t status, const std::string& text) override;
    /// Requires the server protocol; the handler itself comes with the multi-process support.
    void createMultiProcessHandler() override;
    void destroyMultiProcessHandler() override;
    /// The custom-ruleset revision: that of getCustomRuleset's holder, -1 without one.
    void fillCustomRulesetRequest(configuration::ConfigFromServer::Request& request,
                                  communication::MessageAllocator& allocator) override;
    /// The agent's part, then what tracing and metrics need of the changed kinds: metric
    /// subscriptions, the monitoring mode, the runtime configuration for the sensor settings
    /// and the tracing core, the path-sampling configuration; a companion hands the monitoring
    /// and path-sampling configurations on to its workers. Failures are logged.
    void propagateConfigUpdates(configuration::ConfigFromServerStates::Changed changed,
                                configuration::ConfigFromServerStates::Source source) override;
    /// The plain agent's identification with the monitoring mode, once one is settled.
    std::unique_ptr<communication::IdentificationMessageFactory>
    createIdentificationMessageFactory() override;
    /// The agent's part, then the monitoring mode, the capability bits and the technology
    /// realm's enrichment attributes with their hash.
    void fillAgentState(Protocols__Messages__Configuration__AgentState& event,
                        communication::MessageAllocator& allocator) override;
    /// The correlation state, the statistics stores and the configuration hive's participants,
    /// then the agent's initialisation; in a DEFAULT or COMPANION process the registries'
    /// request handlers and the memory dump handler follow.
    bool initialize() override;
    std::shared_ptr<osmetrics::IMeasurementSupplier> getMeasurementSupplier() override;
    std::shared_ptr<osmetrics::IMeasurementContributor> getMeasurementContributor() override;
    /// Over the tracing core's path statistics; one that reports nothing without them.
    std::unique_ptr<communication::PathStatisticsMessageFactory>
    createPathStatisticsMessageFactory() override;
    /// Over the sampler's statistics while debugEnableAutosensorStatisticsNative is on now;
    /// one that reports nothing otherwise.
    std::unique_ptr<communication::AutosensorStatisticsMessageFactory>
    createAutosensorStatisticsMessageFactory() override;

    // Operations of the path agent, in the order of their slots.
    /// Creates the correlation state over the agent's self-monitoring.
    virtual void createCorrelationState();
    /// Empty here: the correlation start-up configuration then uses the configured text.
    virtual std::string getCorrelationStartupText();
    /// A standalone process that talks the server protocol gets a memory dump handler; null
    /// otherwise (and while no factory is installed).
    virtual std::shared_ptr<supportalert::SingleProcessMemoryDumpHandler>
    createSingleProcessMemoryDumpHandler();
    /// The tracing core: the own one, else lazyGetCorrelation's (which throws
    /// CorrelationNotInitializedException when there is none).
    correlation::Correlation* getCorrelation() override;
    /// The registries of instrumented methods and deployed sensors: the agent's own in a
    /// DEFAULT or COMPANION process; in a MASTER or WORKER the multi-process handler's
    /// (the worker is initialised first when it has no tracing core yet).
    virtual instrumentation::core::IMethodRegistry& getMethodRegistry();
    virtual instrumentation::core::IDeployedSensors& getDeployedSensors();
    /// A new attachment pool bounded by absoluteAttachmentLimit; the correlation state must
    /// exist (util::AssertionErrorException otherwise).
    virtual std::unique_ptr<correlation::AttachmentPool> createAttachmentPool();
    /// Registers the agent's aggregation rules with a new core (none here).
    virtual void registerAggregationRules(correlation::Correlation& core);
    /// Run at the start of every sub-path sender thread; nothing here.
    virtual void onSubPathSenderThreadStart();
    /// The custom sensor ruleset's holder; this agent keeps none.
    virtual const instrumentation::core::Ruleset* getCustomRuleset();
    /// Starts the asynchronous host-name resolver of the tracing core (not without the Tracing
    /// capability). Refresh periods below 60 s become 600 s.
    virtual void startHostnameResolver();
    /// Hands the process's resource attributes to the tracing core (server protocol, not in a
    /// WORKER, only once there is a core): every attribute with a key and a value.
    virtual void
    onResourceAttributesUpdated(const ::resourceattributes::ResourceAttributeStorage& attributes);
    /// The same for each new set of the agent's enrichment attributes: every value of both
    /// tables, all realms.
    void onResourceAttributesUpdated(
        const std::shared_ptr<const resourceattributes::ResourceAttributes>& attributes) override;
    /// A serverless invocation starts or ends: handed to the AWS Lambda module when there is one
    /// (its end flushes what is pending); "{} now(ns): {}" at debug level while
    /// "debugFaasInvocationNative" is on.
    virtual void onFaasInvocationEnter();
    virtual void onFaasInvocationExit();
    /// Sends what is pending now and waits for it: sub-paths (no time-out), the OS information
    /// and the dispatcher's asynchronous queue. Only with the server protocol, a dispatcher,
    /// cluster time and a sub-path sender.
    virtual void flushOnDemand();

    /// The tracing core when there is one; in a MASTER or WORKER process that is not shutting
    /// down, the multi-process handler initialises the worker first. Throws
    /// CorrelationNotInitializedException "Correlation not yet created or already deleted"
    /// when there is none then.
    correlation::Correlation& lazyGetCorrelation();
    /// The tracing core's start-up record from the options, the settings and the runtime
    /// switches (read now; later changes do not reach it).
    correlation::CorrelationStartupConfig createCorrelationStartupConfig();
    /// Host-name resolution (when enabled), the tracing core and the sub-path sender, in this
    /// order; a step that throws is logged (severe) and ends it with false.
    bool startTracing();
    /// Creates and initialises the tracing core; a second call only logs
    /// "Correlation already instantiated".
    void setUpCorrelation();
    /// Without the server protocol: the resource attributes the collector selects from the
    /// agent's storage and the OpenTelemetry variables go to the tracing core.
    void setUpCorrelationResourceAttributes();
    /// The span exporter over its own curl share: base URL + "brev/v1/spans" with the token in
    /// the authorisation header. False (with a warning) without a base URL or token, and for a
    /// plain http base URL whose host is not a loopback address: the token would travel in
    /// the clear.
    bool createSpanHttpExporter();
    void createSpanMessageAllocator();
    /// The dispatcher's channel to the host's OS agent, when that communication is enabled;
    /// failures are logged.
    void initializeMqTransport();
    /// The slot on the agent's cluster-runtime-info signal: the cluster id goes to the tracing
    /// core.
    void onClusterRuntimeInfo(const configuration::ClusterRuntimeInfoLite& info);

    /// Creates and starts the sub-path sender over the tracing core (not without the Tracing
    /// capability). A second start throws util::IllegalStateException "subPathSender == nullptr".
    void startSubPathSender();
    /// The final stop of the sender (shutdown, halt).
    void stopSubPathSending();
    /// Re-evaluates the monitoring mode and, with it, the allowed capabilities; without Tracing
    /// the tracing core stops, and the server configuration kinds the capabilities exclude are
    /// blocked. Only ever switches off: a later higher mode brings nothing back.
    void updateAgentMonitoringMode();
    /// The server configuration kinds blocked under the allowed capabilities.
    static std::uint32_t blockedConfigurationKinds(std::uint16_t allowedCapabilities) noexcept;
    /// The serverless sensor is ready: the AWS Lambda module, when there is one, handles its
    /// events synchronously from now on.
    void notifyFaasSensorReady();
    /// Takes over the configurations a forking server's processes share that are newer than
    /// this process's (full: as at a worker's start, else as a periodic poll). False only
    /// without a multi-process handler or revision handler.
    bool syncRuntimeConfiguration(bool full);
    /// A forked worker re-initialised its communication and tracing core: it takes over the
    /// shared configuration, or, without shared records, applies its own once more.
    void onWorkerInitialized();

    /// Records a technology of the process group (interpreter threads, the companion's command
    /// receiver); an entry known already is kept once. False only when the entry was not taken.
    bool addProcessGroupTechnology(std::int32_t technology,
                                   const basics::string::EncodedString& edition,
                                   const basics::string::EncodedString& version);
    /// The technologies recorded so far, in their order.
    std::vector<ProcessGroupTechnology> getProcessGroupTechnologies() const;
    /// The periodic task "sendProcessGroupTechDatasTask": every known technology, while the
    /// agent is active and may report them; null when there is nothing to send.
    Customprops__CustomProperties*
    createProcessGroupTechnologiesMessage(communication::MessageAllocator& allocator);
    /// The periodic task "sendCustomPropertiesMsgTags": the tags and metadata of the process
    /// group; null when there are none.
    Customprops__CustomProperties*
    createCustomPropertiesMessage(communication::MessageAllocator& allocator);
    customprops::CustomPropertiesMsgBuilder& getCustomPropertiesBuilder() noexcept
    {
        return m_customPropertiesBuilder;
    }

    /// A worker's tracing core (worker mode, on the shared tag ids and common states, with
    /// the given string cache and no host-name resolver), initialised as the agent's own is,
    /// with the path-sampling threshold and the runtime configuration held now, installed in
    /// place of any earlier one (which is let go, not destroyed: other threads or a parent's
    /// copied objects may still reach it). The observer is told of path starts.
    void setUpWorkerCorrelation(util::IStringCache& strings,
                                std::unique_ptr<correlation::SharedTagIdProvider> tagIds,
                                std::unique_ptr<correlation::SharedCommonStates> commonStates,
                                correlation::ICorrelationEventNotification* observer);
    /// Installs another sub-path sender (a worker's, with the worker's processor) and hands
    /// back the one it replaces, for the caller to stop, keep or let go. The fork handlers read
    /// the sender: the exchange holds them off, unless the caller is one of them
    /// (`inForkHandler`, a forked child's own handling, which holds their lock already).
    std::unique_ptr<SubPathSender> exchangeSubPathSender(std::unique_ptr<SubPathSender> sender,
                                                         bool inForkHandler = false);

    /// Hands over the tracing core (set-up, or a worker's initialisation); a second one is
    /// refused with a log line and false.
    bool setCorrelation(std::unique_ptr<correlation::Correlation> correlation);
    /// Hands over the multi-process handler of a forking server (replacing a previous one).
    void setMultiProcessHandler(std::unique_ptr<multiprocess::IMultiProcessHandler> handler);
    /// With a multi-process handler and a measurement supplier: registers the handler of the
    /// core-metric envelopes that workers send (content domain Core), which hands each to the
    /// measurement contributor. Part of registerContentHandlers.
    void registerWorkerMeasurementHandler();

    /// Hands one value to the process that reports it. With a multi-process handler the value
    /// is serialized (basics::serializer) and sent as an item of the domain, with the hash
    /// code of T's type information, to the companion's content handlers; otherwise the
    /// content handlers of this process registered for the domain and T run, in registration
    /// order, on the calling thread, with the value itself (no copy). The error of the
    /// serializer, of the handler's send, or of the registry (no handler, a handler's
    /// std::exception, which stops the later ones) comes back; nothing throws but running out
    /// of memory. Defined in agent/PropagateContent.h, which callers include.
    template <typename T>
    util::Result
    propagateContent(ContentDomain domain, const T& content,
                     const std::source_location& where = std::source_location::current());

    /// The AWS Lambda module's flush: has the sub-path sender flush, waiting until the
    /// wall-clock deadline at most. While it runs the span exporter (when there is one) uses
    /// the serverless flush time-outs.
    void faasFlush(std::chrono::sys_time<std::chrono::nanoseconds> deadline);
    /// The FaaS-invocation attachment of the path's node `serialNo`, filled for an Azure
    /// Functions invocation: function name, the stable function id and region from the
    /// enrichment attributes, platform "azure_functions". 0 for an invalid path, an empty name
    /// or no attachment; fields that cannot be set only warn. Warnings are throttled.
    correlation::HAttachment createAndFillAzureFaasInvocationAttachment(
        correlation::HTrelline path, correlation::SerialNo serialNo, std::string_view functionName);
    /// Whether preemptive resolution of methods and strings is on by default: in a standalone
    /// serverless function (AWS Lambda, Azure Functions on the Dynamic plan), or when the
    /// process-group result is of kind 20.
    bool shouldPreemptByDefault();
    /// The handler the sub-path sender flushes before each cycle: over the method registry,
    /// the cached strings and the dispatcher, sending to all servers. Null without the server
    /// protocol or a dispatcher.
    std::unique_ptr<PreemptiveResolutionHandler> createPreemptiveResolutionHandler();

    CollectingMode getOsMetricsCollectingMode() const noexcept { return m_osMetricsCollectingMode; }
    correlation::SimpleCorrelationState* getCorrelationState() noexcept
    {
        return m_correlationState.get();
    }
    SubPathSender* getSubPathSender() noexcept { return m_subPathSender.get(); }
    /// The tracing core without the worker initialisation; null while there is none.
    correlation::Correlation* getCorrelationIfPresent() noexcept { return m_correlation.get(); }
    communication::HostnameResolverAsync* getHostnameResolver() noexcept
    {
        return m_hostnameResolver.get();
    }
    communication::exporter::SpanHttpExporter* getSpanHttpExporter() noexcept
    {
        return m_spanHttpExporter.get();
    }
    const std::string& getSpanExportUrl() const noexcept { return m_spanExportUrl; }
    std::shared_ptr<module::OsiInfoModule> getOsiInfoModule() const { return m_osiInfoModule; }
    std::shared_ptr<vornv2::VornV2Module> getVornV2Module() const { return m_vornV2Module; }
    const detail::AgentMonitoringModeManager& getAgentMonitoringModeManager() const noexcept
    {
        return m_agentMonitoringModeManager;
    }
    /// The sensor settings parsed from the runtime configuration.
    SensorConfiguration& getSensorConfiguration() noexcept { return *m_sensorConfiguration; }
    std::shared_ptr<metrics2::CodeModuleMetricsModule> getCodeModuleMetricsModule() const
    {
        return m_codeModuleMetricsModule;
    }

    /// The combination step of the enrichment hash (both 64-bit words mixed through two
    /// 128-bit products).
    static std::uint64_t combineHash(std::uint64_t h, std::uint64_t x) noexcept;
    /// The hash of (key, value) pairs in order: each key's and value's wyhash (seed 0) combined
    /// into a running value that starts at 0.
    static std::uint64_t enrichmentHash(const resourceattributes::EnrichmentList& attributes);

    /// The tenant the host's OS agent reports ("tenant" of "[host]" in its container.conf);
    /// absent when it reports none.
    static std::optional<std::string> readHostTenant(const std::string& agentConfigDirectory);
    /// Whether the host is a cloud-native full-stack deployment ("isCloudNativeFullStack" of
    /// "[host]" exactly "on" or "true").
    static bool readCloudNativeDeployment(const std::string& agentConfigDirectory);
    /// Whether a plain-http span export may go to the URL's host: only a loopback address or
    /// "localhost".
    static bool isLoopbackUrl(const std::string& url);

protected:
    /// The workers' core-metric handler (registerWorkerMeasurementHandler).
    void registerContentHandlers() override;
    /// The ordered shutdown unless it ran (or the agent was switched off) already, while every
    /// override is in place: the agent's threads stop before any destructor runs.
    void stopBeforeDestruction() noexcept override;

private:
    // The two roads of propagateContent, apart from the type; both hold the agent's content
    // propagation scope, so that a fork waits for them.
    /// An item, or the serializer's error, to the multi-process handler.
    util::Result sendSerializedContent(ContentDomain domain, std::size_t typeHash,
                                       std::string&& item);
    /// The value to this process's content handlers.
    util::Result callContentHandlers(ContentDomain domain, const std::type_info& type,
                                     const void* content, const std::source_location& where);

    /// The value of the key in "[host]" of container.conf in the directory.
    static std::optional<std::string> readHostKey(const std::string& agentConfigDirectory,
                                                  const char* key);
    /// The OS measurement supplier and, with the whole host, the host and container metric
    /// modules and the vorn v2 providers.
    void activateOsMetricModules(CollectingMode mode, bool basic, bool detailed);
    /// A MASTER's or WORKER's registries: the handler must exist, and initialises the worker
    /// first when it has no tracing core yet.
    void prepareWorkerRegistries();
    /// Takes the handler's registry proxies into the agent's keeping.
    void adoptWorkerRegistries();
    /// registerAggregationRules with debugEnableAggregationNative on (its default).
    void registerAggregationRulesIfEnabled(correlation::Correlation& core);
    /// The method registry of this process as it stands, without initialising a worker: the
    /// own one, or in a MASTER or WORKER the handler's proxy once there is one.
    instrumentation::core::IMethodRegistry& currentMethodRegistry() noexcept;
    /// A tracing core over the agent's state, pools and settings (the first phase of its set-up).
    std::unique_ptr<correlation::Correlation>
    makeCorrelation(bool workerMode, util::IStringCache& strings,
                    communication::IHostnameResolving* resolver,
                    std::unique_ptr<correlation::SharedTagIdProvider> tagIds,
                    std::unique_ptr<correlation::SharedCommonStates> commonStates);
    /// The second phase of a tracing core's set-up: the agent's settings, the cluster id, the
    /// Kubernetes base pod name (unless debugDisableKubernetesPodToServerNameNative is on) and
    /// the sampling configuration text when there is one.
    void initializeCorrelation(correlation::Correlation& core,
                               std::optional<std::string_view> samplingConfiguration);
    /// The runtime configuration text the server's configuration holds now; empty without it.
    std::string currentRuntimeConfigurationText();
    /// The root-path threshold of the path-sampling configuration to the tracing core.
    static void applyRootPathThreshold(correlation::Correlation& core,
                                       const configuration::AgentPathSamplingConfiguration::Values& values);
    /// The statistics stores in the agent's shared segment, or in the agent's own memory
    /// without one.
    void acquireStatisticsStores();
    /// The span export processor of the sub-path sender over the exporter.
    void createSpanMessageProcessor();
    /// The runtime configuration text to the sensor settings and the tracing core.
    void applyRuntimeConfiguration();
    /// The path-sampling configuration to the tracing core, and from a companion to its workers.
    void applyAgentPathSamplingConfiguration();
    /// The monitoring configuration from a companion to its workers.
    void delegateAgentMonitoringConfiguration();
    /// The server protocol's process-group tasks: the technologies, and unless switched off
    /// the tags and metadata, with the builder made ready for them.
    void registerProcessGroupTasks();
    /// A standalone process reports its C library, container runtime and AEM platform.
    void reportPlatformTechnologies();
    /// The worker's takeover steps of syncRuntimeConfiguration, one kind each.
    void takeOverRuntimeConfiguration(multiprocess::IRevisionHandler& handler,
                                      configuration::ConfigFromServerStates::Source source);
    void takeOverAgentPathSamplingConfiguration(
        multiprocess::IRevisionHandler& handler,
        configuration::ConfigFromServerStates::Source source);
    void takeOverAgentMonitoringConfiguration(multiprocess::IRevisionHandler& handler,
                                              configuration::ConfigFromServerStates::Source source);

    bool m_sameTenantAsOsAgent = true;
    CollectingMode m_osMetricsCollectingMode = CollectingMode::Disabled;
    bool m_isCloudNativeDeployment = false;
    // The statistics the tracing core counts into: the stores (in the shared segment, or the
    // own ones below) and their views. They outlive the tracing core.
    correlation::StatisticsCollector::DataStore* m_statisticsStore = nullptr;
    correlation::AutosensorStatistics::DataStore* m_autosensorStatisticsStore = nullptr;
    std::unique_ptr<correlation::StatisticsCollector::DataStore> m_ownStatisticsStore;
    std::unique_ptr<correlation::AutosensorStatistics::DataStore> m_ownAutosensorStatisticsStore;
    std::unique_ptr<correlation::StatisticsCollector> m_statisticsCollector;
    std::unique_ptr<correlation::AutosensorStatistics> m_autosensorStatistics;
    std::shared_ptr<supportalert::ISupportAlertBuilderFactory> m_supportAlertBuilderFactory;
    std::unique_ptr<supportalert::CorrelationSupportAlert> m_correlationSupportAlert;
    // Before the tracing core, which uses them until it is gone: the pool sizes the pools
    // write, the state over them, the attachment pool, the resolver and the registries.
    std::unique_ptr<correlation::CorrelationState::PoolData> m_correlationPoolData;
    std::unique_ptr<correlation::SimpleCorrelationState> m_correlationState;
    std::unique_ptr<correlation::AttachmentPool> m_attachmentPool;
    std::unique_ptr<communication::HostnameResolverAsync> m_hostnameResolver;
    instrumentation::core::MethodRegistry m_methodRegistry;
    instrumentation::core::DeployedSensors m_deployedSensors;
    /// The multi-process handler's registry proxies, taken when it is set and kept for the
    /// agent's life: a worker's core and its tracing threads hold them beyond the handler.
    std::shared_ptr<instrumentation::core::IMethodRegistry> m_workerMethodRegistry;
    std::shared_ptr<instrumentation::core::IDeployedSensors> m_workerDeployedSensors;
    std::unique_ptr<correlation::Correlation> m_correlation;
    std::shared_ptr<supportalert::SingleProcessMemoryDumpHandler> m_singleProcessMemoryDumpHandler;
    DefaultSubPathMessageProcessor m_subPathMessageProcessor;
    std::shared_ptr<::communication::detail::CurlShare> m_curlShare;
    std::shared_ptr<communication::exporter::SpanHttpExporter> m_spanHttpExporter;
    std::string m_spanExportUrl;
    std::unique_ptr<communication::MessageAllocator> m_spanMessageAllocator;
    std::unique_ptr<SpanMessageProcessor> m_spanMessageProcessor;
    std::unique_ptr<SubPathSender> m_subPathSender;
    std::shared_ptr<module::OsiInfoModule> m_osiInfoModule;
    std::unique_ptr<multiprocess::IMultiProcessHandler> m_multiProcessHandler;
    detail::AgentMonitoringModeManager m_agentMonitoringModeManager;
    std::unique_ptr<AgentCapabilityManager> m_agentCapabilityManager;
    std::unique_ptr<SensorConfiguration> m_sensorConfiguration;
    // Held only while inserting or copying.
    mutable std::int32_t m_technologyLock = 0;
    // Forks that went ahead past a running transfer step, as last warned of (announced forks,
    // in the parent).
    std::uint64_t m_forksPastPerformsWarned = 0;
    std::set<ProcessGroupTechnology> m_processGroupTechnologies;
    customprops::CustomPropertiesMsgBuilder m_customPropertiesBuilder;
    configuration::AgentConfigProvider m_agentConfigProvider;
    configuration::AgentConfigListener m_agentConfigListener;
    bool m_configParticipantsRegistered = false;
    boost::signals2::scoped_connection m_clusterRuntimeInfoConnection;
    std::shared_ptr<metrics2::CodeModuleMetricsModule> m_codeModuleMetricsModule;
    std::shared_ptr<vornv2::VornV2Module> m_vornV2Module;
    std::shared_ptr<module::OsMeasurementSupplierModule> m_osMeasurementSupplierModule;
    // Rate-limits the warnings of the Azure FaaS-invocation attachment; it is a plain value,
    // so the sensors' threads take the mutex around it.
    std::mutex m_faasLogThrottleMutex;
    util::LogThrottle m_faasLogThrottle{600'000'000'000};
};

} // namespace agent
