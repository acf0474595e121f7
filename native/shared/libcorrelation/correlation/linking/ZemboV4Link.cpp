#include <correlation/linking/ZemboV4Link.h>

#include <correlation/linking/IncomingTags.h>
#include <correlation/linking/TagFieldReader.h>
#include <correlation/linking/TraceContextLink.h>
#include <correlation/linking/TraceParent.h>

#include <agent/communication/SendContext.h>
#include <basics/string/Hex.h>
#include <util/IllegalArgumentException.h>
#include <util/Preconditions.h>
#include <util/ccsid/Ccsid.h>
#include <util/checksum/Checksum.h>
#include <util/tlv/AsciiSerializer.h>
#include <util/tlv/BinarySerializer.h>

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <stdexcept>

namespace correlation {

namespace {

constexpr std::size_t MAX_HEADER_CHARS_ZEMBO_V4_LINK = 127;
constexpr std::uint32_t NO_ENTRY_AGENT = 0xFFFFFFFFu;
constexpr std::size_t FIXED_BYTES = 32;

enum Element : int {
    CUSTOM_BLOB = 1,
    TAG_DEPTH = 2,
    ENTRY_AGENT_ID = 3,
    ENTRY_TAG_ID = 4,
    TAG_FLAGS = 5,
    TRACE_ID = 6,
    SPAN_ID = 7,
    CAPTURE_REASONS = 8,
};

bool hasCaptureReasons(const std::array<std::uint8_t, 10>& reasons) noexcept
{
    return reasons[0] == 1 && reasons[9] > 1;
}

bool hasTagDepthGroup(const Link::TagDepthInfo& depth) noexcept
{
    return depth.tagDepth > 0 && depth.entryAgentId != NO_ENTRY_AGENT && depth.entryTagId >= 0;
}

std::string_view chars(const std::uint8_t* data, std::size_t size) noexcept
{
    return {reinterpret_cast<const char*>(data), size};
}

bool isZero(const SpanId& id) noexcept
{
    return !isValidSpanId(id);
}

/// Hands each optional payload element the payload has, in their order, to
/// `sink.putBytes(id, bytes, omittedBy)` or `sink.putInt32AsBytes(id, value, omittedBy)`, with
/// the options bits that leave it out.
template <typename Sink>
void forEachElement(Sink& sink, const ZemboV4Link::Payload& p, bool forwardsBlob)
{
    if (forwardsBlob && p.blob && !p.blob->empty()) {
        sink.putBytes(CUSTOM_BLOB, *p.blob, Link::OMIT_CUSTOM_BLOB);
    }
    if (p.tagDepth.tagDepth > 0) {
        sink.putInt32AsBytes(TAG_DEPTH, p.tagDepth.tagDepth, Link::OMIT_TAG_DEPTH);
    }
    if (p.tagDepth.entryAgentId != NO_ENTRY_AGENT) {
        sink.putInt32AsBytes(ENTRY_AGENT_ID, static_cast<std::int32_t>(p.tagDepth.entryAgentId),
                             Link::OMIT_TAG_DEPTH);
    }
    if (p.tagDepth.entryTagId >= 0) {
        sink.putInt32AsBytes(ENTRY_TAG_ID, p.tagDepth.entryTagId, Link::OMIT_TAG_DEPTH);
    }
    if (p.tagFlags != 0) {
        sink.putInt32AsBytes(TAG_FLAGS, p.tagFlags, Link::OMIT_TRACE_CONTEXT);
    }
    if (p.traceId) {
        sink.putBytes(TRACE_ID, chars(p.traceId->bytes().data(), 16),
                      Link::OMIT_TRACE_CONTEXT | Link::OMIT_TRACE_ID);
    }
    if (p.spanId) {
        sink.putBytes(SPAN_ID, chars(p.spanId->data(), 8), Link::OMIT_TRACE_CONTEXT);
    }
    if (hasCaptureReasons(p.captureReasons)) {
        sink.putBytes(CAPTURE_REASONS,
                      chars(p.captureReasons.data(), std::min<std::size_t>(p.captureReasons[9], 9)),
                      Link::OMIT_CAPTURE_REASONS);
    }
}

/// Writes the optional payload elements that the options leave in, in their order, to a
/// serializer of either form (`util::tlv::ISerializer` or the text writer below).
template <typename Serializer>
void writeElements(Serializer& out, const ZemboV4Link::Payload& p, bool forwardsBlob,
                   std::uint32_t options)
{
    struct Filter {
        Serializer& out;
        std::uint32_t options;
        void putBytes(int id, std::string_view bytes, std::uint32_t omittedBy)
        {
            if ((options & omittedBy) == 0) {
                out.putBytes(id, bytes);
            }
        }
        void putInt32AsBytes(int id, std::int32_t value, std::uint32_t omittedBy)
        {
            if ((options & omittedBy) == 0) {
                out.putInt32AsBytes(id, value);
            }
        }
    } filter{out, options};
    forEachElement(filter, p, forwardsBlob);
}

// ";", an id of up to ten digits and the type letter.
constexpr std::size_t MAX_FIELD_START = 12;

char* writeFieldStart(char* at, int id) noexcept
{
    *at++ = ';';
    if (id >= 0 && id < 10) { // every element id of the tag
        *at++ = static_cast<char>('0' + id);
    } else {
        at = std::to_chars(at, at + 10, static_cast<std::uint32_t>(id)).ptr;
    }
    *at++ = 'h';
    return at;
}

char* writeBytesField(char* at, int id, std::string_view bytes) noexcept
{
    return basics::string::toHexInto(bytes, writeFieldStart(at, id));
}

/// The digits of an int32 element: the shortest whole number of bytes, as the serializer
/// writes it (two digits per byte from the highest byte in use; 0 is one byte).
struct Int32Digits {
    std::uint64_t digits;
    int count;
};

Int32Digits int32Digits(std::int32_t value) noexcept
{
    const auto bits = static_cast<std::uint32_t>(value);
    return {TagFieldReader::eightHexDigits(bits),
            2 * std::max(1, static_cast<int>(std::bit_width(bits) + 7) / 8)};
}

char* writeInt32Field(char* at, int id, Int32Digits digits) noexcept
{
    return TagFieldReader::writeLastDigits(writeFieldStart(at, id), digits.digits, digits.count);
}

/// The int32 element; room for MAX_FIELD_START + 8 characters.
char* writeInt32Field(char* at, int id, std::int32_t value) noexcept
{
    return writeInt32Field(at, id, int32Digits(value));
}

/// The four digits of a payload checksum at `out`, nothing after them.
char* writeChecksumDigits(char* out, std::uint16_t sum) noexcept
{
    const auto digits = static_cast<std::uint32_t>(TagFieldReader::eightHexDigits(sum) >> 32);
    std::memcpy(out, &digits, sizeof digits);
    return out + sizeof digits;
}

/// The text form of util::tlv::AsciiSerializer written straight into a tag text: ";", four
/// checksum digits, the fields. Short fields are gathered on the stack and appended once: an
/// ra4 payload is written into every outgoing header and tracestate.
class TextPayloadWriter {
public:
    explicit TextPayloadWriter(std::string& out) : m_out(out), m_start(out.size())
    {
        m_out.append(";0000");
    }
    TextPayloadWriter(const TextPayloadWriter&) = delete;
    TextPayloadWriter& operator=(const TextPayloadWriter&) = delete;

