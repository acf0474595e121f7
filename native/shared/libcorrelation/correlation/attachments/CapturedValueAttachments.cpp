#include <correlation/attachments/CapturedValueAttachments.h>

#include <correlation/AttachmentValue.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/attachments/AttachmentKinds.h>
#include <correlation/node/NodeSerializationContext.h>

#include <protostream/attachment/CapturedValues.proto.h>
#include <protostream/subpath/SubPathProtocol.proto.h>

#include <string>

namespace correlation {

namespace capturedvalues {

namespace ct = instrumentation::core;
using protostream::protocols::messages::attachment::CAPTURED_VALUE_TYPE;

/// A value of the capture type the field id names, with the argument index.
CaptureValue captured(std::int32_t argumentIndex, ATTACHMENT_FIELD_ID field,
                      const AttachmentValue& value)
{
    return CaptureValue(argumentIndex, static_cast<ct::CaptureType>(field), value);
}

/// The value in the kind's message (field 1), when it has a type.
template <typename Message>
void writeHeldValue(const CaptureValue& value, Message&& message)
{
    if (value.getType() != ct::CAPTURE_TYPE_UNDEFINED) {
        auto content = message.startValue();
        writeCapturedValue(value, content);
    }
    message.close();
}

} // namespace capturedvalues

void writeCapturedValue(
    const CaptureValue& value,
    protostream::protocols::messages::attachment::CapturedValueMessageEncoder& message)
{
    namespace ct = capturedvalues::ct;
    using capturedvalues::CAPTURED_VALUE_TYPE;
    if (value.getArgumentIndex() != -1) {
        message.writeArgumentIndex(value.getArgumentIndex());
    }
    const auto type = static_cast<CAPTURED_VALUE_TYPE>(value.getType());
    switch (value.getType()) {
    case ct::CAPTURE_TYPE_BOOLEAN:
        message.writeType(type);
        message.writeIntegerContent(value.getBool() ? 1 : 0);
        break;
    case ct::CAPTURE_TYPE_CHARACTER:
        message.writeType(type);
        message.writeIntegerContent(static_cast<std::int64_t>(value.getWchar()));
        break;
    case ct::CAPTURE_TYPE_INTEGER:
        message.writeType(type);
        message.writeIntegerContent(value.getInt64());
        break;
    case ct::CAPTURE_TYPE_DOUBLE:
        message.writeType(type);
        message.writeDoubleContent(value.getDouble());
        break;
    case ct::CAPTURE_TYPE_STRING:
        // A value without its text carries nothing but its index.
        if (value.hasString()) {
            message.writeType(type);
            message.writeStringIdContent(value.getString());
        }
        break;
    case ct::CAPTURE_TYPE_NULL:
        message.writeType(type);
        break;
    case ct::CAPTURE_TYPE_FLOAT:
        message.writeType(type);
        message.writeFloatContent(value.getFloat());
        break;
    default:
        break;
    }
    message.close();
}

CapturedArgumentAttachment::CapturedArgumentAttachment() noexcept
    : CapturingAttachment(attachmenttype::CAPTURED_ARGUMENT)
{
}

std::int32_t CapturedArgumentAttachment::getType() const noexcept
{
    return attachmenttype::CAPTURED_ARGUMENT;
}

std::string CapturedArgumentAttachment::getFieldName(ATTACHMENT_FIELD_ID field) const
{
    switch (field) {
    case END_OF_VALUES_FIELD:
        return "ATTACHMENT_CAPTURED_ARG_END_OF_VALUES";
    case INDEX_FIELD:
        return "ATTACHMENT_CAPTURED_ARG_INDEX";
    default:
        return Attachment::getFieldName(field);
    }
}

void CapturedArgumentAttachment::setField(Correlation&, ATTACHMENT_FIELD_ID field,
                                          const AttachmentValue& value)
{
    if (m_closed) {
        return;
    }
    if (field == END_OF_VALUES_FIELD) {
        m_closed = true;
        return;
    }
    if (field == INDEX_FIELD) {
        m_pendingIndex = static_cast<std::int32_t>(value.getInteger());
        return;
    }
    if (m_valueCount >= MAX_VALUES) {
        m_closed = true; // the value beyond the last place is dropped
        return;
    }
    // Built first: a value of the wrong kind throws before anything changes.
    m_values[m_valueCount] = capturedvalues::captured(m_pendingIndex, field, value);
    ++m_valueCount;
    m_pendingIndex = -1;
}

std::string CapturedArgumentAttachment::toString() const
{
    std::string text;
    for (std::size_t i = 0; i < m_valueCount; ++i) {
        text += logging::getCaptureValueString(m_values[i]);
    }
    return text;
}

void CapturedArgumentAttachment::toProtobufOutputStream(NodeSerializationContext& context)
{
    if (m_sent || (!context.final && !m_closed)) {
        return; // sent once; while open the list may still grow
    }
    m_sent = true;
    auto message = context.nodeEncoder->startCapturedArguments();
    // Back to front: on the wire the arguments stand in their order.
    for (std::size_t i = m_valueCount; i-- > 0;) {
        if (m_values[i].getType() == instrumentation::core::CAPTURE_TYPE_UNDEFINED) {
            continue;
        }
        auto content = message.startCapturedArguments();
        writeCapturedValue(m_values[i], content);
    }
    message.close();
}

template <typename Base>
void HeldCapturedValue<Base>::setField(Correlation&, ATTACHMENT_FIELD_ID field,
                                       const AttachmentValue& value)
{
    m_value = capturedvalues::captured(-1, field, value);
}

template <typename Base>
std::string HeldCapturedValue<Base>::toString() const
{
    return logging::getCaptureValueString(m_value);
}

template class HeldCapturedValue<CapturingAttachment>;
template class HeldCapturedValue<Attachment>;

CapturedReturnValueAttachment::CapturedReturnValueAttachment() noexcept
    : HeldCapturedValue(attachmenttype::CAPTURED_RETURN_VALUE)
{
}

std::int32_t CapturedReturnValueAttachment::getType() const noexcept
{
    return attachmenttype::CAPTURED_RETURN_VALUE;
}

void CapturedReturnValueAttachment::toProtobufOutputStream(NodeSerializationContext& context)
{
    capturedvalues::writeHeldValue(m_value, context.nodeEncoder->startReturnValue());
}

DB2MQReturnValueAttachment::DB2MQReturnValueAttachment() noexcept
    : HeldCapturedValue(attachmenttype::DB2_MQ_RETURN_VALUE)
{
}

std::int32_t DB2MQReturnValueAttachment::getType() const noexcept
{
    return attachmenttype::DB2_MQ_RETURN_VALUE;
}

void DB2MQReturnValueAttachment::toProtobufOutputStream(NodeSerializationContext& context)
{
    capturedvalues::writeHeldValue(m_value, context.nodeEncoder->startDb2MqReturnValueAttachment());
}

} // namespace correlation
