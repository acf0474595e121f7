#include <correlation/linking/ForeignLink.h>

#include <basics/hash/MurmurHash.h>
#include <basics/string/Hex.h>
#include <util/UnsupportedOperationException.h>
#include <util/ccsid/Ccsid.h>

#include <fmt/format.h>

#include <cstring>

namespace correlation {

ForeignLink::ForeignLink(std::string tag, std::uint16_t ccsid) noexcept
    : Link(TYPE_FOREIGN | FLAG_MOBILE_OR_FOREIGN | FLAG_FORWARDS_CUSTOM_BLOB),
      m_tag(std::move(tag)), m_ccsid(ccsid)
{
}

std::unique_ptr<ForeignLink> ForeignLink::create(const char* text, std::uint16_t ccsid)
{
    if (text == nullptr || text[0] == '\0' || ccsid == 0) {
        return nullptr;
    }
    return std::make_unique<ForeignLink>(std::string(text), ccsid);
}

std::unique_ptr<ForeignLink> ForeignLink::create(std::string text, std::uint16_t ccsid)
{
    if (text.empty() || ccsid == 0) {
        return nullptr;
    }
    return std::make_unique<ForeignLink>(std::move(text), ccsid);
}

std::unique_ptr<ForeignLink> ForeignLink::create(const std::uint8_t* bytes, std::size_t length)
{
    if (bytes == nullptr || length == 0) {
        return nullptr;
    }
    return std::make_unique<ForeignLink>(std::string(reinterpret_cast<const char*>(bytes), length),
                                         0);
}

std::unique_ptr<Link> ForeignLink::clone() const
{
    auto copy = std::make_unique<ForeignLink>(*this);
    copy->setHandle(INVALID_LINK);
    return copy;
}

std::string ForeignLink::toDebugString() const
{
    if (m_tag.empty()) {
        return "ForeignLink[empty]";
    }
    if (m_ccsid == 0) {
        return fmt::format("ForeignLink[{}]", basics::string::toHex(m_tag));
    }
    return fmt::format("ForeignLink[{}]", m_tag);
}

std::int32_t ForeignLink::getServerId() const
{
    throw util::UnsupportedOperationException("ForeignLink doesn't provide a server ID");
}

std::uint64_t ForeignLink::getHash() const noexcept
{
    return basics::hash::murmurHash64A(m_tag.data(), m_tag.size(), basics::hash::MURMUR_SEED);
}

basics::string::EncodedString ForeignLink::toString() const
{
    if (m_ccsid == 0) {
        return basics::string::EncodedString(basics::string::toHex(m_tag), util::ccsid::ASCII7);
    }
    return basics::string::EncodedString(m_tag, m_ccsid);
}

std::string ForeignLink::toTagText(std::uint32_t /*options*/, int /*form*/) const
{
    return {};
}

bool ForeignLink::isVendorTag() const noexcept
{
    return m_tag.size() > 1 && m_tag.compare(0, 2, "FW") == 0;
}

Link::SerializedBlobData ForeignLink::toBlob(std::uint32_t maxSize) const
{
    SerializedBlobData blob;
    if (m_ccsid == 0 && !m_tag.empty() && m_tag.size() <= maxSize) {
        blob.bytes = m_tag;
    }
    return blob;
}

std::string ForeignLink::toShortString() const
{
    return toDebugString();
}

} // namespace correlation
