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
#include <util/tlv/AsciiSerializer.h>
#include <util/tlv/BinarySerializer.h>

#include <fmt/format.h>

#include <algorithm>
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

} // namespace

ZemboV4Link::ZemboV4Link(const IdBlock& ids, Payload payload) noexcept
    : ZemboLinkBase(TYPE_RA4, ids, 8), m_payload(std::move(payload))
{
}

std::unique_ptr<ZemboV4Link> ZemboV4Link::create(const OutgoingTagIds& ids, std::int32_t linkIdWord,
                                                 std::int32_t pathInfo, const TagDepthInfo& depth,
                                                 std::int32_t tagFlags, const Link* parent,
                                                 std::shared_ptr<TraceId> traceId,
                                                 std::optional<SpanId> spanId,
                                                 const std::array<std::uint8_t, 10>& captureReasons)
{
    Payload payload;
    payload.tagDepth = depth;
    payload.tagFlags = tagFlags;
    payload.traceId = std::move(traceId);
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
                payload.traceId = std::move(parentTraceId);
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
        return incomingTagFlags(static_cast<const TraceContextLink*>(parent)->ownLink().get());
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
    const Payload& p = m_payload;
    if ((options & OMIT_CUSTOM_BLOB) == 0 && hasFlag(FLAG_FORWARDS_CUSTOM_BLOB) && p.blob &&
        !p.blob->empty()) {
        serializer->putBytes(CUSTOM_BLOB, *p.blob);
    }
    if ((options & OMIT_TAG_DEPTH) == 0) {
        if (p.tagDepth.tagDepth > 0) {
            serializer->putInt32AsBytes(TAG_DEPTH, p.tagDepth.tagDepth);
        }
        if (p.tagDepth.entryAgentId != NO_ENTRY_AGENT) {
            serializer->putInt32AsBytes(ENTRY_AGENT_ID,
                                        static_cast<std::int32_t>(p.tagDepth.entryAgentId));
        }
        if (p.tagDepth.entryTagId >= 0) {
            serializer->putInt32AsBytes(ENTRY_TAG_ID, p.tagDepth.entryTagId);
        }
    }
    if ((options & OMIT_TRACE_CONTEXT) == 0) {
        if (p.tagFlags != 0) {
            serializer->putInt32AsBytes(TAG_FLAGS, p.tagFlags);
        }
        if (p.traceId && (options & OMIT_TRACE_ID) == 0) {
            serializer->putBytes(TRACE_ID, chars(p.traceId->bytes().data(), 16));
        }
        if (p.spanId) {
            serializer->putBytes(SPAN_ID, chars(p.spanId->data(), 8));
        }
    }
    if ((options & OMIT_CAPTURE_REASONS) == 0 && hasCaptureReasons(p.captureReasons)) {
        serializer->putBytes(CAPTURE_REASONS, chars(p.captureReasons.data(),
                                                    std::min<std::size_t>(p.captureReasons[9], 9)));
    }
}

void ZemboV4Link::appendTextPayload(std::string& out, std::uint32_t options) const
{
    // Written in place: the checksum covers only what the serialiser appends.
    util::tlv::AsciiSerializer serializer;
    serializer.begin(out);
    serializeOptionalPayload(&serializer, options);
    serializer.finish();
}

basics::string::EncodedString ZemboV4Link::toString() const
{
    std::string text = headerForm("RA");
    if (hasOptionalPayload(0)) {
        appendTextPayload(text, 0);
    }
    return basics::string::EncodedString(std::move(text), util::ccsid::ASCII7);
}

basics::string::EncodedString ZemboV4Link::getTraceParent(const ExternalTraceContextData* ext) const
{
    if (ext != nullptr && ext->traceParent) {
        return *ext->traceParent;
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
    text.reserve(160);
    appendTraceStateKey(text, m_ids[TENANT_ID], m_ids[CLUSTER_ID]);
    if (form == TAG_TEXT_KEY) {
        text += "@zq";
        return text;
    }
    text += "@zq=ra4;";
    appendTraceStateIds(text);
    if (isIgnored()) {
        text += ";1;0;";
    } else {
        text += ";0;";
        TagFieldReader::appendHex(text, static_cast<unsigned>(getSamplingExponent()));
        text += ';';
    }
    TagFieldReader::appendHex(text, static_cast<std::uint32_t>(m_ids[PATH_INFO]));
    if (hasOptionalPayload(1)) {
        const bool smallBlob = m_payload.blob && m_payload.blob->size() <= 32;
        appendTextPayload(text, options | (smallBlob ? 0u : OMIT_CUSTOM_BLOB));
    }
    return text;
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
    auto int32Value = [&]() -> std::uint32_t {
        if (value->size() > 4) {
            UTIL_THROW(util::IllegalArgumentException("Int32 Blob is too large"));
        }
        std::uint32_t result = 0;
        for (const char c : *value) {
            result = result << 8 | static_cast<unsigned char>(c);
        }
        return result;
    };
    Payload& p = m_payload;
    switch (id) {
    case CUSTOM_BLOB:
        p.blob = std::make_shared<const std::string>(*value);
        break;
    case TAG_DEPTH:
        p.tagDepth.tagDepth = std::max(0, static_cast<std::int32_t>(int32Value()));
        break;
    case ENTRY_AGENT_ID:
        p.tagDepth.entryAgentId = int32Value();
        break;
    case ENTRY_TAG_ID:
        p.tagDepth.entryTagId = static_cast<std::int32_t>(int32Value() & 0x7FFFFFFFu);
        break;
    case TAG_FLAGS:
        p.tagFlags = static_cast<std::int32_t>(int32Value());
        break;
    case TRACE_ID: {
        if (value->size() != 16) {
            UTIL_THROW(util::IllegalArgumentException("invalid traceid length"));
        }
        TraceId::Bytes bytes{};
        std::memcpy(bytes.data(), value->data(), 16);
        p.traceId = std::make_shared<TraceId>(bytes);
        break;
    }
    case SPAN_ID: {
        if (value->size() != 8) {
            UTIL_THROW(util::IllegalArgumentException("invalid spanid length"));
        }
        SpanId spanId{};
        std::memcpy(spanId.data(), value->data(), 8);
        p.spanId = spanId;
        break;
    }
    case CAPTURE_REASONS:
        p.captureReasons = {};
        if (value->size() >= 2 && value->size() <= 9 &&
            static_cast<unsigned char>((*value)[0]) == 1) {
            std::memcpy(p.captureReasons.data(), value->data(), value->size());
            p.captureReasons[9] = static_cast<std::uint8_t>(value->size());
        }
        break;
    default:
        break;
    }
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
    auto link = std::make_unique<ZemboV4Link>(ids, Payload{});
    if (reader.moreFollows()) {
        link->readPayload(std::string_view(full + reader.lastSeparator()), false, "string");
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

std::unique_ptr<Link> ZemboV4Link::fromTraceStateValue(std::int32_t tenantId,
                                                       std::int32_t clusterId,
                                                       std::string_view value)
{
    if (value.size() <= 2) {
        return nullptr;
    }
    TagFieldReader reader(value, 2);
    if (reader.readDecimal() != 4) {
        return nullptr;
    }
    std::int32_t fields[7] = {};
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
    auto link = std::make_unique<ZemboV4Link>(idsFromTraceStateFields(fields, tenantId, clusterId),
                                              Payload{});
    if (reader.moreFollows()) {
        link->readPayload(value.substr(reader.lastSeparator()), false, "string");
    }
    return link;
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
    auto link = std::make_unique<ZemboV4Link>(ids, Payload{});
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
