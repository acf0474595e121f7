#pragma once

#include <agent/module/Module.h>

namespace agent::module {

/// Uploads files that the server asks for in chunks. So far the agent only holds it in its place
/// among the built-in modules; its work arrives with its own part of the agent.
class FileUploadModule final : public Module {
public:
    void init(IAgentModule* /*agent*/) override {}
};

} // namespace agent::module
