#pragma once

#include <util/SummaryStatistics.h>

#include <cstdint>
#include <string_view>

namespace util {

/// A figure kept as a summary of the values since its owner last reported it.
struct SelfMonitoringCounter {
    double min = 0.0;
    double max = 0.0;
    double sum = 0.0;
    /// The latest value; kept for the log, not sent.
    double last = 0.0;
    std::uint64_t count = 0;

    bool operator==(const SelfMonitoringCounter&) const = default;

    static SelfMonitoringCounter of(const SummaryStatistics& statistics) noexcept
    {
        return {statistics.min, statistics.max, statistics.sum, 0.0, statistics.count};
    }
};

/// Receives the values of one self-monitoring collection. A later write to a key replaces the
/// earlier one.
class ISelfMonitoringDataSink {
public:
    virtual ~ISelfMonitoringDataSink() = default;
    virtual void setValue(std::string_view key, double value) = 0;
    virtual void setCounter(std::string_view key, const SelfMonitoringCounter& counter) = 0;
};

} // namespace util
