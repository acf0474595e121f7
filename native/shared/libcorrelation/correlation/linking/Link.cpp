/*
 * Implements the parts of a link that do not depend on its kind: setting its flag word and
 * creation time, keeping and bounding a received tracestate, packing the link id word and building
 * the repeated-use key. It also reads the W3C texts of a request into a value of their own, where
 * the tracestate counts only after the traceparent has parsed. A tracestate stored on a link is
 * first reduced to its allowed members and then cut to length. The cuts are tallied in two
 * process-wide counters, the only state shared between links here.
 */
#include <correlation/linking/Link.h>

#include <correlation/CoarseClock.h>

#include <basics/hash/MurmurHash.h>
#include <util/ccsid/Ccsid.h>
#include <util/tracecontext/TraceContext.h>

#include <fmt/format.h>

#include <atomic>
#include <cstring>

namespace correlation {

namespace {

// Plain tallies that publish no other data, so relaxed ordering is enough.
std::atomic<std::uint64_t> g_droppedTraceStates{0};
std::atomic<std::uint64_t> g_droppedTraceStateBytes{0};

} // namespace

Link::Link(std::uint32_t flagWord) noexcept : m_flags(flagWord), m_creationTime(CoarseClock::now())
{
}

std::string Link::ExternalData::toString() const
{
    if (linkId == -1 && !hasSpanId) {
        return "ExternalData(empty)";
    }
    return fmt::format("ExternalData(linkId({}), SpanId({})", linkId,
                       hasSpanId ? toHexString(spanId) : std::string("null"));
}

Link::ExternalTraceContextData Link::ExternalTraceContextData::fromTexts(const char* traceParent,
                                                                         const char* traceState)
{
    // Each text is measured once: it is parsed or checked, then copied.
    return fromTexts(traceParent != nullptr ? std::string_view(traceParent) : std::string_view(),
                     traceState != nullptr ? std::string_view(traceState) : std::string_view());
}

Link::ExternalTraceContextData
Link::ExternalTraceContextData::fromTexts(std::string_view traceParent, std::string_view traceState)
{
    ExternalTraceContextData data;
    if (!traceParent.empty()) {
        std::uint8_t version = 0;
        std::uint8_t flags = 0;
        TraceId::Bytes traceId{};
        SpanId parentId{};
        if (util::tracecontext::parseTraceParentAgain(traceParent, version, traceId, parentId,
                                                      flags)) {
            data.traceParent.assign(traceParent);
            data.traceId = TraceId(traceId);
        }
    }
    // A tracestate belongs to its traceparent: without a valid one it is not read at all, as a
    // W3C participant must not parse it then.
    if (data.traceParent && !traceState.empty()) {
        std::string cleaned;
        // The result may point into `cleaned`, so it has to be copied while that string is still
        // alive.
        const std::string_view kept =
            util::tracecontext::allowedTraceStateAgain(traceState, cleaned);
        if (!kept.empty()) {
            data.traceState.assign(kept);
        }
    }
    return data;
}

basics::string::EncodedString Link::ExternalTraceContextData::encodedTraceParent() const
{
    const std::string_view text = traceParent.text();
    return basics::string::EncodedString(text.data(), text.size(), util::ccsid::UTF8);
}

std::string Link::ExternalTraceContextData::toString() const
{
    return fmt::format("ExternalTraceContextData(traceparent={}, tracestate={})",
                       traceParent ? traceParent.text() : std::string_view("empty"),
                       traceState ? traceState.text() : std::string_view("empty"));
}

std::int64_t Link::hashForSensor(std::int32_t sensorId) const noexcept
{
    const std::uint64_t hash = getHash();
    if (hash == 0) {
        return -1;
    }
    // The sensor id is widened without its sign: -1 enters as 0x00000000FFFFFFFF.
    std::uint64_t input[2] = {hash, static_cast<std::uint32_t>(sensorId)};
    auto mixed = static_cast<std::int64_t>(
        basics::hash::murmurHash64A(input, sizeof input, basics::hash::MURMUR_SEED));
    // 0 marks an empty entry of the repeated-use record, -1 an unchecked link.
    return mixed == 0 || mixed == -1 ? 1 : mixed;
}

std::string Link::formatSamplingExponent(const Link& link)
{
    // The ignored mark wins over any exponent. A kind that keeps the defaults of both getters
    // yields an empty text.
    if (link.isIgnored()) {
        return "IGNORED";
    }
    const int exponent = link.getSamplingExponent();
    return exponent > 0 ? fmt::format("EXP={}", exponent) : std::string();
}

std::int32_t Link::makeLinkIdWord(std::int32_t linkId, bool ignored, int exponent) noexcept
{
    std::uint32_t exp = exponent > 15 ? 15u : static_cast<std::uint32_t>(exponent) & 0xFu;
    if (ignored) {
        exp = 0;
    }
    // Link id 5 with exponent 3 gives 0x18000005, and the same id ignored gives 0x80000005. Id
    // bits above bit 26 are masked off so that they cannot spill into the exponent.
    const std::uint32_t word = (static_cast<std::uint32_t>(linkId) & 0x7FFFFFFu) | exp << 27 |
                               (ignored ? 0x80000000u : 0u);
    return static_cast<std::int32_t>(word);
}

void Link::keepTraceState(std::string text)
{
    std::string cleaned;
    // A different data pointer means the result is not the text as received, so the cleaned string
    // replaces it.
    if (util::tracecontext::allowedTraceState(text, cleaned).data() != text.data()) {
        text = std::move(cleaned);
    }
    // Runs after the cleaning, so the drop counters see only what the length limit cuts.
    boundTraceState(text);
    m_keptTraceState = std::move(text);
}

void Link::boundTraceState(std::string& text) noexcept
{
    if (text.size() <= MAX_STORED_TRACE_STATE) {
        return;
    }
    // The search includes the position MAX_STORED_TRACE_STATE itself: a comma there leaves exactly
    // that many bytes of whole entries. For 9000 bytes whose last comma in range is at 8100, 8100
    // bytes stay and 900 are counted as dropped, the comma among them.
    const std::size_t comma = text.rfind(',', MAX_STORED_TRACE_STATE);
    const std::size_t kept = comma == std::string::npos ? 0 : comma;
    g_droppedTraceStates.fetch_add(1, std::memory_order_relaxed);
    g_droppedTraceStateBytes.fetch_add(text.size() - kept, std::memory_order_relaxed);
    text.resize(kept);
}

Link::TraceStateDrops Link::droppedTraceState() noexcept
{
    // The two loads are separate, so a cut running at the same time may show in one number and not
    // yet in the other.
    return {g_droppedTraceStates.load(std::memory_order_relaxed),
            g_droppedTraceStateBytes.load(std::memory_order_relaxed)};
}

bool Link::isTaggingLinkType(std::uint8_t type) noexcept
{
    return type == TYPE_FW2 || type == TYPE_FW3 || type == TYPE_RA4 || type == TYPE_TRACE_CONTEXT;
}

} // namespace correlation
