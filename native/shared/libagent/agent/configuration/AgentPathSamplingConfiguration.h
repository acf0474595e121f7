#pragma once

#include <util/detail/SpinLockSynchronizedVariable.h>

#include <cstdint>
#include <optional>

namespace agent::configuration {

/// The agent path-sampling configuration the server delivers: its revision and, when the server
/// sets one, the adaptive-sampling root-path threshold. Readers on any thread get the two values
/// as one pair (one spin word guards both). Copyable, but not for sharing between processes
/// (see SharedAgentPathSamplingConfiguration).
class AgentPathSamplingConfiguration {
public:
    struct Values {
        std::int64_t revision = 0;
        std::optional<std::int64_t> adaptiveSamplingRootPathThreshold;
    };

    AgentPathSamplingConfiguration() noexcept : m_values(Values{}) {}
    AgentPathSamplingConfiguration(std::int64_t revision,
                                   std::optional<std::int64_t> adaptiveSamplingRootPathThreshold)
        noexcept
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

private:
    util::detail::SpinLockSynchronizedVariable<Values> m_values;
};

} // namespace agent::configuration
