#pragma once

// std::error_code in log texts. "{}" or "{:l}" writes "<message> (<category>:<value>)",
// "{:s}" the short "<category>:<value>".

#include <util/ErrorText.h>

#include <fmt/format.h>

#include <system_error>

template <>
struct fmt::formatter<std::error_code> {
    char presentation = 'l';

    constexpr auto parse(fmt::format_parse_context& ctx) -> decltype(ctx.begin())
    {
        auto it = ctx.begin();
        if (it != ctx.end() && (*it == 'l' || *it == 's')) {
            presentation = *it++;
        }
        if (it != ctx.end() && *it != '}') {
            throw fmt::format_error("invalid format for std::error_code: use l or s");
        }
        return it;
    }

    template <typename FormatContext>
    auto format(const std::error_code& ec, FormatContext& ctx) const -> decltype(ctx.out())
    {
        if (presentation == 's') {
            return fmt::format_to(ctx.out(), "{}:{}", ec.category().name(), ec.value());
        }
        return fmt::format_to(ctx.out(), "{} ({}:{})", util::errorCodeText(ec),
                              ec.category().name(), ec.value());
    }
};
