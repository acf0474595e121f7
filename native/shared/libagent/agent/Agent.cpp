/*
 * Runs the life of one agent inside its host process. The constructors choose process-local or
 * shared-memory stores, setUp loads configuration and cached cluster data, initialize0 starts
 * messaging, tracing and modules, and shutdownImpl takes them down again in order. Server answers
 * arrive through the initial setup and the periodic requests and end in propagateConfigUpdates and
 * updateClusterRuntimeInfo, which pass them on to the runtime store, the dispatcher and the
 * signal's receivers. m_lock guards the current cluster record and m_cloudDetectionMutex the cloud
 * answer, while m_shuttingDown and m_shutdownRequested separate an orderly end from a halt.
 * Modules must be added before initializeModules.
 */
#include <agent/Agent.h>
#include <basics/container/FunctionRegistry.h>
#include <agent/CloudDetection.h>
#include <agent/AgentStateMessage.h>

#include <agent/AgentMonitoringMode.h>
#include <agent/ClusterTimeProvider.h>
#include <agent/ConcurrentCachedStrings.h>
#include <agent/ContainerState.h>
#include <agent/DefaultAgentState.h>
#include <agent/TimerFactory.h>
#include <agent/AgentActivationState.h>
#include <agent/StandardIdentificationMessageFactory.h>
#include <agent/SemanticHostname.h>
#include <agent/AgentListMembership.h>
#include <agent/WarnWhenOnNetwork.h>
#include <agent/DefaultClusterRuntimeInfoContainer.h>
#include <agent/DefaultClusterTimeContainer.h>
#include <agent/MetricsDelayerImpl.h>
#include <agent/TrustedSystemTimeClock.h>
#include <agent/communication/AutosensorStatisticsMessageFactory.h>
#include <agent/communication/BaseMessageContext.h>
#include <agent/communication/Message.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/communication/MessageContext.h>
#include <agent/communication/Messaging.h>
#include <agent/communication/PathStatisticsMessageFactory.h>
#include <agent/communication/PeriodicMessageCenter.h>
#include <agent/communication/Dispatcher.h>
#include <agent/configuration/ClusterRuntimeInfoCache.h>
#include <agent/communication/TenantCredentials.h>
#include <agent/communication/Target.h>
#include <agent/resourceattributes/EnrichmentMappings.h>
#include <communication/TransportException.h>
#include <agent/module/AWSLambdaModule.h>
#include <agent/module/AgentSuspensionDetectionModule.h>
#include <agent/module/FileUploadModule.h>
#include <agent/module/SelfMonitoringConsumptionMetricsModule.h>
#include <agent/module/SelfMonitoringModule.h>
#include <agent/module/SubAgentRegistryModule.h>
#include <agent/module/SupportArchiveUploadModule.h>
#include <agent/supportalert/SupportAlertBuilderFactory.h>
#include <agent/multiprocess/IMultiProcessHandler.h>
#include <agent/multiprocess/SharedAgentState.h>
#include <agent/multiprocess/SharedClusterRuntimeInfoContainer.h>
#include <agent/multiprocess/SharedClusterTimeContainer.h>
#include <agent/multiprocess/SharedMemoryManager.h>
#include <agent/configuration/SemanticTracingConfiguration.h>
#include <agent/serveridlogic/DefaultRandomPicker.h>
#include <agent/serveridlogic/ServerIdLogic.h>

#include <agent/Configuration.h>
#include <osapi/CurrentThreadCpuTime.h>
#include <osapi/IClock.h>
#include <osapi/SystemIdentity.h>
#include <osapi/clocks/ClockChoice.h>
#include <osapi/clocks/StdChronoSystemClock.h>
#include <util/AgentLog.h>
#include <util/AprPool.h>
#include <util/CharsetHelper.h>
#include <util/AssertionErrorException.h>
#include <util/BaseException.h>
#include <util/Environment.h>
#include <util/IClockProvider.h>
#include <util/ForkableLog.h>
#include <util/IllegalArgumentException.h>
#include <util/IllegalStateException.h>
#include <util/RuntimeConfigAfterFork.h>
#include <util/LockedScope.h>
#include <util/ProcessGroupIdResult.h>
#include <util/Properties.h>
#include <basics/random/VmGenerationCounter.h>
#include <util/RuntimeConfig.h>
#include <util/TaskExecutor.h>
#include <util/TrainingProfile.h>
#include <util/consumption/Handler.h>
#include <util/sto/Trace.h>
#include <util/thread/AgentThread.h>
#include <util/thread/AgentThreadScheduling.h>
#include <util/file/File.h>
#include <util/version/VersionInfo.h>
#include <zq/md5.h>

#include <protocols/messages/Identification.pb-c.h>
#include <protocols/messages/InitialSetupRequest.pb-c.h>
#include <protocols/messages/InitialSetupResponse.pb-c.h>
#include <protocols/messages/configuration/AgentState.pb-c.h>
#include <protocols/messages/ShutdownMessage.pb-c.h>
#include <protocols/messages/shared/ClusterRuntimeInfoRequest.pb-c.h>
#include <protocols/messages/shared/ClusterRuntimeInfoResponse.pb-c.h>
#include <protocols/messages/IdentificationRequest.pb-c.h>
#include <protocols/messages/shared/PingMessage.pb-c.h>
#include <protocols/messages/shared/PingResponse.pb-c.h>

#include <apr_file_info.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <dlfcn.h>
#include <sys/time.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <tuple>
#include <unistd.h>

