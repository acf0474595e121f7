#include <agent/StartupInformation.h>

#include <agent/Configuration.h>
#include <agent/PathDetection.h>
#include <agent/config/CommandLineText.h>
#include <basics/logging/LogIndented.h>
#include <basics/logging/LogLevel.h>
#include <basics/time/Timestamp.h>
#include <osapi/Info.h>
#include <osapi/SystemIdentity.h>
#include <util/AgentLog.h>
#include <util/Environment.h>
#include <util/Log.h>
#include <util/Masking.h>
#include <util/RuntimeConfig.h>
#include <util/openssl/CryptoProviders.h>
#include <util/version/VersionInfo.h>

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <zlib.h>
#include <zstd.h>

#include <sys/utsname.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <string_view>

namespace agent {

namespace {

constexpr std::string_view kHiddenVariables[] = {"ZQ_API_TOKEN", "ZQ_PAAS_TOKEN", "ZQ_PROXY",
                                                 "ZQ_LOG_COLLECTION_AUTH_TOKEN",
                                                 "ZQ_CONNECTION_AUTH_TOKEN"};

// The maker's name and notice around the caller's texts in the banner.
constexpr const char* kBannerMaker = "Sorbanix";
constexpr const char* kBannerNotice = " - native core of the monitoring agent";
// The versions the build pins, not those the system happens to have.
constexpr const char* kAprVersion = "1.7.6";
constexpr int kSnappyVersion[] = {1, 2, 2};

std::atomic<BootstrapVersionSource> g_bootstrapVersionSource{nullptr};

void logLabelled(util::Log* log, const char* label, const std::string& value)
{
    basics::logging::logIndented(log, util::Log::LEVEL_INFO, kStartupLabelWidth, label, "%s",
                                 value.c_str());
}

/// The level's name without the blanks that align it in log lines.
std::string levelName(int level)
{
    std::string name = basics::logging::getLogLevelName(level);
    name.erase(name.find_last_not_of(' ') + 1);
    return name;
}

std::string withoutTrailingSpace(const char* line)
{
    std::string text = line;
    text.erase(text.find_last_not_of(" \t\r\n") + 1);
    return text;
}

std::string versionLine()
{
    std::string revision = util::version::getCommitId();
    if (revision.empty() || revision.find_first_not_of('0') == std::string::npos) {
        revision = "<unknown>";
    }
    return std::string(util::version::getVersionString()) + ", build date " +
           util::version::getBuildDate() + ", SCM Rev. " + revision;
}

std::string platformLine()
{
    utsname names{};
    const bool known = ::uname(&names) == 0;
    return osapi::getOsDescription() + " " + (known ? names.release : "Unknown") + " " +
           (known ? names.machine : "Unknown");
}

void logFipsLines(util::Log* log)
{
    // The provider loads only after its self-tests passed, so a loaded provider is FIPS mode.
    const bool enabled = util::openssl::isFipsProviderAvailable();
    logLabelled(log, "FIPS mode", enabled ? "enabled" : "disabled");
    if (!enabled) {
        return;
    }
    logLabelled(log, "FIPS selftest", "successful");
    logLabelled(log, "FIPS module name", util::openssl::getFipsProviderParameter("name"));
    logLabelled(log, "FIPS module version", util::openssl::getFipsProviderParameter("version"));
    char line[1024];
    while (util::openssl::readInitMessage(line, sizeof line)) {
        util::Log::logFormatted(log, util::Log::LEVEL_INFO, "FIPS error: {}",
                                withoutTrailingSpace(line));
    }
    while (util::openssl::readSelfTestMessage(line, sizeof line)) {
        logLabelled(log, "FIPS selftest", withoutTrailingSpace(line));
    }
}

bool isHiddenVariable(std::string_view name)
{
    for (const std::string_view hidden : kHiddenVariables) {
        if (name == hidden) {
            return true;
        }
    }
    // Third-party secrets (database passwords, cloud keys) must not reach the log either.
    return util::isSecretEnvironmentName(name);
}

/// The environment line's rule for a tenant token replaces the "=", an opening double quote and
/// the value by "=<hidden>" and keeps a closing quote; maskTenantToken keeps both quotes around
/// what it hid, so the opening one goes here.
void dropOpeningQuoteOfTenantToken(std::string& text)
{
    constexpr std::string_view quoted = "tenanttoken=\"<hidden>";
    constexpr std::size_t quoteOffset = quoted.find('"');
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    std::size_t erased = 0;
    for (std::size_t found = lower.find(quoted); found != std::string::npos;
         found = lower.find(quoted, found + quoted.size())) {
        text.erase(found + quoteOffset - erased, 1);
        ++erased;
    }
}

} // namespace

void setBootstrapVersionSource(BootstrapVersionSource source) noexcept
{
    g_bootstrapVersionSource.store(source);
}

void logStartupInformation(util::AgentLog* log, const char* bannerFirst,
                           const char* bannerSecond) noexcept
{
    try {
        if (!util::Log::isLoggable(log, util::Log::LEVEL_INFO)) {
            return;
        }
        const std::string banner = std::string(kBannerMaker) + " " +
                                   (bannerFirst != nullptr ? bannerFirst : "") +
                                   (bannerSecond != nullptr ? bannerSecond : "") + kBannerNotice;
        const std::string frame(banner.size(), '-');
        util::Log::logMessage(log, util::Log::LEVEL_INFO, frame.c_str());
        util::Log::logMessage(log, util::Log::LEVEL_INFO, banner.c_str());
        util::Log::logMessage(log, util::Log::LEVEL_INFO, frame.c_str());

        logLabelled(log, "Version", versionLine());
        // The text hides its secrets argument by argument by the one rule for command lines;
        // masking it again as one line would hide the arguments after each secret as well.
        const std::string commandLine = agent::config::getCommandLineText();
        util::Log::logPrintf(log, util::Log::LEVEL_INFO, "Command line is %s",
                             commandLine.empty() ? "unknown" : commandLine.c_str());
        basics::logging::logIndented(log, util::Log::LEVEL_INFO, kStartupLabelWidth,
                                     "Build platform", "%s %s %d-bit", "Linux", "x86", 64);
        logLabelled(log, "Platform", platformLine());
        const osapi::Info info(log, {});
        std::string text;
        (void)info.systemTimeStartupText(text);
        logLabelled(log, "System startup time", text);
        logLabelled(log, "Local timezone", basics::time::localTimezoneText());
        (void)info.processUserName(text);
        logLabelled(log, "User name", text);
        const BootstrapVersionSource source = g_bootstrapVersionSource.load();
        const std::optional<std::string> bootstrap =
            source != nullptr ? source() : std::optional<std::string>{};
        logLabelled(log, "Bootstrap version", bootstrap.value_or("not bootstrapped"));
        logLabelled(log, "Log level console", levelName(log->getConsoleLogLevel()));
        logLabelled(log, "Log level file", levelName(log->getFileLogLevel()));
        const std::string file = log->getCurrentFileName();
        logLabelled(log, "Log file", file.empty() ? "disabled" : file);
        logLabelled(log, "APR version", kAprVersion);
        logLabelled(log, "cURL version", curl_version_info(CURLVERSION_NOW)->version);
        logLabelled(log, "SSL version", OpenSSL_version(OPENSSL_VERSION));
        logFipsLines(log);
        logLabelled(log, "zlib version", zlibVersion());
        basics::logging::logIndented(log, util::Log::LEVEL_INFO, kStartupLabelWidth,
                                     "Snappy version", "%i.%i.%i", kSnappyVersion[0],
                                     kSnappyVersion[1], kSnappyVersion[2]);
        logLabelled(log, "Zstandard version", ZSTD_versionString());
    } catch (...) {
        util::Log::logUnexpectedException(log, "agent::logStartupInformation");
    }
}

void logAgentPaths(util::Log* log, const Configuration* configuration) noexcept
{
    try {
        if (configuration == nullptr || !util::Log::isLoggable(log, util::Log::LEVEL_INFO)) {
            return;
        }
        std::string library;
        try {
            library = configuration::detectAgentLibraryPath(nullptr, log);
        } catch (const std::exception&) {
            library = "unknown";
        }
        logLabelled(log, "Agent library", library);
        logLabelled(log, "Storage path", configuration->getStoragePath().c_str());
        logLabelled(log, "Network zone", configuration->networkZone.c_str());
    } catch (...) {
        util::Log::logUnexpectedException(log, "agent::logAgentPaths");
    }
}

std::string environmentText(const std::vector<std::string>& entries, bool all)
{
    std::string joined;
    for (const std::string& entry : entries) {
        if (!all && !entry.starts_with("ZQ_")) {
            continue;
        }
        if (!joined.empty()) {
            joined += ", ";
        }
        const std::size_t equals = entry.find('=');
        const std::string_view name = std::string_view(entry).substr(0, equals);
        if (equals != std::string::npos && isHiddenVariable(name)) {
            joined.append(name).append("=<hidden>");
        } else {
            // Entry by entry, so that a token value never swallows the entries after it.
            std::string masked = util::maskTenantToken(entry);
            dropOpeningQuoteOfTenantToken(masked);
            joined += masked;
        }
    }
    return joined;
}

void logEnvironment(util::Log* log, bool all) noexcept
{
    try {
        if (!util::Log::isLoggable(log, util::Log::LEVEL_INFO)) {
            return;
        }
        try {
            const std::string text = environmentText(util::environment::get_strings(), all);
            basics::logging::logIndented(log, util::Log::LEVEL_INFO, kStartupLabelWidth,
                                         "Environment", "%s", text.c_str());
        } catch (const std::exception& e) {
            basics::logging::logIndented(log, util::Log::LEVEL_INFO, kStartupLabelWidth,
                                         "Environment", "%s", e.what());
        }
    } catch (...) {
    }
}

void logEnvironment(util::Log* log, util::RuntimeConfig& runtimeConfig) noexcept
{
    bool all = false;
    try {
        all = runtimeConfig.registerBoolean(kLogEnvironmentProperty, false).get();
    } catch (...) {
        // Without the switch the agent's own variables are enough.
    }
    logEnvironment(log, all);
}

} // namespace agent
