#pragma once

#include <cstdint>
#include <string>

namespace agent::metrics {

/// How the aggregate of a series becomes one reported value; the numbers are those of the
/// wire enumeration AGGREGATION_TYPE.
struct AggregationType {
    enum Enum : std::int32_t {
        AVERAGE = 1,
        MAX = 2,
        MIN = 3,
        SUM = 4,
    };

    /// "AVERAGE", "MAX", "MIN", "SUM", else "agent::metrics::AggregationType::Enum(<value>)".
    static std::string toString(std::int64_t value);
};

} // namespace agent::metrics
