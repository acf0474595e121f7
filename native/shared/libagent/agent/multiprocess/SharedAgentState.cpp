/*
 * Binds the agent state word to a record in the group's shared segment and resets its lifecycle
 * flags on construction.
 */
#include <agent/multiprocess/SharedAgentState.h>

#include <agent/multiprocess/SharedMemoryManager.h>

namespace agent::multiprocess {

SharedAgentState::SharedAgentState(SharedMemoryManager& memory)
    : AgentStateWord(&memory.findOrConstruct<S>(OBJECT_NAME)->word)
{
    change(FLAG_ACTIVE, true);
    change(FLAG_DEACTIVATED | FLAG_UNINSTALLED | FLAG_DISABLED, false);
}

} // namespace agent::multiprocess
