#pragma once

#include <correlation/linking/Link.h>

#include <cstdint>
#include <memory>
#include <string>

namespace correlation {

/// The tag of another environment (or another tracer) carried through a path as it came: a text
/// with its CCSID, or bytes (CCSID 0). It carries no trace identity of its own.
class ForeignLink : public Link {
public:
    /// Null for a null or empty text or CCSID 0.
    static std::unique_ptr<ForeignLink> create(const char* text, std::uint16_t ccsid);
    static std::unique_ptr<ForeignLink> create(std::string text, std::uint16_t ccsid);
    /// A byte tag; null for null bytes or length 0.
    static std::unique_ptr<ForeignLink> create(const std::uint8_t* bytes, std::size_t length);

    ForeignLink(std::string tag, std::uint16_t ccsid) noexcept;

    const std::string& tag() const noexcept { return m_tag; }
    std::uint16_t ccsid() const noexcept { return m_ccsid; }

    std::unique_ptr<Link> clone() const override;
    std::string toDebugString() const override;
    /// Throws util::UnsupportedOperationException.
    std::int32_t getServerId() const override;
    std::uint64_t getHash() const noexcept override;
    basics::string::EncodedString toString() const override;
    std::string toTagText(std::uint32_t options, int form) const override;
    /// A tag of the agent's own text forms of another environment.
    bool isVendorTag() const noexcept override;
    /// A byte tag's copy when it fits; nothing otherwise.
    SerializedBlobData toBlob(std::uint32_t maxSize) const override;
    /// The same text as toDebugString.
    std::string toLogString() const override { return toDebugString(); }
    std::string toShortString() const override;
    /// The tag as it came: bytes (field 22), or a text with its CCSID (field 21).
    // The link node of this kind carries nothing of it.
    using Link::fillProtostream;
    void fillProtostream(
        protostream::protocols::messages::SubPathMetaDataMessageEncoder& meta) const override;

private:
    std::string m_tag;
    std::uint16_t m_ccsid;
};

} // namespace correlation
