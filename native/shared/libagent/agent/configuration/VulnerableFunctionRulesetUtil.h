#pragma once

#include <agent/AgentType.h>

#include <cstdint>
#include <string>

namespace agent::configuration {

/// File and directory rules of the vulnerable-function rule sets that the server configuration
/// stores; virtual so that tests can move the files elsewhere.
class VulnerableFunctionRulesetUtil {
public:
    virtual ~VulnerableFunctionRulesetUtil() = default;

    /// "vulnerablefunction-" and the decimal revision.
    virtual std::string getFileName(std::int64_t revision) const;
    /// The directory, "/" and getFileName.
    virtual std::string getFilePath(const std::string& directory, std::int64_t revision) const;
    /// True for "vulnerablefunction-" followed by a signed decimal that reads back exactly
    /// (so "+5", "05" and a leading blank are refused, "-5" is taken).
    virtual bool tryGetRevisionFromFileName(const std::string& fileName,
                                            std::int64_t& revision) const;
    /// With the shared directory, it followed by "/" and the agent type's name; without it the
    /// process group's configuration directory. util::IllegalArgumentException names the
    /// failed check for an empty directory or an agent type outside 1 to 26.
    virtual std::string getLookupDirectory(bool useSharedDirectory,
                                           const std::string& sharedDirectory,
                                           const std::string& runtimePgDir,
                                           AgentType agentType) const;
};

} // namespace agent::configuration
