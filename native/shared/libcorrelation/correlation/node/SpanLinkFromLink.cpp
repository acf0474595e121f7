// A span link made from a link: the ids of the span the link names.

#include <correlation/node/Attributes.h>

#include <correlation/linking/TraceContextLink.h>

#include <basics/string/Hex.h>

namespace correlation {

namespace {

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
    const std::shared_ptr<TraceId> traceId = link.getTraceId();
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
    if ((link.getFlagWord() & 0xFFu) != Link::TYPE_TRACE_CONTEXT) {
        return result;
    }
    // The agent's own ids win; the W3C ones the caller sent travel as attributes.
    const auto& w3c = static_cast<const TraceContextLink&>(link);
    const std::shared_ptr<TraceId>& w3cTraceId = w3c.w3cTraceId();
    if (w3cTraceId && w3cTraceId->isValid() && (!traceId || *w3cTraceId != *traceId)) {
        addHexAttribute(result.attributes, "trace.alternate_id", w3cTraceId->bytes().data(),
                        w3cTraceId->bytes().size());
    }
    const std::shared_ptr<Link>& own = w3c.ownLink();
    const std::optional<SpanId> ownSpanId = own ? own->getSpanId() : std::nullopt;
    if (ownSpanId && *ownSpanId != w3c.parentId()) {
        addHexAttribute(result.attributes, "span.alternate_parent_id", w3c.parentId().data(),
                        w3c.parentId().size());
    }
    return result;
}

} // namespace correlation
