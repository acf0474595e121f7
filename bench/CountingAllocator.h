#pragma once

// Counts every plain global allocation of a benchmark binary, so that a benchmark can fail or
// report when its steady state allocates. Replaces the global operator new and delete: include
// it in exactly one translation unit of a binary (each benchmark binary is one file). The
// aligned forms keep their defaults.

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace benchsupport {

inline std::atomic<std::size_t> g_allocations{0};
inline constinit thread_local std::size_t t_allocations = 0;

/// Allocations so far.
inline std::size_t allocations() noexcept
{
    return g_allocations.load(std::memory_order_relaxed);
}

/// Allocations of the calling thread so far (the agent's own threads allocate meanwhile).
inline std::size_t threadAllocations() noexcept
{
    return t_allocations;
}

inline void* countedAllocation(std::size_t size) noexcept
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    ++t_allocations;
    return std::malloc(size == 0 ? 1 : size);
}

} // namespace benchsupport

// bench_smoke links every benchmark file into one executable: there SmokeAllocator.cpp alone
// defines the replacements, and the files' units see only the declarations above.
#ifndef ZQ_BENCH_ALLOCATOR_ELSEWHERE
// Kept out of line: with either end inlined into a caller, the compiler pairs malloc() with
// operator delete or operator new with free() and -Wmismatched-new-delete fires, although
// both ends are this file's.
#define ZQ_BENCH_EXPORT __attribute__((visibility("default"), noinline))
ZQ_BENCH_EXPORT void* operator new(std::size_t size)
{
    if (void* p = benchsupport::countedAllocation(size)) {
        return p;
    }
    throw std::bad_alloc();
}
ZQ_BENCH_EXPORT void* operator new[](std::size_t size)
{
    if (void* p = benchsupport::countedAllocation(size)) {
        return p;
    }
    throw std::bad_alloc();
}
ZQ_BENCH_EXPORT void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return benchsupport::countedAllocation(size);
}
ZQ_BENCH_EXPORT void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return benchsupport::countedAllocation(size);
}
ZQ_BENCH_EXPORT void operator delete(void* p) noexcept
{
    std::free(p);
}
ZQ_BENCH_EXPORT void operator delete[](void* p) noexcept
{
    std::free(p);
}
ZQ_BENCH_EXPORT void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
ZQ_BENCH_EXPORT void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}
ZQ_BENCH_EXPORT void operator delete(void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}
ZQ_BENCH_EXPORT void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}
#endif // ZQ_BENCH_ALLOCATOR_ELSEWHERE
