#include <basics/random/Id.h>

#include <basics/random/Random.h>

namespace basics::random {

namespace {

constexpr char BASE32_DIGITS[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr char BASE64_DIGITS[] = "-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";
constexpr char HEX_DIGITS[] = "0123456789abcdef";

// Takes the low `bits` bits of the word as the next digit and shifts them out.
inline char takeDigit(std::uint64_t& word, unsigned bits, const char* digits) noexcept
{
    const char digit = digits[word & ((1U << bits) - 1)];
    word >>= bits;
    return digit;
}

} // namespace

Id Id::generate(Generator& generator) noexcept
{
    Id id;
    id.w0 = generator.next();
    id.w1 = generator.next();
    return id;
}

Id Id::generate() noexcept
{
    return generate(threadGenerator());
}

std::string Id::toBase32Text() const
{
    std::string text(BASE32_TEXT_LENGTH, '\0');
    std::uint64_t a = w0;
    std::uint64_t b = w1;
    for (std::size_t k = 0; k < 12; ++k) {
        text[2 * k] = takeDigit(a, 5, BASE32_DIGITS);
        text[2 * k + 1] = takeDigit(b, 5, BASE32_DIGITS);
    }
    // The 4 bits left of w0 and the lowest bit left of w1.
    text[24] = BASE32_DIGITS[((b << 4) | a) & 31];
    return text;
}

std::string Id::toBase64Text() const
{
    std::string text(BASE64_TEXT_LENGTH, '\0');
    std::uint64_t a = w0;
    std::uint64_t b = w1;
    for (std::size_t k = 0; k < 10; ++k) {
        text[2 * k] = takeDigit(a, 6, BASE64_DIGITS);
        text[2 * k + 1] = takeDigit(b, 6, BASE64_DIGITS);
    }
    // The 4 bits left of w1, below the lower 2 of the 4 bits left of w0.
    text[20] = BASE64_DIGITS[((a << 4) | b) & 63];
    return text;
}

std::string Id::toUuidText() const
{
    std::string text(UUID_TEXT_LENGTH, '\0');
    std::uint64_t a = w0;
    std::uint64_t b = w1;
    std::size_t pos = 0;
    const auto put = [&](std::uint64_t& word, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            text[pos++] = takeDigit(word, 4, HEX_DIGITS);
        }
    };
    put(a, 8);
    text[pos++] = '-';
    put(a, 4);
    text[pos++] = '-';
    text[pos++] = '4'; // version 4
    put(a, 3);
    text[pos++] = '-';
    text[pos++] = HEX_DIGITS[8 + (a & 3)]; // variant 1: 10xx
    put(b, 3);
    text[pos++] = '-';
    put(b, 12);
    return text;
}

std::string Id::toHexText() const
{
    std::string text(HEX_TEXT_LENGTH, '\0');
    std::uint64_t a = w0;
    std::uint64_t b = w1;
    for (std::size_t k = 0; k < 16; ++k) {
        text[2 * k] = takeDigit(a, 4, HEX_DIGITS);
        text[2 * k + 1] = takeDigit(b, 4, HEX_DIGITS);
    }
    return text;
}

} // namespace basics::random
