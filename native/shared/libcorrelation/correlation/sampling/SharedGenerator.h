#pragma once

#include <basics/random/Generator.h>

#include <cstdint>

namespace correlation::sampling {

/// A random generator that several threads draw from, behind a spin lock. A controller given
/// one (seeded, in tests and simulations) makes the countdowns of all its entries reproducible;
/// without one the entries draw from the calling thread's generator.
class SharedGenerator {
public:
    explicit SharedGenerator(const basics::random::Generator& generator) noexcept
        : m_generator(generator)
    {
    }
    /// A fixed sequence from a seed.
    static SharedGenerator seeded(std::uint64_t seed) noexcept;

    SharedGenerator(const SharedGenerator&) = delete;
    SharedGenerator& operator=(const SharedGenerator&) = delete;

    /// Uniform in [0, n); n must be at least 1.
    std::uint64_t nextBelow(std::uint64_t n) noexcept;

private:
    std::int32_t m_lock = 0;
    basics::random::Generator m_generator;
};

} // namespace correlation::sampling
