#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace util {
class DebugLog;
} // namespace util

namespace virtualization::cloud {
struct Ec2Metadata;
} // namespace virtualization::cloud

namespace virtualization::cloud::ec2 {

/// An Amazon Resource Name in its five fields.
struct Arn {
    std::string partition;
    std::string service;
    std::string region;
    std::string accountId;
    std::string resource;
};

struct AwsPartition {
    bool found = false;
    std::string name;
};

/// The partition whose region pattern matches the whole region name; (false, "aws") when
/// none does.
AwsPartition getAwsPartition(std::string_view region);

/// "arn:partition:service:region:accountId:resource"; absent when partition, service or
/// resource is empty (region and account id may be).
std::optional<std::string> toString(const Arn& arn);

/// Sets the instance's ARN from its region, account id and instance id; an unknown region
/// composes it in the "aws" partition and says so on the debug log.
void composeArn(const util::DebugLog* debugLog, Ec2Metadata& metadata);

} // namespace virtualization::cloud::ec2
