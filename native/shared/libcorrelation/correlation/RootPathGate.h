#pragma once

#include <correlation/sampling/SamplingCountdown.h>

#include <atomic>
#include <cstdint>

namespace correlation {

/// The global traffic management of root paths: of every 2^e root paths exactly one is
/// recorded, at a random place in its block. Shared by all tracing threads under a spin word.
class RootPathGate {
public:
    /// Clears the block and sets the effective exponent (0..15; more becomes 15).
    void configure(std::uint32_t exponent) noexcept;

    /// Whether a root path passes. `value` is -1 at a path start; a path info value whose bits
    /// 16-23 carry the trace's decision (1..254) is decided by it without counting.
    bool allow(std::int32_t value = -1) noexcept;

    /// The effective exponent, 0..15.
    std::uint32_t exponent() const noexcept { return m_exponent.load(std::memory_order_relaxed); }

    /// In a forked child: the parent's other threads hold nothing any more.
    void resetLockAfterFork() noexcept { m_lock = 0; }

private:
    std::int32_t m_lock = 0;
    std::atomic<std::uint32_t> m_exponent{0};
    sampling::SamplingCountdown m_countdown;
};

} // namespace correlation
