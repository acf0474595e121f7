#pragma once

#include <agent/AgentType.h>
#include <agent/JSAgentPieceSource.h>
#include <agent/configuration/AgentMonitoringConfiguration.h>
#include <agent/configuration/AgentPathSamplingConfiguration.h>
#include <agent/configuration/CachedConfigurationKinds.h>
#include <agent/configuration/CodeModuleMetricSubscriptions.h>
#include <agent/configuration/ConfigFromServerStates.h>
#include <agent/configuration/KeyedThrottledLog.h>
#include <agent/configuration/ModelledConfigurationKinds.h>
#include <agent/configuration/VulnerableFunctionRulesetUtil.h>
#include <agent/configuration/UemConfiguration.h>
#include <util/LockedScope.h>
#include <util/MutexWithPool.h>
#include <util/RuntimeProperty.h>
#include <util/TimedTrigger.h>
#include <util/file/TrustedDirectory.h>

#include <openssl/types.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct Protocols__Messages__Configuration__ConfigurationRequest;
struct Protocols__Messages__Configuration__ConfigurationResponse;
struct Protocols__Messages__Configuration__RuntimeConfiguration;

namespace util {
class Log;
class LogWithThrottling;
class RuntimeConfig;
} // namespace util

namespace agent::communication {
class AgentId64;
class BaseMessageContext;
class MessageAllocator;
class PeriodicMessageCenter;
} // namespace agent::communication

namespace agent::supportalert {
class ISupportAlertBuilderFactory;
class VulnerableFunctionSupportAlertSender;
} // namespace agent::supportalert

namespace agent::configuration {

/// Keeps the configurations the server sends, each kind with its revision, and tells the agent
/// through one callback which kinds a load or a response changed. A kind that was not enabled at
/// construction has no holder: it is never loaded, requested or updated. Besides the kinds it
/// holds the active state and the disablement reason, builds the configuration request and
/// registers it with the periodic message centre.
///
/// Each kind's step of a load or a response runs on its own: a step that throws is logged
/// through the kind's 6-hour gate and the sequence goes on, so one bad kind never keeps the
/// others, or the one publication, from happening. Cache directories are used only while
/// util::file::checkTrustedDirectory does not distrust them; an untrusted one is warned about
/// once.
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

    /// The runtime configuration's cache file below the process-group configuration directory.
    static constexpr const char* RUNTIME_CONFIGURATION_FILE = "/runtimeConfiguration_v2";

    /// The runtime configuration as last received or loaded, its JSON text as the transformer
    /// rewrote it (what the agent applies and hands to its workers): read and written under its
    /// own mutex.
    struct RuntimeConfigurationHolder : util::MutexWithPool {
        std::int64_t revision = 0;
        std::string json;
    };

    /// How received JavaScript agents are checked (the agent configuration's
    /// getJavascriptAgentVerification); any other value accepts none.
    enum JSAgentVerificationMode : std::int32_t {
        JS_AGENT_UNSIGNED = 0,
        JS_AGENT_SIGNATURE = 1,
        JS_AGENT_SIGNATURE_AND_TIMESTAMP = 2,
    };

    /// The JavaScript agents held, by version. The OS agent keeps the versions only (empty
    /// pointers): its archives are for the other agents of the host. Read and changed under its
    /// own mutex; the sources themselves never change.
    struct JSAgentStore : util::MutexWithPool {
        std::unordered_map<std::int64_t, std::unique_ptr<JSAgentPieceSource>> sources;
    };

    /// The vulnerable-function rule-set revision held per agent type, under its own mutex.
    struct VulnerableFunctionRevisions : util::MutexWithPool {
        std::map<std::int32_t, std::int64_t> revisions;
    };

    /// The top-level-domain configuration held (version 0 until one was loaded or received):
    /// the domain list's bytes, opaque here, and the punycode dictionary. Readers take its mutex.
    struct TopLevelDomainStore : util::MutexWithPool {
        std::int64_t version = 0;
        std::string data;
        std::map<std::string, std::string> punyDict;
    };

    using KeyedThrottledLog = configuration::KeyedThrottledLog;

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

    /// The start-up load from the disk caches, kind by kind in a fixed order; publishes once
    /// with Source DISK, also when nothing changed.
    void initFromDisk(bool deferJSAgent);
    /// The deferred load of the JavaScript agent's cache; publishes once with Source DISK.
    void initJSAgentFromDisk();
    /// Applies one ConfigurationResponse kind by kind and publishes once with the source. The
    /// context's content must be a ConfigurationResponse (util::IllegalArgumentException
    /// otherwise, before anything is applied); beyond that only the change callback's own
    /// exceptions leave.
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

