/*
 * Wraps a duration in whole seconds whose zero doubles as the mark for unknown, and prints the
 * count or the shared invalid text.
 */
#pragma once

#include <osapi/info/Invalid.h>
#include <util/ParseNothing.h>

#include <fmt/format.h>

#include <chrono>

namespace osapi::info {

/// How long something has been up; 0 is unknown.
struct Uptime {
    std::chrono::seconds seconds{0};

    // A duration under one second, once cut to whole seconds, is 0 and so counts as unknown.
    bool isValid() const noexcept { return seconds.count() != 0; }
};

} // namespace osapi::info

template <>
struct fmt::formatter<osapi::info::Uptime> : util::ParseNothing {
    template <typename FormatContext>
    auto format(const osapi::info::Uptime& u, FormatContext& ctx) const -> decltype(ctx.out())
    {
        if (!u.isValid()) {
            return fmt::format_to(ctx.out(), "{}", osapi::info::detail::INVALID_RECORD_TEXT);
        }
        return fmt::format_to(ctx.out(), R"~({{"seconds.count()": {}}})~", u.seconds.count());
    }
};
