/*
 * Checks the character classes, the zq_msv functions on views, and the assertions that guard those
 * functions. A view is a pair of pointers, begin and one past the last byte, into a buffer that
 * someone else owns; here that is a std::string which has to outlive the view. Most tests walk a
 * table of cases, turn each string into a view, call the function and turn the result back into
 * text. Null views, empty views, embedded zero bytes and bytes above 127 are tried along the way.
 * The last two tests switch the assertions on and off.
 */
#include <zq/MutableStringView.h>
#include <zq/charclass.h>
#include <zq/fastassert.h>

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

// Takes a non-const reference because the view allows writing. The view holds until s is resized
// or destroyed. An empty string gives begin == end but not null, which differs from kNull.
zq_MutableStringView viewOfMutableStringView(std::string& s)
{
    return {s.data(), s.data() + s.size()};
}

// Null and empty views both give "", so tests that must tell them apart compare the pointers
// instead.
std::string textMutableStringView(zq_MutableStringView sv)
{
    return sv.begin == nullptr ? std::string() : std::string(sv.begin, sv.end);
}

const zq_MutableStringView kNull = {nullptr, nullptr};

TEST(ZqCharClass, TableMatchesTheClassDefinitions)
{
    for (int b = 0; b < 256; ++b) {
        SCOPED_TRACE(b);
        // Where char is signed, bytes from 128 on become negative here, and the lookup has to cope
        // with that. The std::is functions get the int b, since they need a value from 0 to 255.
        const char c = static_cast<char>(b);
        const bool ascii = b < 128; // the C locale's classes, restricted to ASCII
        EXPECT_EQ(zq_char_is(c, ZQ_CC_SPACE), ascii && std::isspace(b));
        EXPECT_EQ(zq_char_is(c, ZQ_CC_DIGIT), ascii && std::isdigit(b));
        EXPECT_EQ(zq_char_is(c, ZQ_CC_XDIGIT), ascii && std::isxdigit(b));
        EXPECT_EQ(zq_char_is(c, ZQ_CC_GRAPH), ascii && std::isgraph(b));
        EXPECT_EQ(zq_char_is(c, ZQ_CC_LOWER), ascii && std::islower(b));
        EXPECT_EQ(zq_char_is(c, ZQ_CC_UPPER), ascii && std::isupper(b));
    }
}

TEST(ZqMsv, Validity)
{
    std::string s = "abc";
    char* p = s.data();
    // Valid means both pointers null, or both set with begin not behind end. One null pointer
    // alone is invalid on either side.
    EXPECT_TRUE(zq_msv_isValid(kNull));
    EXPECT_TRUE(zq_msv_isValid({p, p}));
    EXPECT_TRUE(zq_msv_isValid({p, p + 3}));
    EXPECT_FALSE(zq_msv_isValid({p, nullptr}));
    EXPECT_FALSE(zq_msv_isValid({nullptr, p}));
    EXPECT_FALSE(zq_msv_isValid({p + 3, p}));

    const zq_MutableStringView fromNull = zq_msv_fromCString(nullptr);
    EXPECT_EQ(fromNull.begin, nullptr);
    EXPECT_EQ(fromNull.end, nullptr);
    const zq_MutableStringView v = zq_msv_fromCString(p);
    EXPECT_EQ(v.begin, p);
    // The terminator is not part of the view: "abc" gives three bytes.
    EXPECT_EQ(v.end, p + 3);
}

TEST(ZqMsv, EqualsAndIequals)
{
    struct Case {
        std::string a, b;
        bool equals, iequals;
    };
    const Case cases[] = {
        {"abc", "abc", true, true},
        {"abc", "ABC", false, true},
        {"Key-Name_1", "kEY-nAME_1", false, true},
        {"abc", "abd", false, false},
        {"ab", "abc", false, false},
        {"", "", true, true},
        {"\xE4", "\xC4", false, false}, // a code page's two cases of one letter: not ASCII
        {"[", "{", false, false},       // differ by 32, but are no letters
        {"@", "`", false, false},
        {std::string("a\0b", 3), std::string("a\0b", 3), true, true},
        {std::string("a\0b", 3), std::string("a\0c", 3), false, false},
    };
    // Copies each case, because the table is const and the views need mutable strings.
    for (Case tc : cases) {
        SCOPED_TRACE(testing::Message() << "'" << tc.a << "' vs '" << tc.b << "'");
        EXPECT_EQ(zq_msv_equals(viewOfMutableStringView(tc.a), viewOfMutableStringView(tc.b)),
                  tc.equals);
        EXPECT_EQ(zq_msv_iequals(viewOfMutableStringView(tc.a), viewOfMutableStringView(tc.b)),
                  tc.iequals);
        // Once more with the operands swapped: the result must not depend on their order.
        EXPECT_EQ(zq_msv_equals(viewOfMutableStringView(tc.b), viewOfMutableStringView(tc.a)),
                  tc.equals);
        EXPECT_EQ(zq_msv_iequals(viewOfMutableStringView(tc.b), viewOfMutableStringView(tc.a)),
                  tc.iequals);
    }

    std::string empty;
    std::string other = "xyz";
    EXPECT_TRUE(zq_msv_equals(kNull, viewOfMutableStringView(empty)));
    // A null view equals any empty one, even one that points into the middle of "xyz".
    EXPECT_TRUE(zq_msv_iequals(kNull, {other.data() + 1, other.data() + 1}));
    EXPECT_FALSE(zq_msv_equals(kNull, viewOfMutableStringView(other)));
}

