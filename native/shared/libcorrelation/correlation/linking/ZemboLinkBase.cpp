#include <correlation/linking/ZemboLinkBase.h>

#include <correlation/linking/TagFieldReader.h>

#include <basics/hash/MurmurHash.h>
#include <util/IllegalArgumentException.h>

#include <fmt/format.h>

#include <charconv>
#include <cstring>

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
    // Each number's eight-digit store stays inside the buffer: the tenant's ends at 8, the
    // cluster's at most at 17.
    out = TagFieldReader::writeHexInRoom(out, static_cast<std::uint32_t>(tenantId));
    *out++ = '-';
    return TagFieldReader::writeHexInRoom(out, static_cast<std::uint32_t>(clusterId));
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
    char buffer[MAX_HEADER_FORM];
    out.append(buffer, writeHeaderForm(buffer, prefix));
}

namespace {

/// The leading words of this thread's last tag text: the version, cluster, server and agent
/// words of a header form, and the key with the server and agent ids of a tracestate value.
/// They are the same for every outgoing tag of a process, so they are composed once, not for
/// every call; the words after them (tag and link ids) differ from tag to tag. On lines of
/// its own, apart from the thread's other tag state.
struct alignas(64) LeadingWords {
    static constexpr std::size_t ROOM = 64;
    const char* prefix;
    std::int32_t headerWords[4];
    std::uint8_t headerSize;
    const char* valueStart;
    std::int32_t entryWords[4];
    std::uint8_t entrySize;
    char header[ROOM];
    char entry[ROOM];
};
constinit thread_local LeadingWords t_leadingWords{};

} // namespace

char* ZemboLinkBase::writeHeaderForm(char* buffer, const char* prefix) const noexcept
{
    static_assert(MAX_HEADER_FORM >= LeadingWords::ROOM);
    LeadingWords& memo = t_leadingWords;
    const std::int32_t words[4] = {m_ids[VERSION], m_ids[CLUSTER_ID], m_ids[SERVER_ID],
                                   m_ids[AGENT_ID]};
    if (memo.prefix != prefix || std::memcmp(memo.headerWords, words, sizeof words) != 0) {
        // A prefix of at most 16 characters and four words of at most 11 and their separators.
        char* at = memo.header;
        for (const char* c = prefix; *c != '\0' && at < memo.header + 16; ++c) {
            *at++ = *c;
        }
        at = writeWord(at, words[0]);
        for (std::size_t i = 1; i < 4; ++i) {
            *at++ = ';';
            at = writeWord(at, words[i]);
        }
        *at++ = ';';
        memo.prefix = prefix;
        std::memcpy(memo.headerWords, words, sizeof words);
        memo.headerSize = static_cast<std::uint8_t>(at - memo.header);
    }
    std::memcpy(buffer, memo.header, LeadingWords::ROOM);
    char* at = buffer + memo.headerSize;
    at = writeWord(at, m_ids[TAG_ID]);
    for (const std::size_t word : {LINK_ID_WORD, TENANT_ID}) {
        *at++ = ';';
        at = writeWord(at, m_ids[word]);
    }
    if (m_wordCount > PATH_INFO) {
        *at++ = ';';
        at = writeWord(at, m_ids[PATH_INFO]);
    }
    return at;
}

char* ZemboLinkBase::writeEntryStart(char* buffer, const char* valueStart) const noexcept
{
    static_assert(MAX_ENTRY_START >= LeadingWords::ROOM);
    LeadingWords& memo = t_leadingWords;
    const std::int32_t words[4] = {m_ids[TENANT_ID], m_ids[CLUSTER_ID], m_ids[SERVER_ID],
                                   m_ids[AGENT_ID]};
    if (memo.valueStart != valueStart || std::memcmp(memo.entryWords, words, sizeof words) != 0) {
        // The key (17), "@zq=", a value start of at most 8 characters, two ids of at most 8
        // and their separators: 47, and the room the last id's eight-digit store may write over.
        char* at = writeTraceStateKey(memo.entry, words[0], words[1]);
        std::memcpy(at, "@zq=", 4);
        at += 4;
        for (const char* c = valueStart; *c != '\0' && at < memo.entry + 29; ++c) {
            *at++ = *c;
        }
        at = TagFieldReader::writeHexInRoom(at, static_cast<std::uint32_t>(words[2]));
        *at++ = ';';
        at = TagFieldReader::writeHexInRoom(at, static_cast<std::uint32_t>(words[3]));
        *at++ = ';';
        memo.valueStart = valueStart;
        std::memcpy(memo.entryWords, words, sizeof words);
        memo.entrySize = static_cast<std::uint8_t>(at - memo.entry);
    }
    std::memcpy(buffer, memo.entry, LeadingWords::ROOM);
    // The tag and link ids as writeTraceStateIds writes them.
    char* at = TagFieldReader::writeHexInRoom(buffer + memo.entrySize,
                                              static_cast<std::uint32_t>(m_ids[TAG_ID]));
    *at++ = ';';
    return TagFieldReader::writeHexInRoom(
        at, static_cast<std::uint32_t>(m_ids[LINK_ID_WORD]) & 0x7FFFFFFu);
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
    // As the key: the last number's eight-digit store ends at most at MAX_TRACE_STATE_IDS.
    out = TagFieldReader::writeHexInRoom(out, static_cast<std::uint32_t>(m_ids[SERVER_ID]));
    *out++ = ';';
    out = TagFieldReader::writeHexInRoom(out, static_cast<std::uint32_t>(m_ids[AGENT_ID]));
    *out++ = ';';
    out = TagFieldReader::writeHexInRoom(out, static_cast<std::uint32_t>(m_ids[TAG_ID]));
    *out++ = ';';
    return TagFieldReader::writeHexInRoom(
        out, static_cast<std::uint32_t>(m_ids[LINK_ID_WORD]) & 0x7FFFFFFu);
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
