// The configuration's worked-out settings: server URLs, certificate files, log settings and
// the log file path, display name, tags, the runtime configuration JSON and the summary dump.

#include <agent/Configuration.h>

#include <agent/RuntimeConfigurationJson.h>
#include <basics/logging/LogIndented.h>
#include <basics/path/Path.h>
#include <basics/time/Duration.h>
#include <util/KeyValueList.h>
#include <util/Log.h>
#include <util/Masking.h>
#include <util/RuntimeConfig.h>
#include <util/file/File.h>
#include <zarudazuzidavazir/pg/AgentPaths.h>
#include <zarudazuzidavazir/pg/ConfValues.h>

#include <chrono>
#include <optional>
#include <string>

namespace agent {

namespace {

constexpr int DUMP_WIDTH = 30;

bool isAsciiAlnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Every character that is no ASCII letter or digit and not one of `allowed` becomes '_'.
std::string sanitize(const char* text, std::string_view allowed)
{
    std::string out(text);
    for (char& c : out) {
        if (!isAsciiAlnum(c) && allowed.find(c) == std::string_view::npos) {
            c = '_';
        }
    }
    return out;
}

// Every endpoint of a server text with its user information hidden.
std::string maskServerText(const std::string& text)
{
    std::string out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(text.find_first_of(";{}", start), text.size());
        out += util::maskUrlCredentials(std::string_view(text).substr(start, end - start), true);
        if (end == text.size()) {
            return out;
        }
        out += text[end];
        start = end + 1;
    }
}

const char* verificationText(int mode)
{
    switch (mode) {
    case 0:
        return "disabled";
    case 1:
        return "enabled";
    default:
        return "automatic";
    }
}

std::string durationText(std::chrono::milliseconds duration)
{
    return basics::time::durationToString(
        std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count());
}

std::string microsecondsText(std::int64_t micros)
{
    return basics::time::durationToString(micros * 1000);
}

} // namespace

void Configuration::readFromJSON(const std::string& text, int priority, bool alsoDefault)
{
    if (!runtimeConfig) {
        return;
    }
    applyRuntimeConfigurationJson(text, *runtimeConfig, debugFlags.get(), log.get(), logChanges,
                                  priority, alsoDefault);
}

ServerUrlGroups Configuration::getServerUrls() const
{
    return parseServerUrlGroups(server.c_str(), log.get());
}

int Configuration::serverAddressPreference()
{
    return serverAddressPreference(pg_getAgentProcConfPath());
}

int Configuration::serverAddressPreference(const std::string& processAgentConfigPath)
{
    pg_ConfQuery query{"[general]", "serverAddress", nullptr};
    // A file that cannot be read has no address: the read's error is no different from absence.
    (void)pg_readConfValues(processAgentConfigPath.c_str(), &query, 1);
    std::optional<std::string> serverAddress;
    if (query.value != nullptr) {
        serverAddress = query.value;
    }
    pg_freeConfValues(&query, 1);
    return serverAddressPreferenceOf(serverAddress, nullptr);
}

int isOsAgentConnected()
{
    return Configuration::serverAddressPreference();
}

communication::CaInfoConfiguration Configuration::getServerCertificatePaths() const
{
    communication::CaInfoConfiguration info;
    const std::string directory = getAgentDirectory().c_str();
    info.defaultServerCAInfo = directory + "/zemboserver.pem";
    info.fallbackServerCAInfo = directory + "/zemboserverfull.pem";
    if (hasCustomPem()) {
        info.customServerCAInfo = getCustomPemPath();
    }
    if (caInfo.length() != 0) {
        info.customServerCAInfo = caInfo.c_str();
    }
    info.proxyCAInfo = getCustomProxyPemPath();
    if (restrictCAsToCustomPem) {
        info.defaultServerCAInfo.clear();
        info.fallbackServerCAInfo.clear();
    }
    return info;
}

util::LogSettings Configuration::getLogSettings() const
{
    util::LogSettings settings;
    settings.fileLogLevel = logLevelFile;
    settings.consoleLogLevel = logLevelCon;
    settings.consoleStream = logStream.c_str();
    settings.maxLogFileSize = logFileSize;
    settings.maxLogFileSizeMiB =
        runtimeConfig->registerInteger("optionAgentLogFileSizeInMiBNative", 0);
    if (util::isStandalone(processGroupIdResult.get())) {
        settings.shouldAge = true;
        settings.restrictFilePermissions = false;
    } else {
        settings.shouldAge = runtimeConfig->registerBoolean("agentlog.shouldAge", false).get();
        settings.restrictFilePermissions = true;
    }
    settings.debugLogAging = runtimeConfig->registerBoolean("debugLogAgingNative", false).get();
    settings.logFilePath = getLogFilePath();
    settings.logFileCount = runtimeConfig->registerInteger("debugLogFileCount", 5).get();
    return settings;
}

