#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace virtualization::cloud::azure {

/// One address of a network interface; a stored entry has at least one of the two.
struct IpAddress {
    std::string privateIpAddress;
    std::string publicIpAddress;
};

struct Interface {
    /// Never empty in a stored entry.
    std::string macAddress;
    std::vector<IpAddress> ipv4;
    std::vector<IpAddress> ipv6;
};

/// A managed data disk; a stored entry has a LUN of 0 or more and a disk id.
struct DataDisk {
    std::int32_t lun = -1;
    std::string name;
    std::string managedDiskId;
};

/// The findings of the Azure instance metadata (and the environment). UTF-8 texts, empty when
/// not given. A plain value.
struct AzureMetadata {
    std::string vmId;
    std::string rolename;
    std::string deployment;
    std::string subscriptionId;
    std::string region;
    /// Lower-cased.
    std::string resourceId;
    std::string resourceGroupName;
    std::string tags;
    std::string azEnvironment;
    std::string vmScaleSetName;
    std::string vmSize;
    std::string zone;
    std::string vmName;
    std::vector<Interface> networkinterfaces;
    std::vector<std::pair<std::string, std::string>> tagsList;
    std::string osDiskId;
    std::vector<DataDisk> dataDisks;
};

} // namespace virtualization::cloud::azure

/// "AzureMetadata { vmId=…, … }" without the tag list; anything between the braces is refused.
template <>
struct fmt::formatter<virtualization::cloud::azure::AzureMetadata> {
    fmt::format_parse_context::iterator parse(fmt::format_parse_context& ctx);
    fmt::format_context::iterator
    format(const virtualization::cloud::azure::AzureMetadata& metadata,
           fmt::format_context& ctx) const;
};
