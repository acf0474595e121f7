#pragma once

#include <agent/AgentMonitoringMode.h>

#include <cstdint>
#include <optional>
#include <string>

struct Protocols__Messages__Configuration__AgentMonitoringConfiguration;

namespace agent::configuration {

/// The agent monitoring configuration the server delivers: its revision and, when the server
/// assigns one, the monitoring mode. Readers on any thread get the two values as one pair (one
/// spin word guards both); a read copies a few bytes and makes no system call while the word is
/// free. Copyable, but not for sharing between processes (see SharedAgentMonitoringConfiguration).
class AgentMonitoringConfiguration {
public:
    using Message = Protocols__Messages__Configuration__AgentMonitoringConfiguration;

    AgentMonitoringConfiguration() noexcept = default;
    AgentMonitoringConfiguration(std::int64_t revision,
                                 std::optional<AgentMonitoringMode> mode) noexcept
        : m_revision(revision), m_mode(mode)
    {
    }
    AgentMonitoringConfiguration(const AgentMonitoringConfiguration& other) noexcept;
    /// Holds at most one lock at a time (the source's, then this one's), so two holders
    /// assigned to each other never deadlock; assigning a holder to itself changes nothing.
    AgentMonitoringConfiguration& operator=(const AgentMonitoringConfiguration& other) noexcept;

    std::int64_t getRevision() const noexcept;
    std::optional<AgentMonitoringMode> getAgentMonitoringMode() const noexcept;

    /// Takes the revision as stored (an absent one reads 0) and the mode only when the message
    /// marks it present: a message without mode clears the one held.
    void update(const Message& message) noexcept;

    /// Writes the message's wire encoding to the path, replacing the file whole (a temporary
    /// file renamed over it) with mode 0644. Throws util::AprException naming the file, or
    /// util::IllegalStateException on a short write; the old file then stays as it was.
    static void writeToFile(const std::string& path, const Message& message);

    /// Reads a file written by writeToFile and applies it with update. Throws
    /// std::runtime_error when the file cannot be read and util::AssertionErrorException
    /// "Failed to parse AgentMonitoringConfiguration." when its bytes are no such message; the
    /// holder is then unchanged.
    void readFromFile(const std::string& path);

private:
    struct Values {
        std::int64_t revision;
        std::optional<AgentMonitoringMode> mode;
    };
    Values read() const noexcept;
    void store(const Values& values) noexcept;

    mutable std::int32_t m_lock = 0;
    std::int64_t m_revision = 0;
    std::optional<AgentMonitoringMode> m_mode;
};

} // namespace agent::configuration
