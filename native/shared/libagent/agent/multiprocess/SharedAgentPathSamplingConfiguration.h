#pragma once

#include <agent/multiprocess/SteadyClock.h>

#include <util/InterprocessMutex.h>

#include <cstdint>

namespace agent::configuration {
class AgentPathSamplingConfiguration;
} // namespace agent::configuration

namespace agent::multiprocess {

/// The agent path-sampling configuration of a process group: the named object
/// "SharedAgentPathSamplingConfiguration" that the companion fills and the workers copy from
/// when its revision moves.
class SharedAgentPathSamplingConfiguration {
public:
    /// The shared record; the two threshold words hold the holder's optional threshold.
    struct S {
        std::int64_t revision = -1;
        std::int32_t lock = 0;
        util::InterprocessMutex writer;
        std::int64_t adaptiveSamplingRootPathThreshold = 0;
        std::int64_t hasAdaptiveSamplingRootPathThreshold = 0;
    };

    static constexpr const char* OBJECT_NAME = "SharedAgentPathSamplingConfiguration";

    explicit SharedAgentPathSamplingConfiguration(S* record, SteadyClock clock = {}) noexcept
        : m_record(record), m_clock(std::move(clock))
    {
    }

    SharedAgentPathSamplingConfiguration(const SharedAgentPathSamplingConfiguration&) = delete;
    SharedAgentPathSamplingConfiguration&
    operator=(const SharedAgentPathSamplingConfiguration&) = delete;

    bool hasChanged(std::int64_t revision) const noexcept;
    void store(const configuration::AgentPathSamplingConfiguration& source) noexcept;
    /// Copies the record under its read lock, then assigns the copy to the target. False,
    /// leaving the target alone, when nothing is stored.
    bool read(configuration::AgentPathSamplingConfiguration& target) const noexcept;

private:
    S* m_record;
    SteadyClock m_clock;
};

} // namespace agent::multiprocess
