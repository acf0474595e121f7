#include <agent/StartupInformation.h>

#include <basics/logging/LogIndented.h>
#include <util/Environment.h>
#include <util/Log.h>
#include <util/Masking.h>

#include <exception>
#include <string_view>

namespace agent {

namespace {

constexpr std::string_view kHiddenVariables[] = {"ZQ_API_TOKEN", "ZQ_PAAS_TOKEN", "ZQ_PROXY",
                                                 "ZQ_LOG_COLLECTION_AUTH_TOKEN",
                                                 "ZQ_CONNECTION_AUTH_TOKEN"};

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

} // namespace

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
            joined += util::maskTenantToken(entry);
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

} // namespace agent