    void putBytes(int id, std::string_view bytes)
    {
        const std::size_t need = MAX_FIELD_START + 2 * bytes.size();
        if (m_used + need > sizeof m_buffer) {
            flush();
        }
        if (need > sizeof m_buffer) {
            const std::size_t at = m_out.size();
            m_out.resize(at + need);
            char* const end = writeBytesField(m_out.data() + at, id, bytes);
            m_out.resize(static_cast<std::size_t>(end - m_out.data()));
            return;
        }
        m_used =
            static_cast<std::size_t>(writeBytesField(m_buffer + m_used, id, bytes) - m_buffer);
    }

    void putInt32AsBytes(int id, std::int32_t value)
    {
        if (m_used + MAX_FIELD_START + 8 > sizeof m_buffer) {
            flush();
        }
        m_used =
            static_cast<std::size_t>(writeInt32Field(m_buffer + m_used, id, value) - m_buffer);
    }

    void finish()
    {
        flush();
        const std::size_t fields = m_start + 5;
        writeChecksumDigits(m_out.data() + m_start + 1,
                            util::checksum::compute(m_out.data() + fields, m_out.size() - fields));
    }

private:
    void flush()
    {
        m_out.append(m_buffer, m_used);
        m_used = 0;
    }

    std::string& m_out;
    std::size_t m_start;
    char m_buffer[192];
    std::size_t m_used = 0;
};

/// The payload elements of a tag that forwards no custom blob, written straight into its two
/// tag texts composed on the stack: all of them into the vendor tag's, and those the entry's
/// options leave in into the tracestate entry's. Each element's digits are made once and
/// stored into both (copying the vendor tag's would load each just after its stores).
class DualFields {
public:
    /// Writes into `vendor` and `entry` (CAPACITY characters each).
    DualFields(char* vendor, char* entry, std::uint32_t entryOptions) noexcept
        : m_vendor(vendor), m_entry(entry), m_entryOptions(entryOptions)
    {
    }

    void putBytes(int id, std::string_view bytes, std::uint32_t omittedBy)
    {
        // Without a blob an element is at most an id of 16 bytes: the buffers hold them all.
        const bool inEntry = (m_entryOptions & omittedBy) == 0;
        char* vendor = m_vendor + m_vendorUsed;
        char* entry = m_entry + m_entryUsed;
        if (bytes.size() == 8 || bytes.size() == 16) {
            // The span and trace ids, eight bytes at a time in place.
            vendor = writeFieldStart(vendor, id);
            entry = inEntry ? writeFieldStart(entry, id) : entry;
            const auto* in = reinterpret_cast<const std::uint8_t*>(bytes.data());
            for (std::size_t i = 0; i < bytes.size(); i += 8) {
                const __m128i digits = TagFieldReader::sixteenHexDigits(in + i);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(vendor), digits);
                vendor += 16;
                if (inEntry) {
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(entry), digits);
                    entry += 16;
                }
            }
        } else {
            vendor = writeBytesField(vendor, id, bytes);
            entry = inEntry ? writeBytesField(entry, id, bytes) : entry;
        }
        m_vendorUsed = static_cast<std::size_t>(vendor - m_vendor);
        m_entryUsed = static_cast<std::size_t>(entry - m_entry);
    }
    void putInt32AsBytes(int id, std::int32_t value, std::uint32_t omittedBy)
    {
        const Int32Digits digits = int32Digits(value);
        m_vendorUsed = static_cast<std::size_t>(
            writeInt32Field(m_vendor + m_vendorUsed, id, digits) - m_vendor);
        if ((m_entryOptions & omittedBy) == 0) {
            m_entryUsed = static_cast<std::size_t>(
                writeInt32Field(m_entry + m_entryUsed, id, digits) - m_entry);
        }
    }

    std::string_view vendorFields() const noexcept { return {m_vendor, m_vendorUsed}; }
    std::string_view entryFields() const noexcept { return {m_entry, m_entryUsed}; }

    // Four int32 elements (11 characters each), a trace id (35), a span id (19) and capture
    // reasons (21): 119, and the room the last element's eight-digit store may write over.
    static constexpr std::size_t CAPACITY = 160;

private:
    char* m_vendor;
    char* m_entry;
    std::uint32_t m_entryOptions;
    std::size_t m_vendorUsed = 0;
    std::size_t m_entryUsed = 0;
};

