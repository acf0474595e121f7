#pragma once

#include <cstdint>

namespace util::consumption {

/// What a consumer used, cumulative since it was first measured.
struct Consumption {
    std::uint64_t cpuUser = 0;   // ns
    std::uint64_t cpuSystem = 0; // ns
    std::uint64_t real = 0;      // ns
    std::uint64_t calls = 0;     // executions of a scope, loop passes of a thread

    bool operator==(const Consumption&) const = default;
};

} // namespace util::consumption
