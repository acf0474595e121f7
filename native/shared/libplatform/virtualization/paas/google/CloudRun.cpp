#include <virtualization/paas/google/CloudRun.h>

#include <virtualization/PlatformEndpoints.h>
#include <virtualization/RestAPIHttpRequest.h>

#include <util/Environment.h>

#include <fmt/format.h>

#include <atomic>
#include <optional>
#include <stdexcept>

namespace virtualization::paas::google::cloudrun {

namespace detail {

std::string readValue(RestAPIHttpRequest& request, const char* path)
{
    const std::string url =
        PlatformEndpoints::current().gceMetadata + "/computeMetadata/v1/" + path;
    const std::string header = "Metadata-Flavor: Google";
    const std::atomic_bool abort{false};
    const RestResult result = request.request(abort, &header, 1, url);
    if (result.status != 200) {
        throw std::runtime_error(
            fmt::format("Cloud Run metadata {} returned status {}", path, result.status));
    }
    return result.body;
}

} // namespace detail

bool isCloudRun()
{
    return util::environment::get("K_SERVICE").has_value() &&
           util::environment::get("K_REVISION").has_value();
}

Metadata getMetadata(RestAPIHttpRequest& request)
{
    Metadata metadata;
    metadata.projectId = detail::readValue(request, "project/project-id");
    metadata.instanceId = detail::readValue(request, "instance/id");
    metadata.region = detail::readValue(request, "instance/region");
    metadata.service = util::environment::get("K_SERVICE").value_or("");
    return metadata;
}

} // namespace virtualization::paas::google::cloudrun
