#pragma once

#include <agent/detail/AgentStateWord.h>

#include <cstdint>

namespace agent::multiprocess {

class SharedMemoryManager;

/// The agent state word of a process group: the named object "SharedAgentState" of the group's
/// shared-memory segment, so that a flag one process sets is seen by every other.
class SharedAgentState final : public detail::AgentStateWord {
public:
    /// The shared record; zero when the segment creates it.
    struct S {
        std::uint32_t word;
    };

    static constexpr const char* OBJECT_NAME = "SharedAgentState";

    /// Finds or creates the shared word, then marks this process's agent active and clears
    /// deactivated, uninstalled and disabled; a changed host id keeps its shared value. Throws
    /// what the segment throws when it cannot hold the object.
    explicit SharedAgentState(SharedMemoryManager& memory);

    SharedAgentState(const SharedAgentState&) = delete;
    SharedAgentState& operator=(const SharedAgentState&) = delete;
};

} // namespace agent::multiprocess
