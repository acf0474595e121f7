#pragma once

// The receiver of an outgoing message: an entity type of protocols.dispatching.ENTITY_TYPE and
// its id.

#include <cstdint>
#include <string>

namespace agent::communication {

struct Target {
    /// Server ids with a meaning of their own.
    static constexpr std::int64_t ANY_SERVER = 0;
    static constexpr std::int64_t ALL_SERVERS = -1;

    std::int32_t type = 3; // ANY_SERVER
    std::int64_t id = ANY_SERVER;

    /// The collector of that one server id; util::IllegalArgumentException "id != ANY_SERVER"
    /// for 0 and "id != ALL_SERVERS" for -1, which name no single server.
    static Target Collector(std::int32_t id);
    /// The server a server id names: all servers for -1, any server for 0, else that server.
    static Target Server(std::int64_t id);

    /// "any_server", "all_servers", else the lower-case type name with the id in hex:
    /// "agent 0x0000000000001234" (all 64 bits for agents), "collector 0x0000002a" (the low
    /// 32 bits otherwise).
    std::string toString() const;

    friend bool operator==(const Target&, const Target&) = default;
};

} // namespace agent::communication
