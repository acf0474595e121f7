#pragma once

#include <string>
#include <string_view>

namespace basics::string {

/// Whether the text matches the pattern, where '*' stands for any run of bytes (also none)
/// and '?' for exactly one; there is no escape. Without wholeText the pattern may match
/// anywhere inside the text. Case-insensitive matching folds only A to Z. The text counts up
/// to its first NUL byte, and so does the pattern.
bool wildcardMatch(const std::string& text, std::string_view pattern, bool caseSensitive,
                   bool wholeText);

} // namespace basics::string