/// The payload elements of a tag that forwards no custom blob that the options leave in,
/// stored from `at` where they stay (a text composed apart and copied would be loaded right
/// after its small stores, which the loads then wait for).
class FieldsAt {
public:
    FieldsAt(char* at, std::uint32_t options) noexcept : m_at(at), m_options(options) {}

    void putBytes(int id, std::string_view bytes, std::uint32_t omittedBy) noexcept
    {
        if ((m_options & omittedBy) != 0) {
            return;
        }
        if (bytes.size() == 8 || bytes.size() == 16) {
            // The span and trace ids, eight bytes at a time.
            m_at = writeFieldStart(m_at, id);
            const auto* in = reinterpret_cast<const std::uint8_t*>(bytes.data());
            for (std::size_t i = 0; i < bytes.size(); i += 8) {
                m_at = TagFieldReader::writeSixteenHexDigits(m_at, in + i);
            }
        } else {
            m_at = writeBytesField(m_at, id, bytes);
        }
    }
    void putInt32AsBytes(int id, std::int32_t value, std::uint32_t omittedBy) noexcept
    {
        if ((m_options & omittedBy) == 0) {
            m_at = writeInt32Field(m_at, id, value);
        }
    }

    char* end() const noexcept { return m_at; }

private:
    char* m_at;
    std::uint32_t m_options;
};

/// The field of one to eight hexadecimal digits at `at` of `text`, read into `value` (0 before) in
/// the pass that finds its end (the next ";" or the text's end), where `at` is then; false for no
/// digit, more than eight or another character.
[[gnu::always_inline]] inline bool readHexField(std::string_view text, std::size_t& at,
                                                std::uint32_t& value) noexcept
{
    const std::size_t start = at;
    for (; at < text.size() && text[at] != ';'; ++at) {
        const unsigned digit =
            basics::string::detail::HEX_DIGIT_VALUES[static_cast<unsigned char>(text[at])];
        if (digit > 15 || at - start == 8) {
            return false;
        }
        value = value << 4 | digit;
    }
    return at != start;
}

/// The seven fixed fields of an ra4 tracestate value ("ra4;" and seven hexadecimal fields
/// separated by ";") as the field reader reads them, for the usual fields of one to eight
/// digits, and where the payload starts (the ";" after the last field, or the value's end);
/// false, with nothing to be taken, for any other value, which the field reader then reads.
bool readUsualFixedFields(std::string_view value, std::int32_t (&fields)[7],
                          std::size_t& payloadStart) noexcept
{
    // Four characters compared in place: starts_with went out of line to a library compare.
    if (value.size() < 4 || std::memcmp(value.data(), "ra4;", 4) != 0) {
        return false;
    }
    std::size_t at = 4;
    for (std::size_t i = 0; i < 7; ++i) {
        std::uint32_t field = 0;
        if (!readHexField(value, at, field) || (i < 6 && at == value.size())) {
            return false;
        }
        fields[i] = static_cast<std::int32_t>(field);
        if (i < 6) {
            ++at;
        }
    }
    payloadStart = at;
    return true;
}

/// Stores the value of an int32 element (TAG_DEPTH to TAG_FLAGS) into the payload.
void storeInt32Element(ZemboV4Link::Payload& p, int id, std::uint32_t value) noexcept
{
    switch (id) {
    case TAG_DEPTH:
        p.tagDepth.tagDepth = std::max(0, static_cast<std::int32_t>(value));
        break;
    case ENTRY_AGENT_ID:
        p.tagDepth.entryAgentId = value;
        break;
    case ENTRY_TAG_ID:
        p.tagDepth.entryTagId = static_cast<std::int32_t>(value & 0x7FFFFFFFu);
        break;
    case TAG_FLAGS:
        p.tagFlags = static_cast<std::int32_t>(value);
        break;
    default:
        break;
    }
}

/// Stores the decoded bytes of element `id` (any but the custom blob) into the payload; the
/// reason when the element cannot hold them (the payload is then as it was).
const char* storeElement(ZemboV4Link::Payload& p, int id, const std::uint8_t* data,
                         std::size_t size)
{
    if (size == 0) {
        return "optional payload without a blob";
    }
    if (id >= TAG_DEPTH && id <= TAG_FLAGS) {
        if (size > 4) {
            return "Int32 Blob is too large";
        }
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < size; ++i) {
            value = value << 8 | data[i];
        }
        storeInt32Element(p, id, value);
        return nullptr;
    }
    switch (id) {
    case TRACE_ID: {
        if (size != 16) {
            return "invalid traceid length";
        }
        TraceId::Bytes bytes{};
        std::memcpy(bytes.data(), data, 16);
        p.traceId = TraceId(bytes);
        break;
    }
    case SPAN_ID: {
        if (size != 8) {
            return "invalid spanid length";
        }
        SpanId spanId{};
        std::memcpy(spanId.data(), data, 8);
        p.spanId = spanId;
        break;
    }
    case CAPTURE_REASONS:
        p.captureReasons = {};
        if (size >= 2 && size <= 9 && data[0] == 1) {
            std::memcpy(p.captureReasons.data(), data, size);
            p.captureReasons[9] = static_cast<std::uint8_t>(size);
        }
        break;
    default:
        break;
    }
    return nullptr;
}

} // namespace

ZemboV4Link::ZemboV4Link(const IdBlock& ids, Payload payload) noexcept
    : ZemboLinkBase(TYPE_RA4, ids, 8), m_payload(std::move(payload))
{
}

ZemboV4Link::ZemboV4Link(const IdBlock& ids) noexcept : ZemboLinkBase(TYPE_RA4, ids, 8) {}

