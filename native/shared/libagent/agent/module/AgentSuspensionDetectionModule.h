#pragma once

#include <agent/module/Module.h>

namespace agent::module {

/// Notices when the process was suspended (a stopped container, a frozen virtual machine) and tells
/// the server. So far the agent only holds it in its place among the built-in modules; its work
/// arrives with its own part of the agent.
class AgentSuspensionDetectionModule final : public Module {
public:
    void init(IAgentModule* /*agent*/) override {}
};

} // namespace agent::module
