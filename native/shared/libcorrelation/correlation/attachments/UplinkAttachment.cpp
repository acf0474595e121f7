/*
 * Collects the raw tags of incoming calls and turns them into caller entries for the node message.
 * Setting a field just copies the bytes; parsing waits for processTags, which has to run before
 * the message is written if the tags are to be in it. Writing or taking the entries empties the
 * list, so an entry leaves once.
 */
#include <correlation/attachments/UplinkAttachment.h>

#include <correlation/AttachmentValue.h>
#include <correlation/Correlation.h>
#include <correlation/attachments/AttachmentKinds.h>
#include <correlation/linking/IncomingTags.h>
#include <correlation/linking/Link.h>
#include <correlation/node/NodeSerializationContext.h>

#include <protostream/attachment/UplinkAndTestAttachments.proto.h>
#include <protostream/subpath/SubPathProtocol.proto.h>

#include <fmt/format.h>

#include <exception>
#include <iterator>
#include <memory>
#include <utility>

namespace correlation {

UplinkAttachment::UplinkAttachment() : Attachment(attachmenttype::UPLINK) {}

std::int32_t UplinkAttachment::getType() const noexcept
{
    return attachmenttype::UPLINK;
}

std::string UplinkAttachment::getFieldName(ATTACHMENT_FIELD_ID field) const
{
    return field == TAG_STRING_FIELD ? "UPLINK_TAG_STRING" : Attachment::getFieldName(field);
}

void UplinkAttachment::setField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                                const AttachmentValue& value)
{
    static_cast<void>(correlation);
    // The id is checked before the limit, so a wrong one is refused even when the list is full.
    if (field != TAG_STRING_FIELD && field != TAG_BYTES_FIELD) {
        throwInvalidFieldId(field);
    }
    // With 100 tags waiting, the 101st is dropped without an error and its value is not looked at.
    if (m_pendingTags.size() >= MAX_PENDING_TAGS) {
        return;
    }
    const bool byteTag = field == TAG_BYTES_FIELD;
    const util::HashableString& text = byteTag ? value.getByteArray() : value.getString();
    // An owned copy, because the tag is read later, in processTags.
    m_pendingTags.push_back({std::string(text.bytes()), byteTag});
}

std::string UplinkAttachment::toString() const
{
    std::string text = "[";
    for (const Entry& entry : m_entries) {
        fmt::format_to(std::back_inserter(text), "[agentId={}, linkId={}, tagId={}]", entry.agentId,
                       entry.linkId, entry.tagId);
    }
    text += "]";
    return text;
}

void UplinkAttachment::processTags(Correlation& correlation)
{
    if (m_pendingTags.empty()) {
        return;
    }
    const std::int32_t tenantId = correlation.tenantId().get();
    const std::int32_t clusterId = correlation.clusterId();
    for (auto tag = m_pendingTags.rbegin(); tag != m_pendingTags.rend(); ++tag) {
        // Declared inside the loop, so a tag that fails cannot pick up the link of the one before
        // it.
        std::unique_ptr<Link> link;
        try {
            if (tag->byteTag) {
                link = Link::fromBlob(tenantId, clusterId,
                                      reinterpret_cast<const std::uint8_t*>(tag->bytes.data()),
                                      tag->bytes.size());
            } else {
                IncomingTags tags;
                // The pending tag outlives the call, so the pointer stays valid; byte tags pass
                // their length instead and may contain zeros.
                tags.vendorTag = tag->bytes.c_str();
                link = Link::fromVendorText(tenantId, clusterId, tags);
            }
        } catch (const std::exception&) {
            // A tag that does not read leaves no entry.
            continue;
        }
        // Covers a parser that gave no link as well as a link of a foreign kind.
        if (link && Link::isTaggingLinkType(link->getLinkType())) {
            // Agent, tag, link is the order of Entry; all are 32-bit integers, so a swap would
            // compile. The mask keeps the low 27 bits: 0x8000005 becomes 5.
            m_entries.push_back({static_cast<std::int32_t>(link->getAgentId()), link->getTagId(),
                                 link->getLinkIdWord() & 0x7FFFFFF});
        }
    }
    // Tags that failed go too and are not tried again.
    m_pendingTags.clear();
}

void UplinkAttachment::toProtobufOutputStream(NodeSerializationContext& context)
{
    auto message = context.nodeEncoder->startUplinkAttachment();
    // Handed over first to last; the back-to-front writer puts them on the wire last to
    // first, which is the order in which the sensors gave the tags (processing reads them
    // last first).
    for (const Entry& entry : m_entries) {
        message.startUplinkEntries()
            .writeAgentId(entry.agentId)
            .writeTagId(entry.tagId)
            .writeLinkId(entry.linkId);
    }
    m_entries.clear();
}

std::vector<UplinkAttachment::Entry> UplinkAttachment::takeEntries() noexcept
{
    return std::exchange(m_entries, {});
}

} // namespace correlation
