/*
 * Condenses a metric's samples into a count, minimum, maximum and sum together with the time range
 * they cover. Plain values are booked as they come, while counter readings are first turned into a
 * rate against the previous reading. Both paths drop the history on an invalid sample, and
 * otherwise finish by remembering the new sample as the last one, whether or not it was booked.
 * Resetting the interval clears the aggregate and range but keeps that last sample, so a rate can
 * span two periods.
 */
#include <agent/TimeseriesId.h>
#include <agent/metrics/AggregationType.h>
#include <agent/metrics/TimeSeriesObject.h>
#include <util/Log.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace agent::metrics {

namespace timeseriesobject {

// Ten seconds of grace on top of the sampling interval, so a late call does not at once count as a
// gap.
constexpr std::int64_t OVERDUE_MARGIN_NS = 10'000'000'000;

std::string millisText(std::int64_t nanos)
{
    // The integer division drops the fraction: 1,999,999 ns prints as 1ms.
    return fmt::format("(osapi::IClock {}ms)", nanos / 1'000'000);
}

} // namespace timeseriesobject

std::string timePointText(osapi::IClock::time_point time)
{
    return fmt::format("(osapi::IClock {}ns)", time.time_since_epoch().count());
}

std::string TimeSeriesObject::Options::toString() const
{
    std::string text =
        name.empty()
            ? fmt::format("{{ {}({}), ", TimeseriesId::toString(timeseriesId), timeseriesId)
            : fmt::format("{{ {}, ", name);
    text += fmt::format("{}, {} }}", monitoredEntityId, dimensions.toString());
    return text;
}

int TimeSeriesObject::Options::compare(const Options& a, const Options& b) noexcept
{
    if (!a.name.empty()) {
        // A named series is told apart by its name alone: when the names match, the ids are not
        // looked at and the entity decides next.
        if (int c = std::strcmp(a.name.c_str(), b.name.c_str()); c != 0) {
            return c;
        }
    } else if (a.timeseriesId != b.timeseriesId) {
        return a.timeseriesId < b.timeseriesId ? -1 : 1;
    }
    if (a.monitoredEntityId != b.monitoredEntityId) {
        // The ids are compared, not subtracted, because a 64-bit difference need not fit the int
        // result or keep its sign.
        return a.monitoredEntityId < b.monitoredEntityId ? -1 : 1;
    }
    return DimensionMap::compare(a.dimensions, b.dimensions);
}

std::string TimeSeriesObject::Sample::toString() const
{
    if (!valid) {
        return "( <invalid-sample> )";
    }
    return fmt::format("( {}, {}, {}, {} )", timePointText(time), value, min, max);
}

TimeSeriesObject::TimeSeriesObject(const Options& options, util::Log* debugLog)
    : m_options(options), m_reportingPeriods(static_cast<std::uint16_t>(options.reportingPeriods)),
      m_debugLog(debugLog)
{
}

// Forgets only the last sample; what the period has already booked stays in the aggregate. The
// next valid counter reading then serves as a baseline, and the next plain value is booked without
// an overdue check.
void TimeSeriesObject::clearHistory(const Sample& sample)
{
    if (util::Log::isLoggable(m_debugLog, util::Log::LEVEL_DEBUG)) {
        util::Log::logFormatted(
            m_debugLog, util::Log::LEVEL_DEBUG,
            "{}: Current sample {} is marked invalid. Resetting sample history.",
            m_options.toString(), sample.toString());
    }
    m_lastSample = Sample{};
}

void TimeSeriesObject::rememberLast(const Sample& sample) noexcept
{
    // Only the remembered copy gets its bounds widened to include the value: value 5 with min 0
    // and max 0 is kept as min 0, max 5. Callers must do this last, since the elapsed time and the
    // counter difference are taken against the previous sample.
    m_lastSample = sample;
    m_lastSample.min = std::min(sample.min, sample.value);
    m_lastSample.max = std::max(sample.max, sample.value);
}

