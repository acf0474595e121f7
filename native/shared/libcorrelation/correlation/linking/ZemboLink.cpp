#include <correlation/linking/ZemboLink.h>

#include <correlation/linking/TagFieldReader.h>
#include <correlation/linking/ZemboV3Link.h>

#include <util/IllegalArgumentException.h>
#include <util/ccsid/Ccsid.h>

#include <fmt/format.h>

#include <cstring>

namespace correlation {

namespace {

constexpr std::size_t MAX_HEADER_CHARS = 127;

ZemboLinkBase::IdBlock outgoingIds(const ZemboLinkBase::OutgoingTagIds& ids,
                                   std::int32_t linkIdWord, std::int32_t pathInfo)
{
    return {0,
            static_cast<std::int32_t>(static_cast<std::uint32_t>(ids.agentId)),
            ids.tagId,
            linkIdWord,
            ids.serverId,
            ids.clusterId,
            ids.tenantId,
            pathInfo};
}

const char* nameOf(int version)
{
    return version == 3 ? "VostrelanV3Link" : "VostrelanLink";
}

} // namespace

std::unique_ptr<ZemboLink> ZemboLink::create(const OutgoingTagIds& ids, std::int32_t linkIdWord)
{
    return std::make_unique<ZemboLink>(outgoingIds(ids, linkIdWord, 0));
}

std::unique_ptr<ZemboV3Link> ZemboV3Link::create(const OutgoingTagIds& ids, std::int32_t linkIdWord,
                                                 std::int32_t pathInfo)
{
    return std::make_unique<ZemboV3Link>(outgoingIds(ids, linkIdWord, pathInfo));
}

std::unique_ptr<Link> ZemboLink::fromHeaderText(std::int32_t tenantId, std::int32_t clusterId,
                                                const char* text)
{
    return parseHeader(2, tenantId, clusterId, text);
}

std::unique_ptr<Link> ZemboLink::fromTraceStateValue(std::int32_t tenantId, std::int32_t clusterId,
                                                     std::string_view value)
{
    return parseTraceState(2, tenantId, clusterId, value);
}

std::unique_ptr<Link> ZemboLink::fromBinary(std::int32_t tenantId, std::int32_t clusterId,
                                            const std::uint8_t* data, std::size_t size)
{
    return parseBinary(2, tenantId, clusterId, data, size);
}

std::unique_ptr<Link> ZemboLink::make(int version, const IdBlock& ids)
{
    if (version == 3) {
        return std::make_unique<ZemboV3Link>(ids);
    }
    return std::make_unique<ZemboLink>(ids);
}

std::unique_ptr<Link> ZemboLink::parseHeader(int version, std::int32_t tenantId,
                                             std::int32_t clusterId, const char* text)
{
    if (text == nullptr) {
        UTIL_THROW(util::IllegalArgumentException("Link string is nullptr"));
    }
    const std::string copied(text, strnlen(text, MAX_HEADER_CHARS));
    TagFieldReader reader(copied, 2);
    if (reader.readDecimal() != version) {
        return nullptr;
    }
    const std::size_t fields = version == 3 ? 7 : 6;
    static constexpr std::size_t order[] = {CLUSTER_ID,   SERVER_ID, AGENT_ID, TAG_ID,
                                            LINK_ID_WORD, TENANT_ID, PATH_INFO};
    IdBlock ids{};
    bool ok = true;
    for (std::size_t i = 0; i < fields && ok; ++i) {
        const auto value = reader.readDecimal();
        ok = value.has_value();
        if (ok) {
            ids[order[i]] = *value;
        }
    }
    if (!ok || reader.readDecimal().has_value()) {
        UTIL_THROW(util::IllegalArgumentException(
            fmt::format("{}(string) Unexpected number of arguments, {} expected. Link({})",
                        nameOf(version), fields, copied)));
    }
    if (!validate(ids, tenantId, clusterId, true, nameOf(version), &copied)) {
        return nullptr;
    }
    return make(version, ids);
}

std::unique_ptr<Link> ZemboLink::parseTraceState(int version, std::int32_t tenantId,
                                                 std::int32_t clusterId, std::string_view value)
{
    TagFieldReader reader(value, 2);
    if (value.size() <= 2 || reader.readDecimal() != version) {
        return nullptr;
    }
    const std::size_t fields = version == 3 ? 7 : 6;
    std::int32_t values[7] = {};
    for (std::size_t i = 0; i < fields; ++i) {
        const auto field = reader.readHex();
        if (!field) {
            UTIL_THROW(util::IllegalArgumentException(fmt::format(
                "TraceState {}(string) expected {} arguments{})", nameOf(version), fields, value)));
        }
        values[i] = *field;
    }
    IdBlock ids{};
    ids[SERVER_ID] = values[0];
    ids[AGENT_ID] = values[1];
    ids[TAG_ID] = values[2];
    ids[LINK_ID_WORD] = makeLinkIdWord(values[3], values[4] != 0, values[5]);
    ids[PATH_INFO] = values[6];
    ids[TENANT_ID] = tenantId;
    ids[CLUSTER_ID] = clusterId;
    return make(version, ids);
}

std::unique_ptr<Link> ZemboLink::parseBinary(int version, std::int32_t tenantId,
                                             std::int32_t clusterId, const std::uint8_t* data,
                                             std::size_t size)
{
    const std::size_t words = version == 3 ? 8 : 7;
    if (data == nullptr || size != 4 * words) {
        return nullptr;
    }
    const IdBlock ids = tagparsing::readBinaryWords(data, words);
    if (ids[VERSION] != version ||
        !validate(ids, tenantId, clusterId, true, nameOf(version), nullptr)) {
        return nullptr;
    }
    return make(version, ids);
}

std::unique_ptr<Link> ZemboLink::clone() const
{
    return std::make_unique<ZemboLink>(m_ids);
}

basics::string::EncodedString ZemboLink::toString() const
{
    return basics::string::EncodedString(headerForm("FW"), util::ccsid::ASCII7);
}

std::string ZemboLink::toTagText(std::uint32_t /*options*/, int form) const
{
    std::string text = traceStateKey(m_ids[TENANT_ID], m_ids[CLUSTER_ID]);
    if (form == TAG_TEXT_KEY) {
        return text + "@zq";
    }
    fmt::format_to(std::back_inserter(text), "@zq=fw{};", m_ids[VERSION]);
    TagFieldReader::appendHex(text, static_cast<std::uint32_t>(m_ids[SERVER_ID]));
    text += ';';
    TagFieldReader::appendHex(text, static_cast<std::uint32_t>(m_ids[AGENT_ID]));
    text += ';';
    TagFieldReader::appendHex(text, static_cast<std::uint32_t>(m_ids[TAG_ID]));
    text += ';';
    TagFieldReader::appendHex(text, static_cast<std::uint32_t>(m_ids[LINK_ID_WORD]) & 0x7FFFFFFu);
    text += isIgnored() ? ";1;" : ";0;";
    TagFieldReader::appendHex(text,
                              isIgnored() ? 0u : static_cast<unsigned>(getSamplingExponent()));
    if (m_wordCount > PATH_INFO) {
        text += ';';
        TagFieldReader::appendHex(text, static_cast<std::uint32_t>(m_ids[PATH_INFO]));
    }
    return text;
}

Link::SerializedBlobData ZemboLink::toBlob(std::uint32_t maxSize) const
{
    SerializedBlobData blob;
    if (maxSize >= 4 * m_wordCount) {
        appendBinary(blob.bytes);
    }
    return blob;
}

} // namespace correlation
