#pragma once

// The sanitizer runtime's allocation hooks. clang ships their header; gcc's runtime has the
// functions but no header for them (the test build's smoke runs of the targets).

#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#else
#include <cstddef>
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*mallocHook)(const volatile void*, std::size_t), void (*freeHook)(const volatile void*));
#endif