std::string Configuration::getLogFilePath() const
{
    std::string name;
    if (logFile.length() == 0) {
        name = std::string("zemboagent_") + getAgentDisplayName().c_str() + ".log";
    } else {
        const std::string normalized = basics::path::normalize(logFile.c_str());
        if (normalized.find('/') != std::string::npos) {
            return normalized;
        }
        name = normalized;
    }
    // A bare name stays inside the agent type's log directory.
    for (char& c : name) {
        if (static_cast<unsigned char>(c) < 32 || c == '/') {
            c = '_';
        }
    }
    const char* typeName = getAgentTypeName(baseValues.agentType);
    return basics::path::normalize(detectedPaths.logPath + "/" +
                                   (typeName != nullptr ? typeName : "") + "/" + name);
}

util::String Configuration::getAgentDisplayName() const
{
    std::string name = sanitize(agentName.length() != 0 ? agentName.c_str() : "unnamed", "_-.");
    if (environmentName.length() != 0) {
        name += '[';
        name += sanitize(environmentName.c_str(), "_-.[] %+*");
        name += ']';
    }
    return util::String(name);
}

std::map<std::string, std::string> Configuration::getTagsMap() const
{
    std::map<std::string, std::string> tags = customProperties;
    if (!customPropertiesOption.empty()) {
        for (auto& [key, value] :
             util::parseKeyValueList(customPropertiesOption, util::isSecurityContextKey, false)) {
            tags.emplace(std::move(key), std::move(value));
        }
    }
    return tags;
}

void Configuration::dump(bool dispatcherSettings) const
{
    util::Log* out = log.get();
    if (!util::Log::isLoggable(out, util::Log::LEVEL_INFO)) {
        return;
    }
    const auto line = [out](const char* label, const std::string& value) {
        basics::logging::logIndented(out, util::Log::LEVEL_INFO, DUMP_WIDTH, label, "%s",
                                     value.c_str());
    };
    const auto size = [out](const char* label, std::size_t value) {
        basics::logging::logIndented(out, util::Log::LEVEL_INFO, DUMP_WIDTH, label, "%lu",
                                     static_cast<unsigned long>(value));
    };
    line("Agent name", getAgentDisplayName().c_str());
    if (dispatcherSettings) {
        line("Server/Collector", maskServerText(server.c_str()));
        line("Proxy", util::maskUrlCredentials(proxy.c_str(), true));
        line("No-Proxy Hosts", noProxy.c_str());
        size("Dispatcher buffersize", bufferSize);
        size("Backup queue size", backupQueueSize);
        size("Async message queue size", asyncMessageQueueSize);
        size("Jumbo dispatcher buffersize", jumboBufferSize);
        size("Jumbo async message queue size", jumboAsyncMessageQueueSize);
        size("Jumbo backup queue size", jumboBackupQueueSize);
        line("Dispatcher taskinterval", durationText(periodicTaskIntervalMs));
        line("Switching URLs every", durationText(switchUrlIntervalMs));
        line("HTTP connect timeout", microsecondsText(httpConnectTimeoutMs));
        line("HTTP short timeout", microsecondsText(httpShortTimeoutMs));
        line("HTTP timeout", microsecondsText(httpTimeoutMs));
        line("HTTP check timeout", microsecondsText(httpCheckTimeoutMs));
    } else {
        const SpanExportSettings& span = spanExportSettings;
        line("HTTP connect timeout",
             durationText(std::chrono::milliseconds(span.spanExportConnectTimeoutMs)));
        line("HTTP timeout", durationText(std::chrono::milliseconds(span.spanExportTimeoutMs)));
        line("HTTP flush connect timeout", durationText(span.connectionFlushConnectTimeoutMs));
        line("HTTP flush timeout", durationText(span.connectionFlushDataTimeoutMs));
        size("Backoff failure threshold", span.connectionBackoffFailureThreshold);
        line("Backoff duration", durationText(span.connectionBackoffDurationMs));
    }
    line("Custom pem file available:", hasCustomPem() ? "yes" : "no");
    line("SSL peer verification", verificationText(getSslVerifyPeer()));
    line("SSL host verification", verificationText(getSslVerifyHost()));
    size("Cached string length Min", cachedStringMinimumLength);
    size("                     Max", cachedStringMaximumLength);
    line("Data storage", detectedPaths.dataStoragePath);
}

} // namespace agent