namespace agent {

namespace {

// Checks the log while m_log is being initialised, so that an unusable one ends the construction
// there instead of failing at a later log line. It hands back the same reference it was given,
// which lets the check sit inside the initialiser list.
const std::shared_ptr<util::AgentLog>& requireLog(const std::shared_ptr<util::AgentLog>& log,
                                                  const AgentSettings& settings)
{
    if (log == nullptr) {
        UTIL_THROW(util::IllegalArgumentException("log != nullptr"));
    }
    // Asks for the dynamic type: a log that is not a ForkableLog passes as long as
    // requireForkableLog is off, and is refused only when the settings demand one that copes with
    // a fork.
    if (settings.requireForkableLog && dynamic_cast<util::ForkableLog*>(log.get()) == nullptr) {
        UTIL_THROW(util::AssertionErrorException(
            "Assertion \"isForkableLog\" failed. require forkable logger"));
    }
    return log;
}

// Joins the two parts of the time of day and drops what is below a millisecond: 12 s and 345678 us
// give 12000 + 345 = 12345. The seconds are widened to 64 bits before the multiplication, so a
// narrow time type cannot overflow. pinAgentLibrary also uses the address of this function to find
// the library it lives in.
std::uint64_t millisecondsSinceEpoch() noexcept
{
    timeval now{};
    gettimeofday(&now, nullptr);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000U +
           static_cast<std::uint64_t>(now.tv_usec) / 1000U;
}

using AgentStateEventRecord =
    communication::Message<Protocols__Messages__Configuration__AgentState,
                           protocols__messages__configuration__agent_state__init>;

using InitialSetupRequestRecord =
    communication::Message<Protocols__Messages__InitialSetupRequest,
                           protocols__messages__initial_setup_request__init>;
using InitialSetupResponseRecord =
    communication::Message<Protocols__Messages__InitialSetupResponse,
                           protocols__messages__initial_setup_response__init>;

using PingResponseRecord =
    communication::Message<Protocols__Messages__Shared__PingResponse,
                           protocols__messages__shared__ping_response__init>;

using ShutdownMessageRecord =
    communication::Message<Protocols__Messages__ShutdownMessage,
                           protocols__messages__shutdown_message__init>;

using ClusterRuntimeInfoRequestMessage =
    communication::Message<Protocols__Messages__Shared__ClusterRuntimeInfoRequest,
                           protocols__messages__shared__cluster_runtime_info_request__init>;

// The priority of the runtime configuration the server sends.
constexpr int RUNTIME_CONFIGURATION_PRIORITY = 1;

// The agent type of the OS agent, which keeps no cluster runtime information on disk.
constexpr std::int32_t OS_AGENT_TYPE = 4;

// A response without cluster id is reported once per process.
std::atomic<bool> g_reportMissingClusterId{true};

// Writes the map in ascending order of the ids, for the log line of updateClusterRuntimeInfo. The
// text starts as "{" with length 1, so the first entry gets no comma and each later one does; an
// empty map gives "{}".
std::string dumpSupportingCollectorsText(
    const std::map<std::int32_t, configuration::DumpSupportingCollector>& collectors)
{
    std::string text = "{";
    for (const auto& [id, collector] : collectors) {
        text += fmt::format("{}{}: {{priority: {}, uris: {}}}", text.size() > 1 ? ", " : "", id,
                            collector.priority, collector.uris);
    }
    return text + "}";
}

// Decides once, in the constructor, whether the agent talks to a server at all. A configuration
// that chooses the span protocol settles it; otherwise, and also without a configuration, the
// environment variable does. Only whether the variable comes back is tested, not its text, so a
// value of "0" switches the protocol off as well.
bool protocolSwitchedOff(const Configuration* configuration)
{
    if (configuration != nullptr && configuration->useSpanProtocol()) {
        return true;
    }
    // Read only while the configuration leaves the protocol on.
    return util::getenv("ZQ_INTERNAL_DISABLE_SORBANIX_PROTOCOL") != nullptr;
}

} // namespace

// Keeps the result of the library's initialisation in a member, which ties it to the life of this
// object. The object therefore has to live longer than whatever uses the communication library.
AgentDependenciesInitializer::AgentDependenciesInitializer()
    : m_libraries(::communication::initializeLibrary())
{
}

AgentDependenciesInitializer::~AgentDependenciesInitializer() = default;

// Does the part of the construction that the other constructor builds on, in an order set by what
// each piece needs: state before activation state, cluster container before server id logic, clock
// before clock provider. A missing configuration is allowed throughout: the agent type becomes 0,
// tenant and token start from empty text, and a fresh runtime store takes the place of the
// configuration's.
Agent::Agent(PrimaryCtorTag /*tag*/, const AgentDependencies& dependencies,
             const AgentSettings& settings)
    : m_pool(std::make_unique<util::AprPool>()), m_log(requireLog(dependencies.log, settings)),
      m_settings(settings), m_configuration(dependencies.configuration),
      m_usesProtocol(!protocolSwitchedOff(m_configuration.get())),
      m_startTime(millisecondsSinceEpoch()),
      m_agentType(m_configuration != nullptr
                      ? static_cast<std::int32_t>(m_configuration->baseValues.agentType)
                      : 0),
      m_processGroupIdResult(m_configuration != nullptr
                                 ? m_configuration->processGroupIdResult
                                 : std::shared_ptr<::ProcessGroupIdResult>{}),
      m_agentId(true),
      m_tenant(sanitizeTenant(m_configuration != nullptr ? m_configuration->tenant.c_str() : "")),
      m_tenantId(computeTenantId(m_tenant)),
      m_tenantToken(m_configuration != nullptr ? m_configuration->tenantToken.c_str() : ""),
      m_runtimeConfig(m_configuration != nullptr && m_configuration->getRuntimeConfig() != nullptr
                          ? m_configuration->getRuntimeConfig()
                          : std::make_shared<util::RuntimeConfig>()),
      m_contentHandlerRegistry(std::make_shared<basics::container::FunctionRegistry>()),
      m_sharedMemoryManager(dependencies.sharedMemoryManager),
      m_timeProvider(dependencies.timeProvider),
      m_currentThreadCpuTime(dependencies.currentThreadCpuTime),
      m_osInfo(std::make_shared<osapi::Info>(
          m_log.get(), m_runtimeConfig->registerInteger(osapi::InfoBase::DEBUG_BITS_PROPERTY, 0))),
      m_taskExecutor(std::make_unique<util::TaskExecutor>(m_log.get())), m_modules(m_log),
      m_agentProperties(std::make_unique<util::Properties>())
{
    (void)keptForTheProcessLifetime();
    // Before the agent starts any thread of its own: how they are scheduled beside the
    // application's threads.
    const util::thread::AgentThreadScheduling defaults;
    util::thread::setAgentThreadScheduling(
        {m_runtimeConfig->registerInteger("agentThreads.niceIncrement", defaults.niceIncrement)
             .get(),
         m_runtimeConfig->registerInteger("agentThreads.sliceUsec", defaults.sliceMicros).get()});
    m_agentTypeName = getAgentTypeName(static_cast<AgentType>(m_agentType));
    // A configuration that names a tenant but no token uses the sanitised tenant for both.
    // getAuthorizationHeader then builds its header from two equal parts.
    if (m_tenantToken.empty()) {
        m_tenantToken = m_tenant;
    }
    // Getters such as getOsiId and getNodeId dereference this result without a check, so it must
    // never be null once the constructor has passed this point.
    if (m_processGroupIdResult == nullptr) {
        m_processGroupIdResult = util::makeProcessGroupIdResult();
    }
    // A forking server's processes share one anonymous segment, made here, before any fork;
    // the constructor's exception leaves the agent's.
    if (m_settings.useCompanionWorker && m_sharedMemoryManager == nullptr) {
        m_sharedMemoryManager =
            std::make_shared<multiprocess::SharedMemoryManager>(0, std::string(), 0, m_log.get());
    }
    // A forking server keeps one state word for all its processes.
    if (m_settings.useCompanionWorker && m_sharedMemoryManager != nullptr) {
        m_agentState = std::make_unique<multiprocess::SharedAgentState>(*m_sharedMemoryManager);
    } else {
        m_agentState = std::make_unique<DefaultAgentState>();
    }
    // The holder refers to *m_agentState, so it is made after the state and released before it.
    // What it learns about the installation here is provisional: setUp passes the paths and the
    // host id later, together with a new answer to whether the installation is to be checked.
    m_activationState = std::make_unique<AgentActivationState>(
        m_log.get(), *m_agentState, [this](bool active) { onAgentStateChanged(active); },
        shouldCheckInstallationState());
    // A clock among the dependencies wins; the search for the best one runs only without it. This
    // has to be settled before createClockProvider below, which builds both of its variants on
    // m_timeProvider.
    if (m_timeProvider == nullptr) {
        const bool verbose =
            m_runtimeConfig->registerBoolean("debugTimeproviderV2VerboseLoggingNative", false)
                .get();
        m_timeProvider = osapi::clocks::chooseBestClock(m_log.get(), verbose, {});
    }
    if (m_currentThreadCpuTime == nullptr) {
        // The reader uses the POSIX thread clock or /proc, never the time-stamp counter; the
        // decision is still made (and logged) for the record.
        if (m_configuration != nullptr) {
            (void)decideTscUsage(m_log.get(), *m_configuration);
        }
        m_currentThreadCpuTime = std::make_shared<osapi::CurrentThreadCpuTime>(m_log.get());
    }
    // A forking server keeps one cluster runtime information for all its processes.
    if (m_settings.useCompanionWorker && m_sharedMemoryManager != nullptr) {
        m_clusterRuntimeInfoContainer =
            std::make_unique<multiprocess::SharedClusterRuntimeInfoContainer>(
                *m_sharedMemoryManager);
    } else {
        m_clusterRuntimeInfoContainer = std::make_unique<DefaultClusterRuntimeInfoContainer>();
    }
    // Takes the container as a raw pointer, so the container must exist by now. It learns of new
    // servers through the signal receiver that the public constructor connects, and of changed
    // properties through refresh in propagateConfigUpdates.
    m_serverIdLogic = std::make_unique<serveridlogic::ServerIdLogic>(
        *m_runtimeConfig, m_clusterRuntimeInfoContainer.get(),
        std::make_unique<serveridlogic::DefaultRandomPicker>());
    // An empty record rather than null: getDumpSupportingCollectors dereferences it without a
    // check and may be asked before the first server answer. updateClusterRuntimeInfo replaces it
    // only with another record, so it stays non-null.
    m_currentClusterRuntimeInfo = std::make_shared<const configuration::ClusterRuntimeInfoConfig>();
    validateConfiguration();
    // Needs the clock, the runtime store and, for a forking server, the shared segment, all of
    // which are in place only from here on.
    createClockProvider();
    // Without the protocol these pointers stay null. The rest of the class relies on that:
    // addModule skips null modules, and tryGetSelfMonitoring and getSubAgentRegistry hand the null
    // on to callers who must check for it.
    if (m_usesProtocol) {
        m_agentSuspensionDetectionModule =
            std::make_shared<module::AgentSuspensionDetectionModule>();
        m_selfMonitoringModule = std::make_shared<module::SelfMonitoringModule>();
        m_fileUploadModule = std::make_shared<module::FileUploadModule>();
        m_supportArchiveUploadModule = std::make_shared<module::SupportArchiveUploadModule>();
        m_subAgentRegistryModule = std::make_shared<module::SubAgentRegistryModule>();
        m_selfMonitoringConsumptionMetricsModule =
            std::make_shared<module::SelfMonitoringConsumptionMetricsModule>(6, 1);
    }
    // Found before the semantic host name, which takes it as an argument. getDetectedName later
    // returns this same text.
    m_hostDisplayName = getHostDisplayName(m_log.get(), m_configuration.get());
    m_semanticHostname = std::make_unique<SemanticHostname>(
        m_log, m_configuration, m_runtimeConfig, m_hostDisplayName,
        [this](std::chrono::milliseconds timeout) { return waitForCloudData(timeout); });
    m_metricsDelayer = std::make_shared<MetricsDelayerImpl>(
        m_log.get(), m_runtimeConfig->registerBoolean("debugLogMetricsDelayerNative", false),
        m_runtimeConfig->registerBoolean("debugDisableMetricsDelayerNative", false));
    // True only with a configuration whose serverless kind is something other than NONE. An agent
    // without a configuration counts as an ordinary process.
    const bool serverless =
        m_configuration != nullptr &&
        m_configuration->baseValues.serverless.kind != configuration::ServerlessKind::NONE;
    if (serverless) {
        applyServerlessDefaults();
    }
    // A snapshot-and-restore environment would restore every copy with the same id: it is
    // drawn when first needed instead.
    if (!serverless || !basics::random::isVmGenerationCounterAvailable()) {
        // Reached by each ordinary agent, and by a serverless one when no VM generation counter is
        // available. Only the pair of serverless and available counter leaves the id undrawn here.
        m_agentId.initialize();
    }
}

// Once the primary constructor is done, a throwing step here runs the destructor, which stops
// what the primary constructor started. The agent is not in the process's list yet: Enlisted
// enters it once the most-derived constructor is done.
Agent::Agent(const AgentDependencies& dependencies, const AgentSettings& settings)
    : Agent(PrimaryCtorTag{}, dependencies, settings)
{
    attachToLog();
    // The agent's own receiver, connected before setUp can load the cached cluster data and signal
    // it; connected later, it would leave the server id logic without the cached cluster id and
    // exponent until the next update. It is also why disconnectClusterRuntimeInfoReceivers treats
    // one connected slot as normal.
    m_serverIdLogicReceiver = m_signalClusterRuntimeInfoChanged.connect(
        [this](const configuration::ClusterRuntimeInfoLite& info) {
            m_serverIdLogic->setClusterInfo(info.serverIds, info.clusterId,
                                            info.virtualServerArraySizeExponent);
        });
    std::tie(m_injectionMode, m_injectionStatusText) = readInjectionStatus(m_agentType);
    createAwsLambdaModule();
    // An absent one (without the protocol) is skipped by addModule.
    addModule(m_agentSuspensionDetectionModule);
    addModule(m_fileUploadModule);
    addModule(m_selfMonitoringConsumptionMetricsModule);
    addModule(m_selfMonitoringModule);
    addModule(m_subAgentRegistryModule);
    addModule(m_supportArchiveUploadModule);
    // Set last: a step above that throws leaves the constructor before this line.
    m_joinsAgentList = true;
}

// Makes the Lambda extension module only when the configuration names AWS Lambda and the option is
// on. The false given here is just the fallback: applyServerlessDefaults, run by the primary
// constructor, has already set the option to true for a serverless agent. Otherwise
// m_awsLambdaModule stays null, and getFaasAccountId answers with empty text.
void Agent::createAwsLambdaModule()
{
    // Only an AWS Lambda function registers with the Lambda service as an extension.
    if (m_configuration == nullptr ||
        m_configuration->baseValues.serverless.kind != configuration::ServerlessKind::AWS_LAMBDA ||
        !m_runtimeConfig->registerBoolean("optionEnableAwsLambdaModule", false).get()) {
        return;
    }
    m_awsLambdaModule = std::make_shared<module::AWSLambdaModule>(
        m_log.get(), m_configuration.get(), *m_runtimeConfig, m_agentId);
    addModule(m_awsLambdaModule);
}

void Agent::attachToLog()
{
    // One line per message with milliseconds only, until the configuration's settings say
    // otherwise; a decoration its creator chose stays (the Python agent's process and thread
    // ids: forked processes share its file).
    if (m_log->getFlags() == util::AgentLog::DEFAULT_FLAGS) {
        m_log->setFlags(util::AgentLog::FLAG_MILLISECONDS);
    }
    // A log that is already configured keeps its outputs. Only an unconfigured one is given
    // standard error, so that lines written during the construction have somewhere to go.
    if (!m_log->isConfigured()) {
        try {
            m_log->initConsole(stderr);
        } catch (const util::IllegalStateException&) {
            // The console was given up for good; the file still gets the lines.
        }
    }
    // Hands the log the property rather than its present value. The listener registered next is
    // taken off again by the destructor when a process of the DEFAULT type lets go of its log.
    m_log->setProcessGroupIdDebugFlag(
        m_runtimeConfig->registerBoolean("debugProcessGroupIdNative", false));
    m_log->registerProcessGroupIdLogListener();
}

// Writes three groups into the runtime store: switches turned on, switches turned off, and
// numbers, all with priority 3, against 1 for what the server sends. It runs inside the primary
// constructor, so a property registered later with another default still reads the value from
// here. An example is optionEnableAwsLambdaModule, which createAwsLambdaModule registers with
// false and finds true.
void Agent::applyServerlessDefaults()
{
    constexpr int priority = 3;
    util::RuntimeConfig& runtime = *m_runtimeConfig;
    for (const char* name :
         {"debugDisableProcessMetricsNative", "debugDisableHostMetricsNative",
          "debugDisableContainerMetricsNative", "disableOsiInfoHardwareInformation",
          "debugCrashReportBuilderEnableSupportAlertMessageNative",
          "debugStopCloudDataDetectionNative", "optionEnableAwsLambdaModule",
          "correlation.inlineStrings", "correlation.enableV4TraceContextExtension",
          "correlation.clientIpMaskingMode"}) {
        runtime.setBoolean(name, true, priority, false);
    }
    for (const char* name :
         {"optionEnableVornV2ModuleNative", "optionSendSelfMonitoringConsumptionMetricsToServerNative",
          "debugSorbanixPathCheckNative", "correlation.enableSubPathSampling",
          "correlation.enableUrlBasedSampling", "correlation.requireSpecificServerIds"}) {
        runtime.setBoolean(name, false, priority, false);
    }
    runtime.setInteger("correlation.tagging.version", 4, priority, false);
    runtime.setInteger("correlation.pathTimeoutMs", 300000, priority, false);
    runtime.setInteger("correlation.spanStringTruncationLimit", 5242880, priority, false);
}

// Takes the agent apart so that nothing is released while something still standing points at it:
// modules, receivers, cluster container, tracing, messaging, and only then clocks, log and state.
// That last group is released in a DEFAULT process only; the other process types park it for the
// rest of the process. It works after an orderly shutdown, after a halt, and for an agent that
// never got past its constructor.
Agent::~Agent()
{
    // The modules go first, so that the agent's own pointers to its built-in modules are their
    // last owners.
    m_modules.clear();
    // Its lines go to the log file, which closes below.
    m_warnWhenOnNetwork.reset();
    // The receivers are cut off before the modules and the cluster container go, so that no signal
    // can reach into an agent that is half taken apart.
    disconnectClusterRuntimeInfoReceivers();
    m_selfMonitoringConsumptionMetricsModule.reset();
    m_subAgentRegistryModule.reset();
    m_supportArchiveUploadModule.reset();
    m_fileUploadModule.reset();
    m_selfMonitoringModule.reset();
    m_agentSuspensionDetectionModule.reset();
    m_awsLambdaModule.reset();
    releaseCachedStrings();
    m_clusterRuntimeInfoContainer.reset();
    // The semantic tracing configuration may point at the dispatcher.
    m_semanticTracing.reset();
    // requestShutdown sets this flag, and a halt does not go through Messaging::shutdown. The
    // dispatcher is therefore told once more that the agent is going, while it still exists,
    // before messaging is destroyed below.
    if (m_shutdownRequested && m_messaging != nullptr) {
        if (communication::Dispatcher* dispatcher = m_messaging->getDispatcher()) {
            (void)dispatcher->notifyAgentShuttingDown();
        }
    }
    m_messaging.reset();
    m_agentProperties.reset();
    // The process type decides who owns the rest. After a fork the clock, the clock provider, the
    // log and the state can have users outside this object, so they move to the list that lives as
    // long as the process. Only a DEFAULT process releases them here.
    if (getProcessType() != ProcessType::DEFAULT) {
        // Threads of this process, or other processes of the server, may still use these.
        keepForTheProcessLifetime(m_timeProvider);
        keepForTheProcessLifetime(std::shared_ptr<ISynchronizedClock>(std::move(m_clockProvider)));
        keepForTheProcessLifetime(m_log);
        keepForTheProcessLifetime(std::shared_ptr<IAgentState>(std::move(m_agentState)));
    } else {
        // The log may outlive the agent: it must not keep the provider that goes with it.
        if (m_logUsesClockProvider) {
            m_log->resetClockProvider();
        }
        m_clockProvider.reset();
        m_timeProvider.reset();
        m_log->detachProcessGroupIdLogListener();
        m_log->closeFile();
        // The holder refers to the state.
        m_activationState.reset();
        m_agentState.reset();
        if (m_sharedMemoryManager != nullptr) {
            // The names of the segment and of the message queue (an anonymous segment has
            // only the latter).
            m_sharedMemoryManager->remove();
        }
    }
    // After shutdownImpl this is the executor's second stop. For an agent destroyed without one it
    // is the first, and tasks must not go on using an agent that is being destroyed.
    m_taskExecutor->shutdown();
}

std::vector<std::shared_ptr<void>>& Agent::keptForTheProcessLifetime()
{
    // Released only when the process exits, before the process-wide objects made earlier that
    // the kept ones may need on their way out. The first agent's constructor makes it, on the
    // thread that creates agents: made at its first use instead, by a shutdown on any other
    // thread, it would register its exit handler under the C library's exit lock, which a fork
    // on a third thread leaves held in the child.
    static std::vector<std::shared_ptr<void>> kept;
    return kept;
}

// The mutex lets agents that are destroyed on different threads append to the one list. As
// shared_ptr<void> remembers how to destroy what it was made from, clocks, logs and states can
// share the list and are still destroyed as their own types.
void Agent::keepForTheProcessLifetime(std::shared_ptr<void> object)
{
    static std::mutex mutex;
    const std::lock_guard guard(mutex);
    keptForTheProcessLifetime().push_back(std::move(object));
}

// Called by the destructor, so nothing may escape: a failure ends as a log line.
void Agent::disconnectClusterRuntimeInfoReceivers() noexcept
{
    try {
        const std::size_t connected = m_signalClusterRuntimeInfoChanged.num_slots();
        // The agent's own receiver counts for one, so only a higher number means that somebody
        // else forgot to disconnect. The number logged includes the agent's own: two foreign
        // receivers are reported as 3 slots.
        if (connected > 1) {
            util::Log::logPrintf(m_log.get(), util::Log::LEVEL_INFO,
                                 "signalClusterRuntimeInfoChanged: %zu slot(s) still connected.",
                                 connected);
        }
        m_signalClusterRuntimeInfoChanged.disconnect_all_slots();
    } catch (const std::exception& e) {
        util::Log::logPrintf(m_log.get(), util::Log::LEVEL_INFO,
                             "signalClusterRuntimeInfoChanged: Failed to disconnected remaining "
                             "slots: %s",
                             e.what());
    }
}

util::Log* Agent::getLog()
{
    return m_log.get();
}

util::RuntimeConfig& Agent::getRuntimeConfig()
{
    return *m_runtimeConfig;
}

osapi::IClock* Agent::getTimeProvider()
{
    return m_timeProvider.get();
}

osapi::ICurrentThreadCpuTime* Agent::getCurrentThreadCpuTime()
{
    return m_currentThreadCpuTime.get();
}

// Null when the agent runs without the protocol, as the module is then not created; callers have
// to check.
util::ISelfMonitoring* Agent::tryGetSelfMonitoring()
{
    return m_selfMonitoringModule.get();
}

communication::AgentId64 Agent::getAgentId() const
{
    return m_agentId;
}

std::int32_t Agent::getTenantId() const
{
    return m_tenantId;
}

std::string Agent::getTenant() const
{
    return m_tenant;
}

std::string Agent::getTenantToken() const
{
    return m_tenantToken;
}

id::ClusterId Agent::getClusterId() const
{
    return m_clusterRuntimeInfoContainer->getClusterId();
}

util::IClockProvider* Agent::getClockProvider()
{
    return m_clockProvider.get();
}

std::int32_t Agent::getCcsid() const
{
    return m_ccsid;
}

// Asks the operating system on each call. A failed query and an empty name both become "unknown",
// so the caller never has to handle empty text.
std::string Agent::getHostName() const
{
    std::string name;
    if (!osapi::getHostName(name).isSuccess() || name.empty()) {
        return "unknown";
    }
    return name;
}

AgentVersion Agent::getAgentVersion() const
{
    return ownAgentVersion();
}

std::uint64_t Agent::getCommunicationOsiId() const
{
    return getOsiId();
}

std::string Agent::getAuthorizationHeader() const
{
    return communication::basicAuthorization(getTenant(), getTenantToken());
}

bool Agent::usesSorbanixProtocol() const
{
    return m_usesProtocol;
}

// Null in two cases: before initialize0 has set up messaging, or for good without the protocol,
// and when messaging has no dispatcher. Code that can run during set-up, such as
// updateClusterRuntimeInfo, uses this form and skips the dispatcher's part.
communication::Dispatcher* Agent::tryGetDispatcher()
{
    return m_messaging != nullptr ? m_messaging->getDispatcher() : nullptr;
}

Configuration* Agent::getConfiguration()
{
    return m_configuration.get();
}

module::FileUploadModule* Agent::getFileUploadModule()
{
    return m_fileUploadModule.get();
}

util::TaskExecutor* Agent::getTaskExecutor()
{
    return m_taskExecutor.get();
}

// True from the start of either end, the orderly shutdownImpl or the halt in onShutdownRequested.
// Callbacks test the same flag so that they do nothing more once the end has begun.
bool Agent::isShuttingDown() const
{
    return m_shuttingDown;
}

// True only after requestShutdown, which halts the agent instead of closing it in order. An
// orderly shutdown by itself leaves this false.
bool Agent::isShutdownRequested() const
{
    return m_shutdownRequested;
}

// Empty until setUp has run, and also afterwards if creating the handler failed there, because
// that failure is only logged.
std::shared_ptr<util::consumption::Handler> Agent::getConsumptionHandler()
{
    return m_consumptionHandler;
}

std::uint64_t Agent::getOsiId() const
{
    return m_processGroupIdResult->hostId;
}

communication::PeriodicMessageCenter* Agent::tryGetPeriodicMessageCenter()
{
    return m_messaging != nullptr ? m_messaging->getPeriodicMessageCenter() : nullptr;
}

// False until the provider has its time reference. With cluster time that takes an answer from a
// server, so callers must be ready for a no early in the agent's life.
bool Agent::isClusterTimeAvailable() const
{
    return m_clockProvider != nullptr && m_clockProvider->isSynchronized();
}

std::uint64_t Agent::getProcessGroupInstanceId() const
{
    return m_processGroupIdResult->groupInstanceId;
}

std::uint64_t Agent::getProcessGroupId() const
{
    return m_processGroupIdResult->groupId;
}

::ProcessGroupIdResult* Agent::getProcessGroupIdResult()
{
    return m_processGroupIdResult.get();
}

osapi::Info* Agent::getOsInfo()
{
    return m_osInfo.get();
}

std::shared_ptr<osapi::Info> Agent::getOsInfoShared()
{
    return m_osInfo;
}

// Null before setUp and in a process outside a container. isRunningInContainer is derived from the
// same pointer.
osapi::Info::ContainerState* Agent::getContainerState()
{
    return m_containerState.get();
}

std::int32_t Agent::getOsiTypeCode() const
{
    return 0;
}

bool Agent::isOsAgentCommunicationEnabled() const
{
    return !isStandalone() && usesSorbanixProtocol();
}

bool Agent::isStandalone() const
{
    return false;
}

bool Agent::isCloudNativeDeployment() const
{
    return false;
}

bool Agent::isRunningInContainer() const
{
    return m_runningInContainer;
}

const AgentSettings& Agent::getAgentSettings() const
{
    return m_settings;
}

apr_pool_t* Agent::getAprPool()
{
    return getModuleRegistry();
}

apr_pool_t* Agent::getModuleRegistry() noexcept
{
    return m_pool->get();
}

std::int32_t Agent::getAgentType() const
{
    return m_agentType;
}

AgentVersion Agent::getInstallerVersion() const
{
    return m_installerVersion;
}

// The number that setUp stored, not a fresh query. Before setUp it says nothing about the process.
std::int32_t Agent::getPid() const
{
    return m_pid;
}

std::uint64_t Agent::getStartupTime() const
{
    return m_startTime;
}

std::uint64_t Agent::getNodeId() const
{
    return m_processGroupIdResult->nodeId;
}

std::int32_t Agent::getInjectionMode() const
{
    return m_injectionMode;
}

// The group name sits in an array of fixed size. Bounding the length by the size of that array
// keeps the read inside it even when the name fills it to the last byte and leaves no room for a
// NUL.
std::string Agent::getHostGroup() const
{
    const char* hostGroup = m_processGroupIdResult->hostGroup;
    return std::string(hostGroup, strnlen(hostGroup, sizeof(m_processGroupIdResult->hostGroup)));
}

std::string Agent::getDetectedName() const
{
    return m_hostDisplayName;
}

// Picks between the semantic host name and the plain one. The property behind the choice is read
// once, by whichever thread comes first, and then kept: a later change of the property does not
// change the name under which this agent introduces itself.
std::string Agent::getIdentificationHostName()
{
    {
        const std::lock_guard lock(m_semanticHostnameChoiceMutex);
        if (!m_semanticHostnameChoiceRead) {
            m_useSemanticHostname =
                m_runtimeConfig
                    ->registerBoolean("debugEnableHostnameBasedOnSemanticDictionaryDefinitionNative",
                                      true)
                    .get();
            m_semanticHostnameChoiceRead = true;
        }
    }
    // Outside the lock on purpose: the semantic name may wait for the cloud detection through the
    // callback from the constructor, and other callers must not queue behind that. Reading the
    // choice here needs no lock, as it is written once and each caller has passed through the lock
    // above first.
    return m_useSemanticHostname ? m_semanticHostname->getHostname() : getHostName();
}

std::string Agent::getFaasAccountId() const
{
    return m_awsLambdaModule != nullptr ? m_awsLambdaModule->getAccountId() : std::string();
}

std::shared_ptr<osmetrics::IMeasurementSupplier> Agent::getMeasurementSupplier()
{
    return {};
}

std::shared_ptr<osmetrics::IMeasurementContributor> Agent::getMeasurementContributor()
{
    return {};
}

// The periodic tick times a multiplier from the runtime store, which is read on each call, so a
// new multiplier takes effect without a restart. With a tick of 10000 ms and a multiplier of 6 the
// result is 60000 ms. Without a configuration the tick is 10000 ms.
std::int64_t Agent::getOsMetricsIntervalMs() const
{
    const std::int64_t tick =
        m_configuration != nullptr ? m_configuration->periodicTaskIntervalMs.count() : 10000;
    return tick * m_runtimeConfig->registerInteger("optionOsMetricsMultiplierNative", 1).get();
}

std::shared_ptr<util::RuntimeConfig> Agent::getRuntimeConfigShared()
{
    return m_runtimeConfig;
}

std::shared_ptr<util::AgentLog> Agent::getLogShared()
{
    return m_log;
}

std::uint16_t Agent::getAgentCapabilities() const
{
    return static_cast<std::uint16_t>(getAllowedCapabilities(AgentMonitoringMode::FULL));
}

bool Agent::isSameTenantAsOsAgent() const
{
    return !isStandalone();
}

std::string Agent::getTechnologyVersion() const
{
    return m_settings.technologyVersion;
}

bool Agent::isMessagingAvailable() const
{
    return m_messaging != nullptr;
}

bool Agent::usesPathConfiguration() const
{
    return false;
}

// Null without the protocol. handleIdentification treats that as having no sub-agents to answer
// for.
module::SubAgentRegistryImpl* Agent::getSubAgentRegistry() noexcept
{
    return m_subAgentRegistryModule != nullptr ? &m_subAgentRegistryModule->getRegistry()
                                               : nullptr;
}

std::int32_t Agent::getAgentState() const
{
    return m_agentState->getState();
}

bool Agent::isActive(const char* /*apiName*/) const
{
    return getAgentState() == IAgentState::STATE_OK;
}

// Reports whether producers should hold back, and how full the fuller of two stores is. A send
// queue at 80 percent settles it alone; otherwise the message memory decides, from 50 percent on.
// A queue at 30 and memory at 60 percent give {true, 60}, a queue at 70 and memory at 40 give
// {false, 70}. Without a dispatcher the default value is returned.
util::IActiveStateProvider::BufferPressure Agent::getBufferPressure() const
{
    if (m_messaging == nullptr || m_messaging->getDispatcher() == nullptr) {
        return {};
    }
    communication::Dispatcher& dispatcher = *m_messaging->getDispatcher();
    const double queuePercent = dispatcher.getAsyncQueueFillPercent();
    if (queuePercent >= 80.0) {
        return {true, queuePercent};
    }
    const communication::MessageAllocator& allocator = dispatcher.getMessageAllocator();
    const std::uint64_t capacity = allocator.getMaxSize();
    // A capacity of 0 counts as completely full, which avoids the division and reports pressure.
    // isCommunicationCongested leaves an allocator of size 0 out of its judgement instead.
    const double allocatorPercent = capacity == 0
                                        ? 100.0
                                        : static_cast<double>(allocator.getAllocatedSize()) *
                                              100.0 / static_cast<double>(capacity);
    return {allocatorPercent >= 50.0, std::max(queuePercent, allocatorPercent)};
}

std::unique_ptr<communication::PathStatisticsMessageFactory>
Agent::createPathStatisticsMessageFactory()
{
    return std::make_unique<communication::NoopPathStatisticsMessageFactory>();
}

std::unique_ptr<communication::AutosensorStatisticsMessageFactory>
Agent::createAutosensorStatisticsMessageFactory()
{
    return std::make_unique<communication::NoopAutosensorStatisticsMessageFactory>();
}

std::unique_ptr<communication::IdentificationMessageFactory>
Agent::createIdentificationMessageFactory()
{
    return std::make_unique<StandardIdentificationMessageFactory>(*this);
}

serveridlogic::ServerIdLogic* Agent::getServerIdLogic()
{
    return m_serverIdLogic.get();
}

// Null stands for an agent that serves a single process. Several paths turn on it:
// afterForkInChild halts the child's copy, postInitialize returns at once, and
// propagateConfigUpdates has no workers to hand the configuration to.
multiprocess::IMultiProcessHandler* Agent::getMultiProcessHandler()
{
    return nullptr;
}

osapi::InfoBase::ControllerExclusionFnType Agent::getContainerControllerFilter()
{
    return {};
}

// Keeps the host from unloading the agent while its threads may still run code in it. dladdr finds
// the file that contains a function of this library, and opening that file once more raises its
// load count, so that a later dlclose by the host no longer brings the count to zero. A failure is
// logged and the agent goes on unpinned.
void Agent::pinAgentLibrary()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&millisecondsSinceEpoch), &info) == 0 ||
        info.dli_fname == nullptr) {
        util::Log::logPrintf(m_log.get(), util::Log::LEVEL_WARNING,
                             "pinning agent library failed, because could not get agent path: %s",
                             dlerror() != nullptr ? "dladdr failed" : "no path");
        return;
    }
    util::Log::logPrintf(m_log.get(), util::Log::LEVEL_FINE, "pinning agent library for '%s'",
                         info.dli_fname);
    // Never closed: the library stays loaded for the life of the process.
    if (dlopen(info.dli_fname, RTLD_NOW) == nullptr) {
        util::Log::logPrintf(m_log.get(), util::Log::LEVEL_WARNING,
                             "pinning agent library failed: '%s'", dlerror());
    }
}

