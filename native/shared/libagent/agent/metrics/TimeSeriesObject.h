#pragma once

#include <agent/metrics/DimensionMap.h>
#include <osapi/IClock.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

namespace util {
class Log;
} // namespace util

namespace agent::metrics {

/// The samples of one metric, for one entity and one set of dimensions, during the sending
/// periods of its dispatcher, kept as an aggregate (count, minimum, maximum, sum). Created by a
/// dispatcher; modules book into it from their measure functions. No lock of its own: booking
/// and composition run on the dispatcher's task thread.
class TimeSeriesObject {
public:
    struct Options {
        Options() = default;
        Options(std::int64_t timeseriesId, std::uint64_t monitoredEntityId)
            : timeseriesId(timeseriesId), monitoredEntityId(monitoredEntityId)
        {
        }
        Options(std::int64_t timeseriesId, std::uint64_t monitoredEntityId,
                const DimensionMap& dimensions)
            : timeseriesId(timeseriesId), monitoredEntityId(monitoredEntityId),
              dimensions(dimensions)
        {
        }

        std::int64_t timeseriesId = 0;
        std::uint64_t monitoredEntityId = 0;
        /// Empty for the agent message kinds, which identify a series by its id.
        std::string name;
        DimensionMap dimensions;
        /// Sending periods that make up one reported value.
        std::int32_t reportingPeriods = 0;
        std::int32_t aggregationType = 0;

        /// "{ name, " or "{ ID(number), ", then "entity, dimensions }".
        std::string toString() const;
        /// A strict order over name (when set), id, entity and dimensions; reporting periods
        /// and aggregation type take no part.
        static int compare(const Options& a, const Options& b) noexcept;
        struct Less {
            bool operator()(const Options& a, const Options& b) const noexcept
            {
                return compare(a, b) < 0;
            }
        };
    };

    struct Sample {
        osapi::IClock::time_point time{};
        double value = 0;
        double min = 0;
        double max = 0;
        bool valid = false;

        /// "( (osapi::IClock Nns), value, min, max )", or "( <invalid-sample> )".
        std::string toString() const;
    };

    struct Aggregate {
        std::uint32_t count = 0;
        double min = 0;
        double max = 0;
        double sum = 0;
    };

    /// The booked time range; the duration is the largest value while nothing is booked.
    struct Range {
        std::int64_t start = 0;
        std::int64_t duration = std::numeric_limits<std::int64_t>::max();
        bool isSet() const noexcept { return duration != std::numeric_limits<std::int64_t>::max(); }
    };

    TimeSeriesObject(const Options& options, util::Log* debugLog);

    /// Books a valid sample (in strictly increasing time within a period; with check, only
    /// within the overdue limit of the last sample); an invalid one clears the sample history.
    void addSample(const Sample& sample, bool check);
    void addSample(osapi::IClock::time_point time, std::uint64_t number, bool check);
    /// Books the rate per rateUnit nanoseconds between the last reading and this one. A counter
    /// that went down was reset, and a reading older than the last one has no rate: the
    /// reading becomes the new baseline and nothing is booked.
    void addRateSample(const Sample& reading, std::int64_t rateUnit);
    /// Clears the period counter, the booked range and the aggregate.
    void resetInterval() noexcept;
    double aggregatedValue(std::int32_t aggregationType) const noexcept;
    /// samplingIntervalNs + 10 s (0 switches the check off).
    void setOverdueLimit(std::int64_t samplingIntervalNs) noexcept;

    const Options& getOptions() const noexcept { return m_options; }
    const Aggregate& getAggregate() const noexcept { return m_aggregate; }
    const Range& getRange() const noexcept { return m_range; }
    const Sample& getLastSample() const noexcept { return m_lastSample; }
    std::int64_t getOverdueLimit() const noexcept { return m_overdueLimit; }
    std::uint16_t getPeriodCounter() const noexcept { return m_periodCounter; }
    std::uint16_t getReportingPeriods() const noexcept { return m_reportingPeriods; }
    /// Counts one closed period; true when the series reports now.
    bool countPeriod() noexcept { return ++m_periodCounter == m_reportingPeriods; }

    std::string aggregateText() const;
    /// Options, reporting periods and aggregation type.
    std::string optionsText() const;
    std::string toString() const;

private:
    bool book(const Sample& sample);
    bool withinOverdueLimit(std::int64_t difference) const;
    void rememberLast(const Sample& sample) noexcept;
    void clearHistory(const Sample& sample);

    std::uint16_t m_periodCounter = 0;
    Range m_range;
    Aggregate m_aggregate;
    Options m_options;
    std::uint16_t m_reportingPeriods;
    Sample m_lastSample;
    std::int64_t m_overdueLimit = 0;
    util::Log* m_debugLog;
};

using TimeSeriesObjectHandle = std::shared_ptr<TimeSeriesObject>;

/// "(osapi::IClock <n>ns)".
std::string timePointText(osapi::IClock::time_point time);

} // namespace agent::metrics
