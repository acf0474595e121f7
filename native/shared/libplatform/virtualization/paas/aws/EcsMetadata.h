#pragma once

#include <optional>
#include <string>

namespace util {
class DebugLog;
} // namespace util

namespace virtualization::paas::aws {

/// 0 when AWS_EXECUTION_ENV is unset, 1 for "AWS_ECS_FARGATE", 2 for any other value.
int getEcsExecutionEnvironment();
/// ECS_CONTAINER_METADATA_URI_V4, else ECS_CONTAINER_METADATA_URI, else nothing.
std::optional<std::string> getEcsMetadataUri();
/// The metadata document at the metadata URI (GET, 1000 ms to connect and in all);
/// util::BaseException "Could not read ECS_CONTAINER_METADATA_URI" without a URI, and what the
/// request throws.
std::string readEcsTaskMetadata(const util::DebugLog* debugLog);

} // namespace virtualization::paas::aws
