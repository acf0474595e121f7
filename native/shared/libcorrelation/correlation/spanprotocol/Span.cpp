/*
 * Fills a span record with attributes and tags, writes it to the trace protocol and decides when
 * it is due for sending. The send reason picks the amount written: ids and sequence number alone,
 * those plus a propagation time, or the full record, to which an ended span adds its links and
 * events. The encoders run back to front, so the order of the write calls is the reverse of the
 * order on the wire. A span counts as sent once its update sequence number is not zero; the export
 * builder raises that number after a message is built.
 */
#include <correlation/spanprotocol/Span.h>

#include <correlation/LoggingFacilities.h>
#include <correlation/linking/Link.h>
#include <correlation/spanprotocol/AttributeEncoding.h>

#include <protostream/vostrelan/brev/proto/trace/v1/trace.proto.h>
#include <util/Log.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <string_view>

namespace correlation::span {

namespace {

using protostream::vostrelan::brev::proto::trace::v1::SpanEncoder;
namespace wire = protostream::vostrelan::brev::proto::trace::v1;

} // namespace

const char* getSendReasonName(SendReason reason) noexcept
{
    switch (reason) {
    case SendReason::Ended:
        return "Ended";
    case SendReason::NewOrChanged:
        return "NewOrChanged";
    case SendReason::KeepAlive:
        return "KeepAlive";
    case SendReason::Dropped:
        return "Dropped";
    }
    return "";
}

const char* getSpanKindName(std::int32_t kind) noexcept
{
    static constexpr const char* NAMES[] = {"Unspecified", "Internal", "Server", "Client",
                                            "Producer",    "Consumer", "Link"};
    // The upper bound must grow with the table: kind 6 gives "Link", while 7 and -1 give the empty
    // text without touching the array.
    return kind >= 0 && kind < 7 ? NAMES[kind] : "";
}

const char* getStatusCodeName(std::int32_t code) noexcept
{
    static constexpr const char* NAMES[] = {"Ok",
                                            "Cancelled",
                                            "Error",
                                            "InvalidArgument",
                                            "DeadlineExceeded",
                                            "NotFound",
                                            "AlreadyExists",
                                            "PermissionDenied",
                                            "ResourceExhausted",
                                            "FailedPrecondition",
                                            "Aborted",
                                            "OutOfRange",
                                            "Unimplemented",
                                            "InternalError",
                                            "Unavailable",
                                            "DataLoss",
                                            "Unauthenticated"};
    return code >= 0 && code < 17 ? NAMES[code] : "";
}

// The text becomes the span's own string; a second mobile link replaces the first.
void Span::setMobileTag(const Link& link)
{
    if (link.getLinkType() == Link::TYPE_MOBILE) {
        mobileTag = link.toString().text();
    }
}

void Span::setCustomTag(const Link& link, std::int32_t direction)
{
    if (link.getLinkType() != Link::TYPE_CUSTOM) {
        return;
    }
    // The type is narrowed to the one byte a tag carries before it is compared with NO_TYPE.
    const auto typeByte = static_cast<std::uint8_t>(link.getCustomLinkType());
    // Holding the shared pointer here keeps the bytes alive while the tag is built from them.
    const std::shared_ptr<const std::string> blob = link.getPayloadBlob();
    // Without a type or a payload an earlier tag stays in place.
    if (typeByte == CustomTag::NO_TYPE || !blob) {
        return;
    }
    customTag = CustomTag(typeByte, direction, blob->data(), blob->size());
}

void Span::addAttribute(util::HashableString key, CaptureValue value)
{
    addAttribute(Attribute(std::move(key), std::move(value)));
}

// With two shared attributes used is 3, so the own set may grow to MAX_ATTRIBUTES_PER_NODE - 3.
// The comparison comes before the subtraction because an unsigned difference would wrap to a huge
// limit.
std::size_t Span::ownAttributeLimit() const noexcept
{
    // The shared attributes count against the same bound, and one place stays free.
    const std::size_t used = sharedAttributes.size() + 1;
    return used < MAX_ATTRIBUTES_PER_NODE ? MAX_ATTRIBUTES_PER_NODE - used : 0;
}

void Span::addAttribute(Attribute attribute)
{
    if (attributes.size() < ownAttributeLimit()) {
        // The result is dropped on purpose: for a key already in the set the first value stays,
        // and the caller is not told.
        static_cast<void>(attributes.add(std::move(attribute), SpanAttributes::KeepExisting));
    }
}

void Span::takeAttributes(SpanAttributes& set)
{
    // The limit depends only on the shared attributes, which this move does not change, so
    // computing it once up front is enough.
    attributes.takeMissing(set, ownAttributeLimit());
}

void Span::addAttribute(std::shared_ptr<const Attribute> attribute)
{
    // A null pointer is ignored, and a key in the own set keeps its value there.
    if (!attribute || attributes.find(attribute->getKey()) != nullptr) {
        return;
    }
    // A linear search will do, since this list usually holds a single entry.
    for (const std::shared_ptr<const Attribute>& held : sharedAttributes) {
        if (held->getKey().keyEquals(attribute->getKey())) {
            return;
        }
    }
    // The same bound as ownAttributeLimit(), seen from the other side: whichever list grows, both
    // together stay at MAX_ATTRIBUTES_PER_NODE - 1 or less.
    if (attributes.size() + sharedAttributes.size() + 1 < MAX_ATTRIBUTES_PER_NODE) {
        sharedAttributes.push_back(std::move(attribute));
    }
}

void Span::encode(SpanEncoder& encoder, util::Log& log) const
{
    switch (sendReason) {
    case SendReason::KeepAlive:
        encodeKeepAlive(encoder);
        break;
    case SendReason::Dropped:
        encodeDropped(encoder);
        break;
    case SendReason::Ended:
    case SendReason::NewOrChanged:
        encodeFull(encoder, log);
        break;
    }
}

// The receiver gets just enough to find the span again. The ids are written without the zero tests
// of encodeFull, and encodeDropped builds on this same set of fields.
void Span::encodeKeepAlive(SpanEncoder& encoder) const
{
    encoder.writeUpdate_sequence_no(updateSequenceNo);
    encoder.writeSend_reason(static_cast<wire::SendReason>(sendReason));
    encoder.writeTrace_id(idBytes(traceId));
    encoder.writeSpan_id(idBytes(spanId));
}

void Span::encodeDropped(SpanEncoder& encoder) const
{
    encodeKeepAlive(encoder);
    // Written even when it is 0, whereas encodeFull leaves an unset time out.
    encoder.writeLast_propagate_time_unixnano(static_cast<apr_uint64_t>(lastPropagateTime));
}

// Fields that are zero, empty or unset are left out rather than written with a default. Moving a
// call here moves the field on the wire.
void Span::encodeFull(SpanEncoder& encoder, util::Log& log) const
{
    // Back to front: what is written first stands last on the wire.
    encoder.writeUpdate_sequence_no(updateSequenceNo);
    encoder.writeSend_reason(static_cast<wire::SendReason>(sendReason));
    if (!isZeroId(traceId)) {
        encoder.writeTrace_id(idBytes(traceId));
    }
    if (!isZeroId(spanId)) {
        encoder.writeSpan_id(idBytes(spanId));
    }
    if (!isZeroId(parentSpanId)) {
        encoder.writeParent_span_id(idBytes(parentSpanId));
    }
    if (traceState) {
        encoder.writeTracestate(*traceState);
    }
    if (startTime != 0) {
        encoder.writeStart_time_unixnano(static_cast<apr_uint64_t>(startTime));
    }
    if (endTime != 0) {
        encoder.writeEnd_time_unixnano(static_cast<apr_uint64_t>(endTime));
    }
    if (lastPropagateTime != 0) {
        encoder.writeLast_propagate_time_unixnano(static_cast<apr_uint64_t>(lastPropagateTime));
    }
    if (kind != 0) {
        encoder.writeKind(static_cast<wire::SpanKind>(kind));
    }
    if (!isZeroId(tenantParentSpanId)) {
        encoder.writeTenant_parent_span_id(idBytes(tenantParentSpanId));
    }
    if (!mobileTag.empty()) {
        encoder.writeMobile_tag(mobileTag);
    }
    if (customTag) {
        customTag->serializeToSpan(encoder, &log);
    }
    if (parentFwTagEncodedLinkId) {
        encoder.writeParent_fwtag_encoded_link_id(*parentFwTagEncodedLinkId);
    }
    if (name && !name->empty()) {
        encoder.writeName(*name);
    }
    // The status is opened only when it has content. Presence counts, not the value: a code of 0
    // ("Ok") is still written.
    if (statusCode || statusMessage) {
        auto status = encoder.startStatus();
        if (statusCode) {
            status.writeCode(*statusCode);
        }
        if (statusMessage) {
            // The view returned by utf8View may point into this string, so it has to live until
            // the message is written.
            std::string storage;
            const std::optional<std::string_view> text = utf8View(*statusMessage, storage);
            if (!text) {
                util::Log::logFormatted(&log, util::Log::LEVEL_WARNING,
                                        "Span::encodeFull: Failed to serialize StatusMessage {}: "
                                        "Failed to convert value from CCSID({}) to UTF8",
                                        logging::getHashableStringText(*statusMessage),
                                        statusMessage->ccsid());
                // Attributes, links and events would follow, so they are missing from this span;
                // the fields written so far, the status code among them, remain.
                return;
            }
            status.writeMessage(*text);
        }
    }
    encodeAttributes(
        attributes, "Span", [&encoder] { return encoder.startAttributes(); }, log);
    // The shared attributes follow the own ones, each in an element that ends with its loop round,
    // before the next one is opened.
    for (const std::shared_ptr<const Attribute>& attribute : sharedAttributes) {
        auto element = encoder.startAttributes();
        attribute->encode(element, log);
    }
    // A running span may be sent many times; its links and events go out only with the final,
    // ended record.
    if (sendReason != SendReason::Ended) {
        return;
    }
    // Links and events stand in their own order: the last one is written first.
    for (auto it = links.rbegin(); it != links.rend(); ++it) {
        auto link = encoder.startLinks();
        it->encode(link, log);
    }
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        auto event = encoder.startEvents();
        it->serialize(event, log);
    }
}

} // namespace correlation::span

