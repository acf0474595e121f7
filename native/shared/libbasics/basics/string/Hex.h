#pragma once

// Hexadecimal text of binary data: lower case, high nibble first, two characters per byte, no
// prefix and no separators. Decoding accepts either case.

#include <basics/string/FromHexErrorCategory.h>

#include <tl/expected.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <system_error>

namespace basics::string {

/// Modes of fromHex: append after the output's current bytes, or replace them.
inline constexpr int FROM_HEX_REPLACE = 0;
inline constexpr int FROM_HEX_APPEND = 1;

using FromHexResult = tl::expected<void, std::error_code>;

/// The value of one hexadecimal digit of either case, or -1 for any other character.
constexpr int hexDigitValue(char c) noexcept
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

namespace detail {

/// The value of each character as a hexadecimal digit (either case), 255 for the others.
inline constexpr std::array<unsigned char, 256> HEX_DIGIT_VALUES = [] {
    std::array<unsigned char, 256> values{};
    values.fill(255);
    for (int c = '0'; c <= '9'; ++c) {
        values[c] = static_cast<unsigned char>(c - '0');
    }
    for (int c = 'a'; c <= 'f'; ++c) {
        values[c] = static_cast<unsigned char>(c - 'a' + 10);
        values[c - 'a' + 'A'] = static_cast<unsigned char>(c - 'a' + 10);
    }
    return values;
}();

} // namespace detail

/// The byte that the two digits (either case) at `pair` stand for, or -1 when they are not two
/// hexadecimal digits. Inline, for a reader that finds a field's end while it decodes it.
inline int hexPairValue(const char* pair) noexcept
{
    const unsigned high = detail::HEX_DIGIT_VALUES[static_cast<unsigned char>(pair[0])];
    const unsigned low = detail::HEX_DIGIT_VALUES[static_cast<unsigned char>(pair[1])];
    if ((high | low) > 15) {
        return -1;
    }
    return static_cast<int>(high << 4 | low);
}

/// Decodes `input` into `output` (mode FROM_HEX_APPEND appends, any other value replaces).
/// On failure (odd length, a non-hex character, a null pointer even with length 0) the output
/// is left exactly as it was in append mode and empty in replace mode.
FromHexResult fromHex(std::string_view input, std::string& output, int mode);

/// Decodes the pairs of digits (either case) of `input` (even length) into input.size() / 2
/// bytes at `out`; false at the first pair that is not, with the bytes before it written.
bool fromHexInto(std::string_view input, std::uint8_t* out) noexcept;

/// A new string of exactly twice the input's length.
std::string toHex(std::string_view input);

/// Writes 2 * input.size() characters (no terminator); returns the position after them.
char* toHexInto(std::string_view input, char* out) noexcept;

/// Appends the digits to a formatting output iterator, one character at a time.
template <typename OutputIt>
OutputIt formatHex(std::string_view input, OutputIt out)
{
    constexpr const char* digits = "0123456789abcdef";
    for (const char c : input) {
        const auto byte = static_cast<unsigned char>(c);
        *out++ = digits[byte >> 4];
        *out++ = digits[byte & 0x0F];
    }
    return out;
}

/// Writes toHex(input) to the stream.
std::ostream& writeHex(std::string_view input, std::ostream& out);

} // namespace basics::string
