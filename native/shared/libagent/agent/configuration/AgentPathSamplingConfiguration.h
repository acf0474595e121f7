#pragma once

#include <cstdint>
#include <optional>

namespace agent::configuration {

/// The agent path-sampling configuration the server delivers: its revision and, when the server
/// sets one, the adaptive-sampling root-path threshold. Readers on any thread get the two values
/// as one pair (one spin word guards both). Copyable, but not for sharing between processes
/// (see SharedAgentPathSamplingConfiguration).
class AgentPathSamplingConfiguration {
public:
    AgentPathSamplingConfiguration() noexcept = default;
    AgentPathSamplingConfiguration(std::int64_t revision,
                                   std::optional<std::int64_t> adaptiveSamplingRootPathThreshold)
        noexcept
        : m_revision(revision), m_threshold(adaptiveSamplingRootPathThreshold)
    {
    }
    AgentPathSamplingConfiguration(const AgentPathSamplingConfiguration& other) noexcept;
    /// Holds at most one lock at a time; assigning a holder to itself changes nothing.
    AgentPathSamplingConfiguration&
    operator=(const AgentPathSamplingConfiguration& other) noexcept;

    std::int64_t getRevision() const noexcept;
    std::optional<std::int64_t> getAdaptiveSamplingRootPathThreshold() const noexcept;

    struct Values {
        std::int64_t revision;
        std::optional<std::int64_t> adaptiveSamplingRootPathThreshold;
    };
    /// Both values as one pair.
    Values read() const noexcept;

private:
    void store(const Values& values) noexcept;

    mutable std::int32_t m_lock = 0;
    std::int64_t m_revision = 0;
    std::optional<std::int64_t> m_threshold;
};

} // namespace agent::configuration
