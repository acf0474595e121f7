#pragma once

// MurmurHash64A and MurmurHash3_x64_128, bit for bit as published: little-endian reads,
// any alignment. Their values reach the wire and other processes, so they must never change.

#include <cstddef>
#include <cstdint>

namespace basics::hash {

// The seed of the agent's table, identifier and checksum hashes.
inline constexpr std::uint64_t MURMUR_SEED = 0xe17a1465;

std::uint64_t murmurHash64A(const void* data, std::size_t length, std::uint64_t seed) noexcept;

/// murmurHash64A of two texts (`first`, `second`) at once: each text's chain of multiplications
/// runs beside the other's rather than after it (two checksums of one outgoing tag).
struct Hash64Pair {
    std::uint64_t first;
    std::uint64_t second;
};
Hash64Pair murmurHash64APair(const void* first, std::size_t firstLength, const void* second,
                             std::size_t secondLength, std::uint64_t seed) noexcept;

// The two 64-bit halves of MurmurHash3_x64_128; its byte output is h1 then h2, each little-endian.
struct Hash128 {
    std::uint64_t h1;
    std::uint64_t h2;

    bool operator==(const Hash128&) const = default;
};

Hash128 murmurHash3x64_128(const void* data, std::size_t length, std::uint32_t seed) noexcept;

} // namespace basics::hash
