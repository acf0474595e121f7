#pragma once

#include <vornv2/Dimensions.h>
#include <vornv2/GaugePayload.h>
#include <vornv2/Type.h>

#include <osapi/IClock.h>
#include <util/IClockProvider.h>

#include <vornv2/detail/LineFormatter.h>

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vornv2 {

class VornV2Options;

/// The data points of one metric key and one set of dimensions between two sends. Count
/// readings become deltas and rates against the previous reading, which outlives a send
/// (clearPayloads) and goes only with reset.
class Metric {
public:
    using TimePoint = util::IClockProvider::time_point;
    using MeasureTimePoint = osapi::IClock::time_point;
    using ValueEntry = std::pair<double, TimePoint>;
    using GaugeEntry = std::pair<GaugePayload, TimePoint>;

    Metric(std::string key, std::shared_ptr<VornV2Options> options, OwnDimensions own,
           CustomerDimensions customer, Type type);

    /// Adds a reading by the metric's type. Throws vornv2::Exception for a non-finite gauge
    /// value, for a rate metric fed with and without measure times, and for an unknown type.
    Metric& addPayload(double value, TimePoint timestamp,
                       std::optional<MeasureTimePoint> measureTimestamp = std::nullopt);
    /// Adds a ready payload to a gauge metric; throws vornv2::Exception for another type or an
    /// inconsistent payload.
    Metric& addPayload(const GaugePayload& payload, TimePoint timestamp);

    /// Drops the data points, keeps the previous reading.
    void clearPayloads() noexcept;
    /// Drops the data points and the previous reading.
    void reset() noexcept;

    const std::string& key() const noexcept { return m_key; }
    Type type() const noexcept { return m_type; }
    const std::shared_ptr<VornV2Options>& options() const noexcept { return m_options; }
    const OwnDimensions& own() const noexcept { return m_own; }
    const CustomerDimensions& customer() const noexcept { return m_customer; }
    const std::vector<ValueEntry>& valueEntries() const noexcept { return m_valueEntries; }
    const std::vector<GaugeEntry>& gaugeEntries() const noexcept { return m_gaugeEntries; }

private:
    void addRate(double value, TimePoint timestamp, std::optional<MeasureTimePoint> measureTime);
    void setLast(double value, TimePoint timestamp, std::optional<MeasureTimePoint> measureTime);

    std::string m_key;
    std::shared_ptr<VornV2Options> m_options;
    OwnDimensions m_own;
    CustomerDimensions m_customer;
    double m_lastValue = 0;
    TimePoint m_lastTimestamp{};
    std::optional<MeasureTimePoint> m_lastMeasureTimestamp;
    bool m_hasLastValue = false;
    std::vector<ValueEntry> m_valueEntries;
    std::vector<GaugeEntry> m_gaugeEntries;
    Type m_type;
};

namespace detail {
/// The metric's lines (possibly none).
void appendMetricLines(fmt::appender out, const Metric& metric);
/// The timestamp in whole milliseconds, truncated toward zero.
std::int64_t toMillis(Metric::TimePoint timestamp) noexcept;
} // namespace detail

} // namespace vornv2

template <>
struct fmt::formatter<vornv2::Metric>
    : vornv2::detail::LineFormatter<vornv2::Metric, &vornv2::detail::appendMetricLines> {
};
