#include <basics/random/Id.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using basics::random::Generator;
using basics::random::Id;

TEST(RandomIdTest, TextForms)
{
    // Expected texts derived by hand from the digit order: both words from their least
    // significant bits, w0 and w1 alternating.
    const struct {
        Id id;
        const char* base32;
        const char* base64;
        const char* uuid;
        const char* hex;
    } cases[] = {
        {{0, 0},
         "qqqqqqqqqqqqqqqqqqqqqqqqq",
         "---------------------",
         "00000000-0000-4000-8000-000000000000",
         "00000000000000000000000000000000"},
        {{~0ULL, ~0ULL},
         "lllllllllllllllllllllllll",
         "zzzzzzzzzzzzzzzzzzzzz",
         "ffffffff-ffff-4fff-bfff-ffffffffffff",
         "ffffffffffffffffffffffffffffffff"},
        {{0x0123456789abcdefULL, 0xfedcba9876543210ULL},
         nullptr,
         nullptr,
         "fedcba98-7654-4321-8012-3456789abcde",
         "f0e1d2c3b4a5968778695a4b3c2d1e0f"},
        // Lowest bits first: the first digit of w0, then the first of w1.
        {{1, 0},
         "pqqqqqqqqqqqqqqqqqqqqqqqq",
         "0--------------------",
         "10000000-0000-4000-8000-000000000000",
         "10000000000000000000000000000000"},
        {{0, 1},
         "qpqqqqqqqqqqqqqqqqqqqqqqq",
         "-0-------------------",
         "00000000-0000-4000-8100-000000000000",
         "01000000000000000000000000000000"},
        // Bit 60 of each word lands in the last digit of base 32 and base 64, and in the
        // variant digit (w0) or past the end (w1) of the UUID.
        {{1ULL << 60, 0},
         "qqqqqqqqqqqqqqqqqqqqqqqqp",
         "--------------------F",
         "00000000-0000-4000-9000-000000000000",
         "00000000000000000000000000000010"},
        {{0, 1ULL << 60},
         "qqqqqqqqqqqqqqqqqqqqqqqqs",
         "--------------------0",
         "00000000-0000-4000-8000-000000000000",
         "00000000000000000000000000000001"},
        // The top three bits of w1 do not show in base 32.
        {{0, 7ULL << 61}, "qqqqqqqqqqqqqqqqqqqqqqqqq", nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("w0={:#x} w1={:#x}", c.id.w0, c.id.w1));
        if (c.base32 != nullptr) {
            EXPECT_EQ(c.id.toBase32Text(), c.base32);
        }
        if (c.base64 != nullptr) {
            EXPECT_EQ(c.id.toBase64Text(), c.base64);
        }
        if (c.uuid != nullptr) {
            EXPECT_EQ(c.id.toUuidText(), c.uuid);
        }
        if (c.hex != nullptr) {
            EXPECT_EQ(c.id.toHexText(), c.hex);
        }
    }
}

TEST(RandomIdTest, FormatSpecificationsChooseTheForm)
{
    const Id zero{};
    EXPECT_EQ(fmt::format("{}", zero), "qqqqqqqqqqqqqqqqqqqqqqqqq");
    EXPECT_EQ(fmt::format("{:f}", zero), "qqqqqqqqqqqqqqqqqqqqqqqqq");
    EXPECT_EQ(fmt::format("{:n}", zero), "---------------------");
    EXPECT_EQ(fmt::format("{:u}", zero), "00000000-0000-4000-8000-000000000000");
    EXPECT_EQ(fmt::format("{:h}", zero), "00000000000000000000000000000000");

    const Id id = Id::generate();
    EXPECT_EQ(fmt::format("[{:u}|{:h}]", id, id),
              "[" + id.toUuidText() + "|" + id.toHexText() + "]");
}

TEST(RandomIdTest, InvalidFormatSpecificationsFail)
{
    const Id id{};
    for (const char* spec : {"{:x}", "{:ff}", "{:>30}", "{:u8}"}) {
        try {
            (void)fmt::format(fmt::runtime(spec), id);
            ADD_FAILURE() << "no exception for " << spec;
        } catch (const fmt::format_error& e) {
            EXPECT_STREQ(e.what(), "invalid format for basics::random::Id: allowed are {}, {:f}, "
                                   "{:n}, {:u}, or {:h}")
                << spec;
        }
    }
}

TEST(RandomIdTest, GenerateDrawsW0ThenW1)
{
    Generator generator(1, 2, 3, 4); // SFC64 from this state starts 0x7, 0x22
    EXPECT_EQ(Id::generate(generator), (Id{0x7, 0x22}));
    EXPECT_NE(Id::generate(), Id::generate());
}
