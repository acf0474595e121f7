#pragma once

// Amazon ECS: the task metadata endpoint at its link-local address, and the container's own
// metadata document at the URL the environment gives. Only http and https are fetched, no
// redirect is followed and a body is bounded (RestAPIHttpRequest), since the URL comes from
// the environment.

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace util {
class DebugLog;
} // namespace util

namespace virtualization {
class RestAPI;
} // namespace virtualization

namespace virtualization::paas {

enum class ECSLaunchType : std::int32_t {
    /// AWS_EXECUTION_ENV is unset.
    NONE = 0,
    /// AWS_EXECUTION_ENV is "AWS_ECS_FARGATE".
    FARGATE = 1,
    EC2 = 2,
};

struct ECSContainerMetadata {
    std::string name;
    std::string dockerName;
    std::string image;
    std::map<std::string, std::string> labels;
};

struct ECSData {
    ECSLaunchType launchType = ECSLaunchType::NONE;
    /// "Limits"/"Memory" of the task metadata, in MiB as ECS reports it.
    std::int64_t memory = 0;
    std::optional<ECSContainerMetadata> container;
};

/// The time limit of the metadata requests this module makes itself.
inline constexpr std::int64_t ECS_REQUEST_TIMEOUT_MS = 1000;

/// Empty when the task metadata endpoint does not answer 200 (no ECS task). The launch type
/// from the environment, else from whether the EC2 instance-metadata service answers; the
/// container metadata from ECS_CONTAINER_METADATA_URI, when set and readable. JsonException
/// for malformed task metadata.
std::optional<ECSData> getECSData(const std::atomic_bool& abort, RestAPI& request,
                                  const util::DebugLog* debugLog);

ECSLaunchType getECSLaunchTypeFromEnvironment();
/// ECS_CONTAINER_METADATA_URI_V4, else ECS_CONTAINER_METADATA_URI, else nothing.
std::optional<std::string> getECSContainerMetadataUri();
/// The body of a 200 answer; util::http::HttpException "Unexpected ECS Task Metadata API HTTP
/// <status> result" otherwise. Transport errors pass through.
std::string fetchECSMetadata(const std::atomic_bool& abort, RestAPI& request,
                             const std::string& url);
/// The container metadata document; util::BaseException "Could not read
/// ECS_CONTAINER_METADATA_URI" without a URI, and what the request throws.
std::string getECSContainerMetadataJson(const util::DebugLog* debugLog);
/// "<cluster after its last '/'> <family>", or the family alone for a cluster without '/'.
std::string makeECSHostName(std::string_view cluster, std::string_view family);

} // namespace virtualization::paas
