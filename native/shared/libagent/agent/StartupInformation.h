#pragma once

#include <optional>
#include <string>
#include <vector>

namespace util {
class AgentLog;
class Log;
class RuntimeConfig;
} // namespace util

namespace agent {

class Configuration;

/// Width of the labelled lines of the agent's information block.
inline constexpr int kStartupLabelWidth = 30;

/// The bootstrap version text of the layer that loads the library, or nothing when it never
/// said. That layer sits above the agent core and installs its getter when it learns the
/// version; until then the agent is not bootstrapped.
using BootstrapVersionSource = std::optional<std::string> (*)();
void setBootstrapVersionSource(BootstrapVersionSource source) noexcept;

/// Writes the first lines of the information block at info level (nothing while the log
/// refuses info): the banner made of the two texts, then the library's versions, the command
/// line with its secrets hidden, platform, time zone, user, bootstrap version, log settings
/// and the versions of the libraries beneath. Never throws.
void logStartupInformation(util::AgentLog* log, const char* bannerFirst,
                           const char* bannerSecond) noexcept;

/// Writes the labelled lines "Agent library", "Storage path" and "Network zone"; nothing
/// without a configuration. Never throws.
void logAgentPaths(util::Log* log, const Configuration* configuration) noexcept;

/// Writes the labelled line "Environment" with the process's environment entries (all of them,
/// or only those that begin with "ZQ_"), secret values hidden. Never throws.
void logEnvironment(util::Log* log, bool all) noexcept;

/// The runtime switch that shows every environment variable, not only the agent's own.
inline constexpr const char* kLogEnvironmentProperty = "debugLogEnvironmentNative";

/// logEnvironment with all set by the runtime switch (default off).
void logEnvironment(util::Log* log, util::RuntimeConfig& runtimeConfig) noexcept;

/// The "Environment" text of the entries ("NAME=value"), in their order: only those beginning
/// with "ZQ_" unless all is set; the value of every secret variable (a fixed list, and every
/// name that util::isSecretEnvironmentName calls secret) and the value of every tenant-token item
/// (util::maskTenantToken) hidden.
std::string environmentText(const std::vector<std::string>& entries, bool all);

} // namespace agent
