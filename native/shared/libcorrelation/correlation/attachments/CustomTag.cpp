/*
 * Builds a custom tag from raw bytes and writes it as a nested message into a span or into a trace
 * group's envelope. Both serializers ask refuseInvalid first and then pass a newly started nested
 * encoder to writeFields, so the two outputs carry the same three fields. A tag built from NO_TYPE
 * keeps the default direction Invalid and is therefore refused.
 */
#include <correlation/attachments/CustomTag.h>

#include <protostream/vostrelan/brev/proto/collector/trace/v1/zq_span_export.proto.h>
#include <protostream/vostrelan/brev/proto/trace/v1/trace.proto.h>
#include <util/Log.h>

#include <fmt/format.h>

namespace correlation {

namespace {

namespace wire = protostream::vostrelan::brev::proto::trace::v1;

const char* typeName(std::int32_t type) noexcept
{
    switch (type) {
    case CustomTag::Generic:
        return "Generic";
    case CustomTag::MQ:
        return "MQ";
    default:
        return "";
    }
}

const char* directionName(std::int32_t direction) noexcept
{
    switch (direction) {
    case CustomTag::Invalid:
        return "Invalid";
    case CustomTag::Incoming:
        return "Incoming";
    case CustomTag::Outgoing:
        return "Outgoing";
    default:
        return "";
    }
}

/// The tag's fields into the opened message, back to front: on the wire they stand as value,
/// direction, type.
void writeFields(const CustomTag& tag, wire::CustomTagEncoder&& encoder)
{
    encoder.writeType(static_cast<wire::CustomTag::Type>(tag.type));
    encoder.writeDirection(static_cast<wire::CustomTag::Direction>(tag.direction));
    encoder.writeTagValue(tag.tagBytes);
}

// Runs before the caller starts the nested message, so a refused tag leaves no empty message in
// the output. The result is the same with or without a log.
bool refuseInvalid(const CustomTag& tag, util::Log* log)
{
    if (tag.isValid()) {
        return false;
    }
    if (log != nullptr && util::Log::isLoggable(log, util::Log::LEVEL_WARNING)) {
        util::Log::logFormatted(log, util::Log::LEVEL_WARNING,
                                "Failed to serialize an invalid CustomTag [{}]", tag.toJsonText());
    }
    return true;
}

} // namespace

CustomTag::CustomTag(std::uint8_t typeByte, std::int32_t direction, const void* bytes,
                     std::size_t length)
{
    if (typeByte == NO_TYPE) {
        return;
    }
    // The byte is mapped, not cast: 2 becomes MQ (1) and 7 becomes Generic (0).
    type = typeByte == 1 || typeByte == 2 ? MQ : Generic;
    this->direction = direction;
    // A null pointer or a zero length leaves tagBytes empty, which makes the tag invalid whatever
    // its direction.
    if (bytes != nullptr && length > 0) {
        tagBytes.assign(static_cast<const char*>(bytes), length);
    }
}

void CustomTag::serializeToSpan(wire::SpanEncoder& encoder, util::Log* log) const
{
    if (!refuseInvalid(*this, log)) {
        writeFields(*this, encoder.startCustom_tag());
    }
}

void CustomTag::serializeToEnvelope(
    protostream::vostrelan::brev::proto::collector::trace::v1::ClusterSpanEnvelopeEncoder& encoder,
    util::Log* log) const
{
    if (!refuseInvalid(*this, log)) {
        writeFields(*this, encoder.startCustomTags());
    }
}

std::string CustomTag::toJsonText() const
{
    // Only the byte count is written, so the warning in refuseInvalid does not show the tag's
    // content.
    return fmt::format("{{\"type\": \"{}\", \"direction\": \"{}\", \"tagBytes\": {}}}",
                       typeName(type), directionName(direction), tagBytes.size());
}

} // namespace correlation
