#pragma once

#include <agent/module/Module.h>

struct ProcessGroupIdResult;

namespace agent::module {

/// The module that reports the host's OS information to the server in a process that monitors
/// the whole host. So far it keeps the process-group result it reports for; the message and
/// its periodic task come with the OS information work.
class OsiInfoModule final : public Module {
public:
    explicit OsiInfoModule(const ::ProcessGroupIdResult* processGroupIdResult)
        : m_processGroupIdResult(processGroupIdResult)
    {
    }

    void init(IAgentModule* /*agent*/) override {}

    const ::ProcessGroupIdResult* getProcessGroupIdResult() const noexcept
    {
        return m_processGroupIdResult;
    }

private:
    const ::ProcessGroupIdResult* m_processGroupIdResult;
};

} // namespace agent::module
