/*
 * Collects the attributes of a service call through consecutive setField calls, trims them to a
 * shared budget and encodes them into the node message. An id and a creator wait as pending state
 * until a value call joins them into one list entry, so both have to arrive before their value.
 * One full flag, raised by setField or applyPathBudget and not lowered again in this class, ends
 * further collection.
 */
#include <correlation/attachments/ServiceCallAttributesAttachment.h>

#include <correlation/AttachmentValue.h>
#include <correlation/attachments/AttachmentKinds.h>
#include <correlation/attachments/CapturedValueAttachments.h>
#include <correlation/node/NodeSerializationContext.h>

#include <protostream/attachment/CapturedValues.proto.h>
#include <protostream/subpath/SubPathProtocol.proto.h>

#include <fmt/format.h>

namespace correlation {

ServiceCallAttributesAttachment::ServiceCallAttributesAttachment()
    : Attachment(attachmenttype::SERVICE_CALL_ATTRIBUTES)
{
}

std::int32_t ServiceCallAttributesAttachment::getType() const noexcept
{
    return attachmenttype::SERVICE_CALL_ATTRIBUTES;
}

std::string ServiceCallAttributesAttachment::getFieldName(ATTACHMENT_FIELD_ID field) const
{
    switch (field) {
    case ATTRIBUTE_ID_FIELD:
        return "SERVICECALLATTRIBUTES_SERVICECALLATTRIBUTES_ATTRIBUTE_ID";
    case ATTRIBUTE_CREATOR_FIELD:
        return "SERVICECALLATTRIBUTES_SERVICECALLATTRIBUTES_ATTRIBUTE_CREATOR";
    default:
        return Attachment::getFieldName(field);
    }
}

void ServiceCallAttributesAttachment::setField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                                               const AttachmentValue& value)
{
    static_cast<void>(correlation);
    if (m_full) {
        return;
    }
    if (field == ATTRIBUTE_ID_FIELD) {
        m_pendingId = value.getString();
        return;
    }
    if (field == ATTRIBUTE_CREATOR_FIELD) {
        m_pendingCreator = static_cast<std::int32_t>(value.getInteger());
        return;
    }
    // The id is the value's capture type; a value of the wrong kind throws here.
    CaptureValue captured(-1, static_cast<instrumentation::core::CaptureType>(field), value);
    // Exactly 128 entries leave the flag down; the 129th value is discarded and raises it.
    if (m_attributes.size() >= MAX_ATTRIBUTES) {
        m_full = true;
    } else {
        m_attributes.push_back({std::move(m_pendingId), m_pendingCreator, std::move(captured)});
    }
    // Reset even when the value was discarded, so a later value without its own id or creator does
    // not inherit these. A throw above skips the reset and leaves both pending.
    m_pendingId = util::HashableString();
    m_pendingCreator = -1;
}

std::string ServiceCallAttributesAttachment::toString() const
{
    return fmt::format("scavVectorSize={}", m_attributes.size());
}

void ServiceCallAttributesAttachment::applyPathBudget(std::int32_t& budget)
{
    if (budget < 1) {
        m_attributes.clear();
        m_full = true;
        return;
    }
    const auto held = static_cast<std::int64_t>(m_attributes.size());
    // With 4 held, a budget of 10 becomes 6. With 10 held, a budget of 4 keeps the first 4 and
    // becomes 0. An exact fit cuts nothing but still marks the attachment full.
    if (held >= budget) {
        m_attributes.resize(static_cast<std::size_t>(budget));
        budget = 0;
        m_full = true;
    } else {
        budget -= static_cast<std::int32_t>(held);
    }
}

void ServiceCallAttributesAttachment::toProtobufOutputStream(NodeSerializationContext& context)
{
    auto message = context.nodeEncoder->startServiceCallAttributes();
    // Back to front: on the wire the attributes stand in list order.
    for (auto it = m_attributes.rbegin(); it != m_attributes.rend(); ++it) {
        auto entry = message.startServiceCallAttributes();
        // A creator of -1 means none was set and is left out; 0 is a real value and is written.
        if (it->creator >= 0) {
            entry.writeAttributeCreator(it->creator);
        }
        {
            auto value = entry.startAttributeValue();
            writeCapturedValue(it->value, value);
        }
        entry.writeAttributeId(it->id);
        entry.close();
    }
    message.close();
}

} // namespace correlation
