#pragma once

#include <correlation/linking/Link.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

namespace agent::communication {
class AgentId64;
}

namespace correlation {

/// The links whose tags calls inside a path that is not traced carry: one per tag version,
/// made from the agent id on first use (tag id -2 as link id word: ignored).
class IgnoredLinks {
public:
    IgnoredLinks(const agent::communication::AgentId64& agentId, std::int32_t tenantId) noexcept
        : m_agentId(agentId), m_tenantId(tenantId)
    {
    }

    /// fw3 for version 3, ra4 for 4, fw2 otherwise. Throws util::BaseException "Agent ID not
    /// yet initialized" while the agent id cannot be had; the next call tries again.
    std::shared_ptr<Link> getIgnoredLink(int tagVersion);

    /// Forgets the links (a forked child builds its own).
    void reset();

private:
    const agent::communication::AgentId64& m_agentId;
    const std::int32_t m_tenantId;
    std::mutex m_mutex;
    bool m_built = false;
    std::array<std::shared_ptr<Link>, 3> m_links; // fw2, fw3, ra4
};

} // namespace correlation
