#pragma once

#include <cstdint>
#include <vector>

namespace correlation {

class Node;

/// Whether merged durations are kept one by one besides their sum.
enum class ReservoirMode : std::uint8_t { KeepSamples = 0, NoSamples = 1 };

/// What an aggregated node accumulates of the nodes folded into it.
struct AggregationCounts {
    std::int32_t executionCount = 0;
    std::int32_t exceptionCount = 0;
    std::int64_t durationSum = -1;
    std::int64_t durationMin = -1;
    std::int64_t durationMax = -1;
    std::int64_t latestEndTime = -1;
    std::vector<std::int64_t> samples;
    bool hasData = false;

    /// Counts one execution of the node with its self duration.
    void addNode(const Node& node, ReservoirMode mode);
    /// Adds one duration; a negative one counts nothing.
    void addDuration(std::int64_t duration, ReservoirMode mode);
};

/// The rows of a result set a database node read.
struct ResultSetAggregation {
    bool hasData = false;
    std::int32_t rowCount = 0;
    std::int32_t fetchSize = 0;
    std::int64_t duration = -1;
};

/// The aggregation content of a node, created on first need under the node's lock.
struct NodeAggregationContent {
    AggregationCounts counts;
    /// Executions of prepared statements (filled by the database kinds).
    AggregationCounts prepareCounts;
    ResultSetAggregation resultSet;
};

} // namespace correlation
