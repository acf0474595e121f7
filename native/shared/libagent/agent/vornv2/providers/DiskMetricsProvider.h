#pragma once

#include <agent/vornv2/MetricFamily.h>
#include <agent/vornv2/MetricsProvider.h>
#include <agent/vornv2/providers/SystemMetrics.h>

#include <util/RuntimeProperty.h>

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace agent::vornv2::providers {

/// Series of a host entity (a disk or a network interface): the topology source id (absent
/// while varnholdex enrichment is switched off) and the entity id text.
using EntityFamily = MetricFamily<std::optional<std::string>, std::string>;

/// The source id value of an entity id text "<TYPE>-<hex>": its canonical form, or none while
/// debugDisableVarnholdexEnrichmentNative is on (the dimension is then left out).
std::optional<std::string> entitySourceId(const util::RuntimeBooleanProperty& enrichmentOff,
                                          const std::string& entityId, util::Log* log);

/// Eight metrics per mounted disk (space, percentages, byte and operation rates), keyed by the
/// disk's entity id, which derives from the host id and the mount point.
class DiskMetricsProvider final : public MetricsProvider {
public:
    static constexpr std::size_t FAMILY_COUNT = 8;

    /// gsl::fail_fast without cluster clock, supplier or runtime configuration.
    explicit DiskMetricsProvider(gsl::not_null<IAgentModule*> agent);

    std::string_view name() const override
    {
        return "agent::vornv2::providers::DiskMetricsProvider";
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

    util::Result addDiscMetrics();

    /// used, avail, free %, used %, bytes read/written, read/write operations.
    const std::array<EntityFamily, FAMILY_COUNT>& families() const noexcept { return m_families; }

private:
    NewestMeasurement m_measurement;
    std::shared_ptr<::vornv2::VornV2Options> m_options;
    util::RuntimeBooleanProperty m_enrichmentOff;
    std::array<EntityFamily, FAMILY_COUNT> m_families;
};

} // namespace agent::vornv2::providers