    /// Keeps the factory (the JavaScript agent's alerts) and makes a new sender of the
    /// vulnerable-function alerts, limited by
    /// "optionVulnerableFunctionMaximumNumberOfSupportAlertsNative"; an earlier one goes.
    void initSupportAlerts(std::shared_ptr<supportalert::ISupportAlertBuilderFactory> factory,
                           std::shared_ptr<communication::AgentId64> alertContext,
                           std::uint64_t processGroupId);
    /// Hands the message to the vulnerable-function alert sender; before initSupportAlerts only
    /// a warning through the given log.
    void sendSupportAlert(util::Log* log, const std::string& message);

    /// The transformed JSON text of a runtime configuration (the empty text when it has none),
    /// with the override of "[internal]enableOpenTelemetryIntegration" and the current
    /// "debugLogRuntimeConfigJsonTransformer". Throws what the transformer throws (text that is
    /// not JSON).
    std::string
    transformRuntimeConfig(const Protocols__Messages__Configuration__RuntimeConfiguration& message)
        const;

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
    const AgentPathSamplingConfiguration& getAgentPathSamplingConfiguration() const;
    /// The current code-module metric subscriptions (an empty record of revision 0 until some
    /// were loaded or received): the snapshot the code-module metrics module applies.
    /// util::AssertionErrorException "CodeModuleMetricSubscriptions wasn't supposed to be
    /// needed" when the kind was not enabled, here and in the two below.
    std::shared_ptr<const CodeModuleMetricSubscriptionsData>
    getCodeModuleMetricSubscriptions() const;
    void
    setCodeModuleMetricSubscriptions(std::shared_ptr<const CodeModuleMetricSubscriptionsData> data);
    const CodeModuleMetricSubscriptions& getCodeModuleMetricSubscriptionsHolder() const;
    /// The UEM configuration as received or loaded (revision and JSON text), locked for as long
    /// as the scope lives. Without the UEM kind the scope is empty and any use of it throws
    /// std::runtime_error; the same for the model below.
    util::LockedScope<const UemConfigurationHolder> lockUemConfiguration() const
    {
        return util::LockedScope<const UemConfigurationHolder>(m_uemConfiguration.get());
    }
    /// The UEM model extracted from that text: all defaults until a text was extracted, and
    /// what was extracted before the failing member when an extraction failed.
    util::LockedScope<const ApplicationConfigHolder> lockUemModel() const
    {
        return util::LockedScope<const ApplicationConfigHolder>(m_uemModel.get());
    }
    /// The reason the server gave for disabling the agent, if any.
    std::optional<std::string> getDisablementReason() const;
    /// The top-level-domain configuration (null without that kind).
    TopLevelDomainStore* getTopLevelDomainStore() noexcept { return m_topLevelDomains.get(); }
    /// The JavaScript agents (null without that kind).
    JSAgentStore* getJSAgentStore() noexcept { return m_jsAgentStore.get(); }
    /// The versions of the archives cached in the JavaScript agent's cache directory (the
    /// host's shared one when used): every entry named "jsagent-<number>...". Nothing when the
    /// directory is distrusted; a failed listing is logged through the kind's gate and gives
    /// what was found until then.
    std::set<std::int64_t> getOnDiskJSAgentVersions(bool shared);
    /// The library context of the JavaScript agent's signature checks: the agent's own
    /// (util::openssl::getLibraryContext) unless a test hands in another.
    void setJSAgentCryptoContext(OSSL_LIB_CTX* context) noexcept { m_jsAgentCryptoContext = context; }

