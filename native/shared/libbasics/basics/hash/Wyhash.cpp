/*
 * Hashes a byte range by folding 128-bit products of input words, the seed and fixed constants. Up
 * to 16 bytes are gathered into two words without a loop; longer input is first folded into the
 * seed, and its last 16 bytes become the two words. Both paths meet in one closing step.
 */
#include <basics/hash/Wyhash.h>

#include <cstring>

namespace basics::hash {

namespace {

constexpr std::uint64_t SECRET[4] = {0xa0761d6478bd642fULL, 0xe7037ed1a0b428dbULL,
                                     0x8ebc6af09c88c6e3ULL, 0x589965cc75374cc3ULL};

// Full 128-bit product, folded: low word XOR high word.
inline std::uint64_t mix(std::uint64_t a, std::uint64_t b) noexcept
{
    // The cast widens before multiplying; without it the high word would be lost.
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

inline std::uint64_t read8(const unsigned char* p) noexcept
{
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline std::uint64_t read4(const unsigned char* p) noexcept
{
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// First, middle and last byte of a 1 to 3 byte input.
inline std::uint64_t read3(const unsigned char* p, std::size_t k) noexcept
{
    // Length 1 reads p[0] three times, length 2 reads p[0], p[1], p[1], and length 3 reads each
    // byte once.
    return (std::uint64_t{p[0]} << 16) | (std::uint64_t{p[k >> 1]} << 8) | p[k - 1];
}

} // namespace

std::uint64_t wyhash(const void* data, std::size_t length, std::uint64_t seed) noexcept
{
    const auto* p = static_cast<const unsigned char*>(data);
    seed ^= SECRET[0];
    std::uint64_t a;
    std::uint64_t b;

    if (length <= 16) [[likely]] {
        if (length >= 4) [[likely]] {
            // Two overlapping pairs of 4-byte groups cover every length from 4 to 16.
            const std::size_t shift = (length >> 3) << 2;
            // For length 10 the shift is 4 and the groups start at 0, 4, 6 and 2, all inside the
            // input.
            a = (read4(p) << 32) | read4(p + shift);
            b = (read4(p + length - 4) << 32) | read4(p + length - 4 - shift);
        } else if (length > 0) {
            a = read3(p, length);
            b = 0;
        } else {
            a = b = 0;
        }
    } else {
        std::size_t i = length;
        if (i > 48) [[unlikely]] {
            std::uint64_t see1 = seed;
            std::uint64_t see2 = seed;
            // Three independent chains run until at most 48 bytes remain: 100 bytes take two
            // rounds and leave 4, so the final reads start 12 bytes before p.
            do {
                seed = mix(read8(p) ^ SECRET[1], read8(p + 8) ^ seed);
                see1 = mix(read8(p + 16) ^ SECRET[2], read8(p + 24) ^ see1);
                see2 = mix(read8(p + 32) ^ SECRET[3], read8(p + 40) ^ see2);
                p += 48;
                i -= 48;
            } while (i > 48);
            seed ^= see1 ^ see2;
        }
        while (i > 16) {
            seed = mix(read8(p) ^ SECRET[1], read8(p + 8) ^ seed);
            i -= 16;
            p += 16;
        }
        // The last 16 bytes of the input, overlapping bytes already consumed when i < 16.
        a = read8(p + i - 16);
        b = read8(p + i - 8);
    }
    // The length separates inputs that yield equal words, such as one byte and the same byte
    // twice.
    return mix(SECRET[1] ^ length, mix(a ^ SECRET[1], b ^ seed));
}

} // namespace basics::hash
