#include <basics/random/JitterEntropy.h>

#include <basics/hash/Wyhash.h>
#include <basics/random/Generator.h>

#include <chrono>

namespace basics::random {

namespace detail {

std::int64_t realtimeNanos() noexcept
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace detail

JitterEntropy::JitterEntropy(std::uint8_t* table, Clock clock) noexcept
    : m_table(table), m_clock(clock), m_last(clock())
{
}

std::uint64_t JitterEntropy::collect() noexcept
{
    static_assert((TABLE_SIZE & (TABLE_SIZE - 1)) == 0, "the index mask needs a power of two");
    constexpr std::uint64_t mask = TABLE_SIZE - 1;

    // A fixed access pattern: the variation must come from the timing, not from the pattern.
    Generator pattern(1, 1, 1, 1);
    for (int i = 0; i < 12; ++i) {
        pattern.next();
    }

    std::int64_t samples[SAMPLES];
    for (std::int64_t& sample : samples) {
        for (int pass = 0; pass < PASSES_PER_SAMPLE; ++pass) {
            const std::uint64_t from = pattern.next() & mask;
            const std::uint64_t to = pattern.next() & mask;
            m_table[to] = static_cast<std::uint8_t>(m_table[from] + 1);
        }
        const std::int64_t now = m_clock();
        // Unsigned difference: a clock that jumps far cannot overflow.
        sample = static_cast<std::int64_t>(static_cast<std::uint64_t>(now) -
                                           static_cast<std::uint64_t>(m_last));
        m_last = now;
    }
    return hash::wyhash(samples, sizeof samples, 123);
}

} // namespace basics::random
