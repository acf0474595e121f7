/*
 * Builds a gauge payload from a single reading and checks whether the four numbers of any payload
 * can belong together. The constructor refuses a non-finite reading by throwing, whereas validate
 * returns the problem as text and leaves the reaction to its caller.
 */
#include <vornv2/GaugePayload.h>

#include <vornv2/Exception.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace vornv2 {

GaugePayload::GaugePayload(double value) : m_min(value), m_max(value), m_sum(value), m_count(1)
{
    if (!std::isfinite(value)) {
        throw Exception(
            fmt::format("vornv2::GaugePayload: got {}, but value must be finite", value));
    }
}

std::optional<std::string> GaugePayload::validate() const
{
    // An empty payload is settled here, so the bounds below can rely on a count of at least 1.
    if (m_count == 0) {
        if (m_min == 0 && m_max == 0 && m_sum == 0) {
            return std::nullopt;
        }
        return fmt::format("vornv2::GaugePayload: when count==0 all other values must be 0 too, "
                           "but got min={}, max={}, sum={}",
                           m_min, m_max, m_sum);
    }
    // This has to precede the comparisons: they are all false for NaN, which would otherwise pass
    // as consistent.
    if (!std::isfinite(m_min) || !std::isfinite(m_max) || !std::isfinite(m_sum)) {
        return fmt::format("vornv2::GaugePayload: all values must be finite, but got count={}, "
                           "min={}, max={}, sum={}",
                           m_count, m_min, m_max, m_sum);
    }
    if (m_min > m_max) {
        return fmt::format("vornv2::GaugePayload: min > max is not allowed. Got count={}, min={}, "
                           "max={}, sum={}",
                           m_count, m_min, m_max, m_sum);
    }
    // At least one reading equals the minimum and one the maximum, which limits the sum. For count
    // 3, min 1 and max 5 it lies between 2*1+5=7 and 2*5+1=11. With count 1 the bounds become max
    // and min, so differing values are rejected. The tolerance absorbs rounding.
    const double c = static_cast<double>(m_count);
    const double lower = (c - 1) * m_min + m_max;
    const double upper = (c - 1) * m_max + m_min;
    const double tolerance = std::max(std::fabs(lower), std::fabs(upper)) * 0.000001;
    if (m_sum < lower - tolerance || m_sum > upper + tolerance) {
        return fmt::format("vornv2::GaugePayload: Invalid data, sum out of bounds. Got min={}, "
                           "max={}, count={}, calculated bounds for sum: [{}, {}]. With allowed "
                           "tolerance={}: [{}, {}] but sum={}",
                           m_min, m_max, m_count, lower, upper, tolerance, lower - tolerance,
                           upper + tolerance, m_sum);
    }
    return std::nullopt;
}

} // namespace vornv2
