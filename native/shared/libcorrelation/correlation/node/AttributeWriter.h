#pragma once

// Attributes as the agent protocol's SpanAttributeMessage records.

#include <correlation/node/Attributes.h>

#include <protostream/attachment/SpanAttribute.proto.h>

#include <util/Preconditions.h>

#include <cstddef>
#include <vector>

namespace correlation {

class AttributeWriter {
public:
    /// How deep maps nest on the wire: a map at this depth or deeper is written as an empty text.
    static constexpr int MAX_DEPTH = 7;

    /// Writes the key and the value of one attribute into the message the caller opened. Keys
    /// and texts longer than their limit (bytes, 0 for none) are cut and marked truncated; the
    /// others are not copied. Characters, and attributes without any value, write nothing.
    static void writeSpanAttribute(
        protostream::protocols::messages::attachment::SpanAttributeMessageEncoder& encoder,
        const Attribute& attribute, std::size_t keyLimit, std::size_t valueLimit, int depth = 0);

    /// `text` as it is when it fits the limit (0: no limit), else its first `limit` bytes in its
    /// CCSID, marked truncated and without a hash (so the text is sent, not an id) in `storage`.
    static const util::HashableString& limited(const util::HashableString& text, std::size_t limit,
                                               util::HashableString& storage);
};

/// Writes an array: the first value's type chooses the list, and only the values of that type
/// go into it. The wire holds them in reverse order, as the writer writes them first to last.
template <typename AttributeEncoder>
void writeArrayValues(AttributeEncoder&& encoder, const std::vector<CaptureValue>& values,
                      std::size_t valueLimit)
{
    using namespace instrumentation::core;
    UTIL_ASSERT(!values.empty());
    const auto fill = [&values](auto&& list, CaptureType type, auto&& read) {
        for (const CaptureValue& value : values) {
            if (value.getType() == type) {
                list.writeValues(read(value));
            }
        }
    };
    switch (values.front().getType()) {
    case CAPTURE_TYPE_BOOLEAN:
        fill(encoder.startBoolListContent(), CAPTURE_TYPE_BOOLEAN,
             [](const CaptureValue& v) { return v.getBool(); });
        break;
    case CAPTURE_TYPE_INTEGER:
        fill(encoder.startIntegerListContent(), CAPTURE_TYPE_INTEGER,
             [](const CaptureValue& v) { return static_cast<apr_int64_t>(v.getInt64()); });
        break;
    case CAPTURE_TYPE_DOUBLE:
        fill(encoder.startDoubleListContent(), CAPTURE_TYPE_DOUBLE,
             [](const CaptureValue& v) { return v.getDouble(); });
        break;
    case CAPTURE_TYPE_STRING: {
        util::HashableString storage;
        fill(encoder.startStringListContent(), CAPTURE_TYPE_STRING,
             [&](const CaptureValue& v) -> const util::HashableString& {
                 return AttributeWriter::limited(v.getString(), valueLimit, storage);
             });
        break;
    }
    case CAPTURE_TYPE_FLOAT:
        fill(encoder.startFloatListContent(), CAPTURE_TYPE_FLOAT,
             [](const CaptureValue& v) { return v.getFloat(); });
        break;
    default:
        break;
    }
}

} // namespace correlation
