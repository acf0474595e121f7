#pragma once

// SFC64, the small fast counting generator: fast, non-cryptographic, 256 bits of state.

#include <basics/random/VmGenerationCounter.h>

#include <bit>
#include <cstdint>

namespace basics::random {

// A copyable value without a lock: one thread at a time. Each thread has its own in
// threadGenerator().
class Generator {
public:
    // All-zero state, no VM generation counter.
    constexpr Generator() noexcept = default;

    // A fixed state that never reseeds itself: for reproducible sequences.
    constexpr Generator(std::uint64_t a, std::uint64_t b, std::uint64_t c,
                        std::uint64_t counter) noexcept
        : m_a(a), m_b(b), m_c(c), m_counter(counter)
    {
    }

    // With reseedOnVmClone set, a change of the VM generation counter seen at a draw reseeds
    // the state from fresh entropy before that draw.
    Generator(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t counter,
              VmGenerationCounter vmGeneration, bool reseedOnVmClone) noexcept
        : m_a(a), m_b(b), m_c(c), m_counter(counter), m_vmGeneration(vmGeneration),
          m_reseedOnVmClone(reseedOnVmClone)
    {
    }

    std::uint64_t next() noexcept
    {
        if (m_reseedOnVmClone && m_vmGeneration.changed()) [[unlikely]] {
            reseed();
        }
        const std::uint64_t t = m_a + m_b + m_counter++;
        m_a = m_b ^ (m_b >> 11);
        m_b = m_c + (m_c << 3);
        m_c = std::rotl(m_c, 24) + t;
        return t;
    }

    // Uniform in [0, n); n must be at least 1. Draws whose block of n values would wrap past
    // 2^64 are rejected, so no value is favoured.
    std::uint64_t nextBelow(std::uint64_t n) noexcept;

    // Fresh state from entropy; the VM generation counter and the reseed flag stay. A forked
    // child calls it so that it does not repeat its parent's sequence.
    void reseed() noexcept;

private:
    std::uint64_t m_a = 0;
    std::uint64_t m_b = 0;
    std::uint64_t m_c = 0;
    std::uint64_t m_counter = 0;
    VmGenerationCounter m_vmGeneration{nullptr};
    bool m_reseedOnVmClone = false;
};

} // namespace basics::random