std::unique_ptr<ZemboV4Link> ZemboV4Link::create(const OutgoingTagIds& ids, std::int32_t linkIdWord,
                                                 std::int32_t pathInfo, const TagDepthInfo& depth,
                                                 std::int32_t tagFlags, const Link* parent,
                                                 const OptionalTraceId& traceId,
                                                 std::optional<SpanId> spanId,
                                                 const std::array<std::uint8_t, 10>& captureReasons)
{
    Payload payload;
    payload.tagDepth = depth;
    payload.tagFlags = tagFlags;
    payload.traceId = traceId;
    payload.spanId = spanId;
    payload.captureReasons = captureReasons;
    if (parent != nullptr) {
        const std::uint8_t type = parent->getLinkType();
        if (type == TYPE_CUSTOM) {
            // Forwarded with its type byte in front, so the receiver knows the custom kind.
            payload.blob = parent->getTypedCustomBlob();
        } else if (type == TYPE_TRACE_CONTEXT) {
            payload.blob = parent->getPayloadBlob();
        } else if (type == TYPE_RA4) {
            if (auto parentTraceId = parent->getTraceId()) {
                payload.traceId = parentTraceId;
            }
            payload.blob = parent->getPayloadBlob();
        }
    }
    return std::make_unique<ZemboV4Link>(ids.toIdBlock(linkIdWord, pathInfo), std::move(payload));
}

std::unique_ptr<Link> ZemboV4Link::clone() const
{
    return std::make_unique<ZemboV4Link>(m_ids, m_payload);
}

Link::SpanIdPair ZemboV4Link::getSpanIdPair() const
{
    if (m_payload.spanId && !isZero(*m_payload.spanId)) {
        return {m_payload.spanId, std::nullopt};
    }
    return {};
}

void ZemboV4Link::addTo(DispatchingAttributeKey key,
                        agent::communication::SendContext& context) const
{
    if (key != 1 || !m_payload.blob || m_payload.blob->empty()) {
        return;
    }
    const std::string& blob = *m_payload.blob;
    if (blob.size() < 2) {
        throw std::out_of_range("ZemboV4Link::addTo: custom blob without tag bytes");
    }
    // The first byte is the custom link type of the forwarded tag.
    const auto type = static_cast<unsigned char>(blob[0]);
    const DispatchingAttributeKey mapped = type == 1 ? 3 : type == 2 ? 5 : 1;
    agent::communication::SendContext::Attribute attribute;
    attribute.key = agent::communication::SendContext::EnumKey{mapped};
    attribute.value = agent::communication::SendContext::Bytes(blob.begin() + 1, blob.end());
    context.attributes.push_back(std::move(attribute));
}

bool ZemboV4Link::hasNoIds() const noexcept
{
    return (m_ids[LINK_ID_WORD] & 0x7FFFFFF) == 0 && m_ids[AGENT_ID] == 0 && m_ids[TAG_ID] == 0;
}

std::pair<Link::TagDepthInfo, std::int32_t>
deriveOutgoingTagIds(bool enabled, const ZemboLinkBase::OutgoingTagIds& ids,
                     const Link::TagDepthInfo& incoming, std::int32_t incomingTagFlags) noexcept
{
    if (!enabled) {
        return {Link::TagDepthInfo{}, 0};
    }
    Link::TagDepthInfo depth;
    depth.tagDepth = incoming.tagDepth < 0 ? 1 : incoming.tagDepth + 1;
    depth.entryAgentId = incoming.entryAgentId == NO_ENTRY_AGENT
                             ? static_cast<std::uint32_t>(ids.agentId)
                             : incoming.entryAgentId;
    depth.entryTagId = incoming.entryTagId <= 0 ? ids.tagId : incoming.entryTagId;
    return {depth, incomingTagFlags};
}

std::int32_t incomingTagFlags(const Link* parent) noexcept
{
    if (parent == nullptr) {
        return 0;
    }
    if ((parent->getFlagWord() & 0xFFu) == Link::TYPE_TRACE_CONTEXT) {
        return incomingTagFlags(static_cast<const TraceContextLink*>(parent)->ownLink());
    }
    const auto* ra4 = dynamic_cast<const ZemboV4Link*>(parent);
    return ra4 != nullptr ? ra4->tagFlags() : 0;
}

// ----- Payload writing.

bool ZemboV4Link::hasOptionalPayload(int mode) const noexcept
{
    const Payload& p = m_payload;
    if (p.tagDepth.tagDepth > 0 || p.tagDepth.entryAgentId != NO_ENTRY_AGENT ||
        p.tagDepth.entryTagId >= 0 || p.tagFlags != 0 || p.traceId || p.spanId ||
        hasCaptureReasons(p.captureReasons)) {
        return true;
    }
    if (!hasFlag(FLAG_FORWARDS_CUSTOM_BLOB) || !p.blob || p.blob->empty()) {
        return false;
    }
    return mode != 1 || p.blob->size() <= 32;
}

void ZemboV4Link::serializeOptionalPayload(util::tlv::ISerializer* serializer,
                                           std::uint32_t options) const
{
    UTIL_ASSERT_TEXT(serializer != nullptr, "serializer!=nullptr");
    writeElements(*serializer, m_payload, hasFlag(FLAG_FORWARDS_CUSTOM_BLOB), options);
}

void ZemboV4Link::appendTextPayload(std::string& out, std::uint32_t options) const
{
    // Written in place: the checksum covers only what the writer appends.
    TextPayloadWriter writer(out);
    writeElements(writer, m_payload, hasFlag(FLAG_FORWARDS_CUSTOM_BLOB), options);
    writer.finish();
}

