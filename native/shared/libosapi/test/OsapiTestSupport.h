#pragma once

// Helpers of the OS-interface tests: fixture trees that stand in for /proc, and the count of
// the heap allocations a piece of code makes on the calling thread.

#include "AllocationTestSupport.h"
#include "PathTestSupport.h"

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

#ifdef ZQ_TEST_COUNTS_ALLOCATIONS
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
using allocationtest::countAllocations;
#endif

} // namespace osapitest
