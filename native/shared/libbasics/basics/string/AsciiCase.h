#pragma once

#include <algorithm>
#include <string_view>

namespace basics {

/// The lower-case form of an ASCII letter; any other byte as it is (no locale, so header names
/// and setting keys compare the same everywhere).
constexpr char lowerAscii(char c) noexcept
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

/// Whether the texts are equal, ASCII letters compared without regard to case.
constexpr bool equalsAsciiIgnoringCase(std::string_view a, std::string_view b) noexcept
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lowerAscii(x) == lowerAscii(y);
           });
}

} // namespace basics
