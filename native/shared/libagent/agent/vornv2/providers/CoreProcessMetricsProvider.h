#pragma once

#include <agent/vornv2/MetricFamily.h>
#include <agent/vornv2/MetricsProvider.h>
#include <agent/vornv2/providers/SystemMetrics.h>

#include <cstdint>
#include <memory>

namespace agent::vornv2::providers {

/// The monitored process and its workers, one series per process id: CPU usage, page-fault
/// rate, memory usage and working set, and the process count. Reads the supplier's
/// core-process ring; writes only while the OS metrics are collected in full.
class CoreProcessMetricsProvider final : public ProcessMetricsProvider {
public:
    using PidFamily = MetricFamily<std::int64_t>;

    /// gsl::fail_fast without cluster clock, supplier or runtime configuration.
    explicit CoreProcessMetricsProvider(gsl::not_null<IAgentModule*> agent);

    std::string_view name() const override
    {
        return "agent::vornv2::providers::CoreProcessMetricsProvider";
    }
    ::resourceattributes::Realm realm() const override
    {
        return ::resourceattributes::Realm::Process;
    }
    util::Result addPayloads(const Interval& interval, const osapi::Info& info) override;
    void clearPayloads() override;
    void reset() override;
    void composeMetrics(LineOutput out) const override;
    void composeMetadata(LineOutput out) const override;

    util::Result addProcessMetrics();

    const PidFamily& cpuUsage() const noexcept { return m_cpuUsage; }
    const PidFamily& pageFaults() const noexcept { return m_pageFaults; }
    const PidFamily& memoryUsage() const noexcept { return m_memoryUsage; }
    const PidFamily& workingSetSize() const noexcept { return m_workingSetSize; }
    const ::vornv2::Metric& processCount() const noexcept { return m_processCount; }

private:
    NewestMeasurement m_measurement;
    /// Bytes; 0 or less when it could not be read.
    std::int64_t m_totalPhysicalMemory;
    std::shared_ptr<::vornv2::VornV2Options> m_options;
    PidFamily m_cpuUsage;
    PidFamily m_pageFaults;
    PidFamily m_memoryUsage;
    PidFamily m_workingSetSize;
    ::vornv2::Metric m_processCount;
};

} // namespace agent::vornv2::providers