    /// The vulnerable-function rule-set revisions (null without that kind).
    VulnerableFunctionRevisions* getVulnerableFunctionRevisions() noexcept
    {
        return m_vulnerableFunctionRevisions.get();
    }
    /// The Mobile RUM configuration as received and its model, each read under its own lock
    /// (null without that kind).
    RawJsonConfiguration* getMobileRumConfiguration() noexcept
    {
        return m_mobileRumConfiguration.get();
    }
    MobileRumModel* getMobileRumModel() noexcept { return m_mobileRumModel.get(); }
    /// The UEM volatile settings as received and their model, each read under its own lock
    /// (null without the UEM kind).
    RawJsonConfiguration* getUemVolatileSettings() noexcept { return m_uemVolatileSettings.get(); }
    UemVolatileSettingsHolder* getUemVolatileSettingsModel() noexcept
    {
        return m_uemVolatileSettingsModel.get();
    }
    /// Whether vulnerable-function rule sets are neither requested nor applied any more.
    bool updatesDisabled() const noexcept { return m_updatesDisabled.load(); }
    void setUpdatesDisabled(bool disabled) noexcept { m_updatesDisabled.store(disabled); }
    /// How many requests were built.
    std::int32_t getRequestCount() const noexcept { return m_requestCount; }
    const Paths& getPaths() const noexcept { return m_paths; }
    /// The steady clock of the 6-hour failure gates (the monotonic clock when empty).
    void setSteadyClock(multiprocess::SteadyClock clock)
    {
        m_failureGates.setClock(clock);
        m_topLevelDomainLog.setClock(clock);
        m_vulnerableFunctionLog.setClock(clock);
        m_steadyClock = std::move(clock);
    }

private:
    using Changed = ConfigFromServerStates::Changed;
    /// A kind's own gate (FailureGates::Gate), or one of these for the steps without one.
    enum StepGate : std::size_t {
        TOPLEVEL_DOMAINS_STEP = FailureGates::GATE_COUNT,
        VULNERABLE_FUNCTIONS_STEP,
        CUSTOM_RULESET_STEP,
        RESPONSE_STATE_STEP,
        STEP_GATE_END,
    };
    static constexpr std::size_t OWN_STEP_GATES =
        static_cast<std::size_t>(STEP_GATE_END) -
        static_cast<std::size_t>(FailureGates::GATE_COUNT);
    enum SharedDirectoryKind {
        SHARED_JS_AGENT,
        SHARED_TOPLEVEL_DOMAINS,
        SHARED_VULNERABLE_FUNCTIONS
    };

    /// Runs one kind's step and returns its bits. A std::exception from it is logged at warning
    /// when the gate lets it through ("ConfigFromServer: Failed to <action> <what>: <text>
    /// <note>") and gives no bits.
    Changed runStep(std::size_t gate, const char* action, const char* what,
                    const std::function<Changed()>& step);
    /// The step of a kind that returns whether it changed: its bit or nothing.
    static Changed bitIf(bool changed, Changed bit) noexcept
    {
        return changed ? bit : ConfigFromServerStates::NONE;
    }

    MobileRumKind::Holder mobileRumHolders() const noexcept
    {
        return {m_mobileRumConfiguration.get(), m_mobileRumModel.get()};
    }
    UemVolatileSettingsKind::Holder uemVolatileSettingsHolders() const noexcept
    {
        return {m_uemVolatileSettings.get(), m_uemVolatileSettingsModel.get()};
    }
    /// The holders of a kind kept twice, or null (the kind is absent) unless both exist.
    template <class Holders>
    static Holders* presentOrNull(Holders& holders) noexcept
    {
        return holders.present() ? &holders : nullptr;
    }

    /// Checks a cache directory; an untrusted one is warned about once in the life of the object.
    util::file::DirectoryTrustCheck checkCacheDirectory(const std::string& directory);
    /// Whether the kind uses the host's shared directory: present, a real directory and not
    /// distrusted. Runs anew for every load, response and request.
    bool checkSharedDirectory(SharedDirectoryKind kind);

