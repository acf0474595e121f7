#pragma once

#include <util/ParseNothing.h>

#include <fmt/format.h>

namespace vornv2::detail {

/// The fmt formatter of a line-model type: no format options, the text from its append
/// function. The text is put together in a local buffer (on the stack for lines up to 500
/// bytes) and handed on in one piece: the output of a format call into a string grows that
/// string byte by byte otherwise.
template <typename T, void (*append)(fmt::appender, const T&)>
struct LineFormatter : util::ParseNothing {
    auto format(const T& value, fmt::format_context& ctx) const -> fmt::format_context::iterator
    {
        fmt::memory_buffer text;
        append(fmt::appender(text), value);
        return fmt::format_to(ctx.out(), "{}", fmt::string_view(text.data(), text.size()));
    }
};

} // namespace vornv2::detail
