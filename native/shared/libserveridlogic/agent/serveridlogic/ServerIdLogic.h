#pragma once

#include <cstdint>

namespace agent::serveridlogic {

/// Decides the server id of a new path. So far only the random choice, which has no server to
/// choose from yet.
class ServerIdLogic {
public:
    virtual ~ServerIdLogic() = default;

    /// A server id chosen at random among the known ones; 0 (any server) when none is known.
    virtual std::int32_t getRandomServerId() const { return 0; }
};

} // namespace agent::serveridlogic
