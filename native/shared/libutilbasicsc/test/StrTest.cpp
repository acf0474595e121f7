/*
 * Checks the C string helpers: bounded copying and appending, prepending, trimming, number
 * formatting, replacing an owned string, comparing and searching. Most tests walk a table of cases
 * and name the current one through SCOPED_TRACE. Writing functions work on a GuardedBuffer, which
 * is larger than the size they are told, so a write past that size changes a guard byte instead of
 * foreign memory. Null arguments and empty strings are tested along with ordinary text, and
 * strings the helpers allocate are freed by the test.
 */
#include <zq/alloc.h>
#include <zq/str.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Buffers are pre-filled with a guard byte so that writes past the given size show up.
constexpr char kGuard = '#';

// Holds 64 bytes of which the function under test is told only `size`. The initial text is copied
// with its terminator whatever `size` is, so it must be shorter than 64 characters, but it may be
// longer than `size`.
struct GuardedBuffer {
    explicit GuardedBuffer(size_t size, const char* initial = "") : size(size)
    {
        std::memset(bytes, kGuard, sizeof bytes);
        std::memcpy(bytes, initial, std::strlen(initial) + 1);
    }
    // True when the guard byte fills everything from `from` to the end of the whole array, not
    // just to `size`.
    bool untouchedFrom(size_t from) const
    {
        for (size_t i = from; i < sizeof bytes; ++i) {
            if (bytes[i] != kGuard) {
                return false;
            }
        }
        return true;
    }
    char bytes[64];
    size_t size;
};

TEST(ZqStr, BoundedCopies)
{
    struct Case {
        const char* src;
        size_t size;
        const char* want;
    };
    // At most size - 1 characters are kept and the terminator takes the last byte: "hello" in 5
    // bytes becomes "hell". A null source counts as empty.
    const Case cases[] = {
        {"hello", 16, "hello"}, {"hello", 6, "hello"}, {"hello", 5, "hell"},
        {"hello", 1, ""},       {"", 4, ""},           {nullptr, 4, ""},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(testing::Message() << (tc.src ? tc.src : "(null)") << " size " << tc.size);
        // The z's make a missing terminator visible, since they would follow the copied text.
        GuardedBuffer a(tc.size, "zzzzzzzz");
        EXPECT_EQ(zq_strlcpy(a.bytes, tc.src, tc.size), a.bytes);
        EXPECT_STREQ(a.bytes, tc.want);

        GuardedBuffer b(tc.size, "zzzzzzzz");
        // Replaces the z's by guard bytes; otherwise, at size 1, the z's from index 1 on would
        // fail the untouchedFrom check below.
        std::memset(b.bytes, kGuard, sizeof b.bytes);
        char* end = zq_stpcpy_bounded(b.bytes, tc.src, tc.size);
        EXPECT_STREQ(b.bytes, tc.want);
        // The returned pointer is at the terminator, where a further piece could be appended.
        EXPECT_EQ(end, b.bytes + std::strlen(tc.want));
        EXPECT_TRUE(b.untouchedFrom(tc.size));

        GuardedBuffer c(tc.size);
        std::memset(c.bytes, kGuard, sizeof c.bytes);
        // strlen must not be given null, so a null source goes with length 0.
        EXPECT_EQ(zq_strncpy_bounded(c.bytes, tc.size, tc.src, tc.src ? std::strlen(tc.src) : 0),
                  c.bytes);
        EXPECT_STREQ(c.bytes, tc.want);
        EXPECT_TRUE(c.untouchedFrom(tc.size));
    }

    EXPECT_EQ(zq_strlcpy(nullptr, "x", 4), nullptr);
    EXPECT_EQ(zq_strncpy_bounded(nullptr, 4, "x", 1), nullptr);

    // The source length bounds the copy, and a NUL inside it ends it early.
    char buf[16];
    EXPECT_STREQ(zq_strncpy_bounded(buf, sizeof buf, "abcdef", 3), "abc");
    EXPECT_STREQ(zq_strncpy_bounded(buf, sizeof buf, "ab\0cd", 5), "ab");
    EXPECT_STREQ(zq_strncpy_bounded(buf, 3, "abcdef", 6), "ab");

    // Size 0 has no room for anything: nothing may be written.
    GuardedBuffer zero(0);
    std::memset(zero.bytes, kGuard, sizeof zero.bytes);
    // Starting one byte into the buffer leaves a guard byte in front as well, so a terminator
    // written at index size - 1, which would be just before the start, is noticed too.
    EXPECT_EQ(zq_strlcpy(zero.bytes + 1, "abc", 0), zero.bytes + 1);
    EXPECT_EQ(zq_stpcpy_bounded(zero.bytes + 1, "abc", 0), zero.bytes + 1);
    EXPECT_EQ(zq_strncpy_bounded(zero.bytes + 1, 0, "abc", 3), zero.bytes + 1);
    EXPECT_TRUE(zero.untouchedFrom(0));
}

