/*
 * Pins the exact log text that bytesPreview builds: the total length, then the leading bytes up to
 * the maximum as hex and again as quoted text, with '?' for bytes outside 32..127.
 */
#include <basics/string/BytesPreview.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(BasicsBytesPreview, ShowsHexAndSafeText)
{
    EXPECT_EQ(basics::string::bytesPreview("hello", 5, 16),
              "5 bytes beginning with 0x68,65,6c,6c,6f ('hello')");

    const unsigned char mixed[] = {0x00, 0x41, 0xff};
    EXPECT_EQ(basics::string::bytesPreview(mixed, 3, 16),
              "3 bytes beginning with 0x00,41,ff ('?A?')");
    // The maximum of 2 cuts hex and text alike, while the count still tells all 3 bytes.
    EXPECT_EQ(basics::string::bytesPreview(mixed, 3, 2), "3 bytes beginning with 0x00,41 ('?A')");

    // Line breaks and quotes cannot break the log line; 127 counts as shown.
    const unsigned char edges[] = {'\n', 31, 32, 127, 128};
    EXPECT_EQ(basics::string::bytesPreview(edges, 5, 16),
              "5 bytes beginning with 0x0a,1f,20,7f,80 ('?? \x7f?')");
}

TEST(BasicsBytesPreview, EmptyAndZeroMaximum)
{
    EXPECT_EQ(basics::string::bytesPreview(nullptr, 0, 16), "empty");
    EXPECT_EQ(basics::string::bytesPreview("abc", 3, 0), "3 bytes beginning with 0x ('')");
}

} // namespace
