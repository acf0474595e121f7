#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace util {

/// Bytes as lower-case hexadecimal pairs for log lines. With a non-zero groupSize the
/// separator stands before every byte whose position in the line is a non-zero multiple of
/// it; with a non-zero lineSize a line ends after that many bytes. With withText each line,
/// the last one included, is followed by a blank and its bytes as text (a byte that is not
/// printable ASCII shows as '.'). An empty range gives an empty text.
std::string toHexDump(const std::uint8_t* begin, const std::uint8_t* end, std::size_t groupSize,
                      std::size_t lineSize, bool withText, char separator);

} // namespace util
