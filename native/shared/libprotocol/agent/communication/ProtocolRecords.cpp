/*
 * Turns plain attribute and support alert data into protobuf-c records whose blocks come from the
 * caller's allocator. Each record is put into an owning pointer as soon as it is created, then
 * filled field by field, so an exception on the way does not leave it without an owner. Alerts
 * also take a number from a process-wide counter and collect separately built child records in
 * their arrays. The allocator must outlive the records returned.
 */
#include <agent/communication/ProtocolRecords.h>

#include <util/ccsid/Ccsid.h>

#include <atomic>
#include <cstring>
#include <variant>

namespace agent::communication {

namespace {

using AttributeRecord =
    Message<Protocols__Dispatching__Attribute, protocols__dispatching__attribute__init>;
using AlertRecord = Message<Protocols__Messages__Support__SupportAlertRequest,
                            protocols__messages__support__support_alert_request__init>;
using ArtifactRecord = Message<Protocols__Messages__Support__SupportAlertArtifact,
                               protocols__messages__support__support_alert_artifact__init>;
using PropertyRecord = Message<Protocols__Messages__Support__SupportAlertProperty,
                               protocols__messages__support__support_alert_property__init>;

// Shared by all threads and allocators. Atomic addition wraps without undefined behaviour, so
// 2147483647 is followed by -2147483648.
std::atomic<std::int32_t> nextSupportAlertId{0};

} // namespace

// Key and value are each a protobuf oneof: a union plus a case field telling which member is live.
// Each case is set only after its member is complete, because protobuf-c frees a oneof member only
// when the case selects it; if an allocation throws earlier, the half-set union is ignored.
UnpackedMessagePointer<Protocols__Dispatching__Attribute>
createAttribute(MessageAllocator& allocator, const SendContext::Attribute& attribute)
{
    UnpackedMessagePointer<Protocols__Dispatching__Attribute> record(
        AttributeRecord::create(allocator));
    if (const auto* text = std::get_if<basics::string::EncodedString>(&attribute.key)) {
        MessageBase::setRequired(allocator, record->stringkey, *text);
        record->key_case = PROTOCOLS__DISPATCHING__ATTRIBUTE__KEY_STRING_KEY;
    } else {
        // The number is cast without a range check, so a value outside the enum's names is carried
        // on as it is.
        record->enumkey = static_cast<Protocols__Dispatching__ATTRIBUTEKEY>(
            std::get<SendContext::EnumKey>(attribute.key).value);
        record->key_case = PROTOCOLS__DISPATCHING__ATTRIBUTE__KEY_ENUM_KEY;
    }
    if (const auto* text = std::get_if<basics::string::EncodedString>(&attribute.value)) {
        MessageBase::setRequired(allocator, record->stringvalue, *text);
        record->value_case = PROTOCOLS__DISPATCHING__ATTRIBUTE__VALUE_STRING_VALUE;
    } else {
        const auto& bytes = std::get<SendContext::Bytes>(attribute.value);
        // Sets the union to an empty byte value first, so that empty input ends with length 0 and
        // a null pointer.
        record->bytesvalue = ProtobufCBinaryData{0, nullptr};
        // alloc returns null for size 0, which would look like a refusal here, so empty input must
        // skip it. For 3 bytes the allocator counts 19 against its limit, header included, while
        // the exception would report 3.
        if (!bytes.empty()) {
            void* copy = allocator.alloc(bytes.size());
            if (copy == nullptr) {
                throw OutOfMessageBuffersException(bytes.size());
            }
            std::memcpy(copy, bytes.data(), bytes.size());
            record->bytesvalue =
                ProtobufCBinaryData{bytes.size(), static_cast<std::uint8_t*>(copy)};
        }
        // Set for empty bytes too, so an empty value stays distinct from an attribute with no
        // value.
        record->value_case = PROTOCOLS__DISPATCHING__ATTRIBUTE__VALUE_BYTES_VALUE;
    }
    return record;
}

UnpackedMessagePointer<Protocols__Messages__Support__SupportAlertRequest>
createSupportAlertRequest(MessageAllocator& allocator, const SupportAlertData& data)
{
    UnpackedMessagePointer<Protocols__Messages__Support__SupportAlertRequest> record(
        AlertRecord::create(allocator));
    auto* r = record.get();
    r->contenttype = PROTOCOLS__DISPATCHING__CONTENT__TYPE__SUPPORT_ALERT;
    // protobuf-c packs an optional scalar only when its has_ flag is set, so each flag here makes
    // its field travel even when the value is 0.
    r->has_contenttype = 1;
    r->alerttype = data.alertType;
    r->has_alerttype = 1;
    r->entitytype = data.entityType;
    r->has_entitytype = 1;
    // fetch_add returns the value before the addition: the first alert gets 0, the next 1. A
    // number is used up even if a later step throws, so gaps can occur.
    r->alertid = nextSupportAlertId.fetch_add(1);
    r->has_alertid = 1;
    r->timestamp = data.timestamp;
    r->has_timestamp = 1;
    r->pid = data.pid;
    r->has_pid = 1;
    r->osiid = data.osiid;
    r->has_osiid = 1;
    constexpr auto utf8 = util::ccsid::UTF8;
    MessageBase::setString(r, allocator,
                           &Protocols__Messages__Support__SupportAlertRequest::description,
                           data.description, utf8);
    MessageBase::setString(r, allocator,
                           &Protocols__Messages__Support__SupportAlertRequest::problemcode,
                           data.problemCode, utf8);
    MessageBase::setString(r, allocator,
                           &Protocols__Messages__Support__SupportAlertRequest::version,
                           data.version, utf8);
    MessageBase::setString(r, allocator,
                           &Protocols__Messages__Support__SupportAlertRequest::hostname,
                           data.hostname, utf8);
    MessageBase::setString(r, allocator,
                           &Protocols__Messages__Support__SupportAlertRequest::processname,
                           data.processName, utf8);
    MessageBase::setString(r, allocator,
                           &Protocols__Messages__Support__SupportAlertRequest::commandline,
                           data.commandLine, utf8);
    for (const SupportAlertData::Artifact& artifact : data.artifacts) {
        // Each artifact is filled before it is appended, so a refusal while its name is set leaves
        // only finished elements in the alert's array.
        UnpackedMessagePointer<Protocols__Messages__Support__SupportAlertArtifact> element(
            ArtifactRecord::create(allocator));
        MessageBase::setString(element.get(), allocator,
                               &Protocols__Messages__Support__SupportAlertArtifact::name,
                               artifact.name, utf8);
        element->size = artifact.size;
        element->has_size = 1;
        element->sensitive = artifact.sensitive ? 1 : 0;
        // Marks the flag as present, so false is sent explicitly instead of being left out.
        element->has_sensitive = 1;
        MessageBase::appendRepeated(allocator, r->artifacts, r->n_artifacts, element);
    }
    // Properties keep the order of the input, duplicates of a key included; an empty list appends
    // nothing.
    for (const SupportAlertData::Property& property : data.properties) {
        UnpackedMessagePointer<Protocols__Messages__Support__SupportAlertProperty> element(
            PropertyRecord::create(allocator));
        MessageBase::setString(element.get(), allocator,
                               &Protocols__Messages__Support__SupportAlertProperty::key,
                               property.key, utf8);
        MessageBase::setString(element.get(), allocator,
                               &Protocols__Messages__Support__SupportAlertProperty::value,
                               property.value, utf8);
        MessageBase::appendRepeated(allocator, r->properties, r->n_properties, element);
    }
    return record;
}

} // namespace agent::communication
