#pragma once

#include <cstdint>

namespace agent {

/// The agent's technology type; the numbers are shared with the server and the host's OS agent.
enum class AgentType : std::int32_t {
    UNKNOWN = 0,
    JAVA = 1,
    /// The host's operating-system agent.
    OS = 4,
    Z = 7,
    REMOTE_PLUGIN = 20,
    PYTHON = 21,
    DUMPPROC = 22,
    LAST = 27,
};

/// Whether agents of the type run inside an application process (code modules).
bool isCodeModule(AgentType type) noexcept;

/// Whether an agent of the type may ask the server for a standalone configuration: every type
/// up to 26 but os (4), loganalytics (13), plugin (14), updater (18) and support (25).
bool isStandaloneCapableAgentType(AgentType type) noexcept;

/// The type's name ("python"); null for a number without one.
const char* getAgentTypeName(AgentType type) noexcept;

} // namespace agent
