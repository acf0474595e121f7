#include <virtualization/cloud/Ec2Metadata.h>

#include <fmt/ranges.h>

fmt::format_context::iterator fmt::formatter<virtualization::cloud::Ec2Metadata>::format(
    const virtualization::cloud::Ec2Metadata& m, fmt::format_context& ctx) const
{
    return fmt::format_to(
        ctx.out(),
        "Ec2Metadata {{ complete={}, instance-id={}, security-groups={}, instance-type={}, "
        "availability-zone={}, ami-id={}, public-ipv4={}, local-ipv4={}, public-hostname={}, "
        "local-hostname={}, hostname={}, openstack-json={}, devices={}, tags={}, "
        "instance-arn={} }}",
        m.complete, m.instanceId, m.securityGroups, m.instanceType, m.availabilityZone, m.amiId,
        m.publicIpv4.toString(), m.localIpv4.toString(), m.publicHostname, m.localHostname,
        m.hostname, m.openstackJson, m.devices, m.tags, m.instanceArn);
}
