#pragma once

#include <agent/vornv2/MetricFamily.h>
#include <agent/vornv2/MetricsProvider.h>
#include <technology/python/PythonAgentFlags.h>

#include <basics/logging/DebugLogger.h>
#include <gsl/gsl.h>
#include <util/RuntimeProperty.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace util {
class RuntimeConfig;
} // namespace util

namespace technology::python::metrics {

class PythonMetricsCollector;

/// The common part of the three Python providers of the vorn v2 module: each drains its kind
/// of measurement from the agent's "VornV2" collector at every sampling and books the values as
/// gauges in the series of the measuring process. Everything runs on the module's task; the
/// hand-over from the reporting threads goes through the collector's lock.
class PythonMetricsProvider : public agent::vornv2::ProcessMetricsProvider {
public:
    ::resourceattributes::Realm realm() const override
    {
        return ::resourceattributes::Realm::Technology;
    }

protected:
    PythonMetricsProvider(gsl::not_null<agent::IAgentModule*> agent,
                          gsl::not_null<std::shared_ptr<PythonAgentFlags>> flags,
                          PythonMetricsCollector& collector);

    PythonMetricsCollector& collector() const noexcept { return m_collector; }
    /// The agent log, gated by debugPythonLogMetrics.
    const basics::logging::DebugLogger<util::RuntimeProperty<bool>>& debugLogger() const noexcept
    {
        return m_debugLogger;
    }
    /// Fresh line-model options for one metric.
    std::shared_ptr<::vornv2::VornV2Options> metricOptions() const;

private:
    basics::logging::DebugLogger<util::RuntimeProperty<bool>> m_debugLogger;
    util::RuntimeConfig& m_runtimeConfig;
    PythonMetricsCollector& m_collector;
};

/// Series per (pid, generation label); families in the order collection count, collected,
/// uncollectable, collection time.
using PythonGcMetricFamily = agent::vornv2::MetricFamily<std::int64_t, std::string>;
/// Series per pid.
using PythonProcessMetricFamily = agent::vornv2::MetricFamily<std::int64_t>;

/// "zq.runtime.python.gc.*": the four garbage-collector counters per process and generation;
/// zero counters are not booked.
class PythonGcMetricsProvider final : public PythonMetricsProvider {
public:
    PythonGcMetricsProvider(gsl::not_null<agent::IAgentModule*> agent,
                            gsl::not_null<std::shared_ptr<PythonAgentFlags>> flags,
                            PythonMetricsCollector& collector);

    std::string_view name() const override
    {
        return "technology::python::metrics::PythonGcMetricsProvider";
    }
    util::Result addPayloads(const agent::vornv2::Interval& interval,
                             const osapi::Info& info) override;
    void clearPayloads() override;
    void reset() override;
    void composeMetrics(LineOutput out) const override;
    void composeMetadata(LineOutput out) const override;

    const PythonGcMetricFamily& collectionCount() const noexcept { return m_collectionCount; }
    const PythonGcMetricFamily& collectedObjects() const noexcept { return m_collectedObjects; }
    const PythonGcMetricFamily& uncollectableObjects() const noexcept
    {
        return m_uncollectableObjects;
    }
    const PythonGcMetricFamily& collectionTime() const noexcept { return m_collectionTime; }

private:
    PythonGcMetricFamily m_collectionCount;
    PythonGcMetricFamily m_collectedObjects;
    PythonGcMetricFamily m_uncollectableObjects;
    PythonGcMetricFamily m_collectionTime;
};

/// "zq.runtime.python.heap.allocated_blocks" per process; zero is not booked.
class PythonHeapMetricsProvider final : public PythonMetricsProvider {
public:
    PythonHeapMetricsProvider(gsl::not_null<agent::IAgentModule*> agent,
                              gsl::not_null<std::shared_ptr<PythonAgentFlags>> flags,
                              PythonMetricsCollector& collector);

    std::string_view name() const override
    {
        return "technology::python::metrics::PythonHeapMetricsProvider";
    }
    util::Result addPayloads(const agent::vornv2::Interval& interval,
                             const osapi::Info& info) override;
    void clearPayloads() override { m_allocatedBlocks.clearPayloads(); }
    void reset() override { m_allocatedBlocks.reset(); }
    void composeMetrics(LineOutput out) const override;
    void composeMetadata(LineOutput out) const override;

    const PythonProcessMetricFamily& allocatedBlocks() const noexcept { return m_allocatedBlocks; }

private:
    PythonProcessMetricFamily m_allocatedBlocks;
};

/// "zq.runtime.python.threads" per process; zero is booked like any count.
class PythonThreadMetricsProvider final : public PythonMetricsProvider {
public:
    PythonThreadMetricsProvider(gsl::not_null<agent::IAgentModule*> agent,
                                gsl::not_null<std::shared_ptr<PythonAgentFlags>> flags,
                                PythonMetricsCollector& collector);

    std::string_view name() const override
    {
        return "technology::python::metrics::PythonThreadMetricsProvider";
    }
    util::Result addPayloads(const agent::vornv2::Interval& interval,
                             const osapi::Info& info) override;
    void clearPayloads() override { m_threads.clearPayloads(); }
    void reset() override { m_threads.reset(); }
    void composeMetrics(LineOutput out) const override;
    void composeMetadata(LineOutput out) const override;

    const PythonProcessMetricFamily& threads() const noexcept { return m_threads; }

private:
    PythonProcessMetricFamily m_threads;
};

// The factories the agent uses; the result goes to the vorn v2 module's registry. A metric key
// the line model refuses throws vornv2::Exception.
std::unique_ptr<agent::vornv2::Provider>
createPythonGcMetricsProvider(gsl::not_null<agent::IAgentModule*> agent,
                              gsl::not_null<std::shared_ptr<PythonAgentFlags>> flags,
                              PythonMetricsCollector& collector);
std::unique_ptr<agent::vornv2::Provider>
createPythonHeapMetricsProvider(gsl::not_null<agent::IAgentModule*> agent,
                                gsl::not_null<std::shared_ptr<PythonAgentFlags>> flags,
                                PythonMetricsCollector& collector);
std::unique_ptr<agent::vornv2::Provider>
createPythonThreadMetricsProvider(gsl::not_null<agent::IAgentModule*> agent,
                                  gsl::not_null<std::shared_ptr<PythonAgentFlags>> flags,
                                  PythonMetricsCollector& collector);

} // namespace technology::python::metrics
