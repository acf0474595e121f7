#pragma once

#include <array>
#include <cstdint>
#include <memory>

namespace correlation {

class Attachment;

/// The attachments of one node, at most eight, in the order they were added; guarded by the
/// node's spin word.
class NodeAttachments {
public:
    static constexpr std::size_t CAPACITY = 8;

    /// The slot the attachment took, or -1 for a null attachment or a full table.
    int insert(std::shared_ptr<Attachment> attachment, std::int32_t type);
    /// The first attachment of the type, or null.
    std::shared_ptr<Attachment> findByType(std::int32_t type) const;
    /// Puts the attachment into the slot of its type and hands the one it held back through
    /// `attachment` (so the caller releases it outside the node lock); false, and nothing
    /// changed, when there is none.
    bool replace(std::int32_t type, std::shared_ptr<Attachment>& attachment);

    /// Empties the first entry of the type (its type becomes 0; the count stays) and hands its
    /// attachment back, so that the caller releases it outside the node lock; null when none.
    std::shared_ptr<Attachment> remove(std::int32_t type);
    std::uint8_t count() const noexcept { return m_count; }
    const std::shared_ptr<Attachment>& at(std::size_t slot) const { return m_attachments[slot]; }
    std::int32_t typeAt(std::size_t slot) const { return m_types[slot]; }
    std::int8_t webRequestIndex() const noexcept { return m_webRequestIndex; }
    std::int8_t sqlIndex() const noexcept { return m_sqlIndex; }
    std::int8_t connectionPoolIndex() const noexcept { return m_connectionPoolIndex; }

private:
    std::array<std::uint16_t, CAPACITY> m_types{};
    std::array<std::shared_ptr<Attachment>, CAPACITY> m_attachments;
    std::uint8_t m_count = 0;
    std::int8_t m_webRequestIndex = -1;
    std::int8_t m_sqlIndex = -1;
    std::int8_t m_connectionPoolIndex = -1;
};

} // namespace correlation
