// The factories of links from incoming tags.

#include <correlation/linking/ForeignLink.h>
#include <correlation/linking/IncomingTags.h>
#include <correlation/linking/Link.h>
#include <correlation/linking/MobileV3.h>
#include <correlation/linking/TraceContextLink.h>
#include <correlation/linking/ZemboLink.h>
#include <correlation/linking/ZemboV3Link.h>
#include <correlation/linking/ZemboV4Link.h>

#include <util/ccsid/Ccsid.h>

#include <cstring>
#include <string_view>

namespace correlation {

namespace {

bool nonEmptyLinkFactories(const char* text) noexcept
{
    return text != nullptr && text[0] != '\0';
}

/// W3C texts or given ids: the tags are read as trace context.
bool readsAsTraceContext(const IncomingTags& tags) noexcept
{
    return nonEmptyLinkFactories(tags.traceParent) || nonEmptyLinkFactories(tags.traceState) ||
           tags.traceId != nullptr;
}

} // namespace

std::unique_ptr<Link> Link::fromVendorText(std::int32_t tenantId, std::int32_t clusterId,
                                           const IncomingTags& tags)
{
    const char* text = tags.vendorTag;
    if (!nonEmptyLinkFactories(text)) {
        return nullptr;
    }
    std::unique_ptr<Link> link;
    if (std::strlen(text) >= 4) {
        const std::string_view start(text, 4);
        if (start == "MT_3") {
            link = MobileV3::create(text, util::ccsid::UTF8);
        } else if (start == "FW2;") {
            link = ZemboLink::fromHeaderText(tenantId, clusterId, text);
        } else if (start == "fw2;") {
            link = ZemboLink::fromTraceStateValue(tenantId, clusterId, text);
        } else if (start == "FW3;") {
            link = ZemboV3Link::fromHeaderText(tenantId, clusterId, text);
        } else if (start == "fw3;") {
            link = ZemboV3Link::fromTraceStateValue(tenantId, clusterId, text);
        } else if (start == "RA4;") {
            link = ZemboV4Link::fromHeaderText(tenantId, clusterId, tags);
        } else if (start == "ra4;") {
            link = ZemboV4Link::fromTraceStateValue(tenantId, clusterId, text);
        }
    }
    if (!link) {
        link = ForeignLink::create(text, util::ccsid::UTF8);
    }
    return link;
}

std::unique_ptr<Link> Link::fromIncomingTags(std::int32_t tenantId, std::int32_t clusterId,
                                             const IncomingTags& tags)
{
    if (readsAsTraceContext(tags)) {
        return TraceContextLink::fromTexts(tenantId, clusterId, tags);
    }
    return fromVendorText(tenantId, clusterId, tags);
}

std::shared_ptr<Link> Link::sharedFromIncomingTags(std::int32_t tenantId, std::int32_t clusterId,
                                                   const IncomingTags& tags)
{
    if (readsAsTraceContext(tags)) {
        return TraceContextLink::sharedFromTexts(tenantId, clusterId, tags);
    }
    return fromVendorText(tenantId, clusterId, tags);
}

std::unique_ptr<Link> Link::fromString(std::int32_t tenantId, std::int32_t clusterId,
                                       const char* text, std::size_t length)
{
    if (text == nullptr || length < 4) {
        return nullptr;
    }
    const std::string copied(text, length);
    const std::string_view start(copied.data(), 4);
    if (start == "MT_3") {
        return MobileV3::create(copied, util::ccsid::UTF8);
    }
    if (start == "FW2;") {
        return ZemboLink::fromHeaderText(tenantId, clusterId, copied.c_str());
    }
    if (start == "FW3;") {
        return ZemboV3Link::fromHeaderText(tenantId, clusterId, copied.c_str());
    }
    if (start == "RA4;") {
        IncomingTags tags;
        tags.vendorTag = copied.c_str();
        return ZemboV4Link::fromHeaderText(tenantId, clusterId, tags);
    }
    return nullptr;
}

std::unique_ptr<Link> Link::fromBlob(std::int32_t tenantId, std::int32_t clusterId,
                                     const std::uint8_t* data, std::size_t size)
{
    if (data == nullptr || size == 0) {
        return nullptr;
    }
    if (auto link = ZemboLink::fromBinary(tenantId, clusterId, data, size)) {
        return link;
    }
    if (auto link = ZemboV3Link::fromBinary(tenantId, clusterId, data, size)) {
        return link;
    }
    if (auto link = ZemboV4Link::fromBinary(tenantId, clusterId, data, size)) {
        return link;
    }
    if (auto link = fromString(tenantId, clusterId, reinterpret_cast<const char*>(data), size)) {
        return link;
    }
    return ForeignLink::create(data, size);
}

std::unique_ptr<Link> Link::fromIncomingBlob(std::int32_t tenantId, std::int32_t clusterId,
                                             const IncomingBlob& blob)
{
    if (!blob.hasTraceContext()) {
        return fromBlob(tenantId, clusterId, blob.effectiveData(), blob.effectiveSize());
    }
    return TraceContextLink::fromBlob(tenantId, clusterId, blob);
}

} // namespace correlation
