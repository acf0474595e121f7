#pragma once

#include <basics/net/IpAddress.h>

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace virtualization::cloud {

/// What a block device of the instance is.
enum class Ec2DeviceKind : std::uint8_t { UNKNOWN = 0, EBS_VOLUME = 1, INSTANCE_STORE = 2 };

/// The findings of the EC2-style metadata service (EC2, OpenStack, Oracle). A plain value.
struct Ec2Metadata {
    std::string instanceId;
    std::vector<std::string> securityGroups;
    std::string instanceType;
    std::string availabilityZone;
    std::string region;
    std::string amiId;
    /// Undefined when missing or unparsable.
    basics::net::IpAddress publicIpv4;
    basics::net::IpAddress localIpv4;
    std::string publicHostname;
    std::string localHostname;
    std::string hostname;
    /// The OpenStack meta_data.json document.
    std::string openstackJson;
    std::string accountId;
    std::string instanceArn;
    /// (name, device) of the block device mapping.
    std::vector<std::pair<std::string, std::string>> devices;
    std::vector<std::pair<std::string, std::string>> tags;
    /// Every required item was read.
    bool complete = false;
    /// Built from devices at the first device lookup.
    std::map<std::string, Ec2DeviceKind> deviceKinds;
};

} // namespace virtualization::cloud

/// "Ec2Metadata { complete=…, instance-id=…, … }"; region, account id and device kinds are not
/// shown.
template <>
struct fmt::formatter<virtualization::cloud::Ec2Metadata> {
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
    fmt::format_context::iterator format(const virtualization::cloud::Ec2Metadata& metadata,
                                         fmt::format_context& ctx) const;
};