basics::string::EncodedString ZemboV4Link::toString() const
{
    std::string text;
    text.reserve(192); // the words and a usual payload
    appendVendorTag(text);
    return basics::string::EncodedString(std::move(text), util::ccsid::ASCII7);
}

void ZemboV4Link::appendVendorTag(std::string& out) const
{
    appendHeaderForm(out, "RA");
    if (hasOptionalPayload(0)) {
        appendTextPayload(out, 0);
    }
}

basics::string::EncodedString ZemboV4Link::getTraceParent(const ExternalTraceContextData* ext) const
{
    if (ext != nullptr && ext->traceParent) {
        return ext->encodedTraceParent();
    }
    if (!hasTraceId()) {
        return {};
    }
    return basics::string::EncodedString(
        formatTraceParent(*m_payload.traceId, m_payload.spanId.value_or(SpanId{}), 1),
        util::ccsid::ASCII7);
}

std::string ZemboV4Link::toTagText(std::uint32_t options, int form) const
{
    std::string text;
    // One reservation: for the key, or for an entry with a usual payload.
    text.reserve(form == TAG_TEXT_KEY ? MAX_TRACE_STATE_KEY + 3 : 256);
    appendTagText(text, options, form);
    return text;
}

void ZemboV4Link::appendTagText(std::string& text, std::uint32_t options, int form) const
{
    if (form == TAG_TEXT_KEY) {
        char buffer[MAX_TRACE_STATE_KEY];
        text.append(buffer, writeTraceStateKey(buffer, m_ids[TENANT_ID], m_ids[CLUSTER_ID]));
        text += "@zq";
        return;
    }
    appendEntryFixedPart(text);
    if (hasOptionalPayload(1)) {
        const bool smallBlob = m_payload.blob && m_payload.blob->size() <= 32;
        appendTextPayload(text, options | (smallBlob ? 0u : OMIT_CUSTOM_BLOB));
    }
}

void ZemboV4Link::appendEntryFixedPart(std::string& text) const
{
    // Composed on the stack: this entry goes into every outgoing tracestate.
    char buffer[MAX_ENTRY_FIXED_PART];
    text.append(buffer, writeEntryFixedPart(buffer));
}

char* ZemboV4Link::writeEntryFixedPart(char* buffer) const noexcept
{
    static_assert(MAX_ENTRY_FIXED_PART >= MAX_ENTRY_START);
    char* at = writeEntryStart(buffer, "ra4;");
    if (isIgnored()) {
        std::memcpy(at, ";1;0;", 5);
        at += 5;
    } else {
        std::memcpy(at, ";0;", 3);
        at = TagFieldReader::writeHexInRoom(at + 3, static_cast<unsigned>(getSamplingExponent()));
        *at++ = ';';
    }
    return TagFieldReader::writeHexInRoom(at, static_cast<std::uint32_t>(m_ids[PATH_INFO]));
}

template <typename Write>
void ZemboV4Link::composeVendorTagAndEntry(std::uint32_t options, Write&& write) const
{
    const Payload& p = m_payload;
    const bool forwardsBlob = hasFlag(FLAG_FORWARDS_CUSTOM_BLOB);
    // Both texts composed on the stack, the payload elements straight after the words of each:
    // as appendVendorTag and appendTagText make them.
    constexpr std::size_t SUM = 5; // ";" and four checksum digits
    char vendor[MAX_HEADER_FORM + SUM + DualFields::CAPACITY];
    char text[MAX_ENTRY_FIXED_PART + SUM + DualFields::CAPACITY];
    char* vendorEnd = writeHeaderForm(vendor, "RA");
    char* textEnd = writeEntryFixedPart(text);
    // Without a blob both forms have a payload or neither has one.
    if (hasOptionalPayload(0)) {
        // The vendor tag has every element, the entry those its options leave in.
        DualFields fields(vendorEnd + SUM, textEnd + SUM, options | OMIT_CUSTOM_BLOB);
        forEachElement(fields, p, forwardsBlob);
        const std::size_t kept = fields.entryFields().size();
        const std::string_view all = fields.vendorFields();
        const std::uint16_t vendorSum = util::checksum::compute(all.data(), all.size());
        // The entry keeps a subsequence of the elements: all of them is the same text.
        const std::uint16_t entrySum =
            kept == all.size() ? vendorSum : util::checksum::compute(textEnd + SUM, kept);
        *vendorEnd = ';';
        writeChecksumDigits(vendorEnd + 1, vendorSum);
        vendorEnd += SUM + all.size();
        *textEnd = ';';
        writeChecksumDigits(textEnd + 1, entrySum);
        textEnd += SUM + kept;
    }
    write(std::string_view(vendor, static_cast<std::size_t>(vendorEnd - vendor)),
          std::string_view(text, static_cast<std::size_t>(textEnd - text)));
}

bool ZemboV4Link::forwardsBlobText() const noexcept
{
    // The blob goes into the two forms by rules of its own (and may not fit the stack).
    return hasFlag(FLAG_FORWARDS_CUSTOM_BLOB) && m_payload.blob && !m_payload.blob->empty();
}

void ZemboV4Link::writeVendorTagAppendingEntry(basics::string::EncodedString& vendorTag,
                                               std::string& entry, std::uint32_t options) const
{
    if (forwardsBlobText()) {
        Link::writeVendorTagAppendingEntry(vendorTag, entry, options);
        return;
    }
    composeVendorTagAndEntry(options, [&](std::string_view vendor, std::string_view text) {
        vendorTag.text().assign(vendor);
        vendorTag.setCcsid(util::ccsid::ASCII7);
        vendorTag.setFlag(false);
        entry.append(text);
    });
}

