#pragma once

// Transcoding between UTF-8 and UTF-16. The loops do not depend on a locale, do not stop at a
// zero byte and never require the UTF-16 input to be aligned, so they can run directly on the
// bytes of an encoded string or of an interpreter's two-byte string. Every function first
// empties its target; the input may lie inside the target.
//
// UTF-8 input: C0 80 is read as U+0000, and surrogate code points written as three-byte
// sequences become single UTF-16 units; any other overlong, out-of-range, cut or stray sequence
// is one invalid sequence, handled by the replacement policy.
//
// UTF-16 input: the lenient loops write an unpaired surrogate as the three-byte sequence of its
// own value, so their output is valid UTF-8 except where the input held unpaired surrogates.

#include <basics/encoding/conversion/OffsetRange.h>
#include <basics/string/EncodedString.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace basics::encoding::conversion {

/// Replacement policies of the validating loops: throw UtfConversionException (empty message)
/// at the first invalid sequence, or drop every invalid sequence. Any other value is the code
/// point written in place of each invalid sequence; one that cannot be encoded writes nothing.
inline constexpr std::int32_t REPLACE_THROW = -16;
inline constexpr std::int32_t REPLACE_DROP = -1;
inline constexpr std::int32_t REPLACEMENT_CHARACTER = 0xFFFD;

/// `count` UTF-16 units in machine byte order (at any address) to UTF-8, lenient.
void utf16ToUtf8(const void* units, std::size_t count, std::string& target);

/// `count` big-endian UTF-16 units (at any address) to UTF-8, lenient.
void utf16BeToUtf8(const void* units, std::size_t count, std::string& target);

/// `count` UTF-16 units in machine byte order to UTF-8; unpaired surrogates are invalid and
/// handled by `replacement`. Returns the number of invalid sequences.
std::size_t utf16ToUtf8Replacing(const void* units, std::size_t count, std::string& target,
                                 std::int32_t replacement);

/// UTF-8 to UTF-16 in machine byte order. Returns the number of invalid sequences.
std::size_t utf8ToUtf16(const char* bytes, std::size_t length, std::u16string& target,
                        std::int32_t replacement);

/// UTF-8 to the text of `target` as little-endian UTF-16 bytes. The target's CCSID and flag
/// are reset to CCSID_INVALID and false: the caller names the result's CCSID.
std::size_t utf8ToUtf16Le(const char* bytes, std::size_t length,
                          basics::string::EncodedString& target, std::int32_t replacement);

/// UTF-8 to the text of `target` as big-endian UTF-16 bytes; otherwise like utf8ToUtf16Le.
std::size_t utf8ToUtf16Be(const char* bytes, std::size_t length,
                          basics::string::EncodedString& target, std::int32_t replacement);

// The same conversions, remapping `ranges` in place from source offsets to output offsets
// (UTF-8 bytes, UTF-16 units). The ranges must be sorted by offset and no two may end inside
// the same source character. A bound inside a character moves to that character's start (a
// begin) or to its end (an end) and clears `exact`; a bound at or past the end of the input
// moves to the end of the output, clearing `exact` if it lay past the end.

void utf16ToUtf8(const void* units, std::size_t count, std::string& target,
                 std::uint64_t rangeCount, OffsetRange* ranges);
void utf16BeToUtf8(const void* units, std::size_t count, std::string& target,
                   std::uint64_t rangeCount, OffsetRange* ranges);
std::size_t utf8ToUtf16Le(const char* bytes, std::size_t length,
                          basics::string::EncodedString& target, std::int32_t replacement,
                          std::uint64_t rangeCount, OffsetRange* ranges);
std::size_t utf8ToUtf16Be(const char* bytes, std::size_t length,
                          basics::string::EncodedString& target, std::int32_t replacement,
                          std::uint64_t rangeCount, OffsetRange* ranges);

} // namespace basics::encoding::conversion
