#pragma once

#include <agent/vornv2/providers/DiskMetricsProvider.h>

#include <cstdint>

namespace agent::vornv2::providers {

/// Received and sent byte rates per network interface, keyed by the interface's entity id,
/// which derives from the host id read at construction and the interface name.
class NicMetricsProvider final : public MetricsProvider {
public:
    static constexpr std::size_t FAMILY_COUNT = 2;

    /// gsl::fail_fast without cluster clock, supplier or runtime configuration.
    explicit NicMetricsProvider(gsl::not_null<IAgentModule*> agent);

    std::string_view name() const override
    {
        return "agent::vornv2::providers::NicMetricsProvider";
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

    util::Result addNicMetrics();

    /// bytes received, bytes sent.
    const std::array<EntityFamily, FAMILY_COUNT>& families() const noexcept { return m_families; }

private:
    NewestMeasurement m_measurement;
    std::shared_ptr<::vornv2::VornV2Options> m_options;
    std::uint64_t m_hostEntityId;
    util::RuntimeBooleanProperty m_enrichmentOff;
    std::array<EntityFamily, FAMILY_COUNT> m_families;
};

} // namespace agent::vornv2::providers