std::size_t ZemboV4Link::appendVendorTagAndEntry(std::string& out, std::string_view between,
                                                 std::uint32_t options) const
{
    if (forwardsBlobText()) {
        return Link::appendVendorTagAndEntry(out, between, options);
    }
    std::size_t entryStart = 0;
    composeVendorTagAndEntry(options, [&](std::string_view vendor, std::string_view text) {
        out.append(vendor).append(between);
        entryStart = out.size();
        out.append(text);
    });
    return entryStart;
}

std::size_t ZemboV4Link::vendorTagAndEntryRoom() const noexcept
{
    // The blob goes by the general writers; the rest has fixed bounds.
    return forwardsBlobText() ? 0
                              : MAX_HEADER_FORM + PAYLOAD_ROOM + 1 + MAX_ENTRY_FIXED_PART +
                                    PAYLOAD_ROOM;
}

Link::WrittenEntry ZemboV4Link::writeVendorTagAndEntryAt(char* at, std::uint32_t options) const
{
    // Each part is stored where it stays, one after the other: what a store writes over past
    // the end of its part is written again by the next part. A payload is ";", four checksum
    // digits and the fields, as appendTextPayload writes it.
    constexpr std::size_t SUM = 5;
    // Without a blob both forms have a payload or neither has one.
    const bool payload = hasOptionalPayload(0);
    static_assert(PAYLOAD_ROOM >= SUM + DualFields::CAPACITY);
    char* const vendorPayload = writeHeaderForm(at, "RA");
    char* end = vendorPayload;
    if (payload) {
        FieldsAt fields(vendorPayload + SUM, 0);
        forEachElement(fields, m_payload, false);
        end = fields.end();
    }
    *end++ = '\0';
    char* const entry = end;
    char* const entryPayload = writeEntryFixedPart(entry);
    if (!payload) {
        return {entry, entryPayload, m_ids[TENANT_ID], m_ids[CLUSTER_ID]};
    }
    FieldsAt fields(entryPayload + SUM, options | OMIT_CUSTOM_BLOB);
    forEachElement(fields, m_payload, false);
    end = fields.end();
    // Both checksums together: each one's chain of multiplications runs beside the other's.
    const auto [vendorSum, entrySum] = util::checksum::computeTwo(
        vendorPayload + SUM, static_cast<std::size_t>(entry - 1 - (vendorPayload + SUM)),
        entryPayload + SUM, static_cast<std::size_t>(end - (entryPayload + SUM)));
    *vendorPayload = ';';
    writeChecksumDigits(vendorPayload + 1, vendorSum);
    *entryPayload = ';';
    writeChecksumDigits(entryPayload + 1, entrySum);
    return {entry, end, m_ids[TENANT_ID], m_ids[CLUSTER_ID]};
}

Link::SerializedBlobData ZemboV4Link::toBlob(std::uint32_t maxSize) const
{
    SerializedBlobData result;
    if (maxSize < FIXED_BYTES) {
        return result;
    }
    appendBinary(result.bytes);
    if (!hasOptionalPayload(0)) {
        return result;
    }
    std::uint32_t options = 0;
    if (maxSize <= 16383) {
        using util::tlv::BinarySerializer;
        const Payload& p = m_payload;
        std::size_t used = FIXED_BYTES + 2;
        options = OMIT_CUSTOM_BLOB | OMIT_TAG_DEPTH | OMIT_TRACE_CONTEXT | OMIT_CAPTURE_REASONS;
        auto take = [&](std::size_t cost, std::uint32_t bit) {
            if (used + cost <= maxSize) {
                used += cost;
                options &= ~bit;
            }
        };
        if (hasFlag(FLAG_FORWARDS_CUSTOM_BLOB) && p.blob && !p.blob->empty()) {
            take(BinarySerializer::bytesFieldSize(CUSTOM_BLOB, p.blob->size()), OMIT_CUSTOM_BLOB);
        }
        if (hasCaptureReasons(p.captureReasons)) {
            take(BinarySerializer::bytesFieldSize(CAPTURE_REASONS,
                                                  std::min<std::size_t>(p.captureReasons[9], 9)),
                 OMIT_CAPTURE_REASONS);
        }
        if (p.traceId && p.spanId) {
            take(BinarySerializer::int32BytesFieldSize(TAG_FLAGS, 4) +
                     BinarySerializer::bytesFieldSize(TRACE_ID, 16) +
                     BinarySerializer::bytesFieldSize(SPAN_ID, 8),
                 OMIT_TRACE_CONTEXT);
        }
        if (hasTagDepthGroup(p.tagDepth)) {
            take(BinarySerializer::int32BytesFieldSize(TAG_DEPTH, 4) +
                     BinarySerializer::int32BytesFieldSize(ENTRY_AGENT_ID, 4) +
                     BinarySerializer::int32BytesFieldSize(ENTRY_TAG_ID, 4),
                 OMIT_TAG_DEPTH);
        }
        if (options ==
            (OMIT_CUSTOM_BLOB | OMIT_TAG_DEPTH | OMIT_TRACE_CONTEXT | OMIT_CAPTURE_REASONS)) {
            result.omitted = true;
            return result;
        }
    }
    util::tlv::BinarySerializer serializer;
    serializer.begin(result.bytes);
    serializeOptionalPayload(&serializer, options);
    serializer.finish();
    result.omitted = options != 0;
    return result;
}

std::string ZemboV4Link::toLogString() const
{
    std::string text = ZemboLinkBase::toLogString();
    const Payload& p = m_payload;
    if (hasOptionalPayload(0)) {
        fmt::format_to(std::back_inserter(text), "[tagDepth({})entryAgentId({:#x})entryTagId({})]",
                       p.tagDepth.tagDepth, p.tagDepth.entryAgentId, p.tagDepth.entryTagId);
    }
    if (!hasFlag(FLAG_NO_W3C_PARENT)) {
        if (hasTraceId()) {
            fmt::format_to(std::back_inserter(text), ",TraceId=({})", p.traceId->toString());
        }
        if (p.spanId && !isZero(*p.spanId)) {
            fmt::format_to(std::back_inserter(text), ",SpanId=({})", toHexString(*p.spanId));
        }
    }
    return text;
}