TEST(ZqStr, Strlcat)
{
    struct Case {
        const char* initial;
        const char* src;
        size_t size;
        const char* want;
    };
    // The size covers the whole buffer, not the room left: "ab" plus "cd" in 4 bytes has space for
    // one more character. "abc" with size 3 has no terminator within the size and must stay as it
    // is.
    const Case cases[] = {
        {"ab", "cd", 16, "abcd"}, {"ab", "cd", 4, "abc"}, {"ab", "cd", 3, "ab"},
        {"abc", "d", 3, "abc"},   {"", "xyz", 3, "xy"},   {"ab", nullptr, 8, "ab"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(testing::Message() << tc.initial << " + " << (tc.src ? tc.src : "(null)"));
        GuardedBuffer b(tc.size, tc.initial);
        EXPECT_EQ(zq_strlcat(b.bytes, tc.size, tc.src), b.bytes);
        EXPECT_STREQ(b.bytes, tc.want);
        // The initial text can reach past the size: "abc" with size 3 has its terminator at index
        // 3, so the guard bytes start at 4.
        EXPECT_TRUE(b.untouchedFrom(std::max(tc.size, std::strlen(tc.initial) + 1)));
    }
}

TEST(ZqStr, Prepend)
{
    struct Case {
        const char* word;
        const char* initial;
        size_t size;
        const char* want;
    };
    // The word and its blank come first and the old text gets what is left. For "java" in 10 bytes
    // that is 10 - 5 - 1 = 4 characters, "-jar".
    const Case cases[] = {
        {"a", "b", 16, "a b"},
        {"java", "-jar app.jar", 32, "java -jar app.jar"},
        {"java", "-jar app.jar", 10, "java -jar"}, // old text cut, terminator in the last byte
        {"java", "-jar", 6, "java "},              // room for word and blank only
        {"java", "-jar", 5, "java"},               // not even for the blank
        {"longword", "x", 5, "long"},              // word at least the size: bounded word
        {"w", "", 8, "w"},                         // empty buffer receives the word
        {"", "keep", 8, "keep"},
        {nullptr, "keep", 8, "keep"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(testing::Message() << (tc.word ? tc.word : "(null)") << " | " << tc.initial
                                        << " size " << tc.size);
        GuardedBuffer b(tc.size, tc.initial);
        zq_str_prepend(tc.word, b.bytes, tc.size);
        EXPECT_STREQ(b.bytes, tc.want);
        EXPECT_TRUE(b.untouchedFrom(std::max(tc.size, std::strlen(tc.initial) + 1)));
    }
    zq_str_prepend("x", nullptr, 8); // ignored
}

TEST(ZqStr, TrimReverseItoa)
{
    // Control bytes such as 0x01 and 0x1f are trimmed like blanks, but 0x7f is not, so the blank
    // before it stays.
    const std::pair<std::string, std::string> trims[] = {
        {"  a b \t\n", "a b"}, {"\x01\x1f x \x7f", "x \x7f"}, {"   ", ""}, {"", ""}, {"x", "x"},
    };
    for (auto [in, want] : trims) {
        // Trimming takes a writable string, so it works on a copy, and `in` stays intact for the
        // failure message.
        std::string buffer = in;
        EXPECT_EQ(std::string(zq_str_trim(buffer.data())), want) << in;
    }
    EXPECT_EQ(zq_str_trim(nullptr), nullptr);

    char* reversed = zq_str_reverseDup("abc");
    EXPECT_STREQ(reversed, "cba");
    std::free(reversed);
    reversed = zq_str_reverseDup("");
    EXPECT_STREQ(reversed, "");
    std::free(reversed);
    EXPECT_EQ(zq_str_reverseDup(nullptr), nullptr);

    // INT_MIN is the hard case: its positive counterpart does not fit an int, so simply negating
    // the value would overflow.
    const std::pair<int, const char*> numbers[] = {
        {0, "0"},
        {7, "7"},
        {-7, "-7"},
        {1234567890, "1234567890"},
        {INT_MAX, "2147483647"},
        {INT_MIN, "-2147483648"},
    };
    for (auto [value, want] : numbers) {
        // Exact fit for the longest result: "-2147483648" has 11 characters, plus the terminator.
        char buf[12];
        std::memset(buf, kGuard, sizeof buf);
        EXPECT_STREQ(zq_itoa(value, buf), want);
    }
}

TEST(ZqStr, ReplaceOwnsACopy)
{
    // The string has to come from the malloc family, because replacing it releases the old one.
    char* owned = strdup("old");
    zq_str_replace(&owned, "new");
    EXPECT_STREQ(owned, "new");
    zq_str_replace(&owned, nullptr); // ignored
    EXPECT_STREQ(owned, "new");
    zq_str_replace(&owned, owned); // replacing by itself must not read freed memory
    EXPECT_STREQ(owned, "new");
    std::free(owned);

    // An empty slot has no old string to release and simply receives the copy.
    char* none = nullptr;
    zq_str_replace(&none, "first");
    EXPECT_STREQ(none, "first");
    std::free(none);
}

TEST(ZqStr, Comparisons)
{
    struct Case {
        const char* a;
        const char* b;
        bool iequals, endsWith, iendsWith, istartsWith;
    };
    // An empty suffix or prefix matches any string that is not null. A null matches no string, and
    // only two nulls compare as equal.
    const Case cases[] = {
        {"Hello", "hello", true, false, true, true},
        {"hello.PY", ".PY", false, true, true, false},
        {"hello.py", ".PY", false, false, true, false},
        {"HelloWorld", "hello", false, false, false, true},
        {"ab", "abc", false, false, false, false},
        {"abc", "", false, true, true, true},
        {nullptr, "x", false, false, false, false},
        {"x", nullptr, false, false, false, false},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(testing::Message()
                     << (tc.a ? tc.a : "(null)") << " / " << (tc.b ? tc.b : "(null)"));
        EXPECT_EQ(zq_str_iequals(tc.a, tc.b), tc.iequals);
        EXPECT_EQ(zq_str_endsWith(tc.a, tc.b), tc.endsWith);
        EXPECT_EQ(zq_str_iendsWith(tc.a, tc.b), tc.iendsWith);
        EXPECT_EQ(zq_str_istartsWith(tc.a, tc.b), tc.istartsWith);
    }
    EXPECT_TRUE(zq_str_iequals(nullptr, nullptr));
}

TEST(ZqStr, Searches)
{
    struct Case {
        const char* haystack;
        const char* needle;
        int at; // -1: not found
    };
    // "aab" in "aaab" fails at index 0 only on its third byte, so the search must go on at index 1
    // and not skip what it has already compared.
    const Case cases[] = {
        {"Content-Type: x", "content-type", 0},
        {"xx AbC yy abc", "aBc", 3},
        {"abc", "", 0},
        {"", "", 0},
        {"abc", "abcd", -1},
        {"aaab", "aab", 1},
        {"ab", "b", 1},
        {"abc", "x", -1},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(testing::Message() << tc.haystack << " / " << tc.needle);
        // Turns a result into an index, with -1 for null, so both search functions can be held
        // against the same column.
        const auto offset = [&](const char* p) { return p == nullptr ? -1 : int(p - tc.haystack); };
        EXPECT_EQ(offset(zq_str_istrstr(tc.haystack, tc.needle)), tc.at);
        EXPECT_EQ(offset(zq_strcasestr(tc.haystack, tc.needle)), tc.at);
    }
    EXPECT_EQ(zq_str_istrstr(nullptr, "a"), nullptr);
    EXPECT_EQ(zq_strcasestr("a", nullptr), nullptr);
    // ASCII folding only: '[' and '{' are no case pair.
    EXPECT_EQ(zq_strcasestr("x{y", "[Y"), nullptr);
}

TEST(ZqStr, ByteRangeSearches)
{
    // The explicit length keeps the NULs inside: a and b at 0 and 1, NUL at 2, c at 3, then the
    // same again from 4 to 7.
    const std::string range("ab\0cab\0c", 8);
    struct Case {
        std::string needle;
        int first, last; // -1: not found
    };
    // "c\0" must not be found: the c at 3 is followed by a, and the c at 7 is the last byte. The
    // NUL that std::string keeps behind it lies outside the range, so reading one byte too far
    // would report a match at 7.
    const Case cases[] = {
        {std::string("b\0c", 3), 1, 5},
        {"ab", 0, 4},
        {"c", 3, 7},
        {std::string("c\0", 2), -1, -1},
        {std::string("\0", 1), 2, 6},
        {"", 0, -1}, // empty: found at the start, but never from the end
        {std::string("ab\0cab\0c!", 9), -1, -1},
        {std::string("ab\0cab\0c", 8), 0, 0},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.needle.size());
        const auto offset = [&](const void* p) {
            return p == nullptr ? -1 : int(static_cast<const char*>(p) - range.data());
        };
        EXPECT_EQ(offset(zq_memmem(range.data(), range.size(), tc.needle.data(), tc.needle.size())),
                  tc.first);
        EXPECT_EQ(
            offset(zq_memrmem(range.data(), range.size(), tc.needle.data(), tc.needle.size())),
            tc.last);
    }
    // The first byte is an a, but with length 0 it is not part of the range.
    EXPECT_EQ(zq_memrmem(range.data(), 0, "a", 1), nullptr);
    EXPECT_EQ(zq_memmem(range.data(), 0, "a", 1), nullptr);
}

} // namespace
