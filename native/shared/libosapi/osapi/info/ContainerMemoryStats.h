#pragma once

#include <osapi/Bytes.h>

namespace osapi::info {

/// Memory counters of a cgroup.
struct ContainerMemoryStats {
    Bytes current{0};
    Bytes rss{0};
    Bytes cache{0};
    Bytes inactive_file{0};
    Bytes peak_job_memory_used{0};
};

} // namespace osapi::info

template <>
struct fmt::formatter<osapi::info::ContainerMemoryStats> : util::ParseNothing {
    template <typename FormatContext>
    auto format(const osapi::info::ContainerMemoryStats& m, FormatContext& ctx) const
        -> decltype(ctx.out())
    {
        return fmt::format_to(
            ctx.out(),
            R"~({{"current": "{}", "rss": "{}", "cache": "{}", "inactive_file": "{}", "peak_job_memory_used": "{}"}})~",
            m.current, m.rss, m.cache, m.inactive_file, m.peak_job_memory_used);
    }
};
