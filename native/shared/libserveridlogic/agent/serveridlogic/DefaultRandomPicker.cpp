#include <agent/serveridlogic/DefaultRandomPicker.h>

#include <random>

namespace agent::serveridlogic {

std::int32_t DefaultRandomPicker::pick(std::span<const std::int32_t> serverIds)
{
    if (serverIds.empty()) {
        return 0;
    }
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> distribution(0, serverIds.size() - 1);
    return serverIds[distribution(generator)];
}

} // namespace agent::serveridlogic
