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

} // namespace virtualization::cloud::detail
