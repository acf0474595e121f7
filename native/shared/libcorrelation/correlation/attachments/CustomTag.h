#pragma once

// A tag a sensor handed in as plain bytes, as the span export carries it: in the span of the
// link node or path that received or sent it, and in the envelope of its trace group.

#include <cstddef>
#include <cstdint>
#include <string>

namespace protostream::vostrelan::brev::proto::trace::v1 {
class SpanEncoder;
}
namespace protostream::vostrelan::brev::proto::collector::trace::v1 {
class ClusterSpanEnvelopeEncoder;
}
namespace util {
class Log;
}

namespace correlation {

class CustomTag {
public:
    enum Type : std::int32_t { Generic = 0, MQ = 1 };
    enum Direction : std::int32_t { Invalid = 0, Incoming = 1, Outgoing = 2 };

    /// The type byte of no custom type: an empty tag.
    static constexpr std::uint8_t NO_TYPE = 0xFF;

    CustomTag() = default;
    /// Type bytes 1 and 2 are MQ, every other one Generic; NO_TYPE gives an empty tag and the
    /// other arguments are ignored. The bytes are copied.
    CustomTag(std::uint8_t typeByte, std::int32_t direction, const void* bytes, std::size_t length);

    /// A direction and at least one byte.
    bool isValid() const noexcept { return direction != Invalid && !tagBytes.empty(); }

    /// Writes the tag as the span's custom tag; an invalid tag is logged (when a log is given)
    /// and left out.
    void serializeToSpan(protostream::vostrelan::brev::proto::trace::v1::SpanEncoder& encoder,
                         util::Log* log) const;
    /// Writes the tag as one of the envelope's custom tags, as serializeToSpan does.
    void serializeToEnvelope(
        protostream::vostrelan::brev::proto::collector::trace::v1::ClusterSpanEnvelopeEncoder&
            encoder,
        util::Log* log) const;

    /// {"type": "<name>", "direction": "<name>", "tagBytes": <count>}
    std::string toJsonText() const;

    friend bool operator==(const CustomTag&, const CustomTag&) = default;

    std::int32_t type = Generic;
    std::int32_t direction = Invalid;
    std::string tagBytes;
};

} // namespace correlation