// Prepares all that needs no server: the configuration directory, the stored configuration, the
// cached cluster data, the container state and the log settings. It may be called ahead of
// initialize, which then skips it. The order matters, since the stored configuration and the
// cluster cache are read from the directory made first, and the properties read further down may
// come from that stored configuration.
void Agent::setUp()
{
    if (m_setUpDone) {
        return;
    }
    // Set before the work, not after it: a step that throws is not repeated by a later call.
    m_setUpDone = true;
    m_activationState->configureInstallationChecks(
        {Configuration::getAgentStatePath().c_str(), Configuration::getHostIdPath().c_str(),
         getOsiId()},
        shouldCheckInstallationState());
    setUpProcessGroupConfigurationDirectory();
    writeAgentParametersToInProcStore();
    setUpConfigFromServer();
    if (m_usesProtocol) {
        loadClusterRuntimeInfoFromDisk();
    } else {
        // Without the protocol no server will ever deliver this information, so the container gets
        // fixed contents: no servers, and the configured cluster id or -1. It is written straight
        // into the container and not through updateClusterRuntimeInfo, so the signal's receivers
        // are not called.
        m_clusterRuntimeInfoContainer->setInfo(
            {},
            id::ClusterId(m_configuration != nullptr
                              ? static_cast<std::int32_t>(m_configuration->clusterId)
                              : -1),
            15);
    }
    // Null means that the process is not in a container. fillAgentState adds the memory figures
    // only if this is set.
    m_containerState = createContainerState(m_log.get(), *m_osInfo, getContainerControllerFilter());
    m_runningInContainer = m_containerState != nullptr;
    recheckProcessGroupId();
    // Taken before initialize0 creates the semantic tracing, which names its file after this
    // number.
    m_pid = static_cast<std::int32_t>(getpid());
    // A log that the agent's creation configured already keeps its settings.
    if (m_configuration != nullptr && !m_log->isConfigured()) {
        try {
            m_log->applySettings(m_configuration->getLogSettings());
        } catch (const std::exception& e) {
            // A console given up for good refuses to be set again; set-up goes on.
            util::Log::logPrintf(m_log.get(), util::Log::LEVEL_WARNING,
                                 "Unable to apply the log settings: %s", e.what());
        }
    }
    // -1 stands for not set. Any other value from the configuration file is written into the
    // runtime store with priority 10000, and the log says so, as it overrides what that property
    // held.
    if (m_configuration != nullptr && m_configuration->eventHubVerboseOutputBitfield != -1) {
        const auto bits = static_cast<int>(m_configuration->eventHubVerboseOutputBitfield);
        m_runtimeConfig->setInteger("eventHubVerboseOutputBitfield", bits, 10000, false);
        util::Log::logPrintf(m_log.get(), util::Log::LEVEL_INFO,
                             "Overriding eventHubVerboseOutputBitfield from zemboagentproc.conf "
                             "with %d",
                             bits);
    }
    // The handler is optional: on failure m_consumptionHandler stays empty, and createTimerFactory
    // passes the empty pointer on.
    try {
        m_consumptionHandler =
            std::make_shared<util::consumption::Handler>(*m_runtimeConfig, m_osInfo.get());
    } catch (const std::exception&) {
        util::Log::logPrintf(m_log.get(), util::Log::LEVEL_WARNING,
                             "Creation of util::consumption::Handler failed. Ignoring...");
    }
    if (shouldCheckInstallationState()) {
        (void)m_activationState->verifyInstallation();
    }
    try {
        initCommonAgentProperties();
    } catch (const std::exception& e) {
        util::Log::logPrintf(m_log.get(), util::Log::LEVEL_SEVERE, "Caught exception at %s:%i - %s",
                             __FILE__, __LINE__, e.what());
    }
    if (m_agentSuspensionDetectionModule != nullptr) {
        // A frozen function may come back on another server's watch: it introduces itself
        // again.
        m_agentSuspensionDetectionModule->addSuspensionListener(
            this, [this](std::int64_t suspendedMs) {
                // All of this is asked when the agent wakes and not when the listener is added,
                // because messaging does not exist yet during setUp. Short pauses are ignored:
                // after 4999 ms nothing is sent, after 5000 ms the identification goes out.
                if (m_messaging != nullptr && runsAsFaasFunction() && suspendedMs >= 5000) {
                    enqueueIdentificationToAllServers(std::chrono::steady_clock::now());
                }
            });
    }
}

