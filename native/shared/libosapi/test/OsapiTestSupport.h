#pragma once

// Helpers of the OS-interface tests: fixture trees that stand in for /proc, and a count of
// the heap allocations a piece of code makes on the calling thread.

#include "PathTestSupport.h"

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtimes call these hooks on every malloc and operator new (g++ ships the
// runtime, not its header).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*onAllocate)(const volatile void*,
                                                                            std::size_t),
                                                         void (*onFree)(const volatile void*));
#define OSAPI_TEST_COUNTS_ALLOCATIONS 1
#endif

namespace osapitest {

using pathtest::ScratchDirectory;

/// Writes a file of the fixture tree, creating its directories.
inline void writeFile(const std::filesystem::path& path, const std::string& content)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

/// A stat line of proc(5) with the given command name; field k (1-based, k >= 3) is k, except
/// the fields the caller names.
inline std::string statLine(const std::string& command, int fields = 52)
{
    std::string line = "4242 (" + command + ") S";
    for (int k = 4; k <= fields; ++k) {
        line += " " + std::to_string(k);
    }
    return line + "\n";
}

#ifdef OSAPI_TEST_COUNTS_ALLOCATIONS
namespace detail {
inline thread_local bool counting = false;
inline thread_local std::size_t allocations = 0;
inline void onAllocate(const volatile void*, std::size_t)
{
    if (counting) {
        ++allocations;
    }
}
inline void onFree(const volatile void*) {}
} // namespace detail

/// Heap allocations (malloc and new alike) that `body` makes on this thread.
template <typename Body>
std::size_t countAllocations(Body&& body)
{
    static const int installed =
        __sanitizer_install_malloc_and_free_hooks(&detail::onAllocate, &detail::onFree);
    (void)installed;
    detail::allocations = 0;
    detail::counting = true;
    body();
    detail::counting = false;
    return detail::allocations;
}
#endif

} // namespace osapitest
