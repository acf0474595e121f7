#pragma once

#include <cstdint>

namespace util::thread {

/// How the agent's own threads are scheduled beside the application's. They run the agent's
/// bursts (serialising, sending, sampling); the application's threads that wake meanwhile
/// should get the CPU first, not wait for the burst to end.
///
/// - sliceMicros: the time slice asked of the fair scheduler. A thread woken with a shorter
///   slice than the running one preempts it at once, so a slice longer than the application
///   threads' lets them in at their wake-up. 0: twice the starting thread's slice; negative:
///   leave the slice alone. Kernels without per-thread slices ignore it.
/// - niceIncrement: added to the nice value of the application thread that started the agent
///   thread (at most 19); 0 keeps it. A lower weight does not shorten a wait at wake-up (the
///   running thread keeps its slice whatever its weight); it only shrinks the agent's share of
///   a full CPU, and with it how fast its queues drain there. So none by default.
///
/// Threads started by agent threads count from the same application thread, so the values
/// never add up; threads that agent threads start without this class inherit theirs.
struct AgentThreadScheduling {
    std::int32_t niceIncrement = 0;
    std::int32_t sliceMicros = 0;
};

/// The values for agent threads that start from now on (process-wide; already running threads
/// keep theirs, as raising a nice value cannot be undone without privileges).
void setAgentThreadScheduling(AgentThreadScheduling scheduling) noexcept;
AgentThreadScheduling getAgentThreadScheduling() noexcept;

/// What an agent thread's scheduling counts from: the nice value and slice of the thread
/// that starts it, or, when that is itself an agent thread, the values it counted from.
struct SchedulingBase {
    int nice = 0;
    std::uint64_t sliceNanos = 0; // 0: not known (a kernel without per-thread slices)
};

/// Taken in the starting thread.
SchedulingBase currentSchedulingBase() noexcept;

/// Applies the values to the calling thread, a new agent thread, counted from `base`, and
/// marks it as an agent thread. A refusal of the system is ignored: the thread runs as it
/// was. Returns whether everything asked was applied.
bool applyAgentThreadScheduling(const SchedulingBase& base,
                                const AgentThreadScheduling& scheduling) noexcept;

} // namespace util::thread
