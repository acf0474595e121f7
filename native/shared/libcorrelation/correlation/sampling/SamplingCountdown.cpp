/*
 * Draws and counts down the random position at which each block of 2^exponent calls lets one
 * through. The public overloads differ only in the generator they hand to two shared templates:
 * set starts a block, and step answers one call and draws the next position when a block ends.
 */
#include <correlation/sampling/SamplingCountdown.h>

#include <correlation/sampling/SharedGenerator.h>

#include <basics/random/Random.h>

namespace correlation::sampling {

template <typename G> void SamplingCountdown::set(std::uint32_t exponent, G& generator) noexcept
{
    m_exponent = exponent > MAX_EXPONENT ? MAX_EXPONENT : exponent;
    m_pathCount = 0;
    m_countdown = static_cast<std::uint32_t>(generator.nextBelow(std::uint64_t{1} << m_exponent));
}

template <typename G> bool SamplingCountdown::step(G& generator) noexcept
{
    // Exponent 0 answers before any state changes, so neither the counters nor the generator move.
    if (m_exponent == 0) {
        return true;
    }
    const std::uint32_t blockSize = std::uint32_t{1} << m_exponent;
    const std::uint32_t before = m_countdown;
    // Past 0 the countdown wraps to a large value and stays there until the block ends.
    m_countdown = before - 1;
    ++m_pathCount;
    // The mask needs a power of two. With exponent 2 and a countdown of 1, call 2 finds 0 and
    // passes, calls 3 and 4 find wrapped values, and call 4 makes pathCount & 3 zero, which starts
    // the next block.
    if ((m_pathCount & (blockSize - 1)) == 0) {
        m_countdown = static_cast<std::uint32_t>(generator.nextBelow(blockSize));
    }
    return before == 0;
}

void SamplingCountdown::setExponent(std::uint32_t exponent,
                                    basics::random::Generator& generator) noexcept
{
    set(exponent, generator);
}

void SamplingCountdown::setExponent(std::uint32_t exponent, SharedGenerator& generator) noexcept
{
    set(exponent, generator);
}

void SamplingCountdown::setExponent(std::uint32_t exponent) noexcept
{
    set(exponent, basics::random::threadGenerator());
}

bool SamplingCountdown::next(basics::random::Generator& generator) noexcept
{
    return step(generator);
}

bool SamplingCountdown::next(SharedGenerator& generator) noexcept
{
    return step(generator);
}

bool SamplingCountdown::next() noexcept
{
    return step(basics::random::threadGenerator());
}

} // namespace correlation::sampling
