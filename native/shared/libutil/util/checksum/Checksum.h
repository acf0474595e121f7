#pragma once

// The 16-bit checksum that protects the TLV records: the low 16 bits of the agent's
// MurmurHash64A of the bytes. It travels inside trace tags, so it must never change.

#include <basics/hash/MurmurHash.h>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace util::checksum {

std::uint16_t compute(const char* data, std::size_t length) noexcept;

/// compute() of each of two texts (first's, second's), whose hashes run side by side.
inline std::pair<std::uint16_t, std::uint16_t> computeTwo(const char* first,
                                                          std::size_t firstLength,
                                                          const char* second,
                                                          std::size_t secondLength) noexcept
{
    const basics::hash::Hash64Pair hashes = basics::hash::murmurHash64APair(
        first, firstLength, second, secondLength, basics::hash::MURMUR_SEED);
    return {static_cast<std::uint16_t>(hashes.first), static_cast<std::uint16_t>(hashes.second)};
}

} // namespace util::checksum
