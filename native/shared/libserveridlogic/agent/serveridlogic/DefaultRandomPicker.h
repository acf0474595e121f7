#pragma once

#include <agent/serveridlogic/IRandomPicker.h>

namespace agent::serveridlogic {

/// Uniformly at random, from a generator of the calling thread.
class DefaultRandomPicker final : public IRandomPicker {
public:
    std::int32_t pick(std::span<const std::int32_t> serverIds) override;
};

} // namespace agent::serveridlogic
