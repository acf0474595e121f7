#pragma once

#include <mutex>

namespace agent {

class Agent;

namespace agentlist {

/// Takes `agent` out of the list the process's fork handlers walk; waits for a fork in progress
/// to finish its handlers. Once out, no fork handler touches the agent: called first in each
/// agent class's destructor (the derived parts go before the base's). Idempotent.
void leave(const Agent* agent) noexcept;

/// Holds the fork handlers off (the list's mutex, which a fork holds from its preparation to
/// its end in both processes): a shutdown takes a part the handlers use out of the agent under
/// it, so that a fork sees the part whole or not at all; the part is destroyed afterwards,
/// without it. Nothing that logs or waits for another thread may run under it.
[[nodiscard]] std::unique_lock<std::mutex> holdForkHandlers();

} // namespace agentlist
} // namespace agent
