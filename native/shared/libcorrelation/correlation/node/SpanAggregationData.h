#pragma once

#include <atomic>
#include <cstdint>

namespace correlation {

/// What span aggregation keeps for one node (span-sensor dropping): so far the count of local
/// links whose local paths are dropped below the aggregated span.
struct SpanAggregationData {
    std::atomic<std::uint16_t> droppedLocalLinks{0};
};

} // namespace correlation