    // The kinds' own steps, in the order of the sequences; true when the kind changed.
    /// The cache file (once the directory check passed), else the agent type's default, else
    /// nothing; true when one was loaded.
    bool initRuntimeConfigFromDisk();
    /// Loads one runtime-configuration file into the holder unless a newer agent wrote it;
    /// every failure is logged and gives false, the holder then stays as it was.
    bool tryInitRuntimeConfigFromDisk(const std::string& path, const char* description);
    bool updateRuntimeConfiguration(const communication::BaseMessageContext& response);
    /// Where the runtime configuration is cached; std::invalid_argument when the process-group
    /// directory is unknown or distrusted.
    std::string runtimeConfigurationCachePath() const;
    /// The UEM cache (generic load) and the model built from it; both replace the held ones
    /// only when the model could be built. A text that fails is logged and counts as not
    /// loaded.
    bool initUemFromDisk();
    /// The UEM step of a response: the model is built from the new text first; only then does
    /// the generic update replace and save the text, and the model replace the held one. A text
    /// that fails is logged through the kind's gate, replaces nothing and reports no change.
    bool updateUem(const communication::BaseMessageContext& response);
    /// Takes the model built from the holder's text (when there is a model holder).
    void replaceUemModel(ApplicationConfig&& model);
    void logUemExtractionFailure(const std::string& failure);
    bool initTLDFromDisk(bool shared);
    bool updateTLD(bool shared, const communication::BaseMessageContext& response);
    /// The first top-level-domain file of the cache directory. Not found, with path and version
    /// kept, when its fingerprint is known as unparsable.
    struct OnDiskTLDFile {
        bool found = false;
        std::int64_t version = 0;
        std::string path;
        std::uint64_t fingerprint = 0;
    };
    OnDiskTLDFile findOnDiskTLDFile(bool shared);
    /// Replaces the store's fields with the file's configuration (its lock held by the caller);
    /// std::invalid_argument "Failed to parse." or a read error leave it as it was.
    static void loadTLDFile(TopLevelDomainStore& store, const std::string& path);
    /// loadTLDFile into the store under its lock; the version loaded.
    std::int64_t loadTLDFileIntoStore(const std::string& path);
    /// The shared top-level-domain directory, else the process group's (checked).
    std::string topLevelDomainDirectory(bool shared) const;
    /// Only the OS agent writes into the shared directory; every agent into its own.
    bool isTopLevelDomainWriter(bool shared) const noexcept;
    bool initJSAgentFromDisk(bool shared);
    bool updateJSAgent(bool shared, const communication::BaseMessageContext& response);
    /// Where the JavaScript agents are cached and whether this agent writes there: the shared
    /// directory when used (only the OS agent writes it), else the process-group directory.
    /// Empty when that directory is unknown or distrusted: then nothing is read or written.
    struct JSAgentCache {
        std::string directory;
        bool writer = false;
    };
    std::optional<JSAgentCache> jsAgentCache(bool shared);
    /// A cached archive, read only from a file this user or root owns and nobody else can
    /// write, checked again in the verification mode against the proofs stored beside it.
    std::unique_ptr<JSAgentPieceSource> loadCachedJSAgent(const std::string& directory,
                                                         const std::string& path,
                                                         std::int64_t version);
    /// Removes the archive and the proofs beside it; true when the archive went.
    bool removeCachedJSAgent(const std::string& directory, const std::string& path,
                             std::int64_t version);
    /// The "internalProblem:" alert with the archive that could not be unzipped.
    void sendJSAgentUnzipAlert(const std::string& error, const std::vector<char>& archive);
    bool initVulnerableFunctionRulesetsFromDisk(bool shared);
    bool updateVulnerableFunctionRulesets(bool shared,
                                          const communication::BaseMessageContext& response);
    /// The rule set received for an agent type: its revision and the definition's bytes (a view
    /// into the response).
    struct ReceivedRuleset {
        std::int64_t revision;
        std::string_view definition;
    };
    /// The revisions of the rule-set files in the directory (none when it is absent or
    /// distrusted).
    std::set<std::int64_t> getAvailableRevisions(const std::string& directory);
    /// The OS agent writes rule sets only into the shared directory, every other agent only
    /// without it: true (and the warning) when this agent may not write now.
    bool rulesetWriterRefuses(bool shared);
    std::unordered_map<std::int32_t, ReceivedRuleset>
    readVulnerableFunctionDefinitions(const Response& response,
                                      const std::map<std::int32_t, std::int64_t>& requested);
    bool storeVulnerableFunctionRuleset(std::int32_t agentType, std::int64_t revision,
                                        std::string_view definition,
                                        const std::map<std::int32_t, std::int64_t>& requested,
                                        const communication::BaseMessageContext& response);
    bool writeVulnerableFunctionRuleset(std::int32_t agentType, const std::string& directory,
                                        std::int64_t revision, std::string_view definition);

    void createDirectories();
    ConfigFromServerStates::Changed
    updateActiveState(const Response& response, const communication::BaseMessageContext& context);
    void updateDisablementReason(const Response& response);
    void fillRequest(Request& request, communication::MessageAllocator& allocator);
    /// The top-level-domain version held, or -1 without that kind or when it is not requested.
    void addTLDVersionToRequest(Request& request);
    /// The JavaScript-agent versions held: nothing without that kind or when not requested.
    void addJSAgentVersionsToRequest(Request& request, communication::MessageAllocator& allocator);
    void addVulnerableFunctionRevisionsToRequest(Request& request,
                                                 communication::MessageAllocator& allocator);

