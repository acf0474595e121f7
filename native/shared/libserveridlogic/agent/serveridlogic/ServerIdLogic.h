#pragma once

#include <array>
#include <cstdint>

namespace agent::serveridlogic {

/// Decides the server id of a new path. So far it knows no servers: requested ids are taken
/// as they are, and no TraceId names a server.
class ServerIdLogic {
public:
    using TraceIdBytes = std::array<std::uint8_t, 16>;

    virtual ~ServerIdLogic() = default;

    /// The server id to use for one requested by the caller or carried by an incoming link;
    /// 0 or less means any server.
    virtual std::int32_t mapServerId(std::int32_t serverId) const { return serverId; }
    /// The server that a TraceId is known to belong to; 0 when none is known.
    virtual std::int32_t getServerIdForTraceId(const TraceIdBytes& /*traceId*/) const { return 0; }
    /// The server id derived from a path's TraceId; 0 (any server) when none can be derived.
    virtual std::int32_t deriveServerIdFromTraceId(const TraceIdBytes& /*traceId*/) const
    {
        return 0;
    }
    /// A server id chosen at random among the known ones; 0 (any server) when none is known.
    virtual std::int32_t getRandomServerId() const { return 0; }
};

} // namespace agent::serveridlogic
