#pragma once

#include <osapi/MallocTotals.h>
#include <util/ParseNothing.h>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace osapi {

/// One arena of the allocator's report.
struct MallocArenaInfo {
    std::int64_t systemBytes = 0;
    /// systemBytes minus the arena's free bytes.
    std::int64_t inUseBytes = 0;
    /// The free bytes not listed in the size bins: the top chunk.
    std::int64_t largestFreeBlock = 0;

    friend bool operator==(const MallocArenaInfo&, const MallocArenaInfo&) = default;
};

/// The totals and the arenas of one malloc_info report, arenas in report order.
struct MallocInfo {
    MallocTotals totals;
    std::vector<MallocArenaInfo> arenas;
};

/// malloc_info's report of this process, written into memory and parsed. Errors: the errno
/// error "open_memstream failed" (or "malloc_info failed"), or those of mallocInfo.
tl::expected<MallocInfo, util::Result> readMallocInfo();

/// Parses a malloc_info report (version 1) from the stream's position to its end. Another
/// version, nesting deeper than four elements, an unknown total or system type, or a missing
/// or non-numeric attribute is "mallocInfo: parse error in line <n>", never a wrong number;
/// "mallocInfo: could not read" for a read error. Logs nothing.
tl::expected<MallocInfo, util::Result> mallocInfo(std::FILE* file);

} // namespace osapi

/// The statistics table: a header, one row per arena (numbered from 0), and the totals row
/// (without a line end).
template <>
struct fmt::formatter<osapi::MallocInfo> : util::ParseNothing {
    template <typename FormatContext>
    auto format(const osapi::MallocInfo& info, FormatContext& ctx) const -> decltype(ctx.out())
    {
        auto out = fmt::format_to(ctx.out(), "{:<6}{:>14}{:>14}{:>20}{:>14}{:>14}\n", "Arena",
                                  "System bytes", "In-use bytes", "Largest free block",
                                  "mmap regions", "mmap bytes");
        std::size_t number = 0;
        for (const osapi::MallocArenaInfo& arena : info.arenas) {
            out = fmt::format_to(out, "{:<6}{:>14}{:>14}{:>20}\n", number++, arena.systemBytes,
                                 arena.inUseBytes, arena.largestFreeBlock);
        }
        return fmt::format_to(out, "{:t}", info.totals);
    }
};