TEST(ZqMsv, FindWhitespaceOrDelimiter)
{
    struct Case {
        std::string s;
        char delimiter;
        size_t whitespace, whitespaceOrDelimiter; // offsets; npos means end
    };
    const size_t kEnd = std::string::npos;
    const Case cases[] = {
        {"key=value", '=', kEnd, 3},
        {"key value", '=', 3, 3},
        {"key", '=', kEnd, kEnd},
        {"a\vb=c", '=', 1, 1},
        {"\xA0x\x85=y", '=', kEnd, 3}, // no byte above 127 is whitespace
        {std::string("a\0b", 3), '=', kEnd, kEnd},
        {"", '=', kEnd, kEnd},
    };
    for (Case tc : cases) {
        SCOPED_TRACE(tc.s);
        const zq_MutableStringView v = viewOfMutableStringView(tc.s);
        // The search returns the view's end when it finds nothing; this maps that to npos, as in
        // the table. For "a\vb=c" both searches stop at 1, since the vertical tab comes before the
        // '=' at 3.
        const auto offset = [&](const char* p) { return p == v.end ? kEnd : size_t(p - v.begin); };
        EXPECT_EQ(offset(zq_msv_findFirstWhitespace(v)), tc.whitespace);
        EXPECT_EQ(offset(zq_msv_findFirstWhitespaceOrDelimiter(v, tc.delimiter)),
                  tc.whitespaceOrDelimiter);
    }
    // For a null view the end is null too, so this is the usual "not found".
    EXPECT_EQ(zq_msv_findFirstWhitespace(kNull), nullptr);
}

TEST(ZqMsv, Trim)
{
    struct Case {
        std::string s, left, right, both;
    };
    const Case cases[] = {
        {"  a b  ", "a b  ", "  a b", "a b"},
        {"\t\r\n\v\fx\f\v\n\r\t", "x\f\v\n\r\t", "\t\r\n\v\fx", "x"},
        {"\xA0x\xA0", "\xA0x\xA0", "\xA0x\xA0", "\xA0x\xA0"},
        {"x", "x", "x", "x"},
        {"", "", "", ""},
    };
    for (Case tc : cases) {
        SCOPED_TRACE(tc.s);
        EXPECT_EQ(textMutableStringView(zq_msv_trimLeft(viewOfMutableStringView(tc.s))), tc.left);
        EXPECT_EQ(textMutableStringView(zq_msv_trimRight(viewOfMutableStringView(tc.s))), tc.right);
        EXPECT_EQ(textMutableStringView(zq_msv_trim(viewOfMutableStringView(tc.s))), tc.both);
    }

    // With nothing but blanks both results are empty, but at opposite ends: trimLeft moves begin
    // up to the end, trimRight moves end down to begin. The text alone would not show this.
    std::string blanks = "   ";
    const zq_MutableStringView v = viewOfMutableStringView(blanks);
    const zq_MutableStringView left = zq_msv_trimLeft(v);
    EXPECT_EQ(left.begin, v.end);
    EXPECT_EQ(left.end, v.end);
    const zq_MutableStringView right = zq_msv_trimRight(v);
    EXPECT_EQ(right.begin, v.begin);
    EXPECT_EQ(right.end, v.begin);
}

TEST(ZqMsv, Unquote)
{
    // One pair of quotes is removed, and only if both ends have one. A single quote character does
    // not count as both ends, and ""a"" keeps its inner pair.
    const std::pair<std::string, std::string> cases[] = {
        {"\"", "\""},           {"\"a", "\"a"}, {"a\"", "a\""}, {"\"\"", ""},       {"\"a\"", "a"},
        {"\"\"a\"\"", "\"a\""}, {"", ""},       {"a b", "a b"}, {"\" x \"", " x "},
    };
    // The binding is a copy, which makes in mutable although the table is const.
    for (auto [in, want] : cases) {
        EXPECT_EQ(textMutableStringView(zq_msv_unquote(viewOfMutableStringView(in))), want) << in;
    }
}

