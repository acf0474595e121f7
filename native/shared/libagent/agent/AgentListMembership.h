#pragma once

namespace agent {

class Agent;

namespace agentlist {

/// Takes `agent` out of the list the process's fork handlers walk; waits for a fork in progress
/// to finish its handlers. Once out, no fork handler touches the agent: called before its
/// shutdown takes parts away and first in each agent class's destructor (the derived parts go
/// before the base's). Idempotent.
void leave(const Agent* agent) noexcept;

} // namespace agentlist
} // namespace agent
