#pragma once

#include <string>

namespace virtualization {
class RestAPI;
} // namespace virtualization

namespace virtualization::paas::google::cloudrun {

struct Metadata {
    std::string projectId;
    std::string instanceId;
    std::string region;
    std::string service;
};

/// Both K_SERVICE and K_REVISION are set (any value).
bool isCloudRun();
/// The service from K_SERVICE (std::runtime_error when unset), then project id, instance id and
/// region from the metadata server ("Metadata-Flavor: Google"), each body as sent. The first
/// answer that is not 200 with an "application/text" content type ends the call with
/// util::http::HttpException "Cloud Run metadata: HTTP Result: <status>"; transport failures
/// pass through.
Metadata getMetadata(RestAPI& request);

} // namespace virtualization::paas::google::cloudrun
