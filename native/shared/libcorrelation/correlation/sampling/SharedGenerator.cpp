#include <correlation/sampling/SharedGenerator.h>

#include <util/detail/SpinLockWord.h>

namespace correlation::sampling {

SharedGenerator SharedGenerator::seeded(std::uint64_t seed) noexcept
{
    basics::random::Generator generator(seed, seed ^ 0x9e3779b97f4a7c15ULL, ~seed, 1);
    // The first draws of a fresh state are poorly mixed; skip them.
    for (int i = 0; i < 12; ++i) {
        generator.next();
    }
    return SharedGenerator(generator);
}

std::uint64_t SharedGenerator::nextBelow(std::uint64_t n) noexcept
{
    util::detail::SpinWordGuard guard(m_lock);
    return m_generator.nextBelow(n);
}

} // namespace correlation::sampling
