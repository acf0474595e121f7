#pragma once

#include <agent/AgentType.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace util {
class Log;
} // namespace util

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

/// The revision a rule set's tag names: the text between the first
/// "vulnerableFunctionDefinitionRevision(" and the first ")" after it, a signed 64-bit decimal
/// (an optional minus and digits only). Nothing without prefix or ")" or with another text; a
/// log given (and taking warnings) is told why.
std::optional<std::int64_t> parseRulesetRevisionFromTag(std::string_view tag,
                                                        util::Log* log = nullptr);
/// The one rule-set key an agent type may store: the Java call counter's, for Java only.
std::optional<std::string_view> getAllowedRulesetKey(AgentType agentType) noexcept;
/// Whether the key is exactly the type's allowed one.
bool isRulesetKeyAllowed(AgentType agentType, std::string_view key) noexcept;

} // namespace agent::configuration
