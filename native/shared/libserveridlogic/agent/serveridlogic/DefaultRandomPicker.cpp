#include <agent/serveridlogic/DefaultRandomPicker.h>

#include <basics/random/Random.h>

#include <cstddef>

namespace agent::serveridlogic {

std::int32_t DefaultRandomPicker::pick(std::span<const std::int32_t> serverIds)
{
    if (serverIds.empty()) {
        return 0;
    }
    // The thread's shared generator: one of its own here (a random device read and a 2.5 KiB
    // state to seed) cost each new thread, and a server that runs every request on a thread of
    // its own paid it at each path's start.
    const std::ptrdiff_t index =
        basics::random::chooseIndex(static_cast<std::ptrdiff_t>(serverIds.size()));
    return serverIds[static_cast<std::size_t>(index)];
}

} // namespace agent::serveridlogic
