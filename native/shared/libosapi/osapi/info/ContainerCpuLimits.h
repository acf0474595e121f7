#pragma once

#include <util/ParseNothing.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>

namespace osapi::info {

/// CPU limits of a cgroup.
struct ContainerCpuLimits {
    std::chrono::nanoseconds quota{0}; // per period; 0: no quota
    std::chrono::nanoseconds period{0};
    std::uint32_t cpuset_cpus = 0; // CPUs of the cgroup's set; 0: not read

    /// The CPUs the limits allow: quota / period, capped by the CPU set when both are known.
    double effectiveCpuCount() const noexcept;
};

} // namespace osapi::info

template <>
struct fmt::formatter<osapi::info::ContainerCpuLimits> : util::ParseNothing {
    template <typename FormatContext>
    auto format(const osapi::info::ContainerCpuLimits& l, FormatContext& ctx) const
        -> decltype(ctx.out())
    {
        return fmt::format_to(ctx.out(),
                              R"~({{"quota": "{}", "period": "{}", "cpuset_cpus": "{}"}})~",
                              l.quota, l.period, l.cpuset_cpus);
    }
};
