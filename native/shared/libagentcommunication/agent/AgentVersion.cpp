#include <agent/AgentVersion.h>

#include <util/version/VersionInfo.h>

namespace agent {

AgentVersion ownAgentVersion()
{
    return {static_cast<std::uint32_t>(util::version::getMajor()),
            static_cast<std::uint32_t>(util::version::getMinor()),
            static_cast<std::uint32_t>(util::version::getRevision()),
            std::string(util::version::getBuildTimestamp())};
}

} // namespace agent
