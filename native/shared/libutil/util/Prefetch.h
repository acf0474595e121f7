#pragma once

// Cache hints for a thread about to use memory that another thread (on another core) last
// wrote: the lines are asked for all at once instead of one miss after the other as the
// accesses reach them.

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

/// Asks for the lines of [at, at + size) with the intent to write (PREFETCHW): a read
/// prefetch leaves them shared, and the first write to each then asks the other core a second
/// time. Null asks for nothing.
inline void prefetchForWrite(const void* at, std::size_t size) noexcept
{
    if (at == nullptr) {
        return;
    }
    const auto* bytes = static_cast<const char*>(at);
    for (std::size_t offset = 0; offset < size; offset += CACHE_LINE) {
#if defined(__x86_64__)
        asm volatile("prefetchw %0" : : "m"(bytes[offset]));
#else
        __builtin_prefetch(bytes + offset, 1, 3);
#endif
    }
}

} // namespace util
