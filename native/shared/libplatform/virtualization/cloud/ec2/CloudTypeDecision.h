#pragma once

#include <virtualization/cloud/CloudData.h>
#include <virtualization/cloud/Ec2Metadata.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace util {
class DebugLog;
} // namespace util

namespace virtualization::cloud::ec2 {

/// The internal DNS domains two clouds give their instances: Oracle Cloud's virtual cloud
/// networks, and EC2's first region (the other EC2 regions use "<region>.compute.internal").
inline constexpr std::string_view ORACLE_INTERNAL_DNS_SUFFIX = ".oraclevcn.com";
inline constexpr std::string_view EC2_FIRST_REGION_DNS_SUFFIX = ".ec2.internal";

/// What the EC2-style check found at the metadata service.
struct DetectionInput {
    /// Absent when the service gave no instance id.
    std::optional<Ec2Metadata> metadata;
    /// The PKCS#7 signature of the instance-identity document, then the document (JSON).
    std::optional<std::pair<std::string, std::string>> identity;
    /// The service answered the OpenStack probe with 200.
    bool openStack = false;
};

/// Which of EC2, OpenStack and Oracle Cloud answered, from the input and the host's evidence
/// (DMI files, the kernel log file, below the platform file root); without metadata only the
/// ECS environment counts. Never throws: an unreadable host file is no evidence.
CLOUD_DATA detectCloudType(const DetectionInput& input, const util::DebugLog* debugLog);

/// The host name ends with Oracle Cloud's internal domain, in any case.
bool isOracleCloud(std::string_view hostname, const util::DebugLog* debugLog);

} // namespace virtualization::cloud::ec2
