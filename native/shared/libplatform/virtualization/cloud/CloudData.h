#pragma once

#include <virtualization/cloud/CloudType.h>
#include <virtualization/cloud/Ec2Metadata.h>
#include <virtualization/cloud/azure/AzureMetadata.h>
#include <virtualization/cloud/gce/GceMetadata.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <optional>

namespace util {
class DebugLog;
} // namespace util

namespace virtualization {
class AccessToken;
} // namespace virtualization

namespace virtualization::cloud {

/// The result of cloud detection; the default (UNKNOWN, no records) when nothing was found.
struct CLOUD_DATA {
    CLOUD_TYPE type = CLOUD_TYPE::UNKNOWN;
    /// EC2, OpenStack, Oracle and unrecognised results of the metadata service; absent for an
    /// EC2 result that only came from the ECS environment.
    std::optional<Ec2Metadata> ec2Metadata;
    std::optional<azure::AzureMetadata> azureMetadata;
    std::optional<gce::GceMetadata> gceMetadata;

    /// Reads the metadata of the cloud already found again (Azure, Google, EC2 with a token
    /// holder; other types keep theirs); the type never changes. A failure keeps the record as
    /// it was.
    CLOUD_DATA& refresh_metadata(const std::atomic_bool& abort, const util::DebugLog* debugLog,
                                 AccessToken* token, std::chrono::milliseconds timeout);
};

/// The host name the vendor's metadata gives: EC2, the value of the first tag whose key is
/// "name" in any letter case; Azure, the VM name; Google Compute Engine, the host name. Empty
/// for other types and for a missing or empty value.
std::string vendorHostname(const CLOUD_DATA& data);

} // namespace virtualization::cloud

/// The type's display name, then ", " and the Azure record, ", " and the EC2 record,
/// ", Metadata: " and the GCE record, each when present; anything between the braces is refused.
template <>
struct fmt::formatter<virtualization::cloud::CLOUD_DATA> {
    fmt::format_parse_context::iterator parse(fmt::format_parse_context& ctx);
    fmt::format_context::iterator format(const virtualization::cloud::CLOUD_DATA& data,
                                         fmt::format_context& ctx) const;
};
