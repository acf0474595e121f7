/*
 * Covers the splitting of item text into key and value pairs, the rule for adding a single item,
 * and the reading of one attribute value as text or as a list of strings. The parser cuts at
 * spaces or, with its last argument true, at commas. A predicate names the keys whose JSON array
 * of strings is kept in one piece, although it contains separators. Attribute values follow a
 * similar idea: a complete array of strings becomes a list, other non-empty text is kept as it is,
 * and the decoding variant resolves percent escapes first.
 */
#include <util/KeyValueList.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using util::AttributeValue;
using util::KeyValueList;
using List = std::vector<std::string>;

const util::KeyPredicate securityContext = util::isSecurityContextKey;

// No case folding, trimming or prefix match takes place, so a key that is only similar gets no
// special treatment of its array.
TEST(KeyValueListKey, SecurityContextKeyIsExact)
{
    EXPECT_TRUE(util::isSecurityContextKey("zq.security_context"));
    EXPECT_FALSE(util::isSecurityContextKey("ZQ.security_context"));
    EXPECT_FALSE(util::isSecurityContextKey("zq.security_context "));
    EXPECT_FALSE(util::isSecurityContextKey("zq.security"));
    EXPECT_FALSE(util::isSecurityContextKey(""));
}

TEST(KeyValueListParse, SpaceSeparatedItems)
{
    struct Case {
        std::string_view text;
        KeyValueList expected;
    };
    // An item is cut at its first '=', so "b=c=d" has the value "c=d". Without '=' the value is
    // empty, and without a key the item is dropped. Repeated keys stay in order, and a backslash
    // does not protect a space in this mode.
    const Case cases[] = {
        {"a=1 b=2 c", {{"a", "1"}, {"b", "2"}, {"c", ""}}},
        {"a=1  b=2", {{"a", "1"}, {"b", "2"}}},
        {"=x a=1", {{"a", "1"}}},
        {"a= b=c=d", {{"a", ""}, {"b", "c=d"}}},
        {"a=1 a=2", {{"a", "1"}, {"a", "2"}}},
        {"", {}},
        {"   ", {}},
        {"x\\ y=1", {{"x\\", ""}, {"y", "1"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::parseKeyValueList(c.text, securityContext, false), c.expected) << c.text;
        // A null predicate is allowed. These rows contain no security context key, so the result
        // has to be the same.
        EXPECT_EQ(util::parseKeyValueList(c.text, nullptr, false), c.expected) << c.text;
    }
}

TEST(KeyValueListParse, SecurityContextArrayKeepsItsSpaces)
{
    struct Case {
        std::string_view text;
        KeyValueList expected;
    };
    // The array is kept whole only if the key is accepted, the value begins with '[' and the
    // brackets enclose valid JSON made of strings alone. If one of these fails, the item is split
    // at its spaces as usual instead of being rejected.
    const Case cases[] = {
        {R"(zq.security_context=["a b","c"] other=1)",
         {{"zq.security_context", R"(["a b","c"])"}, {"other", "1"}}},
        // Another key is split like any text.
        {R"(zq.other=["a b","c"] other=1)",
         {{"zq.other", R"(["a)"}, {R"(b","c"])", ""}, {"other", "1"}}},
        // Not valid JSON: split.
        {"zq.security_context=[x y] z=1", {{"zq.security_context", "[x"}, {"y]", ""}, {"z", "1"}}},
        // Not strings only: split.
        {"zq.security_context=[1, 2] z=1",
         {{"zq.security_context", "[1,"}, {"2]", ""}, {"z", "1"}}},
        // Unbalanced: split.
        {R"(zq.security_context=["a b" z=1)",
         {{"zq.security_context", R"(["a)"}, {R"(b")", ""}, {"z", "1"}}},
        // Brackets and escaped quotes inside strings do not count.
        {R"(zq.security_context=["] [", "x\" y"] z=1)",
         {{"zq.security_context", R"(["] [", "x\" y"])"}, {"z", "1"}}},
        // The array must start the value.
        {R"(zq.security_context=x["a b"])", {{"zq.security_context", R"(x["a)"}, {R"(b"])", ""}}},
        // Text after the array stays in the item.
        {R"(zq.security_context=["a b"]tail next)",
         {{"zq.security_context", R"(["a b"]tail)"}, {"next", ""}}},
        {R"(zq.security_context=[] z)", {{"zq.security_context", "[]"}, {"z", ""}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::parseKeyValueList(c.text, securityContext, false), c.expected) << c.text;
    }
}

TEST(KeyValueListParse, PredicateSeesTextUpToEachEqualsUntilAccepted)
{
    std::vector<std::string> asked;
    const util::KeyPredicate record = [&](std::string_view key) {
        // Copies the key into a string of its own, so the record does not depend on the view that
        // was passed in.
        asked.emplace_back(key);
        return key == "a=b";
    };
    const auto list = util::parseKeyValueList(R"(a=b=["x y"]=c d=e)", record, false);
    // "a" is refused, so the question is repeated at the next '=' with "a=b". After that is
    // accepted, the '=' in front of "c" raises no further question, and the next item starts again
    // with "d".
    EXPECT_EQ(asked, (List{"a", "a=b", "d"}));
    // The accepted key opens the array after "a=b="; the item still splits at its first '='.
    EXPECT_EQ(list, (KeyValueList{{"a", R"(b=["x y"]=c)"}, {"d", "e"}}));
}

TEST(KeyValueListParse, CommaMode)
{
    struct Case {
        std::string_view text;
        KeyValueList expected;
    };
    // Spaces are ordinary text here, so "1 x" is one value. A comma ends the item unless a
    // backslash precedes it or it lies inside an accepted array.
    const Case cases[] = {
        {"a=1,b=2", {{"a", "1"}, {"b", "2"}}},
        {"a=1 x,b", {{"a", "1 x"}, {"b", ""}}},
        // The backslash keeps the comma in the item and stays itself.
        {"a=1\\,2,b=3", {{"a", "1\\,2"}, {"b", "3"}}},
        // A trailing backslash must not read past the end.
        {"a=1\\", {{"a", "1\\"}}},
        {R"(zq.security_context=["a,b"],c=1)", {{"zq.security_context", R"(["a,b"])"}, {"c", "1"}}},
        // An escaped '=' is not offered to the predicate, so the key is not accepted.
        {R"(zq.security_context\=["a,b"])", {{"zq.security_context\\", R"(["a)"}, {R"(b"])", ""}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::parseKeyValueList(c.text, securityContext, true), c.expected) << c.text;
    }
}

TEST(KeyValueListAdd, ItemRules)
{
    KeyValueList list;
    util::addKeyValue("", list);
    util::addKeyValue("=v", list);
    util::addKeyValue("k", list);
    util::addKeyValue("k=", list);
    util::addKeyValue("k=a=b", list);
    // The empty item and the one without a key add nothing. The other three are appended as they
    // come, so "k" and "k=" give two equal entries.
    EXPECT_EQ(list, (KeyValueList{{"k", ""}, {"k", ""}, {"k", "a=b"}}));
}

AttributeValue text(std::string value)
{
    // Constructs the held value directly. The result is a present text, which differs from the
    // absent value that an empty input gives.
    return AttributeValue(std::in_place, std::move(value));
}

AttributeValue list(List values)
{
    return AttributeValue(std::in_place, std::move(values));
}

TEST(KeyValueListAttribute, ParseAttributeValue)
{
    struct Case {
        std::string_view input;
        AttributeValue expected;
    };
    // An empty text and an empty array both count as no value. Text around the array, a number or
    // a nested array keeps the input as plain text, unchanged down to its spaces. Lengths are
    // given where the data contains a NUL, since a C string would end there.
    const Case cases[] = {
        {"", std::nullopt},
        {R"(["a","b"])", list({"a", "b"})},
        {R"( ["a"] )", text(R"( ["a"] )")},
        {"[]", std::nullopt},
        {"[1,2]", text("[1,2]")},
        {"[unclosed]", text("[unclosed]")},
        {R"(["a",["b"]])", text(R"(["a",["b"]])")},
        {"[", text("[")},
        {"abc", text("abc")},
        {R"(["a\u0000b"])", list({std::string("a\0b", 3)})},
        {std::string_view("[\"a\"]\0]", 7), text(std::string("[\"a\"]\0]", 7))},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::parseAttributeValue(c.input), c.expected) << c.input;
    }
    // Starts and ends like an array but nests 5000 levels deep. It has to come back as text,
    // without the depth exhausting the stack.
    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    EXPECT_EQ(util::parseAttributeValue(deep), text(deep));
}

TEST(KeyValueListAttribute, DecodeAttributeValue)
{
    struct Case {
        std::string_view input;
        AttributeValue expected;
    };
    // Decoding makes a single pass: "%2541" becomes "%41" and is not decoded again. An incomplete
    // or invalid escape stays as written, and reading goes on behind it, so "%4z%41" gives "%4zA".
    // Array detection works on the decoded text, which is how "%5B%5D" ends up as no value.
    const Case cases[] = {
        {"%41%42", text("AB")},   {"%4a%4A", text("JJ")}, {"a%4", text("a%4")},
        {"%", text("%")},         {"%zz", text("%zz")},   {"%4z%41", text("%4zA")},
        {"100%", text("100%")},   {"%2541", text("%41")}, {"%5B%22a%22%5D", list({"a"})},
        {"%5B%5D", std::nullopt}, {"", std::nullopt},     {"%00", text(std::string(1, '\0'))},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::decodeAttributeValue(c.input), c.expected) << c.input;
    }
}

} // namespace
