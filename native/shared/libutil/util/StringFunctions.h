#pragma once

// Small text helpers shared across the agent.

#include <string>
#include <string_view>

namespace util {

/// The part of the text without leading and trailing characters from the set (callers pass
/// " \t\n\r\f\v" or "\r\n"); a view into the same text. A text of set characters only, or an
/// empty one, gives the empty view (null data).
std::string_view trim(std::string_view text, std::string_view characters) noexcept;

/// A to Z become a to z; every other byte stays, whatever its encoding.
void toLowerAsciiInPlace(std::string& text) noexcept;

} // namespace util
