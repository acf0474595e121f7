/*
 * Turns a row of the system providers' fixed metric tables into a metric and a metadata line, and
 * supplies the physical memory size and the clock and supplier behind NewestMeasurement.
 */
#include <agent/vornv2/providers/SystemMetrics.h>

#include <agent/IAgentModule.h>
#include <vornv2/MetricBuilder.h>

#include <osapi/Info.h>

namespace agent::vornv2::providers {

std::int64_t totalPhysicalMemoryOf(IAgentModule& agent)
{
    const osapi::Info* info = agent.getOsInfo();
    // An agent without OS info answers 0, to be taken as unreadable, not as a size.
    return info == nullptr ? 0 : info->immutableSystemMemoryPhysicalTotal().get();
}

::vornv2::Metric buildMetric(util::Log* log, const std::shared_ptr<::vornv2::VornV2Options>& options,
                             const MetricRow& row)
{
    return ::vornv2::MetricBuilder(log, options, row.type, row.key, ::vornv2::type::NonBillable{})
        .build();
}

void appendMetadata(Provider::LineOutput out, ::vornv2::Metadata metadata, const MetricRow& row)
{
    // An empty unit is still written: the server tells "no unit" from "unit not known".
    metadata.unit(row.unit);
    // Name and description, unlike the unit, are left out when empty.
    if (!row.displayName.empty()) {
        metadata.displayName(row.displayName);
    }
    if (!row.description.empty()) {
        metadata.description(row.description);
    }
    fmt::format_to(out, "{}", metadata);
}

NewestMeasurement::NewestMeasurement(IAgentModule& agent)
    : m_clock(agent.getClockProvider()), m_supplier(agent.getMeasurementSupplier())
{
}

} // namespace agent::vornv2::providers
