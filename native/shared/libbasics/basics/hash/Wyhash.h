#pragma once

// wyhash, final version 3, with its default secret: bit for bit as published (little-endian
// reads, any alignment). Entropy collection and file-change detection depend on its values.

#include <cstddef>
#include <cstdint>

namespace basics::hash {

std::uint64_t wyhash(const void* data, std::size_t length, std::uint64_t seed) noexcept;

// Running form for records hashed field by field: the state seeds the hash of the next field.
// Field boundaries therefore matter: two fields hash differently from their concatenation.
inline void wyhashUpdate(std::uint64_t& state, const void* data, std::size_t length) noexcept
{
    state = wyhash(data, length, state);
}

} // namespace basics::hash
