#pragma once

// The EC2-style detector of the single detection thread: the same metadata as detectEc2, read
// as a chain of non-blocking transfers on the detection loop.

#include <virtualization/cloud/Ec2Metadata.h>
#include <virtualization/cloud/detail/MetadataTransfer.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace virtualization::cloud::ec2 {

class EC2Detection {
public:
    class Impl;
};

/// Asks for the instance id without a token; a client error brings one token request (once)
/// and the instance id again with the token; a read instance id brings the other items at once,
/// and the block-device and tag listings one request per entry. When the last transfer has
/// ended it decides the cloud type and reports anything but UNKNOWN. All on the loop's thread.
class EC2Detection::Impl {
public:
    /// One request: the item's id (0 token, 1 identity document, 2 its signature, 3 OpenStack
    /// probe, 4 instance id, 5 to 14 the single items, 15 block devices, 16 tags) and, for the
    /// entries of the two listings, the entry's index.
    struct MetadataItem {
        int id = 0;
        std::size_t index = 0;
        bool hasIndex = false;
    };

    Impl(util::Log* log, bool verbose, std::string_view host, std::int64_t timeoutMs,
         std::int64_t connectTimeoutMs);

    /// The first request, the instance id.
    void start(ICloudDetectionIO* io);

private:
    void beginTransfer(ICloudDetectionIO* io, MetadataItem item);
    void configureTransfer(communication::detail::CurlEasy& easy, MetadataItem item);
    void completeTransfer(ICloudDetectionIO* io, communication::detail::CurlEasy& easy,
                          MetadataItem item);
    void actOnAnswer(ICloudDetectionIO* io, MetadataItem item);
    void storeAnswer(MetadataItem item);
    void finish(ICloudDetectionIO* io);
    std::string urlOf(MetadataItem item) const;
    /// Where the item's body goes; null: dropped.
    std::string* bufferOf(MetadataItem item);

    cloud::detail::TransferSettings m_settings;
    CLOUD_DATA m_data;
    Ec2Metadata m_raw;
    std::string m_securityGroups;
    std::string m_publicIpv4;
    std::string m_localIpv4;
    std::string m_deviceListing;
    std::string m_tagListing;
    std::string m_token;
    std::string m_document;
    std::string m_signature;
    std::optional<std::pair<std::string, std::string>> m_identity;
    bool m_openStack = false;
    /// A service that refuses even the tokened instance id is not asked for a token again.
    bool m_tokenRequested = false;
    int m_pending = 0;
};

} // namespace virtualization::cloud::ec2