// Adds the recurring configuration request to the message centre. The master and the workers of a
// forking server return early because initialize0 gives them no messaging. For the other process
// types missing messaging is a caller's mistake, so the call has to come after initialize0 has
// created it.
void Agent::setUpConfiguration(bool initial)
{
    const ProcessType type = getProcessType();
    if (type == ProcessType::MASTER || type == ProcessType::WORKER || !m_usesProtocol) {
        return;
    }
    if (m_messaging == nullptr) {
        UTIL_THROW(util::AssertionErrorException("Assertion \"messaging\" failed."));
    }
    communication::PeriodicMessageCenter* center = m_messaging->getPeriodicMessageCenter();
    if (m_configFromServer != nullptr && center != nullptr) {
        m_configFromServer->registerConfigurationRequestTask(*center, initial);
    }
}

// Builds the store for what the server configures, in three steps: collect paths and switches from
// the local configuration, create the store with its change callback and hooks, then load what an
// earlier run left on disk. propagateConfigUpdates is the callback through which each change
// reaches the rest of the agent.
void Agent::setUpConfigFromServer()
{
    configuration::ConfigFromServer::Paths paths;
    paths.processGroupConfigurationDirectory = getProcessGroupConfigurationDirectory().c_str();
    // Three outcomes are possible, which is why this is an optional: YES gives true, NO gives
    // false, and any other setting leaves it empty, so that the local configuration expresses no
    // wish.
    std::optional<bool> transformerOverride;
    // Without a configuration nothing says the checks may go: signatures are required.
    std::int32_t jsAgentVerificationMode = configuration::ConfigFromServer::JS_AGENT_SIGNATURE;
    if (m_configuration != nullptr) {
        // A path that cannot be detected stays empty: the kinds that need it fail on their own.
        const auto orEmpty = [](const auto& path) -> std::string {
            try {
                return path();
            } catch (const std::exception&) {
                return {};
            }
        };
        // One shared directory serves three kinds of files. It is asked for once, and if it cannot
        // be found all three paths stay empty together.
        const std::string shared =
            orEmpty([this] { return std::string(m_configuration->getSharedRuntimePath().c_str()); });
        paths.sharedJsAgentDirectory = shared;
        paths.sharedTopLevelDomainDirectory = shared;
        paths.sharedVulnerableFunctionDirectory = shared;
        paths.jsAgentCaCertificatePath = orEmpty([this] {
            return std::string(m_configuration->getHomePath().c_str()) +
                   "/agent/authorizedkeys/autoupdate/cacert.pem";
        });
        paths.defaultRuntimeConfigurationPath = orEmpty([this] {
            return m_configuration->getDefaultConfigDirectory(
                       static_cast<AgentType>(m_agentType)) +
                   "/runtimeConfiguration";
        });
        switch (m_configuration->enableOpenTelemetryIntegration) {
        case util::ThreeStateOption::NO:
            transformerOverride = false;
            break;
        case util::ThreeStateOption::YES:
            transformerOverride = true;
            break;
        default:
            break;
        }
        jsAgentVerificationMode =
            static_cast<std::int32_t>(m_configuration->getJavascriptAgentVerification());
    }
    // A set of bits naming the kinds of configuration this agent asks for. Path sampling is added
    // only for agents that use path configuration, which this class by itself denies.
    std::uint32_t kinds = m_settings.configFromServerFlags;
    if (usesPathConfiguration()) {
        kinds |= configuration::ConfigFromServer::AGENT_PATH_SAMPLING;
    }
    // A second set-up replaces the store; the old one goes first.
    m_configFromServer.reset();
    m_configFromServer = std::make_unique<configuration::ConfigFromServer>(
        m_log.get(), *m_runtimeConfig, std::move(paths), transformerOverride,
        static_cast<AgentType>(m_agentType), jsAgentVerificationMode, kinds,
        [this](configuration::ConfigFromServerStates::Changed changed,
               configuration::ConfigFromServerStates::Source source) {
            // Runs for each change the store reports, with the changed parts as bits and where
            // they came from.
            propagateConfigUpdates(changed, source);
        },
        std::make_unique<configuration::VulnerableFunctionRulesetUtil>());
    // Both hooks are in place before initFromDisk below. The request hook lets
    // fillCustomRulesetRequest add its part to an outgoing request; here that adds nothing.
    m_configFromServer->setRequestHook(
        [this](configuration::ConfigFromServer::Request& request,
               communication::MessageAllocator& allocator) {
            fillCustomRulesetRequest(request, allocator);
        });
    m_configFromServer->setResponseHook(
        [this](const communication::BaseMessageContext& /*response*/,
               configuration::ConfigFromServerStates::Source /*source*/) {
            // The ruleset's own bits are returned as the set of changes, and 0 means that the
            // ruleset did not change.
            return static_cast<configuration::ConfigFromServerStates::Changed>(
                updateCustomRuleset());
        });

    // Remembered before the stored configuration is loaded, as that may switch the property on.
    // recheckProcessGroupId compares this value with the later one to see whether the first
    // calculation ran without its debug output.
    m_debugProcessGroupIdAtSetUp =
        m_runtimeConfig->registerBoolean("debugProcessGroupIdNative", false).get();
    if (m_configuration != nullptr) {
        const auto& version = m_configuration->getInstallerVersion();
        m_installerVersion = {static_cast<std::uint32_t>(version.major),
                              static_cast<std::uint32_t>(version.minor),
                              static_cast<std::uint32_t>(version.revision), version.label};
    }
    m_configFromServer->initSupportAlerts(createSupportAlertBuilderFactory(),
                                          std::make_shared<communication::AgentId64>(getAgentId()),
                                          m_processGroupIdResult != nullptr ? getProcessGroupId() : 0);
    // With deferJsAgentInit set, the JavaScript agent's files are left out here, and initialize
    // loads them once initialize0 is through.
    m_configFromServer->initFromDisk(m_settings.deferJsAgentInit);
    onConfigFromServerLoaded();
}

// Repeats the group id calculation only for the sake of its debug output, in the case where the
// debug switch came on after the first calculation: the setting allows it, the switch was off at
// set-up, and it is on now. The second result is compared and logged but never adopted, so ids
// already handed out stay valid even when the two differ.
void Agent::recheckProcessGroupId()
{
    if (!m_settings.debugProcessGroupIdRecheck || m_debugProcessGroupIdAtSetUp ||
        !m_runtimeConfig->registerBoolean("debugProcessGroupIdNative", false).get()) {
        return;
    }
    util::Log::logPrintf(m_log.get(), util::Log::LEVEL_DEBUG,
                         "Re-running group ID calculation for debug log output...");
    const std::shared_ptr<::ProcessGroupIdResult> again = util::loadProcessGroupIdResult();
    if (again->groupInstanceId == m_processGroupIdResult->groupInstanceId) {
        return;
    }
    util::Log::logPrintf(m_log.get(), util::Log::LEVEL_WARNING,
                         "Group ID result from 2nd computation doesn't match original result.");
    util::Log::logPrintf(m_log.get(), util::Log::LEVEL_INFO, "*** original result:");
    logProcessGroupIdResult(m_log.get(), *m_processGroupIdResult);
    util::Log::logPrintf(m_log.get(), util::Log::LEVEL_INFO, "*** 2nd computation result:");
    logProcessGroupIdResult(m_log.get(), *again);
}

// Gives access to the stored runtime configuration together with its lock; propagateConfigUpdates
// shows the use, through a LockedScope. Before setUpConfigFromServer there is nothing to lock, and
// the call throws.
configuration::ConfigFromServer::RuntimeConfigurationHolder& Agent::getConfigFromServerLock()
{
    if (m_configFromServer == nullptr) {
        UTIL_THROW(util::IllegalStateException("configFromServer != nullptr"));
    }
    return m_configFromServer->getLock();
}

void Agent::fillCustomRulesetRequest(configuration::ConfigFromServer::Request& /*request*/,
                                     communication::MessageAllocator& /*allocator*/)
{
}

// Carries a configuration change into the running agent in two independent steps. A change of the
// active flag is applied first. Then, if the runtime configuration is concerned, its JSON goes to
// the worker processes, into this process's runtime store, and on to the parts that keep values
// derived from it.
void Agent::propagateConfigUpdates(configuration::ConfigFromServerStates::Changed changed,
                                   configuration::ConfigFromServerStates::Source source)
{
    if ((changed & configuration::ConfigFromServerStates::ACTIVE_STATE) != 0 &&
        m_configFromServer != nullptr) {
        const bool active = m_configFromServer->isActive();
        m_activationState->setActive(active);
        util::Log::logPrintf(m_log.get(), util::Log::LEVEL_INFO,
                             "Agent configuration updated; agent is now %sactive",
                             active ? "" : "in");
    }
    multiprocess::IMultiProcessHandler* handler = getMultiProcessHandler();
    const bool fromServer = source == configuration::ConfigFromServerStates::INITIAL_SETUP;
    // Goes on if the runtime configuration changed, or if an initial setup was answered and there
    // are workers, who get the configuration even when it is the same. A change of ACTIVE_STATE
    // alone, in an agent without a handler, ends here after the first step.
    if (!((handler != nullptr && fromServer) ||
          (changed & configuration::ConfigFromServerStates::RUNTIME_CONFIGURATION) != 0) ||
        m_configFromServer == nullptr) {
        return;
    }
    std::int64_t revision = 0;
    std::string json;
    {
        // Only the copying happens under the lock. Handing the text to other processes and parsing
        // it can take long, and readers of the configuration should not wait for that.
        const util::LockedScope<configuration::ConfigFromServer::RuntimeConfigurationHolder>
            runtime(&m_configFromServer->getLock());
        revision = runtime->revision;
        json = runtime->json;
    }
    if (util::Log::isLoggable(m_log.get(), util::Log::LEVEL_INFO)) {
        util::Log::logFormatted(m_log.get(), util::Log::LEVEL_INFO,
                                "Agent::propagateConfigUpdates {}", revision);
    }
    // Only the processes that talk to the server report a failed hand-over; in a master or a
    // worker it passes without a line.
    if (handler != nullptr && !handler->storeRuntimeConfiguration(revision, json)) {
        const ProcessType type = getProcessType();
        if (type == ProcessType::DEFAULT || type == ProcessType::COMPANION) {
            util::Log::logPrintf(m_log.get(), util::Log::LEVEL_WARNING,
                                 "Runtime configuration revision %ld size %lu couldn't be "
                                 "delegated to workers",
                                 static_cast<long>(revision),
                                 static_cast<unsigned long>(json.size()));
        }
    }
    const util::RuntimeIntegerProperty& logFileCount =
        m_runtimeConfig->registerInteger("debugLogFileCount", 5);
    // The property is live, so reading it before and after the JSON is applied shows whether this
    // update changed it. With 5 before and 8 after, the log is set to 8 files; with equal values
    // the log is left alone.
    const int fileCountBefore = logFileCount.get();
    if (m_configuration != nullptr) {
        m_configuration->readFromJSON(json, RUNTIME_CONFIGURATION_PRIORITY, false);
    }
    if (logFileCount.get() != fileCountBefore) {
        m_log->setLogFileCount(logFileCount.get());
    }
    // After readFromJSON and not before: the server id logic and the dispatcher's compression
    // settings are to be worked out from the new values.
    m_serverIdLogic->refresh();
    if (communication::Dispatcher* dispatcher = tryGetDispatcher(); dispatcher != nullptr) {
        dispatcher->updateCompressionSettings();
    }
}

// A no here makes initialize0 return false after the dispatcher has started but before the server
// tasks and the modules, and m_initialized is then not set.
bool Agent::shouldContinueInitialization()
{
    return true;
}

// The answer does not stop anything: initialize0 initialises the modules and calls
// postInitializeModules in any case, and only combines both answers into its return value.
bool Agent::preInitializeModules()
{
    return true;
}

bool Agent::postInitializeModules()
{
    return true;
}

void Agent::registerContentHandlers() {}

void Agent::preShutdownModules() {}

void Agent::postShutdownModules() {}

