#pragma once

#include <cstdint>

namespace correlation {

/// How a path's server id was chosen.
enum class ServerIdSource : std::uint8_t {
    NONE = 0,
    /// The incoming link named its server.
    LINK = 1,
    /// The caller asked for a server.
    REQUESTED = 2,
    /// None known: derived from the path's TraceId.
    TRACE_ID = 3,
    /// The server-id logic knew the TraceId's server.
    KNOWN_TRACE_ID = 4,
};

} // namespace correlation
