#include <agent/AgentType.h>

#include <zarudazuzidavazir/pg/AgentPaths.h>

namespace agent {

bool isCodeModule(AgentType type) noexcept
{
    switch (static_cast<int>(type)) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 5:
    case 6:
    case 9:
    case 10:
    case 11:
    case 12:
    case 15:
    case 16:
    case 17:
    case 19:
    case 21:
    case 23:
        return true;
    default:
        return false;
    }
}

const char* getAgentTypeName(AgentType type) noexcept
{
    return pg_getAgentTypeName(static_cast<int>(type));
}

bool isStandaloneCapableAgentType(AgentType type) noexcept
{
    switch (static_cast<std::int32_t>(type)) {
    case 4:
    case 13:
    case 14:
    case 18:
    case 25:
        return false;
    default:
        return static_cast<std::int32_t>(type) >= 0 && static_cast<std::int32_t>(type) <= 26;
    }
}

} // namespace agent
