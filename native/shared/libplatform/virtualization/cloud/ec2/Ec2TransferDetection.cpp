#include <virtualization/cloud/ec2/Ec2TransferDetection.h>

#include <virtualization/AccessToken.h>
#include <virtualization/PlatformEndpoints.h>
#include <virtualization/cloud/ICloudDetectionIO.h>
#include <virtualization/cloud/ec2/Arn.h>
#include <virtualization/cloud/ec2/CloudTypeDecision.h>
#include <virtualization/cloud/ec2/Ec2MetadataReader.h>

#include <communication/detail/CurlWrappers.h>

#include <fmt/format.h>

#include <array>
#include <vector>

namespace virtualization::cloud::ec2 {

namespace {

enum Item : int {
    TOKEN = 0,
    IDENTITY_DOCUMENT = 1,
    IDENTITY_SIGNATURE = 2,
    OPENSTACK = 3,
    INSTANCE_ID = 4,
    SECURITY_GROUPS = 5,
    INSTANCE_TYPE = 6,
    AVAILABILITY_ZONE = 7,
    REGION = 8,
    AMI_ID = 9,
    PUBLIC_IPV4 = 10,
    LOCAL_IPV4 = 11,
    PUBLIC_HOSTNAME = 12,
    LOCAL_HOSTNAME = 13,
    HOSTNAME = 14,
    BLOCK_DEVICES = 15,
    TAGS = 16,
};

/// What a read instance id brings, in this order.
constexpr std::array<int, 15> FAN_OUT = {IDENTITY_DOCUMENT,
                                         IDENTITY_SIGNATURE,
                                         OPENSTACK,
                                         SECURITY_GROUPS,
                                         INSTANCE_TYPE,
                                         AVAILABILITY_ZONE,
                                         REGION,
                                         AMI_ID,
                                         PUBLIC_IPV4,
                                         LOCAL_IPV4,
                                         PUBLIC_HOSTNAME,
                                         LOCAL_HOSTNAME,
                                         HOSTNAME,
                                         BLOCK_DEVICES,
                                         TAGS};

struct ItemPath {
    const char* prefix;
    const char* item;
};

constexpr std::array<ItemPath, 17> PATHS = {{
    {"/latest/api/", "token"},
    {"/latest/dynamic/", "instance-identity/document"},
    {"/latest/dynamic/", "instance-identity/pkcs7"},
    {"/openstack", ""},
    {"/latest/meta-data/", "instance-id"},
    {"/latest/meta-data/", "security-groups"},
    {"/latest/meta-data/", "instance-type"},
    {"/latest/meta-data/", "placement/availability-zone"},
    {"/latest/meta-data/", "placement/region"},
    {"/latest/meta-data/", "ami-id"},
    {"/latest/meta-data/", "public-ipv4"},
    {"/latest/meta-data/", "local-ipv4"},
    {"/latest/meta-data/", "public-hostname"},
    {"/latest/meta-data/", "local-hostname"},
    {"/latest/meta-data/", "hostname"},
    {"/latest/meta-data/", "block-device-mapping/"},
    {"/latest/meta-data/", "tags/instance"},
}};

/// The single-value items and their field.
std::string* fieldOf(Ec2Metadata& metadata, int id)
{
    switch (id) {
    case INSTANCE_ID:
        return &metadata.instanceId;
    case INSTANCE_TYPE:
        return &metadata.instanceType;
    case AVAILABILITY_ZONE:
        return &metadata.availabilityZone;
    case REGION:
        return &metadata.region;
    case AMI_ID:
        return &metadata.amiId;
    case PUBLIC_HOSTNAME:
        return &metadata.publicHostname;
    case LOCAL_HOSTNAME:
        return &metadata.localHostname;
    case HOSTNAME:
        return &metadata.hostname;
    default:
        return nullptr;
    }
}

std::vector<std::string> nonEmptyLines(const std::string& text)
{
    std::vector<std::string> lines = cloud::detail::listingLines(text);
    std::erase_if(lines, [](const std::string& line) { return line.empty(); });
    return lines;
}

} // namespace

EC2Detection::Impl::Impl(util::Log* log, bool verbose, std::string_view host,
                         std::int64_t timeoutMs, std::int64_t connectTimeoutMs)
    : m_settings{log, verbose, std::string(host), timeoutMs, connectTimeoutMs}
{
}

void EC2Detection::Impl::start(ICloudDetectionIO* io)
{
    beginTransfer(io, {INSTANCE_ID});
}

void EC2Detection::Impl::beginTransfer(ICloudDetectionIO* io, MetadataItem item)
{
    io->addTransfer(
        [this, item](communication::detail::CurlEasy& easy) { configureTransfer(easy, item); },
        [this, io, item](communication::detail::CurlEasy& easy) {
            completeTransfer(io, easy, item);
        });
    ++m_pending;
}

std::string EC2Detection::Impl::urlOf(MetadataItem item) const
{
    const ItemPath& path = PATHS.at(static_cast<std::size_t>(item.id));
    std::string name = path.item;
    if (item.hasIndex && item.id == BLOCK_DEVICES) {
        name += m_raw.devices.at(item.index).first;
    } else if (item.hasIndex && item.id == TAGS) {
        name += "/" + m_raw.tags.at(item.index).first;
    }
    return fmt::format("{}{}{}",
                       m_settings.baseUrl(PlatformEndpoints::current().ec2InstanceMetadata),
                       path.prefix, name);
}

std::string* EC2Detection::Impl::bufferOf(MetadataItem item)
{
    if (std::string* field = fieldOf(m_raw, item.id)) {
        return field;
    }
    switch (item.id) {
    case TOKEN:
        return &m_token;
    case IDENTITY_DOCUMENT:
        return &m_document;
    case IDENTITY_SIGNATURE:
        return &m_signature;
    case SECURITY_GROUPS:
        return &m_securityGroups;
    case PUBLIC_IPV4:
        return &m_publicIpv4;
    case LOCAL_IPV4:
        return &m_localIpv4;
    case BLOCK_DEVICES:
        return item.hasIndex ? &m_raw.devices.at(item.index).second : &m_deviceListing;
    case TAGS:
        return item.hasIndex ? &m_raw.tags.at(item.index).second : &m_tagListing;
    default:
        return nullptr;
    }
}

void EC2Detection::Impl::configureTransfer(communication::detail::CurlEasy& easy, MetadataItem item)
{
    std::vector<std::string> headers;
    if (item.id == TOKEN) {
        // "Expect:" and "Transfer-Encoding:" keep libcurl from announcing the empty PUT body.
        headers = {
            "Expect:", "Transfer-Encoding:",
            fmt::format("X-aws-ec2-metadata-token-ttl-seconds: {}", AccessToken::KEPT_SECONDS)};
    } else if (item.id != OPENSTACK && !m_token.empty()) {
        headers = {"X-aws-ec2-metadata-token:" + m_token};
    }
    cloud::detail::configureMetadataTransfer(easy, m_settings, urlOf(item), headers, bufferOf(item),
                                             "Ec2Detection");
    if (item.id == TOKEN) {
        easy.setMethodPostNoCopy(nullptr, 0);
        easy.setCustomRequest("PUT");
    }
}

void EC2Detection::Impl::completeTransfer(ICloudDetectionIO* io,
                                          communication::detail::CurlEasy& easy, MetadataItem item)
{
    --m_pending;
    const long status = cloud::detail::statusOf(easy);
    if (status >= 400 && status <= 499) {
        if (item.id == INSTANCE_ID && m_token.empty() && !m_tokenRequested) {
            m_tokenRequested = true;
            m_raw.instanceId.clear();
            beginTransfer(io, {TOKEN});
        }
    } else if (status >= 200 && status <= 299) {
        actOnAnswer(io, item);
        storeAnswer(item);
    }
    if (item.id == TOKEN && (status < 200 || status > 299)) {
        // A refusal's body is the service's explanation, never a token.
        m_token.clear();
    }
    if (m_pending == 0) {
        finish(io);
    }
}

void EC2Detection::Impl::actOnAnswer(ICloudDetectionIO* io, MetadataItem item)
{
    switch (item.id) {
    case TOKEN:
        if (!m_token.empty() && AccessToken::isHeaderSafe(m_token)) {
            m_raw.instanceId.clear();
            beginTransfer(io, {INSTANCE_ID});
        } else {
            m_token.clear();
        }
        break;
    case OPENSTACK:
        m_openStack = true;
        break;
    case INSTANCE_ID:
        m_data.ec2Metadata = Ec2Metadata{};
        for (const int id : FAN_OUT) {
            beginTransfer(io, {id});
        }
        break;
    case SECURITY_GROUPS:
        m_raw.securityGroups = nonEmptyLines(m_securityGroups);
        break;
    case PUBLIC_IPV4:
        m_raw.publicIpv4.parse(m_publicIpv4);
        break;
    case LOCAL_IPV4:
        m_raw.localIpv4.parse(m_localIpv4);
        break;
    case BLOCK_DEVICES:
    case TAGS:
        if (!item.hasIndex) {
            auto& entries = item.id == BLOCK_DEVICES ? m_raw.devices : m_raw.tags;
            // All entries first: each transfer writes into its own entry.
            for (std::string& line : cloud::detail::listingLines(
                     item.id == BLOCK_DEVICES ? m_deviceListing : m_tagListing)) {
                entries.emplace_back(std::move(line), std::string());
            }
            for (std::size_t index = 0; index < entries.size(); ++index) {
                beginTransfer(io, {item.id, index, true});
            }
        }
        break;
    default:
        break;
    }
}

void EC2Detection::Impl::storeAnswer(MetadataItem item)
{
    if (item.id == IDENTITY_DOCUMENT || item.id == IDENTITY_SIGNATURE) {
        if (!m_identity) {
            m_identity.emplace();
        }
        if (item.id == IDENTITY_DOCUMENT) {
            m_identity->second = std::move(m_document);
        } else {
            m_identity->first = std::move(m_signature);
        }
        return;
    }
    if (!m_data.ec2Metadata) {
        return;
    }
    Ec2Metadata& stored = *m_data.ec2Metadata;
    if (std::string* field = fieldOf(m_raw, item.id)) {
        *fieldOf(stored, item.id) = std::move(*field);
        return;
    }
    switch (item.id) {
    case SECURITY_GROUPS:
        stored.securityGroups = std::move(m_raw.securityGroups);
        break;
    case PUBLIC_IPV4:
        stored.publicIpv4 = m_raw.publicIpv4;
        break;
    case LOCAL_IPV4:
        stored.localIpv4 = m_raw.localIpv4;
        break;
    case BLOCK_DEVICES:
    case TAGS: {
        const auto& raw = item.id == BLOCK_DEVICES ? m_raw.devices : m_raw.tags;
        auto& kept = item.id == BLOCK_DEVICES ? stored.devices : stored.tags;
        if (!item.hasIndex) {
            kept = raw;
        } else if (item.index < kept.size()) {
            kept[item.index] = raw[item.index];
        }
        break;
    }
    default:
        break;
    }
}

void EC2Detection::Impl::finish(ICloudDetectionIO* io)
{
    if (m_data.ec2Metadata) {
        m_data.ec2Metadata->complete = isComplete(*m_data.ec2Metadata);
    }
    const util::DebugLog debugLog =
        cloud::detail::fixedDebugLog(m_settings.log, m_settings.verbose);
    DetectionInput input;
    input.metadata = m_data.ec2Metadata;
    input.identity = m_identity;
    input.openStack = m_openStack;
    CLOUD_DATA decided = detectCloudType(input, &debugLog);
    if (decided.type == CLOUD_TYPE::UNKNOWN) {
        return;
    }
    if (decided.ec2Metadata) {
        composeArn(&debugLog, *decided.ec2Metadata);
    }
    io->report(decided);
}

} // namespace virtualization::cloud::ec2
