/*
 * Turns raw readings into the data points of one metric and writes them out as text lines.
 * addPayload picks the treatment by m_type: counts and rates end in m_valueEntries, gauges in
 * m_gaugeEntries, so one metric fills just one of the two lists. countAbsolute and
 * gaugeCalculateRate also lean on the m_last fields, the previous reading that the next one is
 * compared with. appendMetricLines then reads the lists without changing them; the points stay
 * until clearPayloads or reset drops them.
 */
#include <vornv2/Metric.h>

#include <vornv2/Exception.h>
#include <vornv2/VornV2Options.h>
#include <vornv2/detail/DimensionRules.h>

#include <algorithm>

namespace vornv2 {

namespace metricnames {
constexpr std::string_view ADD_PAYLOAD = "vornv2::Metric::addPayload";
} // namespace metricnames

Metric::Metric(std::string key, std::shared_ptr<VornV2Options> options, OwnDimensions own,
               CustomerDimensions customer, Type type)
    : m_key(std::move(key)), m_options(std::move(options)), m_own(std::move(own)),
      m_customer(std::move(customer)), m_type(type)
{
}

// Sets the whole baseline in one go; addRate later takes an empty measureTime to mean that this
// metric is fed without measure times.
void Metric::setLast(double value, TimePoint timestamp, std::optional<MeasureTimePoint> measureTime)
{
    m_lastValue = value;
    m_lastTimestamp = timestamp;
    m_lastMeasureTimestamp = measureTime;
    m_hasLastValue = true;
}

Metric& Metric::addPayload(double value, TimePoint timestamp,
                           std::optional<MeasureTimePoint> measureTimestamp)
{
    switch (m_type) {
    case Type::countDelta:
        // Keeps timestamps strictly rising: after a point at time 5, another at 5 or 4 is dropped.
        // Once the list is cleared, a point of any age is taken again.
        if (m_valueEntries.empty() || timestamp > m_valueEntries.back().second) {
            m_valueEntries.emplace_back(value, timestamp);
        }
        break;
    case Type::countAbsolute:
        // An absolute count may fall: the delta is negative then.
        if (m_hasLastValue) {
            // Readings 10, 14, 11 give the deltas 4 and -3; the first reading only sets the
            // baseline.
            m_valueEntries.emplace_back(value - m_lastValue, timestamp);
        }
        setLast(value, timestamp, std::nullopt);
        break;
    case Type::gauge:
        m_gaugeEntries.emplace_back(GaugePayload(value), timestamp);
        break;
    case Type::gaugeCalculateRate:
        addRate(value, timestamp, measureTimestamp);
        break;
    default:
        throw Exception(fmt::format("{}: Incorrect type", metricnames::ADD_PAYLOAD));
    }
    return *this;
}

void Metric::addRate(double value, TimePoint timestamp, std::optional<MeasureTimePoint> measureTime)
{
    if (!m_hasLastValue) {
        setLast(value, timestamp, measureTime);
        return;
    }
    // A late or repeated reading is ignored before the checks on measure times, so it neither
    // throws nor moves the baseline.
    if (timestamp <= m_lastTimestamp) {
        return;
    }
    // Both readings must carry a measure time or neither may. The two checks also guard the
    // dereference of m_lastMeasureTimestamp below.
    if (m_lastMeasureTimestamp && !measureTime) {
        throw Exception(fmt::format(
            "{}: Wrong usage of method with type '{}': measureTimestamp is missing because the "
            "addPayload for '{}' was initially called with this timestamp",
            metricnames::ADD_PAYLOAD, m_type, m_key));
    }
    if (!m_lastMeasureTimestamp && measureTime) {
        throw Exception(fmt::format(
            "{}: Wrong usage of method with type '{}': measureTimestamp cannot be used here as "
            "the initial call of addPayload for '{}' hasn't provide this timestamp",
            metricnames::ADD_PAYLOAD, m_type, m_key));
    }
    const std::int64_t elapsedNanos = measureTime ? (*measureTime - *m_lastMeasureTimestamp).count()
                                                  : (timestamp - m_lastTimestamp).count();
    const double elapsed = static_cast<double>(elapsedNanos) / 1'000'000'000.0;
    // The measure clock may stand still although the timestamp advanced. Leaving here avoids a
    // division by zero and keeps the old baseline for the next reading.
    if (elapsed <= 0) {
        return;
    }
    // A counter that went down was restarted: its new reading is the next baseline, not a
    // (large negative) rate.
    if (value >= m_lastValue) {
        // From 100 to 130 within 2 seconds the rate is 15.
        m_valueEntries.emplace_back((value - m_lastValue) / elapsed, timestamp);
    }
    setLast(value, timestamp, measureTime);
}

Metric& Metric::addPayload(const GaugePayload& payload, TimePoint timestamp)
{
    if (m_type != Type::gauge) {
        throw Exception(fmt::format("{}: Cannot add GaugePayload(min={}, max={}, sum={}, count={}) "
                                    "for metric '{}' which is configured as {}",
                                    metricnames::ADD_PAYLOAD, payload.min(), payload.max(),
                                    payload.sum(), payload.count(), m_key, m_type));
    }
    if (std::optional<std::string> problem = payload.validate()) {
        throw Exception(fmt::format("{}: Cannot add invalid GaugePayload for metric '{}': {}",
                                    metricnames::ADD_PAYLOAD, m_key, *problem));
    }
    m_gaugeEntries.emplace_back(payload, timestamp);
    return *this;
}

void Metric::clearPayloads() noexcept
{
    m_valueEntries.clear();
    m_gaugeEntries.clear();
}

void Metric::reset() noexcept
{
    // Clearing the flag is enough: the other m_last fields are read only while it is set.
    m_hasLastValue = false;
    clearPayloads();
}

namespace detail {

std::int64_t toMillis(Metric::TimePoint timestamp) noexcept
{
    // Counts on ticks of a nanosecond: 1'500'999'999 becomes 1500.
    return timestamp.time_since_epoch().count() / 1'000'000;
}

namespace metriclines {

// Writes the key, then a comma and the dimensions if there are any, and the blank that ends the
// prefix.
void appendPrefix(fmt::appender out, const Metric& metric)
{
    out = std::copy(metric.key().begin(), metric.key().end(), out);
    const auto [nOwn, nCustomer] =
        writtenDimensionCounts(metric.options().get(), metric.own(), metric.customer());
    if (nOwn + nCustomer > 0) {
        *out++ = ',';
        appendDimensions(out, metric.own(), nOwn, metric.customer(), nCustomer);
    }
    *out++ = ' ';
}

// " [v1 t1 v2 t2 ...]" after the word, for two or more entries.
template <typename Entries, typename Value>
void appendList(fmt::appender out, const Entries& entries, Value valueOf)
{
    *out++ = '[';
    bool first = true;
    for (const auto& [entry, timestamp] : entries) {
        if (!first) {
            *out++ = ' ';
        }
        first = false;
        fmt::format_to(out, "{} {}", valueOf(entry), toMillis(timestamp));
    }
    out = fmt::format_to(out, "]\n");
}

} // namespace metriclines

void appendMetricLines(fmt::appender out, const Metric& metric)
{
    const auto& values = metric.valueEntries();
    const auto& gauges = metric.gaugeEntries();
    if (!values.empty()) {
        const bool rate = metric.type() == Type::gaugeCalculateRate;
        // An fmt::appender writes to the end of its buffer, so the copies passed by value and the
        // ignored results still continue the same line.
        metriclines::appendPrefix(out, metric);
        // A delta of 4.5 at 1000 ms gives "count,delta=4.5 1000"; with -3.5 at 2000 ms added it is
        // "count,[4.5 1000 -3.5 2000]".
        if (values.size() == 1) {
            fmt::format_to(out, "{}{} {}\n", rate ? "gauge," : "count,delta=", values.front().first,
                           toMillis(values.front().second));
        } else {
            fmt::format_to(out, "{},", rate ? "gauge" : "count");
            metriclines::appendList(out, values, [](double v) { return v; });
        }
        return;
    }
    if (gauges.empty()) {
        return;
    }
    const bool allSingle = std::all_of(gauges.begin(), gauges.end(),
                                       [](const auto& entry) { return entry.first.count() == 1; });
    // Single readings share one line. One aggregated payload among them is enough to give each
    // entry its own line, since a list has no room for min, max and count.
    if (gauges.size() >= 2 && allSingle) {
        metriclines::appendPrefix(out, metric);
        fmt::format_to(out, "gauge,");
        metriclines::appendList(out, gauges, [](const GaugePayload& p) { return p.sum(); });
        return;
    }
    for (const auto& [payload, timestamp] : gauges) {
        metriclines::appendPrefix(out, metric);
        if (payload.count() == 1) {
            fmt::format_to(out, "gauge,{} {}\n", payload.sum(), toMillis(timestamp));
        } else {
            fmt::format_to(out, "gauge,min={},max={},sum={},count={} {}\n", payload.min(),
                           payload.max(), payload.sum(), payload.count(), toMillis(timestamp));
        }
    }
}

} // namespace detail

} // namespace vornv2
