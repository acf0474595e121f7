#pragma once

#include <correlation/linking/Link.h>
#include <correlation/linking/ZemboLinkBase.h>

#include <cstdint>
#include <utility>

namespace correlation {

/// The tag depth and tag flags an outgoing ra4 tag carries on from the incoming one: one level
/// deeper, the entry agent and tag ids of the trace's first hop (this agent and path when the
/// incoming tag had none). Not enabled: no depth (0, 0xFFFFFFFF, -1) and no flags.
std::pair<Link::TagDepthInfo, std::int32_t>
deriveOutgoingTagIds(bool enabled, const ZemboLinkBase::OutgoingTagIds& ids,
                     const Link::TagDepthInfo& incoming, std::int32_t incomingTagFlags) noexcept;

} // namespace correlation
