#pragma once

#include <cstdint>
#include <vector>

namespace agent::serveridlogic {

/// Picks one server id of a non-empty list.
class IRandomPicker {
public:
    virtual ~IRandomPicker() = default;
    virtual std::int32_t pick(const std::vector<std::int32_t>& serverIds) = 0;
};

} // namespace agent::serveridlogic
