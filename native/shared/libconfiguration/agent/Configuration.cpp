#include <agent/Configuration.h>

#include <agent/OptionSources.h>
#include <agent/Options.h>

#include <basics/Version.h>
#include <basics/path/Path.h>
#include <util/AprException.h>
#include <util/Environment.h>
#include <util/Log.h>
#include <util/Path.h>
#include <util/Preconditions.h>
#include <util/RuntimeConfig.h>
#include <util/file/File.h>
#include <util/version/VersionInfo.h>

#include <zarudazuzidavazir/pg/AgentPaths.h>

#include <zq/boolean.h>

#include <boost/algorithm/string/trim.hpp>

#include <apr_file_info.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <unistd.h>

namespace agent {

namespace {

constexpr std::int64_t kDefaultLogFileSize = 10485760;
constexpr int kTimerAuto = 47;

bool startsWith(const std::string& text, std::string_view prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

Configuration::InstallerVersion toInstallerVersion(const basics::Version& version)
{
    return {version.major, version.minor, version.revision, version.build};
}

Configuration::InstallerVersion readInstallerVersion(const Configuration& configuration,
                                                     util::Log* log)
{
    try {
        // Checked here, not by getHomePath's assertion, which aborts under fast assertions.
        if (configuration.baseValues.basePaths.homePath.empty()) {
            throw std::runtime_error("home path unknown");
        }
        const std::string path =
            std::string(configuration.getHomePath().c_str()) + "/agent/installer.version";
        std::optional<std::string> text =
            util::file::readFileIfPresent(path.c_str(), util::LinkPolicy::FOLLOW);
        if (text) {
            boost::algorithm::trim(*text);
            return toInstallerVersion(basics::Version(text->data(), text->size()));
        }
        util::Log::logPrintf(log, util::Log::LEVEL_INFO, "Failed to read installer version: %s",
                             util::file::missingFileMessage(path.c_str()).c_str());
    } catch (const std::exception& e) {
        util::Log::logPrintf(log, util::Log::LEVEL_INFO, "Failed to read installer version: %s",
                             e.what());
    }
    static constexpr std::string_view fallback = "0.0.0.20000101-000000";
    return toInstallerVersion(basics::Version(fallback.data(), fallback.size()));
}

int verificationMode(util::ThreeStateOption option)
{
    switch (option) {
    case util::ThreeStateOption::NO:
        return 0;
    case util::ThreeStateOption::YES:
        return 1;
    default:
        return 2;
    }
}

/// At most 256 ASCII letters, digits, '.', '-' and '_'.
bool isValidNetworkZone(const util::String& zone)
{
    if (zone.length() > 256) {
        return false;
    }
    for (const char* c = zone.c_str(); *c != '\0'; ++c) {
        const bool valid = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
                           (*c >= '0' && *c <= '9') || *c == '.' || *c == '-' || *c == '_';
        if (!valid) {
            return false;
        }
    }
    return true;
}

} // namespace

Configuration::Configuration(const BootstrapSettings& inputs,
                             std::shared_ptr<util::RuntimeConfig> runtimeConfigArgument,
                             std::shared_ptr<DebugFlags> debugFlagsArgument)
    : log(inputs.log), processGroupIdResult(inputs.inputs.processGroupIdResult),
      baseValues(inputs.inputs), runtimeConfig(std::move(runtimeConfigArgument)), networkZone(""),
      installerVersion(readInstallerVersion(*this, log.get())), logChanges(true),
      debugFlags(debugFlagsArgument ? std::move(debugFlagsArgument)
                                    : std::make_shared<DebugFlags>(log, runtimeConfig)),
      maxAsyncPayloadSize(
          UTIL_REQUIRE_NOT_NULL(runtimeConfig.get())
              ->registerInteger("native.dispatcher.maxAsyncPayloadSizeInBytes", 524288)),
      hub(log.get()), argumentOptionSet(log.get()), debugFlagOptionSet(log.get())
{
    // A transient serverless agent reports spans directly and may be frozen at any time.
    if (useSpanProtocol()) {
        tenant = "";
        onlyUseInitialEndpoints = true;
        useSystemTime = true;
        if (baseValues.serverless.kind != configuration::ServerlessKind::AZURE_FUNCTIONS) {
            logLevelFile = util::Log::LEVEL_NONE;
        }
    }
}

Configuration::~Configuration() = default;

std::vector<Configuration::TimerChoice> Configuration::getTimerChoices() const
{
    return {{"cpu", 2, false},
            {"os", 4, false},
            {"runtime", 1, false},
            {"posix", 32, false},
            {"auto", kTimerAuto, false}};
}

std::string Configuration::timerChoicesText(const std::vector<TimerChoice>& choices)
{
    std::string text;
    for (const TimerChoice& choice : choices) {
        text += text.empty() ? "" : "|";
        text += choice.name;
        if (choice.takesParameter) {
            text += "<parameter>";
        }
        if (choice.value == kTimerAuto) {
            text += "(default)";
        }
    }
    return text;
}

void Configuration::onOptionsApplied() {}

void Configuration::applyInputs(std::span<const config::detail::ApplyInputsTask* const> tasks)
{
    Options options;
    registerOptions(options);
    applyTasks(log.get(), options, tasks,
               [this](const std::string& name, const std::string& value) {
                   return filterArgument(name, value);
               });
    postProcess();
    onOptionsApplied();
}

bool Configuration::filterArgument(const std::string& name, const std::string& value)
{
    // Case-sensitive: only the all-lower-case name reaches the debugFlags option.
    if (name == "debugflags") {
        return true;
    }
    if (startsWith(name, "debug")) {
        debugFlags->set(name, zq_isTrueC(value.c_str()), nullptr, 20, false);
        argumentOptionSet.put(name, value);
        return false;
    }
    if (startsWith(name, "option")) {
        argumentOptionSet.put(name, value);
        return false;
    }
    if (startsWith(name, "customProp_")) {
        customProperties[name.substr(11)] = value;
        return false;
    }
    return true;
}

void Configuration::postProcess()
{
    util::Log* const logger = log.get();
    cachedStringMaximumLength = stringTruncationLimit;

    if (logFileSize <= 65535) {
        util::Log::logPrintf(logger, util::Log::LEVEL_WARNING,
                             "logfilesize cannot be smaller than 64KiB - using default '%i'",
                             static_cast<int>(kDefaultLogFileSize));
        logFileSize = kDefaultLogFileSize;
    }

    for (const auto& [name, value] : parseOptionList(logger, debugFlagsOption.c_str())) {
        const bool debug = startsWith(name, "debug");
        if (debug) {
            debugFlags->set(name, zq_isTrueC(value.c_str()), nullptr, 10, true);
        } else if (!startsWith(name, "option")) {
            util::Log::logPrintf(logger, util::Log::LEVEL_INFO, "invalid debug flag: '%s'",
                                 name.c_str());
            continue;
        }
        debugFlagOptionSet.put(name, value);
    }
    debugFlags->publish();

    // Runtime options given as environment lists, each entry parsed by its list's type.
    const struct {
        const char* variable;
        OptionType type;
    } runtimeLists[] = {{"AGENTOPTIONS_BOOL", OptionType::BOOLEAN},
                        {"AGENTOPTIONS_INT", OptionType::LONG},
                        {"AGENTOPTIONS_STR", OptionType::STD_STRING}};
    for (const auto& list : runtimeLists) {
        const std::string text = util::environment::getPrefixedVariable(list.variable);
        if (text.empty()) {
            continue;
        }
        const std::string variableName = util::environment::getPrefixedVariableName(list.variable);
        for (const auto& [name, value] : parseOptionList(logger, text.c_str())) {
            bool booleanValue = false;
            std::int64_t longValue = 0;
            std::string stringValue;
            void* target = list.type == OptionType::BOOLEAN ? static_cast<void*>(&booleanValue)
                           : list.type == OptionType::LONG  ? static_cast<void*>(&longValue)
                                                            : static_cast<void*>(&stringValue);
            Option option(list.type, target, name);
            if (!setOption(logger, option, value.c_str(), OptionSourceKind::ENVIRONMENT_VARIABLE,
                           variableName)) {
                continue;
            }
            if (list.type == OptionType::BOOLEAN) {
                runtimeConfig->setBoolean(name, booleanValue, 5, true);
            } else if (list.type == OptionType::LONG) {
                runtimeConfig->setInteger(name, static_cast<int>(longValue), 5, true);
            } else {
                runtimeConfig->setString(name, stringValue, 5, true);
            }
        }
    }

    if (!hiresTimer.empty()) {
        const std::vector<TimerChoice> choices = getTimerChoices();
        const TimerChoice* match = nullptr;
        for (const TimerChoice& choice : choices) {
            const bool matches = choice.takesParameter ? startsWith(hiresTimer, choice.name)
                                                       : hiresTimer == choice.name;
            if (matches) {
                match = &choice;
                break;
            }
        }
        if (match != nullptr) {
            timerKind = match->value;
        } else {
            util::Log::logPrintf(logger, util::Log::LEVEL_WARNING,
                                 "invalid timer '%s': hirestimer=<%s>", hiresTimer.c_str(),
                                 timerChoicesText(choices).c_str());
        }
    }

    if (logStream.length() != 0 && std::string_view(logStream.c_str()) != "stderr" &&
        std::string_view(logStream.c_str()) != "stdout") {
        util::Log::logPrintf(logger, util::Log::LEVEL_WARNING,
                             "invalid log stream '%s' - defaulting", logStream.c_str());
        logStream = util::String();
    }

    configuration::pathdetection::PathDetectionDefaultValidator validator;
    configuration::pathdetection::PathDetectionInput input;
    input.notStandalone = !util::isStandalone(baseValues.processGroupIdResult.get());
    input.agentType7 = baseValues.agentType == AgentType::Z;
    input.homePath = baseValues.basePaths.homePath;
    input.storage = storage.c_str();
    input.logDir = logDir.c_str();
    input.dataStorage = dataStorage.c_str();
    const configuration::pathdetection::PathDetectionResult paths =
        configuration::pathdetection::detectPaths(logger, input, validator);
    detectedPaths = {paths.storagePath, paths.dataStoragePath, paths.runtimeConfigPath,
                     paths.logPath};

    if (!isValidNetworkZone(networkZone)) {
        util::Log::logPrintf(logger, util::Log::LEVEL_WARNING,
                             "invalid network zone '%s' - clearing", networkZone.c_str());
        networkZone = "";
    }

    if (isTransientServerless() && clusterId == -1 && !groupingClusterId.empty()) {
        const std::string text = boost::algorithm::trim_copy(groupingClusterId);
        // A decimal integer as the usual parsers read it: an explicit "+" sign is allowed,
        // which from_chars alone refuses.
        std::string_view digits = text;
        if (digits.size() > 1 && digits[0] == '+' && digits[1] >= '0' && digits[1] <= '9') {
            digits.remove_prefix(1);
        }
        std::int32_t parsed = 0;
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
        if (error == std::errc() && end == digits.data() + digits.size() && !digits.empty()) {
            clusterId = parsed;
        }
        if (clusterId == -1) {
            util::Log::logPrintf(
                logger, util::Log::LEVEL_WARNING,
                "Not using ZQ_CLUSTER_ID as fallback for Vostrelan cluster ID: '%s' is not a "
                "valid cluster ID.",
                groupingClusterId.c_str());
        } else {
            util::Log::logPrintf(
                logger, util::Log::LEVEL_INFO,
                "Using ZQ_CLUSTER_ID as fallback for Vostrelan cluster ID. Note: ZQ_CLUSTER_ID "
                "will still be used for process grouping.");
        }
    }
    if (clusterId < std::numeric_limits<std::int32_t>::min() ||
        clusterId > std::numeric_limits<std::int32_t>::max()) {
        util::Log::logPrintf(logger, util::Log::LEVEL_WARNING, "Invalid cluster ID %ld",
                             static_cast<long>(clusterId));
        clusterId = -1;
    }
}

util::String Configuration::getHomePath() const
{
    UTIL_ASSERT(!baseValues.basePaths.homePath.empty());
    return baseValues.basePaths.homePath;
}

std::string Configuration::getAgentPath() const
{
    if (baseValues.basePaths.agentPath.empty()) {
        UTIL_THROW(util::BaseException("agent path unknown"));
    }
    return baseValues.basePaths.agentPath;
}

util::String Configuration::getAgentDirectory() const
{
    return util::Path::getParent(baseValues.basePaths.agentPath);
}

util::String Configuration::getDataStoragePath() const
{
    UTIL_ASSERT(!detectedPaths.dataStoragePath.empty());
    return detectedPaths.dataStoragePath;
}

util::String Configuration::getRuntimeConfigBasePath() const
{
    UTIL_ASSERT(!detectedPaths.runtimeConfigPath.empty());
    return detectedPaths.runtimeConfigPath;
}

util::String Configuration::getStoragePath() const
{
    return detectedPaths.storagePath;
}

util::String Configuration::getLogPath() const
{
    return detectedPaths.logPath;
}

int Configuration::getSslVerifyPeer() const
{
    return verificationMode(sslVerifyPeer);
}

int Configuration::getSslVerifyHost() const
{
    return verificationMode(sslVerifyHost);
}

const char* Configuration::getLimitMonitoringMode() const
{
    return limitMonitoringMode.length() == 0 ? nullptr : limitMonitoringMode.c_str();
}

long Configuration::getJavascriptAgentVerification() const
{
    if (acceptUnsignedJavascriptAgent) {
        return 0;
    }
    return 1 + (trustedTimestampVerificationJavascriptAgent ? 1 : 0);
}

bool Configuration::useSpanProtocol() const
{
    return (baseValues.serverless.transient || internalForceSpanProtocol) &&
           !internalForceSubPathProtocol;
}

util::String Configuration::getSupportAlertsPath() const
{
    return std::string(getDataStoragePath().c_str()) + "/supportalerts";
}

util::String Configuration::getCrashReportsPath() const
{
    return std::string(getDataStoragePath().c_str()) + "/crashreports";
}

util::String Configuration::getMemoryDumpPath() const
{
    return std::string(getDataStoragePath().c_str()) + "/memorydump";
}

util::String Configuration::getSharedRuntimePath() const
{
    return std::string(getRuntimeConfigBasePath().c_str()) + "/runtime/shared";
}

util::String Configuration::getRuntimePath(std::uint64_t id) const
{
    std::string version = util::version::getVersionString();
    std::replace(version.begin(), version.end(), '.', '-');
    const char* typeName = getAgentTypeName(baseValues.agentType);
    char buffer[4096];
    std::snprintf(buffer, sizeof buffer, "%s/runtime/0x%016lx_%s_%s_%s",
                  getRuntimeConfigBasePath().c_str(), static_cast<unsigned long>(id),
                  typeName != nullptr ? typeName : "", util::file::effectiveUserIdText().c_str(),
                  version.c_str());
    return buffer;
}

util::String Configuration::getAgentStatePath()
{
    return std::string(pg_getAgentConfigDir()) + "/agent.state";
}

util::String Configuration::getHostIdPath()
{
    return std::string(pg_getAgentConfigDir()) + "/zembohost.id";
}

std::string Configuration::getAnyPlatformPath() const
{
    return basics::path::normalize(std::string(getAgentDirectory().c_str()) + "/../" + "any");
}

std::string Configuration::getAnyPlatformPathForAgentType(AgentType type) const
{
    const char* agentTypeString = getAgentTypeName(type);
    UTIL_ASSERT(agentTypeString != nullptr);
    return getAnyPlatformPath() + "/" + agentTypeString;
}

std::string Configuration::getDefaultConfigDirectory(AgentType type) const
{
    std::string directory = util::environment::getPrefixedVariable("TEST_DEFAULT_CONFIG_DIR");
    return !directory.empty() ? directory : getAnyPlatformPathForAgentType(type);
}

std::string Configuration::getCustomKeysPath(AgentType type)
{
    return std::string(pg_getVarConfigDir()) + "/" +
           (type == AgentType::REMOTE_PLUGIN ? "vostrelan/kessamod/agent/customkeys"
                                             : "vostrelan/sorbanix/agent/customkeys");
}

std::string Configuration::getCustomPemPath() const
{
    return getCustomKeysPath(baseValues.agentType) + "/custom.pem";
}

bool Configuration::hasCustomPem() const
{
    return util::file::exists(getCustomPemPath());
}

std::string Configuration::getCustomProxyPemPath() const
{
    if (proxyCAInfo.length() != 0) {
        return proxyCAInfo.c_str();
    }
    std::string path = getCustomKeysPath(baseValues.agentType) + "/custom-proxy.pem";
    return util::file::exists(path) ? path : std::string();
}

void Configuration::ensureDirectory(const std::string& path, apr_pool_t* pool, bool privateData)
{
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
        return;
    }
    if (std::filesystem::exists(path, error)) {
        UTIL_THROW(util::AprException(EEXIST, path));
    }
    // Never world-writable: parents 0755, the directory 0755 or, for private data, 0700.
    const apr_fileperms_t parentPermissions = 0x755;
    const apr_fileperms_t permissions = privateData ? 0x700 : 0x755;
    const std::string parent = util::Path::getParent(path);
    int result = 0;
    if (!parent.empty() && parent != path) {
        result = util::Path::makeDirectories(parent, parentPermissions, pool,
                                             util::Path::noCallback, false);
    }
    if (result == 0) {
        result = util::Path::makeDirectory(path, permissions, pool, util::Path::noCallback, false);
    }
    if (result != 0) {
        UTIL_THROW(util::AprException(result, path));
    }
}

void Configuration::registerOptions(Options& options)
{
    using T = OptionType;
    using Alias = Option::AliasNameArgument;
    using Env = Option::EnvironmentVariableNameArgument;
    using Multiplier = Option::MultiplierArgument;
    using Range = Option::RangeArgument;
    // Times and sizes beyond these bounds stop the agent or lose data (a period of 0, a
    // shutdown bound of 0, products past int64): such a value is refused with a warning that
    // names the option, and the default stays.
    constexpr std::int64_t HOUR_MS = 3600000;
    constexpr std::int64_t DAY_MS = 24 * HOUR_MS;
    constexpr std::int64_t WEEK_S = 7 * 24 * 3600;
    constexpr std::int64_t GIB = 1073741824;
    const Range timeout{1, HOUR_MS};
    const Range delay{0, DAY_MS};
    const Range interval{1, DAY_MS};
    const Range buffer{65536, 4 * GIB};
    const Range queue{1, 4 * GIB};
    auto& o = options;

    o.add<T::UINT64>(&watchdogTimeout, "-dcom.brantexor.apm.watchdogtimeout",
                     Env{"WATCHDOG_TIMEOUT"}, Range{1, WEEK_S});
    o.add<T::SIZE>(&watchdogPort, "-dcom.brantexor.apm.watchdogport", Env{"WATCHDOG_PORT"});
    o.add<T::STD_STRING>(&watchdogPipe, "-dcom.brantexor.apm.watchdogpipe",
                         Env{"WATCHDOG_PIPENAME"});
    o.add<T::STRING>(&agentName, "agentName", Env{"AGENTNAME"});
    o.add<T::STRING>(&environmentName, "environmentName");
    o.add<T::STRING>(&tenant, "tenant", Env{"TENANT"}, IPS2_KEY_TENANT);
    o.add<T::STRING>(&tenantToken, "tenantToken", Env{"TENANTTOKEN"}, IPS2_KEY_TENANTTOKEN);
    o.add<T::LONG>(&clusterId, "[internal]clusterId", Env{"CLUSTER"});
    o.add<T::STD_STRING>(&groupingClusterId, "[internal]groupingClusterId", Env{"CLUSTER_ID"});
    o.add<T::STD_STRING>(&connectionBaseUrl, "[internal]connectionBaseUrl",
                         Env{"CONNECTION_BASE_URL"});
    o.add<T::STD_STRING>(&brevAuthToken, "[internal]brevAuthToken", Env{"CONNECTION_AUTH_TOKEN"});
    o.add<T::STRING>(&networkZone, "networkZone", Alias{"location"}, Env{"NETWORK_ZONE"},
                     Env{"LOCATION"}, IPS2_KEY_NETWORK_ZONE);
    o.add<T::STRING>(&caInfo, "caInfo", Env{"CAINFO"});
    o.add<T::STRING>(&proxyCAInfo, "proxyCAInfo", Env{"PROXY_CAINFO"});
    o.add<T::BOOLEAN>(&restrictCAsToCustomPem, "restrictCAsToCustomPem",
                      Env{"RESTRICT_CA_BUNDLE_TO_CUSTOM_PEM"});
    o.add<T::THREESTATE>(&sslVerifyPeer, "sslVerifyPeer", Env{"SSLVERIFYPEER"});
    o.add<T::THREESTATE>(&sslVerifyHost, "sslVerifyHost", Env{"SSLVERIFYHOST"});
    o.add<T::STRING>(&server, "server", Alias{"serverAddress"}, Env{"CONNECTION_POINT"},
                     IPS2_KEY_CONNECTION_POINT);
    o.add<T::STRING>(&proxy, "proxy", Env{"PROXY"}, IPS2_KEY_PROXY);
    o.add<T::STRING>(&noProxy, "noProxy", Env{"NO_PROXY"}, IPS2_KEY_NO_PROXY);
    o.add<T::SIZE>(&bufferSize, "bufferSize", Env{"BUFFERSIZE"}, buffer);
    o.add<T::SIZE>(&backupQueueSize, "backupQueueSize", Env{"BACKUP_QUEUE_SIZE"}, queue);
    o.add<T::SIZE>(&asyncMessageQueueSize, "asyncMessageQueueSize", Env{"ASYNC_MESSAGE_QUEUE_SIZE"},
                   queue);
    o.add<T::STD_CHRONO_MILLISECONDS>(&initialConnectRetryMs, "initialConnectRetryMs",
                                      Env{"INITIAL_CONNECT_RETRY_MS"}, delay);
    o.add<T::STD_CHRONO_MILLISECONDS>(&periodicTaskIntervalMs, "periodicTaskIntervalMs",
                                      Env{"PERIODICTASKINTERVALMS"}, interval);
    o.add<T::STD_CHRONO_MILLISECONDS>(&switchUrlIntervalMs, "switchUrlIntervalMs",
                                      Env{"SWITCHURLINTERVALMS"}, interval);
    o.add<T::SIZE>(&limitInitialEndpoints, "limitInitialEndpoints", Env{"LIMITINITIALENDPOINTS"});
    o.add<T::BOOLEAN>(&onlyUseInitialEndpoints, "onlyUseInitialEndpoints",
                      Env{"ONLY_USE_INITIAL_ENDPOINTS"});
    o.add<T::LONG>(&httpConnectTimeoutMs, "httpConnectTimeoutMs", Env{"HTTPCONNECTTIMEOUTMS"},
                   Multiplier{1000}, timeout);
    o.add<T::LONG>(&httpShortTimeoutMs, "httpShortTimeoutMs", Env{"HTTPSHORTTIMEOUTMS"},
                   Multiplier{1000}, timeout);
    o.add<T::LONG>(&httpTimeoutMs, "httpTimeoutMs", Env{"HTTPTIMEOUTMS"}, Multiplier{1000},
                   timeout);
    o.add<T::LONG>(&httpCheckTimeoutMs, "httpCheckTimeoutMs", Env{"HTTPCHECKTIMEOUTMS"},
                   Multiplier{1000}, timeout);
    o.add<T::SIZE>(&jumboBufferSize, "jumboBufferSize", Env{"JUMBOBUFFERSIZE"}, buffer);
    o.add<T::SIZE>(&jumboBackupQueueSize, "jumboBackupQueueSize", Env{"JUMBO_BACKUP_QUEUE_SIZE"},
                   queue);
    o.add<T::SIZE>(&jumboAsyncMessageQueueSize, "jumboAsyncMessageQueueSize",
                   Env{"JUMBO_ASYNC_MESSAGE_QUEUE_SIZE"}, queue);
    o.add<T::BOOLEAN>(&internalForceSpanProtocol, "internalForceSpanProtocol",
                      Env{"INTERNAL_FORCE_SPAN_PROTOCOL"});
    o.add<T::BOOLEAN>(&internalForceSubPathProtocol, "internalForceSubPathProtocol",
                      Env{"INTERNAL_FORCE_SUBPATH_PROTOCOL"});
    o.add<T::THREESTATE>(&volatileProcessGroup, "volatileProcessGroup",
                         Env{"VOLATILEPROCESSGROUP"});
    o.add<T::LOGLEVEL>(&logLevelFile, "logLevelFile", Alias{"logLevel"}, Env{"LOGLEVELFILE"});
    o.add<T::LOGLEVEL>(&logLevelCon, "logLevelCon", Alias{"consoleLogLevel"}, Alias{"logStdout"},
                       Env{"LOGLEVELCON"}, Env{"CONSOLELOGLEVEL"}, IPS2_KEY_LOGLEVELCON);
    o.add<T::STRING>(&logStream, "logStream", Env{"LOGSTREAM"});
    o.add<T::STRING>(&logDir, "logDir", Env{"LOGDIR"}, IPS2_KEY_LOGDIR);
    o.add<T::STRING>(&logFile, "logFile", Env{"LOGFILE"});
    o.add<T::LONG>(&logFileSize, "logFileSize", Env{"LOGFILESIZE"});
    o.add<T::STRING>(&debugFlagsOption, "debugFlags", Env{"DEBUGFLAGS"});
    o.add<T::STD_STRING>(&hiresTimer, "hiresTimer", Env{"HIRESTIMER"});
    o.add<T::BOOLEAN>(&useSystemTime, "useSystemTime", Env{"USE_SYSTEM_TIME"});
    o.add<T::STRING>(&storage, "storage", Env{"STORAGE"}, IPS2_KEY_STORAGE);
    o.add<T::STRING>(&dataStorage, "dataStorage", Alias{"dataStorageDir"}, Env{"DATASTORAGE"},
                     IPS2_KEY_DATASTORAGE);
    o.add<T::BOOLEAN>(&disableWifiAdapterMonitoring, "disableWifiAdapterMonitoring");
    o.add<T::SIZE>(&cachedStringMinimumLength, "cachedStringMinimumLength",
                   Env{"CACHEDSTRINGMINIMUMLENGTH"});
    o.add<T::SIZE>(&stringTruncationLimit, "stringTruncationLimit", Env{"STRINGTRUNCATIONLIMIT"});
    o.add<T::SIZE>(&stringCacheSize, "stringCacheSize", Env{"STRINGCACHESIZE"});
    o.add<T::SIZE>(&brokerBasedStringCacheSize, "brokerBasedStringCacheSize",
                   Env{"BROKERBASEDSTRINGCACHESIZE"});
    o.add<T::UINT64>(&uncachedThresholdMs, "uncachedThresholdMs", Env{"UNCACHEDTHRESHOLDMS"},
                     delay);
    o.add<T::SIZE>(&absoluteSubPathLimit, "absoluteSubPathLimit", Env{"ABSOLUTESUBPATHLIMIT"});
    o.add<T::SIZE>(&subPathAccessorSize, "subPathAccessorSize", Env{"SUBPATHACCESSORSIZE"});
    o.add<T::SIZE>(&absoluteNodeLimit, "absoluteNodeLimit", Env{"ABSOLUTENODELIMIT"});
    o.add<T::SIZE>(&absoluteAttachmentLimit, "absoluteAttachmentLimit",
                   Env{"ABSOLUTEATTACHMENTLIMIT"});
    o.add<T::SIZE>(&subPathNodeCallstackLimit, "subPathNodeCallstackLimit",
                   Env{"SUBPATHNODECALLSTACKLIMIT"});
    o.add<T::STRING>(&applicationId, "applicationId", Env{"APPLICATIONID"});
    o.add<T::STRING>(&localToVirtualHostName, "localToVirtualHostName",
                     Env{"LOCALTOVIRTUALHOSTNAME"});
    o.add<T::BOOLEAN>(&ignoreDynamicPort, "ignoreDynamicPort", Env{"IGNOREDYNAMICPORT"});
    o.add<T::SIZE>(&aggregationIgnoreCount, "aggregationIgnoreCount",
                   Env{"AGGREGATIONIGNORECOUNT"});
    o.add<T::BOOLEAN>(&treatJdbcNodeExceptionsUnique, "treatJdbcNodeExceptionsUnique",
                      Env{"TREATJDBCNODEEXCEPTIONSUNIQUE"});
    o.add<T::BOOLEAN>(&enableUseMsgStrExceptionAggregation, "enableUseMsgStrExceptionAggregation",
                      Env{"ENABLEUSEMSGSTREXCEPTIONAGGREGATION"});
    o.add<T::BOOLEAN>(&enableHostnameResolution, "enableHostnameResolution",
                      Env{"ENABLEHOSTNAMERESOLUTION"});
    o.add<T::UINT64>(&hostnameResolutionRefreshPeriod, "hostnameResolutionRefreshPeriod",
                     Env{"HOSTNAMERESOLUTIONREFRESHPERIOD"}, Range{1, WEEK_S});
    o.add<T::UINT64>(&shutdownDelayMs, "shutdownDelayMs", Env{"SHUTDOWNDELAYMS"},
                     Range{0, HOUR_MS});
    o.add<T::STRING>(&overrideHostname, "overrideHostname");
    o.add<T::STRING>(&limitMonitoringMode, "limitMonitoringMode");
    o.add<T::STD_STRING>(&customPropertiesOption, "customProperties", Env{"CUSTOM_PROP"});
    o.add<T::LONG>(&eventHubVerboseOutputBitfield, "eventHubVerboseOutputBitfield");
    o.add<T::BOOLEAN>(&acceptUnsignedJavascriptAgent, "acceptUnsignedJavascriptAgent",
                      Env{"ACCEPT_UNSIGNED_JAVASCRIPT_AGENT"});
    o.add<T::BOOLEAN>(&trustedTimestampVerificationJavascriptAgent,
                      "trustedTimestampVerificationJavascriptAgent",
                      Env{"TRUSTED_TIMESTAMP_VERIFICATION_JAVASCRIPT_AGENT"});
    o.add<T::THREESTATE>(&enableOpenTelemetryIntegration,
                         "[internal]enableOpenTelemetryIntegration",
                         Env{"OPEN_TELEMETRY_ENABLE_INTEGRATION"});
    SpanExportSettings& span = spanExportSettings;
    o.add<T::STD_CHRONO_MILLISECONDS>(&span.connectionFlushConnectTimeoutMs,
                                      "[internal]connectionFlushConnectTimeoutMs",
                                      Env{"CONNECTION_FLUSH_CONNECT_TIMEOUT_MS"}, timeout);
    o.add<T::STD_CHRONO_MILLISECONDS>(&span.connectionFlushDataTimeoutMs,
                                      "[internal]connectionFlushDataTimeoutMs",
                                      Env{"CONNECTION_FLUSH_DATA_TIMEOUT_MS"}, timeout);
    o.add<T::SIZE>(&span.connectionBackoffFailureThreshold,
                   "[internal]connectionBackoffFailureThreshold",
                   Env{"CONNECTION_BACKOFF_FAILURE_THRESHOLD"});
    o.add<T::STD_CHRONO_MILLISECONDS>(&span.connectionBackoffDurationMs,
                                      "[internal]connectionBackoffDurationMs",
                                      Env{"CONNECTION_BACKOFF_DURATION_MS"}, delay);
    o.add<T::BOOLEAN>(&temporaryAddAllTagsAndPropertiesAsAttributes,
                      "temporaryAddAllTagsAndPropertiesAsAttributes");
    // Options of our own follow the table's fixed order.
    o.add<T::STD_CHRONO_MILLISECONDS>(&shutdownTimeoutMs, "shutdownTimeoutMs",
                                      Env{"SHUTDOWN_TIMEOUT_MS"}, timeout);
}

} // namespace agent
