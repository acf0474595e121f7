#pragma once

#include <cstdint>
#include <vector>

namespace correlation {

class Node;
struct NodeSerializationContext;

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

    /// The record kinds of a node's aggregation content.
    static constexpr std::int32_t KIND_AGGREGATION = 0;
    static constexpr std::int32_t KIND_SQL_PREPARE = 1;
    /// Writes the counts into the node's record as the message of `kind` when they have data:
    /// the aggregation message (node field 37) when they count more than `minimum`
    /// executions, the SQL-prepare aggregation message (field 38, with duration samples)
    /// always; other kinds write nothing. On the root method node of a local path the sum is
    /// cut to the node's own duration, and nothing is written while either is not positive.
    /// The samples are released once past these checks and stay while nothing was written.
    /// Called under the node's lock.
    void serializeAggregation(NodeSerializationContext& context, std::int32_t kind,
                              std::int32_t minimum);
};

/// The rows of a result set a database node read.
struct ResultSetAggregation {
    bool hasData = false;
    std::int32_t rowCount = 0;
    std::int32_t fetchSize = 0;
    std::int64_t duration = -1;

    /// The result-set aggregation message (node field 39): the rows, and the duration in
    /// microseconds when known; nothing without data.
    void serialize(NodeSerializationContext& context) const;
};

/// The aggregation content of a node, created on first need under the node's lock.
struct NodeAggregationContent {
    AggregationCounts counts;
    /// Executions of prepared statements (filled by the database kinds).
    AggregationCounts prepareCounts;
    ResultSetAggregation resultSet;
};

} // namespace correlation
