#pragma once

#include <agent/AgentType.h>
#include <agent/configuration/AgentMonitoringConfiguration.h>
#include <agent/configuration/AgentPathSamplingConfiguration.h>
#include <agent/configuration/CodeModuleMetricSubscriptionsData.h>
#include <agent/configuration/ConfigFromServerStates.h>
#include <agent/configuration/VulnerableFunctionRulesetUtil.h>
#include <util/MutexWithPool.h>
#include <util/RuntimeProperty.h>
#include <util/SpinLock.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

struct Protocols__Messages__Configuration__ConfigurationRequest;
struct Protocols__Messages__Configuration__ConfigurationResponse;

namespace util {
class Log;
class RuntimeConfig;
} // namespace util

namespace agent::communication {
class BaseMessageContext;
class MessageAllocator;
class PeriodicMessageCenter;
} // namespace agent::communication

namespace agent::configuration {

/// Keeps the configurations the server sends, each kind with its revision, and tells the agent
/// through one callback which kinds a load or a response changed. So far it holds the runtime
/// configuration's revision and text, the agent monitoring configuration, the active state and
/// the disablement reason; it builds the configuration request and registers it with the
/// periodic message centre. The other kinds' holders, loads and updates come with their own code.
///
/// No lock of its own: loads, responses and requests are run one at a time by their callers;
/// readers on other threads take the holder's lock.
class ConfigFromServer {
public:
    /// The kinds an agent uses (bits of the enabled-kinds mask).
    enum ConfigKind : std::uint32_t {
        UEM = 0x001,
        MOBILE_RUM = 0x002,
        TOPLEVEL_DOMAINS = 0x008,
        JS_AGENT = 0x010,
        CODE_MODULE_METRIC_SUBSCRIPTIONS = 0x020,
        AGENT_MONITORING = 0x040,
        VULNERABLE_FUNCTIONS = 0x080,
        AGENT_PATH_SAMPLING = 0x100,
    };

    /// The directories of the disk caches.
    struct Paths {
        std::string processGroupConfigurationDirectory;
        std::string sharedJsAgentDirectory;
        std::string sharedTopLevelDomainDirectory;
        std::string sharedVulnerableFunctionDirectory;
        std::string jsAgentCaCertificatePath;
        std::string defaultRuntimeConfigurationPath;
    };

    /// The runtime configuration as last received: read and written under its own mutex.
    struct RuntimeConfigurationHolder : util::MutexWithPool {
        std::int64_t revision = 0;
        std::string json;
    };

    using ChangeCallback =
        std::function<void(ConfigFromServerStates::Changed, ConfigFromServerStates::Source)>;
    using Request = Protocols__Messages__Configuration__ConfigurationRequest;
    using Response = Protocols__Messages__Configuration__ConfigurationResponse;
    using RequestHook = std::function<void(Request&, communication::MessageAllocator&)>;
    using ResponseHook = std::function<ConfigFromServerStates::Changed(
        const communication::BaseMessageContext&, ConfigFromServerStates::Source)>;

    /// Registers its runtime properties and creates the holders of the enabled kinds; loads
    /// nothing. The log must outlive the object.
    ConfigFromServer(util::Log* log, util::RuntimeConfig& runtimeConfig, Paths paths,
                     std::optional<bool> transformerOverride, AgentType agentType,
                     std::int32_t jsAgentVerificationMode, std::uint32_t enabledKinds,
                     ChangeCallback changeCallback,
                     std::unique_ptr<VulnerableFunctionRulesetUtil> vulnerableFunctionRulesetUtil);
    ~ConfigFromServer();
    ConfigFromServer(const ConfigFromServer&) = delete;
    ConfigFromServer& operator=(const ConfigFromServer&) = delete;

    /// The start-up load from the disk caches; publishes once with Source DISK, also when
    /// nothing changed.
    void initFromDisk(bool deferJSAgent);
    /// The deferred load of the JavaScript agent's cache; publishes once with Source DISK.
    void initJSAgentFromDisk();
    /// Applies one ConfigurationResponse and publishes once with the source. The context's
    /// content must be a ConfigurationResponse (util::IllegalArgumentException otherwise).
    void handleConfigurationResponse(const communication::BaseMessageContext& response,
                                     ConfigFromServerStates::Source source);
    /// One request from the allocator; OutOfMessageBuffersException when it refuses, and then
    /// nothing of the request stays allocated.
    Request* createConfigurationRequest(communication::MessageAllocator& allocator);
    /// The periodic configuration request (content type AGENT_CONFIG), answered through
    /// handleConfigurationResponse with Source PERIODIC_REQUEST; runImmediately is the flag.
    void registerConfigurationRequestTask(communication::PeriodicMessageCenter& center,
                                          bool runImmediately);

