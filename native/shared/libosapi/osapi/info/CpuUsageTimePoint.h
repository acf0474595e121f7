#pragma once

#include <osapi/info/Invalid.h>
#include <util/ParseNothing.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>

namespace osapi::info {

/// One sample of the machine's CPU tick counters, with the steady-clock time it was taken.
struct CpuUsageTimePoint {
    std::chrono::steady_clock::time_point measuredTimePoint{};
    std::uint64_t user = 0;
    std::uint64_t system = 0;
    std::uint64_t idle = 0;
    std::uint64_t wait = 0;
    std::uint64_t steal = 0;
    std::uint64_t irq = 0;
    std::uint64_t guest = 0;

    bool isValid() const noexcept
    {
        return measuredTimePoint.time_since_epoch().count() != 0 &&
               (user | system | idle | wait | steal | irq | guest) != 0;
    }
};

} // namespace osapi::info

template <>
struct fmt::formatter<osapi::info::CpuUsageTimePoint> : util::ParseNothing {
    template <typename FormatContext>
    auto format(const osapi::info::CpuUsageTimePoint& p, FormatContext& ctx) const
        -> decltype(ctx.out())
    {
        if (!p.isValid()) {
            return fmt::format_to(ctx.out(), "{}", osapi::info::detail::INVALID_RECORD_TEXT);
        }
        return fmt::format_to(
            ctx.out(),
            R"~({{"measuredTimePoint.time_since_epoch()": "{}", "user": {}, "system": {}, "idle": {}, "wait": {}, "steal": {}, "irq": {}, "guest": {}}})~",
            std::chrono::duration_cast<std::chrono::nanoseconds>(
                p.measuredTimePoint.time_since_epoch()),
            p.user, p.system, p.idle, p.wait, p.steal, p.irq, p.guest);
    }
};
