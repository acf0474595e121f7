#pragma once

// A count of the heap allocations a piece of code makes on the calling thread, for tests that
// show a path allocates nothing. Available under the sanitizers only (ZQ_TEST_COUNTS_ALLOCATIONS
// is defined then), whose runtimes report every malloc and operator new to a hook.

#include <cstddef>
#include <utility>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// g++ ships the runtime, not its header.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*onAllocate)(const volatile void*,
                                                                            std::size_t),
                                                         void (*onFree)(const volatile void*));
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#define ZQ_TEST_COUNTS_ALLOCATIONS 1
#endif

namespace allocationtest {

#ifdef ZQ_TEST_COUNTS_ALLOCATIONS
namespace detail {
inline thread_local bool counting = false;
inline thread_local std::size_t allocations = 0;
inline thread_local std::size_t largest = 0;
inline void onAllocate(const volatile void*, std::size_t size)
{
    if (counting) {
        ++allocations;
        largest = size > largest ? size : largest;
    }
}
inline void onFree(const volatile void*) {}
/// Once a process: the runtime keeps every pair it is given, so a second installation would
/// call the hook twice for each allocation (a static in the template below is one per body).
inline void installHooks()
{
    static const int installed = __sanitizer_install_malloc_and_free_hooks(&onAllocate, &onFree);
    (void)installed;
}
} // namespace detail

/// Heap allocations (malloc and new alike) that `body` makes on this thread.
template <typename Body>
std::size_t countAllocations(Body&& body)
{
    detail::installHooks();
    detail::allocations = 0;
    detail::largest = 0;
    detail::counting = true;
    body();
    detail::counting = false;
    return detail::allocations;
}

/// The largest single heap allocation that `body` makes on this thread (0 for none).
template <typename Body>
std::size_t largestAllocation(Body&& body)
{
    countAllocations(std::forward<Body>(body));
    return detail::largest;
}

/// Heap bytes allocated and not yet freed, by every thread of the process.
inline std::size_t liveHeapBytes()
{
    return __sanitizer_get_current_allocated_bytes();
}
#endif

} // namespace allocationtest
