#pragma once

#include <agent/AgentSettings.h>
#include <agent/IAgentModule.h>
#include <agent/ProcessType.h>
#include <agent/detail/AgentModuleCollection.h>
#include <communication/LibraryInitialization.h>
#include <util/IAgentStateProvider.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace agent {
class AgentActivationState;
class Configuration;
class IAgentState;
} // namespace agent

namespace agent::communication {
class AutosensorStatisticsMessageFactory;
class IdentificationMessageFactory;
class Messaging;
class PathStatisticsMessageFactory;
} // namespace agent::communication

namespace agent::module {
class AgentSuspensionDetectionModule;
class FileUploadModule;
class SelfMonitoringConsumptionMetricsModule;
class SelfMonitoringModule;
class SubAgentRegistryImpl;
class SubAgentRegistryModule;
class SupportArchiveUploadModule;
} // namespace agent::module

namespace agent::multiprocess {
class MultiProcessHandler;
class SharedMemoryManager;
} // namespace agent::multiprocess

namespace agent::serveridlogic {
class ServerIdLogic;
}

namespace util {
class AprPool;
class TaskExecutor;
} // namespace util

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

    /// Throws util::IllegalArgumentException "log != nullptr" without a log.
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
    apr_pool_t* getAprPool() override;
    std::int32_t getAgentType() const override;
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
    bool isSameTenantAsOsAgent() const override;
    std::string getTechnologyVersion() const override;
    bool isMessagingAvailable() const override;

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
    virtual multiprocess::MultiProcessHandler* getMultiProcessHandler();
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
    /// Marks the agent shutting down and tells the modules.
    virtual void onShutdownRequested();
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

    ProcessType getProcessType() const noexcept;
    void setProcessType(ProcessType type) noexcept;
    const char* getProcessTypeName() const noexcept;

    /// Switches the agent off (once): sets the flag and calls onShutdownRequested.
    void requestShutdown();
    /// Requests the shutdown, then runs shutdownImpl.
    void shutdown();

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

    /// Hands the agent its link to the server (owned from then on; null removes it).
    void setMessaging(std::unique_ptr<communication::Messaging> messaging);
    void setTimeProviderForTesting(std::shared_ptr<osapi::IClock> clock);

    /// The tenant text as the agent keeps it: every byte above 0x7F becomes "?".
    static std::string sanitizeTenant(std::string tenant);
    /// The 32-bit id of a tenant: the XOR of the four big-endian words of its MD5 digest; 0
    /// for an empty tenant.
    static std::int32_t computeTenantId(const std::string& tenant);

protected:
    detail::AgentModuleCollection& getModuleCollection() noexcept { return m_modules; }

private:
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
    bool m_initialized = false;
    bool m_shutdownRequested = false;
    bool m_shuttingDown = false;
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
    std::shared_ptr<multiprocess::SharedMemoryManager> m_sharedMemoryManager;
    std::unique_ptr<IAgentState> m_agentState;
    std::shared_ptr<osapi::IClock> m_timeProvider;
    std::shared_ptr<osapi::ICurrentThreadCpuTime> m_currentThreadCpuTime;
    std::unique_ptr<util::IClockProvider> m_clockProvider;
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
    bool m_modulesInitialized = false;
    std::unique_ptr<AgentActivationState> m_activationState;
};

} // namespace agent
