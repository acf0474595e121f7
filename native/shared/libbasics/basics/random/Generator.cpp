#include <basics/random/Generator.h>

#include <basics/random/Entropy.h>

#include <cassert>

namespace basics::random {

std::uint64_t Generator::nextBelow(std::uint64_t n) noexcept
{
    assert(n >= 1);
    // -n is 2^64 - n: the largest start of a block of n values that still fits.
    const std::uint64_t lastBlockStart = -n;
    for (;;) {
        const std::uint64_t x = next();
        const std::uint64_t remainder = x % n;
        if (x - remainder <= lastBlockStart) {
            return remainder;
        }
    }
}

void Generator::reseed() noexcept
{
    std::uint64_t words[4];
    fillEntropy(words, 4);
    m_a = words[0];
    m_b = words[1];
    m_c = words[2];
    m_counter = words[3];
}

} // namespace basics::random
