#include <correlation/linking/ZemboLinkBase.h>

#include <correlation/linking/TagFieldReader.h>

#include <basics/hash/MurmurHash.h>
#include <util/IllegalArgumentException.h>

#include <fmt/format.h>

#include <charconv>

#include <emmintrin.h>

namespace correlation {

ZemboLinkBase::ZemboLinkBase(std::uint8_t type, const IdBlock& ids, std::size_t wordCount) noexcept
    : Link(type | FLAG_FORWARDS_CUSTOM_BLOB | (ids[LINK_ID_WORD] >= 0 ? FLAG_NOT_IGNORED : 0u)),
      m_ids(ids), m_wordCount(wordCount)
{
    m_ids[VERSION] = type;
    if (wordCount <= PATH_INFO) {
        m_ids[PATH_INFO] = 0;
    }
}

std::uint64_t ZemboLinkBase::getHash() const noexcept
{
    return basics::hash::murmurHash64A(m_ids.data(), m_wordCount * sizeof(std::int32_t),
                                       basics::hash::MURMUR_SEED);
}

std::string ZemboLinkBase::toDebugString() const
{
    return fmt::format("{}[{}]", name(), toString().text());
}

std::string ZemboLinkBase::toShortString() const
{
    return fmt::format("{}[linkId({})]", name(), m_ids[LINK_ID_WORD]);
}

std::string ZemboLinkBase::toLogString() const
{
    return fmt::format("{}[agentId({:#010x})tagId({})linkId({})]", name(),
                       static_cast<std::uint32_t>(m_ids[AGENT_ID]), m_ids[TAG_ID],
                       m_ids[LINK_ID_WORD]);
}

std::string ZemboLinkBase::traceStateKey(std::int32_t tenantId, std::int32_t clusterId)
{
    std::string key;
    appendTraceStateKey(key, tenantId, clusterId);
    return key;
}

void ZemboLinkBase::appendTraceStateKey(std::string& out, std::int32_t tenantId,
                                        std::int32_t clusterId)
{
    char buffer[MAX_TRACE_STATE_KEY];
    out.append(buffer, writeTraceStateKey(buffer, tenantId, clusterId));
}

char* ZemboLinkBase::writeTraceStateKey(char* out, std::int32_t tenantId,
                                        std::int32_t clusterId) noexcept
{
    out = TagFieldReader::writeHex(out, static_cast<std::uint32_t>(tenantId));
    *out++ = '-';
    return TagFieldReader::writeHex(out, static_cast<std::uint32_t>(clusterId));
}

std::string ZemboLinkBase::headerForm(const char* prefix) const
{
    std::string text;
    text.reserve(192); // room for an optional payload after the words
    appendHeaderForm(text, prefix);
    return text;
}

namespace {

/// A word in decimal at `at` (room for 11 characters); returns the end. Most words of a tag
/// (version, tenant, tag and path ids) are one or two digits: those skip the general conversion.
char* writeWord(char* at, std::int32_t value) noexcept
{
    if (value >= 0 && value < 100) {
        if (value >= 10) {
            *at++ = static_cast<char>('0' + value / 10);
        }
        *at++ = static_cast<char>('0' + value % 10);
        return at;
    }
    return std::to_chars(at, at + 11, value).ptr;
}

} // namespace

void ZemboLinkBase::appendHeaderForm(std::string& out, const char* prefix) const
{
    // Composed on the stack and copied once: this is written for every outgoing call.
    char buffer[128]; // a prefix and eight words of at most 11 characters and their separators
    char* at = buffer;
    while (*prefix != '\0' && at < buffer + 16) {
        *at++ = *prefix++;
    }
    at = writeWord(at, m_ids[VERSION]);
    for (const std::size_t word :
         {CLUSTER_ID, SERVER_ID, AGENT_ID, TAG_ID, LINK_ID_WORD, TENANT_ID}) {
        *at++ = ';';
        at = writeWord(at, m_ids[word]);
    }
    if (m_wordCount > PATH_INFO) {
        *at++ = ';';
        at = writeWord(at, m_ids[PATH_INFO]);
    }
    out.append(buffer, at);
}

void ZemboLinkBase::appendBinary(std::string& out) const
{
    for (std::size_t i = 0; i < m_wordCount; ++i) {
        const auto word = static_cast<std::uint32_t>(m_ids[i]);
        out += static_cast<char>(word >> 24);
        out += static_cast<char>(word >> 16);
        out += static_cast<char>(word >> 8);
        out += static_cast<char>(word);
    }
}

bool ZemboLinkBase::validate(const IdBlock& ids, std::int32_t tenantId, std::int32_t clusterId,
                             bool checkServerId, const char* name, const std::string* text)
{
    if (ids[LINK_ID_WORD] < 0) {
        return ids[TENANT_ID] == tenantId;
    }
    auto where = [&] {
        if (text != nullptr) {
            return fmt::format("Link({})", *text);
        }
        return fmt::format("AgentId:{:#010x},TagId:{},LinkId:{},ServerId:{:#x},ClusterId:{:#010x},"
                           "TenantId:{:#010x}",
                           static_cast<std::uint32_t>(ids[AGENT_ID]), ids[TAG_ID],
                           ids[LINK_ID_WORD], static_cast<std::uint32_t>(ids[SERVER_ID]),
                           static_cast<std::uint32_t>(ids[CLUSTER_ID]),
                           static_cast<std::uint32_t>(ids[TENANT_ID]));
    };
    if (checkServerId && (ids[SERVER_ID] == 0 || ids[SERVER_ID] == -1)) {
        UTIL_THROW(util::IllegalArgumentException(
            fmt::format("{}(string) Invalid serverId {:#x}. {}", name,
                        static_cast<std::uint32_t>(ids[SERVER_ID]), where())));
    }
    if (ids[TAG_ID] < 0) {
        UTIL_THROW(util::IllegalArgumentException(
            fmt::format("{}(string) Invalid tagId{}. {}", name, ids[TAG_ID], where())));
    }
    return ids[TENANT_ID] == tenantId && ids[CLUSTER_ID] == clusterId;
}

ZemboLinkBase::IdBlock ZemboLinkBase::idsFromTraceStateFields(const std::int32_t (&fields)[7],
                                                              std::int32_t tenantId,
                                                              std::int32_t clusterId) noexcept
{
    // Composed in two registers and stored as two halves: the link that takes the block copies
    // it sixteen bytes at a time, and a load of words stored one by one waits for the stores.
    static_assert(VERSION == 0 && AGENT_ID == 1 && TAG_ID == 2 && LINK_ID_WORD == 3 &&
                  SERVER_ID == 4 && CLUSTER_ID == 5 && TENANT_ID == 6 && PATH_INFO == 7);
    IdBlock ids;
    const __m128i low = _mm_setr_epi32(0, fields[1], fields[2],
                                       makeLinkIdWord(fields[3], fields[4] != 0, fields[5]));
    const __m128i high = _mm_setr_epi32(fields[0], clusterId, tenantId, fields[6]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(ids.data()), low);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(ids.data() + 4), high);
    return ids;
}

