#pragma once

#include <cstdint>

namespace correlation {

/// What one sending cycle is to do: a set of bit flags.
struct SendState {
    /// Finished paths; also the adaptive-sampling and the statistics cycle.
    static constexpr std::uint32_t FINISHED = 0x1;
    /// Running paths as updates, then the clean-up of sub-path contexts.
    static constexpr std::uint32_t UPDATED = 0x2;
    /// Running paths as updates (when UPDATED is not set), then the context clean-up.
    static constexpr std::uint32_t V2_UPDATED = 0x4;
    /// Every processing main path is finalized first; running paths are processed.
    static constexpr std::uint32_t ENFORCE_FINALIZE_ALL_MAIN = 0x8;
    /// Finalizable main paths leave their slots first.
    static constexpr std::uint32_t FINALIZE_ALL_FINALIZABLE_MAIN = 0x10;
    /// Finished paths are sent without their send delay.
    static constexpr std::uint32_t IGNORE_DELAY = 0x100;
    /// Every path is dropped without anything being written.
    static constexpr std::uint32_t DELETE_WITHOUT_PROCESSING = 0x10000;

    std::uint32_t bits = 0;

    constexpr bool has(std::uint32_t flag) const noexcept { return (bits & flag) != 0; }
};

} // namespace correlation
