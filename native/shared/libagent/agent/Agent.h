#pragma once

#include <agent/AgentSettings.h>
#include <agent/ContentDomain.h>
#include <agent/IAgentModule.h>
#include <agent/ProcessType.h>
#include <agent/configuration/ClusterRuntimeInfoConfig.h>
#include <agent/configuration/ConfigFromServer.h>
#include <agent/configuration/ConfigFromServerStates.h>
#include <agent/detail/AgentModuleCollection.h>
#include <agent/resourceattributes/ResourceAttributeCollectorFactory.h>
#include <communication/LibraryInitialization.h>
#include <util/ForkHeldLocks.h>
#include <util/IAgentStateProvider.h>
#include <util/InFlightGate.h>
#include <util/SpinLock.h>
#include <util/String.h>

#include <boost/signals2/signal.hpp>
#include <boost/signals2/signal_type.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

struct ProtobufCMessage;
struct Protocols__Messages__ShutdownMessage;
struct Protocols__Messages__Identification;
struct Protocols__Messages__InitialSetupRequest;
struct Protocols__Messages__Configuration__AgentState;
struct ProcessGroupIdResult;

namespace virtualization::cloud {
struct CLOUD_DATA;
} // namespace virtualization::cloud

namespace basics::container {
class FunctionRegistry;
} // namespace basics::container

namespace agent {
class AgentActivationState;
class ConcurrentCachedStrings;
class ICloudDetection;
class Configuration;
class IAgentState;
class IClusterRuntimeInfoContainer;
class ISynchronizedClock;
class SemanticHostname;
class TimerFactory;
class WarnWhenOnNetwork;
} // namespace agent

namespace agent::communication::dispatcher {
class ISyncConnection;
}

namespace agent::communication {
class AutosensorStatisticsMessageFactory;
class IdentificationMessageFactory;
class BaseMessageContext;
class MessageAllocator;
class Messaging;
class PathStatisticsMessageFactory;
} // namespace agent::communication

namespace agent::module {
class AWSLambdaModule;
class AgentSuspensionDetectionModule;
class FileUploadModule;
class SelfMonitoringConsumptionMetricsModule;
class SelfMonitoringModule;
class SubAgentRegistryImpl;
class SubAgentRegistryModule;
class SupportArchiveUploadModule;
} // namespace agent::module

namespace agent::multiprocess {
class IMultiProcessHandler;
class MultiProcessHandler;
class SharedMemoryManager;
} // namespace agent::multiprocess

namespace agent::serveridlogic {
class ServerIdLogic;
}

namespace agent::supportalert {
class SupportAlertBuilderFactory;
} // namespace agent::supportalert

namespace util {
class AprPool;
class Properties;
class TaskExecutor;
} // namespace util

namespace util::sto {
class Trace;
} // namespace util::sto

