#include <util/XzqcParser.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using util::XzqcParser;

TEST(UtilXzqcParser, ServerId)
{
    constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
    const struct {
        const char* header;
        std::optional<std::int32_t> id;
    } cases[] = {
        {R"(sn="v_4_srv_12_sn_AB", app="x", tid="1")", 12},
        {R"(sn="srv_-7_")", -7},
        {R"(sn="srv_12abc_x")", 12},
        {R"(sn="srv_0")", 0},
        {R"(sn="v_4_srv_2147483647")", kMax},
        {R"(sn="srv_-2147483648_")", kMin},
        {R"(sn="srv_2147483648_")", std::nullopt},
        {R"(sn="srv_-2147483649_")", std::nullopt},
        {R"(sn="srv_4294967296_")", std::nullopt},
        {R"(sn="srv_99999999999999999999_")", std::nullopt},
        {R"(sn="v_4_srv_")", std::nullopt},
        {R"(sn="srv__")", std::nullopt},
        {R"(sn="srv_-_")", std::nullopt},
        {R"(sn="srv_+5_")", std::nullopt},
        {R"(sn="v_4_sn_AB")", std::nullopt},
        {R"(sn="a_srv_3_srv_4_")", 3},
        // Commas inside quotes belong to the value.
        {R"(a="x,y", sn="srv_5_")", 5},
        {R"(sn="x,srv_6_,y")", 6},
        // Unquoted values and values with a further quote are not pairs.
        {R"(sn=srv_5_)", std::nullopt},
        {R"(sn="srv_5"_")", std::nullopt},
        {R"(sn="srv_5)", std::nullopt},
        {R"(sn=")", std::nullopt},
        {R"(sn="")", std::nullopt},
        // Blanks around key and value do not matter; the key must be exactly sn.
        {" \t sn \r\n= \v \"srv_9_\" \f", 9},
        {R"(snx="srv_9_")", std::nullopt},
        {R"(xsn="srv_9_")", std::nullopt},
        {R"(SN="srv_9_")", std::nullopt},
        // The last valid sn pair wins.
        {R"(sn="srv_1_", sn="srv_2_")", 2},
        {R"(sn="srv_1_", sn="srv_x_")", 1},
        {"", std::nullopt},
        {",,,", std::nullopt},
        {"sn", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        EXPECT_EQ(XzqcParser::parseServerIdFromXzqc(c.header), c.id);
    }
}

TEST(UtilXzqcParser, ForEachPairYieldsTrimmedKeysAndUnquotedValuesInOrder)
{
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    const struct {
        const char* text;
        Pairs pairs;
    } cases[] = {
        {R"(a="1",b="2", c = "3" ,d=4,="e")", {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"", "e"}}},
        {R"(a="x,y",b="")", {{"a", "x,y"}, {"b", ""}}},
        {R"(a="1",,b="2",)", {{"a", "1"}, {"b", "2"}}},
        {R"(k="v=w")", {{"k", "v=w"}}},
        {R"(k=="v")", {}},
        {R"(noequals,k"="v")", {{"k\"", "v"}}},
        // An unbalanced quote swallows the commas after it.
        {R"(a=", b="2")", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Pairs seen;
        XzqcParser::forEachPair(c.text, [&seen](std::string_view key, std::string_view value) {
            seen.emplace_back(key, value);
        });
        EXPECT_EQ(seen, c.pairs);
    }
}

} // namespace
