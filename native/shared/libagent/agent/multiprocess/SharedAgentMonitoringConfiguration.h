#pragma once

#include <util/InterprocessMutex.h>

#include <cstdint>

namespace agent::configuration {
class AgentMonitoringConfiguration;
}

namespace agent::multiprocess {

class SharedMemoryManager;

/// The agent monitoring configuration of a process group: the named object
/// "SharedAgentMonitoringConfiguration" of the group's segment, which the process that talks to
/// the server fills and the workers copy from when its revision moves.
class SharedAgentMonitoringConfiguration {
public:
    /// The shared record. Its revision is -1 until a value is stored.
    struct S {
        std::int64_t revision = -1;
        std::int32_t lock = 0;
        /// Held through a write section, so that a reader can tell a writer that is gone.
        util::InterprocessMutex writer;
        std::uint8_t hasMode = 0;
        std::int32_t agentMonitoringMode = 0;
    };

    static constexpr const char* OBJECT_NAME = "SharedAgentMonitoringConfiguration";

    /// Finds or creates the record. Throws what the segment throws when it has no room.
    explicit SharedAgentMonitoringConfiguration(SharedMemoryManager& memory);
    /// Over a record somewhere else (tests, or a caller that found it already).
    explicit SharedAgentMonitoringConfiguration(S* record) noexcept : m_record(record) {}

    SharedAgentMonitoringConfiguration(const SharedAgentMonitoringConfiguration&) = delete;
    SharedAgentMonitoringConfiguration&
    operator=(const SharedAgentMonitoringConfiguration&) = delete;

    /// True when a value was stored and its revision differs from the one given (a lower one
    /// counts too). Reads the revision without the lock.
    bool hasChanged(std::int64_t revision) const noexcept;
    /// Stores the holder's revision and mode under the record's write lock.
    void store(const configuration::AgentMonitoringConfiguration& source) noexcept;
    /// Copies the record under its read lock, then assigns the copy to the target. False,
    /// leaving the target alone, when nothing is stored.
    bool read(configuration::AgentMonitoringConfiguration& target) const noexcept;

private:
    S* m_record;
};

} // namespace agent::multiprocess
