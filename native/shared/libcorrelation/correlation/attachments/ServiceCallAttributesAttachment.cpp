#include <correlation/attachments/ServiceCallAttributesAttachment.h>

#include <correlation/AttachmentValue.h>
#include <correlation/attachments/AttachmentKinds.h>

#include <fmt/format.h>

namespace correlation {

ServiceCallAttributesAttachment::ServiceCallAttributesAttachment()
    : Attachment(attachmenttype::SERVICE_CALL_ATTRIBUTES)
{
}

namespace {

namespace ct = instrumentation::core;

} // namespace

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
    CaptureValue captured;
    switch (field) {
    case ct::CAPTURE_TYPE_BOOLEAN:
        captured = CaptureValue(value.getInteger() != 0);
        break;
    case ct::CAPTURE_TYPE_CHARACTER:
        captured = CaptureValue::character(static_cast<wchar_t>(value.getInteger()));
        break;
    case ct::CAPTURE_TYPE_INTEGER:
        captured = CaptureValue(value.getInteger());
        break;
    case ct::CAPTURE_TYPE_DOUBLE:
        captured = CaptureValue(value.getDouble());
        break;
    case ct::CAPTURE_TYPE_STRING:
        captured = CaptureValue(value.getString());
        break;
    case ct::CAPTURE_TYPE_NULL:
        captured = CaptureValue::null();
        break;
    case ct::CAPTURE_TYPE_FLOAT:
        captured = CaptureValue(value.getFloat());
        break;
    default:
        throwInvalidField(field);
    }
    if (m_attributes.size() >= MAX_ATTRIBUTES) {
        m_full = true;
    } else {
        m_attributes.push_back({std::move(m_pendingId), m_pendingCreator, std::move(captured)});
    }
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
    if (held >= budget) {
        m_attributes.resize(static_cast<std::size_t>(budget));
        budget = 0;
        m_full = true;
    } else {
        budget -= static_cast<std::int32_t>(held);
    }
}

} // namespace correlation