std::string ZemboV4Link::toShortString() const
{
    std::string text = ZemboLinkBase::toShortString();
    if (!hasFlag(FLAG_NO_W3C_PARENT) && m_payload.spanId && !isZero(*m_payload.spanId)) {
        text = fmt::format("{},SpanId=({})", text, toHexString(*m_payload.spanId));
    }
    return text;
}

// ----- Payload reading.

std::string* ZemboV4Link::bytesTarget(int id)
{
    if (id == CUSTOM_BLOB) {
        m_readBlob.clear();
        return &m_readBlob;
    }
    if (id >= TAG_DEPTH && id <= CAPTURE_REASONS) {
        m_scratch.clear();
        return &m_scratch;
    }
    addProblem(fmt::format("STRING: unsupported tag-id {}", id));
    return nullptr;
}

std::int64_t* ZemboV4Link::int64Target(int id)
{
    addProblem(fmt::format("INT64: unsupported tag-id {}", id));
    return nullptr;
}

std::int32_t* ZemboV4Link::int32Target(int id)
{
    addProblem(fmt::format("INT32: unsupported tag-id {}", id));
    return nullptr;
}

void ZemboV4Link::onValue(int id, std::string* value)
{
    if (value == nullptr) {
        UTIL_THROW(util::IllegalArgumentException("SmallBuffer::fromBinary: input is nullptr"));
    }
    if (value->empty()) {
        UTIL_THROW(util::IllegalArgumentException("optional payload without a blob"));
    }
    if (id == CUSTOM_BLOB) {
        m_payload.blob = std::make_shared<const std::string>(*value);
        return;
    }
    const char* problem = storeElement(
        m_payload, id, reinterpret_cast<const std::uint8_t*>(value->data()), value->size());
    if (problem != nullptr) {
        UTIL_THROW(util::IllegalArgumentException(problem));
    }
}

bool ZemboV4Link::readTextPayloadQuickly(std::string_view text)
{
    // Only a payload that reads without a problem is taken here; for any other the general
    // reader records the problems. The link's payload is still empty (its fixed fields were just
    // read): the elements go into it, and it is emptied again where the payload is not taken
    // (a copy made and kept only at the end cost more than the rest of the read's setup).
    if (text.size() > MAX_TEXT_PAYLOAD || text.size() < 5 || text[0] != ';') {
        return false;
    }
    const int sumHigh = basics::string::hexPairValue(text.data() + 1);
    const int sumLow = basics::string::hexPairValue(text.data() + 3);
    if ((sumHigh | sumLow) < 0 || static_cast<unsigned>(sumHigh << 8 | sumLow) !=
                                      util::checksum::compute(text.data() + 5, text.size() - 5)) {
        return false;
    }
    Payload& payload = m_payload;
    const auto fail = [&payload] {
        payload = Payload();
        return false;
    };
    std::size_t at = 5;
    while (at < text.size()) {
        // ";<id>h<hex>" with a one-digit id of the known elements.
        if (text[at] != ';' || at + 3 > text.size() || text[at + 2] != 'h') {
            return fail();
        }
        const int id = text[at + 1] - '0';
        if (id < CUSTOM_BLOB || id > CAPTURE_REASONS) {
            return fail();
        }
        at += 3;
        if (id == CUSTOM_BLOB) {
            // Most fields are a few digits: a plain loop, not a library search per field.
            std::size_t end = at;
            while (end < text.size() && text[end] != ';') {
                ++end;
            }
            const std::string_view hex = text.substr(at, end - at);
            at = end;
            if (hex.empty() || hex.size() % 2 != 0) {
                return fail();
            }
            std::string bytes(hex.size() / 2, '\0');
            auto* const out = reinterpret_cast<std::uint8_t*>(bytes.data());
            if (!basics::string::fromHexInto(hex, out)) {
                return fail();
            }
            payload.blob = std::make_shared<const std::string>(std::move(bytes));
            continue;
        }
        if (id >= TAG_DEPTH && id <= TAG_FLAGS) {
            // An int32 element: one to four bytes, their digits read into its value in the pass
            // that finds its end (as the bytes they stand for would be joined).
            std::uint32_t value = 0;
            const std::size_t start = at;
            if (!readHexField(text, at, value) || (at - start) % 2 != 0) {
                return fail();
            }
            storeInt32Element(payload, id, value);
            continue;
        }
        // The other elements hold at most 16 bytes: their digits are decoded in the pass that
        // finds their end. A lone last digit, or one before the ";", is no pair. The ids, whose
        // sizes are fixed, are decoded many digits at a time where their end is where it must
        // be: any other character among them fails them as it fails the pass.
        std::uint8_t bytes[16];
        std::size_t size = 0;
        const std::size_t idDigits = id == TRACE_ID ? 32 : id == SPAN_ID ? 16 : 0;
        if (idDigits != 0 && at + idDigits <= text.size() &&
            (at + idDigits == text.size() || text[at + idDigits] == ';')) {
            if (!basics::string::fromHexInto({text.data() + at, idDigits}, bytes)) {
                return fail();
            }
            size = idDigits / 2;
            at += idDigits;
        }
        for (; at < text.size() && text[at] != ';'; at += 2) {
            const int byte = at + 1 < text.size() ? basics::string::hexPairValue(&text[at]) : -1;
            if (byte < 0 || size == sizeof bytes) {
                return fail();
            }
            bytes[size++] = static_cast<std::uint8_t>(byte);
        }
        if (storeElement(payload, id, bytes, size) != nullptr) {
            return fail();
        }
    }
    return true;
}

