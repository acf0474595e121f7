#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vornv2 {

/// A gauge data point: minimum, maximum, sum and count of the readings it stands for.
class GaugePayload {
public:
    /// One reading: min = max = sum = value, count 1. Throws vornv2::Exception when the value
    /// is not finite.
    explicit GaugePayload(double value);
    /// A ready payload; checked when it is added to a metric (validate).
    GaugePayload(double min, double max, double sum, std::uint64_t count) noexcept
        : m_min(min), m_max(max), m_sum(sum), m_count(count)
    {
    }

    double min() const noexcept { return m_min; }
    double max() const noexcept { return m_max; }
    double sum() const noexcept { return m_sum; }
    std::uint64_t count() const noexcept { return m_count; }

    /// Nothing for a consistent payload, else the text of the first problem.
    std::optional<std::string> validate() const;

private:
    double m_min;
    double m_max;
    double m_sum;
    std::uint64_t m_count;
};

} // namespace vornv2
