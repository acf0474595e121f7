#pragma once

#include <osapi/info/Invalid.h>
#include <osapi/info/KernelHasIdleTimeBug.h>
#include <util/ParseNothing.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>

namespace osapi::info {

/// The CPU usage of an interval, in percent of its length.
struct CpuUsagePercent {
    std::chrono::nanoseconds duration{0};
    float user = 0;
    float system = 0;
    float idle = 0;
    float wait = 0;
    float steal = 0;
    float irq = 0;
    float guest = 0;
    KernelHasIdleTimeBug hasKernelIdleTimeBug = KernelHasIdleTimeBug::unknown;

    /// The shares add up to 100 within 0.5 (added as floats, in member order).
    bool isValid() const noexcept;
};

} // namespace osapi::info

template <>
struct fmt::formatter<osapi::info::CpuUsagePercent> : util::ParseNothing {
    template <typename FormatContext>
    auto format(const osapi::info::CpuUsagePercent& p, FormatContext& ctx) const
        -> decltype(ctx.out())
    {
        if (!p.isValid()) {
            return fmt::format_to(ctx.out(), "{}", osapi::info::detail::INVALID_RECORD_TEXT);
        }
        return fmt::format_to(
            ctx.out(),
            R"~({{"duration": "{}", "user": {}, "system": {}, "idle": {}, "wait": {}, "steal": {}, "irq": {}, "guest": {}, "hasKernelIdleTimeBug": "{}"}})~",
            p.duration, p.user, p.system, p.idle, p.wait, p.steal, p.irq, p.guest,
            p.hasKernelIdleTimeBug);
    }
};
