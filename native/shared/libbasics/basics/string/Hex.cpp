#include <basics/string/Hex.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <ostream>

#include <emmintrin.h>

namespace basics::string {

namespace {

constexpr std::array<std::array<char, 2>, 256> makeDigitPairs()
{
    constexpr const char* digits = "0123456789abcdef";
    std::array<std::array<char, 2>, 256> pairs{};
    for (int b = 0; b < 256; ++b) {
        pairs[b] = {digits[b >> 4], digits[b & 0x0F]};
    }
    return pairs;
}

constexpr auto kDigitPairs = makeDigitPairs();

} // namespace

FromHexResult fromHex(std::string_view input, std::string& output, int mode)
{
    const std::size_t start = mode == FROM_HEX_APPEND ? output.size() : 0;
    const auto fail = [&](FromHexError error) -> FromHexResult {
        output.resize(start);
        return tl::make_unexpected(make_error_code(error));
    };
    if (input.data() == nullptr) {
        return fail(FromHexError::nullInput);
    }
    // Resizing the output would move or overwrite an input that lies inside it.
    const auto in0 = reinterpret_cast<std::uintptr_t>(input.data());
    const auto buffer = reinterpret_cast<std::uintptr_t>(output.data());
    if (!input.empty() && in0 < buffer + output.capacity() + 1 && buffer < in0 + input.size()) {
        const std::string copy(input);
        return fromHex(copy, output, mode);
    }
    if (input.size() % 2 != 0) {
        return fail(FromHexError::oddLength);
    }
    output.resize(start + input.size() / 2);
    if (!fromHexInto(input, reinterpret_cast<std::uint8_t*>(output.data() + start))) {
        return fail(FromHexError::notHexDigit);
    }
    return {};
}

namespace {

// Sixteen digits (either case) at `in` decoded into the low eight bytes of `out`; false when
// one of them is not a digit. SSE2: each character's distance from "0" and (in lower case) from
// "a"; a digit is at most 9 from "0", a letter at most 5 from "a", and the value is the smaller
// of the two distances, the second plus 10 (a digit's is far above it, wrapped, and a letter's
// from "0" is above 16). The two values of a byte are then joined in its 16-bit lane and the
// lanes packed.
bool decodeSixteenDigits(const char* in, __m128i& out) noexcept
{
    const __m128i chars = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i zero = _mm_setzero_si128();
    const __m128i fromDigit = _mm_sub_epi8(chars, _mm_set1_epi8('0'));
    const __m128i fromLetter =
        _mm_sub_epi8(_mm_or_si128(chars, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
    const __m128i isDigit = _mm_cmpeq_epi8(_mm_subs_epu8(fromDigit, _mm_set1_epi8(9)), zero);
    const __m128i isLetter = _mm_cmpeq_epi8(_mm_subs_epu8(fromLetter, _mm_set1_epi8(5)), zero);
    if (_mm_movemask_epi8(_mm_or_si128(isDigit, isLetter)) != 0xFFFF) {
        return false;
    }
    const __m128i values = _mm_min_epu8(fromDigit, _mm_add_epi8(fromLetter, _mm_set1_epi8(10)));
    // Lane: high digit in its low byte, low digit in its high byte.
    const __m128i joined = _mm_and_si128(
        _mm_or_si128(_mm_slli_epi16(values, 4), _mm_srli_epi16(values, 8)), _mm_set1_epi16(0xFF));
    out = _mm_packus_epi16(joined, zero);
    return true;
}

} // namespace

bool fromHexInto(std::string_view input, std::uint8_t* out) noexcept
{
    // Ids (16 and 32 digits) sixteen digits at a time; what is left, or a chunk with another
    // character, pair by pair. A trace id's sixteen bytes are stored at once: its reader loads
    // them as one, which two halves stored apart would stall.
    __m128i first;
    __m128i second;
    // A whole id straight through: the loops' bounds and the setup of each cost an id more
    // than its digits did. One with another character is read by the loops (its bytes before
    // that written).
    if (input.size() == 32 && decodeSixteenDigits(input.data(), first) &&
        decodeSixteenDigits(input.data() + 16, second)) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi64(first, second));
        return true;
    }
    if (input.size() == 16 && decodeSixteenDigits(input.data(), first)) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), first);
        return true;
    }
    std::size_t i = 0;
    for (; i + 32 <= input.size() && decodeSixteenDigits(input.data() + i, first) &&
           decodeSixteenDigits(input.data() + i + 16, second);
         i += 32) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi64(first, second));
        out += 16;
    }
    for (; i + 16 <= input.size() && decodeSixteenDigits(input.data() + i, first); i += 16) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), first);
        out += 8;
    }
    for (; i + 1 < input.size(); i += 2) {
        const int byte = hexPairValue(input.data() + i);
        if (byte < 0) {
            return false;
        }
        *out++ = static_cast<std::uint8_t>(byte);
    }
    return true;
}

char* toHexInto(std::string_view input, char* out) noexcept
{
    // Eight bytes at a time (ids, the usual input) in SSE2 registers: each byte's two nibbles
    // side by side, "0".."9" added to those below 10 and "a".."f" to the others.
    const char* in = input.data();
    const char* const end = in + input.size();
    const __m128i nibble = _mm_set1_epi8(0x0F);
    const __m128i nine = _mm_set1_epi8(9);
    const __m128i zero = _mm_set1_epi8('0');
    const __m128i letterStep = _mm_set1_epi8('a' - '0' - 10);
    for (; end - in >= 8; in += 8, out += 16) {
        std::uint64_t word;
        std::memcpy(&word, in, sizeof word);
        const __m128i bytes = _mm_cvtsi64_si128(static_cast<long long>(word));
        const __m128i high = _mm_and_si128(_mm_srli_epi16(bytes, 4), nibble);
        const __m128i low = _mm_and_si128(bytes, nibble);
        const __m128i digits = _mm_unpacklo_epi8(high, low);
        const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(digits, nine), letterStep);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                         _mm_add_epi8(_mm_add_epi8(digits, zero), letters));
    }
    for (const char c : std::string_view(in, static_cast<std::size_t>(end - in))) {
        const auto& pair = kDigitPairs[static_cast<unsigned char>(c)];
        *out++ = pair[0];
        *out++ = pair[1];
    }
    return out;
}

std::string toHex(std::string_view input)
{
    std::string text(2 * input.size(), '\0');
    toHexInto(input, text.data());
    return text;
}

std::ostream& writeHex(std::string_view input, std::ostream& out)
{
    return out << toHex(input);
}

} // namespace basics::string
