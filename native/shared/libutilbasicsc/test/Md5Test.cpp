/*
 * Checks MD5Init, MD5Update and MD5Final against known digests, and that the way a message is
 * split does not change the result. md5 runs the whole sequence for one message, and hex turns the
 * digest into text that can be compared with a literal. The last two tests drive a context by
 * hand, for lengths below one and for reuse.
 */
#include <zq/md5.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>

namespace {

// Taking the array by reference keeps its length, so the loop covers the whole digest. Each byte
// gives two digits, 0x0c becoming "0c"; the third char of the buffer is for the terminator.
std::string hex(const unsigned char (&digest)[ZQ_MD5_DIGEST_LENGTH])
{
    std::string text;
    char byte[3];
    for (unsigned char b : digest) {
        std::snprintf(byte, sizeof(byte), "%02x", b);
        text += byte;
    }
    return text;
}

// Feeds the message in pieces of at most `piece` bytes (0: all at once).
std::string md5(const std::string& message, size_t piece = 0)
{
    MD5_CTX context;
    MD5Init(&context);
    const size_t step = piece == 0 ? message.size() : piece;
    // An empty message makes step 0, but the loop is then not entered, so MD5Final follows
    // directly on MD5Init. Otherwise the last piece may be shorter: 65 bytes in pieces of 63 go in
    // as 63 and 2.
    for (size_t at = 0; at < message.size(); at += step) {
        const size_t n = std::min(step, message.size() - at);
        MD5Update(&context, message.data() + at, static_cast<int>(n));
    }
    unsigned char digest[ZQ_MD5_DIGEST_LENGTH];
    MD5Final(&context, digest);
    return hex(digest);
}

// Returns the message itself, not a digest. Byte i is i * 31 + 5 modulo 256: 5, 36, 67, and at i =
// 9 it wraps from 284 to 28. The digests in kVectors depend on this formula.
std::string patternedMd5(size_t length)
{
    std::string text(length, '\0');
    for (size_t i = 0; i < length; ++i) {
        text[i] = static_cast<char>((i * 31 + 5) & 0xff);
    }
    return text;
}

struct Vector {
    std::string message;
    const char* digest;
};

// The test suite of RFC 1321, then lengths around the padding boundaries (56 and 64 bytes mod 64)
// with digests from an independent implementation.
const Vector kVectors[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
     "0",
     "57edf4a22be3c955ac49da2e2107b67a"},
    {patternedMd5(55), "ffc6df497bc2e68e149d2cfd66311612"},
    {patternedMd5(56), "5a08dbb0a2d9afc15b712f571e97c74a"},
    {patternedMd5(57), "6c086e165407265525c2420d5408f59b"},
    {patternedMd5(63), "da364529d8a61119d24a0897e62a3c0b"},
    {patternedMd5(64), "72133559065c390aca31d748f1004ef6"},
    {patternedMd5(65), "2312d92b5f02157c3645bd6a62b9345b"},
    {patternedMd5(119), "dd9ed649d3e126c975cb17f62ff387f4"},
    {patternedMd5(120), "5f4c1341689cb98fd11d83501cfe3f60"},
    {patternedMd5(1000), "5d012bc5b6a019b92d63fafd79454c60"},
};

TEST(ZqMd5, ReferenceDigestsWholeAndInPieces)
{
    for (const Vector& v : kVectors) {
        // 0 passes the message whole; 63, 64 and 65 make the pieces end just before, on and just
        // after a block boundary.
        for (size_t piece : {0, 1, 63, 64, 65}) {
            SCOPED_TRACE("length " + std::to_string(v.message.size()) + ", pieces of " +
                         std::to_string(piece));
            EXPECT_EQ(md5(v.message, piece), v.digest);
        }
    }
}

TEST(ZqMd5, MillionTimesA)
{
    // 244 full pieces and a last one of 576 bytes.
    EXPECT_EQ(md5(std::string(1000000, 'a'), 4096), "7707d6ae4e027c70eea2a935c2296f21");
}

TEST(ZqMd5, LengthsBelowOneChangeNothing)
{
    MD5_CTX context;
    MD5Init(&context);
    MD5Update(&context, "ab", 2);
    // Called with two bytes already taken in, so a length that was added to the total or moved the
    // position would change the digest of "abc".
    for (int length : {0, -1, -64, INT_MIN}) {
        MD5Update(&context, "xyz", length);
    }
    MD5Update(&context, "c", 1);
    unsigned char digest[ZQ_MD5_DIGEST_LENGTH];
    MD5Final(&context, digest);
    EXPECT_EQ(hex(digest), "900150983cd24fb0d6963f7d28e17f72"); // "abc"
}

TEST(ZqMd5, ReinitialisedContextStartsAfresh)
{
    MD5_CTX context;
    MD5Init(&context);
    MD5Update(&context, "something else", 14);
    unsigned char digest[ZQ_MD5_DIGEST_LENGTH];
    MD5Final(&context, digest);

    // The context still carries the state of the first message; MD5Init alone has to clear it.
    MD5Init(&context);
    MD5Update(&context, "abc", 3);
    MD5Final(&context, digest);
    EXPECT_EQ(hex(digest), "900150983cd24fb0d6963f7d28e17f72");
}

} // namespace
