#pragma once

#include <cstdint>

namespace agent::multiprocess {

/// One process for good: its id and when it started (clock ticks since boot, from
/// /proc/<pid>/stat). An id alone may meanwhile name a later process; the pair never does.
struct ProcessIdentity {
    std::int32_t pid = 0;
    std::uint64_t startTicks = 0;

    friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

} // namespace agent::multiprocess
