#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <string>

namespace correlation::sampling {

/// The fmt form of a sampling rule: "{}" writes its text with the hash, "{:n}" without; any
/// other single letter is "{}", a longer format code is refused with the rule kind's text.
/// The text is formatRule (rule, withHash) of the rule's namespace.
template <typename Rule>
struct RuleFormatter {
    bool withHash = true;

    constexpr auto parseSpec(fmt::format_parse_context& ctx, const char* invalidSpec)
        -> decltype(ctx.begin())
    {
        auto it = ctx.begin();
        if (it == ctx.end() || *it == '}') {
            return it;
        }
        withHash = *it++ != 'n';
        if (it != ctx.end() && *it != '}') {
            throw fmt::format_error(invalidSpec);
        }
        return it;
    }

    template <typename FormatContext>
    auto format(const Rule& rule, FormatContext& ctx) const -> decltype(ctx.out())
    {
        const std::string text = formatRule(rule, withHash);
        return std::copy(text.begin(), text.end(), ctx.out());
    }
};

} // namespace correlation::sampling
