#include <correlation/attachments/CallAttachments.h>

#include <correlation/AttachmentValue.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/attachments/AttachmentKinds.h>

#include <fmt/format.h>

#include <array>

namespace correlation {

namespace {

constexpr std::array CLIENT_WEB_REQUEST_FIELDS{
    FieldSpec{0, "CLIENT_WEB_REQUEST_URI", FieldValue::TEXT},
    FieldSpec{1, "CLIENT_WEB_REQUEST_QUERY", FieldValue::TEXT},
    FieldSpec{2, "CLIENT_WEB_REQUEST_METHOD", FieldValue::TEXT},
    FieldSpec{3, "CLIENT_WEB_REQUEST_RESPONSECODE", FieldValue::INTEGER},
    FieldSpec{4, "CLIENT_WEB_REQUEST_HOSTNAME", FieldValue::TEXT},
    FieldSpec{5, "CLIENT_WEB_REQUEST_PORTNO", FieldValue::INTEGER},
    FieldSpec{6, "CLIENT_WEB_REQUEST_WILLWAITFORREVOKEDECISION", FieldValue::FLAG},
    FieldSpec{7, "CLIENT_WEB_REQUEST_ISREVOKED", FieldValue::FLAG},
    FieldSpec{8, "CLIENT_WEB_REQUEST_REQUEST_HEADER", FieldValue::MAP_ENTRY},
    FieldSpec{9, "CLIENT_WEB_REQUEST_RESPONSE_HEADER", FieldValue::MAP_ENTRY},
};

// Ids 7 and 8 are the host and port that every host-name-resolvable kind keeps.
constexpr std::array MESSAGING_CLIENT_FIELDS{
    FieldSpec{0, "MESSAGING_NODE_DESTINATION", FieldValue::TEXT},
    FieldSpec{1, "MESSAGING_NODE_TYPE", FieldValue::INTEGER},
    FieldSpec{2, "MESSAGING_NODE_SIZE", FieldValue::INTEGER},
    FieldSpec{4, "MESSAGING_NODE_QUEUE_VENDOR", FieldValue::TEXT},
    FieldSpec{6, "MESSAGING_NODE_DESTINATION_TYPE", FieldValue::TEXT},
    FieldSpec{7, nullptr, FieldValue::TEXT},
    FieldSpec{8, nullptr, FieldValue::INTEGER},
    FieldSpec{9, "MESSAGING_NODE_TOPOLOGY", FieldValue::INTEGER},
    FieldSpec{10, "MESSAGING_NODE_WILL_HAVE_DESTINATION_TYPE", FieldValue::ANNOUNCE},
    FieldSpec{12, "MESSAGING_NODE_WILL_HAVE_TOPOLOGY", FieldValue::ANNOUNCE},
    FieldSpec{13, "MESSAGING_NODE_IS_TEMPORARY_QUEUE", FieldValue::FLAG},
    FieldSpec{14, "MESSAGING_NODE_WILL_HAVE_TEMPORARY_QUEUE", FieldValue::ANNOUNCE},
    FieldSpec{15, "MESSAGING_NODE_WILL_HAVE_QUEUE_VENDOR_NAME", FieldValue::ANNOUNCE},
    FieldSpec{16, "MESSAGING_NODE_WILL_HAVE_MQ_QUEUE_MANAGER_NAME", FieldValue::ANNOUNCE},
    FieldSpec{17, "MESSAGING_NODE_MQ_QUEUE_MANAGER_NAME", FieldValue::TEXT},
    FieldSpec{20, "MESSAGING_NODE_VENDOR_MESSAGE_ID", FieldValue::TEXT},
    FieldSpec{21, "MESSAGING_NODE_VENDOR_MESSAGE_ID_BYTES", FieldValue::BYTES},
    FieldSpec{22, "MESSAGING_NODE_VENDOR_CORRELATION_ID", FieldValue::TEXT},
    FieldSpec{23, "MESSAGING_NODE_VENDOR_CORRELATION_ID_BYTES", FieldValue::BYTES},
};

constexpr std::array REMOTE_CALL_CLIENT_FIELDS{
    FieldSpec{0, "REMOTE_CALL_PROTOCOL_TYPE_ID", FieldValue::INTEGER},
    FieldSpec{1, "REMOTE_CALL_PROTOCOL_NAME_ID", FieldValue::TEXT},
    FieldSpec{3, "REMOTE_CALL_SERVICE_METHOD_ID", FieldValue::TEXT},
    FieldSpec{4, "REMOTE_CALL_SERVICE_NAME_ID", FieldValue::TEXT},
    FieldSpec{5, "REMOTE_CALL_SERVICE_ENDPOINT_ID", FieldValue::TEXT},
    FieldSpec{6, "REMOTE_CALL_HOSTNAME_ID", FieldValue::TEXT},
    FieldSpec{7, "REMOTE_CALL_PORTNO_ID", FieldValue::INTEGER},
    FieldSpec{8, "REMOTE_CALL_CHANNEL_TYPE_ID", FieldValue::INTEGER},
    FieldSpec{9, "REMOTE_CALL_CHANNEL_ENDPOINT_ID", FieldValue::TEXT},
};

constexpr std::array FAAS_INVOCATION_FIELDS{
    FieldSpec{0, "FAAS_INVOCATION_PRIMARY_STABLE_FUNCTION_ID", FieldValue::TEXT},
    FieldSpec{1, "FAAS_INVOCATION_FUNCTION_NAME", FieldValue::TEXT},
    FieldSpec{2, "FAAS_INVOCATION_FAAS_PLATFORM", FieldValue::TEXT},
    FieldSpec{3, "FAAS_INVOCATION_CLOUD_REGION", FieldValue::TEXT},
};

const util::HashableString EMPTY_TEXT;
const KeyValuesMap EMPTY_ENTRIES;

} // namespace

FieldTableAttachment::FieldTableAttachment(std::span<const FieldSpec> fields)
    : m_fields(fields), m_values(fields.size())
{
}

int FieldTableAttachment::indexOf(ATTACHMENT_FIELD_ID field) const noexcept
{
    for (std::size_t i = 0; i < m_fields.size(); ++i) {
        if (m_fields[i].id == field) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

std::string FieldTableAttachment::getFieldName(ATTACHMENT_FIELD_ID field) const
{
    const int index = indexOf(field);
    if (index >= 0 && m_fields[static_cast<std::size_t>(index)].name != nullptr) {
        return m_fields[static_cast<std::size_t>(index)].name;
    }
    return Attachment::getFieldName(field);
}

void FieldTableAttachment::setField(Correlation&, ATTACHMENT_FIELD_ID field,
                                    const AttachmentValue& value)
{
    const int index = indexOf(field);
    if (index < 0) {
        throwInvalidField(field);
    }
    Value& slot = m_values[static_cast<std::size_t>(index)];
    switch (m_fields[static_cast<std::size_t>(index)].value) {
    case FieldValue::TEXT:
        slot.text = value.getString();
        break;
    case FieldValue::BYTES:
        slot.text = value.getByteArray();
        break;
    case FieldValue::INTEGER:
        slot.integer = value.getInteger();
        break;
    case FieldValue::FLAG:
        slot.integer = value.getInteger() != 0 ? 1 : 0;
        break;
    case FieldValue::ANNOUNCE:
        slot.integer = 1;
        break;
    case FieldValue::MAP_ENTRY:
        slot.entries.add(value.getMapKey(), value.getMapValue());
        break;
    }
    slot.set = true;
    setChanged(true);
}

std::string FieldTableAttachment::toString() const
{
    std::string out;
    for (std::size_t i = 0; i < m_fields.size(); ++i) {
        const Value& slot = m_values[i];
        if (!slot.set) {
            continue;
        }
        if (!out.empty()) {
            out += ", ";
        }
        const std::string name = getFieldName(m_fields[i].id);
        switch (m_fields[i].value) {
        case FieldValue::TEXT:
        case FieldValue::BYTES:
            out += fmt::format("{}={}", name, logging::getCapturedStringText(slot.text));
            break;
        case FieldValue::MAP_ENTRY:
            out += fmt::format("{}=[{} keys]", name, slot.entries.entries().size());
            break;
        default:
            out += fmt::format("{}={}", name, slot.integer);
            break;
        }
    }
    return out;
}

bool FieldTableAttachment::isSet(ATTACHMENT_FIELD_ID field) const
{
    const int index = indexOf(field);
    return index >= 0 && m_values[static_cast<std::size_t>(index)].set;
}

const util::HashableString& FieldTableAttachment::text(ATTACHMENT_FIELD_ID field) const
{
    const int index = indexOf(field);
    return index >= 0 ? m_values[static_cast<std::size_t>(index)].text : EMPTY_TEXT;
}

std::int64_t FieldTableAttachment::integer(ATTACHMENT_FIELD_ID field) const
{
    const int index = indexOf(field);
    return index >= 0 ? m_values[static_cast<std::size_t>(index)].integer : -1;
}

const KeyValuesMap& FieldTableAttachment::entries(ATTACHMENT_FIELD_ID field) const
{
    const int index = indexOf(field);
    return index >= 0 ? m_values[static_cast<std::size_t>(index)].entries : EMPTY_ENTRIES;
}

ClientWebRequestAttachment::ClientWebRequestAttachment()
    : FieldTableAttachment(CLIENT_WEB_REQUEST_FIELDS)
{
    setHostnameFields(HOSTNAME, PORTNO);
}

std::int32_t ClientWebRequestAttachment::getType() const noexcept
{
    return attachmenttype::CLIENT_WEB_REQUEST;
}

MessagingClientAttachment::MessagingClientAttachment()
    : FieldTableAttachment(MESSAGING_CLIENT_FIELDS)
{
    setHostnameFields(HOSTNAME, PORTNO);
}

std::int32_t MessagingClientAttachment::getType() const noexcept
{
    return attachmenttype::MESSAGING_CLIENT;
}

RemoteCallClientAttachment::RemoteCallClientAttachment()
    : FieldTableAttachment(REMOTE_CALL_CLIENT_FIELDS)
{
    setHostnameFields(HOSTNAME, PORTNO);
}

std::int32_t RemoteCallClientAttachment::getType() const noexcept
{
    return attachmenttype::REMOTE_CALL_CLIENT;
}

FaasInvocationAttachment::FaasInvocationAttachment() : FieldTableAttachment(FAAS_INVOCATION_FIELDS)
{
}

std::int32_t FaasInvocationAttachment::getType() const noexcept
{
    return attachmenttype::FAAS_INVOCATION;
}

} // namespace correlation
