#include <virtualization/cloud/azure/AzureMetadata.h>

#include <virtualization/cloud/detail/ListText.h>

#include <util/ParseNothing.h>

namespace {

using virtualization::cloud::detail::appendList;

void appendAddresses(fmt::memory_buffer& out,
                     const std::vector<virtualization::cloud::azure::IpAddress>& addresses)
{
    appendList(out, addresses, [](fmt::memory_buffer& o, const auto& a) {
        fmt::format_to(std::back_inserter(o), "{{private={}, public={}}}", a.privateIpAddress,
                       a.publicIpAddress);
    });
}

} // namespace

fmt::format_parse_context::iterator
fmt::formatter<virtualization::cloud::azure::AzureMetadata>::parse(fmt::format_parse_context& ctx)
{
    return util::ParseNothing{}.parse(ctx);
}

fmt::format_context::iterator fmt::formatter<virtualization::cloud::azure::AzureMetadata>::format(
    const virtualization::cloud::azure::AzureMetadata& m, fmt::format_context& ctx) const
{
    fmt::memory_buffer interfaces;
    appendList(interfaces, m.networkinterfaces, [](fmt::memory_buffer& o, const auto& i) {
        fmt::format_to(std::back_inserter(o), "macAddress={}, ipv4=", i.macAddress);
        appendAddresses(o, i.ipv4);
        fmt::format_to(std::back_inserter(o), ", ipv6=");
        appendAddresses(o, i.ipv6);
    });
    fmt::memory_buffer disks;
    appendList(disks, m.dataDisks, [](fmt::memory_buffer& o, const auto& d) {
        fmt::format_to(std::back_inserter(o), "{{lun={}, name={}, managedDiskId={}}}", d.lun,
                       d.name, d.managedDiskId);
    });
    return fmt::format_to(
        ctx.out(),
        "AzureMetadata {{ vmId={}, subscriptionId={}, region={}, rolename={}, deployment={}, "
        "resourceId={}, resourceGroupName={}, tags={}, azEnvironment={}, vmScaleSetName={}, "
        "vmSize={}, zone={}, vmName={}, networkinterfaces={}, osDiskId={}, dataDisks={} }}",
        m.vmId, m.subscriptionId, m.region, m.rolename, m.deployment, m.resourceId,
        m.resourceGroupName, m.tags, m.azEnvironment, m.vmScaleSetName, m.vmSize, m.zone, m.vmName,
        fmt::string_view(interfaces.data(), interfaces.size()), m.osDiskId,
        fmt::string_view(disks.data(), disks.size()));
}
