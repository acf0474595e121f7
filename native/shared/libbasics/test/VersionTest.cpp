#include <basics/Version.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace {

basics::Version parse(std::string_view text)
{
    return basics::Version(text.data(), text.size());
}

struct ParseCase {
    const char* text;
    int major;
    int minor;
    int revision;
    const char* build;
    const char* asText;
};

TEST(BasicsVersion, ParsesPartsAndWritesThemBack)
{
    const ParseCase cases[] = {
        {"1.345.79.20260910-140959", 1, 345, 79, "20260910-140959", "1.345.79.20260910-140959"},
        {"1.2", 1, 2, -1, "", "1.2"},
        {"1.x.3", 1, -1, 3, "", "1"},
        {"", -1, -1, -1, "", "-1"},
        {"2..5", 2, -1, 5, "", "2"},
        {"1.2.3.4.", 1, 2, 3, "4", "1.2.3.4"},
        {"12abc. 7.-3", 12, 7, -3, "", "12.7"},
        {"1.2.3.", 1, 2, 3, "", "1.2.3"},
        {"1.2..x", 1, 2, -1, "x", "1.2"},
        {"-4.1", -4, 1, -1, "", "-1"},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.text);
        const basics::Version v = parse(c.text);
        EXPECT_EQ(v.major, c.major);
        EXPECT_EQ(v.minor, c.minor);
        EXPECT_EQ(v.revision, c.revision);
        EXPECT_EQ(v.build, c.build);
        EXPECT_EQ(v.toString(), c.asText);
    }
}

TEST(BasicsVersion, FifthPartThrows)
{
    try {
        parse("1.2.3.4.5");
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "curVersionPart > 3");
    }
    EXPECT_THROW(parse("1.2.3.4.."), std::invalid_argument);
}

TEST(BasicsVersion, ParsesOnlyTheGivenLength)
{
    const char text[] = "1.2.3.4.5";
    const basics::Version v(text, 5);
    EXPECT_EQ(v.toString(), "1.2.3");
}

TEST(BasicsVersion, Compares)
{
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    const Case cases[] = {
        {"1.2.3", "1.2.3.20240101-000000", -1},
        {"1.10", "1.9", 1},
        {"1.2.3.4", "1.2.3.4", 0},
        {"2", "1.99.99", 1},
        {"1.2.3.20240102", "1.2.3.20240101", 1},
        {"1.2.3.abc", "1.2.3.abd", -1},
        {"", "0", -1},
        {"1.x", "1.0", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(parse(c.a).compare(parse(c.b)), c.expected);
        EXPECT_EQ(parse(c.b).compare(parse(c.a)), -c.expected);
    }
}

TEST(BasicsVersion, BuildTextComparesBytesUnsigned)
{
    const basics::Version low(1, 2, 3, "a");
    const basics::Version high(1, 2, 3, "\xc3");
    EXPECT_EQ(low.compare(high), -1);
}

} // namespace
