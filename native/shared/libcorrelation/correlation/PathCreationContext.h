#pragma once

#include <cstdint>
#include <optional>

namespace correlation {

/// What the caller of a path start knows of the path beforehand.
struct ExternalPathData {
    /// The server id the caller asks for; 0 = none.
    std::int32_t serverId = 0;
    /// The tag id of the path; -1 = assign one.
    std::int32_t tagId = -1;
    /// The sub-agent that the path belongs to; 0 = the agent's own.
    std::uint64_t subAgentId = 0;
    /// The sensor has already decided to record the path: no root-path gate.
    bool sensorSampled = false;
    /// The path info value of the trace; -1 = none.
    std::int64_t pathInfo = -1;
};

/// The optional extras of a path start.
struct OptionalPathData {
    /// Whether sub-paths of the trace are sampled like root paths; empty = not said.
    std::optional<bool> subPathSampling;
};

/// What the sampling set-up of a path start (and its fall-backs) receives.
struct PathCreationContext {
    std::int32_t sensorId = 0;
    ExternalPathData externalData;
    OptionalPathData optionalData;
};

} // namespace correlation