namespace agent {

/// What the agent is built over; all shared. The log is required; without a clock or a CPU
/// time reader the agent makes its own.
struct AgentDependencies {
    std::shared_ptr<util::AgentLog> log;
    std::shared_ptr<Configuration> configuration;
    std::shared_ptr<multiprocess::SharedMemoryManager> sharedMemoryManager;
    std::shared_ptr<osapi::IClock> timeProvider;
    std::shared_ptr<osapi::ICurrentThreadCpuTime> currentThreadCpuTime;
};

/// Keeps the process-wide libraries under the agent (APR, libcurl, c-ares) started from before
/// the agent's first member is built until after its last is gone.
class AgentDependenciesInitializer {
protected:
    AgentDependenciesInitializer();
    ~AgentDependenciesInitializer();
    AgentDependenciesInitializer(const AgentDependenciesInitializer&) = delete;
    AgentDependenciesInitializer& operator=(const AgentDependenciesInitializer&) = delete;

private:
    std::unique_ptr<::communication::LibraryInitialization> m_libraries;
};

/// The one agent object of the process: it owns the log, the configuration, the clocks, the
/// identity of the process, the agent state, the messaging and the modules. Derived agents add
/// tracing and the technology; the virtual operations below are their extension points, in a
/// fixed order after those of the interfaces.
class Agent : public AgentDependenciesInitializer,
              public IAgentModule,
              public util::IAgentStateProvider {
public:
    /// The string-cache size without a configuration.
    static constexpr std::size_t DEFAULT_CACHED_STRINGS_SIZE = 5120;

    /// Selects the primary constructor, which builds the members only.
    struct PrimaryCtorTag {};

    /// The primary constructor, then the attachment to the log and the process: the injection
    /// status and the built-in modules. Throws util::IllegalArgumentException "log != nullptr"
    /// without a log. The agent enters the process's agent list (and installs the fork
    /// handlers once) only when it is whole: see Enlisted below, the only way to make one.
    Agent(const AgentDependencies& dependencies, const AgentSettings& settings);
    ~Agent() override;

    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    // util::IRuntime and agent::communication::ICommunication
    util::Log* getLog() override;
    util::RuntimeConfig& getRuntimeConfig() override;
    osapi::IClock* getTimeProvider() override;
    osapi::ICurrentThreadCpuTime* getCurrentThreadCpuTime() override;
    util::ISelfMonitoring* tryGetSelfMonitoring() override;
    communication::AgentId64 getAgentId() const override;
    std::int32_t getTenantId() const override;
    std::string getTenant() const override;
    std::string getTenantToken() const override;
    id::ClusterId getClusterId() const override;
    util::IClockProvider* getClockProvider() override;
    std::int32_t getCcsid() const override;
    std::string getHostName() const override;
    AgentVersion getAgentVersion() const override;
    std::uint64_t getCommunicationOsiId() const override;
    std::string getAuthorizationHeader() const override;
    bool usesSorbanixProtocol() const override;

    // agent::IAgent
    communication::Dispatcher* tryGetDispatcher() override;
    Configuration* getConfiguration() override;
    module::FileUploadModule* getFileUploadModule() override;
    util::TaskExecutor* getTaskExecutor() override;
    bool isShuttingDown() const override;
    bool isShutdownRequested() const override;
    std::shared_ptr<util::consumption::Handler> getConsumptionHandler() override;
    std::uint64_t getOsiId() const override;

    // agent::IAgentModule
    communication::PeriodicMessageCenter* tryGetPeriodicMessageCenter() override;
    bool isClusterTimeAvailable() const override;
    std::uint64_t getProcessGroupInstanceId() const override;
    std::uint64_t getProcessGroupId() const override;
    ::ProcessGroupIdResult* getProcessGroupIdResult() override;
    osapi::Info* getOsInfo() override;
    std::shared_ptr<osapi::Info> getOsInfoShared() override;
    osapi::Info::ContainerState* getContainerState() override;
    std::int32_t getOsiTypeCode() const override;
    bool isOsAgentCommunicationEnabled() const override;
    bool isStandalone() const override;
    bool isCloudNativeDeployment() const override;
    bool isRunningInContainer() const override;
    const AgentSettings& getAgentSettings() const override;
    /// The module registry (getModuleRegistry).
    apr_pool_t* getAprPool() override;
    std::int32_t getAgentType() const override;
    /// The agent's root memory pool, which the standard timer factory's callers hand to the
    /// timers it makes: each timer's own pool is a child of it, so that everything the agent's
    /// threads allocate there goes with the agent. Lives as long as the agent.
    apr_pool_t* getModuleRegistry() noexcept;
    AgentVersion getInstallerVersion() const override;
    std::int32_t getPid() const override;
    std::uint64_t getStartupTime() const override;
    std::uint64_t getNodeId() const override;
    std::int32_t getInjectionMode() const override;
    std::string getHostGroup() const override;
    std::string getDetectedName() const override;
    std::string getIdentificationHostName() override;
    std::string getFaasAccountId() const override;
    std::shared_ptr<osmetrics::IMeasurementSupplier> getMeasurementSupplier() override;
    std::shared_ptr<osmetrics::IMeasurementContributor> getMeasurementContributor() override;
    std::int64_t getOsMetricsIntervalMs() const override;
    std::shared_ptr<util::RuntimeConfig> getRuntimeConfigShared() override;
    std::shared_ptr<util::AgentLog> getLogShared() override;
    std::uint16_t getAgentCapabilities() const override;
    std::shared_ptr<MetricsDelayer> getMetricsDelayer() const override { return m_metricsDelayer; }
    bool isSameTenantAsOsAgent() const override;
    std::string getTechnologyVersion() const override;
    bool isMessagingAvailable() const override;
    util::Properties* getAgentProperties() override;
    /// Collected once, on first request (agent/AgentResourceAttributes.cpp).
    const resourceattributes::ResourceAttributes* getIdentificationResourceAttributes() override;
    const ::resourceattributes::ResourceAttributeStorage*
    getIdentificationAttributeStorage() override;

    // agent::IResourceAttributeProvider (agent/AgentResourceAttributes.cpp)
    std::shared_ptr<const resourceattributes::ResourceAttributes>
    getEnrichmentResourceAttributes() override;
    std::optional<resourceattributes::PrimaryQuarnEntries> getPrimaryQuarnEntries() override;
    /// The primary entries, the topology source and ids of the realm, the fixed copy keys and,
    /// for type 1, the enrichment metadata file's entries; absent while shutting down or
    /// without usable attributes.
    std::optional<resourceattributes::EnrichmentList>
    getEnrichment(::resourceattributes::Realm realm,
                  resourceattributes::EnrichmentType type) override;

    // agent::Agent. The overriders of util::IActiveStateProvider take their places among them:
    // the order of this block is the order of the slots.
    /// Whether the derived agent state is 0 (active).
    bool isActive(const char* apiName) const override;
    virtual bool usesPathConfiguration() const;
    /// 0 active, 1 not active, 2 deactivated, 3 uninstalled.
    virtual std::int32_t getAgentState() const;
    /// Whether message buffers are under pressure: the asynchronous sender queue at 80 % or
    /// more, or the message allocator at 50 % or more; never without messaging.
    BufferPressure getBufferPressure() const override;
    virtual std::unique_ptr<communication::PathStatisticsMessageFactory>
    createPathStatisticsMessageFactory();
    virtual std::unique_ptr<communication::AutosensorStatisticsMessageFactory>
    createAutosensorStatisticsMessageFactory();
    virtual serveridlogic::ServerIdLogic* getServerIdLogic();
    virtual multiprocess::IMultiProcessHandler* getMultiProcessHandler();
    /// The handlers of content propagated between processes (created with the agent, never
    /// emptied); callers hold the counted copy for the duration of a call.
    std::shared_ptr<basics::container::FunctionRegistry> getContentHandlerRegistry() const noexcept
    {
        return m_contentHandlerRegistry;
    }
    /// Appends the handler of content of type T under the domain and logs the result at info
    /// level; true when it was registered. Defined in agent/AgentContentHandlers.h, which
    /// callers include (with the archive form of T).
    template <typename T>
    bool registerContentHandler(ContentDomain domain, std::function<void(const T&)> handler,
                                const std::source_location& where = std::source_location::current());
    /// Which cgroup controllers the container state leaves out; none here.
    virtual osapi::InfoBase::ControllerExclusionFnType getContainerControllerFilter();
    /// Opens the agent library once more so that it is never unloaded.
    virtual void pinAgentLibrary();
    /// The set-up after construction: the process id and the container state.
    virtual void setUp();
    virtual bool shouldContinueInitialization();
    virtual bool preInitializeModules();
    virtual bool postInitializeModules();
    virtual void preShutdownModules();
    virtual void postShutdownModules();
    /// The ordered shutdown; here the modules'.
    virtual void shutdownImpl();
    /// Switches the agent off: the shutting-down flag, the log silenced in a process that talks
    /// to the server, the modules told, the task executor closed; its previous stop state.
    virtual bool onShutdownRequested();
    virtual std::size_t getCachedStringsSize() const;
    virtual bool shouldCheckInstallationState() const;
    virtual void prepareFork();
    virtual void afterForkInParent();
    /// A child without a multi-process handler does not run the agent on: it requests shutdown.
    virtual void afterForkInChild();
    virtual void onInitialSetupResult(std::int32_t status, const std::string& text);
    virtual void onAgentStateChanged(bool changed);
    virtual void createMultiProcessHandler();
    virtual void destroyMultiProcessHandler();
    virtual std::int32_t updateCustomRuleset();
    virtual void onConfigFromServerLoaded();
    /// A factory of this agent's identification message; the agent must outlive it.
    virtual std::unique_ptr<communication::IdentificationMessageFactory>
    createIdentificationMessageFactory();
    /// Hands the configuration response of the initial setup response to the server
    /// configuration (source INITIAL_SETUP) and its cluster runtime information to
    /// onClusterRuntimeInfoResponse, warning about each that is missing.
    virtual void handleInitialSetupResponse(const communication::BaseMessageContext& response);
    /// A copy of the dump-supporting collectors of the current cluster runtime information.
    virtual std::map<std::int32_t, configuration::DumpSupportingCollector>
    getDumpSupportingCollectors();
    /// Called with the new collectors after the dispatcher received them; empty here.
    virtual void onCollectorsUpdated(configuration::PrioritizedEndpoints collectors);
    /// The information block of the log: the start-up block, then (at info level) installer,
    /// environment, paths, identity, process-group result, host, injection, deployment lines,
    /// the configuration's dump and the resource limits.
    virtual void logAgentInformation();
    /// The reaction to a change of the server's configuration: the activation state (flag 2);
    /// the runtime configuration (flag 1, or any server response with a multi-process handler)
    /// goes to the workers and into the agent's runtime configuration.
    virtual void propagateConfigUpdates(configuration::ConfigFromServerStates::Changed changed,
                                        configuration::ConfigFromServerStates::Source source);
    /// The custom-ruleset part of a configuration request; nothing here.
    virtual void fillCustomRulesetRequest(configuration::ConfigFromServer::Request& request,
                                          communication::MessageAllocator& allocator);
    /// Completes the agent: initialize0, then the deferred JavaScript-agent load when the
    /// settings ask for it. Exceptions are logged (severe) and passed on.
    virtual bool initialize();
    /// After initialisation, with a multi-process handler only: the handler decides whether
    /// this process ends here (then the agent shuts down and the process exits). Nothing
    /// without a handler. A companion whose start failed ends here (exit status 1) without
    /// asking the handler.
    virtual void postInitialize();
    /// True when the send queue is at least 80 % full or the message allocator has at least
    /// half of its byte limit allocated; false without communication.
    bool isCommunicationCongested() const;
    /// The timers of the periodic message centre; plain timers here.
    virtual std::unique_ptr<TimerFactory> createTimerFactory();
    /// The parts of the initial setup request: the configuration request (once the store
    /// exists), the identification and the cluster runtime info request. Parts already in the
    /// request are freed with it when a later one fails.
    virtual void fillInitialSetupRequest(Protocols__Messages__InitialSetupRequest& request,
                                         communication::MessageAllocator& allocator);
    /// The periodic agent state event; here whether the derived state is active.
    virtual void fillAgentState(Protocols__Messages__Configuration__AgentState& event,
                                communication::MessageAllocator& allocator);
    /// The agent's part of the shutdown message; nothing here.
    virtual void fillShutdownMessage(Protocols__Messages__ShutdownMessage& message,
                                     communication::MessageAllocator& allocator);
    /// Whether the process runs as a FaaS function (AWS Lambda; Azure Functions only on the
    /// Dynamic plan): asked of the platform layer above the core, so the core alone says no.
    /// Not the configuration's serverless kind, which counts every Functions plan.
    virtual bool runsAsFaasFunction() const;
    /// The cloud data when known, else null without waiting; the first call starts the
    /// detection (never during shutdown).
    virtual std::shared_ptr<const virtualization::cloud::CLOUD_DATA> tryGetCloudData();
    /// The same, waiting at most the time for a running detection (without holding the lock);
    /// null when it is still running then.
    virtual std::shared_ptr<const virtualization::cloud::CLOUD_DATA>
    waitForCloudData(std::chrono::milliseconds timeout);
    /// Called after each collection of the enrichment attributes that produced a set, under
    /// the update lock; nothing here.
    virtual void onResourceAttributesUpdated(
        const std::shared_ptr<const resourceattributes::ResourceAttributes>& attributes);

    /// Collects the enrichment attributes again when forced, when there are none, when cloud
    /// data appeared since the last collection, or when the last one is six periodic task
    /// intervals old (agent/AgentResourceAttributes.cpp).
    void updateResourceAttributes(bool force);
    /// The entries of the enrichment metadata file, read again only when its fingerprint
    /// changed; std::runtime_error "could not get enrichment metadata" when reading fails.
    std::map<std::string, std::string> readEnrichmentMetadata();
    /// The collector, made on first use (once, whichever thread comes first); null when no
    /// factory was installed.
    resourceattributes::IResourceAttributeCollector* getResourceAttributeCollector();
    /// Queues a SupportAlertRequest of the type (a SUPPORT_ALERT_TYPE number) for the server;
    /// true when it was queued. Without the server protocol only logs that it is skipped; an
    /// alert that cannot be made (no cluster time yet, no message buffer) is logged as a
    /// warning. Never throws (agent/AgentSupportAlerts.cpp).
    bool sendSupportAlert(std::int32_t type, const std::string& description,
                          const std::string& problemCode) noexcept;
    /// A new factory of support-alert builders over the support-alert path (empty without a
    /// data-storage path), the agent type, the installer version and the standalone flag.
    std::shared_ptr<supportalert::SupportAlertBuilderFactory> createSupportAlertBuilderFactory();

    /// Wires the server configuration's requests to the periodic message centre: nothing in a
    /// MASTER or WORKER process or without the protocol; otherwise messaging must exist
    /// (util::AssertionErrorException "Assertion \"messaging\" failed.").
    void setUpConfiguration(bool initial);
    /// In span-protocol mode, the first missing mandatory setting throws std::runtime_error
    /// "agent::Agent::validateConfiguration: Missing mandatory configuration setting: <name>".
    void validateConfiguration() const;
    /// Whether the CPU-time reader may use the time-stamp counter: the timer mode's bit 2,
    /// unless optionDisableTscOnX86Native takes it away (never when it is the only source).
    static bool decideTscUsage(util::Log* log, const Configuration& configuration);
    /// For a manually injected agent: tenant, data-storage and log path into the process's
    /// in-process store (created when missing); failures are logged.
    void writeAgentParametersToInProcStore();
    static void writeAgentParametersToInProcStore(util::Log* log, const std::string& tenant,
                                                  const std::string& dataStoragePath,
                                                  const std::string& logPath);
    /// The dotted lines of the result's ids and items, the container id and runtime.
    static void logProcessGroupIdResult(util::Log* log, const ::ProcessGroupIdResult& result);
    /// The physical memory, file descriptor and CPU throttling lines.
    void logResourceLimits();
    static void logMemoryLimit(util::Log* log, std::int64_t available, std::int64_t total);
    static void logFileDescriptorLimit(util::Log* log, std::uint64_t used, std::uint64_t maximum);
    /// Fills the property table: host, OS, process, command line (secrets hidden), test
    /// context, application and deployment metadata.
    void initCommonAgentProperties();
    /// One property "metadata.deployment.<name>" per "name=value" part of the ";"-separated
    /// text; other parts are logged and skipped.
    static void addDeploymentMetadata(util::Log* log, util::Properties& properties,
                                      const char* text);
    /// The in-process store's word on this agent type's injection, as read at construction.
    const std::string& getInjectionStatusText() const noexcept { return m_injectionStatusText; }

    /// The injection mode and status text of the agent type from the in-process store: 0 and
    /// nothing for a type that does not read it.
    static std::pair<std::int32_t, std::string> readInjectionStatus(std::int32_t agentType);
    /// The agents of the process, in the order they were made.
    static std::vector<Agent*> getAgentsForTesting();
    /// How often this process registered the fork handlers (at most once when it worked).
    static int getForkHandlerRegistrationsForTesting() noexcept;

    /// The receivers of every change of the cluster runtime information. A forked worker's
    /// set-up redistributes the information while other threads of the parent may have been
    /// connecting or calling: the slot list's lock is held across every fork.
    using ClusterRuntimeInfoSignal = boost::signals2::signal_type<
        void(const configuration::ClusterRuntimeInfoLite&),
        boost::signals2::keywords::mutex_type<util::ForkHeldMutex>>::type;
    ClusterRuntimeInfoSignal& signalClusterRuntimeInfoChanged() noexcept
    {
        return m_signalClusterRuntimeInfoChanged;
    }
    /// Applies a record: the container, the change signal, the dispatcher's collectors, then
    /// the record becomes the current one.
    void updateClusterRuntimeInfo(configuration::ClusterRuntimeInfoConfig record);
    /// The handler of every ClusterRuntimeInfoResponse; a response with the current revision
    /// or without server ids changes nothing.
    void onClusterRuntimeInfoResponse(const communication::BaseMessageContext& response);
    /// The request carrying the current revision; OutOfMessageBuffersException when the
    /// allocator has no room.
    ProtobufCMessage* createClusterRuntimeInfoRequest(communication::MessageAllocator& allocator);
    /// Applies the disk cache of the runtime directory, if there is one (not for type "os").
    void loadClusterRuntimeInfoFromDisk();
    /// Announces what the container holds (after a fork, at a process's first path).
    void redistributeClusterRuntimeInfo();
    /// The revision of the current cluster runtime information, read without the lock.
    std::int32_t getClusterRuntimeInfoRevision() const noexcept
    {
        return m_clusterRuntimeInfoRevision.load(std::memory_order_acquire);
    }
    IClusterRuntimeInfoContainer* getClusterRuntimeInfoContainer() noexcept
    {
        return m_clusterRuntimeInfoContainer.get();
    }
    /// The cluster time provider or the trusted system clock.
    ISynchronizedClock* getSynchronizedClock() noexcept { return m_clockProvider.get(); }
    /// The shared segment of a forking server's processes; null in a process of its own.
    std::shared_ptr<multiprocess::SharedMemoryManager> getSharedMemoryManager() const noexcept
    {
        return m_sharedMemoryManager;
    }

    /// The process group's configuration directory below the runtime configuration base path;
    /// empty while it cannot be computed (then it is tried again at the next call).
    util::String getProcessGroupConfigurationDirectory();
    /// The configuration directory followed by "/dump".
    util::String getDumpDirectory();
    /// Creates the configuration directory and seeds the default files into it; failures are
    /// logged and ignored.
    void setUpProcessGroupConfigurationDirectory();

    ProcessType getProcessType() const noexcept;
    void setProcessType(ProcessType type) noexcept;
    const char* getProcessTypeName() const noexcept;

    /// Switches the agent off: sets the flag, and calls onShutdownRequested unless the agent is
    /// shutting down already. Any thread, also a fork handler.
    void requestShutdown();
    /// The ordered shutdown (shutdownImpl), once, and never after a requested one.
    void shutdown();
    /// The first exchange with the server, run when the dispatcher has a connection (status 0)
    /// or found none: the initial setup request and its response, then the initial cluster time
    /// request and the periodic enrichment mappings request. Never throws: every failure ends
    /// in onInitialSetupResult with status 1 (certificate not trusted) or 3.
    void runInitialSetup(communication::dispatcher::ISyncConnection* connection,
                         std::int32_t status, const std::string& lastError);
    /// The ordered initialisation: set-up and information block once, the code page, the
    /// multi-process handler; then, in a process that talks to the server, messaging (unless
    /// one was handed over), the request handlers and periodic tasks, and the modules. False
    /// when shouldContinueInitialization stops it or a module hook answers false.
    bool initialize0();
    using AgentStateEvent = Protocols__Messages__Configuration__AgentState;
    /// A new AgentState from the allocator filled by fillAgentState; util::AssertionErrorException
    /// "Assertion \"state != nullptr\" failed." without a state, OutOfMessageBuffersException
    /// when the allocator refuses.
    AgentStateEvent* createAgentStateEvent(communication::MessageAllocator& allocator);
    /// The identification of this agent for a request aimed at its id; null for another agent.
    /// A request not aimed at an agent throws util::IllegalArgumentException
    /// "request.target().isAgent()".
    Protocols__Messages__Identification*
    handleIdentification(const communication::BaseMessageContext& request,
                         communication::MessageAllocator& allocator);
    /// A new ShutdownMessage from the allocator, filled by fillShutdownMessage;
    /// OutOfMessageBuffersException when the allocator refuses, and nothing stays allocated
    /// when filling throws.
    ProtobufCMessage* createShutdownMessage(communication::MessageAllocator& allocator);

    /// Adds a module before the modules are initialised; a null module is ignored. Afterwards
    /// it warns and throws util::AssertionErrorException, and the module is not added.
    void addModule(const std::shared_ptr<module::Module>& module);
    /// Marks the modules initialised (no module can be added from then on) and initialises
    /// them in order.
    void initializeModules();

    /// The kind word of the process-group-id result.
    std::uint32_t getProcessGroupIdResultKind() const;
    IAgentState* getAgentStateObject() noexcept;
    /// The holder that writes the server's and the installation's verdicts into the state.
    AgentActivationState& getActivationState() noexcept { return *m_activationState; }
    /// The agents this process speaks for; null without the server protocol.
    module::SubAgentRegistryImpl* getSubAgentRegistry() noexcept;
    /// The string cache; null until initialisation created it (only in a process that talks to
    /// the server).
    ConcurrentCachedStrings* getCachedStrings() noexcept { return m_cachedStrings.get(); }
    /// Creates the string cache unless there is one: getCachedStringsSize entries, the
    /// configured age threshold, the settings' cachedStringsOption. Initialisation calls it
    /// and then registers the cache's string-request handler with the dispatcher.
    void createCachedStrings();
    /// Deletes the string cache (shutdown, after the dispatcher stopped).
    void releaseCachedStrings() noexcept;
    /// The semantic tracing system; null until initialisation made it.
    util::sto::Trace* getSemanticTracing() noexcept { return m_semanticTracing.get(); }
    /// The suspension detection module; null without the server protocol.
    module::AgentSuspensionDetectionModule* getSuspensionDetectionModule() noexcept
    {
        return m_agentSuspensionDetectionModule.get();
    }
    /// The AWS Lambda module; null outside AWS Lambda or with optionEnableAwsLambdaModule off.
    module::AWSLambdaModule* getAwsLambdaModule() noexcept { return m_awsLambdaModule.get(); }

    /// Hands the agent its link to the server (owned from then on; null removes it).
    void setMessaging(std::unique_ptr<communication::Messaging> messaging);
    void setTimeProviderForTesting(std::shared_ptr<osapi::IClock> clock);

    /// The tenant text as the agent keeps it: every byte above 0x7F becomes "?".
    static std::string sanitizeTenant(std::string tenant);
    /// The 32-bit id of a tenant: the XOR of the four big-endian words of its MD5 digest; 0
    /// for an empty tenant.
    static std::int32_t computeTenantId(const std::string& tenant);

    /// Entered while content is handed to the multi-process handler or to the content handlers.
    /// The process's fork handlers close it before a fork and wait for the hand-overs in
    /// flight, so that no child inherits a lock one of them held on a thread the child does not
    /// have. A hand-over that meets a closed gate is refused instead of waiting: a waiting
    /// thread may hold a lock that the fork handlers take next (the sampler's registry).
    class ContentPropagationScope : public util::InFlightGate::Pass {
    public:
        explicit ContentPropagationScope(Agent& agent) noexcept
            : util::InFlightGate::Pass(agent.m_contentPropagation)
        {
        }
    };
    /// The fork handlers' part of the above (agent/AgentList.cpp): closed before every agent's
    /// prepareFork, reopened after its afterForkInParent, and in the child (whose one thread
    /// holds nothing else) before its afterForkInChild, where the count of hand-overs starts
    /// again at 0: one that only touched the count at the fork has no thread there.
    void closeContentPropagationForFork() noexcept;
    /// The fork handlers' step before every agent's prepareFork: the agent's own threads that
    /// have ended are joined, so that no child inherits one that nobody joins.
    void joinEndedThreadsForFork() noexcept;
    void reopenContentPropagationInParent() noexcept;
    void reopenContentPropagationInChild() noexcept;

    /// The store of the server's configuration; null before set-up.
    configuration::ConfigFromServer* getConfigFromServer() noexcept
    {
        return m_configFromServer.get();
    }
    /// The store's runtime-configuration holder, the lock its revision and text are read under;
    /// util::IllegalStateException before set-up.
    configuration::ConfigFromServer::RuntimeConfigurationHolder& getConfigFromServerLock();

protected:
    /// Builds every member that needs neither the server nor files; see the public one.
    Agent(PrimaryCtorTag tag, const AgentDependencies& dependencies, const AgentSettings& settings);

    detail::AgentModuleCollection& getModuleCollection() noexcept { return m_modules; }
    /// In a forked child, first: the agent's locks that another thread of the parent may have
    /// held at the fork (the semantic trace's mutex, the clock's words, the runtime-property
    /// tables' words) are made free again.
    void resetLocksAfterForkInChild() noexcept;

private:
    /// The cluster time provider with the protocol, else the trusted system clock; the log
    /// takes its time stamps from it once time is available.
    void createClockProvider();
    /// The runtime properties a serverless process starts with (priority 3).
    void applyServerlessDefaults();
    /// Appends the agent to the process's list; installs the fork handlers once when asked.
    void enterAgentList();
    /// Takes the agent out of the process's list, first letting the log of a process of its
    /// own go back to its own clock: a child forked from then on gets no fork handling of this
    /// agent, and its log must not read the agent's clock, whose words a thread of the parent
    /// may hold at the fork.
    void withdrawFromProcess() noexcept;
    /// The AWS Lambda module, in an AWS Lambda function with optionEnableAwsLambdaModule.
    void createAwsLambdaModule();
    /// Message flags and console of a log not yet configured; the process-group library's log
    /// lines with their debug switch.
    void attachToLog();
    /// Creates the store of the server's configuration over the agent's paths and loads it.
    void setUpConfigFromServer();
    /// With debugProcessGroupIdRecheck, computes the process-group id again when its debug
    /// switch came on during set-up, and logs both results when they differ.
    void recheckProcessGroupId();
    void disconnectClusterRuntimeInfoReceivers() noexcept;
    /// The handlers of the server's requests (identification, ping, strings).
    void registerRequestHandlers();
    /// The periodic tasks of a process that talks to the server.
    void registerServerTasks();
    /// Hands the collectors known so far to the dispatcher and starts it; its first
    /// connection runs the initial setup.
    void startDispatcher();
    /// The semantic tracing configuration and system (replacing an earlier one).
    void createSemanticTracing();
    /// A new identification message queued for all servers (priority 3); the log line names
    /// the milliseconds since the given start. Failures are logged as warnings.
    void enqueueIdentificationToAllServers(std::chrono::steady_clock::time_point started);
    /// Keeps the object alive until the process ends.
    static void keepForTheProcessLifetime(std::shared_ptr<void> object);
    /// Their list (made by the first agent's constructor).
    static std::vector<std::shared_ptr<void>>& keptForTheProcessLifetime();

    std::unique_ptr<communication::Messaging> m_messaging;
    std::unique_ptr<util::AprPool> m_pool;
    std::shared_ptr<util::AgentLog> m_log;
    AgentSettings m_settings;
    std::shared_ptr<Configuration> m_configuration;
    bool m_usesProtocol;
    std::uint64_t m_startTime;
    const char* m_agentTypeName;
    std::int32_t m_agentType;
    bool m_setUpDone = false;
    // Set by the public constructor alone: an agent of the primary one joins no list.
    bool m_joinsAgentList = false;
    bool m_initialized = false;
    // A companion whose handler could not make it serve the workers: it ends in postInitialize
    // without telling the watchdog it is ready.
    bool m_companionStartFailed = false;
    // Read by module tasks and request threads while another thread shuts the agent down.
    std::atomic<bool> m_shutdownRequested{false};
    std::atomic<bool> m_shuttingDown{false};
    std::int32_t m_injectionMode = 0;
    std::string m_injectionStatusText;
    std::atomic<ProcessType> m_processType{ProcessType::DEFAULT};
    std::int32_t m_pid = -1;
    std::shared_ptr<::ProcessGroupIdResult> m_processGroupIdResult;
    communication::AgentId64 m_agentId;
    std::string m_tenant;
    std::int32_t m_tenantId;
    std::string m_tenantToken;
    AgentVersion m_installerVersion;
    std::int32_t m_ccsid = 367;
    std::shared_ptr<util::RuntimeConfig> m_runtimeConfig;
    std::shared_ptr<basics::container::FunctionRegistry> m_contentHandlerRegistry;
    std::shared_ptr<multiprocess::SharedMemoryManager> m_sharedMemoryManager;
    std::unique_ptr<IAgentState> m_agentState;
    std::shared_ptr<osapi::IClock> m_timeProvider;
    std::shared_ptr<osapi::ICurrentThreadCpuTime> m_currentThreadCpuTime;
    std::unique_ptr<IClusterRuntimeInfoContainer> m_clusterRuntimeInfoContainer;
    std::unique_ptr<serveridlogic::ServerIdLogic> m_serverIdLogic;
    ClusterRuntimeInfoSignal m_signalClusterRuntimeInfoChanged;
    boost::signals2::scoped_connection m_serverIdLogicReceiver;
    util::SpinLock m_lock;
    // Replaced only under m_lock; its revision is also kept apart so that readers never touch
    // a record being replaced.
    std::shared_ptr<const configuration::ClusterRuntimeInfoConfig> m_currentClusterRuntimeInfo;
    std::atomic<std::int32_t> m_clusterRuntimeInfoRevision{0};
    std::unique_ptr<ISynchronizedClock> m_clockProvider;
    bool m_logUsesClockProvider = false;
    util::String m_processGroupConfigurationDirectory;
    std::shared_ptr<util::consumption::Handler> m_consumptionHandler;
    std::shared_ptr<osapi::Info> m_osInfo;
    std::unique_ptr<osapi::Info::ContainerState> m_containerState;
    bool m_runningInContainer = false;
    std::unique_ptr<util::TaskExecutor> m_taskExecutor;
    detail::AgentModuleCollection m_modules;
    // The built-in modules, only with the server protocol; the agent keeps its own pointers so
    // that it reaches them directly.
    std::shared_ptr<module::AgentSuspensionDetectionModule> m_agentSuspensionDetectionModule;
    std::shared_ptr<module::SelfMonitoringModule> m_selfMonitoringModule;
    std::shared_ptr<module::FileUploadModule> m_fileUploadModule;
    std::shared_ptr<module::SupportArchiveUploadModule> m_supportArchiveUploadModule;
    std::shared_ptr<module::SubAgentRegistryModule> m_subAgentRegistryModule;
    std::shared_ptr<module::SelfMonitoringConsumptionMetricsModule>
        m_selfMonitoringConsumptionMetricsModule;
    // Only in an AWS Lambda function with optionEnableAwsLambdaModule.
    std::shared_ptr<module::AWSLambdaModule> m_awsLambdaModule;
    bool m_modulesInitialized = false;
    std::unique_ptr<AgentActivationState> m_activationState;
    std::unique_ptr<util::Properties> m_agentProperties;
    /// The hand-overs of content in flight; see ContentPropagationScope.
    util::InFlightGate m_contentPropagation;

    /// The caller holds m_cloudDetectionMutex.
    std::shared_ptr<const virtualization::cloud::CLOUD_DATA> getCloudData();
    /// Stops a running detection; none starts afterwards.
    void stopCloudDetection();
    std::mutex m_cloudDetectionMutex;
    /// Once set, never changed.
    std::shared_ptr<const virtualization::cloud::CLOUD_DATA> m_cloudData;
    /// Set with m_cloudData, which stays null when no detection could be installed.
    bool m_cloudDataKnown = false;
    std::shared_ptr<ICloudDetection> m_cloudDetection;
    // Worked out once at construction; the semantic name asks the cloud detection above.
    std::string m_hostDisplayName;
    std::unique_ptr<SemanticHostname> m_semanticHostname;
    // getIdentificationHostName's choice, read once.
    std::mutex m_semanticHostnameChoiceMutex;
    bool m_semanticHostnameChoiceRead = false;
    bool m_useSemanticHostname = false;
    /// With debugSorbanixPathCheckNative: the background check of the agent, storage and log
    /// paths for network drives; failures to start it are logged.
    void startNetworkDriveCheck();
    std::unique_ptr<WarnWhenOnNetwork> m_warnWhenOnNetwork;
    std::shared_ptr<MetricsDelayer> m_metricsDelayer;
    std::unique_ptr<ConcurrentCachedStrings> m_cachedStrings;
    // Its change callback calls the agent: declared last, it is destroyed first.
    std::unique_ptr<configuration::ConfigFromServer> m_configFromServer;
    bool m_debugProcessGroupIdAtSetUp = false;
    // Outlives the messaging it made: the destructor removes the messaging first.
    std::unique_ptr<TimerFactory> m_timerFactory;
    // Its configuration may hold the dispatcher: destroyed before the messaging.
    std::unique_ptr<util::sto::Trace> m_semanticTracing;

    // Resource attributes (agent/AgentResourceAttributes.cpp). Lock order: the update mutex,
    // then the state mutex; the state mutex is never held while collecting.
    /// The refresh task's registration, when the periodic refresh is on.
    void registerResourceAttributesRefresh();
    /// The body of the periodic refresh: never throws.
    void refreshResourceAttributes() noexcept;
    std::mutex m_identificationAttributesMutex;
    std::shared_ptr<const resourceattributes::ResourceAttributes> m_identificationAttributes;
    std::mutex m_identificationStorageMutex;
    std::shared_ptr<const ::resourceattributes::ResourceAttributeStorage> m_identificationStorage;
    std::mutex m_enrichmentStateMutex;
    std::shared_ptr<const resourceattributes::ResourceAttributes> m_enrichmentAttributes;
    /// The agent's clock (nanoseconds) at the end of the last collection.
    std::int64_t m_lastCollectionTimeNs = 0;
    bool m_cloudDataWasKnown = false;
    std::mutex m_enrichmentUpdateMutex;
    std::atomic<bool> m_periodicResourceAttributesRefresh{true};
    std::mutex m_enrichmentMetadataMutex;
    std::map<std::string, std::string> m_enrichmentMetadata;
    std::optional<std::uint64_t> m_enrichmentMetadataFingerprint;
    std::once_flag m_resourceAttributeCollectorOnce;
    std::unique_ptr<resourceattributes::IResourceAttributeCollector> m_resourceAttributeCollector;

protected:
    /// Run by Enlisted first in the agent's destruction, after it left the agent list, while
    /// every override is in place: no destructor has changed the object's type yet. Stops what
    /// runs the agent's virtual operations on other threads. Nothing here; the path agent
    /// shuts down.
    virtual void stopBeforeDestruction() noexcept;
    /// Fills the content handler registry: in a DEFAULT process and a companion, after the
    /// modules and before the companion's receiver listens, since a replacement companion gets
    /// the workers' backlog the moment it does. Nothing here. (Declared last, so that the
    /// operations above keep their slots.)
    virtual void registerContentHandlers();

private:
    template <class T>
    friend class Enlisted;
    /// Only Enlisted can name it, so only Enlisted can override completeType below: every
    /// other class derived from Agent stays abstract and cannot be made by itself.
    struct EnlistedKey {
        explicit EnlistedKey() = default;
    };
    virtual void completeType(EnlistedKey key) noexcept = 0;
    /// The agent's place in the process's agent list, which the fork handlers walk: Enlisted's
    /// one member, so it is taken once the most-derived constructor has finished and given up
    /// before the most-derived destructor takes anything apart.
    class ListMembership {
    public:
        explicit ListMembership(Agent& agent);
        ~ListMembership();
        /// Leaves the list and stops the agent's threads (stopBeforeDestruction); once only.
        void end() noexcept;
        ListMembership(const ListMembership&) = delete;
        ListMembership& operator=(const ListMembership&) = delete;

    private:
        Agent& m_agent;
        bool m_ended = false;
    };
};

/// An agent of type T (Agent or a class derived from it) as it must be made: on the heap
/// (makeAgent below, or new) or in place. A fork on another thread runs the fork handlers of
/// every agent in the process's list; an Enlisted agent is in it only while the whole of T
/// exists, so no handler reaches a part not yet made or already destroyed.
template <class T>
class Enlisted final : public T {
public:
    using T::T;
    ~Enlisted() override { m_membership.end(); }

private:
    void completeType(Agent::EnlistedKey /*key*/) noexcept override {}
    Agent::ListMembership m_membership{*this};
};

template <class T, class... Arguments>
std::unique_ptr<T> makeAgent(Arguments&&... arguments)
{
    return std::make_unique<Enlisted<T>>(std::forward<Arguments>(arguments)...);
}

/// Copies the default file (name with its leading "/") from the defaults directory into the
/// target directory unless the target has one already; a missing source is silent, other
/// failures are logged as warnings.
void copyDefaultConfigurationFile(util::Log* log, apr_pool_t* pool, const std::string& defaults,
                                  const std::string& target, const std::string& name) noexcept;

} // namespace agent
