#pragma once

#include <util/Result.h>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include <cstdint>

namespace osapi {

/// The C library allocator's totals over all arenas, memory-mapped blocks included.
struct MallocTotals {
    /// Obtained from the system, mapped blocks included.
    std::int64_t systemBytes = 0;
    /// systemBytes minus the free bytes the allocator holds (mapped blocks are never free).
    std::int64_t inUseBytes = 0;
    /// Blocks mapped one by one, and their bytes.
    std::int64_t mmapRegions = 0;
    std::int64_t mmapBytes = 0;

    friend bool operator==(const MallocTotals&, const MallocTotals&) = default;
};

/// The totals, from mallinfo2 when the C library has it (no text to build or parse), else
/// from the malloc_info report (readMallocInfo).
tl::expected<MallocTotals, util::Result> mallocTotals();

namespace detail {
/// mallocTotals with the mallinfo2 lookup given: null stands for a C library without it.
tl::expected<MallocTotals, util::Result> mallocTotals(void* mallinfo2Symbol);
} // namespace detail

} // namespace osapi

/// "{:e}": one sentence; any other presentation ("{:t}"): the row of the statistics table,
/// without a line end.
template <>
struct fmt::formatter<osapi::MallocTotals> {
    char presentation = 't';

    constexpr auto parse(fmt::format_parse_context& ctx) -> decltype(ctx.begin())
    {
        auto it = ctx.begin();
        if (it != ctx.end() && *it != '}') {
            presentation = *it++;
        }
        if (it != ctx.end() && *it != '}') {
            throw fmt::format_error("MallocTotals: one presentation letter at most");
        }
        return it;
    }

    template <typename FormatContext>
    auto format(const osapi::MallocTotals& t, FormatContext& ctx) const -> decltype(ctx.out())
    {
        if (presentation == 'e') {
            return fmt::format_to(ctx.out(),
                                  "Memory total (incl. mmap): system bytes = {}, in use bytes = "
                                  "{}, mmap regions = {}, mmap bytes = {}",
                                  t.systemBytes, t.inUseBytes, t.mmapRegions, t.mmapBytes);
        }
        return fmt::format_to(ctx.out(), "{:<6}{:>14}{:>14}{:>20}{:>14}{:>14}", "Total",
                              t.systemBytes, t.inUseBytes, "", t.mmapRegions, t.mmapBytes);
    }
};
