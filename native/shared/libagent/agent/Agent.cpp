#include <agent/Agent.h>

#include <agent/AgentMonitoringMode.h>
#include <agent/ContainerState.h>
#include <agent/DefaultAgentState.h>
#include <agent/AgentActivationState.h>
#include <agent/StandardIdentificationMessageFactory.h>
#include <agent/communication/AutosensorStatisticsMessageFactory.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/communication/Messaging.h>
#include <agent/communication/PathStatisticsMessageFactory.h>
#include <agent/communication/TenantCredentials.h>
#include <agent/module/AgentSuspensionDetectionModule.h>
#include <agent/module/FileUploadModule.h>
#include <agent/module/SelfMonitoringConsumptionMetricsModule.h>
#include <agent/module/SelfMonitoringModule.h>
#include <agent/module/SubAgentRegistryModule.h>
#include <agent/module/SupportArchiveUploadModule.h>
#include <agent/multiprocess/SharedAgentState.h>

#include <agent/Configuration.h>
#include <osapi/CurrentThreadCpuTime.h>
#include <osapi/IClock.h>
#include <osapi/SystemIdentity.h>
#include <osapi/clocks/ClockChoice.h>
#include <util/AgentLog.h>
#include <util/AprPool.h>
#include <util/AssertionErrorException.h>
#include <util/Environment.h>
#include <util/IClockProvider.h>
#include <util/IllegalArgumentException.h>
#include <util/RuntimeConfig.h>
#include <util/TaskExecutor.h>
#include <util/consumption/Handler.h>

#include <fmt/format.h>

#include <dlfcn.h>
#include <sys/time.h>
#include <unistd.h>

namespace agent {

namespace {

const std::shared_ptr<util::AgentLog>& requireLog(const std::shared_ptr<util::AgentLog>& log)
{
    if (log == nullptr) {
        UTIL_THROW(util::IllegalArgumentException("log != nullptr"));
    }
    return log;
}

std::uint64_t millisecondsSinceEpoch() noexcept
{
    timeval now{};
    gettimeofday(&now, nullptr);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000U +
           static_cast<std::uint64_t>(now.tv_usec) / 1000U;
}

bool protocolSwitchedOff(const Configuration* configuration)
{
    if (configuration != nullptr && configuration->useSpanProtocol()) {
        return true;
    }
    // Read only while the configuration leaves the protocol on.
    return util::getenv("ZQ_INTERNAL_DISABLE_SORBANIX_PROTOCOL") != nullptr;
}

} // namespace

AgentDependenciesInitializer::AgentDependenciesInitializer()
    : m_libraries(::communication::initializeLibrary())
{
}

AgentDependenciesInitializer::~AgentDependenciesInitializer() = default;

Agent::Agent(const AgentDependencies& dependencies, const AgentSettings& settings)
    : m_pool(std::make_unique<util::AprPool>()), m_log(requireLog(dependencies.log)),
      m_settings(settings), m_configuration(dependencies.configuration),
      m_usesProtocol(!protocolSwitchedOff(m_configuration.get())),
      m_startTime(millisecondsSinceEpoch()),
      m_agentType(m_configuration != nullptr
                      ? static_cast<std::int32_t>(m_configuration->baseValues.agentType)
                      : 0),
      m_processGroupIdResult(m_configuration != nullptr
                                 ? m_configuration->processGroupIdResult
                                 : std::shared_ptr<::ProcessGroupIdResult>{}),
      m_agentId(false),
      m_tenant(sanitizeTenant(m_configuration != nullptr ? m_configuration->tenant.c_str() : "")),
      m_tenantId(computeTenantId(m_tenant)),
      m_tenantToken(m_configuration != nullptr ? m_configuration->tenantToken.c_str() : ""),
      m_runtimeConfig(m_configuration != nullptr && m_configuration->getRuntimeConfig() != nullptr
                          ? m_configuration->getRuntimeConfig()
                          : std::make_shared<util::RuntimeConfig>()),
      m_sharedMemoryManager(dependencies.sharedMemoryManager),
      m_timeProvider(dependencies.timeProvider),
      m_currentThreadCpuTime(dependencies.currentThreadCpuTime),
      m_osInfo(std::make_shared<osapi::Info>(
          m_log.get(), m_runtimeConfig->registerInteger(osapi::InfoBase::DEBUG_BITS_PROPERTY, 0))),
      m_taskExecutor(std::make_unique<util::TaskExecutor>(m_log.get())), m_modules(m_log)
{
    m_agentTypeName = getAgentTypeName(static_cast<AgentType>(m_agentType));
    if (m_tenantToken.empty()) {
        m_tenantToken = m_tenant;
    }
    if (m_processGroupIdResult == nullptr) {
        m_processGroupIdResult = util::makeProcessGroupIdResult();
    }
    // A forking server keeps one state word for all its processes.
    if (m_settings.useCompanionWorker && m_sharedMemoryManager != nullptr) {
        m_agentState = std::make_unique<multiprocess::SharedAgentState>(*m_sharedMemoryManager);
    } else {
        m_agentState = std::make_unique<DefaultAgentState>();
    }
    m_activationState = std::make_unique<AgentActivationState>(
        m_log.get(), *m_agentState, [this](bool active) { onAgentStateChanged(active); },
        shouldCheckInstallationState());
    if (m_timeProvider == nullptr) {
        m_timeProvider = osapi::clocks::chooseBestClock(m_log.get());
    }
    if (m_currentThreadCpuTime == nullptr) {
        m_currentThreadCpuTime = std::make_shared<osapi::CurrentThreadCpuTime>(m_log.get());
    }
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
    // An absent one (without the protocol) is skipped by addModule.
    addModule(m_agentSuspensionDetectionModule);
    addModule(m_fileUploadModule);
    addModule(m_selfMonitoringConsumptionMetricsModule);
    addModule(m_selfMonitoringModule);
    addModule(m_subAgentRegistryModule);
    addModule(m_supportArchiveUploadModule);
}

Agent::~Agent()
{
    // The modules go first, so that the agent's own pointers to its built-in modules are their
    // last owners.
    m_modules.clear();
    m_taskExecutor->shutdown();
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
    return id::ClusterId{
        m_configuration != nullptr ? static_cast<std::int32_t>(m_configuration->clusterId) : -1};
}

util::IClockProvider* Agent::getClockProvider()
{
    return m_clockProvider.get();
}

std::int32_t Agent::getCcsid() const
{
    return m_ccsid;
}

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

bool Agent::isShuttingDown() const
{
    return m_shuttingDown;
}

bool Agent::isShutdownRequested() const
{
    return m_shutdownRequested;
}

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

std::string Agent::getHostGroup() const
{
    const char* hostGroup = m_processGroupIdResult->hostGroup;
    return std::string(hostGroup, strnlen(hostGroup, sizeof(m_processGroupIdResult->hostGroup)));
}

std::string Agent::getDetectedName() const
{
    return getHostName();
}

std::string Agent::getIdentificationHostName()
{
    return getHostName();
}

std::string Agent::getFaasAccountId() const
{
    return {};
}

std::shared_ptr<osmetrics::IMeasurementSupplier> Agent::getMeasurementSupplier()
{
    return {};
}

std::shared_ptr<osmetrics::IMeasurementContributor> Agent::getMeasurementContributor()
{
    return {};
}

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
    return nullptr;
}

