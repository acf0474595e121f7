#pragma once

#include <agent/vornv2/MetricsProvider.h>
#include <agent/vornv2/providers/SystemMetrics.h>

#include <array>
#include <cstddef>
#include <memory>

namespace agent::vornv2::providers {

/// The control-group figures of the container the process runs in: cores, shares, CPU times
/// (as deltas), the throttling ratio and memory, as ten metrics without dimensions. A field
/// that could not be read drops only its own metrics.
class ContainerMetricsProvider final : public MetricsProvider {
public:
    static constexpr std::size_t METRIC_COUNT = 10;

    /// gsl::fail_fast without cluster clock, supplier or runtime configuration.
    explicit ContainerMetricsProvider(gsl::not_null<IAgentModule*> agent);

    std::string_view name() const override
    {
        return "agent::vornv2::providers::ContainerMetricsProvider";
    }
    ::resourceattributes::Realm realm() const override
    {
        return ::resourceattributes::Realm::Container;
    }
    ::vornv2::Resource resources() const override;
    /// Nothing outside a container or while the OS metrics are not collected in full.
    util::Result addPayloads(const Interval& interval, const osapi::Info& info) override;
    void clearPayloads() override;
    /// Also forgets the last CPU time readings: a late or early interval starts the deltas
    /// anew rather than spreading a gap over one payload.
    void reset() override;
    void composeMetrics(LineOutput out) const override;
    void composeMetadata(LineOutput out) const override;

    util::Result addContainerMetrics();

    /// In table order (logical cores first, resident set last).
    const std::array<::vornv2::Metric, METRIC_COUNT>& metrics() const noexcept
    {
        return m_metrics;
    }

private:
    NewestMeasurement m_measurement;
    std::shared_ptr<::vornv2::VornV2Options> m_options;
    std::array<::vornv2::Metric, METRIC_COUNT> m_metrics;
};

} // namespace agent::vornv2::providers
