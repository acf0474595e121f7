#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <emmintrin.h>

namespace correlation {

/// Reads the ";"-separated number fields of a text tag. A field is an optional "-" and digits up
/// to the next ";" or the end; any other character, an empty field before a ";", a number
/// beyond 32 bits or a read past the last field fails. An empty field at the very end reads 0.
class TagFieldReader {
public:
    TagFieldReader(std::string_view text, std::size_t start) noexcept : m_text(text), m_pos(start)
    {
        if (start > text.size()) {
            m_exhausted = true;
        }
    }

    std::optional<std::int32_t> readDecimal() noexcept { return asOptional(10); }
    std::optional<std::int32_t> readHex() noexcept { return asOptional(16); }

    /// Whether a ";" closed the last field read (more text follows it).
    bool moreFollows() const noexcept { return !m_exhausted; }
    /// The position of the ";" that closed the last field read (valid when moreFollows()).
    std::size_t lastSeparator() const noexcept { return m_pos - 1; }

    /// Lower-case hexadecimal of the unsigned value, without leading zeros.
    static void appendHex(std::string& out, std::uint32_t value);
    /// The same into a buffer of at least 8 characters; returns the end.
    static char* writeHex(char* out, std::uint32_t value) noexcept;
    /// The same where 8 characters from `out` may be written over (the tag writers' stack
    /// buffers): no loop per digit.
    static char* writeHexInRoom(char* out, std::uint32_t value) noexcept
    {
        const int digits = std::max(1, static_cast<int>(std::bit_width(value) + 3) / 4);
        return writeLastDigits(out, eightHexDigits(value), digits);
    }
    /// The eight lower-case hexadecimal digits of `value`, the highest first, as the bytes of
    /// the result in memory order: the ids of every outgoing tag are written without a loop
    /// per digit.
    static std::uint64_t eightHexDigits(std::uint32_t value) noexcept
    {
        const __m128i bytes = _mm_cvtsi32_si128(static_cast<int>(__builtin_bswap32(value)));
        const __m128i nibble = _mm_set1_epi8(0x0F);
        const __m128i digits = _mm_unpacklo_epi8(
            _mm_and_si128(_mm_srli_epi16(bytes, 4), nibble), _mm_and_si128(bytes, nibble));
        const __m128i letters =
            _mm_and_si128(_mm_cmpgt_epi8(digits, _mm_set1_epi8(9)), _mm_set1_epi8('a' - '0' - 10));
        return static_cast<std::uint64_t>(
            _mm_cvtsi128_si64(_mm_add_epi8(_mm_add_epi8(digits, _mm_set1_epi8('0')), letters)));
    }
    /// The sixteen lower-case hexadecimal digits of the eight bytes at `bytes`, the high nibble
    /// of each byte first, in memory order.
    static __m128i sixteenHexDigits(const std::uint8_t* bytes) noexcept
    {
        std::uint64_t word;
        std::memcpy(&word, bytes, sizeof word);
        const __m128i in = _mm_cvtsi64_si128(static_cast<long long>(word));
        const __m128i nibble = _mm_set1_epi8(0x0F);
        const __m128i digits = _mm_unpacklo_epi8(_mm_and_si128(_mm_srli_epi16(in, 4), nibble),
                                                 _mm_and_si128(in, nibble));
        const __m128i letters =
            _mm_and_si128(_mm_cmpgt_epi8(digits, _mm_set1_epi8(9)), _mm_set1_epi8('a' - '0' - 10));
        return _mm_add_epi8(_mm_add_epi8(digits, _mm_set1_epi8('0')), letters);
    }
    /// The same at `out`; returns the end. Inline for the ids of every outgoing tag.
    static char* writeSixteenHexDigits(char* out, const std::uint8_t* bytes) noexcept
    {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), sixteenHexDigits(bytes));
        return out + 16;
    }
    /// The last `count` (1 to 8) of the eight digits at `out`, where 8 characters may be
    /// written over; returns the end.
    static char* writeLastDigits(char* out, std::uint64_t digits, int count) noexcept
    {
        digits >>= 8 * (8 - count);
        std::memcpy(out, &digits, sizeof digits);
        return out + count;
    }

private:
    // The field comes back through a reference and the optional is built here, inline: an
    // optional returned from the out-of-line reader went through the stack in pieces and
    // stalled every caller on reading it back (each incoming tag reads seven or more fields).
    bool read(unsigned base, std::int32_t& value) noexcept;
    std::optional<std::int32_t> asOptional(unsigned base) noexcept
    {
        std::int32_t value = 0;
        if (read(base, value)) {
            return value;
        }
        return std::nullopt;
    }

    std::string_view m_text;
    std::size_t m_pos;
    bool m_exhausted = false;
};

} // namespace correlation