TEST(ZqMsv, UnescapeInPlace)
{
    struct Case {
        std::string in;
        char escape;
        // Pairs of bytes in a row: the byte after the escape, then what replaces both. With 4A4B,
        // %41% becomes A1%: %4 turns into A, and the last % has nothing after it and stays. An
        // escape followed by a byte without a pair is kept whole.
        const char* pairs;
        std::string want;
    };
    const Case cases[] = {
        {"a\\:b", '\\', "\\\\::", "a:b"},
        {"a\\\\b", '\\', "\\\\::", "a\\b"},
        {"a\\nb", '\\', "\\\\::", "a\\nb"},
        {"ab\\", '\\', "\\\\::", "ab\\"},
        {"\\:\\:", '\\', "\\\\::", "::"},
        {"\\\\:", '\\', "\\\\::", "\\:"},
        {"\\x", '\\', "\\:x", "\\x"}, // the odd byte makes no pair
        {"%41%", '%', "4A4B", "A1%"}, // the first matching pair wins
        {"", '\\', "\\\\::", ""},
        {std::string("\\\0", 2), '\\', "\\\\::", std::string("\\\0", 2)},
    };
    for (Case tc : cases) {
        SCOPED_TRACE(tc.in);
        // A separate copy, as unescape writes into it; tc.in keeps the original bytes for the
        // comparison of the tail.
        std::string buffer = tc.in;
        const zq_MutableStringView v = viewOfMutableStringView(buffer);
        const zq_MutableStringView out = zq_msv_unescape(v, tc.escape, tc.pairs);
        EXPECT_EQ(out.begin, v.begin);
        EXPECT_EQ(textMutableStringView(out), tc.want);
        // Behind the new end the old bytes stay; nothing is terminated.
        EXPECT_EQ(std::string(out.end, v.end), tc.in.substr(tc.want.size()));
    }
}

// The threadsafe style runs each death test in a freshly started process. TearDown replaces the
// setting made in a test body, so that it does not carry over to later tests.
class ZqMsvAssertions : public testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    void TearDown() override { zq_fast_assert_set(nullptr); }
};

TEST_F(ZqMsvAssertions, InvalidViewAbortsWhileEnabled)
{
    std::string s = "abc";
    // begin lies two bytes behind end. Both point into s, so comparing them is well defined.
    const zq_MutableStringView bad = {s.data() + 2, s.data()};
    const zq_MutableStringView good = viewOfMutableStringView(s);

    // The assertions are enabled inside the statement, so only the dying child process is
    // affected. The outer parentheses keep the comma expression one macro argument. The bad view
    // goes first here and second in the next call, so that the check of each parameter is seen by
    // its name, sv1 or sv2.
    EXPECT_DEATH((zq_fast_assert_set("1"), zq_msv_equals(bad, good)),
                 "zq_msv_equals: Assertion `zq_msv_isValid\\(sv1\\)' failed");
    EXPECT_DEATH((zq_fast_assert_set("1"), zq_msv_iequals(good, bad)),
                 "zq_msv_iequals: Assertion `zq_msv_isValid\\(sv2\\)' failed");
    EXPECT_DEATH((zq_fast_assert_set("1"), zq_msv_trimLeft({s.data(), nullptr})),
                 "zq_MutableStringView.c:[0-9]+: zq_msv_trimLeft: Assertion "
                 "`zq_msv_isValid\\(sv\\)' failed");
    EXPECT_DEATH((zq_fast_assert_set("1"), zq_msv_unescape(bad, '\\', "")),
                 "zq_msv_unescape: Assertion `zq_msv_isValid\\(sv\\)' failed");
}

TEST_F(ZqMsvAssertions, DisabledChecksLetInvalidViewsPass)
{
    std::string s = "abc";
    // Set in the test process itself, as nothing is meant to die here.
    zq_fast_assert_set("0");
    EXPECT_FALSE(zq_msv_equals({s.data() + 2, s.data()}, viewOfMutableStringView(s)));
    const zq_MutableStringView v = zq_msv_trimLeft({s.data(), nullptr});
    // The first byte, 'a', is no whitespace, so begin must stay where it was.
    EXPECT_EQ(v.begin, s.data());
}

} // namespace
