#pragma once

#include <util/SummaryStatistics.h>

#include <string_view>

namespace util {

/// Receives the values of one self-monitoring collection.
class ISelfMonitoringDataSink {
public:
    virtual ~ISelfMonitoringDataSink() = default;
    virtual void report(std::string_view key, double value) = 0;
    /// A figure kept as a summary of the values since its owner last reported it (count, sum,
    /// smallest, largest, sum of squares). A sink that keeps only single values ignores it.
    virtual void reportStatistics(std::string_view /*key*/,
                                  const SummaryStatistics& /*statistics*/)
    {
    }
};

} // namespace util
