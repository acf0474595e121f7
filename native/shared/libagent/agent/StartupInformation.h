#pragma once

#include <string>
#include <vector>

namespace util {
class Log;
}

namespace agent {

/// Width of the labelled lines of the agent's information block.
inline constexpr int kStartupLabelWidth = 30;

/// Writes the labelled line "Environment" with the process's environment entries (all of them,
/// or only those that begin with "ZQ_"), secret values hidden. Never throws.
void logEnvironment(util::Log* log, bool all) noexcept;

/// The "Environment" text of the entries ("NAME=value"), in their order: only those beginning
/// with "ZQ_" unless all is set; the value of every secret variable (a fixed list, and every
/// name that util::isSecretEnvironmentName calls secret) and the value of every tenant-token item
/// (util::maskTenantToken) hidden.
std::string environmentText(const std::vector<std::string>& entries, bool all);

} // namespace agent
