/*
 * Holds three load figures, zero until filled, and prints them as a JSON-like object.
 */
#pragma once

#include <util/ParseNothing.h>

#include <fmt/format.h>

namespace osapi::info {

/// The machine's load averages over 1, 5 and 15 minutes.
struct LoadAverage {
    float loadTime1min = 0;
    float loadTime5min = 0;
    float loadTime15min = 0;
};

} // namespace osapi::info

template <>
struct fmt::formatter<osapi::info::LoadAverage> : util::ParseNothing {
    template <typename FormatContext>
    auto format(const osapi::info::LoadAverage& l, FormatContext& ctx) const -> decltype(ctx.out())
    {
        // Doubled braces print as single ones, and the figures stay unquoted: a load of 0.5 gives
        // "loadTime1min": 0.5.
        return fmt::format_to(
            ctx.out(), R"~({{"loadTime1min": {}, "loadTime5min": {}, "loadTime15min": {}}})~",
            l.loadTime1min, l.loadTime5min, l.loadTime15min);
    }
};
