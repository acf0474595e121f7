#include <virtualization/paas/google/CloudRun.h>

#include <virtualization/RestAPIHttpRequest.h>

#include <util/Environment.h>

#include <optional>

namespace virtualization::paas::google::cloudrun {

namespace detail {

constexpr const char* METADATA_BASE = "http://metadata.google.internal/computeMetadata/v1/";

std::string readValue(RestAPIHttpRequest& request, const char* path)
{
    return request.perform(std::string(METADATA_BASE) + path, {"Metadata-Flavor: Google"});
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
