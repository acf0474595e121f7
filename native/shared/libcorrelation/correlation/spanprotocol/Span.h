#pragma once

#include <correlation/attachments/CustomTag.h>
#include <correlation/node/Attributes.h>
#include <correlation/spanprotocol/SpanId.h>

#include <util/HashableString.h>

#include <boost/container/small_vector.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace protostream::vostrelan::brev::proto::trace::v1 {
class SpanEncoder;
}
namespace util {
class Log;
}

namespace correlation {
class Link;
}

namespace correlation::span {

/// Why a span is exported in a cycle; decides how much of it is written.
enum class SendReason : std::int32_t { Ended = 0, NewOrChanged = 1, KeepAlive = 2, Dropped = 3 };

const char* getSendReasonName(SendReason reason) noexcept;
/// "Unspecified", "Internal", "Server", "Client", "Producer", "Consumer", "Link"; empty else.
const char* getSpanKindName(std::int32_t kind) noexcept;
/// "Ok", "Cancelled", "Error", ... "Unauthenticated" for 0 to 16; empty else.
const char* getStatusCodeName(std::int32_t code) noexcept;

/// The span record of one node as the span export sends it. Shared between the node and the
/// export of a cycle; only the sending thread writes it once the node exists.
class Span {
public:
    /// A never-sent span becomes due this long after its last serialisation.
    static constexpr std::int64_t INITIAL_DELAY_NANOS = 3'000'000'000LL;
    /// A sent, still running span is sent again (unchanged) this long after.
    static constexpr std::int64_t KEEP_ALIVE_NANOS = 25'000'000'000LL;

    /// Times are nanoseconds since the Unix epoch; 0 is unset.
    explicit Span(std::int64_t startTime) noexcept
        : startTime(startTime), mLastSerializeTime(startTime)
    {
    }

    std::array<std::uint8_t, 16> traceId{};
    SpanId spanId{};
    SpanId parentSpanId{};
    SpanId tenantParentSpanId{};
    std::optional<std::string> traceState;
    std::int32_t kind = 0;
    std::optional<std::string> name;
    std::int64_t startTime = 0;
    std::int64_t endTime = 0;
    std::int64_t lastPropagateTime = 0;
    std::int64_t mLastSerializeTime = 0;
    std::int32_t updateSequenceNo = 0;
    SendReason sendReason = SendReason::NewOrChanged;
    std::optional<std::int32_t> parentFwTagEncodedLinkId;
    SpanAttributes attributes;
    /// Attributes with several values (string arrays), shared with their owner; a key the
    /// single-valued set holds wins.
    /// Most spans hold one (the capture reasons): kept in place, not on the heap.
    boost::container::small_vector<std::shared_ptr<const Attribute>, 2> sharedAttributes;
    std::vector<SpanLink> links;
    std::vector<SpanEvent> events;
    /// The text of the mobile tag the path came with; empty for none.
    std::string mobileTag;
    std::optional<CustomTag> customTag;
    std::optional<std::int32_t> statusCode;
    std::optional<util::HashableString> statusMessage;

    /// A mobile link (type 5) gives its text as the mobile tag; other links change nothing.
    void setMobileTag(const Link& link);
    /// A custom link (type 10) with a custom type gives its tag with the direction (1 the
    /// path's incoming link, 2 a link node), replacing an earlier one; other links change
    /// nothing.
    void setCustomTag(const Link& link, std::int32_t direction);

    /// Keeps an attribute the span holds already; a refusal at the limit is not reported.
    void addAttribute(util::HashableString key, CaptureValue value);
    void addAttribute(Attribute attribute);
    void addAttribute(std::shared_ptr<const Attribute> attribute);
    /// addAttribute of each attribute of the set in its order, the entries moved over as they
    /// are; what the span does not take stays in the set.
    void takeAttributes(SpanAttributes& set);

    /// Writes the span as its send reason asks.
    void encode(protostream::vostrelan::brev::proto::trace::v1::SpanEncoder& encoder,
                util::Log& log) const;
    /// A name or status message that does not convert to UTF-8 ends the span there (logged).
    void encodeFull(protostream::vostrelan::brev::proto::trace::v1::SpanEncoder& encoder,
                    util::Log& log) const;
    void
    encodeKeepAlive(protostream::vostrelan::brev::proto::trace::v1::SpanEncoder& encoder) const;
    void encodeDropped(protostream::vostrelan::brev::proto::trace::v1::SpanEncoder& encoder) const;

    /// Whether the span is due in a pass at now: an ended span always, a never-sent one 3 s and
    /// a sent one 25 s after its last serialisation. reasonText, when given, gets the reason.
    bool IsNew(std::int64_t now, std::string* reasonText = nullptr) const;

    std::string toDebugString() const;

private:
    /// How many attributes the span's own set may hold.
    std::size_t ownAttributeLimit() const noexcept;
};

} // namespace correlation::span
