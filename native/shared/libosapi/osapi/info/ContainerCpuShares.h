#pragma once

#include <util/ParseNothing.h>

#include <fmt/format.h>

#include <cstdint>

namespace osapi::info {

/// The CPU weight (or shares) of a cgroup, as its controller states it.
struct ContainerCpuShares {
    std::uint64_t weight = 0;
};

} // namespace osapi::info

template <>
struct fmt::formatter<osapi::info::ContainerCpuShares> : util::ParseNothing {
    template <typename FormatContext>
    auto format(const osapi::info::ContainerCpuShares& s, FormatContext& ctx) const
        -> decltype(ctx.out())
    {
        return fmt::format_to(ctx.out(), R"~({{"weight": {}}})~", s.weight);
    }
};
