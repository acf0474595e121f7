#pragma once

// Small classifications of nodes that the node texts and the span export read: the names of
// the node types and the choice of a node's span kind among the sources that propose one.

#include <correlation/attachments/Attachment.h>
#include <correlation/node/Node.h>

#include <cstdint>

namespace correlation {

/// The name of a node type; "Unknown" for a type without one.
const char* getNodeTypeName(std::uint32_t nodeType) noexcept;

/// The choice of a node's span kind: every source proposes a kind with a priority, and a
/// proposal replaces the node's choice only with a higher priority. So an explicit kind (5,
/// Node::setSpanKind) beats every attachment, and only a link node's kind (6) beats it.
namespace spankind {

inline constexpr std::uint8_t PRIORITY_NONE = 0;
inline constexpr std::uint8_t PRIORITY_FAAS_INVOCATION = 1;
inline constexpr std::uint8_t PRIORITY_OTHER_ATTACHMENT = 2;
inline constexpr std::uint8_t PRIORITY_REMOTE_CALL_CLIENT = 3;
inline constexpr std::uint8_t PRIORITY_MESSAGING_CLIENT = 4;
inline constexpr std::uint8_t PRIORITY_EXPLICIT = 5;
inline constexpr std::uint8_t PRIORITY_LINK = 6;
inline constexpr std::int32_t KIND_LINK = 6;

/// The priority an attachment of the type proposes its kind with.
std::uint8_t attachmentPriority(std::uint32_t attachmentTypeId) noexcept;

} // namespace spankind

/// True when the node took the proposal.
bool chooseSpanKind(Node& node, std::int32_t kind, std::uint8_t priority) noexcept;

/// An attachment's proposal: nothing once the kind is explicit or a link's, nothing for an
/// attachment without a kind (0). The attachment's kind is asked only when it may count.
template <typename SpanKindOfAttachment>
bool chooseSpanKindFromAttachment(Node& node, std::uint32_t attachmentTypeId,
                                  SpanKindOfAttachment&& spanKindOfAttachment)
{
    if (node.spanKindPriority() >= spankind::PRIORITY_EXPLICIT) {
        return false;
    }
    const std::int32_t proposed = spanKindOfAttachment();
    return proposed != 0 &&
           chooseSpanKind(node, proposed, spankind::attachmentPriority(attachmentTypeId));
}

/// An attachment's proposal, with the priority of its type; the attachments of a node are
/// offered in their order on the node.
bool chooseSpanKindFromAttachment(Node& node, const Attachment& attachment) noexcept;

} // namespace correlation
