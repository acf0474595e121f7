/*
 * Narrows the shared ZemboLink code to one tag generation: the static readers hand the number 3
 * and their input to its parsers, and the constructor fixes the link type and word count.
 */
#pragma once

#include <correlation/linking/ZemboLink.h>

namespace correlation {

/// The agent's third-generation tag (fw3, link type 3): the fw2 ids and the path-info word.
class ZemboV3Link : public ZemboLink {
public:
    static std::unique_ptr<ZemboV3Link> create(const OutgoingTagIds& ids, std::int32_t linkIdWord,
                                               std::int32_t pathInfo);

    static std::unique_ptr<Link> fromHeaderText(std::int32_t tenantId, std::int32_t clusterId,
                                                const char* text)
    {
        return parseHeader(3, tenantId, clusterId, text);
    }
    static std::unique_ptr<Link> fromTraceStateValue(std::int32_t tenantId, std::int32_t clusterId,
                                                     std::string_view value)
    {
        return parseTraceState(3, tenantId, clusterId, value);
    }
    static std::unique_ptr<Link> fromBinary(std::int32_t tenantId, std::int32_t clusterId,
                                            const std::uint8_t* data, std::size_t size)
    {
        return parseBinary(3, tenantId, clusterId, data, size);
    }

    // PATH_INFO is index 7, so a block that includes it has eight words; with a count of 7 the
    // base's getPathInfo would return -1.
    explicit ZemboV3Link(const IdBlock& ids) noexcept : ZemboLink(TYPE_FW3, ids, 8) {}

    // Only the id block goes into the copy; any other state starts as the constructor leaves it.
    std::unique_ptr<Link> clone() const override { return std::make_unique<ZemboV3Link>(m_ids); }

protected:
    const char* name() const noexcept override { return "VostrelanV3Link"; }
};

} // namespace correlation
