#include <agent/configuration/VulnerableFunctionRulesetUtil.h>

#include <util/IllegalArgumentException.h>
#include <zarudazuzidavazir/pg/AgentPaths.h>

#include <charconv>

namespace agent::configuration {

namespace {

constexpr std::string_view VULNERABLE_FUNCTION_FILE_PREFIX = "vulnerablefunction-";

} // namespace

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
