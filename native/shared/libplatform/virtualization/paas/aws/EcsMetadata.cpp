#include <virtualization/paas/aws/EcsMetadata.h>

#include <virtualization/RestAPIHttpRequest.h>

#include <util/Environment.h>

#include <fmt/format.h>

#include <atomic>
#include <util/BaseException.h>
#include <util/ThrowWithLocation.h>

namespace virtualization::paas::aws {

int getEcsExecutionEnvironment()
{
    const std::optional<std::string> environment = util::environment::get("AWS_EXECUTION_ENV");
    if (!environment) {
        return 0;
    }
    return *environment == "AWS_ECS_FARGATE" ? 1 : 2;
}

std::optional<std::string> getEcsMetadataUri()
{
    if (std::optional<std::string> uri = util::environment::get("ECS_CONTAINER_METADATA_URI_V4")) {
        return uri;
    }
    return util::environment::get("ECS_CONTAINER_METADATA_URI");
}

std::string readEcsTaskMetadata(const util::DebugLog* debugLog)
{
    const std::optional<std::string> uri = getEcsMetadataUri();
    if (!uri) {
        UTIL_THROW(util::BaseException("Could not read ECS_CONTAINER_METADATA_URI"));
    }
    RestAPIHttpRequest request(debugLog, RestAPIHttpRequest::GET, 1000);
    const std::atomic_bool abort{false};
    const RestResult result = request.request(abort, nullptr, 0, *uri);
    if (result.status != 200) {
        UTIL_THROW(util::BaseException(
            fmt::format("ECS task metadata request returned status {}", result.status)));
    }
    return result.body;
}

} // namespace virtualization::paas::aws
