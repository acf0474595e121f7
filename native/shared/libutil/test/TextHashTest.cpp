#include <util/TextHash.h>

#include <gtest/gtest.h>

#include <string>

TEST(TextHashTest, StableValues)
{
    // Fixed numbers: the hash is stored and compared across processes and runs.
    const struct {
        std::string text;
        std::uint64_t hash;
    } cases[] = {
        {"", 0x9bfae0a4e613fc3cULL}, // MurmurHash64A of no bytes: the seed's avalanche alone
        {"hello", 0xc656272f1aa32ab5ULL},
        {"i-0123456789abcdef", 0x787118850f79bdedULL},
        {"my-gcp-project", 0x32e7e479d6e090f1ULL},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::hashText(c.text), c.hash) << '"' << c.text << '"';
    }
}

TEST(TextHashTest, HashesTheTextBytesOnly)
{
    // Embedded zeros count, nothing past the length does.
    const std::string withZero("ab\0c", 4);
    EXPECT_NE(util::hashText(withZero), util::hashText("ab"));
    EXPECT_EQ(util::hashText(std::string("hello world").substr(0, 5)), 0xc656272f1aa32ab5ULL);
}
