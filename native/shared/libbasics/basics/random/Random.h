#pragma once

// The calling thread's generator and the draws built on it.

#include <basics/random/Generator.h>

#include <cstddef>
#include <cstdint>

namespace basics::random {

// Created at the thread's first call, seeded from the process's entropy (gathered once per
// process, anew in a forked child) mixed with what tells the thread apart. It reseeds itself when
// the VM generation counter changes; a forked child must call reseed() on it.
Generator& threadGenerator() noexcept;

inline std::uint64_t nextUint64() noexcept
{
    return threadGenerator().next();
}

// A random index in [0, n), for picking an element of a range of n elements. Throws
// std::runtime_error when n <= 0.
std::ptrdiff_t chooseIndex(std::ptrdiff_t n);
std::ptrdiff_t chooseIndex(Generator& generator, std::ptrdiff_t n);

[[noreturn]] void throwEmptyRange();

namespace detail {

// The process's words behind every new thread's seed (gathered at the first call, and at the
// first call in a forked child).
void processSeedForTesting(std::uint64_t* out) noexcept;

} // namespace detail

} // namespace basics::random
