#pragma once

#include <correlation/linking/Link.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace correlation {

/// The tag a mobile application's monitoring sends with its requests ("MT_3..."). The text is
/// kept as it came and reported as the parent of the sub-path; it gives no outgoing tags.
class MobileV3 : public Link {
public:
    /// Null for encoding 0, a text shorter than 18 characters, one not beginning "MT_3" or one
    /// ending "_0".
    static std::unique_ptr<MobileV3> create(std::string_view text, std::uint16_t encoding);

    MobileV3(std::string text, std::uint16_t encoding);

    const std::string& text() const noexcept { return m_text.text(); }

    std::unique_ptr<Link> clone() const override;
    std::string toDebugString() const override;
    std::int32_t getServerId() const override { return m_serverId; }
    std::uint64_t getHash() const noexcept override;
    basics::string::EncodedString toString() const override { return m_text; }
    std::string toTagText(std::uint32_t options, int form) const override;
    SerializedBlobData toBlob(std::uint32_t maxSize) const override;
    /// The same text as toDebugString.
    std::string toLogString() const override { return toDebugString(); }
    std::string toShortString() const override;
    /// The tag id part of the text (empty when the text has none).
    std::optional<std::string_view> getMobileTag() const noexcept override
    {
        return std::string_view(m_mobileTag);
    }
    /// The text with its encoding (field 24; the encoding only when it is not UTF-8).
    // The link node of this kind carries nothing of it.
    using Link::fillProtostream;
    void fillProtostream(
        protostream::protocols::messages::SubPathMetaDataMessageEncoder& meta) const override;

private:
    basics::string::EncodedString m_text;
    std::int32_t m_serverId = 0;
    std::string m_mobileTag;
};

} // namespace correlation
