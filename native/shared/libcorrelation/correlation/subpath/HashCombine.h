#pragma once

#include <basics/hash/MurmurHash.h>

#include <cstdint>
#include <cstring>

namespace correlation::hash {

using Type = std::uint64_t;

/// One hash of two: MurmurHash64A of the 16 bytes a then b (little-endian), seed 0xe17a1465.
inline Type combine(Type a, Type b) noexcept
{
    unsigned char bytes[16];
    std::memcpy(bytes, &a, 8);
    std::memcpy(bytes + 8, &b, 8);
    return basics::hash::murmurHash64A(bytes, sizeof bytes, 0xe17a1465u);
}

} // namespace correlation::hash
