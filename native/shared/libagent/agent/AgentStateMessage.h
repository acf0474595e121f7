#pragma once

// The container block of the periodic agent state event: the container's memory limit, use and
// working set, from what the operating-system interface could read.

#include <osapi/info/ContainerMemoryLimits.h>
#include <osapi/info/ContainerMemoryStats.h>
#include <util/Result.h>

#include <tl/expected.hpp>

struct Protocols__Messages__Configuration__AgentState;

namespace util {
class Log;
} // namespace util

namespace agent::communication {
class MessageAllocator;
} // namespace agent::communication

namespace agent {

class AgentStateMessage {
public:
    using Limits = tl::expected<osapi::info::ContainerMemoryLimits, util::Result>;
    using Stats = tl::expected<osapi::info::ContainerMemoryStats, util::Result>;

    /// Attaches containerMemory with the figures that are known and not 0 (nothing when both
    /// inputs are errors). Each kind of failure is logged at info level once per process.
    /// OutOfMessageBuffersException when the allocator has no room for the block.
    static void enrichByContainerMemory(util::Log* log,
                                        Protocols__Messages__Configuration__AgentState& event,
                                        communication::MessageAllocator& allocator,
                                        const Limits& limits, const Stats& stats);
};

} // namespace agent