    util::Log* m_log;
    Paths m_paths;
    AgentType m_agentType;
    std::int32_t m_jsAgentVerificationMode;
    ChangeCallback m_changeCallback;
    std::unique_ptr<supportalert::VulnerableFunctionSupportAlertSender>
        m_vulnerableFunctionSupportAlertSender;
    std::uint32_t m_enabledKinds;
    std::uint32_t m_disabledKinds = 0;
    std::atomic<bool> m_updatesDisabled{false};
    std::shared_ptr<supportalert::ISupportAlertBuilderFactory> m_supportAlertBuilderFactory;
    std::unique_ptr<VulnerableFunctionRulesetUtil> m_vulnerableFunctionRulesetUtil;
    bool m_active = true;
    std::unique_ptr<RuntimeConfigurationHolder> m_runtimeConfiguration;
    std::unique_ptr<UemConfigurationHolder> m_uemConfiguration;
    std::unique_ptr<ApplicationConfigHolder> m_uemModel;
    std::unique_ptr<CodeModuleMetricSubscriptions> m_codeModuleMetricSubscriptions;
    std::unique_ptr<AgentMonitoringConfiguration> m_agentMonitoringConfiguration;
    std::unique_ptr<VulnerableFunctionRevisions> m_vulnerableFunctionRevisions;
    std::unique_ptr<AgentPathSamplingConfiguration> m_agentPathSamplingConfiguration;
    // The kinds kept as received and as a model: UEM volatile settings (with UEM), Mobile RUM.
    std::unique_ptr<RawJsonConfiguration> m_uemVolatileSettings;
    std::unique_ptr<UemVolatileSettingsHolder> m_uemVolatileSettingsModel;
    std::unique_ptr<RawJsonConfiguration> m_mobileRumConfiguration;
    std::unique_ptr<MobileRumModel> m_mobileRumModel;
    std::unique_ptr<JSAgentStore> m_jsAgentStore;
    /// Quiet for 6 hours after each line unless "debugConfigFromServerJavascriptAgent" is on.
    std::unique_ptr<util::LogWithThrottling> m_jsAgentLog;
    OSSL_LIB_CTX* m_jsAgentCryptoContext = nullptr;
    struct DisablementReason : util::MutexWithPool {
        std::optional<std::string> text;
    };
    std::unique_ptr<DisablementReason> m_disablementReason;
    // Top-level-domain bookkeeping.
    std::int64_t m_lastRequestedOnDiskVersion = 0;
    std::int64_t m_lastReportedVersion = 0;
    FailureGates m_failureGates;
    std::array<util::TimedTrigger, OWN_STEP_GATES> m_stepGates;
    multiprocess::SteadyClock m_steadyClock;
    RequestHook m_requestHook;
    ResponseHook m_responseHook;
    bool m_directoryFailureLogged = false;
    /// Directories already warned about as untrusted.
    std::set<std::string> m_distrustedDirectories;
    util::RuntimeBooleanProperty m_debugTopLevelDomainConfig;
    util::RuntimeBooleanProperty m_debugJavascriptAgent;
    util::RuntimeBooleanProperty m_debugVulnerableFunctionRulesetUpdate;
    util::RuntimeIntegerProperty m_requestTaskMultiplier;
    util::RuntimeIntegerProperty m_topLevelDomainRequestMultiplier;
    util::RuntimeBooleanProperty m_vulnerableFunctionAutoUpdate;
    util::RuntimeIntegerProperty m_vulnerableFunctionMaximumSupportAlerts;
    util::RuntimeBooleanProperty m_debugRuntimeConfigJsonTransformer;
    std::int32_t m_requestCount = 0;
    std::optional<bool> m_transformerOverride;
    // The top-level-domain store and the kinds' diagnostic logs (after the debug switches).
    std::unique_ptr<TopLevelDomainStore> m_topLevelDomains;
    /// Top-level-domain files that failed to load: skipped while unchanged.
    std::unordered_set<std::uint64_t> m_unparseableFingerprints;
    KeyedThrottledLog m_topLevelDomainLog;
    KeyedThrottledLog m_vulnerableFunctionLog;
};

} // namespace agent::configuration
