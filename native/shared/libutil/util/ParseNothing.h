#pragma once

#include <fmt/format.h>

namespace util {

/// Parse step for fmt formatters of types that take no format options:
/// "{}" is accepted, anything between the braces is refused.
struct ParseNothing {
    constexpr auto parse(fmt::format_parse_context& ctx) -> decltype(ctx.begin())
    {
        auto it = ctx.begin();
        if (it != ctx.end() && *it != '}') {
            throw fmt::format_error("ParseNothing: invalid format, not empty");
        }
        return it;
    }
};

} // namespace util
