#include <basics/hash/MurmurHash.h>
#include <basics/hash/Wyhash.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using basics::hash::Hash128;
using basics::hash::murmurHash3x64_128;
using basics::hash::murmurHash64A;
using basics::hash::wyhash;
using basics::hash::wyhashUpdate;

namespace {

// Bytes i * 7 + 3: every length below is a prefix of the same input.
std::vector<unsigned char> pattern(std::size_t length)
{
    std::vector<unsigned char> bytes(length);
    for (std::size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<unsigned char>(i * 7 + 3);
    }
    return bytes;
}

// The SMHasher verification value: hash the keys {}, {0}, {0,1}, ... {0..254} with the seeds
// 256, 255, ... 2, then hash the concatenated little-endian outputs with seed 0 and read the
// first four bytes. One number covers every tail length of the block paths and many seeds.
template <std::size_t OutBytes, typename HashToBytes>
std::uint32_t verificationValue(HashToBytes hashToBytes)
{
    unsigned char key[256] = {};
    std::vector<unsigned char> hashes(OutBytes * 256);
    for (int i = 0; i < 256; ++i) {
        key[i] = static_cast<unsigned char>(i);
        hashToBytes(key, static_cast<std::size_t>(i), static_cast<std::uint32_t>(256 - i),
                    &hashes[OutBytes * static_cast<std::size_t>(i)]);
    }
    unsigned char final[OutBytes];
    hashToBytes(hashes.data(), hashes.size(), 0, final);
    std::uint32_t value;
    std::memcpy(&value, final, sizeof value);
    return value;
}

void store64(unsigned char* out, std::uint64_t value)
{
    std::memcpy(out, &value, sizeof value);
}

} // namespace

TEST(HashTest, PublishedVerificationValues)
{
    EXPECT_EQ(
        verificationValue<8>([](const void* p, std::size_t n, std::uint32_t seed,
                                unsigned char* out) { store64(out, murmurHash64A(p, n, seed)); }),
        0x1F0D3804U);
    EXPECT_EQ(verificationValue<16>(
                  [](const void* p, std::size_t n, std::uint32_t seed, unsigned char* out) {
                      const Hash128 h = murmurHash3x64_128(p, n, seed);
                      store64(out, h.h1);
                      store64(out + 8, h.h2);
                  }),
              0x6384BA69U);
    EXPECT_EQ(verificationValue<8>([](const void* p, std::size_t n, std::uint32_t seed,
                                      unsigned char* out) { store64(out, wyhash(p, n, seed)); }),
              0x67031D43U);
}

TEST(HashTest, MurmurHash3PublishedVectors)
{
    EXPECT_EQ(murmurHash3x64_128("", 0, 0), (Hash128{0, 0}));
    EXPECT_EQ(murmurHash3x64_128("hello", 5, 0),
              (Hash128{0xcbd8a7b341bd9b02ULL, 0x5b1e906a48ae1d19ULL}));
    EXPECT_EQ(murmurHash3x64_128("foo", 3, 0),
              (Hash128{0xe271865701f54561ULL, 0x7eaf87e42bba7d87ULL}));
    EXPECT_EQ(murmurHash3x64_128("foo", 3, 42),
              (Hash128{0xf4569d51637053f2ULL, 0xa279b5d8eeb09aa9ULL}));
}

TEST(HashTest, WyhashPublishedVectors)
{
    // The algorithm's own test vectors: message i hashed with seed i.
    const struct {
        const char* text;
        std::uint64_t hash;
    } cases[] = {
        {"", 0x42bc986dc5eec4d3ULL},
        {"a", 0x84508dc903c31551ULL},
        {"abc", 0x0bc54887cfc9ecb1ULL},
        {"message digest", 0x6e2ff3298208a67cULL},
        {"abcdefghijklmnopqrstuvwxyz", 0x9a64e42e897195b9ULL},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 0x9199383239c32554ULL},
        {"1234567890123456789012345678901234567890" // 80 digits
         "1234567890123456789012345678901234567890",
         0x7c1ccf6bba30f5a5ULL},
    };
    std::uint64_t seed = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(wyhash(c.text, std::strlen(c.text), seed), c.hash) << '"' << c.text << '"';
        ++seed;
    }
}

TEST(HashTest, MurmurHash64AWithAgentSeed)
{
    // Lengths around the 8-byte blocks: empty (the avalanche of the seed alone), tails of
    // 1 and 7 bytes, whole blocks, a block plus tail.
    const struct {
        std::size_t length;
        std::uint64_t hash;
    } cases[] = {
        {0, 0x9bfae0a4e613fc3cULL},  {1, 0x926cbc4b8df98eb5ULL},  {7, 0x403588f734c41ceaULL},
        {8, 0x6bcd7b1a01fd450fULL},  {9, 0xb53eedfde0677404ULL},  {15, 0x5e487e0f06166d38ULL},
        {16, 0xe17ccc84449c4739ULL}, {17, 0x380095f326a12d66ULL}, {64, 0x1a58550a709946ceULL},
    };
    const auto bytes = pattern(64);
    for (const auto& c : cases) {
        EXPECT_EQ(murmurHash64A(bytes.data(), c.length, basics::hash::MURMUR_SEED), c.hash)
            << "length " << c.length;
    }
    EXPECT_EQ(murmurHash64A(nullptr, 0, 0), 0U);
}

