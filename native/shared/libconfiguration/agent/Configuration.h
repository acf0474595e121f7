#pragma once

#include <agent/SpanExportSettings.h>

#include <util/String.h>
#include <util/ThreeStateOption.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

namespace agent {

class Options;

/// The agent's configuration record. So far it holds the option fields with their defaults,
/// in memory order, and declares them as the option table; the shared services, the detected
/// paths and the derived values join it with the configuration builder.
class Configuration {
public:
    Configuration() = default;
    virtual ~Configuration();
    Configuration(const Configuration&) = delete;
    Configuration& operator=(const Configuration&) = delete;

    /// Declares every option against its field, in the fixed order the sources walk.
    virtual void registerOptions(Options& options);

    util::String networkZone;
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
    util::ThreeStateOption enableOpenTelemetryIntegration = util::ThreeStateOption::AUTO;
    SpanExportSettings spanExportSettings;
    bool temporaryAddAllTagsAndPropertiesAsAttributes = false;
};

} // namespace agent
