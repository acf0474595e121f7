#include <agent/configuration/VulnerableFunctionRulesetUtil.h>

#include <util/IllegalArgumentException.h>
#include <util/Log.h>
#include <zarudazuzidavazir/pg/AgentPaths.h>

#include <charconv>

namespace agent::configuration {

namespace {

constexpr std::string_view VULNERABLE_FUNCTION_FILE_PREFIX = "vulnerablefunction-";
constexpr std::string_view RULESET_REVISION_PREFIX = "vulnerableFunctionDefinitionRevision(";
constexpr std::string_view JAVA_CALL_COUNTER_KEY =
    "com.brantexor.apm.knowledgesensor.java.dorv.callcounter";

/// A signed 64-bit decimal and nothing else: from_chars takes no "+" or blanks and refuses
/// overflow.
std::optional<std::int64_t> readRevision(std::string_view text) noexcept
{
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

} // namespace

std::optional<std::int64_t> parseRulesetRevisionFromTag(std::string_view tag, util::Log* log)
{
    const std::size_t start = tag.find(RULESET_REVISION_PREFIX);
    const std::size_t end = start == std::string_view::npos
                                ? std::string_view::npos
                                : tag.find(')', start + RULESET_REVISION_PREFIX.size());
    if (end == std::string_view::npos) {
        if (util::Log::isLoggable(log, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(log, util::Log::LEVEL_WARNING,
                                    "{} ruleset tag does not contain expected prefix and suffix "
                                    "in '{}'",
                                    "[dorvcllcnt]", tag);
        }
        return std::nullopt;
    }
    const std::size_t begin = start + RULESET_REVISION_PREFIX.size();
    const std::string_view number = tag.substr(begin, end - begin);
    std::optional<std::int64_t> revision = readRevision(number);
    if (!revision.has_value() && util::Log::isLoggable(log, util::Log::LEVEL_WARNING)) {
        util::Log::logFormatted(log, util::Log::LEVEL_WARNING,
                                "{} ruleset revision cannot be parsed '{}'", "[dorvcllcnt]",
                                number);
    }
    return revision;
}

std::optional<std::string_view> getAllowedRulesetKey(AgentType agentType) noexcept
{
    if (agentType == AgentType::JAVA) {
        return JAVA_CALL_COUNTER_KEY;
    }
    return std::nullopt;
}

bool isRulesetKeyAllowed(AgentType agentType, std::string_view key) noexcept
{
    const std::optional<std::string_view> allowed = getAllowedRulesetKey(agentType);
    return allowed.has_value() && *allowed == key;
}

std::string VulnerableFunctionRulesetUtil::getFileName(std::int64_t revision) const
{
    return std::string(VULNERABLE_FUNCTION_FILE_PREFIX) + std::to_string(revision);
}

std::string VulnerableFunctionRulesetUtil::getFilePath(const std::string& directory,
                                                       std::int64_t revision) const
{
    return directory + "/" + getFileName(revision);
}

bool VulnerableFunctionRulesetUtil::tryGetRevisionFromFileName(const std::string& fileName,
                                                               std::int64_t& revision) const
{
    if (fileName.size() <= VULNERABLE_FUNCTION_FILE_PREFIX.size() ||
        fileName.compare(0, VULNERABLE_FUNCTION_FILE_PREFIX.size(),
                         VULNERABLE_FUNCTION_FILE_PREFIX) != 0) {
        return false;
    }
    const std::string_view rest =
        std::string_view(fileName).substr(VULNERABLE_FUNCTION_FILE_PREFIX.size());
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (error != std::errc() || end != rest.data() + rest.size() || std::to_string(value) != rest) {
        return false;
    }
    revision = value;
    return true;
}

std::string VulnerableFunctionRulesetUtil::getLookupDirectory(bool useSharedDirectory,
                                                              const std::string& sharedDirectory,
                                                              const std::string& runtimePgDir,
                                                              AgentType agentType) const
{
    if (!useSharedDirectory) {
        if (runtimePgDir.empty()) {
            UTIL_THROW(util::IllegalArgumentException("!runtimePgDir.empty()"));
        }
        return runtimePgDir;
    }
    if (sharedDirectory.empty()) {
        UTIL_THROW(util::IllegalArgumentException("!sharedDirectory.empty()"));
    }
    const auto type = static_cast<std::int32_t>(agentType);
    const char* name = type > 0 && type < 27 ? pg_getAgentTypeName(type) : nullptr;
    if (name == nullptr) {
        UTIL_THROW(util::IllegalArgumentException("agentType > AgentType::AGENT_TYPE_UNKNOWN && "
                                                  "agentType < AgentType::AGENT_TYPE_COUNT"));
    }
    return sharedDirectory + "/" + name;
}

} // namespace agent::configuration
