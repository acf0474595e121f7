#pragma once

#include <agent/AgentType.h>
#include <agent/ConfigurationInputs.h>
#include <agent/DebugFlags.h>
#include <agent/OptionSet.h>
#include <agent/PathDetection.h>
#include <agent/ServerUrls.h>
#include <agent/SpanExportSettings.h>
#include <agent/communication/CaInfoConfiguration.h>
#include <agent/config/detail/ApplyInputsTask.h>
#include <agent/config/structured/ConfigHub.h>

#include <util/AprInitializer.h>
#include <util/LogSettings.h>
#include <util/ProcessGroupIdResult.h>
#include <util/RuntimeProperty.h>
#include <util/String.h>
#include <util/ThreeStateOption.h>

#include <apr_pools.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace util {
class Log;
class RuntimeConfig;
} // namespace util

namespace agent {

class Options;

/// The agent's configuration record: every option value, the paths derived from the
/// installation and the handles to the shared configuration services. One per process, built by
/// the ConfigurationBuilder on the creating thread (constructor, then applyInputs) and read
/// without locks afterwards. APR stays initialised while a record exists.
class Configuration : private util::AprInitializer {
public:
    /// What the agent's creation found: base paths, serverless environment, type and process
    /// group.
    using BaseValues = ConfigurationInputs;
    struct InstallerVersion {
        int major = 0;
        int minor = 0;
        int revision = 0;
        std::string label;
    };
    struct DetectedPaths {
        std::string storagePath;
        std::string dataStoragePath;
        std::string runtimeConfigPath;
        std::string logPath;
    };
    /// An accepted hiresTimer value.
    struct TimerChoice {
        const char* name;
        int value;
        bool takesParameter;
    };

    /// Stores the inputs and gives every option its default. Without debug flags it creates
    /// them from the log and the runtime property store.
    Configuration(const BootstrapSettings& inputs,
                  std::shared_ptr<util::RuntimeConfig> runtimeConfig,
                  std::shared_ptr<DebugFlags> debugFlags);
    virtual ~Configuration();
    Configuration(const Configuration&) = delete;
    Configuration& operator=(const Configuration&) = delete;

    /// The accepted hiresTimer values, "auto" (47) the default.
    virtual std::vector<TimerChoice> getTimerChoices() const;
    /// Declares every option against its field, in the fixed order the sources walk.
    virtual void registerOptions(Options& options);
    /// Called once the options are applied and post-processed; nothing here.
    virtual void onOptionsApplied();

    /// Applies the option sources in the given order, then post-processes the result.
    void applyInputs(std::span<const config::detail::ApplyInputsTask* const> tasks);

    /// The text form of the timer choices: "cpu|os|runtime|posix|auto(default)".
    static std::string timerChoicesText(const std::vector<TimerChoice>& choices);

    // Stored values
    util::String getHomePath() const;
    std::string getAgentPath() const;
    util::String getAgentDirectory() const;
    util::String getDataStoragePath() const;
    util::String getRuntimeConfigBasePath() const;
    util::String getStoragePath() const;
    util::String getLogPath() const;
    InstallerVersion getInstallerVersion() const { return installerVersion; }
    int getSslVerifyPeer() const;
    int getSslVerifyHost() const;
    const char* getLimitMonitoringMode() const;
    long getJavascriptAgentVerification() const;
    bool useSpanProtocol() const;
    bool isTransientServerless() const { return baseValues.serverless.transient; }
    /// A transient serverless function's log goes to the platform's console: such a process
    /// is frozen or dropped between invocations and never runs a forking server.
    bool isLogToConsole() const { return isTransientServerless(); }
    /// Whether the process runs as a serverless function (AWS Lambda, Azure Functions, ...).
    bool isServerlessMode() const
    {
        return baseValues.serverless.kind != configuration::ServerlessKind::NONE;
    }

    // Derived paths
    util::String getSupportAlertsPath() const;
    util::String getCrashReportsPath() const;
    util::String getMemoryDumpPath() const;
    util::String getSharedRuntimePath() const;
    util::String getRuntimePath(std::uint64_t id) const;
    static util::String getAgentStatePath();
    static util::String getHostIdPath();
    std::string getAnyPlatformPath() const;
    std::string getAnyPlatformPathForAgentType(AgentType type) const;
    std::string getDefaultConfigDirectory(AgentType type) const;
    static std::string getCustomKeysPath(AgentType type);
    std::string getCustomPemPath() const;
    bool hasCustomPem() const;
    std::string getCustomProxyPemPath() const;

