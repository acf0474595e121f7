#include <basics/random/Random.h>

#include <basics/random/Entropy.h>

#include <stdexcept>

namespace basics::random {

namespace {

[[gnu::noinline]] void initialise(Generator& generator) noexcept
{
    std::uint64_t seed[4];
    fillEntropy(seed, 4);
    // A device that exists but cannot be mapped must not keep the thread from random numbers:
    // it then goes without reseeding on VM clones.
    VmGenerationCounter vmGeneration(nullptr);
    try {
        vmGeneration = VmGenerationCounter();
    } catch (...) {
    }
    generator = Generator(seed[0], seed[1], seed[2], seed[3], vmGeneration, true);
}

} // namespace

Generator& threadGenerator() noexcept
{
    // Constant-initialised, so access needs no guard of its own.
    thread_local Generator t_generator;
    thread_local bool t_initialised = false;
    if (!t_initialised) [[unlikely]] {
        initialise(t_generator);
        t_initialised = true;
    }
    return t_generator;
}

std::ptrdiff_t chooseIndex(std::ptrdiff_t n)
{
    return chooseIndex(threadGenerator(), n);
}

std::ptrdiff_t chooseIndex(Generator& generator, std::ptrdiff_t n)
{
    if (n <= 0) [[unlikely]] {
        throwEmptyRange();
    }
    const auto count = static_cast<std::uint64_t>(n);
    // The multiply-shift below only spans 32-bit counts; larger ones would never reach the
    // indices from 2^32 on.
    if (count > 0xffffffffULL) [[unlikely]] {
        return static_cast<std::ptrdiff_t>(generator.nextBelow(count));
    }
    return static_cast<std::ptrdiff_t>((count * (generator.next() & 0xffffffffULL)) >> 32);
}

void throwEmptyRange()
{
    throw std::runtime_error("basics::random: cannot choose element in empty/negative range");
}

} // namespace basics::random
