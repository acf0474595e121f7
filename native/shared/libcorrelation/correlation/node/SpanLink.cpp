// Span links: made from a link or from parts, written into a span of the span export and, in
// the sub-path protocol, into the node's "span.links" attribute.

#include <correlation/node/Attributes.h>

#include <correlation/linking/TraceContextLink.h>

#include <correlation/spanprotocol/AttributeEncoding.h>

#include <basics/string/Hex.h>
#include <protostream/vostrelan/brev/proto/common/v1/common.proto.h>
#include <protostream/vostrelan/brev/proto/trace/v1/trace.proto.h>
#include <util/Log.h>

#include <fmt/format.h>

#include <algorithm>

namespace correlation {

namespace {

// The size travels with the pointer, so zero bytes inside an id are encoded too rather than ending
// the text; 8 bytes give 16 hex digits.
void addHexAttribute(SpanAttributes& attributes, const char* key, const std::uint8_t* bytes,
                     std::size_t size)
{
    attributes.add(util::HashableString(key),
                   CaptureValue(util::HashableString(basics::string::toHex(
                       std::string_view(reinterpret_cast<const char*>(bytes), size)))));
}

} // namespace

SpanLink SpanLink::fromLink(const Link& link)
{
    SpanLink result;
    // A link id word of -1 stands for no id and leaves hasLinkId unset. Other words are masked as
    // unsigned, so a set sign bit takes part as a plain bit, and just the bits in LINK_ID_MASK are
    // kept.
    if (const std::int32_t word = link.getLinkIdWord(); word != -1) {
        result.linkId = static_cast<std::int32_t>(static_cast<std::uint32_t>(word) & LINK_ID_MASK);
        result.hasLinkId = true;
    }
    const OptionalTraceId traceId = link.getTraceId();
    if (traceId) {
        result.traceId = traceId->bytes();
    }
    const std::optional<SpanId> spanId = link.getSpanId();
    if (spanId) {
        result.spanId = *spanId;
    }
    // A link that kept the received text whole (tracestate write mode 2) passes it on as it came.
    if (const std::optional<std::string>& kept = link.getKeptTraceState(); kept && !kept->empty()) {
        result.traceState = *kept;
    } else {
        result.traceState = link.getRawTraceState();
    }
    // The low byte of the flag word holds the link's type. This check is what makes the
    // static_cast below valid, so nothing that needs a TraceContextLink may move above it.
    if ((link.getFlagWord() & 0xFFu) != Link::TYPE_TRACE_CONTEXT) {
        return result;
    }
    // The agent's own ids win; the W3C ones the caller sent travel as attributes.
    const auto& w3c = static_cast<const TraceContextLink&>(link);
    const OptionalTraceId& w3cTraceId = w3c.w3cTraceId();
    // An alternate trace id is added when it is valid and adds something: either the link has no
    // trace id of its own, or the two differ. Equal ids would just repeat result.traceId.
    if (w3cTraceId && w3cTraceId->isValid() && (!traceId || *w3cTraceId != *traceId)) {
        addHexAttribute(result.attributes, "trace.alternate_id", w3cTraceId->bytes().data(),
                        w3cTraceId->bytes().size());
    }
    const Link* const own = w3c.ownLink();
    // Without an own link, or when that link has no span id, there is nothing to compare the W3C
    // parent with, and no alternate parent is added.
    const std::optional<SpanId> ownSpanId = own ? own->getSpanId() : std::nullopt;
    if (ownSpanId && *ownSpanId != w3c.parentId()) {
        addHexAttribute(result.attributes, "span.alternate_parent_id", w3c.parentId().data(),
                        w3c.parentId().size());
    }
    return result;
}

bool SpanLink::hasTraceId() const noexcept
{
    // An all-zero id means "not set"; the writers below rely on this instead of a separate flag.
    return !isZeroId(traceId);
}

bool SpanLink::hasSpanId() const noexcept
{
    return !isZeroId(spanId);
}

void SpanLink::addAttributes(const SpanAttributes& set)
{
    // On a key present in both sets the incoming value wins. The result of addAll is dropped on
    // purpose.
    static_cast<void>(attributes.addAll(set, SpanAttributes::Overwrite));
}

// Absent parts are left out rather than written as zero or empty fields. The order of the calls
// decides the wire order, so moving one changes the bytes produced.
void SpanLink::encode(protostream::vostrelan::brev::proto::trace::v1::Span::LinkEncoder& encoder,
                      util::Log& log) const
{
    // Back to front: the attributes, written last, stand first on the wire.
    if (hasTraceId()) {
        encoder.writeTrace_id(idBytes(traceId));
    }
    if (hasSpanId()) {
        encoder.writeSpan_id(idBytes(spanId));
    }
    if (!traceState.empty()) {
        encoder.writeTracestate(traceState);
    }
    if (hasLinkId) {
        encoder.writeFwtag_encoded_link_id(linkId);
    }
    // The encoder is handed over as a callback, so the attribute writer itself opens the attribute
    // messages inside this link's message.
    span::encodeAttributes(
        attributes, "SpanLink", [&encoder] { return encoder.startAttributes(); }, log);
}

// Builds the link as a list of key and value pairs for the "span.links" attribute. The link id has
// no entry here, so a link that carries just a link id gives an empty map.
std::vector<Attribute> SpanLink::toAttributeMap() const
{
    std::vector<Attribute> map;
    if (hasTraceId()) {
        map.emplace_back(util::HashableString("trace.id"),
                         CaptureValue(util::HashableString(toHexString(traceId))));
    }
    if (hasSpanId()) {
        map.emplace_back(util::HashableString("span.id"),
                         CaptureValue(util::HashableString(toHexString(spanId))));
    }
    if (!traceState.empty()) {
        map.emplace_back(util::HashableString("tracestate"),
                         CaptureValue(util::HashableString(traceState)));
    }
    if (!attributes.empty()) {
        std::vector<Attribute> nested;
        nested.reserve(attributes.size());
        // The set iterates as pairs; the second half is the complete attribute, key included, so
        // the first is not needed.
        for (const auto& entry : attributes) {
            nested.push_back(entry.second);
        }
        map.emplace_back(util::HashableString("attributes"), std::move(nested));
    }
    return map;
}

std::string SpanLink::toShortString() const
{
    std::string text = "{";
    auto out = std::back_inserter(text);
    if (hasTraceId()) {
        fmt::format_to(out, "\"traceId\": \"{}\", ", toHexString(traceId));
    }
    if (hasSpanId()) {
        fmt::format_to(out, "\"spanId\": \"{}\", ", toHexString(spanId));
    }
    if (!traceState.empty()) {
        fmt::format_to(out, "\"tracestate\": \"{}\", ", traceState);
    }
    if (hasLinkId) {
        fmt::format_to(out, "\"linkId\": {}, ", linkId);
    }
    // The count is written unconditionally and without a trailing comma, which closes the list
    // after the optional parts. With link id 7 alone the text is {"linkId": 7, "attributeCount":
    // 0}.
    fmt::format_to(out, "\"attributeCount\": {}}}", attributes.size());
    return text;
}

std::string SpanLink::toDebugString() const
{
    std::string text = "{";
    auto out = std::back_inserter(text);
    if (hasTraceId()) {
        fmt::format_to(out, "\"traceId\": \"{}\", \"spanId\": \"{}\", ", toHexString(traceId),
                       toHexString(spanId));
    }
    if (!traceState.empty()) {
        fmt::format_to(out, "\"tracestate\": \"{}\", ", traceState);
    }
    if (hasLinkId) {
        fmt::format_to(out, "\"linkId\": {}, ", linkId);
    }
    // The set's text is an object already.
    fmt::format_to(out, "\"attributes\": {}}}", attributes.toString());
    return text;
}

namespace span {

// Links whose map is empty are skipped, so the array can be shorter than the input: three links,
// one of them without ids, tracestate or attributes, give two maps. If none is left, no attribute
// is made at all instead of an empty one.
std::optional<Attribute> spanLinksAttribute(const std::vector<SpanLink>& links)
{
    std::vector<std::vector<Attribute>> maps;
    maps.reserve(links.size());
    for (const SpanLink& link : links) {
        std::vector<Attribute> map = link.toAttributeMap();
        if (!map.empty()) {
            maps.push_back(std::move(map));
        }
    }
    if (maps.empty()) {
        return std::nullopt;
    }
    return Attribute(util::HashableString("span.links"), std::move(maps));
}

} // namespace span

} // namespace correlation
