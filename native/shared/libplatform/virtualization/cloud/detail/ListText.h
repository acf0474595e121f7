#pragma once

// What the cloud records' text forms share: lists of records and the refusal of format
// specifications.

#include <fmt/format.h>

#include <iterator>

namespace virtualization::cloud::detail {

/// "[" + each element written by the function, separated by ", " + "]".
template <class List, class Write>
void appendList(fmt::memory_buffer& out, const List& list, Write write)
{
    out.push_back('[');
    bool first = true;
    for (const auto& element : list) {
        if (!first) {
            fmt::format_to(std::back_inserter(out), ", ");
        }
        first = false;
        write(out, element);
    }
    out.push_back(']');
}

/// Accepts only an empty format specification.
inline fmt::format_parse_context::iterator parseNothing(fmt::format_parse_context& ctx)
{
    const auto it = ctx.begin();
    if (it != ctx.end() && *it != '}') {
        throw fmt::format_error("ParseNothing: invalid format, not empty");
    }
    return it;
}

} // namespace virtualization::cloud::detail
