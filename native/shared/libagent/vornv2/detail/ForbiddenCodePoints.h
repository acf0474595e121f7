#pragma once

// The code points a vorn v2 text may not hold (general categories Cc, Cf, Co, Cs, Cn, Zl and
// Zp), generated at build time from the build interpreter's Unicode data into sorted, merged
// ranges. Code points assigned only after that Unicode version count as unassigned.

#include <cstddef>

namespace vornv2::detail {

struct CodePointRange {
    char32_t first;
    char32_t last;
};

extern const char forbiddenCodePointsUnicodeVersion[];
extern const std::size_t forbiddenCodePointRangeCount;
extern const CodePointRange forbiddenCodePointRanges[];

/// Whether the code point lies in one of the ranges (binary search).
bool isForbiddenCodePoint(char32_t codePoint) noexcept;

} // namespace vornv2::detail
