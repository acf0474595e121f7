#include <correlation/node/AttributeWriter.h>

#include <basics/string/EncodedString.h>
#include <util/ccsid/Ccsid.h>

namespace correlation {

const util::HashableString& AttributeWriter::limited(const util::HashableString& text,
                                                     std::size_t limit,
                                                     util::HashableString& storage)
{
    if (limit == 0 || text.length() <= limit) {
        return text;
    }
    storage = util::HashableString(basics::string::EncodedString(text.data(), limit, text.ccsid()),
                                   0, true);
    return storage;
}

void AttributeWriter::writeSpanAttribute(
    protostream::protocols::messages::attachment::SpanAttributeMessageEncoder& encoder,
    const Attribute& attribute, std::size_t keyLimit, std::size_t valueLimit, int depth)
{
    using namespace instrumentation::core;
    namespace wire = protostream::protocols::messages::attachment::SpanAttributeMessage;
    const CaptureType type = attribute.getValue().getType();
    const std::vector<Attribute>* map = attribute.getList();
    const std::vector<std::vector<Attribute>>* maps = attribute.getListArray();
    const auto& array = attribute.getArray();
    if (type == CAPTURE_TYPE_CHARACTER ||
        (type == CAPTURE_TYPE_UNDEFINED && !array && map == nullptr && maps == nullptr)) {
        return;
    }
    util::HashableString storage;
    // Back to front: the key written first stands after the value on the wire.
    encoder.writeAttributeKey(limited(attribute.getKey(), keyLimit, storage));

    const auto writeEntries = [&](wire::AttributeMapEncoder& into,
                                  const std::vector<Attribute>& entries) {
        // From the last so that they stand in their own order.
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            auto entry = into.startValues();
            writeSpanAttribute(entry, *it, keyLimit, valueLimit, depth + 1);
        }
    };
    if ((map != nullptr || maps != nullptr) && depth >= MAX_DEPTH) {
        encoder.writeStringContent(util::HashableString(std::string_view()));
        return;
    }
    if (map != nullptr) {
        auto into = encoder.startAttributeMapContent();
        writeEntries(into, *map);
        return;
    }
    if (maps != nullptr) {
        auto list = encoder.startAttributeMapListContent();
        for (auto it = maps->rbegin(); it != maps->rend(); ++it) {
            auto into = list.startValues();
            writeEntries(into, *it);
        }
        return;
    }
    if (array && !array->empty()) {
        writeArrayValues(encoder, *array, valueLimit);
        return;
    }
    const CaptureValue& value = attribute.getValue();
    switch (type) {
    case CAPTURE_TYPE_BOOLEAN:
        encoder.writeBoolContent(value.getBool());
        break;
    case CAPTURE_TYPE_INTEGER:
        encoder.writeIntegerContent(value.getInt64());
        break;
    case CAPTURE_TYPE_DOUBLE:
        encoder.writeDoubleContent(value.getDouble());
        break;
    case CAPTURE_TYPE_STRING:
        encoder.writeStringContent(limited(value.getString(), valueLimit, storage));
        break;
    case CAPTURE_TYPE_FLOAT:
        encoder.writeFloatContent(value.getFloat());
        break;
    default:
        break;
    }
}

} // namespace correlation
