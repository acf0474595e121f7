#pragma once

#include <agent/module/Module.h>

namespace agent::module {

/// Builds and uploads the support archive when the server asks for one. So far the agent only holds
/// it in its place among the built-in modules; its work arrives with its own part of the agent.
class SupportArchiveUploadModule final : public Module {
public:
    void init(IAgentModule* /*agent*/) override {}
};

} // namespace agent::module
