#pragma once

#include <agent/metrics/MetricsDispatcher.h>

#include <map>

namespace agent::metrics {

/// A dispatcher that hands out one shared series for equal options instead of duplicates.
class ManagedMetricsDispatcher : public MetricsDispatcher {
public:
    explicit ManagedMetricsDispatcher(std::string name);
    ~ManagedMetricsDispatcher() override;

    TimeSeriesObjectHandle addTimeSeries(const TimeSeriesObject::Options& options) override;
    /// Removes the series of the handle's options; a handle whose options are not in the map
    /// changes nothing.
    void removeTimeSeries(const TimeSeriesObjectHandle& handle) override;

private:
    std::map<TimeSeriesObject::Options, TimeSeriesObjectHandle, TimeSeriesObject::Options::Less>
        m_managed;
};

} // namespace agent::metrics
