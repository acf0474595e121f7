#pragma once

// The Google Compute Engine detector of the single detection thread: the instance id, then the
// other items at once, then the expansions of the listings, all on the detection loop.

#include <virtualization/cloud/detail/MetadataTransfer.h>
#include <virtualization/cloud/gce/GceMetadata.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace virtualization::cloud::gce {

class GceDetection {
public:
    class Impl;
};

/// Reports exactly once, when its last transfer has ended: GOOGLE_COMPUTE_ENGINE with the
/// record as soon as the instance id was answered with success, else UNKNOWN without records.
/// No content types are checked. All on the loop's thread.
class GceDetection::Impl {
public:
    enum Kind : int {
        MACHINE_TYPE = 0,
        ID = 1,
        NAME = 2,
        HOSTNAME = 3,
        ZONE = 4,
        NETWORK_INTERFACES = 5,
        TAGS = 6,
        ATTRIBUTES = 7,
        PROJECT_ID = 8,
        NUMERIC_PROJECT_ID = 9,
        DISKS = 10,
    };
    /// The requests below one network interface.
    enum SubKind : int { FORWARDED_IPS = 0, FORWARDED_IP = 1, ACCESS_CONFIGS = 2, EXTERNAL_IP = 3 };

    struct MetadataItem {
        int kind = ID;
        /// The key of one known attribute.
        std::optional<std::string> attribute;
        /// The sub-kind and the path below "instance/network-interfaces/".
        std::optional<std::pair<int, std::string>> subRequest;
        std::optional<std::int32_t> diskIndex;
    };

    Impl(util::Log* log, bool verbose, std::string_view host, std::int64_t timeoutMs,
         std::int64_t connectTimeoutMs);

    /// The instance id's request; true when the process runs on Cloud Run.
    bool start(ICloudDetectionIO* io);

    /// The item's path below "/computeMetadata/v1/" (without the sub-request path).
    static std::string getItemPath(const MetadataItem& item);

private:
    void beginTransfer(ICloudDetectionIO* io, MetadataItem item);
    void configureTransfer(communication::detail::CurlEasy& easy, const MetadataItem& item);
    void completeTransfer(ICloudDetectionIO* io, communication::detail::CurlEasy& easy,
                          const MetadataItem& item);
    void expand(ICloudDetectionIO* io, const MetadataItem& item);
    void storeItem(const MetadataItem& item);
    /// The single-value items' text in the receive buffer or the record.
    static std::string* textOf(GceMetadata& metadata, int kind);
    std::string* bufferOf(const MetadataItem& item);

    cloud::detail::TransferSettings m_settings;
    CLOUD_DATA m_result;
    GceMetadata m_buffer;
    std::string m_tagsText;
    std::string m_interfaceListing;
    std::map<std::string, std::string> m_subRequestTexts;
    std::string m_attributeListing;
    std::string m_diskListing;
    std::map<std::int32_t, std::string> m_deviceNames;
    int m_pending = 0;
};

} // namespace virtualization::cloud::gce
