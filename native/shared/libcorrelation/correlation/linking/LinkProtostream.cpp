// What each link kind writes into the metadata of the sub-path message and into the link node
// that carries it. The messages are written back to front, so each writer writes its fields in
// the reverse of their wire order.

#include <correlation/linking/CustomLink.h>
#include <correlation/linking/ForeignLink.h>
#include <correlation/linking/MobileV3.h>
#include <correlation/linking/TraceContextLink.h>
#include <correlation/linking/ZemboLinkBase.h>
#include <correlation/linking/ZemboV4Link.h>

#include <protostream/subpath/SubPathProtocol.proto.h>

#include <algorithm>
#include <string_view>

namespace correlation {

namespace {

using protostream::protocols::messages::NodeMessageEncoder;
using protostream::protocols::messages::SubPathMetaDataMessageEncoder;

constexpr std::uint16_t CCSID_UTF8_LINK_PROTOSTREAM = 1209;

template <std::size_t N>
std::string_view bytesOf(const std::array<std::uint8_t, N>& bytes) noexcept
{
    return {reinterpret_cast<const char*>(bytes.data()), N};
}

bool allZero(const SpanId& id) noexcept
{
    return std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; });
}

} // namespace

void ZemboLinkBase::fillProtostream(SubPathMetaDataMessageEncoder& meta) const
{
    meta.writeParentLinkId(getLinkIdWord());
    meta.writeParentTagId(getTagId());
    meta.writeParentAgentId(getAgentId());
}

void ZemboLinkBase::fillProtostream(LinkNodeVersion /*version*/, NodeMessageEncoder& node) const
{
    node.writeLinkId(getLinkIdWord());
}

void ZemboV4Link::fillProtostream(LinkNodeVersion version, NodeMessageEncoder& node) const
{
    if (!hasFlag(FLAG_NO_W3C_PARENT) && m_payload.spanId && !allZero(*m_payload.spanId)) {
        // Version 1 leaves the span id to the node unless the link has one of its own.
        if (version == LinkNodeVersion::V1 && getLinkByte() == 0) {
            node.writeLinkSemanticVersion(1);
        } else {
            node.writeTraceContextSpanId(bytesOf(*m_payload.spanId));
        }
    }
    ZemboLinkBase::fillProtostream(version, node);
}

void ZemboV4Link::fillProtostream(SubPathMetaDataMessageEncoder& meta) const
{
    const bool traceIdSet = m_payload.traceId && m_payload.traceId->isValid();
    if (!hasFlag(FLAG_NO_W3C_PARENT) && (traceIdSet || m_payload.spanId)) {
        auto parent = meta.startTraceContextParent();
        if (m_payload.spanId) {
            parent.writeSpanId(bytesOf(*m_payload.spanId));
        }
        if (traceIdSet) {
            parent.writeTraceId(bytesOf(m_payload.traceId->bytes()));
        }
        parent.close();
    }
    if (m_payload.spanId && !allZero(*m_payload.spanId)) {
        meta.writeTenantParentSpanId(bytesOf(*m_payload.spanId));
    }
    const TagDepthInfo& depth = m_payload.tagDepth;
    if (depth.entryAgentId != 0xFFFFFFFFu && depth.entryTagId >= 0) {
        meta.writeEntryTagId(depth.entryTagId);
        meta.writeEntryAgentId(depth.entryAgentId);
    }
    if (!hasNoIds()) {
        ZemboLinkBase::fillProtostream(meta);
    }
}

void TraceContextLink::fillProtostream(SubPathMetaDataMessageEncoder& meta) const
{
    const OptionalTraceId traceId = getTraceId();
    const bool parentValid = isValidSpanId(m_parentId) && traceId && traceId->isValid();
    // Back to front: the alternate trace id and the parent come after the own link's fields.
    if (parentValid) {
        if (m_traceId && m_traceId->isValid() && !(*m_traceId == *traceId)) {
            meta.writeAlternateTraceId(bytesOf(m_traceId->bytes()));
        }
        auto parent = meta.startTraceContextParent();
        parent.writeSpanId(bytesOf(m_parentId));
        parent.writeTraceId(bytesOf(traceId->bytes()));
        parent.close();
    }
    if (m_ownLink) {
        m_ownLink->fillProtostream(meta);
    }
}

void TraceContextLink::fillProtostream(LinkNodeVersion version, NodeMessageEncoder& node) const
{
    if (isValidSpanId(m_parentId)) {
        if (version != LinkNodeVersion::V1 || getLinkByte() != 0) {
            node.writeTraceContextSpanId(bytesOf(m_parentId));
        } else {
            node.writeLinkSemanticVersion(1);
        }
    }
    if (m_ownLink) {
        m_ownLink->fillProtostream(version, node);
    }
}

void ForeignLink::fillProtostream(SubPathMetaDataMessageEncoder& meta) const
{
    if (m_tag.empty()) {
        return;
    }
    if (m_ccsid == 0) {
        meta.writeForeignTagBytes(m_tag);
        return;
    }
    auto text = meta.startForeignTagString();
    text.writeValue(m_tag);
    if (m_ccsid != CCSID_UTF8_LINK_PROTOSTREAM) {
        text.writeCcsid(m_ccsid);
    }
    text.close();
}

void CustomLink::fillProtostream(SubPathMetaDataMessageEncoder& meta) const
{
    if (!m_blob) {
        return;
    }
    meta.writeParentCustomTagType(m_type);
    meta.writeParentCustomTag(*m_blob);
}

void CustomLink::fillProtostream(LinkNodeVersion /*version*/, NodeMessageEncoder& node) const
{
    if (!m_blob) {
        return;
    }
    node.writeCustomTagType(m_type);
    node.writeCustomTag(*m_blob);
}

void MobileV3::fillProtostream(SubPathMetaDataMessageEncoder& meta) const
{
    auto text = meta.startMobileTagString();
    text.writeValue(m_text.bytes());
    if (m_text.ccsid() != CCSID_UTF8_LINK_PROTOSTREAM) {
        text.writeCcsid(m_text.ccsid());
    }
    text.close();
}

} // namespace correlation
