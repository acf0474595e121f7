#include <virtualization/cloud/gce/GceMetadata.h>

#include <virtualization/cloud/detail/ListText.h>

#include <fmt/ranges.h>

fmt::format_context::iterator fmt::formatter<virtualization::cloud::gce::GceMetadata>::format(
    const virtualization::cloud::gce::GceMetadata& m, fmt::format_context& ctx) const
{
    fmt::memory_buffer disks;
    virtualization::cloud::detail::appendList(
        disks, m.disks, [](fmt::memory_buffer& o, const auto& d) {
            fmt::format_to(std::back_inserter(o), "{{deviceName={}, index={}}}", d.deviceName,
                           d.index);
        });
    return fmt::format_to(ctx.out(),
                          "{{ id={}, name={}, project-id={}, numeric-project-id={}, zone={}, "
                          "hostname={}, machine-type={}, tags={}, attributes={}, "
                          "full-resource-name={}, disks={}, forwarded-ips={}, external-ip={} }}",
                          m.id, m.name, m.projectId, m.numericProjectId, m.zone, m.hostname,
                          m.machineType, m.tags, m.attributes, m.fullResourceName,
                          fmt::string_view(disks.data(), disks.size()), m.forwardedIps,
                          m.externalIps);
}
