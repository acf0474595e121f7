#include <virtualization/cloud/gce/GceTransferDetection.h>

#include <virtualization/PlatformEndpoints.h>
#include <virtualization/cloud/ICloudDetectionIO.h>
#include <virtualization/cloud/gce/DetectGce.h>
#include <virtualization/detail/Numbers.h>
#include <virtualization/paas/google/CloudRun.h>

#include <communication/detail/CurlWrappers.h>
#include <util/Log.h>

#include <fmt/format.h>

#include <array>

namespace virtualization::cloud::gce {

namespace {

/// What a read instance id brings, in this order.
constexpr std::array<int, 10> FAN_OUT = {GceDetection::Impl::ZONE,
                                         GceDetection::Impl::PROJECT_ID,
                                         GceDetection::Impl::NUMERIC_PROJECT_ID,
                                         GceDetection::Impl::HOSTNAME,
                                         GceDetection::Impl::TAGS,
                                         GceDetection::Impl::MACHINE_TYPE,
                                         GceDetection::Impl::NAME,
                                         GceDetection::Impl::ATTRIBUTES,
                                         GceDetection::Impl::NETWORK_INTERFACES,
                                         GceDetection::Impl::DISKS};

} // namespace

GceDetection::Impl::Impl(util::Log* log, bool verbose, std::string_view host,
                         std::int64_t timeoutMs, std::int64_t connectTimeoutMs)
    : m_settings{log, verbose, std::string(host), timeoutMs, connectTimeoutMs}
{
}

bool GceDetection::Impl::start(ICloudDetectionIO* io)
{
    beginTransfer(io, MetadataItem{ID, {}, {}, {}});
    return paas::google::cloudrun::isCloudRun();
}

std::string GceDetection::Impl::getItemPath(const MetadataItem& item)
{
    switch (item.kind) {
    case MACHINE_TYPE:
        return "instance/machine-type";
    case ID:
        return "instance/id";
    case NAME:
        return "instance/name";
    case HOSTNAME:
        return "instance/hostname";
    case ZONE:
        return "instance/zone";
    case NETWORK_INTERFACES:
        return "instance/network-interfaces/";
    case TAGS:
        return "instance/tags";
    case ATTRIBUTES:
        return "instance/attributes/" + item.attribute.value_or("");
    case PROJECT_ID:
        return "project/project-id";
    case NUMERIC_PROJECT_ID:
        return "project/numeric-project-id";
    case DISKS:
        return item.diskIndex ? fmt::format("instance/disks/{}/device-name", *item.diskIndex)
                              : "instance/disks/";
    default:
        return {};
    }
}

void GceDetection::Impl::beginTransfer(ICloudDetectionIO* io, MetadataItem item)
{
    io->addTransfer(
        [this, item](communication::detail::CurlEasy& easy) { configureTransfer(easy, item); },
        [this, io, item](communication::detail::CurlEasy& easy) {
            completeTransfer(io, easy, item);
        });
    ++m_pending;
}

std::string* GceDetection::Impl::textOf(GceMetadata& metadata, int kind)
{
    switch (kind) {
    case MACHINE_TYPE:
        return &metadata.machineType;
    case ID:
        return &metadata.id;
    case NAME:
        return &metadata.name;
    case HOSTNAME:
        return &metadata.hostname;
    case ZONE:
        return &metadata.zone;
    case PROJECT_ID:
        return &metadata.projectId;
    case NUMERIC_PROJECT_ID:
        return &metadata.numericProjectId;
    default:
        return nullptr;
    }
}

std::string* GceDetection::Impl::bufferOf(const MetadataItem& item)
{
    if (std::string* text = textOf(m_buffer, item.kind)) {
        return text;
    }
    switch (item.kind) {
    case NETWORK_INTERFACES:
        return item.subRequest ? &m_subRequestTexts[item.subRequest->second] : &m_interfaceListing;
    case TAGS:
        return &m_tagsText;
    case ATTRIBUTES:
        return item.attribute ? &m_buffer.attributes[*item.attribute] : &m_attributeListing;
    case DISKS:
        return item.diskIndex ? &m_deviceNames[*item.diskIndex] : &m_diskListing;
    default:
        return nullptr;
    }
}

void GceDetection::Impl::configureTransfer(communication::detail::CurlEasy& easy,
                                           const MetadataItem& item)
{
    const std::string url = fmt::format(
        "{}/computeMetadata/v1/{}{}", m_settings.baseUrl(PlatformEndpoints::current().gceMetadata),
        getItemPath(item), item.subRequest ? item.subRequest->second : "");
    cloud::detail::configureMetadataTransfer(easy, m_settings, url, {"Metadata-Flavor: Google"},
                                             bufferOf(item), "GceDetection");
}

void GceDetection::Impl::completeTransfer(ICloudDetectionIO* io,
                                          communication::detail::CurlEasy& easy,
                                          const MetadataItem& item)
{
    --m_pending;
    if (cloud::detail::succeeded(easy)) {
        expand(io, item);
        storeItem(item);
    }
    if (m_pending != 0) {
        return;
    }
    if (m_result.gceMetadata) {
        GceMetadata& metadata = *m_result.gceMetadata;
        metadata.fullResourceName =
            buildFullResourceName(metadata.projectId, metadata.zone, metadata.name);
        if (metadata.fullResourceName.empty() &&
            util::Log::isLoggable(m_settings.log, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(
                m_settings.log, util::Log::LEVEL_WARNING,
                "GceDetection: Couldn't rebuild resource name ('{}', '{}', '{}')",
                metadata.projectId, metadata.zone, metadata.name);
        }
    }
    io->report(m_result);
}

void GceDetection::Impl::expand(ICloudDetectionIO* io, const MetadataItem& item)
{
    switch (item.kind) {
    case ID:
        m_result.type = CLOUD_TYPE::GOOGLE_COMPUTE_ENGINE;
        m_result.gceMetadata = GceMetadata{};
        for (const int kind : FAN_OUT) {
            beginTransfer(io, MetadataItem{kind, {}, {}, {}});
        }
        break;
    case ZONE:
        if (const std::size_t slash = m_buffer.zone.rfind('/'); slash != std::string::npos) {
            m_buffer.zone.erase(0, slash + 1);
        }
        break;
    case NETWORK_INTERFACES:
        if (!item.subRequest) {
            for (const std::string& line : cloud::detail::listingLines(m_interfaceListing)) {
                beginTransfer(io,
                              MetadataItem{NETWORK_INTERFACES,
                                           {},
                                           std::make_pair(FORWARDED_IPS, line + "forwarded-ips/"),
                                           {}});
                beginTransfer(io,
                              MetadataItem{NETWORK_INTERFACES,
                                           {},
                                           std::make_pair(ACCESS_CONFIGS, line + "access-configs/"),
                                           {}});
            }
        } else if (const auto text = m_subRequestTexts.find(item.subRequest->second);
                   text != m_subRequestTexts.end()) {
            const auto& [subKind, path] = *item.subRequest;
            for (const std::string& line : cloud::detail::listingLines(text->second)) {
                if (subKind == FORWARDED_IPS) {
                    beginTransfer(io, MetadataItem{NETWORK_INTERFACES,
                                                   {},
                                                   std::make_pair(FORWARDED_IP, path + line),
                                                   {}});
                } else if (subKind == ACCESS_CONFIGS) {
                    beginTransfer(
                        io, MetadataItem{NETWORK_INTERFACES,
                                         {},
                                         std::make_pair(EXTERNAL_IP, path + line + "external-ip"),
                                         {}});
                }
            }
        }
        break;
    case TAGS:
        m_buffer.tags = parseTags(m_tagsText).value_or(std::vector<std::string>());
        break;
    case ATTRIBUTES:
        if (!item.attribute) {
            for (const std::string& line : cloud::detail::listingLines(m_attributeListing)) {
                if (isKnownAttribute(line)) {
                    m_buffer.attributes.try_emplace(line);
                    beginTransfer(io, MetadataItem{ATTRIBUTES, line, {}, {}});
                }
            }
        }
        break;
    case DISKS:
        if (!item.diskIndex) {
            for (const std::string& line : cloud::detail::listingLines(m_diskListing)) {
                std::string_view entry = line;
                if (!entry.empty() && entry.back() == '/') {
                    entry.remove_suffix(1);
                }
                if (const auto index =
                        virtualization::detail::parseSignedPrefix<std::int32_t>(entry)) {
                    beginTransfer(io, MetadataItem{DISKS, {}, {}, *index});
                }
            }
        }
        break;
    default:
        break;
    }
}

void GceDetection::Impl::storeItem(const MetadataItem& item)
{
    if (!m_result.gceMetadata) {
        return;
    }
    GceMetadata& stored = *m_result.gceMetadata;
    if (std::string* text = textOf(m_buffer, item.kind)) {
        *textOf(stored, item.kind) = std::move(*text);
        return;
    }
    switch (item.kind) {
    case NETWORK_INTERFACES:
        if (item.subRequest &&
            (item.subRequest->first == FORWARDED_IP || item.subRequest->first == EXTERNAL_IP)) {
            std::string& text = m_subRequestTexts[item.subRequest->second];
            (item.subRequest->first == FORWARDED_IP ? stored.forwardedIps : stored.externalIps)
                .push_back(text);
        }
        break;
    case TAGS:
        stored.tags = std::move(m_buffer.tags);
        break;
    case ATTRIBUTES:
        if (item.attribute) {
            stored.attributes.emplace(*item.attribute, m_buffer.attributes[*item.attribute]);
        }
        break;
    case DISKS:
        if (item.diskIndex) {
            if (const auto name = m_deviceNames.find(*item.diskIndex);
                name != m_deviceNames.end() && !name->second.empty()) {
                stored.disks.push_back(GceDisk{name->second, *item.diskIndex});
            }
        }
        break;
    default:
        break;
    }
}

} // namespace virtualization::cloud::gce
