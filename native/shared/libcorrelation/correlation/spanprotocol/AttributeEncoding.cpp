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

/// A single value: its field, then its type. False when a text did not convert.
bool writeSingle(AttributeKeyValueEncoder& encoder, const CaptureValue& value,
                 const Attribute& attribute, util::Log& log)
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
                                    attribute.toLogString(), value.getString().ccsid());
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
void writeArray(AttributeKeyValueEncoder& encoder, const std::vector<CaptureValue>& values,
                const Attribute& attribute, util::Log& log)
{
    const CaptureType type = attribute.getArrayType();
    for (std::size_t i = values.size(); i-- > 0;) {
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
                                        attribute.toLogString(), value.getString().length(),
                                        value.getString().ccsid());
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

void encodeAttribute(AttributeKeyValueEncoder& encoder, const Attribute& attribute, util::Log& log,
                     int depth)
{
    if (!attribute.isValid()) {
        util::Log::logFormatted(&log, util::Log::LEVEL_WARNING,
                                "Failed to serialize attribute [{}]: Invalid key or value",
                                attribute.toLogString());
        return;
    }
    std::string storage;
    const std::optional<std::string_view> keyText = utf8View(attribute.getKey(), storage);
    if (!keyText) {
        util::Log::logFormatted(&log, util::Log::LEVEL_WARNING,
                                "Failed to serialize attribute [{}]: Failed to convert key from "
                                "CCSID({}) to UTF8",
                                attribute.toLogString(), attribute.getKey().ccsid());
        return;
    }
    // Back to front: the key ends up last on the wire, the type first; members and elements
    // are visited from the last so that they stand in their own order.
    encoder.writeKey(*keyText);
    const std::vector<Attribute>* list = attribute.getList();
    const std::vector<std::vector<Attribute>>* lists = attribute.getListArray();
    if ((list != nullptr || lists != nullptr) && depth >= MAX_ATTRIBUTE_NESTING_DEPTH) {
        util::Log::logFormatted(&log, util::Log::LEVEL_WARNING,
                                "Failed to serialize attribute [{}]: Maximum nesting depth ({}) "
                                "reached",
                                attribute.toLogString(), MAX_ATTRIBUTE_NESTING_DEPTH);
        encoder.writeString_value(std::string_view());
        encoder.writeType(ValueType::STRING);
        return;
    }
    const auto writeMembers =
        [&log,
         depth](protostream::vostrelan::brev::proto::common::v1::AttributeKeyValue::MapValueEncoder&
                    map,
                const std::vector<Attribute>& members) {
            for (auto it = members.rbegin(); it != members.rend(); ++it) {
                auto element = map.startValues();
                encodeAttribute(element, *it, log, depth + 1);
            }
        };
    if (list != nullptr) {
        {
            auto map = encoder.startMap_value();
            writeMembers(map, *list);
        }
        encoder.writeType(ValueType::MAP);
    } else if (lists != nullptr) {
        for (auto it = lists->rbegin(); it != lists->rend(); ++it) {
            auto map = encoder.startMap_values();
            writeMembers(map, *it);
        }
        encoder.writeType(ValueType::MAP_ARRAY);
    } else if (const auto& array = attribute.getArray(); array && !array->empty()) {
        writeArray(encoder, *array, attribute, log);
    } else {
        writeSingle(encoder, attribute.getValue(), attribute, log);
    }
}

} // namespace correlation::span

namespace correlation {

void span::logInvalidAttribute(const char* where, const Attribute& attribute, util::Log& log)
{
    if (util::Log::isLoggable(&log, util::Log::LEVEL_WARNING)) {
        util::Log::logFormatted(&log, util::Log::LEVEL_WARNING,
                                "In {}: Failed to serialize attribute [{}]: Invalid key or value",
                                where, attribute.toLogString());
    }
}

void Attribute::encode(
    protostream::vostrelan::brev::proto::common::v1::AttributeKeyValueEncoder& encoder,
    util::Log& log) const
{
    span::encodeAttribute(encoder, *this, log);
}

} // namespace correlation
