/*
 * Turns one link into the tag texts and blob of an outgoing call, builds response tagging headers
 * and renders tags as debug text. The trace-context mode decides which outputs may be touched, and
 * the link itself composes every text, so the code here mostly selects, orders and records
 * lengths. There are two output routes: separate strings that the caller points to, or one shared
 * buffer with a start and a length per text. Both prefer a combined link call when the vendor tag
 * and the tracestate are wanted together. Nothing is kept between calls.
 */
#include <correlation/linking/TagOutput.h>

#include <correlation/linking/CustomLink.h>
#include <correlation/linking/IncomingTags.h>
#include <correlation/linking/TraceParent.h>
#include <correlation/linking/ZemboLinkBase.h>

#include <basics/string/Hex.h>
#include <util/ccsid/Ccsid.h>

#include <fmt/format.h>

namespace correlation::tagoutput {

namespace {

/// Leave the trace id out of the own tracestate entry unless a switch asks for it.
std::uint32_t traceStateOptions(bool noTraceParent, bool flag) noexcept
{
    // Either switch alone keeps the trace id in: noTraceParent=true with flag=false gives 0, and
    // only both false gives OMIT_TRACE_ID. This is a default, since TraceContextLink decides anew,
    // by comparing trace ids, when the request brings its own W3C texts.
    return !noTraceParent && !flag ? Link::OMIT_TRACE_ID : 0u;
}

std::string_view bytesTagOutput(const std::uint8_t* data, std::size_t size) noexcept
{
    // No copy is made, so the view is valid only as long as the bytes are. The explicit size lets
    // zero bytes inside an id or blob through.
    return {reinterpret_cast<const char*>(data), size};
}

} // namespace

const char* tagKindName(TagKind kind) noexcept
{
    switch (kind) {
    case TagKind::VOSTRELAN:
        return "Vostrelan";
    case TagKind::TRACE_STATE:
        return "TraceState";
    case TagKind::TRACE_PARENT:
        return "TraceParent";
    case TagKind::TRACE_STATE_KVP:
        return "TraceStateKvp";
    case TagKind::TRACE_STATE_KEY:
        return "TraceStateKey";
    }
    // Reached only by a value that names no enumerator. Without a default case, compilers can warn
    // when a new kind is not handled above.
    return "";
}

std::pair<basics::string::EncodedString, basics::string::EncodedString>
getTagTextByKind(const Link& link, TagKind kind, bool noTraceParent, bool flag)
{
    // The mode is the link's own here, and the calls below pass no external data, so the texts
    // come from the link alone and not from the request's received W3C texts.
    const int mode = link.getTraceContextMode();
    const std::uint32_t options = traceStateOptions(noTraceParent, flag);
    switch (kind) {
    case TagKind::VOSTRELAN:
        return {mode == 2 ? basics::string::EncodedString() : link.toString(), {}};
    case TagKind::TRACE_STATE:
        return {mode != 0 ? link.getTraceState(nullptr, options) : basics::string::EncodedString(),
                {}};
    case TagKind::TRACE_PARENT:
        return {noTraceParent || mode == 0 ? basics::string::EncodedString()
                                           : link.getTraceParent(nullptr),
                {}};
    case TagKind::TRACE_STATE_KVP:
        if (mode != 0) {
            // The only kind that fills both halves of the pair: key first, value second.
            return link.getTraceStateEntry(options);
        }
        return {};
    case TagKind::TRACE_STATE_KEY:
        return {mode != 0 ? link.getTagText() : basics::string::EncodedString(), {}};
    }
    return {};
}

// A null pointer in the data marks an output as not wanted. The result tells that an output was
// assigned, not that it is non-empty: a link without a valid trace id still counts after writing
// an empty traceparent.
bool fillOutgoingTags(const Link& link, const Link::ExternalTraceContextData* ext,
                      Link::SerializationData& data, int mode, bool noTraceParent, bool flag)
{
    bool written = false;
    bool vendorTagWritten = false;
    const std::uint32_t options = traceStateOptions(noTraceParent, flag);
    if (mode != 0) {
        if (data.traceParent != nullptr && !noTraceParent) {
            link.writeTraceParentInto(*data.traceParent, ext);
            written = true;
        }
        if (data.traceState != nullptr) {
            // Mode 2 must leave the vendor tag untouched even when the caller supplied a place for
            // it, so it takes the branch that writes the tracestate alone.
            if (mode != 2 && data.vendorTag != nullptr) {
                // Both wanted: the link writes what its own entry and vendor tag share once.
                link.writeTraceStateAndVendorTag(ext, options, *data.traceState, *data.vendorTag);
                // Keeps the vendor tag step below from composing the same text again with
                // toString.
                vendorTagWritten = true;
            } else {
                *data.traceState = link.getTraceState(ext, options);
            }
            written = true;
        }
        // Key and value are only written as a pair; with just one of the pointers set, neither is
        // touched. The entry is made without the external data, so its options are used as
        // computed here.
        if (data.traceStateKey != nullptr && data.traceStateValue != nullptr) {
            auto [key, value] = link.getTraceStateEntry(options);
            *data.traceStateKey = std::move(key);
            *data.traceStateValue = std::move(value);
            written = true;
        }
        // W3C only: leaving here keeps the vendor tag and the blob as the caller passed them.
        if (mode == 2) {
            return written;
        }
    }
    if (data.vendorTag != nullptr) {
        if (!vendorTagWritten) {
            *data.vendorTag = link.toString();
        }
        written = true;
    }
    // A blob that already holds bytes is kept and does not count as written. A TraceContextLink
    // without an own link throws from toBlob, and by then the texts above have been assigned.
    if (data.blob != nullptr && data.blob->empty()) {
        *data.blob = link.toBlob(data.blobSizeLimit);
        written = true;
    }
    return written;
}

bool fillOutgoingTags(const Link& link, const Link::ExternalTraceContextData* ext,
                      Link::SerializationData& data, bool noTraceParent, bool flag)
{
    return fillOutgoingTags(link, ext, data, link.getTraceContextMode(), noTraceParent, flag);
}

// The buffer holds traceparent, vendor tag and tracestate in that order, each followed by a
// terminator that its length leaves out. Absent texts keep their slot with length 0. In mode 0
// with a 40-character vendor tag, the traceparent has start 0 and length 0, the vendor tag start 1
// and length 40, the tracestate start 42 and length 0, and the buffer ends at 43.
bool writeOutgoingTags(const Link& link, const Link::ExternalTraceContextData* ext,
                       Link::TagTexts& texts, int mode, bool noTraceParent, bool flag)
{
    using Text = Link::TagTexts::Text;
    const std::uint32_t options = traceStateOptions(noTraceParent, flag);
    // All three, by a link that stores them in place.
    if (mode == 1 && link.writeTagTextsInPlace(texts, ext, options, !noTraceParent)) {
        return true;
    }
    std::string& bytes = texts.bytes;
    // Clearing drops earlier contents but keeps the capacity, so a reused object rarely has to
    // allocate.
    bytes.clear();
    // One reservation for the usual tags (kept by a caller that reuses the texts): the vendor
    // tag and the own entry with their payloads, the traceparent, and the request's list after
    // the entry.
    bytes.reserve(512 + (ext != nullptr ? ext->traceState.text().size() : 0));
    bool written = false;
    // Closes the text begun at its recorded start. The length is taken before the terminator is
    // added, and the start must already be set.
    const auto end = [&](Text which) {
        texts.lengths[which] = bytes.size() - texts.starts[which];
        bytes += '\0';
    };
    // The traceparent first: the vendor tag and the tracestate after it are written together.
    texts.starts[Text::TRACE_PARENT] = 0;
    if (mode != 0 && !noTraceParent) {
        link.appendTraceParent(bytes, ext);
        written = true;
    }
    end(Text::TRACE_PARENT);
    texts.starts[Text::VENDOR_TAG] = bytes.size();
    if (mode != 0 && mode != 2) {
        // Both: the link writes what its own entry and vendor tag share once.
        const std::size_t traceStateStart =
            link.appendVendorTagAndTraceState(bytes, std::string_view("", 1), ext, options);
        // The one-character separator takes the place of the terminator that end() would add,
        // hence the minus one. With the vendor tag at 56 and the tracestate at 97, the tag length
        // is 97 - 1 - 56 = 40.
        texts.lengths[Text::VENDOR_TAG] = traceStateStart - 1 - texts.starts[Text::VENDOR_TAG];
        texts.starts[Text::TRACE_STATE] = traceStateStart;
        end(Text::TRACE_STATE);
        return true;
    }
    // Only modes 0 and 2 get this far: mode 0 appends the vendor tag here, mode 2 the tracestate
    // below.
    if (mode != 2) {
        link.appendVendorTag(bytes);
        written = true;
    }
    end(Text::VENDOR_TAG);
    texts.starts[Text::TRACE_STATE] = bytes.size();
    if (mode != 0) {
        link.appendTraceState(bytes, ext, options);
        written = true;
    }
    end(Text::TRACE_STATE);
    return written;
}

bool isResponseTaggingWanted(int mode, const Link* link, const Link* other) noexcept
{
    if (mode == 1) {
        return true;
    }
    if (mode != 2) {
        return false;
    }
    // A first link that is no vendor tag does not settle the answer; the other one is still asked,
    // and two null links give false. A TraceContextLink with neither an own nor a foreign link
    // reports itself as a vendor tag.
    if (link != nullptr && link->isVendorTag()) {
        return true;
    }
    return other != nullptr && other->isVendorTag();
}

// Tenant 7 and cluster 43 give "7-2b@zq". TraceContextLink composes the same form by itself to
// find the own entry in a received tracestate, so a change of format has to be made in both
// places.
basics::string::EncodedString traceStateKey(std::int32_t tenantId, std::int32_t clusterId)
{
    std::string key = ZemboLinkBase::traceStateKey(tenantId, clusterId);
    key += "@zq";
    return basics::string::EncodedString(std::move(key), util::ccsid::UTF8);
}

std::unique_ptr<ResponseTaggingHeaders>
createResponseTaggingHeaders(std::int32_t tenantId, std::int32_t clusterId, const TraceId& traceId,
                             const std::array<std::uint8_t, 8>& spanId, std::uint8_t flags)
{
    // One invalid id refuses both headers, so the tracestate key is never handed out without its
    // trace response. Callers have to expect null.
    if (!traceId.isValid() || !isValidSpanId(spanId)) {
        return nullptr;
    }
    return std::make_unique<ResponseTaggingHeaders>(
        basics::string::EncodedString(formatTraceParent(traceId, spanId, flags),
                                      util::ccsid::ASCII7),
        traceStateKey(tenantId, clusterId));
}

std::optional<std::string> checkTraceIdConsistency(const Link& link, const TraceId* pathTraceId)
{
    // A TraceContextLink answers with its own link's trace id first and falls back to the W3C one,
    // so the comparison may not concern the id in the traceparent.
    const OptionalTraceId linkTraceId = link.getTraceId();
    // Without a path id the link kind is not looked at: any link that has a trace id is reported.
    if (pathTraceId == nullptr) {
        if (linkTraceId) {
            return fmt::format("Path has no traceId, but link has {}", link.toDebugString());
        }
        return std::nullopt;
    }
    // The low eight bits of the flag word hold the link kind; the bits above are flags and must be
    // masked off before comparing.
    const std::uint8_t type = link.getFlagWord() & 0xFFu;
    if (type != Link::TYPE_RA4 && type != Link::TYPE_TRACE_CONTEXT) {
        return std::nullopt;
    }
    // Has to come before the comparison, which dereferences the optional.
    if (!linkTraceId) {
        return fmt::format("Path has traceId=({}), but link hasn't {}", pathTraceId->toString(),
                           link.toDebugString());
    }
    if (*linkTraceId == *pathTraceId) {
        return std::nullopt;
    }
    return fmt::format("Path has traceId=({}), not equal to link's traceId {}",
                       pathTraceId->toString(), link.toDebugString());
}

std::string formatIncomingTags(const IncomingTags& tags)
{
    std::string text;
    text.reserve(500);
    auto out = std::back_inserter(text);
    fmt::format_to(out, "Incoming tags: entryPoint({}) ", tags.entryPoint);
    // Absent texts are skipped because fmt throws on a null C string.
    if (tags.vendorTag != nullptr) {
        fmt::format_to(out, "Vostrelan({}) ", tags.vendorTag);
    }
    if (tags.traceParent != nullptr) {
        fmt::format_to(out, "TraceParent({}) ", tags.traceParent);
    }
    if (tags.traceState != nullptr) {
        fmt::format_to(out, "TraceState({}) ", tags.traceState);
    }
    // 255 leaves the part out. It is tested before the narrowing cast, which would turn it into
    // -1.
    if (tags.customLinkType != 255) {
        fmt::format_to(out, "CustomLinkType({}) ",
                       CustomLink::typeName(static_cast<std::int8_t>(tags.customLinkType)));
    }
    if (tags.traceId != nullptr) {
        // The ids are raw bytes without a length, so the pointer must reach a full TraceId::SIZE
        // bytes, and the span id below a full SpanId.
        fmt::format_to(out, "TraceId({}) ",
                       basics::string::toHex(bytesTagOutput(tags.traceId, TraceId::SIZE)));
    }
    if (tags.spanId != nullptr) {
        fmt::format_to(out, "SpanId({}) ",
                       basics::string::toHex(bytesTagOutput(tags.spanId, sizeof(SpanId))));
    }
    return text;
}

std::string formatIncomingBlob(const IncomingBlob& blob)
{
    std::string text;
    text.reserve(500);
    auto out = std::back_inserter(text);
    fmt::format_to(out, "Incoming blob: entryPoint({}) ", blob.entryPoint);
    if (blob.customBlob != 0) {
        fmt::format_to(out, "CustomLinkType({}) ",
                       CustomLink::typeName(static_cast<std::int8_t>(blob.customLinkType)));
    }
    if (blob.hasTraceContext() || blob.effectiveSize() != 0) {
        // Dumps the whole buffer from its beginning and prints the offset beside it, whereas
        // TraceContextLink::fromBlob reads the effective data and size. Null data shows as empty
        // quotes.
        fmt::format_to(out, "size({}),offset({}),'{}' ", blob.size, blob.offset,
                       blob.data != nullptr
                           ? basics::string::toHex(bytesTagOutput(blob.data, blob.size))
                           : std::string());
        if (blob.traceParent != nullptr) {
            fmt::format_to(out, "TraceParent({}) ", blob.traceParent);
        }
        if (blob.traceState != nullptr) {
            fmt::format_to(out, "TraceState({}) ", blob.traceState);
        }
    } else {
        // The cast is needed because fmt formats void pointers only. The bytes are not dumped
        // here.
        fmt::format_to(out, "ptr({}),size({}),offset({})", static_cast<const void*>(blob.data),
                       blob.size, blob.offset);
    }
    return text;
}

// Meant for data already filled: a wanted text shows even when empty, as in "TraceState()", while
// an empty blob is left out.
std::string formatOutgoingTags(const Link::SerializationData& data)
{
    std::string text = "Outgoing tags: ";
    auto out = std::back_inserter(text);
    if (data.vendorTag != nullptr) {
        fmt::format_to(out, "Vostrelan({}) ", data.vendorTag->text());
    }
    if (data.blob != nullptr && !data.blob->empty()) {
        fmt::format_to(out, "Blob(size({}),max({}),omitted({}),'{}') ", data.blob->size(),
                       data.blobSizeLimit, data.blob->omitted,
                       basics::string::toHex(data.blob->bytes));
    }
    if (data.traceParent != nullptr) {
        fmt::format_to(out, "TraceParent({}) ", data.traceParent->text());
    }
    if (data.traceState != nullptr) {
        fmt::format_to(out, "TraceState({}) ", data.traceState->text());
    }
    if (data.traceStateKey != nullptr) {
        fmt::format_to(out, "TraceStateKvpKey({}) ", data.traceStateKey->text());
    }
    if (data.traceStateValue != nullptr) {
        fmt::format_to(out, "TraceStateKvpValue({}) ", data.traceStateValue->text());
    }
    return text;
}

std::string formatOutgoingTags(const Link::TagTexts& texts)
{
    using Text = Link::TagTexts::Text;
    // All three parts are printed, empty or not, with the vendor tag first although the
    // traceparent comes first in the buffer.
    return fmt::format("Outgoing tags: Vostrelan({}) TraceParent({}) TraceState({}) ",
                       texts.text(Text::VENDOR_TAG), texts.text(Text::TRACE_PARENT),
                       texts.text(Text::TRACE_STATE));
}

std::string formatOutgoingBlob(const Link::SerializedBlobData& blob)
{
    std::string text = "Outgoing blob: ";
    if (!blob.empty()) {
        fmt::format_to(std::back_inserter(text), "size({}),omitted({}),'{}'", blob.size(),
                       blob.omitted, basics::string::toHex(blob.bytes));
    }
    return text;
}

} // namespace correlation::tagoutput
