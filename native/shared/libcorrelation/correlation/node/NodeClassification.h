#pragma once

// Small classifications of nodes that the node texts and the span export read: the names of
// the node types and the choice of a node's span kind among the sources that propose one.

#include <cstdint>

namespace correlation {

/// The name of a node type; "Unknown" for a type without one.
const char* getNodeTypeName(std::uint32_t nodeType) noexcept;

/// A node's span kind and the priority of the source that chose it. A proposal replaces the
/// choice only with a higher priority, so an explicit kind (5) beats every attachment and only
/// a link node's kind (6) beats an explicit one.
struct SpanKindChoice {
    static constexpr std::uint8_t PRIORITY_NONE = 0;
    static constexpr std::uint8_t PRIORITY_FAAS_INVOCATION = 1;
    static constexpr std::uint8_t PRIORITY_OTHER_ATTACHMENT = 2;
    static constexpr std::uint8_t PRIORITY_REMOTE_CALL_CLIENT = 3;
    static constexpr std::uint8_t PRIORITY_MESSAGING_CLIENT = 4;
    static constexpr std::uint8_t PRIORITY_EXPLICIT = 5;
    static constexpr std::uint8_t PRIORITY_LINK = 6;
    static constexpr std::int32_t KIND_LINK = 6;

    std::int32_t kind = 0; // 0: none chosen, which the span export turns into internal
    std::uint8_t priority = PRIORITY_NONE;

    /// True when the proposal was taken.
    bool choose(std::int32_t proposedKind, std::uint8_t proposedPriority) noexcept
    {
        if (proposedPriority <= priority) {
            return false;
        }
        kind = proposedKind;
        priority = proposedPriority;
        return true;
    }

    /// The priority an attachment of the type proposes its kind with.
    static std::uint8_t attachmentPriority(std::uint32_t attachmentTypeId) noexcept;

    /// An attachment's proposal: nothing once the kind is explicit or a link's, nothing for an
    /// attachment without a kind (0). The attachment's kind is asked only when it may count.
    template <typename SpanKindOfAttachment>
    bool chooseFromAttachment(std::uint32_t attachmentTypeId,
                              SpanKindOfAttachment&& spanKindOfAttachment)
    {
        if (priority >= PRIORITY_EXPLICIT) {
            return false;
        }
        const std::int32_t proposed = spanKindOfAttachment();
        return proposed != 0 && choose(proposed, attachmentPriority(attachmentTypeId));
    }
};

} // namespace correlation
