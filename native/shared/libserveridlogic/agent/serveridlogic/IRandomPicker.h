#pragma once

#include <cstdint>
#include <span>

namespace agent::serveridlogic {

/// Picks one server id of a non-empty list.
class IRandomPicker {
public:
    virtual ~IRandomPicker() = default;
    virtual std::int32_t pick(std::span<const std::int32_t> serverIds) = 0;
};

} // namespace agent::serveridlogic
