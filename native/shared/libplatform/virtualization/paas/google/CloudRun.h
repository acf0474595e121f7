#pragma once

#include <string>

namespace virtualization {
class RestAPIHttpRequest;
} // namespace virtualization

namespace virtualization::paas::google::cloudrun {

struct Metadata {
    std::string projectId;
    std::string instanceId;
    std::string region;
    std::string service;
};

/// Both K_SERVICE and K_REVISION are set.
bool isCloudRun();
/// Project id, instance id and region from the metadata server ("Metadata-Flavor: Google"),
/// the service from K_SERVICE; throws a std::exception when a value cannot be read.
Metadata getMetadata(RestAPIHttpRequest& request);

} // namespace virtualization::paas::google::cloudrun
