#include <correlation/linking/CustomLink.h>

#include <agent/communication/SendContext.h>
#include <basics/hash/MurmurHash.h>
#include <basics/string/Hex.h>
#include <util/BaseException.h>
#include <util/Preconditions.h>
#include <util/UnsupportedOperationException.h>
#include <util/ccsid/Ccsid.h>

#include <fmt/format.h>

namespace correlation {

namespace {

std::shared_ptr<const std::string> typedBlobOf(std::int8_t type, const std::string& blob)
{
    auto typed = std::make_shared<std::string>(1, static_cast<char>(type));
    *typed += blob;
    return typed;
}

} // namespace

CustomLink::CustomLink(std::int8_t type, std::shared_ptr<const std::string> blob)
    : Link(TYPE_CUSTOM | FLAG_FORWARDS_CUSTOM_BLOB), m_blob(std::move(blob)),
      m_typedBlob(typedBlobOf(type, m_blob ? *m_blob : std::string())), m_type(type)
{
}

std::unique_ptr<CustomLink> CustomLink::create(std::int8_t type, const std::uint8_t* data,
                                               std::size_t length)
{
    if (data == nullptr || length == 0) {
        return nullptr;
    }
    return std::make_unique<CustomLink>(
        type, std::make_shared<const std::string>(reinterpret_cast<const char*>(data), length));
}

const char* CustomLink::typeName(std::int8_t type) noexcept
{
    switch (type) {
    case GENERIC:
        return "GENERIC";
    case IBMMQ:
        return "IBMMQ";
    case IBMMQ_IMS_IGNORE_QNAME:
        return "IBMMQ_IMS_IGNORE_QNAME";
    default:
        return "NOTYPE";
    }
}

void CustomLink::addTo(DispatchingAttributeKey key,
                       agent::communication::SendContext& context) const
{
    UTIL_ASSERT_TEXT(m_blob != nullptr, "blob!=nullptr");
    std::int32_t mapped = key;
    if (m_type == IBMMQ && (key == 1 || key == 2)) {
        mapped = key + 2;
    } else if (m_type == IBMMQ_IMS_IGNORE_QNAME) {
        if (key == 2) {
            throw util::BaseException("CustomLink::addTo failed because outgoing "
                                      "CUSTOM_TAG_IMS_IGNORE_QNAME not supported");
        }
        if (key == 1) {
            mapped = 5;
        }
    }
    agent::communication::SendContext::Attribute attribute;
    attribute.key = agent::communication::SendContext::EnumKey{mapped};
    attribute.value = agent::communication::SendContext::Bytes(m_blob->begin(), m_blob->end());
    context.attributes.push_back(std::move(attribute));
}

std::unique_ptr<Link> CustomLink::clone() const
{
    auto copy = std::make_unique<CustomLink>(*this); // shares both blobs
    copy->setHandle(INVALID_LINK);
    return copy;
}

std::string CustomLink::toDebugString() const
{
    return fmt::format("CustomLink[{},{}]", typeName(m_type),
                       m_blob ? basics::string::toHex(*m_blob) : std::string());
}

std::int32_t CustomLink::getServerId() const
{
    throw util::UnsupportedOperationException("CustomLink doesn't provide a server ID");
}

std::uint64_t CustomLink::getHash() const noexcept
{
    if (!m_blob) {
        return 0;
    }
    return basics::hash::murmurHash64A(m_blob->data(), m_blob->size(), basics::hash::MURMUR_SEED);
}

basics::string::EncodedString CustomLink::toString() const
{
    UTIL_ASSERT_TEXT(m_blob != nullptr && !m_blob->empty(), "blob!=nullptr && blob->length()>0");
    return basics::string::EncodedString(basics::string::toHex(*m_blob), util::ccsid::ASCII7);
}

std::string CustomLink::toTagText(std::uint32_t /*options*/, int /*form*/) const
{
    return {};
}

Link::SerializedBlobData CustomLink::toBlob(std::uint32_t maxSize) const
{
    UTIL_ASSERT_TEXT(m_blob != nullptr, "blob!=nullptr");
    SerializedBlobData blob;
    if (m_blob->size() <= maxSize) {
        blob.bytes = *m_blob;
    }
    return blob;
}

std::string CustomLink::toShortString() const
{
    return toDebugString();
}

} // namespace correlation
