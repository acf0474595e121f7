#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace basics::encoding {

/// Splits UTF-8 text at every whole sequence that encodes `separator`, never inside a
/// multi-byte sequence. Empty pieces are left out, so leading, trailing and doubled separators
/// produce nothing. The walk takes each sequence's length from its lead byte (up to the old
/// six-byte form) without checking the bytes behind it, and steps over stray bytes one by one.
/// A separator of 0x80000000 or more gives no pieces at all.
std::vector<std::string> splitByCodePoint(const std::string& text, std::uint32_t separator);

} // namespace basics::encoding
