#pragma once

#include <agent/communication/AgentId64.h>

#include <cstdint>
#include <string>

namespace agent::communication::dispatcher {

/// What the agent tells about itself on every connection: read once when the dispatcher is
/// built and copied into each connection and the transport factory.
struct AgentInformation {
    struct Version {
        std::int32_t major = -1;
        std::int32_t minor = -1;
        std::int32_t revision = -1;
        std::string timestamp;
    };

    std::string tenantUUID;
    std::string tenantToken;
    std::string authorization;
    Version version;
    AgentId64 agentId{true};
    std::string clientHost;
    std::uint64_t shardKey = 0;
};

} // namespace agent::communication::dispatcher
