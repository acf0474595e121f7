#pragma once

#include <correlation/linking/Link.h>

#include <cstdint>
#include <memory>
#include <string>

namespace correlation {

/// A correlation tag a sensor hands in as opaque bytes, with a custom link type. The bytes are
/// never interpreted: they become the parent of the sub-path, a dispatching attribute, and the
/// forwarded blob of outgoing ra4 tags (there with the type byte in front: the typed blob).
class CustomLink : public Link {
public:
    enum CustomLinkType : std::int8_t {
        GENERIC = 0,
        IBMMQ = 1,
        IBMMQ_IMS_IGNORE_QNAME = 2,
    };

    /// Null for null data or length 0.
    static std::unique_ptr<CustomLink> create(std::int8_t type, const std::uint8_t* data,
                                              std::size_t length);
    /// "GENERIC", "IBMMQ", "IBMMQ_IMS_IGNORE_QNAME" or "NOTYPE".
    static const char* typeName(std::int8_t type) noexcept;

    CustomLink(std::int8_t type, std::shared_ptr<const std::string> blob);

    std::int8_t getCustomLinkType() const noexcept override { return m_type; }
    /// The type byte followed by the blob.
    std::shared_ptr<const std::string> getTypedCustomBlob() const override { return m_typedBlob; }
    /// Appends the blob as a dispatching attribute under the key the custom type maps `key`
    /// to; throws util::BaseException (appending nothing) for an outgoing IMS tag.
    void addTo(DispatchingAttributeKey key,
               agent::communication::SendContext& context) const override;

    std::unique_ptr<Link> clone() const override;
    std::string toDebugString() const override;
    /// Throws util::UnsupportedOperationException.
    std::int32_t getServerId() const override;
    std::uint64_t getHash() const noexcept override;
    std::shared_ptr<const std::string> getPayloadBlob() const override { return m_blob; }
    /// The blob in lower-case hexadecimal.
    basics::string::EncodedString toString() const override;
    std::string toTagText(std::uint32_t options, int form) const override;
    /// A copy of the blob when it fits; nothing otherwise.
    SerializedBlobData toBlob(std::uint32_t maxSize) const override;
    /// The same text as toDebugString.
    std::string toLogString() const override { return toDebugString(); }
    std::string toShortString() const override;
    /// The blob (field 8) and its custom type (field 23).
    void fillProtostream(
        protostream::protocols::messages::SubPathMetaDataMessageEncoder& meta) const override;
    /// The blob (field 12) and its custom type (field 74), whatever the version.
    void fillProtostream(LinkNodeVersion version,
                         protostream::protocols::messages::NodeMessageEncoder& node) const override;

private:
    std::shared_ptr<const std::string> m_blob;
    std::shared_ptr<const std::string> m_typedBlob;
    std::int8_t m_type;
};

} // namespace correlation
