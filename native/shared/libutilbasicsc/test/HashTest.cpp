/*
 * Checks the komihash one-shot function, its streaming form, the labelled hash and the two-value
 * combiner against fixed 64-bit results. One table of lengths and seeds drives both the one-shot
 * and the streaming test, so the two forms are held to the same numbers. Its messages are not
 * stored but rebuilt from a byte pattern, so the pattern and the table have to change together.
 * The labelled hash is also checked for inequality between inputs that differ only slightly. The
 * tests share no mutable state and can run in any order.
 */
#include <zq/hash.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// The result depends on the length alone, and a shorter message is a prefix of a longer one.
// Changing the formula invalidates the hashes in kPatterned.
std::string patternedHash(size_t length)
{
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i) {
        // The first bytes are 3, 69, 134, 200 and 9: for i = 4, 531 >> 1 is 265, and the mask
        // leaves 9. Because one bit is shifted out, the sequence repeats after 512 bytes rather
        // than 256.
        bytes[i] = static_cast<char>(((i * 131 + 7) >> 1) & 0xff);
    }
    return bytes;
}

// Length and seed are enough to rebuild the input, so a row needs no message of its own.
struct Expected {
    size_t length;
    uint64_t seed;
    uint64_t hash;
};

// komihash of patternedHash(length), computed with a separate, straightforward implementation of
// the published algorithm. The lengths cover every branch of the tail handling, block counts
// around the stream's 768-byte buffer, and two seeds.
const Expected kPatterned[] = {
    {0, 0, 0xb7683ea7430132b4ULL},
    {1, 0, 0x0876c968968dc381ULL},
    {2, 0, 0xfebe1c632fcf8443ULL},
    {3, 0, 0x3ee107ab055e5125ULL},
    {4, 0, 0x6097c3149061ae0cULL},
    {5, 0, 0xe077b5e821688e76ULL},
    {7, 0, 0xf27d7c2157ffea7fULL},
    {8, 0, 0x80ff0e7266a8903aULL},
    {9, 0, 0xae19afd48c79e219ULL},
    {12, 0, 0xd0bf642f71c56dccULL},
    {15, 0, 0x1fd1e4403c282fb3ULL},
    {16, 0, 0xe2e382b0f44fa223ULL},
    {17, 0, 0xb7e5db2c95bffa6eULL},
    {23, 0, 0x9bc73b4b68369358ULL},
    {24, 0, 0x568cc58dd0f64033ULL},
    {25, 0, 0x23fb44c2b81c6faaULL},
    {31, 0, 0x31100941a7b06e94ULL},
    {32, 0, 0x4738fd5b357fea07ULL},
    {33, 0, 0x17fe5fc12fe98a95ULL},
    {47, 0, 0xdf0d18c1ff79342bULL},
    {48, 0, 0xd5bafdbf5fbde4c0ULL},
    {63, 0, 0xd2fb6dd977cd64edULL},
    {64, 0, 0x0701c1dae0610122ULL},
    {65, 0, 0xf066bffa413e5fecULL},
    {95, 0, 0x9d8f174ef132d107ULL},
    {127, 0, 0xdbaa52ec1bae9df8ULL},
    {128, 0, 0xb5e13bfd89578041ULL},
    {129, 0, 0x89a1ae9ac8cf0808ULL},
    {191, 0, 0xc9028654dcc052deULL},
    {255, 0, 0xd672e2c1eb733728ULL},
    {256, 0, 0xc73d5a81af00d0a4ULL},
    {257, 0, 0x28710be6fb493e00ULL},
    {511, 0, 0x5601e3c4b6f49f29ULL},
    {767, 0, 0x5d3f12079b80cb4aULL},
    {768, 0, 0xec2e77e89f94cdd6ULL},
    {769, 0, 0xa9537fb59fa0c3bbULL},
    {1000, 0, 0xe58e7ecb1fab7bb6ULL},
    {1535, 0, 0xa7864b2be90aa134ULL},
    {1536, 0, 0x594c2d6a0a8070e7ULL},
    {1537, 0, 0xdfcaddd78c673b44ULL},
    {4099, 0, 0x9afc8d4da2e3f040ULL},
    {0, 0x0123456789abcdefULL, 0x269707e5bf5fbe07ULL},
    {3, 0x0123456789abcdefULL, 0xc345a05379081f54ULL},
    {16, 0x0123456789abcdefULL, 0xf7f9c68dd1ee8293ULL},
    {64, 0x0123456789abcdefULL, 0xcfbe1b0d0c98e9b0ULL},
    {200, 0x0123456789abcdefULL, 0x6e40c4cff86b5be6ULL},
    {1536, 0x0123456789abcdefULL, 0x383264f186f65855ULL},
};

