#include <virtualization/paas/google/CloudRun.h>

#include <virtualization/RestAPI.h>
#include <virtualization/cloud/gce/GceMetadataServer.h>

#include <util/Environment.h>
#include <util/ThrowWithLocation.h>
#include <util/http/HttpException.h>

#include <fmt/format.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <vector>

namespace virtualization::paas::google::cloudrun {

namespace detail {

std::string readValue(RestAPI& request, const char* path)
{
    // Never destroyed (no exit handler registered from an agent thread).
    static const auto& accepted = *new std::vector<std::string>{"application/text"};
    const std::atomic_bool abort{false};
    return cloud::gce::requestMetadataItem(
        abort, request, path, accepted, [](const RestResult& result) {
            UTIL_THROW(util::http::HttpException(
                fmt::format("Cloud Run metadata: HTTP Result: {}", result.status)));
        });
}

} // namespace detail

bool isCloudRun()
{
    return util::environment::get("K_SERVICE").has_value() &&
           util::environment::get("K_REVISION").has_value();
}

Metadata getMetadata(RestAPI& request)
{
    Metadata metadata;
    std::optional<std::string> service = util::environment::get("K_SERVICE");
    if (!service) {
        throw std::runtime_error("Cloud Run environment: K_SERVICE not set");
    }
    metadata.service = std::move(*service);
    metadata.projectId = detail::readValue(request, "project/project-id");
    metadata.instanceId = detail::readValue(request, "instance/id");
    metadata.region = detail::readValue(request, "instance/region");
    return metadata;
}

} // namespace virtualization::paas::google::cloudrun