// The orderly end, called once by shutdown. First come the sources of new work, namely cloud
// detection, periodic messages and the companion's receivers, then the modules, the executor,
// messaging, tracing and at last the log. Each step is announced in the log when the debug switch
// is on, which shows where a shutdown hangs.
void Agent::shutdownImpl()
{
    const bool logSteps =
        m_runtimeConfig->registerBoolean("debugLogAgentShutdownNative", false).get();
    const auto step = [this, logSteps](const char* text) {
        if (logSteps) {
            util::Log::logPrintf(m_log.get(), util::Log::LEVEL_DEBUG, "%s", text);
        }
    };
    // Before anything else is stopped: from now on getCloudData starts no new detection, and a
    // time reference that arrives late no longer touches the log or the message centre's timer.
    m_shuttingDown = true;
    stopCloudDetection();
    if (m_messaging != nullptr && m_messaging->getPeriodicMessageCenter() != nullptr) {
        step("Agent::shutdownImpl: Shutting down periodic message center...");
        // With the short time-outs first: a heartbeat to a server that stopped answering ends
        // within its share of the shutdown bound, whose clock starts here.
        m_messaging->stopPeriodicMessages();
    }
    if (multiprocess::IMultiProcessHandler* handler = getMultiProcessHandler()) {
        // The companion's receivers stop before what they hand their commands to.
        step("Agent::shutdownImpl: Shutting down multi process handler...");
        handler->shutdown();
    }
    step("Agent::shutdownImpl: Call preShutdownModules...");
    preShutdownModules();
    step("Agent::shutdownImpl: Begin shutting down modules...");
    m_modules.shutdown(this, logSteps);
    step("Agent::shutdownImpl: Call postShutdownModules...");
    postShutdownModules();
    step("Agent::shutdownImpl: Shutting down task executor...");
    m_taskExecutor->shutdown();
    const ProcessType type = getProcessType();
    // Only these two process types have messaging, because initialize0 returns early for a master
    // and for a worker. The same test decides below who closes the log file.
    const bool serverFacing = type == ProcessType::DEFAULT || type == ProcessType::COMPANION;
    if (serverFacing && m_messaging != nullptr) {
        step("Agent::shutdownImpl: Shutting down messaging...");
        // The modules and the executor have stopped by now. Closing messaging earlier would take
        // the dispatcher away while they were still finishing their work.
        m_messaging->shutdown();
    }
    if (getMultiProcessHandler() != nullptr) {
        step("Agent::shutdownImpl: Deleting multi process handler...");
        destroyMultiProcessHandler();
    }
    // Workers stay silent here, and so does an agent that never finished its initialisation, for
    // which the word successful would mislead. Trouble with this line must not interrupt the
    // shutdown, hence the catch of everything.
    if (type != ProcessType::WORKER && m_initialized) {
        try {
            util::Log::logPrintf(m_log.get(), util::Log::LEVEL_INFO,
                                 "Shutdown successful processType(%s)", getProcessTypeName());
        } catch (...) {
        }
    }
    if (m_semanticTracing != nullptr) {
        step("Agent::shutdownImpl: Shutting down semantic tracing system...");
        m_semanticTracing->shutdown();
    }
    if (!serverFacing) {
        return;
    }
    step("Agent::shutdownImpl: Closing log file.");
    // The level goes down first, so that lines from threads still running are dropped before the
    // file closes.
    m_log->setFileLogLevel(util::Log::LEVEL_NONE);
    m_log->closeFile();
}

// The quick end behind requestShutdown: it closes and destroys nothing, but tells the modules, the
// executor and the dispatcher to stop. The result is the dispatcher's answer where there is one,
// and otherwise whether the executor halted; requestShutdown ignores it.
bool Agent::onShutdownRequested()
{
    m_shuttingDown = true;
    const ProcessType type = getProcessType();
    const bool serverFacing = type == ProcessType::DEFAULT || type == ProcessType::COMPANION;
    if (serverFacing) {
        // Nothing of a halted agent reaches the log any more; the file stays open, as a thread
        // may be writing into it right now.
        m_log->silence();
    }
    m_modules.notifyShutdownRequested(this);
    const bool halted = m_taskExecutor->halt();
    if (serverFacing && m_messaging != nullptr) {
        if (communication::Dispatcher* dispatcher = m_messaging->getDispatcher()) {
            return dispatcher->notifyAgentShuttingDown();
        }
    }
    return halted;
}

// Creates the cache once; a second call changes nothing. initialize0 calls it before
// registerRequestHandlers, which offers string resolution to the server only if the cache exists.
// Without a configuration the threshold is 30000 and the size a built-in default.
void Agent::createCachedStrings()
{
    if (m_cachedStrings != nullptr) {
        return;
    }
    const std::size_t size = getCachedStringsSize();
    const auto threshold = static_cast<std::int64_t>(
        m_configuration != nullptr ? m_configuration->uncachedThresholdMs : 30000);
    m_cachedStrings = std::make_unique<ConcurrentCachedStrings>(
        m_log.get(), size, threshold, m_runtimeConfig.get(),
        std::make_unique<CurrentTimeProviderApr>(), m_settings.cachedStringsOption);
    util::Log::logPrintf(m_log.get(), util::Log::LEVEL_INFO,
                         "Using ConcurrentCachedStrings for String Caching, cacheSize=%zu", size);
}

void Agent::releaseCachedStrings() noexcept
{
    m_cachedStrings.reset();
}

std::size_t Agent::getCachedStringsSize() const
{
    return m_configuration != nullptr ? m_configuration->stringCacheSize
                                      : DEFAULT_CACHED_STRINGS_SIZE;
}

bool Agent::shouldCheckInstallationState() const
{
    return false;
}

void Agent::prepareFork() {}

void Agent::afterForkInParent() {}

// Must run in the child before anything else there takes one of these locks. A lock whose owner
// did not survive the fork would otherwise never be released, and the first log line could already
// hang on the clock.
void Agent::resetLocksAfterForkInChild() noexcept
{
    // The child's only thread: locks that other threads of the parent held at the fork are
    // free now (those threads do not exist here).
    m_lock.resetAfterFork();
    // Every path start and every time stamp of a log line reads the clock under its word.
    if (m_clockProvider != nullptr) {
        m_clockProvider->resetLocksAfterFork();
    }
    // Any thread that registers or reads a property by its name takes a store's table word.
    util::resetRuntimeConfigsAfterFork();
    if (m_semanticTracing != nullptr) {
        m_semanticTracing->resetAfterFork();
    }
    // The check's threads stayed in the parent: the agent's destruction must not wait for them.
    if (m_warnWhenOnNetwork != nullptr) {
        m_warnWhenOnNetwork->afterForkInChild();
    }
}

// The locks come first, since the halt below logs and talks to the modules. Without a
// multi-process handler a forked child is not one of the agent's own processes, so its copy of the
// agent is halted and leaves the parent's work alone.
void Agent::afterForkInChild()
{
    resetLocksAfterForkInChild();
    if (getMultiProcessHandler() == nullptr) {
        requestShutdown();
    }
}

void Agent::onInitialSetupResult(std::int32_t /*status*/, const std::string& /*text*/) {}

void Agent::onAgentStateChanged(bool /*changed*/) {}

void Agent::createMultiProcessHandler() {}

void Agent::destroyMultiProcessHandler() {}

std::int32_t Agent::updateCustomRuleset()
{
    return 0;
}

void Agent::onConfigFromServerLoaded() {}

// Chooses the clock for time stamps. Cluster time needs both the protocol and a configuration that
// does not ask for system time; in all other cases the trusted system clock is used. The cluster
// offset is kept in shared memory when there is a segment and the agent is set up for forking, so
// that its processes agree on the time, and in this process otherwise.
void Agent::createClockProvider()
{
    const bool useSystemTime = m_configuration != nullptr && m_configuration->useSystemTime;
    if (!useSystemTime && m_usesProtocol) {
        std::unique_ptr<IClusterTimeContainer> container;
        if ((m_settings.requireForkableLog || m_settings.useCompanionWorker) &&
            m_sharedMemoryManager != nullptr) {
            container =
                std::make_unique<multiprocess::SharedClusterTimeContainer>(*m_sharedMemoryManager);
        } else {
            container = std::make_unique<DefaultClusterTimeContainer>();
        }
        m_clockProvider = std::make_unique<ClusterTimeProvider>(
            m_log, m_timeProvider, *m_runtimeConfig, std::move(container));
    } else {
        // Logged only when the missing protocol forces the choice; a configuration that asked for
        // system time gets what it wanted without a remark.
        if (!useSystemTime) {
            util::Log::logPrintf(m_log.get(), util::Log::LEVEL_INFO,
                                 "Not using Sorbanix protocol -> forcing use of system time "
                                 "instead of cluster time");
        }
        m_clockProvider = std::make_unique<TrustedSystemTimeClock>(
            m_timeProvider, std::make_shared<osapi::clocks::StdChronoSystemClock>());
    }
    // The trusted clock runs this at once, the cluster time provider with its first reference.
    m_clockProvider->onTimeAvailable([this] {
        // With cluster time this may run long after the construction, on the arrival of the first
        // reference. Once the shutdown has begun the log must not be given a provider that is
        // about to go.
        if (m_shuttingDown) {
            return;
        }
        util::Log::logPrintf(m_log.get(), util::Log::LEVEL_INFO,
                             "Logging in cluster time from now on");
        // The log receives a bare pointer. The flag set next makes the destructor take it back
        // before it destroys the provider.
        m_log->setClockProvider(m_clockProvider.get());
        m_logUsesClockProvider = true;
    });
}

// Hands the parts of the combined first answer to those who also handle them singly later. A
// missing part is only logged, and the agent keeps what it already has for it. A message of
// another type is refused with an exception, which runInitialSetup turns into a failed setup.
void Agent::handleInitialSetupResponse(const communication::BaseMessageContext& response)
{
    const ProtobufCMessage* content = response.getContent().get();
    if (content == nullptr ||
        content->descriptor != &protocols__messages__initial_setup_response__descriptor) {
        UTIL_THROW(util::IllegalArgumentException("not an initial setup response"));
    }
    // Allowed because the descriptor was compared above and a protobuf-c message starts with its
    // ProtobufCMessage base, so both pointers name the same address.
    const auto* setup = reinterpret_cast<const Protocols__Messages__InitialSetupResponse*>(content);
    if (m_configFromServer != nullptr) {
        if (setup->configurationresponse != nullptr) {
            // The source matters further on: propagateConfigUpdates passes a configuration from
            // the initial setup to the workers even when nothing in it changed.
            m_configFromServer->handleConfigurationResponse(
                response.forSubMessage(&setup->configurationresponse->base),
                configuration::ConfigFromServerStates::INITIAL_SETUP);
        } else {
            util::Log::logPrintf(m_log.get(), util::Log::LEVEL_WARNING,
                                 "Did not receive configuration response");
        }
    }
    if (setup->clusterruntimeinforesponse != nullptr) {
        onClusterRuntimeInfoResponse(
            response.forSubMessage(&setup->clusterruntimeinforesponse->base));
    } else {
        util::Log::logPrintf(m_log.get(), util::Log::LEVEL_WARNING,
                             "Did not receive cluster runtimeinfo response");
    }
    if (setup->clustertimeresponse != nullptr) {
        util::Log::logPrintf(m_log.get(), util::Log::LEVEL_WARNING,
                             "Ignoring unexpected cluster time response in initial setup response");
    }
}

// Wraps initialize0 so that a failure is in the log before it reaches the host. Exceptions are
// logged and thrown on, while a result of false means that the initialisation stopped early or a
// hook objected.
bool Agent::initialize()
{
    try {
        const bool result = initialize0();
        if (m_settings.deferJsAgentInit && m_configFromServer != nullptr) {
            util::Log::logPrintf(m_log.get(), util::Log::LEVEL_DEBUG,
                                 "deferred initJSAgentFromDisk");
            // The part that setUpConfigFromServer left out. It comes after initialize0 whether
            // that returned true or false, but not after an exception.
            m_configFromServer->initJSAgentFromDisk();
        }
        return result;
    } catch (const std::exception& e) {
        util::Log::logPrintf(m_log.get(), util::Log::LEVEL_SEVERE,
                             "Exception initializing agent: %s", e.what());
        throw;
    } catch (...) {
        util::Log::logPrintf(m_log.get(), util::Log::LEVEL_SEVERE,
                             "Unknown exception initializing agent!");
        throw;
    }
}

// Separates the companion from the processes that go back to the host. Without a multi-process
// handler it does nothing. Where idle answers true, its wait is over, and the process is shut down
// and ended here with status 0; where it answers false, the call returns and the host goes on.
void Agent::postInitialize()
{
    multiprocess::IMultiProcessHandler* handler = getMultiProcessHandler();
    if (handler == nullptr) {
        return;
    }
    if (m_companionStartFailed && getProcessType() == ProcessType::COMPANION) {
        // Its idle would tell the watchdog, and through it the master, that it serves.
        try {
            shutdown();
        } catch (...) {
            // The process ends all the same.
        }
        // _exit runs no exit handlers and no static destructors, so that nothing of the host's is
        // torn down by this process. What has to be written must therefore be written explicitly
        // beforehand.
        util::writeTrainingProfile();
        ::_exit(1);
    }
    // The companion waits here for its end; it never returns to the host.
    if (handler->idle()) {
        try {
            shutdown();
        } catch (...) {
            // The process ends all the same.
        }
        util::writeTrainingProfile();
        ::_exit(0);
    }
}

// A yes or no on the marks that getBufferPressure uses: a queue filled to 80 percent, or message
// memory half used. Doubling the allocated size avoids a division: 50 of 100 counts as congested,
// 49 does not. An agent without messaging is never congested, nor is memory of size 0.
bool Agent::isCommunicationCongested() const
{
    if (m_messaging == nullptr) {
        return false;
    }
    if (communication::Dispatcher* dispatcher = m_messaging->getDispatcher();
        dispatcher != nullptr && dispatcher->getAsyncQueueFillPercent() >= 80.0) {
        return true;
    }
    const communication::MessageAllocator* allocator = m_messaging->getMessageAllocator();
    return allocator != nullptr && allocator->getMaxSize() > 0 &&
           allocator->getAllocatedSize() * 2 >= allocator->getMaxSize();
}

