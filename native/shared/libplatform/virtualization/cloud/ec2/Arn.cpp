#include <virtualization/cloud/ec2/Arn.h>

#include <virtualization/cloud/Ec2Metadata.h>
#include <virtualization/detail/DetectionLog.h>

#include <util/DebugLog.h>

#include <boost/regex.hpp>

#include <fmt/format.h>

#include <array>
#include <utility>

namespace virtualization::cloud::ec2 {

namespace {

struct PartitionRule {
    boost::regex pattern;
    const char* partition;
};

// Tried in order. A word character matches no hyphen, so the regions with a third
// hyphenated part (us-gov-…, us-iso-…) match only their own rule.
const std::array<PartitionRule, 8>& partitionRules()
{
    static const std::array<PartitionRule, 8> rules = {{
        {boost::regex(R"(^(us|eu|ap|sa|ca|me|af|il|mx)\-\w+\-\d+$)"), "aws"},
        {boost::regex(R"(^cn\-\w+\-\d+$)"), "aws-cn"},
        {boost::regex(R"(^eusc\-(de)\-\w+\-\d+$)"), "aws-eusc"},
        {boost::regex(R"(^us\-iso\-\w+\-\d+$)"), "aws-iso"},
        {boost::regex(R"(^us\-isob\-\w+\-\d+$)"), "aws-iso-b"},
        {boost::regex(R"(^eu\-isoe\-\w+\-\d+$)"), "aws-iso-e"},
        {boost::regex(R"(^us\-isof\-\w+\-\d+$)"), "aws-iso-f"},
        {boost::regex(R"(^us\-gov\-\w+\-\d+$)"), "aws-us-gov"},
    }};
    return rules;
}

} // namespace

AwsPartition getAwsPartition(std::string_view region)
{
    for (const PartitionRule& rule : partitionRules()) {
        if (boost::regex_match(region.begin(), region.end(), rule.pattern)) {
            return {true, rule.partition};
        }
    }
    return {false, "aws"};
}

std::optional<std::string> toString(const Arn& arn)
{
    if (arn.partition.empty() || arn.service.empty() || arn.resource.empty()) {
        return std::nullopt;
    }
    return fmt::format("arn:{}:{}:{}:{}:{}", arn.partition, arn.service, arn.region,
                       arn.accountId, arn.resource);
}

void composeArn(const util::DebugLog* debugLog, Ec2Metadata& metadata)
{
    AwsPartition partition = getAwsPartition(metadata.region);
    const Arn arn{std::move(partition.name), "ec2", metadata.region, metadata.accountId,
                  "instance/" + metadata.instanceId};
    metadata.instanceArn = toString(arn).value_or(std::string());
    if (!partition.found) {
        virtualization::detail::debug(debugLog,
                                          "EC2 detection: Failed to find AWS partition for AWS "
                                          "region {}. Composed ARN {} might be incorrect",
                                          metadata.region, metadata.instanceArn);
    }
}

} // namespace virtualization::cloud::ec2
