#pragma once

#include <cstdint>

namespace agent::metrics2::detail {

/// The statistics of one custom-metric time series in a period: std::int64_t for integer
/// metrics, double for floating-point ones.
template <class T>
struct SummaryStatistics {
    std::uint64_t count = 0;
    T sum{};
    T min{};
    T max{};
};

} // namespace agent::metrics2::detail
