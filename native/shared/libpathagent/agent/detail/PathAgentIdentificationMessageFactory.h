#pragma once

#include <agent/StandardIdentificationMessageFactory.h>

namespace agent::detail {

class AgentMonitoringModeManager;

/// The path agent's identification: the plain agent's, and the monitoring mode once the mode
/// manager has settled one, so that the server learns what this agent is allowed to do. The
/// agent and the manager must outlive the factory.
class PathAgentIdentificationMessageFactory : public StandardIdentificationMessageFactory {
public:
    PathAgentIdentificationMessageFactory(IAgentModule& agent,
                                          const AgentMonitoringModeManager& modeManager) noexcept
        : StandardIdentificationMessageFactory(agent), m_modeManager(&modeManager)
    {
    }

    Protocols__Messages__Identification*
    createIdentification(communication::MessageAllocator& allocator) override;

private:
    const AgentMonitoringModeManager* m_modeManager;
};

} // namespace agent::detail