namespace correlation {

// Writes time, name and attributes in that order. A name that does not convert ends the event
// early: a time already written stays, the attributes are left out.
void SpanEvent::serialize(
    protostream::vostrelan::brev::proto::trace::v1::Span::EventEncoder& encoder,
    util::Log& log) const
{
    if (absoluteTime != UNSET_TIME) {
        encoder.writeTime_unixnano(static_cast<apr_uint64_t>(absoluteTime));
    }
    if (!name.empty() && !name.unavailable()) {
        std::string storage;
        const std::optional<std::string_view> text = span::utf8View(name, storage);
        if (!text) {
            // The level is tested first because toString() would otherwise build the text of the
            // whole event for a message nobody sees.
            if (util::Log::isLoggable(&log, util::Log::LEVEL_WARNING)) {
                util::Log::logFormatted(&log, util::Log::LEVEL_WARNING,
                                        "Failed to serialize 'name' of SpanEvent [{}]: Failed to "
                                        "convert name to UTF8",
                                        toString());
            }
            return;
        }
        encoder.writeName(*text);
    }
    span::encodeAttributes(
        attributes, "SpanEvent", [&encoder] { return encoder.startAttributes(); }, log);
}

} // namespace correlation

namespace correlation::span {

// The order of the tests decides only which reason is reported, not the result: an ended span that
// is 30 s old is reported as "Keepalive". A span that was never sent is due at an age of 4 s,
// while one with sequence number 1 at the same age waits until 25 s, unless it has ended.
bool Span::IsNew(std::int64_t now, std::string* reasonText) const
{
    // The constructor sets mLastSerializeTime to the start time, so the age of a new span counts
    // from its start.
    const std::int64_t age = now - mLastSerializeTime;
    const bool sent = updateSequenceNo != 0;
    const bool initial = !sent && age >= INITIAL_DELAY_NANOS;
    const bool keepAlive = age >= KEEP_ALIVE_NANOS;
    if (initial) {
        if (reasonText != nullptr) {
            *reasonText =
                fmt::format("Initial (now {} mLastSerializeTime {})", now, mLastSerializeTime);
        }
        return true;
    }
    if (keepAlive) {
        if (reasonText != nullptr) {
            *reasonText =
                fmt::format("Keepalive (now {} mLastSerializeTime {})", now, mLastSerializeTime);
        }
        return true;
    }
    if (sendReason == SendReason::Ended) {
        if (reasonText != nullptr) {
            *reasonText = "Finished";
        }
        return true;
    }
    // The text is filled for a span that is not due as well, so a text that is not empty does not
    // mean true; the first value in it tells whether the span was never sent.
    if (reasonText != nullptr) {
        *reasonText =
            fmt::format("IsNew: {} (now {} mLastSerializeTime {})", !sent, now, mLastSerializeTime);
    }
    return false;
}

// Keep-alive and dropped spans get a short form with the few fields their encoding writes; the
// others get the long form, where optional parts appear only when set.
std::string Span::toDebugString() const
{
    if (sendReason == SendReason::KeepAlive || sendReason == SendReason::Dropped) {
        return fmt::format("{{\"sendReason\": \"{}\", \"traceId\": \"{}\", \"spanId\": \"{}\", "
                           "\"updateSeqNo\": {}, \"lastProp\": {}}}",
                           getSendReasonName(sendReason), toHexString(traceId), toHexString(spanId),
                           updateSequenceNo, lastPropagateTime);
    }
    std::string text;
    text.reserve(500);
    // The inserter refers to the string and not to a position in it, so format_to and the += calls
    // below can be mixed freely.
    auto out = std::back_inserter(text);
    fmt::format_to(out, "{{\"kind\": \"{}\", \"sendReason\": \"{}\", \"updateSeqNo\": {}",
                   getSpanKindName(kind), getSendReasonName(sendReason), updateSequenceNo);
    if (name) {
        fmt::format_to(out, ", \"name\": \"{}\"", *name);
    }
    // Trace and span id are printed even when zero; the parent ids only when they are set.
    fmt::format_to(out, ", \"traceId\": \"{}\", \"spanId\": \"{}\"", toHexString(traceId),
                   toHexString(spanId));
    if (!isZeroId(parentSpanId)) {
        fmt::format_to(out, ", \"parentSpanId\": \"{}\"", toHexString(parentSpanId));
    }
    if (parentFwTagEncodedLinkId) {
        fmt::format_to(out, ", \"parentLink\": {}", *parentFwTagEncodedLinkId);
    }
    if (traceState) {
        fmt::format_to(out, ", \"traceState\": \"{}\"", *traceState);
    }
    if (statusCode) {
        fmt::format_to(out, ", \"statusCode\": \"{}\"", getStatusCodeName(*statusCode));
    }
    if (statusMessage) {
        fmt::format_to(out, ", \"statusMessage\": \"{}\"", statusMessage->text());
    }
    fmt::format_to(out, ", \"start\": {}, \"end\": {}, \"lastProp\": {}", startTime, endTime,
                   lastPropagateTime);
    if (!attributes.empty()) {
        fmt::format_to(out, ", \"attributes\": {}", attributes.toString());
    }
    if (!links.empty()) {
        text += ", \"links\": [";
        for (std::size_t i = 0; i < links.size(); ++i) {
            fmt::format_to(out, "{}{}", i == 0 ? "" : ", ", links[i].toDebugString());
        }
        text += ']';
    }
    if (!isZeroId(tenantParentSpanId)) {
        fmt::format_to(out, ", \"tenantParentSpanId\": \"{}\"", toHexString(tenantParentSpanId));
    }
    if (!mobileTag.empty()) {
        fmt::format_to(out, ", \"mobileTag\": \"{}\"", mobileTag);
    }
    if (customTag) {
        fmt::format_to(out, ", \"customTag\": {}", customTag->toJsonText());
    }
    if (!events.empty()) {
        text += ", \"events\": [";
        for (std::size_t i = 0; i < events.size(); ++i) {
            fmt::format_to(out, "{}{}", i == 0 ? "" : ", ", events[i].toString());
        }
        text += ']';
    }
    text += '}';
    return text;
}

} // namespace correlation::span
