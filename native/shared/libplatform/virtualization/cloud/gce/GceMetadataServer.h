#pragma once

#include <virtualization/RestAPI.h>

#include <atomic>
#include <string>
#include <vector>

namespace virtualization::cloud::gce {

/// The URL of an item below "/computeMetadata/v1/" on the Google metadata server.
std::string metadataItemUrl(const std::string& item);

/// One item of the Google metadata server, asked with "Metadata-Flavor: Google": the body as
/// getResponseBody gives it for the accepted content types and the error handler.
std::string requestMetadataItem(const std::atomic_bool& abort, RestAPI& api,
                                const std::string& item,
                                const std::vector<std::string>& acceptedContentTypes,
                                const RestErrorHandler& errorHandler);

} // namespace virtualization::cloud::gce
