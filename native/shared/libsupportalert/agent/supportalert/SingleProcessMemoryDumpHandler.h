#pragma once

#include <cstdint>
#include <memory>

namespace agent {
class Agent;
}

namespace agent::supportalert {

/// Ages, scans and reports the memory dumps of the agent's memory-dump directory, in the one
/// process (and thread) that holds the directory's inter-process lock
/// ("ZQ_SingleProcessMemoryDumpHandlerMutex.lock"); the others retry every cycle. A cycle runs
/// every sixth tick of the periodic message centre's event timer (DISPATCHER) or every period
/// on a thread "SingleProcessMemoryDumpHandler" of its own (THREAD).
class SingleProcessMemoryDumpHandler {
public:
    enum class Mode : std::int32_t { DISPATCHER = 0, THREAD = 1 };

    static constexpr std::uint64_t DEFAULT_PERIOD_US = 60000000;

    /// Requires the server protocol and a memory-dump path; the period is the THREAD mode's.
    SingleProcessMemoryDumpHandler(Agent& agent, Mode mode,
                                   std::uint64_t periodUs = DEFAULT_PERIOD_US);
    ~SingleProcessMemoryDumpHandler();
    SingleProcessMemoryDumpHandler(const SingleProcessMemoryDumpHandler&) = delete;
    SingleProcessMemoryDumpHandler& operator=(const SingleProcessMemoryDumpHandler&) = delete;

    class Impl;

    /// One cycle on the calling thread (what the timer runs).
    void runCycle();
    /// Releases the lock when the calling thread holds it (what the shutdown task runs).
    void shutdown();

private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace agent::supportalert
