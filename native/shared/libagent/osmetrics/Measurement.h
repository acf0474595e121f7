#pragma once

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace osmetrics {

/// A measured record with the time it was taken.
template <typename TimePoint, typename Metrics>
struct Measurement {
    using time_point = TimePoint;
    using metrics_type = Metrics;

    TimePoint timePoint{};
    Metrics metrics{};
};

} // namespace osmetrics

template <typename TimePoint, typename Metrics>
struct fmt::formatter<osmetrics::Measurement<TimePoint, Metrics>> {
    constexpr auto parse(fmt::format_parse_context& ctx) -> decltype(ctx.begin())
    {
        return ctx.begin();
    }
    template <typename FormatContext>
    auto format(const osmetrics::Measurement<TimePoint, Metrics>& m, FormatContext& ctx) const
        -> decltype(ctx.out())
    {
        return fmt::format_to(ctx.out(), R"~({{"timestamp": "{}", "metrics": {}}})~",
                              m.timePoint.time_since_epoch(), m.metrics);
    }
};
