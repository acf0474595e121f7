#pragma once

#include <string>
#include <utility>
#include <vector>

namespace util {

/// Splits a text such as "a=1 b=2 c" into its (key, value) pairs, in order. The text is trimmed
/// of white space; every character of `delimiters` separates tokens (runs count as one); a
/// token splits at its first character from `separators` (a token without one is a key with
/// an empty value, a lone separator adds nothing, later separators stay in the value).
/// Duplicate keys are all kept.
std::vector<std::pair<std::string, std::string>> splitKeyValuePairs(const std::string& text,
                                                                    const std::string& delimiters,
                                                                    const std::string& separators);

} // namespace util
