#pragma once

#include <util/ParseNothing.h>
#include <util/Result.h>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <tl/expected.hpp>

#include <chrono>

namespace osapi::info {

/// CPU counters of a cgroup.
struct ContainerCpuStats {
    struct Times {
        std::chrono::nanoseconds user{0};
        std::chrono::nanoseconds system{0};
        std::chrono::nanoseconds total{0};
        std::chrono::nanoseconds throttled{0};
        friend bool operator==(const Times&, const Times&) = default;
    };
    Times times;
};

/// The times of the interval between two samples of one cgroup (`begin` taken first): the
/// precise total split between user and system in the proportion of the coarser user and
/// system counters. Fails when the total went backwards (a restarted cgroup).
tl::expected<ContainerCpuStats::Times, util::Result>
containerCpuDuration(const ContainerCpuStats::Times& begin, const ContainerCpuStats::Times& end);

} // namespace osapi::info

template <>
struct fmt::formatter<osapi::info::ContainerCpuStats::Times> : util::ParseNothing {
    template <typename FormatContext>
    auto format(const osapi::info::ContainerCpuStats::Times& t, FormatContext& ctx) const
        -> decltype(ctx.out())
    {
        return fmt::format_to(
            ctx.out(), R"~({{"user": "{}", "system": "{}", "total": "{}", "throttled": "{}"}})~",
            t.user, t.system, t.total, t.throttled);
    }
};

template <>
struct fmt::formatter<osapi::info::ContainerCpuStats> : util::ParseNothing {
    template <typename FormatContext>
    auto format(const osapi::info::ContainerCpuStats& s, FormatContext& ctx) const
        -> decltype(ctx.out())
    {
        return fmt::format_to(ctx.out(), R"~({{"times": {}}})~", s.times);
    }
};