TEST(ZqKomihash, PublishedTestVectors)
{
    struct Case {
        // A std::string, not a C string: the bulk prefixes start with a zero byte, so their length
        // has to come from size().
        std::string message;
        uint64_t hash;
    };
    std::string bulk(256, '\0');
    for (size_t i = 0; i < bulk.size(); ++i) {
        bulk[i] = static_cast<char>(i);
    }
    // The reference values published with komihash, seed 0; "bulk" is the bytes 0, 1, 2, ...
    const Case cases[] = {
        {"This is a 32-byte testing string", 0x05ad960802903a9dULL},
        {"The cat is out of the bag", 0xd15723521d3c37b1ULL},
        {"A 16-byte string", 0x467caa28ea3da7a6ULL},
        {"The new string", 0xf18e67bc90c43233ULL},
        {"7 chars", 0x2c514f6e5dcb11cbULL},
        {bulk.substr(0, 3), 0x7a9717e9eea4be8bULL},
        {bulk.substr(0, 6), 0xa56469564c2ea0ffULL},
        {bulk.substr(0, 8), 0x00b4313a24431306ULL},
        {bulk.substr(0, 12), 0x64c2ad96013f70feULL},
        {bulk.substr(0, 20), 0x7a3888bc95545364ULL},
        {bulk.substr(0, 31), 0xc77e02ed4b201b9aULL},
        {bulk.substr(0, 32), 0x256d74350303a1baULL},
        {bulk.substr(0, 40), 0x59609c71697bb9dfULL},
        {bulk.substr(0, 47), 0x36eb9e6a4c2c5e4bULL},
    };
    for (const Case& c : cases) {
        // Two cases are 32 bytes long, so for that length only the expected hash in the failure
        // text tells them apart.
        SCOPED_TRACE(c.message.size());
        EXPECT_EQ(zq_komihash(c.message.data(), c.message.size(), 0), c.hash);
    }
}

// The length 0 row passes a valid pointer with size 0, so the empty message is covered without a
// null pointer.
TEST(ZqKomihash, OneShotMatchesIndependentImplementation)
{
    for (const Expected& e : kPatterned) {
        SCOPED_TRACE("length " + std::to_string(e.length) + " seed " + std::to_string(e.seed));
        const std::string message = patternedHash(e.length);
        EXPECT_EQ(zq_komihash(message.data(), message.size(), e.seed), e.hash);
    }
}

// For length 0 the loop body never runs, so init followed directly by final must already give the
// hash of the empty message.
TEST(ZqKomihash, StreamGivesTheOneShotValueForAnyChunking)
{
    for (const Expected& e : kPatterned) {
        const std::string message = patternedHash(e.length);
        // The sizes 767, 768 and 769 end just before, on and just after the stream's buffer limit;
        // 5000 exceeds the longest message, so everything arrives in one update.
        for (size_t chunk : {1, 3, 63, 64, 100, 767, 768, 769, 5000}) {
            SCOPED_TRACE("length " + std::to_string(e.length) + " chunk " + std::to_string(chunk));
            zq_KomihashState state;
            // The seed enters here and not at final, so each run needs a fresh init with the seed
            // of its row.
            zq_komihash_init(&state, e.seed);
            for (size_t at = 0; at < message.size(); at += chunk) {
                // The last chunk is cut to what remains: 1000 bytes in chunks of 768 give updates
                // of 768 and 232.
                zq_komihash_update(&state, message.data() + at,
                                   std::min(chunk, message.size() - at));
                zq_komihash_update(&state, nullptr, 0); // empty updates change nothing
            }
            EXPECT_EQ(zq_komihash_final(&state), e.hash);
            EXPECT_EQ(zq_komihash_final(&state), e.hash); // final leaves the state alone
        }
    }
}

TEST(ZqKomihash, StreamWithIrregularChunks)
{
    // Chunks that leave the buffer partly filled before a large update, across several
    // buffer flushes.
    const std::string message = patternedHash(4099);
    // The running totals are 5, 705, 775, 776, 2276, 2339, 2403, 3403 and 4099. The third chunk
    // therefore crosses the 768-byte limit, and the 1500-byte one arrives when the count is not on
    // a buffer boundary.
    const size_t chunks[] = {5, 700, 70, 1, 1500, 63, 64, 1000, 696};
    zq_KomihashState state;
    zq_komihash_init(&state, 0);
    size_t at = 0;
    for (size_t chunk : chunks) {
        zq_komihash_update(&state, message.data() + at, chunk);
        at += chunk;
    }
    // Guards the chunk list: if its sum is not 4099, the hash below, which is the table's value
    // for length 4099 and seed 0, has no meaning.
    ASSERT_EQ(at, message.size());
    EXPECT_EQ(zq_komihash_final(&state), 0x9afc8d4da2e3f040ULL);
}

