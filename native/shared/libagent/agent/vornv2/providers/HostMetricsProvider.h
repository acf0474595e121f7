#pragma once

#include <agent/vornv2/MetricsProvider.h>
#include <agent/vornv2/providers/SystemMetrics.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace agent::vornv2::providers {

/// The host's CPU, load, memory and uptime as nineteen fixed metrics without dimensions. A
/// reading that failed or is not valid drops only its group.
class HostMetricsProvider final : public MetricsProvider {
public:
    static constexpr std::size_t METRIC_COUNT = 19;

    /// gsl::fail_fast without cluster clock, supplier or runtime configuration.
    explicit HostMetricsProvider(gsl::not_null<IAgentModule*> agent);

    std::string_view name() const override
    {
        return "agent::vornv2::providers::HostMetricsProvider";
    }
    ::resourceattributes::Realm realm() const override
    {
        return ::resourceattributes::Realm::Host;
    }
    ::vornv2::Resource resources() const override;
    util::Result addPayloads(const Interval& interval, const osapi::Info& info) override;
    void clearPayloads() override;
    void reset() override;
    void composeMetrics(LineOutput out) const override;
    void composeMetadata(LineOutput out) const override;

    util::Result addHostMetrics();

    /// In table order (load 1/5/15 min first, uptime last).
    const std::array<::vornv2::Metric, METRIC_COUNT>& metrics() const noexcept
    {
        return m_metrics;
    }

private:
    NewestMeasurement m_measurement;
    /// Bytes; 0 or less when it could not be read.
    std::int64_t m_totalPhysicalMemory;
    std::shared_ptr<::vornv2::VornV2Options> m_options;
    std::array<::vornv2::Metric, METRIC_COUNT> m_metrics;
};

} // namespace agent::vornv2::providers
