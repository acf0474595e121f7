#include <virtualization/cloud/gce/GceMetadataServer.h>

#include <virtualization/PlatformEndpoints.h>

namespace virtualization::cloud::gce {

std::string metadataItemUrl(const std::string& item)
{
    return PlatformEndpoints::current().gceMetadata + "/computeMetadata/v1/" + item;
}

std::string requestMetadataItem(const std::atomic_bool& abort, RestAPI& api,
                                const std::string& item,
                                const std::vector<std::string>& acceptedContentTypes,
                                const RestErrorHandler& errorHandler)
{
    const std::string header = "Metadata-Flavor: Google";
    return getResponseBody(abort, api, &header, 1, metadataItemUrl(item), acceptedContentTypes,
                           errorHandler);
}

} // namespace virtualization::cloud::gce