// Two texts hashed together give each text's own hash, whichever is longer, across the
// block and tail lengths of both (the lanes run together, then each alone).
TEST(HashTest, MurmurHash64APairIsTheHashOfEachText)
{
    const auto bytes = pattern(160);
    for (std::size_t first = 0; first <= 40; ++first) {
        for (std::size_t second = 0; second <= 40; second += (second < 17 ? 1 : 7)) {
            const auto pair = basics::hash::murmurHash64APair(bytes.data(), first,
                                                              bytes.data() + 80, second, 0x1234567);
            EXPECT_EQ(pair.first, murmurHash64A(bytes.data(), first, 0x1234567))
                << first << ", " << second;
            EXPECT_EQ(pair.second, murmurHash64A(bytes.data() + 80, second, 0x1234567))
                << first << ", " << second;
        }
    }
}

TEST(HashTest, MurmurHash3WithAgentSeed)
{
    const struct {
        std::size_t length;
        Hash128 hash;
    } cases[] = {
        {0, {0x27ab273efb0f23ffULL, 0x1a51cd170d1a1469ULL}},
        {1, {0x2d88b737c5bc4050ULL, 0xd8798b7caf292cfcULL}},
        {8, {0x9dcdec647432ab4fULL, 0xfc2b4fe699150380ULL}},
        {9, {0xcea8a4f415565a25ULL, 0xbad25195dda92e26ULL}},
        {15, {0xa119a04b327a36afULL, 0xb178c8bccc98793aULL}},
        {16, {0xfcee1546c6f012c1ULL, 0x8ce86d7960113cc5ULL}},
        {17, {0xa4827751e97aa271ULL, 0xb7b9210aefbbf0fcULL}},
        {31, {0x067caa3d524caba1ULL, 0xfc44d81c94ed42e1ULL}},
        {32, {0x024e26103059e2dcULL, 0x9b21d7fd06c43cccULL}},
        {33, {0xf859673b60135199ULL, 0x96b26d34bebc17f4ULL}},
    };
    const auto bytes = pattern(33);
    for (const auto& c : cases) {
        const Hash128 h = murmurHash3x64_128(bytes.data(), c.length, 0xe17a1465);
        EXPECT_EQ(h.h1, c.hash.h1) << "length " << c.length;
        EXPECT_EQ(h.h2, c.hash.h2) << "length " << c.length;
    }
}

TEST(HashTest, WyhashAtTheBoundariesOfItsInputPaths)
{
    // 0..3: byte groups; 4..16: 4-byte groups; 17..48: 16-byte lane; 49 on: three lanes.
    const struct {
        std::size_t length;
        std::uint64_t hash;
    } cases[] = {
        {0, 0x2e45dbddfa5706dbULL},  {1, 0x4d56dee549a44c26ULL},   {2, 0x0c894c583b6b7195ULL},
        {3, 0x56791d2cea5bd8d8ULL},  {4, 0xe61fefbe77183db6ULL},   {7, 0x8790795f858518a1ULL},
        {8, 0xef6069d57e543662ULL},  {9, 0x02c171bdbb15111aULL},   {15, 0x5dde0f240cbb9887ULL},
        {16, 0x28cf8bfceb1692daULL}, {17, 0xd81b0eabf0672f20ULL},  {32, 0x11c679c923157483ULL},
        {33, 0x388969fbfcb45038ULL}, {47, 0xea91ab637cd7d600ULL},  {48, 0xca6f5c803642aac7ULL},
        {49, 0x77e5b473c5618e8eULL}, {95, 0x1e6a9c211a4093ccULL},  {96, 0x3e8b5da4e52b2c88ULL},
        {97, 0x8d5310dd76f3b658ULL}, {200, 0x1b820e015903d409ULL},
    };
    const auto bytes = pattern(200);
    for (const auto& c : cases) {
        EXPECT_EQ(wyhash(bytes.data(), c.length, 0x1234), c.hash) << "length " << c.length;
    }
}

TEST(HashTest, UnalignedInputHashesLikeAlignedInput)
{
    const auto bytes = pattern(200);
    alignas(8) unsigned char buffer[216];
    for (std::size_t offset = 1; offset < 8; ++offset) {
        std::memcpy(buffer + offset, bytes.data(), bytes.size());
        for (std::size_t length : {3, 4, 9, 16, 17, 33, 49, 200}) {
            const unsigned char* shifted = buffer + offset;
            EXPECT_EQ(wyhash(shifted, length, 5), wyhash(bytes.data(), length, 5));
            EXPECT_EQ(murmurHash64A(shifted, length, 5), murmurHash64A(bytes.data(), length, 5));
            EXPECT_EQ(murmurHash3x64_128(shifted, length, 5),
                      murmurHash3x64_128(bytes.data(), length, 5));
        }
    }
}

TEST(HashTest, WyhashUpdateHashesARecordFieldByField)
{
    // A 32-bit field, a string's bytes, then the string's length as 8 bytes.
    const std::uint32_t field = 7;
    const std::string text = "abc";
    const std::uint64_t textLength = text.size();
    std::uint64_t state = 0;
    wyhashUpdate(state, &field, sizeof field);
    wyhashUpdate(state, text.data(), text.size());
    wyhashUpdate(state, &textLength, sizeof textLength);
    EXPECT_EQ(state, 0x72d555a6250b0f03ULL);

    // Field boundaries count: "ab" + "c" is not "abc".
    std::uint64_t split = 0;
    wyhashUpdate(split, "ab", 2);
    wyhashUpdate(split, "c", 1);
    std::uint64_t whole = 0;
    wyhashUpdate(whole, "abc", 3);
    EXPECT_NE(split, whole);
}
