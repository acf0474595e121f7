#pragma once

#include <correlation/node/Attributes.h>
#include <correlation/spanprotocol/SpanId.h>

#include <cstdint>
#include <memory>
#include <string>

namespace correlation {

class Node;
struct SpanAggregationData;

/// Ids 1..32767 name link records; 0 means no link was created.
inline constexpr std::uint16_t INVALID_LOCAL_LINK_ID = 0x7FFF;
/// At most this many link records per main path (ids 1..32767).
inline constexpr std::uint32_t MAX_LOCAL_LINK_RECORDS = 32767;

/// How local paths may start from one local link.
struct LocalLinkBehaviour {
    std::int32_t linkSensorId = 0;
    /// Local paths that may start from the link.
    std::int32_t maxLocalPath = 0;
    /// The work runs synchronously with the creating node (a callback, not a task).
    bool sync = false;

    /// "SYNC|ASYNC, linkSensorId(<technology name>,<number>), maxLocalPath(<n>)".
    std::string toString() const;
};

/// What adding a link record gives back: id 0 when no record could be made.
struct LocalLinkCreationResult {
    std::uint16_t linkId = 0;
    std::uint16_t generation = 0;
    /// The creating node's span aggregation data (span-sensor dropping), or null.
    SpanAggregationData* aggregationData = nullptr;
};

/// The main path's record of one local link, under the main path's link lock.
struct LocalLinkInfo {
    /// The creating node's index once it was serialised; -1 until then.
    std::int32_t parentNodeIndex = -1;
    /// 1..4095; a handle is valid only with the record's current generation.
    std::uint16_t generation = 0;
    /// The local path that created the link; 0 for the main path itself.
    std::int32_t creatorLocalPathId = 0;
    LocalLinkBehaviour behaviour;
    std::int64_t linkCreationTime = 0;
    /// Coarse-clock time the creating node got its index (or was last sent); -1 until then.
    std::int64_t parentNodeSentTime = -1;
    SpanId spanId{};
    bool hasSpanId = false;
    /// Local paths started from the link and not done with it.
    std::uint16_t users = 0;
    /// Local paths that may still start from the link.
    std::int32_t remaining = 0;
    bool hasAutosensorData = false;
    bool hasDroppedPaths = false;
    /// Span-sensor local paths started from the link are dropped.
    bool aggregatable = false;
    /// Cleared when the node releases its resources.
    const Node* creatingNode = nullptr;
    /// The creating node's resource attributes, kept for the local paths once it is gone.
    std::shared_ptr<ResourceAttributes> attributes;
};

} // namespace correlation