// Brings the agent up step by step. Set-up comes first, then the split into process types, string
// cache, messaging, tracing, request handlers, dispatcher, server tasks and modules. It returns
// false if a hook stops or objects, or if the companion cannot start; m_initialized is set only on
// the ways that reach the end, and for a master or a worker.
bool Agent::initialize0()
{
    if (!m_setUpDone) {
        setUp();
        logAgentInformation();
    }
    try {
        // On failure m_ccsid keeps the value it had, which the warning names as the assumed code
        // page.
        m_ccsid = util::CharsetHelper().systemCodepage();
    } catch (const std::exception& e) {
        util::Log::logPrintf(m_log.get(), util::Log::LEVEL_WARNING,
                             "Exception determining code page - assuming %s: %s",
                             util::CharsetHelper().codepage2charset(m_ccsid).c_str(), e.what());
    }
    if (m_settings.useCompanionWorker) {
        // The handler starts itself; it may change the process type.
        createMultiProcessHandler();
    }
    // Read after the handler was created, because the handler may have made this process a master,
    // a worker or the companion. The first two are ready at this point: they get no messaging,
    // tracing or modules here, and true tells the host that all is well.
    const ProcessType type = getProcessType();
    if (type == ProcessType::MASTER || type == ProcessType::WORKER) {
        m_initialized = true;
        return true;
    }
    // Starts the cloud detection early; its answer is read when needed.
    (void)tryGetCloudData();
    createCachedStrings();
    // Messaging handed over before (setMessaging) is kept.
    if (m_usesProtocol && m_messaging == nullptr) {
        // The factory goes first because messaging is built on a reference to it, and it has to
        // live as long as messaging does. It takes the consumption handler that setUp made.
        m_timerFactory = createTimerFactory();
        m_messaging = std::make_unique<communication::Messaging>(*this, *m_timerFactory);
        // The centre's timer fires at once when cluster time arrives, so that the tasks that
        // wait for it need not wait a whole tick.
        m_clockProvider->onTimeAvailable([this] {
            // Asked when the time arrives and not when the callback is registered: by then the
            // agent may be shutting down or have no messaging any more.
            if (m_shuttingDown || m_messaging == nullptr) {
                return;
            }
            if (communication::PeriodicMessageCenter* center =
                    m_messaging->getPeriodicMessageCenter()) {
                center->startSyncEventTimer();
            }
        });
    }
    // After messaging, as tracing is given the dispatcher, and before the dispatcher starts.
    createSemanticTracing();
    if (m_messaging != nullptr) {
        // The server may put its requests into the answers of the initial setup, which runs
        // when the dispatcher first connects: the handlers must be there before it starts.
        registerRequestHandlers();
        startDispatcher();
        if (communication::PeriodicMessageCenter* center =
                m_messaging->getPeriodicMessageCenter()) {
            center->start();
        }
    } else {
        // There will be no initial setup to report, so the hook gets its result right away, with
        // the same status 3 that runInitialSetup uses for an answer that does not come.
        onInitialSetupResult(3, "Not using Sorbanix protocol");
    }
    if (!shouldContinueInitialization()) {
        return false;
    }
    if (m_messaging != nullptr) {
        registerServerTasks();
    }
    startNetworkDriveCheck();
    const bool before = preInitializeModules();
    // Runs no matter what preInitializeModules said; both answers are only joined at the end. From
    // here on addModule refuses further modules.
    initializeModules();
    const bool after = postInitializeModules();
    // Content dispatched before its handlers are in would be dropped without a trace.
    registerContentHandlers();
    if (type == ProcessType::COMPANION) {
        multiprocess::IMultiProcessHandler* handler = getMultiProcessHandler();
        if (handler != nullptr && !handler->initializeCompanion()) {
            // The handler logged what failed. Not initialised: the process must not go on as
            // a companion that no worker reaches; postInitialize ends it.
            m_companionStartFailed = true;
            return false;
        }
    }
    m_initialized = true;
    return before && after;
}

// Starts a check that warns when the agent's directories lie on a network drive. It does nothing
// when the property is off, when no configuration can name the directories, or when a check
// already exists, so a repeated initialisation does not start a second one.
void Agent::startNetworkDriveCheck()
{
    if (!m_runtimeConfig->registerBoolean("debugSorbanixPathCheckNative", true).get() ||
        m_configuration == nullptr || m_warnWhenOnNetwork != nullptr) {
        return;
    }
    std::vector<std::string> paths;
    // Reads each path on its own, so that one unknown path costs a warning and not the whole
    // check. An empty path is thrown as an exception too, which sends both kinds of failure
    // through the same message.
    const auto collect = [&](fmt::format_string<std::string> format, auto&& read) {
        try {
            std::string path = read();
            if (path.empty()) {
                UTIL_THROW(util::BaseException("not known"));
            }
            paths.push_back(std::move(path));
        } catch (const std::exception& e) {
            if (util::Log::isLoggable(m_log.get(), util::Log::LEVEL_WARNING)) {
                util::Log::logFormatted(m_log.get(), util::Log::LEVEL_WARNING, format,
                                        util::getExceptionMessage(e));
            }
        }
    };
    collect("Unable to get agent path: {}", [&] { return m_configuration->getAgentPath(); });
    collect("Unable to get datastorage path: {}",
            [&] { return std::string(m_configuration->getDataStoragePath().c_str()); });
    collect("Unable to get log path: {}",
            [&] { return std::string(m_configuration->getLogPath().c_str()); });
    if (paths.empty()) {
        return;
    }
    try {
        // The bound of 10000000 microseconds is 10 seconds. The check is built before the fork
        // handlers are held, and only the move into the member happens under them, so that a fork
        // on another thread sees either no check or a complete one.
        auto check = std::make_unique<WarnWhenOnNetwork>(
            std::move(paths), std::chrono::microseconds(10000000), m_log.get());
        // A fork on another thread hands the check to the child's fork handling.
        const std::unique_lock<std::mutex> forks = agentlist::holdForkHandlers();
        m_warnWhenOnNetwork = std::move(check);
    } catch (const std::exception& e) {
        if (util::Log::isLoggable(m_log.get(), util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(m_log.get(), util::Log::LEVEL_WARNING,
                                    "Unable to start the network drive check: {}",
                                    util::getExceptionMessage(e));
        }
    }
}

void Agent::startDispatcher()
{
    communication::Dispatcher* dispatcher = m_messaging->getDispatcher();
    if (dispatcher == nullptr) {
        return;
    }
    std::shared_ptr<const configuration::ClusterRuntimeInfoConfig> current;
    {
        // Copying the shared pointer is enough under the lock: the record is constant, and the
        // copy keeps it alive even if an update replaces it a moment later.
        const std::lock_guard guard(m_lock);
        current = m_currentClusterRuntimeInfo;
    }
    // The collectors of the cached cluster runtime information arrived before the dispatcher.
    if (current != nullptr && !current->collectors.empty()) {
        // updateClusterRuntimeInfo could not do this when setUp ran, as there was no dispatcher
        // yet. It must happen before start, so that the first connection attempts already know
        // these endpoints.
        dispatcher->updateEndpoints(current->collectors);
    }
    // The dispatcher hands over no connection of its own: the initial setup and the initial
    // cluster time request both go over its default connection, the one whose first contact
    // it reports here.
    dispatcher->start([this](communication::Dispatcher&,
                             ::communication::UrlAvailabilityStatus status,
                             const std::string& text) { runInitialSetup(nullptr, status, text); });
}

// Prepares the tracing configuration and then gives it to the trace object, which owns it from
// then on. Both the hub settings and the dispatcher may be null. The configuration keeps the
// dispatcher as a plain pointer, so the trace must go before messaging does.
void Agent::createSemanticTracing()
{
    communication::Dispatcher* dispatcher =
        m_messaging != nullptr ? m_messaging->getDispatcher() : nullptr;
    auto configuration = std::make_unique<configuration::SemanticTracingConfiguration>(
        m_log.get(), m_configuration != nullptr ? &m_configuration->hub : nullptr, dispatcher);
    // The Nettrace file is named after the process.
    std::string processId;
    try {
        processId = std::to_string(m_pid);
    } catch (const std::exception&) {
        processId = "<conversion-exception>";
    }
    configuration->initialize(getDumpDirectory().c_str(), std::move(processId));
    m_semanticTracing = std::make_unique<util::sto::Trace>(std::move(configuration));
}

bool Agent::runsAsFaasFunction() const
{
    return false;
}

// Queues a fresh identification for all servers without waiting for an answer. Its callers, the
// wake-up listener and the initial setup, have further work to do, so a failure ends as a warning
// here and goes no further. The time passed in serves only the elapsed milliseconds in the log.
void Agent::enqueueIdentificationToAllServers(std::chrono::steady_clock::time_point started)
{
    const auto elapsedMs = [started] {
        return static_cast<unsigned long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - started)
                                              .count());
    };
    try {
        communication::Dispatcher& dispatcher = getDispatcher2();
        communication::MessageAllocator& allocator = dispatcher.getMessageAllocator();
        // The message travels together with the allocator it came from, as it has to be freed
        // there. If a later step throws, this object frees it; after the move below that is up to
        // the dispatcher.
        communication::DispatchableUniqueMessage message(
            &createIdentificationMessageFactory()->createIdentification(allocator)->base,
            &allocator);
        communication::SendContext context;
        context.target = {4, -1};
        context.priority = 3;
        dispatcher.sendAsync(std::move(message), context, 0);
        util::Log::logPrintf(m_log.get(), util::Log::LEVEL_INFO,
                             "Enqueued identification message to all servers (%lums)",
                             elapsedMs());
    } catch (const std::exception& e) {
        util::Log::logPrintf(m_log.get(), util::Log::LEVEL_WARNING,
                             "Unable to enqueue identification message to all servers: %s (%lums)",
                             e.what(), elapsedMs());
    }
}

// Tells the dispatcher how to answer requests that come from a server: who the agent is, whether
// it is alive, and what a cached string stands for. It needs messaging and, for the strings, the
// cache made earlier in initialize0.
void Agent::registerRequestHandlers()
{
    if (communication::Dispatcher* dispatcher = m_messaging->getDispatcher();
        dispatcher != nullptr) {
        dispatcher->registerRequestHandler(
            PROTOCOLS__DISPATCHING__CONTENT__TYPE__IDENTIFICATION,
            [this](const communication::BaseMessageContext& request,
                   communication::MessageAllocator& allocator) -> ProtobufCMessage* {
                Protocols__Messages__Identification* answer =
                    handleIdentification(request, allocator);
                // Null is passed on as null instead of taking the address of a member through a
                // null pointer; it means that this process knows no agent with the requested id.
                return answer != nullptr ? &answer->base : nullptr;
            },
            false, &protocols__messages__identification_request__descriptor);
        dispatcher->registerRequestHandler(
            PROTOCOLS__DISPATCHING__CONTENT__TYPE__PING,
            [](const communication::BaseMessageContext&,
               communication::MessageAllocator& allocator) -> ProtobufCMessage* {
                return &PingResponseRecord::create(allocator)->base;
            },
            false, &protocols__messages__shared__ping_message__descriptor);
        if (m_cachedStrings != nullptr) {
            m_cachedStrings->registerStringResolutionHandler(*dispatcher);
        }
    }
}

// Registers what the agent sends of its own accord: the question for cluster information, the
// clock synchronisation, its own state, and the refresh of resource attributes. Each request comes
// with the descriptor its answer must have, and onClusterRuntimeInfoResponse checks that once more
// for itself.
void Agent::registerServerTasks()
{
    communication::PeriodicMessageCenter* center = m_messaging->getPeriodicMessageCenter();
    if (center == nullptr) {
        return;
    }
    center->registerPeriodicRequest(
        PROTOCOLS__DISPATCHING__CONTENT__TYPE__CLUSTER_RUNTIME_INFO,
        [this](communication::MessageAllocator& allocator) {
            return createClusterRuntimeInfoRequest(allocator);
        },
        [this](const communication::BaseMessageContext& response) {
            onClusterRuntimeInfoResponse(response);
        },
        &protocols__messages__shared__cluster_runtime_info_response__descriptor, {}, {});
    m_clockProvider->registerPeriodicSyncRequests(*center);
    // The state event has to run while the agent is inactive or deactivated too, as it is the
    // message that carries the active flag; stopped along with the rest, it could never report a
    // no.
    communication::PeriodicMessageCenter::EventOptions options;
    options.toAllServers = true;
    options.runWhenInactive = true;
    options.runWhenDeactivated = true;
    center->registerPeriodicEvent(
        PROTOCOLS__DISPATCHING__CONTENT__TYPE__AGENT_STATE,
        [this](communication::MessageAllocator& allocator) -> ProtobufCMessage* {
            return &createAgentStateEvent(allocator)->base;
        },
        options);
    registerResourceAttributesRefresh();
}

// The dispatcher's report on its first contact. A status other than 0 means that no server was
// reached: the hook is told, and nothing more is tried. Otherwise the combined request is sent and
// its answer applied, and after that the clock request, the mapping request and, for a function,
// the identification follow, even if the setup itself failed.
void Agent::runInitialSetup(communication::dispatcher::ISyncConnection* connection,
                            std::int32_t status, const std::string& lastError)
{
    if (status != 0) {
        util::Log::logPrintf(m_log.get(), util::Log::LEVEL_WARNING,
                             "Unable to do initial setup because no server is reachable. Last "
                             "error: %s",
                             lastError.c_str());
        onInitialSetupResult(status, lastError);
        return;
    }
    communication::Dispatcher* dispatcher = tryGetDispatcher();
    if (dispatcher == nullptr) {
        return;
    }
    const auto started = std::chrono::steady_clock::now();
    const auto elapsedMs = [&started] {
        return static_cast<unsigned long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - started)
                                              .count());
    };
    try {
        communication::MessageAllocator& allocator = dispatcher->getMessageAllocator();
        // Owns the request while it is being filled, so that an exception in between frees it.
        // release then gives it up at the moment of sending, which avoids freeing it twice.
        communication::UnpackedMessagePointer<Protocols__Messages__InitialSetupRequest> request(
            InitialSetupRequestRecord::create(allocator));
        fillInitialSetupRequest(*request, allocator);
        communication::SendContext context;
        context.target = {3, 0};
        context.priority = 3;
        // The dispatcher owns the request from here on.
        auto response = dispatcher->sendSync<InitialSetupRequestRecord, InitialSetupResponseRecord>(
            request.release(), context, connection);
        util::Log::logPrintf(m_log.get(), util::Log::LEVEL_INFO,
                             "Successfully sent initial setup request (%lums)", elapsedMs());
        // An empty response is not an exception but still a failure, reported with status 3. The
        // success status 0 comes only after the answer was applied: an answer that
        // handleInitialSetupResponse rejects ends in the last catch and is reported with 3 as
        // well.
        if (response) {
            const communication::Target target{response->getTargetType(),
                                               response->getTargetId()};
            util::Log::logPrintf(m_log.get(), util::Log::LEVEL_INFO,
                                 "Got initial setup response (%s)", target.toString().c_str());
            handleInitialSetupResponse(*response);
            onInitialSetupResult(0, "");
        } else {
            util::Log::logPrintf(m_log.get(), util::Log::LEVEL_WARNING, "Got no response");
            onInitialSetupResult(3, "No response");
        }
    } catch (const ::communication::TransportException& e) {
        // The transport's exception has a handler of its own because only it can tell a
        // certificate problem, reported as 1, from all other trouble, reported as 3.
        util::Log::logPrintf(m_log.get(), util::Log::LEVEL_WARNING,
                             "Initial setup failed after %lums: %s", elapsedMs(), e.what());
        onInitialSetupResult(e.isCertificateFailure() ? 1 : 3, e.what());
    } catch (const std::exception& e) {
        util::Log::logPrintf(m_log.get(), util::Log::LEVEL_WARNING,
                             "Initial setup failed after %lums: %s", elapsedMs(), e.what());
        onInitialSetupResult(3, e.what());
    }
    try {
        // Has its own try block, so that a failed clock request costs a warning and not the steps
        // after it.
        m_clockProvider->sendInitialSyncRequest(*dispatcher);
    } catch (const std::exception& e) {
        util::Log::logPrintf(m_log.get(), util::Log::LEVEL_WARNING,
                             "Initial cluster time request failed: %s", e.what());
    }
    // Registered again with each initial setup; the function itself honours the disable switch.
    (void)resourceattributes::registerPeriodicAgentEnrichmentMappingsRequest(*this);
    if (runsAsFaasFunction()) {
        enqueueIdentificationToAllServers(std::chrono::steady_clock::now());
    }
}

