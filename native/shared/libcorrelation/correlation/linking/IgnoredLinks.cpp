#include <correlation/linking/IgnoredLinks.h>

#include <correlation/linking/ZemboLink.h>
#include <correlation/linking/ZemboV3Link.h>
#include <correlation/linking/ZemboV4Link.h>
#include <correlation/subpath/TraceCaptureReason.h>

#include <agent/communication/AgentId64.h>

namespace correlation {

std::shared_ptr<Link> IgnoredLinks::getIgnoredLink(int tagVersion)
{
    std::lock_guard lock(m_mutex);
    if (!m_built) {
        ZemboLinkBase::OutgoingTagIds ids;
        ids.agentId = m_agentId.get();
        ids.tenantId = m_tenantId;
        constexpr std::int32_t IGNORED_WORD = -2;
        m_links[0] = ZemboLink::create(ids, IGNORED_WORD);
        m_links[1] = ZemboV3Link::create(ids, IGNORED_WORD, 1);
        m_links[2] = ZemboV4Link::create(ids, IGNORED_WORD, 1, Link::TagDepthInfo{}, 0, nullptr,
                                         std::nullopt, std::nullopt,
                                         TraceCaptureReason::fromFlags(1).bytes());
        m_built = true;
    }
    return m_links[tagVersion == 3 ? 1 : tagVersion == 4 ? 2 : 0];
}

void IgnoredLinks::reset()
{
    std::lock_guard lock(m_mutex);
    m_links = {};
    m_built = false;
}

} // namespace correlation
