#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

namespace util {

/// The five-value summary a self-monitoring figure reports: how many values were added, their
/// sum, smallest, largest, and sum of squares. Not synchronised: its owner guards it.
struct SummaryStatistics {
    std::uint64_t count = 0;
    double sum = 0.0;
    double min = 0.0;
    double max = 0.0;
    double sumOfSquares = 0.0;

    void add(double value) noexcept
    {
        min = count == 0 ? value : std::min(min, value);
        max = count == 0 ? value : std::max(max, value);
        ++count;
        sum += value;
        sumOfSquares += value * value;
    }

    bool empty() const noexcept { return count == 0; }
    void reset() noexcept { *this = SummaryStatistics{}; }
};

} // namespace util