std::unique_ptr<TimerFactory> Agent::createTimerFactory()
{
    return std::make_unique<TimerFactory>(*this, m_consumptionHandler);
}

// Puts three questions into one message, so that the first contact needs a single round trip:
// configuration, who the agent is, and cluster information. The configuration part is left out if
// setUp has not made the store.
void Agent::fillInitialSetupRequest(Protocols__Messages__InitialSetupRequest& request,
                                    communication::MessageAllocator& allocator)
{
    // Each part is the request's as soon as it is in: a later failure frees it with the request.
    if (m_configFromServer != nullptr) {
        request.configurationrequest = m_configFromServer->createConfigurationRequest(allocator);
    }
    request.identification = createIdentificationMessageFactory()->createIdentification(allocator);
    // createClusterRuntimeInfoRequest returns a pointer to the message's base, which is its first
    // member, so the cast gets back the very message it was taken from.
    request.clusterruntimeinforequest =
        reinterpret_cast<Protocols__Messages__Shared__ClusterRuntimeInfoRequest*>(
            createClusterRuntimeInfoRequest(allocator));
}

// The owning pointer frees the event if filling it fails. On success the caller gets it bare, with
// the memory still belonging to the given allocator.
Agent::AgentStateEvent* Agent::createAgentStateEvent(communication::MessageAllocator& allocator)
{
    if (m_agentState == nullptr) {
        UTIL_THROW(util::AssertionErrorException("Assertion \"state != nullptr\" failed."));
    }
    communication::UnpackedMessagePointer<AgentStateEvent> event(
        AgentStateEventRecord::create(allocator));
    fillAgentState(*event, allocator);
    return event.release();
}

void Agent::fillAgentState(AgentStateEvent& event, communication::MessageAllocator& allocator)
{
    // protobuf-c writes an optional number or flag only if its has_ field is set; without this
    // line the state would be missing from the message, even when it is true.
    event.has_active = true;
    event.active = getAgentState() == 0;
    if (m_containerState != nullptr) {
        AgentStateMessage::enrichByContainerMemory(
            m_log.get(), event, allocator,
            m_osInfo->containerMemoryLimits(m_containerState.get(), ""),
            m_osInfo->containerMemoryStats(m_containerState.get(), ""));
    }
}

// Answers the question of who an agent is, for this agent and for those it speaks for. Its own id
// gets its own identification, and any other id is looked up in the sub-agent registry; without a
// registry the result is null. A request addressed to anything other than an agent throws.
Protocols__Messages__Identification*
Agent::handleIdentification(const communication::BaseMessageContext& request,
                            communication::MessageAllocator& allocator)
{
    if (request.getTargetType() != PROTOCOLS__DISPATCHING__ENTITY__TYPE__AGENT) {
        UTIL_THROW(util::IllegalArgumentException("request.target().isAgent()"));
    }
    if (static_cast<std::uint64_t>(request.getTargetId()) == getAgentId().get()) {
        return createIdentificationMessageFactory()->createIdentification(allocator);
    }
    // The agents this process speaks for answer through the sub-agent registry.
    module::SubAgentRegistryImpl* registry = getSubAgentRegistry();
    if (registry == nullptr) {
        return nullptr;
    }
    return registry->createIdentification(
        communication::AgentId64::fromValue(static_cast<std::uint64_t>(request.getTargetId())),
        allocator);
}

// Returns a copy made under the lock, so the caller can use it freely while an update replaces the
// record.
std::map<std::int32_t, configuration::DumpSupportingCollector> Agent::getDumpSupportingCollectors()
{
    const std::lock_guard guard(m_lock);
    return m_currentClusterRuntimeInfo->dumpSupportingCollectors;
}

void Agent::onCollectorsUpdated(configuration::PrioritizedEndpoints /*collectors*/) {}

// The one place where new cluster information takes effect, whether it comes from the disk or from
// a server. The container is first, then the signal's receivers, then the dispatcher's endpoints,
// and last the record with its revision. A problem with one receiver is logged and does not keep
// the later steps from happening.
void Agent::updateClusterRuntimeInfo(configuration::ClusterRuntimeInfoConfig record)
{
    const id::ClusterId old = m_clusterRuntimeInfoContainer->getClusterId();
    id::ClusterId clusterId = old;
    // A record without an id keeps the one already known instead of wiping it out.
    if (record.clusterId) {
        clusterId = *record.clusterId;
        // -1 stands for no cluster known yet. Going from -1 to 7 is the normal first answer and
        // passes in silence; going from 7 to 9 means that the agent has changed clusters and is
        // worth a warning.
        if (old.get() != -1 && old != clusterId) {
            util::Log::logPrintf(
                m_log.get(), util::Log::LEVEL_WARNING, "Changing cluster ID from 0x%08x to 0x%08x",
                static_cast<unsigned>(old.get()), static_cast<unsigned>(clusterId.get()));
        }
    }
    // The container may keep fewer ids than it is given; the warning names the number received.
    // The signal below still carries the complete list from the record.
    if (m_clusterRuntimeInfoContainer->setInfo(record.serverIds, clusterId,
                                               record.virtualServerArraySizeExponent) ==
        IClusterRuntimeInfoContainer::SetInfoResult::Truncated) {
        util::Log::logPrintf(m_log.get(), util::Log::LEVEL_WARNING,
                             "Received too may server ids (%zu)", record.serverIds.size());
    }
    m_clusterRuntimeInfoContainer->setLiveDebuggingEndpoints(record.liveDebuggingEndpoints);
    try {
        m_signalClusterRuntimeInfoChanged(configuration::ClusterRuntimeInfoLite{
            record.serverIds, clusterId, record.virtualServerArraySizeExponent,
            record.liveDebuggingEndpoints});
    } catch (const std::exception& e) {
        util::Log::logPrintf(m_log.get(), util::Log::LEVEL_WARNING,
                             "ClusterRuntimeInfoChanged signal receiver threw exception: %s",
                             e.what());
    }
    communication::Dispatcher* dispatcher = tryGetDispatcher();
    // An empty list leaves the dispatcher with the endpoints it has. Taking it literally would
    // leave the agent with nowhere to connect.
    if (dispatcher != nullptr && !record.collectors.empty()) {
        dispatcher->updateEndpoints(record.collectors);
        onCollectorsUpdated(record.collectors);
    }
    if (util::Log::isLoggable(m_log.get(), util::Log::LEVEL_INFO)) {
        util::Log::logFormatted(
            m_log.get(), util::Log::LEVEL_INFO,
            "Cluster runtime info updated to revision {} (servers=[{:#x}]; collectors={}; dump "
            "supporting collectors={}; clusterId={:#010x}, virtualArraySizeExp={}, "
            "livedebuggingEndpoints={})",
            record.revision, fmt::join(record.serverIds, ", "), record.collectors,
            dumpSupportingCollectorsText(record.dumpSupportingCollectors),
            static_cast<std::uint32_t>(clusterId.get()), record.virtualServerArraySizeExponent,
            record.liveDebuggingEndpoints);
    }
    // Saved now because the next statement moves the record away.
    const std::int32_t revision = record.revision;
    auto replacement =
        std::make_shared<const configuration::ClusterRuntimeInfoConfig>(std::move(record));
    {
        const std::lock_guard guard(m_lock);
        // Swapping keeps the time under the lock short and leaves the old record in the local
        // pointer, whose destruction after the block may take a while.
        m_currentClusterRuntimeInfo.swap(replacement);
        // Written under the same lock as the record, so the two belong together for whoever holds
        // it. Being atomic, the number alone can also be read without the lock.
        m_clusterRuntimeInfoRevision.store(revision, std::memory_order_release);
    }
    // The old record goes outside the lock.
}

// Decides whether an answer is news before anything is touched. With revision 7 in use, another 7
// is dropped without a word, and an 8 without servers is logged and dropped, so the last good list
// stays in force. Everything else is stored on disk for the next start and then applied.
void Agent::onClusterRuntimeInfoResponse(const communication::BaseMessageContext& response)
{
    const ProtobufCMessage* content = response.getContent().get();
    if (content == nullptr ||
        content->descriptor !=
            &protocols__messages__shared__cluster_runtime_info_response__descriptor) {
        UTIL_THROW(util::IllegalArgumentException("not a cluster runtime info response"));
    }
    const auto* message =
        reinterpret_cast<const Protocols__Messages__Shared__ClusterRuntimeInfoResponse*>(content);
    configuration::ClusterRuntimeInfoConfig record;
    const bool serversFound = configuration::fillClusterRuntimeInfo(record, *message);
    const std::int32_t current = getClusterRuntimeInfoRevision();
    if (record.revision == current) {
        return;
    }
    if (!serversFound) {
        util::Log::logPrintf(m_log.get(), util::Log::LEVEL_WARNING,
                             "Received cluster runtime info revision %u contained no server list, "
                             "using last revision %u",
                             static_cast<unsigned>(record.revision),
                             static_cast<unsigned>(current));
        return;
    }
    // Stores the answer as it came, before it is applied. A disk that cannot be written costs only
    // the cache: the update itself goes on.
    if (m_agentType != OS_AGENT_TYPE) {
        try {
            configuration::storeClusterRuntimeInfo(getProcessGroupConfigurationDirectory().c_str(),
                                                   response);
        } catch (const std::exception& e) {
            util::Log::logPrintf(m_log.get(), util::Log::LEVEL_WARNING,
                                 "Failed to store cluster runtime info to disk: %s", e.what());
        }
    }
    // The test of the id comes first, so the flag is used up only by an answer that really lacks
    // one. exchange hands the old true to a single caller, even if several threads get here
    // together.
    if (!record.clusterId && g_reportMissingClusterId.exchange(false)) {
        util::Log::logPrintf(m_log.get(), util::Log::LEVEL_WARNING,
                             "Received cluster runtime info revision %u contained no cluster id",
                             static_cast<unsigned>(record.revision));
    }
    communication::Dispatcher* dispatcher = tryGetDispatcher();
    // Set before updateClusterRuntimeInfo passes the new endpoints on, so that the dispatcher
    // already knows how to treat its initial ones. An answer without this field leaves the earlier
    // decision alone.
    if (dispatcher != nullptr && message->has_ignoreinitialendpoints) {
        const bool ignore = message->ignoreinitialendpoints != 0;
        dispatcher->setIgnoreInitialEndpoints(ignore);
        util::Log::logPrintf(m_log.get(), util::Log::LEVEL_INFO, "Ignoring initial endpoints: %s",
                             ignore ? "true" : "false");
    }
    updateClusterRuntimeInfo(std::move(record));
}

// States the revision the agent holds. An answer that carries the same number is then ignored by
// onClusterRuntimeInfoResponse.
ProtobufCMessage* Agent::createClusterRuntimeInfoRequest(communication::MessageAllocator& allocator)
{
    auto* request = ClusterRuntimeInfoRequestMessage::create(allocator);
    request->revision = getClusterRuntimeInfoRevision();
    return &request->base;
}

// Gives the agent the cluster information of an earlier run before any server has answered. No
// cache, or one that cannot be read, is normal on a first start and logged as information only;
// the agent then waits for the server.
void Agent::loadClusterRuntimeInfoFromDisk()
{
    if (m_agentType == OS_AGENT_TYPE) {
        return;
    }
    try {
        const std::string directory = getProcessGroupConfigurationDirectory().c_str();
        util::Log::logPrintf(m_log.get(), util::Log::LEVEL_INFO,
                             "Loading cluster runtime info from %s",
                             configuration::clusterRuntimeInfoFilePath(directory).c_str());
        if (!configuration::hasClusterRuntimeInfo(directory)) {
            util::Log::logPrintf(
                m_log.get(), util::Log::LEVEL_INFO,
                "No on-disk cache of cluster runtime info found: %s",
                util::file::missingFileMessage(
                    configuration::clusterRuntimeInfoFilePath(directory).c_str())
                    .c_str());
            return;
        }
        configuration::ClusterRuntimeInfoConfig record;
        configuration::readClusterRuntimeInfo(record, directory);
        // Only a file of our own has revision 0; of any other only the cluster id and the
        // exponent are taken.
        if (record.revision != 0) {
            // The lists of such a file are dropped, so the container gets no servers and the
            // dispatcher's endpoints are left untouched. A file with revision 12 thus contributes
            // its cluster id and exponent and nothing else.
            record.serverIds.clear();
            record.collectors.clear();
            record.dumpSupportingCollectors.clear();
            record.liveDebuggingEndpoints.clear();
            // With 0 as the revision in use, a server answer with any other number counts as new
            // and is applied in full.
            record.revision = 0;
        }
        updateClusterRuntimeInfo(std::move(record));
    } catch (const std::exception& e) {
        util::Log::logPrintf(m_log.get(), util::Log::LEVEL_INFO,
                             "No on-disk cache of cluster runtime info found: %s", e.what());
    }
}

