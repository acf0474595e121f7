#pragma once

// A measured value or the text of the error that kept it from being read, and its printed
// form in the records' debug texts.

#include <fmt/format.h>

#include <tl/expected.hpp>

#include <string>

namespace osmetrics {

template <typename T>
using Expected = tl::expected<T, std::string>;

/// Prints the value, or "Error: '<text>'" in double quotes.
template <typename T>
struct PrintExpected {
    const Expected<T>& value;
};

template <typename T>
PrintExpected<T> printExpected(const Expected<T>& value)
{
    return {value};
}

} // namespace osmetrics

template <typename T>
struct fmt::formatter<osmetrics::PrintExpected<T>> {
    constexpr auto parse(fmt::format_parse_context& ctx) -> decltype(ctx.begin())
    {
        return ctx.begin();
    }
    template <typename FormatContext>
    auto format(const osmetrics::PrintExpected<T>& e, FormatContext& ctx) const
        -> decltype(ctx.out())
    {
        if (e.value.has_value()) {
            return fmt::format_to(ctx.out(), "{}", *e.value);
        }
        return fmt::format_to(ctx.out(), "\"Error: '{}'\"", e.value.error());
    }
};
