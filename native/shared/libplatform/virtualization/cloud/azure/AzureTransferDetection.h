#pragma once

// The Azure detector of the single detection thread: the compute document, then the network
// document, on the detection loop; the environment fall-back when they give no VM id.

#include <virtualization/cloud/detail/MetadataTransfer.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace virtualization::cloud::azure {

class AzureDetection {
public:
    class Impl;
};

/// Reports AZURE with the converted documents when they hold a VM id, else what
/// detectAzureWithoutMetadataApi finds; never reports UNKNOWN. All on the loop's thread.
class AzureDetection::Impl {
public:
    enum MetadataIds : int { COMPUTE = 0, NETWORK = 1 };

    Impl(util::Log* log, bool verbose, std::string_view host, std::int64_t timeoutMs,
         std::int64_t connectTimeoutMs);

    /// The compute document's request.
    void start(ICloudDetectionIO* io);

private:
    void beginTransfer(ICloudDetectionIO* io, MetadataIds id);
    void configureTransfer(communication::detail::CurlEasy& easy, MetadataIds id);
    void completeTransfer(ICloudDetectionIO* io, communication::detail::CurlEasy& easy,
                          MetadataIds id);

    cloud::detail::TransferSettings m_settings;
    CLOUD_DATA m_result;
    std::string m_compute;
    std::string m_network;
    int m_pending = 0;
};

} // namespace virtualization::cloud::azure
