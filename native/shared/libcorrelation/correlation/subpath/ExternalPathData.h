#pragma once

#include <correlation/subpath/MinimalBytes.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace correlation {

/// What the caller of a path start knows about the path from outside: the server and tag it
/// asks for, its sub-agent, whether its sensor already decided to record it, and trace data
/// that came with the request.
struct ExternalPathData {
    /// 0: none requested.
    std::int32_t serverId = 0;
    /// -1: the tracing core assigns one.
    std::int32_t tagId = -1;
    /// 0: the agent's own id.
    std::uint64_t subAgentId = 0;
    /// The sensor already decided to record the path (no root-path gate, no first-node sampling).
    bool sensorSampled = false;
    /// -1: none; the path computes its own.
    std::int32_t pathInfo = -1;
    std::optional<std::array<std::uint8_t, 16>> traceId;
    std::optional<std::array<std::uint8_t, 8>> spanId;
    /// Absent unless valid.
    MinimalBytes traceCaptureReason;
    /// Another vendor's tag that came with the request.
    std::optional<std::string> foreignTag;
};

} // namespace correlation
