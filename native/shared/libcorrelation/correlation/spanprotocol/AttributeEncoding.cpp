#include <correlation/spanprotocol/AttributeEncoding.h>

#include <correlation/node/Attributes.h>

#include <basics/string/EncodedString.h>
#include <basics/string/EncodedStringView.h>
#include <protostream/vostrelan/brev/proto/common/v1/common.proto.h>
#include <util/Log.h>
#include <util/ccsid/Ccsid.h>
#include <util/encoding/convert/Convert.h>

namespace correlation::span {

namespace {

using protostream::vostrelan::brev::proto::common::v1::AttributeKeyValueEncoder;
using protostream::vostrelan::brev::proto::common::v1::ValueType;
using namespace instrumentation::core;

/// The attribute's text in the warnings: the key and the first value.
std::string attributeText(const util::HashableString& key, const CaptureValue* values,
                          std::size_t count)
{
    return SpanAttributes::entryText(key, count > 0 ? values[0] : CaptureValue());
}

/// A single value: its field, then its type. False when a text did not convert.
bool writeSingle(AttributeKeyValueEncoder& encoder, const CaptureValue& value,
                 const util::HashableString& key, util::Log& log)
{
    switch (value.getType()) {
    case CAPTURE_TYPE_BOOLEAN:
        encoder.writeBool_value(value.getBool());
        encoder.writeType(ValueType::BOOL);
        return true;
    case CAPTURE_TYPE_CHARACTER:
        encoder.writeInt_value(static_cast<apr_int64_t>(value.getWchar()));
        encoder.writeType(ValueType::INT);
        return true;
    case CAPTURE_TYPE_INTEGER:
        encoder.writeInt_value(value.getInt64());
        encoder.writeType(ValueType::INT);
        return true;
    case CAPTURE_TYPE_DOUBLE:
        encoder.writeDouble_value(value.getDouble());
        encoder.writeType(ValueType::DOUBLE);
        return true;
    case CAPTURE_TYPE_FLOAT:
        encoder.writeDouble_value(static_cast<double>(value.getFloat()));
        encoder.writeType(ValueType::DOUBLE);
        return true;
    case CAPTURE_TYPE_STRING: {
        std::string storage;
        const std::optional<std::string_view> text = utf8View(value.getString(), storage);
        if (!text) {
            util::Log::logFormatted(&log, util::Log::LEVEL_WARNING,
                                    "Failed to serialize attribute [{}]: Failed to convert value "
                                    "from CCSID({}) to UTF8",
                                    attributeText(key, &value, 1), value.getString().ccsid());
            return false;
        }
        encoder.writeString_value(*text);
        encoder.writeType(ValueType::STRING);
        return true;
    }
    default:
        return true; // null and undefined values write nothing
    }
}

/// An array of the first value's type, elements from the last so they stand in order.
void writeArray(AttributeKeyValueEncoder& encoder, const CaptureValue* values, std::size_t count,
                const util::HashableString& key, util::Log& log)
{
    const CaptureType type = values[0].getType();
    for (std::size_t i = count; i-- > 0;) {
        const CaptureValue& value = values[i];
        switch (type) {
        case CAPTURE_TYPE_BOOLEAN:
            encoder.writeBool_values(value.getBool());
            break;
        case CAPTURE_TYPE_CHARACTER:
            encoder.writeInt_values(static_cast<apr_int64_t>(value.getWchar()));
            break;
        case CAPTURE_TYPE_INTEGER:
            encoder.writeInt_values(value.getInt64());
            break;
        case CAPTURE_TYPE_DOUBLE:
            encoder.writeDouble_values(value.getDouble());
            break;
        case CAPTURE_TYPE_FLOAT:
            encoder.writeDouble_values(static_cast<double>(value.getFloat()));
            break;
        case CAPTURE_TYPE_STRING: {
            std::string storage;
            const std::optional<std::string_view> text = utf8View(value.getString(), storage);
            if (!text) {
                util::Log::logFormatted(&log, util::Log::LEVEL_WARNING,
                                        "Failed to serialize attribute [{}]: Failed to convert "
                                        "'{}' from CCSID({}) to UTF8",
                                        attributeText(key, values, count),
                                        value.getString().length(), value.getString().ccsid());
                return;
            }
            encoder.writeString_values(*text);
            break;
        }
        default:
            return;
        }
    }
    switch (type) {
    case CAPTURE_TYPE_BOOLEAN:
        encoder.writeType(ValueType::BOOL_ARRAY);
        break;
    case CAPTURE_TYPE_CHARACTER:
    case CAPTURE_TYPE_INTEGER:
        encoder.writeType(ValueType::INT_ARRAY);
        break;
    case CAPTURE_TYPE_DOUBLE:
    case CAPTURE_TYPE_FLOAT:
        encoder.writeType(ValueType::DOUBLE_ARRAY);
        break;
    default:
        encoder.writeType(ValueType::STRING_ARRAY);
        break;
    }
}

} // namespace

std::optional<std::string_view> utf8View(const util::HashableString& text, std::string& storage)
{
    const std::uint16_t ccsid = text.ccsid();
    if (text.empty() || ccsid == util::ccsid::CCSID_INVALID || ccsid == util::ccsid::ASCII7 ||
        ccsid == util::ccsid::UTF8_IBM_PUA_1208 || ccsid == util::ccsid::UTF8 ||
        ccsid == util::ccsid::UTF8_UNICODE2_IBM_PUA) {
        return text.bytes();
    }
    basics::string::EncodedString converted;
    if (util::encoding::convert::tryTo(basics::string::EncodedStringView(text.bytes(), ccsid),
                                       util::ccsid::UTF8, converted) != 0) {
        return std::nullopt;
    }
    storage = converted.text();
    return std::string_view(storage);
}

void encodeAttribute(AttributeKeyValueEncoder& encoder, const util::HashableString& key,
                     const CaptureValue* values, std::size_t count, util::Log& log, bool asArray)
{
    bool valid = count > 0 && !key.empty();
    for (std::size_t i = 0; valid && i < count; ++i) {
        valid = values[i].isValid() && (i == 0 || values[i].getType() == values[0].getType());
    }
    if (!valid) {
        util::Log::logFormatted(&log, util::Log::LEVEL_WARNING,
                                "Failed to serialize attribute [{}]: Invalid key or value",
                                attributeText(key, values, count));
        return;
    }
    std::string storage;
    const std::optional<std::string_view> keyText = utf8View(key, storage);
    if (!keyText) {
        util::Log::logFormatted(&log, util::Log::LEVEL_WARNING,
                                "Failed to serialize attribute [{}]: Failed to convert key from "
                                "CCSID({}) to UTF8",
                                attributeText(key, values, count), key.ccsid());
        return;
    }
    // Back to front: the key ends up last on the wire, the type first.
    encoder.writeKey(*keyText);
    if (!asArray && count == 1) {
        writeSingle(encoder, values[0], key, log);
    } else {
        writeArray(encoder, values, count, key, log);
    }
}

} // namespace correlation::span

namespace correlation {

void Attribute::encode(
    protostream::vostrelan::brev::proto::common::v1::AttributeKeyValueEncoder& encoder,
    util::Log& log) const
{
    span::encodeAttribute(encoder, m_key, m_values.data(), m_values.size(), log, true);
}

} // namespace correlation