void ZemboV4Link::addProblem(std::string_view problem)
{
    if (!m_problems) {
        m_problems.emplace(problem);
    } else {
        *m_problems += ',';
        *m_problems += problem;
    }
}

void ZemboV4Link::readPayload(std::string_view payload, bool binary, const char* form)
{
    const std::size_t limit = binary ? MAX_BINARY_PAYLOAD : MAX_TEXT_PAYLOAD;
    if (payload.size() > limit) {
        addProblem(fmt::format("VostrelanV4Link({}) too large: {} bytes, but max is {}", form,
                               payload.size(), limit));
        return;
    }
    try {
        if (binary) {
            util::tlv::BinarySerializer().parse(payload, *this);
        } else {
            util::tlv::AsciiSerializer().parse(payload, *this);
        }
    } catch (const std::exception& e) {
        addProblem(util::getExceptionMessage(e));
    }
}

std::unique_ptr<Link> ZemboV4Link::fromHeaderText(std::int32_t tenantId, std::int32_t clusterId,
                                                  const IncomingTags& tags)
{
    const char* full = tags.vendorTag;
    if (full == nullptr) {
        UTIL_THROW(util::IllegalArgumentException("Link string is nullptr"));
    }
    const std::string copied(full, strnlen(full, MAX_HEADER_CHARS_ZEMBO_V4_LINK));
    TagFieldReader reader(copied, 2);
    if (reader.readDecimal() != 4) {
        return nullptr;
    }
    static constexpr std::size_t order[] = {CLUSTER_ID,   SERVER_ID, AGENT_ID, TAG_ID,
                                            LINK_ID_WORD, TENANT_ID, PATH_INFO};
    IdBlock ids{};
    for (const std::size_t word : order) {
        const auto value = reader.readDecimal();
        if (!value) {
            UTIL_THROW(util::IllegalArgumentException(fmt::format(
                "VostrelanV4Link(string) Unexpected number of arguments, at least 7 expected. "
                "Link({})",
                copied)));
        }
        ids[word] = *value;
    }
    auto link = std::make_unique<ZemboV4Link>(ids);
    if (reader.moreFollows()) {
        const std::string_view payload(full + reader.lastSeparator());
        if (!link->readTextPayloadQuickly(payload)) {
            link->readPayload(payload, false, "string");
        }
    }
    if (!validate(link->m_ids, tenantId, clusterId, !link->hasTraceId(), "VostrelanV4Link",
                  &copied)) {
        return nullptr;
    }
    if (tags.customLinkType != 255 && link->m_payload.blob) {
        auto typed = std::make_shared<std::string>(1, static_cast<char>(tags.customLinkType));
        *typed += *link->m_payload.blob;
        link->m_payload.blob = std::move(typed);
    }
    return link;
}

template <typename Make>
auto ZemboV4Link::traceStateValueInto(std::int32_t tenantId, std::int32_t clusterId,
                                      std::string_view value, Make make)
    -> decltype(make(IdBlock{}))
{
    if (value.size() <= 2) {
        return nullptr;
    }
    std::int32_t fields[7] = {};
    const auto readPayloadInto = [](auto& link, std::string_view payload) {
        if (!link->readTextPayloadQuickly(payload)) {
            link->readPayload(payload, false, "string");
        }
    };
    if (std::size_t payloadStart = 0; readUsualFixedFields(value, fields, payloadStart)) {
        auto link = make(idsFromTraceStateFields(fields, tenantId, clusterId));
        if (payloadStart < value.size()) {
            readPayloadInto(link, {value.data() + payloadStart, value.size() - payloadStart});
        }
        return link;
    }
    TagFieldReader reader(value, 2);
    if (reader.readDecimal() != 4) {
        return nullptr;
    }
    for (std::int32_t& field : fields) {
        const auto read = reader.readHex();
        if (!read) {
            UTIL_THROW(util::IllegalArgumentException(fmt::format(
                "TraceState VostrelanV4Link(string) Unexpected number of arguments, at least 7 "
                "expected. Link({})",
                value)));
        }
        field = *read;
    }
    auto link = make(idsFromTraceStateFields(fields, tenantId, clusterId));
    if (reader.moreFollows()) {
        readPayloadInto(link, value.substr(reader.lastSeparator()));
    }
    return link;
}

std::unique_ptr<Link> ZemboV4Link::fromTraceStateValue(std::int32_t tenantId,
                                                       std::int32_t clusterId,
                                                       std::string_view value)
{
    return traceStateValueInto(tenantId, clusterId, value, [](const IdBlock& ids) {
        return std::make_unique<ZemboV4Link>(ids);
    });
}

ZemboV4Link* ZemboV4Link::fromTraceStateValueInto(std::optional<ZemboV4Link>& out,
                                                  std::int32_t tenantId, std::int32_t clusterId,
                                                  std::string_view value)
{
    return traceStateValueInto(tenantId, clusterId, value,
                               [&out](const IdBlock& ids) { return &out.emplace(ids); });
}

std::unique_ptr<Link> ZemboV4Link::fromBinary(std::int32_t tenantId, std::int32_t clusterId,
                                              const std::uint8_t* data, std::size_t size)
{
    if (data == nullptr || size < FIXED_BYTES) {
        return nullptr;
    }
    const IdBlock ids = tagparsing::readBinaryWords(data, 8);
    if (ids[VERSION] != 4) {
        return nullptr;
    }
    auto link = std::make_unique<ZemboV4Link>(ids);
    if (size > FIXED_BYTES) {
        link->readPayload(chars(data + FIXED_BYTES, size - FIXED_BYTES), true, "binary");
    }
    if (!validate(link->m_ids, tenantId, clusterId, !link->hasTraceId(), "VostrelanV4Link",
                  nullptr)) {
        return nullptr;
    }
    return link;
}

} // namespace correlation