multiprocess::MultiProcessHandler* Agent::getMultiProcessHandler()
{
    return nullptr;
}

osapi::InfoBase::ControllerExclusionFnType Agent::getContainerControllerFilter()
{
    return {};
}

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

void Agent::setUp()
{
    if (m_setUpDone) {
        return;
    }
    m_setUpDone = true;
    m_pid = static_cast<std::int32_t>(getpid());
    if (m_configuration != nullptr) {
        const auto& version = m_configuration->getInstallerVersion();
        m_installerVersion = {static_cast<std::uint32_t>(version.major),
                              static_cast<std::uint32_t>(version.minor),
                              static_cast<std::uint32_t>(version.revision), version.label};
    }
    m_containerState = createContainerState(m_log.get(), *m_osInfo, getContainerControllerFilter());
    m_runningInContainer = m_containerState != nullptr;
}

bool Agent::shouldContinueInitialization()
{
    return true;
}

bool Agent::preInitializeModules()
{
    return true;
}

bool Agent::postInitializeModules()
{
    return true;
}

void Agent::preShutdownModules() {}

void Agent::postShutdownModules() {}

void Agent::shutdownImpl()
{
    m_shuttingDown = true;
    preShutdownModules();
    m_modules.shutdown(this, true);
    postShutdownModules();
}

void Agent::onShutdownRequested()
{
    m_shuttingDown = true;
    m_modules.notifyShutdownRequested(this);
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

void Agent::afterForkInChild()
{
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

void Agent::requestShutdown()
{
    if (m_shutdownRequested) {
        return;
    }
    m_shutdownRequested = true;
    onShutdownRequested();
}

void Agent::shutdown()
{
    requestShutdown();
    shutdownImpl();
}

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

} // namespace agent
