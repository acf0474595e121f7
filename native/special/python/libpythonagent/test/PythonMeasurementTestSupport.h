#pragma once

// Python measurements as the metric exports make them, for the collectors' readers' tests.

#include <technology/python/metrics/PythonMetrics.h>

#include <util/IClockProvider.h>

#include <chrono>
#include <cstdint>
#include <utility>

namespace pythonmeasurementtest {

/// A measurement of the process pid taken at the agent clock's time nanos.
template <typename Measurement>
Measurement measurementOf(std::uint32_t pid, std::int64_t nanos,
                          typename Measurement::metrics_type metrics)
{
    Measurement measurement;
    measurement.pid = pid;
    measurement.timePoint = util::IClockProvider::time_point(std::chrono::nanoseconds(nanos));
    measurement.metrics = std::move(metrics);
    return measurement;
}

} // namespace pythonmeasurementtest
