#pragma once

#include <cstddef>
#include <string>

namespace util {

/// A copy of the text with A to Z turned into a to z; every other byte, those above 127
/// included, stays. No locale is consulted, so the result never depends on the process's.
std::string toLowerAscii(const char* text, std::size_t length);

} // namespace util