// Sends the container's present contents to the signal's receivers again, without asking a server.
// As the container may be shared between processes, this also brings receivers what another
// process stored there. The current record, its revision and the dispatcher stay as they are.
void Agent::redistributeClusterRuntimeInfo()
{
    if (m_clusterRuntimeInfoContainer == nullptr) {
        util::Log::logPrintf(m_log.get(), util::Log::LEVEL_WARNING,
                             "Could not redistribute cluster runtime info, data not available");
        return;
    }
    try {
        IClusterRuntimeInfoContainer::Info info = m_clusterRuntimeInfoContainer->getInfo();
        // The ids are moved out of the first structure, so the log line below has to count them in
        // this one.
        configuration::ClusterRuntimeInfoLite lite{
            std::move(info.serverIds), m_clusterRuntimeInfoContainer->getClusterId(),
            info.virtualServerArraySizeExponent,
            m_clusterRuntimeInfoContainer->getLiveDebuggingEndpoints()};
        m_signalClusterRuntimeInfoChanged(lite);
        if (util::Log::isLoggable(m_log.get(), util::Log::LEVEL_INFO)) {
            util::Log::logFormatted(
                m_log.get(), util::Log::LEVEL_INFO,
                "Redistributed cluster runtime info, cluster id: {:#010x}, "
                "exponent: {}, num servers: {}, num livedebugging endpoints: {}",
                static_cast<std::uint32_t>(lite.clusterId.get()),
                lite.virtualServerArraySizeExponent, lite.serverIds.size(),
                lite.liveDebuggingEndpoints.size());
        }
    } catch (const std::exception& e) {
        if (util::Log::isLoggable(m_log.get(), util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(m_log.get(), util::Log::LEVEL_WARNING,
                                    "RedistributeClusterRuntimeInfo signal receiver threw "
                                    "exception: {}",
                                    e.what());
        }
    }
}

// Worked out at its first use and kept once it is not empty. While the base path is still missing,
// the caller gets empty text and the next call tries again. Without a configuration it stays
// empty.
util::String Agent::getProcessGroupConfigurationDirectory()
{
    if (m_processGroupConfigurationDirectory.length() == 0 && m_configuration != nullptr) {
        try {
            m_processGroupConfigurationDirectory =
                m_configuration->getRuntimePath(getProcessGroupId());
        } catch (const std::exception&) {
            // No runtime configuration base path yet: empty, and computed again next time.
        }
    }
    return m_processGroupConfigurationDirectory;
}

util::String Agent::getDumpDirectory()
{
    return std::string(getProcessGroupConfigurationDirectory().c_str()) + "/dump";
}

// Makes sure that the directory exists and holds at least the default rule files, before setUp
// reads from it. A failure is logged with the path, and set-up goes on without it.
void Agent::setUpProcessGroupConfigurationDirectory()
{
    const std::string directory = getProcessGroupConfigurationDirectory().c_str();
    try {
        const util::AprPool pool(m_pool->get());
        Configuration::ensureDirectory(directory, pool.get());
        const std::string defaults =
            m_configuration != nullptr
                ? m_configuration->getDefaultConfigDirectory(static_cast<AgentType>(m_agentType))
                : std::string();
        copyDefaultConfigurationFile(m_log.get(), pool.get(), defaults, directory, "/eimap");
        copyDefaultConfigurationFile(m_log.get(), pool.get(), defaults, directory,
                                     "/customRuleset");
    } catch (const std::exception& e) {
        util::Log::logPrintf(m_log.get(), util::Log::LEVEL_WARNING,
                             "unable to create configuration path '%s': %s", directory.c_str(),
                             e.what());
    }
}

// Puts a default file in place only where none is readable yet. The name brings its own slash:
// target "/a/b" and name "/eimap" give "/a/b/eimap". A missing default is not an error and leaves
// no trace. Nothing escapes, so one failed copy does not prevent the next.
void copyDefaultConfigurationFile(util::Log* log, apr_pool_t* pool, const std::string& defaults,
                                  const std::string& target, const std::string& name) noexcept
{
    try {
        const std::string targetFile = target + name;
        if (util::file::isReadable(targetFile, pool)) {
            // A file the server or the OS agent placed is never overwritten.
            return;
        }
        const std::string sourceFile = defaults + name;
        if (!util::file::isReadable(sourceFile, pool)) {
            return;
        }
        // The agent reads its rules from here: never writable by group or others.
        util::file::copy(sourceFile, targetFile,
                         APR_FPROT_UREAD | APR_FPROT_UWRITE | APR_FPROT_GREAD | APR_FPROT_WREAD,
                         pool);
    } catch (const std::exception& e) {
        util::Log::logPrintf(log, util::Log::LEVEL_WARNING, "unable to copy default %s to '%s': %s",
                             name.c_str(), target.c_str(), e.what());
    } catch (...) {
        util::Log::logPrintf(log, util::Log::LEVEL_WARNING, "unable to copy default %s to '%s': %s",
                             name.c_str(), target.c_str(), "unknown error");
    }
}

// Relaxed order is enough, because the type stands for itself: no other data is handed from thread
// to thread through it.
ProcessType Agent::getProcessType() const noexcept
{
    return m_processType.load(std::memory_order_relaxed);
}

void Agent::setProcessType(ProcessType type) noexcept
{
    m_processType.store(type, std::memory_order_relaxed);
}

const char* Agent::getProcessTypeName() const noexcept
{
    return agent::getProcessTypeName(getProcessType());
}

// Halts the agent at once, for example in a forked child. The earlier state is read before the
// flag is set, so that onShutdownRequested runs only for the first request and not during an
// orderly shutdown. The flag is set in any case, and the destructor looks at it.
void Agent::requestShutdown()
{
    const bool already = m_shuttingDown || m_shutdownRequested;
    m_shutdownRequested = true;
    if (!already) {
        (void)onShutdownRequested();
    }
}

void Agent::shutdown()
{
    // A halted agent is never shut down in order, and a second shutdown does nothing.
    if (m_shuttingDown || m_shutdownRequested) {
        return;
    }
    shutdownImpl();
    // Counted after everything was told to stop: a number above 0 points to a thread that nobody
    // waited for.
    const int running = util::thread::AgentThread::getRunningThreadCount();
    if (running > 0 && util::Log::isLoggable(m_log.get(), util::Log::LEVEL_INFO)) {
        util::Log::logFormatted(m_log.get(), util::Log::LEVEL_INFO,
                                "{} AgentThread instances are still running after shutdownImpl()",
                                running);
    }
}

// Creates an empty message for fillShutdownMessage to complete. As with the state event, it is
// freed if the filling throws and belongs to the caller afterwards.
ProtobufCMessage* Agent::createShutdownMessage(communication::MessageAllocator& allocator)
{
    communication::UnpackedMessagePointer<Protocols__Messages__ShutdownMessage> message(
        ShutdownMessageRecord::create(allocator));
    fillShutdownMessage(*message, allocator);
    return &message.release()->base;
}

void Agent::fillShutdownMessage(Protocols__Messages__ShutdownMessage& /*message*/,
                                communication::MessageAllocator& /*allocator*/)
{
}

// Takes modules only until initializeModules begins. A null pointer is skipped, which lets the
// constructor add its optional modules without a test for each. A late module would never be
// initialised, so it is refused with an exception instead of being left half alive.
void Agent::addModule(const std::shared_ptr<module::Module>& module)
{
    if (module == nullptr) {
        return;
    }
    if (m_modulesInitialized) {
        if (util::Log::isLoggable(m_log.get(), util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(
                m_log.get(), util::Log::LEVEL_WARNING,
                "{}: Adding module '{}' failed because the modules have already been initialized!",
                "agent::Agent::addModule", module->getName());
        }
        UTIL_THROW(util::AssertionErrorException(
            "Assertion \"false\" failed. Failed to initialize agent module. For details see log."));
    }
    if (util::Log::isLoggable(m_log.get(), util::Log::LEVEL_INFO)) {
        util::Log::logFormatted(m_log.get(), util::Log::LEVEL_INFO, "{}: {}",
                                "agent::Agent::addModule", module->getName());
    }
    m_modules.add(module);
}

void Agent::initializeModules()
{
    // Set before the modules run their own initialisation, so that a module which tries to add
    // another one from there is refused too.
    m_modulesInitialized = true;
    m_modules.init(this);
}

std::uint32_t Agent::getProcessGroupIdResultKind() const
{
    return m_processGroupIdResult->processGroupType;
}

IAgentState* Agent::getAgentStateObject() noexcept
{
    return m_agentState.get();
}

// Has to come before initialize to have an effect on it. initialize0 then skips its whole
// messaging block, including the callback that fires the centre's timer when the time arrives.
void Agent::setMessaging(std::unique_ptr<communication::Messaging> messaging)
{
    m_messaging = std::move(messaging);
}

void Agent::setTimeProviderForTesting(std::shared_ptr<osapi::IClock> clock)
{
    m_timeProvider = std::move(clock);
}

std::string Agent::sanitizeTenant(std::string tenant)
{
    return communication::sanitizeTenant(std::move(tenant));
}

std::int32_t Agent::computeTenantId(const std::string& tenant)
{
    return communication::computeTenantHash(tenant);
}

// Never waits for the detection. The first call starts it and usually returns null; later calls
// return null until it is done. Null can also be the final answer, and callers of this method
// cannot tell the two apart.
std::shared_ptr<const virtualization::cloud::CLOUD_DATA> Agent::tryGetCloudData()
{
    const std::lock_guard lock(m_cloudDetectionMutex);
    return getCloudData();
}

// Like tryGetCloudData, but willing to wait up to the given time. If the time runs out the result
// is null, and the detection goes on for a later call.
std::shared_ptr<const virtualization::cloud::CLOUD_DATA>
Agent::waitForCloudData(std::chrono::milliseconds timeout)
{
    std::shared_ptr<ICloudDetection> running;
    {
        const std::lock_guard lock(m_cloudDetectionMutex);
        // Null together with a known answer means that nothing was detected, so waiting would be
        // pointless.
        if (auto data = getCloudData(); data != nullptr || m_cloudDataKnown) {
            return data;
        }
        // A share of its own keeps the detection alive during the wait, even if another thread
        // takes the result or stopCloudDetection lets go of it meanwhile.
        running = m_cloudDetection;
    }
    if (running == nullptr) {
        return nullptr;
    }
    // Without the lock, so that tryGetCloudData never waits behind this.
    running->waitFor(timeout);
    // Taken again because anything may have happened during the wait. getCloudData then fetches a
    // finished result or finds the one that another thread has already stored.
    const std::lock_guard lock(m_cloudDetectionMutex);
    return getCloudData();
}

// The caller must hold m_cloudDetectionMutex. One call moves the detection on by as much as is
// possible without waiting: start it, find it still running, or collect its result. Once
// m_cloudDataKnown is set, the stored answer is final and returned unchanged.
std::shared_ptr<const virtualization::cloud::CLOUD_DATA> Agent::getCloudData()
{
    // During a shutdown this returns what is known, perhaps null, and does not start a detection
    // that would then have to be stopped again.
    if (m_cloudDataKnown || m_shuttingDown) {
        return m_cloudData;
    }
    const CloudDetectionStarter starter = getCloudDetectionStarter();
    // Makes a negative answer final. The starter may supply a value that says so, otherwise the
    // answer is null; in both cases no later call tries again.
    const auto cacheNotDetected = [this, &starter] {
        m_cloudData = starter.notDetected ? starter.notDetected() : nullptr;
        m_cloudDataKnown = true;
        return m_cloudData;
    };
    if (m_runtimeConfig->registerBoolean("debugStopCloudDataDetectionNative", false).get()) {
        return cacheNotDetected();
    }
    if (m_cloudDetection == nullptr) {
        try {
            if (!starter.start) {
                throw std::runtime_error("no cloud detection installed");
            }
            // The values are taken as microseconds and turned into milliseconds. Without a
            // configuration, 3000000 becomes 3000 ms for connecting and 30000000 becomes 30000 ms
            // for the whole request.
            const auto microsToMillis = [](std::int64_t micros) {
                return std::chrono::milliseconds(micros / 1000);
            };
            const std::int64_t connect =
                m_configuration != nullptr ? m_configuration->httpConnectTimeoutMs : 3000000;
            const std::int64_t total =
                m_configuration != nullptr ? m_configuration->httpTimeoutMs : 30000000;
            m_cloudDetection = starter.start(
                m_log.get(), microsToMillis(connect), microsToMillis(total),
                m_runtimeConfig->registerBoolean("debugVirtualizationDetectionNative", false)
                    .get());
        } catch (const std::exception& e) {
            if (util::Log::isLoggable(m_log.get(), util::Log::LEVEL_WARNING)) {
                util::Log::logFormatted(m_log.get(), util::Log::LEVEL_WARNING,
                                        "Exception when creating CloudDetectionSingleThread thread: {}",
                                        util::getExceptionMessage(e));
            }
            return cacheNotDetected();
        } catch (...) {
            if (util::Log::isLoggable(m_log.get(), util::Log::LEVEL_WARNING)) {
                util::Log::logFormatted(m_log.get(), util::Log::LEVEL_WARNING,
                                        "Unknown exception when creating CloudDetectionSingleThread");
            }
            return cacheNotDetected();
        }
        // A starter may also decline by returning nothing, which counts as not detected, just like
        // an exception.
        if (m_cloudDetection == nullptr) {
            return cacheNotDetected();
        }
    }
    // Still running: this null is not stored, so the next call asks again.
    if (!m_cloudDetection->isDone()) {
        return nullptr;
    }
    m_cloudData = m_cloudDetection->getResult();
    m_cloudDataKnown = true;
    // The detection has served its purpose. A thread in waitForCloudData may still hold its own
    // share, and then the object goes when that thread is done.
    m_cloudDetection.reset();
    return m_cloudData;
}

// shutdownImpl sets m_shuttingDown before it calls this, so getCloudData cannot start a new
// detection afterwards. The pointer is moved out under the lock, and the member is empty at once
// for any caller that comes next.
void Agent::stopCloudDetection()
{
    std::shared_ptr<ICloudDetection> running;
    {
        const std::lock_guard lock(m_cloudDetectionMutex);
        running = std::move(m_cloudDetection);
    }
    // Its destructor stops the transfers and joins, outside the lock.
    running.reset();
}

} // namespace agent
