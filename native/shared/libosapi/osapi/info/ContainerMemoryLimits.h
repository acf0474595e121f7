#pragma once

#include <osapi/Bytes.h>

namespace osapi::info {

/// The memory limit of a cgroup; 0: none.
struct ContainerMemoryLimits {
    Bytes max{0};
};

} // namespace osapi::info

template <>
struct fmt::formatter<osapi::info::ContainerMemoryLimits> : util::ParseNothing {
    template <typename FormatContext>
    auto format(const osapi::info::ContainerMemoryLimits& l, FormatContext& ctx) const
        -> decltype(ctx.out())
    {
        return fmt::format_to(ctx.out(), R"~({{"max": "{}"}})~", l.max);
    }
};
