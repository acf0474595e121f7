#pragma once

// The sanitizer runtime's allocation hooks, through which a target bounds the largest block its
// input may make. clang ships their header; gcc's runtime has the functions but no header for
// them (the test build's smoke runs of the targets). A build without sanitizers has no such
// runtime: there the targets run their inputs without the bound.

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZQ_FUZZ_ALLOCATION_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZQ_FUZZ_ALLOCATION_HOOKS 1
#endif
#endif

#ifdef ZQ_FUZZ_ALLOCATION_HOOKS
#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#else
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*mallocHook)(const volatile void*, std::size_t), void (*freeHook)(const volatile void*));
#endif
#endif

namespace zqfuzz {

/// Installs the hooks where a sanitizer's runtime offers them; answers whether it did.
inline bool installAllocationHooks(void (*onAllocate)(const volatile void*, std::size_t),
                                   void (*onFree)(const volatile void*))
{
#ifdef ZQ_FUZZ_ALLOCATION_HOOKS
    return __sanitizer_install_malloc_and_free_hooks(onAllocate, onFree) != 0;
#else
    (void)onAllocate;
    (void)onFree;
    return false;
#endif
}

} // namespace zqfuzz
