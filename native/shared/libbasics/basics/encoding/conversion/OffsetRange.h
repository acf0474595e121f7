#pragma once

#include <cstdint>

namespace basics::encoding::conversion {

/// A span of a text given in source units (bytes of UTF-8, 16-bit units of UTF-16). The
/// range-remapping conversions rewrite it in place into output units; `exact` is cleared when
/// a bound fell inside a character instead of on its start.
struct OffsetRange {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    bool exact = true;

    friend bool operator==(const OffsetRange&, const OffsetRange&) = default;
};

} // namespace basics::encoding::conversion
