#pragma once

#include <util/detail/SpinLockSynchronizedVariable.h>

#include <cstdint>
#include <optional>
#include <string>

struct Protocols__Messages__Configuration__AgentPathSamplingConfiguration;

namespace agent::configuration {

/// The agent path-sampling configuration the server delivers: its revision and, when the server
/// sets one, the adaptive-sampling root-path threshold. Readers on any thread get the two values
/// as one pair (one spin word guards both). Copyable, but not for sharing between processes
/// (see SharedAgentPathSamplingConfiguration).
class AgentPathSamplingConfiguration {
public:
    using Message = Protocols__Messages__Configuration__AgentPathSamplingConfiguration;

    struct Values {
        std::int64_t revision = 0;
        std::optional<std::int64_t> adaptiveSamplingRootPathThreshold;
    };

    AgentPathSamplingConfiguration() noexcept : m_values(Values{}) {}
    AgentPathSamplingConfiguration(
        std::int64_t revision,
        std::optional<std::int64_t> adaptiveSamplingRootPathThreshold) noexcept
        : m_values(Values{revision, adaptiveSamplingRootPathThreshold})
    {
    }
    AgentPathSamplingConfiguration(const AgentPathSamplingConfiguration& other) noexcept
        : m_values(other.read())
    {
    }
    /// Holds at most one lock at a time; assigning a holder to itself changes nothing.
    AgentPathSamplingConfiguration& operator=(const AgentPathSamplingConfiguration& other) noexcept
    {
        m_values.exchange(other.read());
        return *this;
    }

    std::int64_t getRevision() const noexcept { return read().revision; }
    std::optional<std::int64_t> getAdaptiveSamplingRootPathThreshold() const noexcept
    {
        return read().adaptiveSamplingRootPathThreshold;
    }
    /// Both values as one pair.
    Values read() const noexcept { return m_values.get(); }

    /// Takes the revision as stored (an absent one reads 0); the threshold is always present
    /// afterwards: the message's value when marked present, else 0.
    void update(const Message& message) noexcept;

    /// Writes the message's wire encoding to the path, replacing the file whole with mode 0644.
    /// Throws util::AprException naming the file, or util::IllegalStateException on a short
    /// write; the old file then stays as it was.
    static void writeToFile(const std::string& path, const Message& message);

    /// Reads a file written by writeToFile and applies it with update. Throws
    /// std::runtime_error when the file cannot be read and util::AssertionErrorException
    /// "Failed to parse AgentPathSamplingConfiguration." when its bytes are no such message; the
    /// holder is then unchanged.
    void readFromFile(const std::string& path);

private:
    util::detail::SpinLockSynchronizedVariable<Values> m_values;
};

} // namespace agent::configuration