    // Worked-out settings, computed from the current fields on every call
    /// Applies the server's runtime configuration document to the runtime property store
    /// (replace mode), logs the changes and forwards debug flag changes.
    void readFromJSON(const std::string& text, int priority, bool alsoDefault);
    /// The server option as URL groups (see parseServerUrlGroups).
    ServerUrlGroups getServerUrls() const;
    /// The OS agent's own server address preference (see serverAddressPreferenceOf), from the
    /// serverAddress key of "[general]" in its process configuration file.
    static int serverAddressPreference();
    static int serverAddressPreference(const std::string& processAgentConfigPath);
    /// The agent's own server certificates, the custom one and the proxy's.
    communication::CaInfoConfiguration getServerCertificatePaths() const;
    /// What the agent log applies; registers the runtime properties it reads.
    util::LogSettings getLogSettings() const;
    /// The configured logFile (a bare name, or the default name, below the agent type's log
    /// directory).
    std::string getLogFilePath() const;
    /// The agent name (or "unnamed") and "[environment]", reduced to harmless characters.
    util::String getAgentDisplayName() const;
    /// The custom properties given as arguments, then the customProperties option's pairs
    /// whose keys are not taken yet.
    std::map<std::string, std::string> getTagsMap() const;
    /// The summary lines at info, credentials of server and proxy hidden.
    virtual void dump(bool dispatcherSettings) const;

    /// Makes sure the directory exists: missing parents are created 0755, the directory
    /// itself 0755 (0700 with privateData). Throws util::AprException naming the path when the
    /// path is not a directory (EEXIST) or cannot be created.
    static void ensureDirectory(const std::string& path, apr_pool_t* pool,
                                bool privateData = false);