void ZemboLinkBase::appendTraceStateIds(std::string& text) const
{
    char buffer[MAX_TRACE_STATE_IDS];
    text.append(buffer, writeTraceStateIds(buffer));
}

char* ZemboLinkBase::writeTraceStateIds(char* out) const noexcept
{
    out = TagFieldReader::writeHex(out, static_cast<std::uint32_t>(m_ids[SERVER_ID]));
    *out++ = ';';
    out = TagFieldReader::writeHex(out, static_cast<std::uint32_t>(m_ids[AGENT_ID]));
    *out++ = ';';
    out = TagFieldReader::writeHex(out, static_cast<std::uint32_t>(m_ids[TAG_ID]));
    *out++ = ';';
    return TagFieldReader::writeHex(out,
                                    static_cast<std::uint32_t>(m_ids[LINK_ID_WORD]) & 0x7FFFFFFu);
}

namespace tagparsing {

ZemboLinkBase::IdBlock readBinaryWords(const std::uint8_t* data, std::size_t words) noexcept
{
    ZemboLinkBase::IdBlock ids{};
    for (std::size_t i = 0; i < words && i < ids.size(); ++i) {
        const std::uint8_t* p = data + 4 * i;
        ids[i] = static_cast<std::int32_t>(std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 |
                                           std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]});
    }
    return ids;
}

} // namespace tagparsing

} // namespace correlation
