#pragma once

#include <fmt/format.h>

namespace vornv2::detail {

/// The fmt formatter of a line-model type: no format specification, the text from its append
/// function.
template <typename T, void (*append)(fmt::appender, const T&)>
struct LineFormatter {
    constexpr auto parse(fmt::format_parse_context& ctx) -> decltype(ctx.begin())
    {
        return ctx.begin();
    }
    auto format(const T& value, fmt::format_context& ctx) const -> fmt::format_context::iterator
    {
        append(ctx.out(), value);
        return ctx.out();
    }
};

} // namespace vornv2::detail
