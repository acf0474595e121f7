#pragma once

#include <correlation/linking/ZemboLinkBase.h>

#include <cstdint>
#include <memory>
#include <string>

namespace correlation {

/// The agent's second-generation tag (fw2, link type 2): the fixed ids only. Header form
/// "FW2;" with six decimal fields, tracestate value "fw2;" with six hexadecimal fields, 28
/// big-endian bytes. The fw3 kind derives from it and adds the path-info word.
class ZemboLink : public ZemboLinkBase {
public:
    static std::unique_ptr<ZemboLink> create(const OutgoingTagIds& ids, std::int32_t linkIdWord);

    /// Null for another version or a tag that is not of this tenant and cluster; throws
    /// util::IllegalArgumentException for a malformed text.
    static std::unique_ptr<Link> fromHeaderText(std::int32_t tenantId, std::int32_t clusterId,
                                                const char* text);
    static std::unique_ptr<Link> fromTraceStateValue(std::int32_t tenantId, std::int32_t clusterId,
                                                     std::string_view value);
    static std::unique_ptr<Link> fromBinary(std::int32_t tenantId, std::int32_t clusterId,
                                            const std::uint8_t* data, std::size_t size);

    std::unique_ptr<Link> clone() const override;
    basics::string::EncodedString toString() const override;
    std::string toTagText(std::uint32_t options, int form) const override;
    SerializedBlobData toBlob(std::uint32_t maxSize) const override;

    explicit ZemboLink(const IdBlock& ids) noexcept : ZemboLink(TYPE_FW2, ids, 7) {}

protected:
    ZemboLink(std::uint8_t type, const IdBlock& ids, std::size_t words) noexcept
        : ZemboLinkBase(type, ids, words)
    {
    }
    const char* name() const noexcept override { return "VostrelanLink"; }

    // The parsers of fw2 and fw3, by version.
    static std::unique_ptr<Link> parseHeader(int version, std::int32_t tenantId,
                                             std::int32_t clusterId, const char* text);
    static std::unique_ptr<Link> parseTraceState(int version, std::int32_t tenantId,
                                                 std::int32_t clusterId, std::string_view value);
    static std::unique_ptr<Link> parseBinary(int version, std::int32_t tenantId,
                                             std::int32_t clusterId, const std::uint8_t* data,
                                             std::size_t size);
    static std::unique_ptr<Link> make(int version, const IdBlock& ids);
};

} // namespace correlation
