#pragma once

#include <agent/metrics/MetricsModule.h>
#include <agent/metrics/TimeSeriesObject.h>
#include <osmetrics/Aggregator.h>
#include <technology/python/PythonAgentFlags.h>
#include <technology/python/metrics/PythonMetrics.h>

#include <basics/logging/DebugLogger.h>
#include <gsl/gsl.h>
#include <util/RuntimeProperty.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace osapi {
class IClock;
} // namespace osapi

namespace util {
class Log;
} // namespace util

namespace technology::python {
class PythonAgent;
} // namespace technology::python

namespace technology::python::metrics {

class PythonMetricsCollector;

/// Reports the Python measurements of the "TimeSeriesV3" collector as the fourteen timeseries
/// 199001 to 199014 of its dispatcher "PythonMetricsDispatcher". Per kind, an aggregator sums
/// the last measurement of every process that reports (the process's own and, in a forking
/// server, its workers'): GC counters from the running total (processes that left keep their
/// share), heap blocks and threads from the processes active now.
class PythonTimeseriesModule : public agent::metrics::MetricsModule<PythonAgent> {
public:
    using Duration = std::chrono::nanoseconds;
    using GcAggregator = osmetrics::Aggregator<PythonGcMetrics, Duration>;
    using HeapAggregator = osmetrics::Aggregator<PythonHeapMetrics, Duration>;
    using ThreadAggregator = osmetrics::Aggregator<PythonThreadMetrics, Duration>;

    /// steadyClock: the clock of the aggregators' "now" (null: the process's monotonic clock).
    /// gsl::fail_fast for null flags.
    PythonTimeseriesModule(util::Log* log, gsl::not_null<std::shared_ptr<PythonAgentFlags>> flags,
                           PythonMetricsCollector* collector, Duration agingPeriod,
                           const osapi::IClock* steadyClock = nullptr);
    ~PythonTimeseriesModule() override;

    std::unique_ptr<agent::metrics::IMetricsDispatcher> createMetricsDispatcher() override;
    util::RuntimePropertyDefinition<bool> getDebugLogProperty() const override;
    /// Creates the fourteen timeseries under the process group instance; the options stay.
    bool configure(agent::metrics::MetricsDispatcherOptions& options) override;
    bool shouldStartSampling() override { return true; }
    /// Drains and aggregates GC, heap and threads in this order; a kind without measurements
    /// books nothing. Both arguments go unused: the samples carry the measurements' times.
    void measure(osapi::IClock::time_point now, osapi::IClock::duration elapsed) override;

    // Fork: the measuring cycle's lock and the aggregators' locks are taken before a fork and
    // released after it in both processes. A child thus never inherits a lock held by the
    // metric thread, nor an aggregator or timeseries that the thread left half-updated (the
    // aggregators change their contributors outside their own lock).
    void prepareFork() noexcept;
    void afterForkInParent() noexcept;
    void afterForkInChild() noexcept;

    /// The GC series: index 4 * generation + field (count, collected, uncollectable, time).
    const std::array<agent::metrics::TimeSeriesObjectHandle, 12>& gcTimeseries() const noexcept
    {
        return m_gcTimeseries;
    }
    const agent::metrics::TimeSeriesObjectHandle& heapTimeseries() const noexcept
    {
        return m_heapTimeseries;
    }
    const agent::metrics::TimeSeriesObjectHandle& threadTimeseries() const noexcept
    {
        return m_threadTimeseries;
    }

private:
    void measureGc();
    void measureHeap();
    void measureThreads();
    /// Contributes one kind's drained measurements and aggregates them (nothing without any); book
    /// gets the result and the latest time point of the measurements.
    template <typename Aggregator, typename Measurement, typename Book>
    void aggregateKind(std::string_view function, const char* kind, Aggregator& aggregator,
                       const std::vector<Measurement>& measurements, Book&& book);
    Duration steadyNow() const;

    /// Held for a whole measuring cycle; uncontended but around a fork.
    std::mutex m_measureMutex;
    basics::logging::DebugLogger<util::RuntimeProperty<bool>> m_debugLogger;
    PythonMetricsCollector* m_collector;
    const osapi::IClock* m_steadyClock;
    std::array<agent::metrics::TimeSeriesObjectHandle, 12> m_gcTimeseries;
    agent::metrics::TimeSeriesObjectHandle m_heapTimeseries;
    agent::metrics::TimeSeriesObjectHandle m_threadTimeseries;
    GcAggregator m_gcAggregator;
    HeapAggregator m_heapAggregator;
    ThreadAggregator m_threadAggregator;
};

} // namespace technology::python::metrics
