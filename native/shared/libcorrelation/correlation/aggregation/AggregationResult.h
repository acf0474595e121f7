#pragma once

#include <cstdint>

namespace correlation {

class AggregationRule;
class Node;

/// The aggregator's verdict on one node; each node keeps its last one.
struct AggregationResult {
    enum Action : std::uint8_t {
        /// Not decided yet.
        Unprocessed = 0,
        /// The node stays as it is.
        NotAggregated = 1,
        /// The node becomes the aggregated node of a new key.
        Aggregating = 2,
        /// The node is merged into the aggregated node and dropped.
        Aggregated = 3,
        /// The node is dropped without merging.
        Removed = 4,
    };

    Node* aggregatedNode = nullptr;
    AggregationRule* rule = nullptr;
    std::uint8_t action = Unprocessed;
    /// The node fell into the overflow key of its rule type and depth.
    std::uint8_t overflow = 0;

    std::uint8_t getAction() const noexcept { return action; }
};

} // namespace correlation