    const std::shared_ptr<util::Log>& getLog() const noexcept { return log; }
    const std::shared_ptr<DebugFlags>& getDebugFlags() const noexcept { return debugFlags; }
    const std::shared_ptr<util::RuntimeConfig>& getRuntimeConfig() const noexcept
    {
        return runtimeConfig;
    }
    const DetectedPaths& getDetectedPaths() const noexcept { return detectedPaths; }
    const BaseValues& getBaseValues() const noexcept { return baseValues; }

private:
    void postProcess();
    /// Whether an agent argument goes on to the options; takes debug, option-set and custom
    /// property entries itself.
    bool filterArgument(const std::string& name, const std::string& value);

public:
    std::shared_ptr<util::Log> log;
    std::shared_ptr<util::ProcessGroupIdResult> processGroupIdResult;
    BaseValues baseValues;
    std::shared_ptr<util::RuntimeConfig> runtimeConfig;
    util::String networkZone;
    InstallerVersion installerVersion;
    /// The runtime configuration reading logs each property change.
    bool logChanges = true;
    std::shared_ptr<DebugFlags> debugFlags;
    util::RuntimeIntegerProperty maxAsyncPayloadSize;
    config::structured::ConfigHub hub;
    /// Agent arguments that begin with "debug" or "option".
    OptionSet argumentOptionSet;
    /// Entries of the debugFlags option that begin with "debug" or "option".
    OptionSet debugFlagOptionSet;
    DetectedPaths detectedPaths;
    util::String agentName;
    util::String environmentName;
    util::String server{"http://localhost:8020/communication"};
    util::String proxy;
    util::String noProxy;
    util::String tenant{"1"};
    util::String tenantToken;
    std::int64_t clusterId = -1;
    std::string groupingClusterId;
    std::string connectionBaseUrl;
    std::string brevAuthToken;
    util::ThreeStateOption volatileProcessGroup = util::ThreeStateOption::AUTO;
    util::String caInfo;
    util::String proxyCAInfo;
    bool restrictCAsToCustomPem = false;
    util::ThreeStateOption sslVerifyPeer = util::ThreeStateOption::AUTO;
    util::ThreeStateOption sslVerifyHost = util::ThreeStateOption::AUTO;
    std::uint64_t shutdownDelayMs = 0;
    std::int32_t logLevelFile = 4;
    std::int32_t logLevelCon = 8;
    util::String logStream;
    util::String logFile;
    std::int64_t logFileSize = 10485760;
    /// The `debugFlags` option: a list of debug flags and option-set entries.
    util::String debugFlagsOption;
    std::string hiresTimer;
    /// Numeric value of the chosen timer; 47 (auto) until a valid hiresTimer is applied.
    int timerKind = 47;
    bool useSystemTime = false;
    std::size_t bufferSize = 25165824;
    std::size_t backupQueueSize = 10485760;
    std::size_t asyncMessageQueueSize = 10485760;
    std::chrono::milliseconds initialConnectRetryMs{0};
    std::chrono::milliseconds periodicTaskIntervalMs{10000};
    std::chrono::milliseconds switchUrlIntervalMs{1800000};
    /// Bound of the whole dispatcher stop at shutdown (flush, shutdown message, drain).
    std::chrono::milliseconds shutdownTimeoutMs{10000};
    std::size_t limitInitialEndpoints = std::numeric_limits<std::size_t>::max();
    bool onlyUseInitialEndpoints = false;
    // HTTP time-outs in microseconds: the options are given in milliseconds.
    std::int64_t httpConnectTimeoutMs = 3000000;
    std::int64_t httpShortTimeoutMs = 6000000;
    std::int64_t httpTimeoutMs = 30000000;
    std::int64_t httpCheckTimeoutMs = 2000000;
    std::size_t jumboBufferSize = 419430400;
    std::size_t jumboAsyncMessageQueueSize = 209715200;
    std::size_t jumboBackupQueueSize = 209715200;
    bool internalForceSpanProtocol = false;
    bool internalForceSubPathProtocol = false;
    std::size_t stringTruncationLimit = 250;
    /// Set to stringTruncationLimit once the options are applied.
    std::size_t cachedStringMaximumLength = 250;
    std::size_t cachedStringMinimumLength = 8;
    /// The string-truncation limit in force: the option when it is not the default, else a
    /// value of the structured configuration (agent::configuration::AgentConfigListener).
    std::int64_t effectiveStringTruncationLimit = 250;
    std::size_t stringCacheSize = 5120;
    std::size_t brokerBasedStringCacheSize = 51200;
    std::uint64_t uncachedThresholdMs = 30000;
    // The correlation limits default to the largest unsigned 32-bit value, not -1.
    std::size_t absoluteSubPathLimit = 4294967295u;
    std::size_t subPathAccessorSize = 4294967295u;
    std::size_t absoluteNodeLimit = 4294967295u;
    std::size_t absoluteAttachmentLimit = 4294967295u;
    std::size_t subPathNodeCallstackLimit = 4294967295u;
    util::String applicationId;
    util::String localToVirtualHostName;
    bool ignoreDynamicPort = false;
    std::size_t aggregationIgnoreCount = 5;
    bool enableUseMsgStrExceptionAggregation = false;
    bool treatJdbcNodeExceptionsUnique = true;
    bool enableHostnameResolution = true;
    std::uint64_t hostnameResolutionRefreshPeriod = 1800;
    std::uint64_t watchdogTimeout = 30;
    std::size_t watchdogPort = 0;
    std::string watchdogPipe;
    util::String storage;
    bool disableWifiAdapterMonitoring = false;
    util::String dataStorage;
    util::String logDir;
    util::String limitMonitoringMode;
    util::String overrideHostname;
    std::int64_t eventHubVerboseOutputBitfield = -1;
    bool acceptUnsignedJavascriptAgent = false;
    bool trustedTimestampVerificationJavascriptAgent = false;
    /// The `customProperties` option: the text merged into the tags map.
    std::string customPropertiesOption;
    /// Agent arguments "customProp_<key>", by key.
    std::map<std::string, std::string> customProperties;
    util::ThreeStateOption enableOpenTelemetryIntegration = util::ThreeStateOption::AUTO;
    SpanExportSettings spanExportSettings;
    bool temporaryAddAllTagsAndPropertiesAsAttributes = false;
};

/// Whether the operating-system agent is connected to a server, judged from its own process
/// configuration: 1 connected (it marks a preferred server address), 2 no server address,
/// other values otherwise (Configuration::serverAddressPreference).
int isOsAgentConnected();

} // namespace agent
