#pragma once

#include <agent/IClusterRuntimeInfoContainer.h>
#include <id/Ids.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace agent::configuration {

using PrioritizedEndpoints = agent::PrioritizedEndpoints;

/// A collector that accepts memory dumps.
struct DumpSupportingCollector {
    std::int32_t priority = 0;
    std::vector<std::string> uris;

    friend bool operator==(const DumpSupportingCollector&,
                           const DumpSupportingCollector&) = default;
};

/// The cluster runtime information of one response: which cluster the agent belongs to and
/// how that cluster is laid out.
struct ClusterRuntimeInfoConfig {
    std::int32_t revision = 0;
    std::optional<id::ClusterId> clusterId;
    std::vector<std::int32_t> serverIds;
    PrioritizedEndpoints collectors;
    std::map<std::int32_t, DumpSupportingCollector> dumpSupportingCollectors;
    std::int32_t virtualServerArraySizeExponent = 15;
    PrioritizedEndpoints liveDebuggingEndpoints;
};

/// What the change signal carries: the parts other components need.
struct ClusterRuntimeInfoLite {
    std::vector<std::int32_t> serverIds;
    /// The new id, or the one the container already had.
    id::ClusterId clusterId{-1};
    std::int32_t virtualServerArraySizeExponent = 15;
    PrioritizedEndpoints liveDebuggingEndpoints;
};

} // namespace agent::configuration