TEST(ZqHashLabelled, MatchesIndependentImplementation)
{
    // The cases keep raw pointers into these three strings, so the strings must outlive the loop.
    // At 800 bytes the label alone is longer than the stream's buffer.
    const std::string longLabel(800, 'a');
    const std::string longString(700, 'b');
    const std::string hundredX(100, 'x');
    struct Case {
        const char* label;
        uint64_t value;
        std::vector<const char*> strings; // empty: a null array
        bool nullArray;
        uint64_t hash;
    };
    // "container" with "abc" and "containe" with "rabc" join to the same letters but have
    // different hashes, so the place where the label ends matters.
    const Case cases[] = {
        {"", 0, {}, true, 0xe267361e64d383b4ULL},
        {nullptr, 0, {}, true, 0xe267361e64d383b4ULL}, // a null label counts as empty
        {"container", 42, {}, true, 0xaefe484829fe1ff5ULL},
        {"container", 42, {}, false, 0xaefe484829fe1ff5ULL}, // empty array as null
        {"container", 42, {"abc", "def"}, false, 0x76c1323ff7c13ff7ULL},
        {"containe", 42, {"rabc", "def"}, false, 0x12121df196ef5227ULL},
        {"pgi",
         0xFEDCBA9876543210ULL,
         {hundredX.c_str(), "", "/usr/bin/python3.12"},
         false,
         0xfda414d78ab94efeULL},
        {longLabel.c_str(), 1, {longString.c_str(), "c"}, false, 0x94983c004ba61ba2ULL},
    };
    for (const Case& c : cases) {
        // A std::string can't be built from a null pointer, hence the substitute text. The cut to
        // 20 characters keeps the 800-byte label out of the failure message.
        SCOPED_TRACE(c.label == nullptr ? "(null)" : std::string(c.label).substr(0, 20));
        std::vector<const char*> array = c.strings;
        // The function is given no count, so the null pointer marks the end. An empty list becomes
        // an array holding just this terminator.
        array.push_back(nullptr);
        EXPECT_EQ(zq_hash_labelled(c.label, c.value, c.nullArray ? nullptr : array.data()), c.hash);
    }
}

// Only inequality is checked. The inputs are fixed, so a chance collision can't make the test fail
// now and then.
TEST(ZqHashLabelled, EveryInputPartCounts)
{
    const char* base[] = {"alpha", "beta", nullptr};
    const uint64_t reference = zq_hash_labelled("label", 7, base);

    const char* changedByte[] = {"alpha", "betb", nullptr};
    const char* swapped[] = {"beta", "alpha", nullptr};
    // Joined, these are still the nine letters "alphabeta". An equal hash would mean that the
    // boundary between strings is lost.
    const char* moved[] = {"alph", "abeta", nullptr};
    // The extra string adds no characters, so only the number of strings can change the hash.
    const char* extraEmpty[] = {"alpha", "beta", "", nullptr};
    EXPECT_NE(zq_hash_labelled("label", 7, changedByte), reference);
    EXPECT_NE(zq_hash_labelled("label", 7, swapped), reference);
    EXPECT_NE(zq_hash_labelled("label", 7, moved), reference);
    EXPECT_NE(zq_hash_labelled("label", 7, extraEmpty), reference);
    EXPECT_NE(zq_hash_labelled("label", 8, base), reference);
    EXPECT_NE(zq_hash_labelled("labe", 7, base), reference);

    // Moving a byte from the label to the first string.
    const char* prefixed[] = {"lalpha", "beta", nullptr};
    EXPECT_NE(zq_hash_labelled("labe", 7, prefixed), zq_hash_labelled("label", 7, base));
}

// The first row shows that two zeros don't combine to zero, and the last puts both inputs at the
// top of their range.
TEST(ZqHashCombine, KnownValues)
{
    struct Case {
        uint64_t seed;
        uint64_t value;
        uint64_t hash;
    };
    const Case cases[] = {
        {0, 0, 0xE6546B64ULL},
        {0, 1, 0xbbddcb5b9bc10e60ULL},
        {0x0123456789abcdefULL, 0xfedcba9876543210ULL, 0xc1fd796fb3b53311ULL},
        {UINT64_MAX, UINT64_MAX, 0x2ac7511f80bd4e1aULL},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(zq_hashCombine(c.seed, c.value), c.hash);
    }
}

} // namespace
