#pragma once

#include <agent/module/Module.h>
#include <agent/module/SubAgentRegistryImpl.h>

namespace agent::module {

/// Keeps the agents that run inside this agent's process (its registry), whose heartbeats the
/// periodic message centre sends with the agent's own.
class SubAgentRegistryModule final : public Module {
public:
    void init(IAgentModule* agent) override { m_registry.init(agent); }
    void shutdown(IAgentModule* /*agent*/) override { m_registry.releaseDebugLog(); }

    SubAgentRegistryImpl& getRegistry() noexcept { return m_registry; }

private:
    SubAgentRegistryImpl m_registry;
};

} // namespace agent::module