    void setRequestHook(RequestHook hook) { m_requestHook = std::move(hook); }
    void setResponseHook(ResponseHook hook) { m_responseHook = std::move(hook); }
    void setDisabledKinds(std::uint32_t mask) noexcept { m_disabledKinds = mask; }
    std::uint32_t getDisabledKinds() const noexcept { return m_disabledKinds; }
    /// Enabled at construction: the kind has its holder (disabled later or not).
    bool isKindEnabled(ConfigKind kind) const noexcept { return (m_enabledKinds & kind) != 0; }
    /// Enabled at construction and not disabled since.
    bool isKindRequested(ConfigKind kind) const noexcept
    {
        return (m_enabledKinds & kind) != 0 && (m_disabledKinds & kind) == 0;
    }

    RuntimeConfigurationHolder& getLock() noexcept { return *m_runtimeConfiguration; }
    const RuntimeConfigurationHolder& getLock() const noexcept { return *m_runtimeConfiguration; }
    /// The server's word on whether the agent is active; true until a response says otherwise.
    bool isActive() const noexcept { return m_active; }
    /// util::AssertionErrorException "AgentMonitoringConfiguration wasn't supposed to be needed"
    /// when the kind was not enabled.
    AgentMonitoringConfiguration& getAgentMonitoringConfiguration();
    const AgentMonitoringConfiguration& getAgentMonitoringConfiguration() const;
    /// util::AssertionErrorException "AgentPathSamplingConfiguration wasn't supposed to be
    /// needed" when the kind was not enabled.
    AgentPathSamplingConfiguration& getAgentPathSamplingConfiguration();
    /// The reason the server gave for disabling the agent, if any.
    std::optional<std::string> getDisablementReason() const;
    /// The current code-module metric subscriptions (null until the server sent some), copied
    /// under their lock; the code-module metrics module applies them.
    std::shared_ptr<const CodeModuleMetricSubscriptionsData> getCodeModuleMetricSubscriptions() const;
    void setCodeModuleMetricSubscriptions(std::shared_ptr<const CodeModuleMetricSubscriptionsData> data);
    /// How many requests were built.
    std::int32_t getRequestCount() const noexcept { return m_requestCount; }
    const Paths& getPaths() const noexcept { return m_paths; }

private:
    void createDirectories();
    ConfigFromServerStates::Changed
    updateActiveState(const Response& response, const communication::BaseMessageContext& context);
    void updateDisablementReason(const Response& response);
    void fillRequest(Request& request, communication::MessageAllocator& allocator);

    util::Log* m_log;
    Paths m_paths;
    AgentType m_agentType;
    std::int32_t m_jsAgentVerificationMode;
    ChangeCallback m_changeCallback;
    std::uint32_t m_enabledKinds;
    std::uint32_t m_disabledKinds = 0;
    std::unique_ptr<VulnerableFunctionRulesetUtil> m_vulnerableFunctionRulesetUtil;
    bool m_active = true;
    std::unique_ptr<RuntimeConfigurationHolder> m_runtimeConfiguration;
    std::unique_ptr<AgentMonitoringConfiguration> m_agentMonitoringConfiguration;
    std::unique_ptr<AgentPathSamplingConfiguration> m_agentPathSamplingConfiguration;
    struct DisablementReason : util::MutexWithPool {
        std::optional<std::string> text;
    };
    std::unique_ptr<DisablementReason> m_disablementReason;
    RequestHook m_requestHook;
    ResponseHook m_responseHook;
    bool m_directoryFailureLogged = false;
    util::RuntimeIntegerProperty m_requestTaskMultiplier;
    util::RuntimeIntegerProperty m_topLevelDomainRequestMultiplier;
    std::int32_t m_requestCount = 0;
    std::optional<bool> m_transformerOverride;
    mutable util::SpinLock m_codeModuleMetricSubscriptionsLock;
    std::shared_ptr<const CodeModuleMetricSubscriptionsData> m_codeModuleMetricSubscriptions;
};

} // namespace agent::configuration
