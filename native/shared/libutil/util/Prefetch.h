#pragma once

// Cache hints for a thread about to read memory that another thread wrote: the lines are asked
// for all at once instead of one miss after the other as the reads reach them.

#include <cstddef>

namespace util {

inline constexpr std::size_t CACHE_LINE = 64;

/// Asks for the lines of [at, at + size) to be brought into the cache (the second level: the
/// reads come some microseconds later). Null asks for nothing.
inline void prefetchForRead(const void* at, std::size_t size) noexcept
{
    if (at == nullptr) {
        return;
    }
    const auto* bytes = static_cast<const char*>(at);
    for (std::size_t offset = 0; offset < size; offset += CACHE_LINE) {
        __builtin_prefetch(bytes + offset, 0, 2);
    }
}

} // namespace util
