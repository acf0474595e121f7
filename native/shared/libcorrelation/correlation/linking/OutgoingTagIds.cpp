#include <correlation/linking/OutgoingTagIds.h>

namespace correlation {

std::pair<Link::TagDepthInfo, std::int32_t>
deriveOutgoingTagIds(bool enabled, const ZemboLinkBase::OutgoingTagIds& ids,
                     const Link::TagDepthInfo& incoming, std::int32_t incomingTagFlags) noexcept
{
    if (!enabled) {
        return {Link::TagDepthInfo{0, 0xFFFFFFFFu, -1}, 0};
    }
    Link::TagDepthInfo depth;
    depth.tagDepth = incoming.tagDepth < 0 ? 1 : incoming.tagDepth + 1;
    depth.entryAgentId = incoming.entryAgentId == 0xFFFFFFFFu
                             ? static_cast<std::uint32_t>(ids.agentId)
                             : incoming.entryAgentId;
    depth.entryTagId = incoming.entryTagId <= 0 ? ids.tagId : incoming.entryTagId;
    return {depth, incomingTagFlags};
}

} // namespace correlation
