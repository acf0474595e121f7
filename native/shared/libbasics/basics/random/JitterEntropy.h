#pragma once

// Entropy from timing jitter: the time that scattered memory accesses take varies with cache,
// TLB, interrupts and the other activity of the machine.

#include <cstddef>
#include <cstdint>

namespace basics::random {

namespace detail {

// Real-time clock in nanoseconds since the epoch.
std::int64_t realtimeNanos() noexcept;

} // namespace detail

// One measurement over a scratch table that the caller allocates, zero-filled, and frees.
class JitterEntropy {
public:
    static constexpr std::size_t TABLE_SIZE = 262144;
    static constexpr int SAMPLES = 64;
    static constexpr int PASSES_PER_SAMPLE = 4000;

    using Clock = std::int64_t (*)() noexcept;

    // table must hold TABLE_SIZE bytes. The clock is read once here to start the first sample.
    explicit JitterEntropy(std::uint8_t* table, Clock clock = detail::realtimeNanos) noexcept;

    // The 64-bit jitter value: wyhash (seed 123) of the 64 sample durations in nanoseconds.
    // A clock that does not advance gives a weak but valid value.
    std::uint64_t collect() noexcept;

    // Clock reading at the end of the last sample.
    std::int64_t last() const noexcept { return m_last; }

private:
    std::uint8_t* m_table;
    Clock m_clock;
    std::int64_t m_last;
};

} // namespace basics::random