bool TimeSeriesObject::withinOverdueLimit(std::int64_t difference) const
{
    const bool logs = util::Log::isLoggable(m_debugLog, util::Log::LEVEL_DEBUG);
    // Zero is the initial limit as well as the off state, so nothing is overdue until
    // setOverdueLimit is given a non-zero interval.
    if (m_overdueLimit == 0) {
        if (logs) {
            util::Log::logFormatted(m_debugLog, util::Log::LEVEL_DEBUG,
                                    "{}: Observation interval validation is disabled.",
                                    m_options.toString());
        }
        return true;
    }
    // A difference equal to the limit is already overdue. A negative one passes, which is why
    // addRateSample tests for a clock that went back separately.
    if (difference < m_overdueLimit) {
        return true;
    }
    if (logs) {
        util::Log::logFormatted(m_debugLog, util::Log::LEVEL_DEBUG,
                                "{}: Observation time frame of {} exceeds overdue limit of {}.",
                                m_options.toString(), fmt::format("{}ms", difference / 1'000'000),
                                fmt::format("{}s", m_overdueLimit / 1'000'000'000));
    }
    return false;
}

// Adds the sample to the aggregate and stretches the range to its time; false means it was refused
// and nothing changed.
bool TimeSeriesObject::book(const Sample& sample)
{
    const std::int64_t time = sample.time.time_since_epoch().count();
    // The first sample replaces the zeros of an empty aggregate. Merging with them would leave a
    // minimum of 0 for a period whose only value was 5. It has no booked range to be measured
    // against, so its time is not checked.
    if (m_aggregate.count == 0) {
        m_aggregate.min = sample.min;
        m_aggregate.max = sample.max;
        m_aggregate.sum = sample.value;
    } else {
        // A non-zero count implies a set range, because both are set here and cleared together in
        // resetInterval. The sum therefore never includes the huge duration that marks an unset
        // range.
        const std::int64_t end = m_range.start + m_range.duration;
        // The end itself is excluded, so a second sample with the same timestamp is not counted
        // twice: with start 100 and duration 20, a sample at 120 is refused and one at 121 is
        // booked.
        if (time <= end) {
            if (util::Log::isLoggable(m_debugLog, util::Log::LEVEL_DEBUG)) {
                util::Log::logFormatted(
                    m_debugLog, util::Log::LEVEL_DEBUG,
                    "{}: Sample {} not booked due to timestamp being outside of sample interval "
                    "[{} - {}]",
                    m_options.toString(), sample.toString(),
                    timeseriesobject::millisText(m_range.start), timeseriesobject::millisText(end));
            }
            return false;
        }
        m_aggregate.min = std::min(m_aggregate.min, sample.min);
        m_aggregate.max = std::max(m_aggregate.max, sample.max);
        m_aggregate.sum += sample.value;
    }
    ++m_aggregate.count;
    // The first sample opens a range of length zero and later ones extend it: times 100, 110 and
    // 130 give start 100 and durations 0, 10 and 30.
    if (!m_range.isSet()) {
        m_range.start = time;
        m_range.duration = 0;
    } else if (time < m_range.start) {
        m_range.duration = m_range.start + m_range.duration - time;
        m_range.start = time;
    } else if (time > m_range.start + m_range.duration) {
        m_range.duration = time - m_range.start;
    }
    return true;
}

void TimeSeriesObject::addSample(const Sample& sample, bool check)
{
    if (!sample.valid) {
        clearHistory(sample);
        return;
    }
    // The first sample after a cleared history has nothing to be overdue against, so it is booked
    // even with check set.
    if (!m_lastSample.valid || !check ||
        withinOverdueLimit((sample.time - m_lastSample.time).count())) {
        book(sample);
    }
    // An overdue sample is remembered though it was not booked, which lets the series recover:
    // with a limit of 20 s and a last sample at 0 s, one at 25 s is skipped and one at 35 s is
    // booked, being only 10 s later.
    rememberLast(sample);
}

void TimeSeriesObject::addSample(osapi::IClock::time_point time, std::uint64_t number, bool check)
{
    // A double holds whole numbers exactly up to 2^53; larger ones are rounded.
    const auto value = static_cast<double>(number);
    addSample(Sample{time, value, value, value, true}, check);
}

void TimeSeriesObject::addRateSample(const Sample& reading, std::int64_t rateUnit)
{
    if (!reading.valid) {
        clearHistory(reading);
        return;
    }
    const bool logs = util::Log::isLoggable(m_debugLog, util::Log::LEVEL_DEBUG);
    // Without a valid last sample this difference means nothing; the validity test comes first in
    // the condition below and keeps it from being used.
    const std::int64_t elapsed = (reading.time - m_lastSample.time).count();
    if (!m_lastSample.valid || !withinOverdueLimit(elapsed)) {
        if (logs) {
            util::Log::logFormatted(
                m_debugLog, util::Log::LEVEL_DEBUG,
                "Last sample not found or invalid - Setting last sample only: {}",
                m_options.toString());
        }
    } else if (elapsed < 0) {
        // The clock went back (the dispatcher restarts its period then): a rate over a negative
        // time would have the wrong sign, so the reading only starts anew.
        if (logs) {
            util::Log::logFormatted(m_debugLog, util::Log::LEVEL_DEBUG,
                                    "{}: Reading at {} is older than the last one at {} - taking "
                                    "the reading as the new baseline.",
                                    m_options.toString(), timePointText(reading.time),
                                    timePointText(m_lastSample.time));
        }
    } else if (reading.value < m_lastSample.value) {
        // The counter was reset (device re-added, cgroup recreated, interface reset): a
        // negative rate would be nonsense, so the reading only starts the new count.
        if (logs) {
            util::Log::logFormatted(m_debugLog, util::Log::LEVEL_DEBUG,
                                    "{}: Counter went down from {} to {} - taking the reading as "
                                    "the new baseline.",
                                    m_options.toString(), m_lastSample.value, reading.value);
        }
    } else {
        const double delta = reading.value - m_lastSample.value;
        double rate = 0;
        // A zero time or unit would divide by zero, so the rate stays 0 in those cases. Counter
        // readings 1000 and 1600 taken 10 s apart give 60 for a unit of one second and 3600 for a
        // unit of one minute.
        if (elapsed != 0 && delta != 0 && rateUnit != 0) {
            rate = delta /
                   ((static_cast<double>(elapsed) / 1e9) / (static_cast<double>(rateUnit) / 1e9));
        }
        book(Sample{reading.time, rate, rate, rate, true});
    }
    // Each valid reading becomes the next baseline, including those that booked nothing; otherwise
    // one counter reset would block rates until the old count was reached again.
    rememberLast(reading);
}

void TimeSeriesObject::resetInterval() noexcept
{
    m_periodCounter = 0;
    m_range = Range{};
    m_aggregate = Aggregate{};
}

double TimeSeriesObject::aggregatedValue(std::int32_t aggregationType) const noexcept
{
    switch (aggregationType) {
    case AggregationType::AVERAGE:
        // With no samples the sum is 0 and is returned undivided; samples 2, 4 and 9 give 15 / 3 =
        // 5.
        return m_aggregate.count <= 1 ? m_aggregate.sum
                                      : m_aggregate.sum / static_cast<double>(m_aggregate.count);
    case AggregationType::MAX:
        return m_aggregate.max;
    case AggregationType::MIN:
        return m_aggregate.min;
    case AggregationType::SUM:
        return m_aggregate.sum;
    default:
        return 0;
    }
}

void TimeSeriesObject::setOverdueLimit(std::int64_t samplingIntervalNs) noexcept
{
    // An interval of 10 s gives a limit of 20 s; an interval of 0 must stay 0 and not become the
    // bare margin, because 0 turns the check off.
    m_overdueLimit =
        samplingIntervalNs != 0 ? samplingIntervalNs + timeseriesobject::OVERDUE_MARGIN_NS : 0;
}

std::string TimeSeriesObject::aggregateText() const
{
    return fmt::format("{{ {}, {}, {}, {} }}", m_aggregate.count, m_aggregate.min, m_aggregate.max,
                       m_aggregate.sum);
}

std::string TimeSeriesObject::optionsText() const
{
    return fmt::format("{{ {}, {}, {} }}", m_options.toString(), m_reportingPeriods,
                       AggregationType::toString(m_options.aggregationType));
}

std::string TimeSeriesObject::toString() const
{
    return fmt::format("{{ {}, {}, {} }}", optionsText(), aggregateText(), m_range.duration);
}

} // namespace agent::metrics
