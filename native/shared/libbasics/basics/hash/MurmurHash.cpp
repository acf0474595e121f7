/*
 * Computes 64-bit and 128-bit hashes of a byte range in one pass, keeping no state between calls.
 * The 64-bit hash is written twice, as a loop over one text and as a lane that lets two texts
 * advance in turn; both must give the same value for the same bytes and seed, so a change to one
 * belongs in the other. Whole words are loaded directly, and short remainders are assembled
 * without reading past the input.
 */
#include <basics/hash/MurmurHash.h>

#include <bit>
#include <cstring>

namespace basics::hash {

namespace {

// memcpy keeps unaligned input legal; the target is little-endian x86-64 only.
inline std::uint64_t read64(const unsigned char* p) noexcept
{
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Little-endian value of the 0 to 8 bytes at p.
inline std::uint64_t readTail(const unsigned char* p, std::size_t count) noexcept
{
    std::uint64_t v = 0;
    for (std::size_t i = count; i > 0; --i) {
        // Going from the last byte down leaves p[0] lowest: bytes 01 02 give 0x0201, the same
        // order as read64.
        v = (v << 8) | p[i - 1];
    }
    return v;
}

// Each step can be undone, so different inputs stay different; zero stays zero.
inline std::uint64_t fmix64(std::uint64_t k) noexcept
{
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ULL;
    k ^= k >> 33;
    return k;
}

} // namespace

std::uint64_t murmurHash64A(const void* data, std::size_t length, std::uint64_t seed) noexcept
{
    constexpr std::uint64_t m = 0xc6a4a7935bd1e995ULL;
    constexpr int r = 47;

    const auto* p = static_cast<const unsigned char*>(data);
    std::uint64_t h = seed ^ (length * m);

    // Two blocks a round where there are: a checksum covers a payload of some ten blocks, and
    // the loop's own count and branch were a fifth of each block's instructions.
    const auto mix = [](std::uint64_t k) {
        k *= m;
        k ^= k >> r;
        return k * m;
    };
    // Rounds down to a multiple of 16. For 45 bytes the loop takes 32, the single block below 8
    // and the tail 5.
    const unsigned char* const pairsEnd = p + (length & ~std::size_t{15});
    for (; p != pairsEnd; p += 16) {
        // The left part is the finished step of the first block and feeds the second, so the
        // result equals two single steps.
        h = ((h ^ mix(read64(p))) * m ^ mix(read64(p + 8))) * m;
    }
    if ((length & 8) != 0) {
        h = (h ^ mix(read64(p))) * m;
        p += 8;
    }

    // For 13 bytes the tail is 5: the load starts 3 bytes before p and the shift by 24 drops those
    // bytes again. A tail of 0 must skip this, as the shift would be by 64.
    if (const std::size_t tail = length & 7; tail != 0) {
        // With a whole block before it, the tail is the top of the last eight bytes: one load.
        h ^= length >= 8 ? read64(p + tail - 8) >> (64 - 8 * tail) : readTail(p, tail);
        h *= m;
    }

    h ^= h >> r;
    h *= m;
    h ^= h >> r;
    return h;
}

namespace {

/// One text of murmurHash64APair: its blocks still to mix and its running value.
struct MurmurLane {
    // Must stay declared before blocksEnd, whose initializer reads it.
    const unsigned char* p;
    const unsigned char* blocksEnd;
    // Stays the full length while blocks are consumed; finish derives the tail from it and whether
    // bytes before p may be read.
    std::size_t length;
    std::uint64_t h;

    static constexpr std::uint64_t M = 0xc6a4a7935bd1e995ULL;
    static constexpr int R = 47;

    MurmurLane(const void* data, std::size_t size, std::uint64_t seed) noexcept
        : p(static_cast<const unsigned char*>(data)), blocksEnd(p + (size & ~std::size_t{7})),
          length(size), h(seed ^ (size * M))
    {
    }
    [[gnu::always_inline]] void block() noexcept
    {
        std::uint64_t k = read64(p);
        k *= M;
        k ^= k >> R;
        h = (h ^ (k * M)) * M;
        p += 8;
    }
    // Call it once per lane: it changes h, and a second call would mix the tail in again.
    std::uint64_t finish() noexcept
    {
        while (p != blocksEnd) {
            block();
        }
        if (const std::size_t tail = length & 7; tail != 0) {
            h ^= length >= 8 ? read64(p + tail - 8) >> (64 - 8 * tail) : readTail(p, tail);
            h *= M;
        }
        h ^= h >> R;
        h *= M;
        h ^= h >> R;
        return h;
    }
};

} // namespace

Hash64Pair murmurHash64APair(const void* first, std::size_t firstLength, const void* second,
                             std::size_t secondLength, std::uint64_t seed) noexcept
{
    MurmurLane a(first, firstLength, seed);
    MurmurLane b(second, secondLength, seed);
    // Stops with the shorter text; for 40 and 16 bytes two joint steps run, and finish mixes the
    // other three blocks.
    while (a.p != a.blocksEnd && b.p != b.blocksEnd) {
        a.block();
        b.block();
    }
    const std::uint64_t secondHash = b.finish();
    return {a.finish(), secondHash};
}

Hash128 murmurHash3x64_128(const void* data, std::size_t length, std::uint32_t seed) noexcept
{
    constexpr std::uint64_t c1 = 0x87c37b91114253d5ULL;
    constexpr std::uint64_t c2 = 0x4cf5ad432745937fULL;

    const auto* p = static_cast<const unsigned char*>(data);
    std::uint64_t h1 = seed;
    std::uint64_t h2 = seed;

    const std::size_t blocks = length / 16;
    for (std::size_t i = 0; i < blocks; ++i, p += 16) {
        std::uint64_t k1 = read64(p);
        std::uint64_t k2 = read64(p + 8);

        k1 *= c1;
        k1 = std::rotl(k1, 31);
        k1 *= c2;
        h1 ^= k1;
        h1 = std::rotl(h1, 27);
        // Each half takes in the other, and h2 below uses the h1 already updated, so the two
        // halves cannot be reordered.
        h1 += h2;
        h1 = h1 * 5 + 0x52dce729;

        k2 *= c2;
        k2 = std::rotl(k2, 33);
        k2 *= c1;
        h2 ^= k2;
        h2 = std::rotl(h2, 31);
        h2 += h1;
        h2 = h2 * 5 + 0x38495ab5;
    }

    const std::size_t tail = length & 15;
    // A tail of 11 gives 3 bytes to k2 and 8 to k1. A tail of exactly 8 belongs to k1 alone.
    if (tail > 8) {
        std::uint64_t k2 = readTail(p + 8, tail - 8);
        k2 *= c2;
        k2 = std::rotl(k2, 33);
        k2 *= c1;
        h2 ^= k2;
    }
    if (tail > 0) {
        std::uint64_t k1 = readTail(p, tail > 8 ? 8 : tail);
        k1 *= c1;
        k1 = std::rotl(k1, 31);
        k1 *= c2;
        h1 ^= k1;
    }

    h1 ^= length;
    h2 ^= length;
    h1 += h2;
    h2 += h1;
    h1 = fmix64(h1);
    h2 = fmix64(h2);
    h1 += h2;
    h2 += h1;
    return {h1, h2};
}

} // namespace basics::hash
