#pragma once

#include <agent/module/Module.h>

namespace agent::module {

/// Keeps the agents that run inside this agent's process and reports them with its heartbeats. So
/// far the agent only holds it in its place among the built-in modules; its work arrives with its
/// own part of the agent.
class SubAgentRegistryModule final : public Module {
public:
    void init(IAgentModule* /*agent*/) override {}
};

} // namespace agent::module
