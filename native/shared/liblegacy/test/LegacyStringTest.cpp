#include <util/IllegalArgumentException.h>
#include <util/OutOfRangeException.h>
#include <util/String.h>
#include <util/ThrowWithLocation.h>

#include <apr.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using util::String;

// The located text of an exception, for checks of the throw site.
template <class Exception, class Action>
std::string whatOf(Action action)
{
    try {
        action();
    } catch (const Exception& e) {
        return e.what();
    }
    ADD_FAILURE() << "nothing thrown";
    return {};
}

TEST(LegacyString, ConstructionGivesCopiesOrTheEmptyString)
{
    struct Case {
        const char* name;
        String value;
        std::string text;
        std::size_t capacity;
    };
    const char bytes[] = "abcdef";
    const std::vector<Case> cases = {
        {"default", String(), "", 0},
        {"null text", String(static_cast<const char*>(nullptr)), "", 0},
        {"empty text", String(""), "", 0},
        {"text", String("abc"), "abc", 32},
        {"empty std::string", String(std::string()), "", 0},
        {"std::string", String(std::string(40, 'x')), std::string(40, 'x'), 64},
        {"null with length", String(nullptr, 3, 10), "", 0},
        {"zero length", String(bytes, 0, 10), "", 0},
        {"negative length", String(bytes, -1, 10), "", 0},
        {"prefix sized by capacity", String(bytes, 3, 100), "abc", 128},
        {"capacity equal to length", String(bytes, 6, 6), "abcdef", 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(std::string(c.value.c_str()), c.text);
        EXPECT_EQ(c.value.length(), c.text.size());
        EXPECT_EQ(c.value.capacity(), c.capacity);
    }
}

TEST(LegacyString, StdStringKeepsEmbeddedNulBytes)
{
    const std::string text("a\0b", 3);
    const String s(text);
    ASSERT_EQ(s.length(), 3u);
    EXPECT_EQ(std::memcmp(s.c_str(), "a\0b", 4), 0);
}

TEST(LegacyString, CapacityBelowLengthIsRefused)
{
    // Sizing the buffer for the capacity alone would let the copy run past its end.
    EXPECT_THROW(String("abcdef", 6, 2), util::IllegalArgumentException);
}

TEST(LegacyString, CapacityIsPowerOfTwoAboveTextAndAtLeast32)
{
    const std::vector<std::pair<int, std::size_t>> cases = {
        {0, 32},   {1, 32},      {31, 32},     {32, 64},     {63, 64},
        {64, 128}, {1000, 1024}, {1023, 1024}, {1024, 2048},
    };
    for (const auto& [length, capacity] : cases) {
        SCOPED_TRACE(length);
        String s;
        s.setLength(length);
        EXPECT_EQ(s.length(), static_cast<std::size_t>(length));
        EXPECT_EQ(s.capacity(), capacity);
    }
}

TEST(LegacyString, CopiesShareTheBufferUntilTheFirstWrite)
{
    String original("hello world");
    String copy(original);
    String assigned;
    assigned = original;
    EXPECT_EQ(copy.c_str(), original.c_str());
    EXPECT_EQ(assigned.c_str(), original.c_str());

    copy.setLength(5);
    EXPECT_STREQ(copy.c_str(), "hello");
    EXPECT_STREQ(original.c_str(), "hello world");
    EXPECT_NE(copy.c_str(), original.c_str());
    EXPECT_EQ(assigned.c_str(), original.c_str());

    assigned = "other";
    EXPECT_STREQ(assigned.c_str(), "other");
    EXPECT_STREQ(original.c_str(), "hello world");

    // The last holder writes in place.
    const char* before = original.c_str();
    original.setLength(4);
    EXPECT_EQ(original.c_str(), before);
    EXPECT_STREQ(original.c_str(), "hell");
}

TEST(LegacyString, AssigningReleasesTheOldBufferAndSelfAssignmentKeepsIt)
{
    String a("first");
    String b("second");
    a = b;
    EXPECT_EQ(a.c_str(), b.c_str());
    b.release();
    EXPECT_STREQ(b.c_str(), "");
    EXPECT_STREQ(a.c_str(), "second");

    const char* before = a.c_str();
    String& self = a;
    a = self;
    EXPECT_EQ(a.c_str(), before);
    EXPECT_STREQ(a.c_str(), "second");
}

TEST(LegacyString, AssigningTextsNullEmptiesAndEmptyTextAllocates)
{
    String s("abc");
    s = static_cast<const char*>(nullptr);
    EXPECT_EQ(s.length(), 0u);
    EXPECT_EQ(s.capacity(), 0u);
    EXPECT_STREQ(s.c_str(), "");

    s = "";
    EXPECT_EQ(s.length(), 0u);
    EXPECT_EQ(s.capacity(), 32u);
    EXPECT_STREQ(s.c_str(), "");

    s = "a longer text of more than thirty-two bytes";
    EXPECT_STREQ(s.c_str(), "a longer text of more than thirty-two bytes");
    EXPECT_EQ(s.capacity(), 64u);
}

TEST(LegacyString, AssigningAPartOfTheOwnTextWorks)
{
    String alone("0123456789");
    alone = alone.c_str() + 4;
    EXPECT_STREQ(alone.c_str(), "456789");

    String shared("0123456789");
    const String other(shared);
    shared = shared.c_str() + 2;
    EXPECT_STREQ(shared.c_str(), "23456789");
    EXPECT_STREQ(other.c_str(), "0123456789");
}

TEST(LegacyString, ReserveOnASharedBufferKeepsAtMostTheReservedBytes)
{
    const String original("abcdef");
    String copy(original);
    copy.reserve(3);
    EXPECT_STREQ(copy.c_str(), "abc");
    EXPECT_EQ(copy.capacity(), 32u);
    EXPECT_STREQ(original.c_str(), "abcdef");

    String empty;
    empty.reserve(100);
    EXPECT_EQ(empty.capacity(), 128u);
    EXPECT_STREQ(empty.c_str(), "");
}

TEST(LegacyString, ReserveOnAnUnsharedBufferGrowsOnlyWhenNeeded)
{
    String s("abcdef");
    const char* before = s.c_str();
    s.reserve(3);
    EXPECT_EQ(s.c_str(), before);
    EXPECT_STREQ(s.c_str(), "abcdef");
    s.reserve(31);
    EXPECT_EQ(s.capacity(), 32u);

    s.reserve(32);
    EXPECT_EQ(s.capacity(), 64u);
    EXPECT_STREQ(s.c_str(), "abcdef");
    EXPECT_EQ(s.length(), 6u);
}

TEST(LegacyString, SetLengthGrowsKeepingTheTextAndTerminates)
{
    String s("abc");
    s.setLength(40);
    EXPECT_EQ(s.length(), 40u);
    EXPECT_EQ(s.capacity(), 64u);
    EXPECT_EQ(std::string(s.c_str(), 3), "abc");
    EXPECT_EQ(s.c_str()[40], '\0');

    s.setLength(2);
    EXPECT_STREQ(s.c_str(), "ab");
    EXPECT_EQ(s.capacity(), 64u);

    s.setLength(0);
    EXPECT_STREQ(s.c_str(), "");
}

TEST(LegacyString, NegativeLengthIsOutOfRange)
{
    String s("abc");
    const std::string what = whatOf<util::OutOfRangeException>([&] { s.setLength(-1); });
    EXPECT_NE(what.find("BaseException: Out of range"), std::string::npos) << what;
    EXPECT_NE(what.find("void util::String::setLength(int)"), std::string::npos) << what;
    EXPECT_STREQ(s.c_str(), "abc");
}

TEST(LegacyString, FormatWritesAprTextCutAtTheCapacity)
{
    String s;
    s.format("%d-%s-%05.1f", 42, "x", 2.5);
    EXPECT_STREQ(s.c_str(), "42-x-002.5");
    EXPECT_EQ(s.length(), std::strlen(s.c_str()));
    EXPECT_EQ(s.capacity(), 1024u);

    // APR's own conversion for apr_size_t.
    s.format("%" APR_SIZE_T_FMT, static_cast<apr_size_t>(7));
    EXPECT_STREQ(s.c_str(), "7");

    const std::string longText(2000, 'y');
    String fresh;
    fresh.format("%s", longText.c_str());
    EXPECT_EQ(fresh.length(), 1023u);
    EXPECT_EQ(std::string(fresh.c_str()), longText.substr(0, 1023));

    String big;
    big.setLength(3000);
    big.format("%s", longText.c_str());
    EXPECT_EQ(std::string(big.c_str()), longText);
    EXPECT_EQ(big.length(), 2000u);
}

TEST(LegacyString, FormatDoesNotTouchOtherCopies)
{
    String s("keep");
    const String copy(s);
    s.format("%s", "new");
    EXPECT_STREQ(s.c_str(), "new");
    EXPECT_STREQ(copy.c_str(), "keep");
}

TEST(LegacyString, EqualsComparesLengthAndBytes)
{
    const std::string withNul("ab\0c", 4);
    const struct {
        String value;
        const char* text;
        bool equal;
    } cases[] = {
        {String("abc"), "abc", true},
        {String("abc"), "abd", false},
        {String("abc"), "ab", false},
        {String("ab"), "abc", false},
        {String(), "", true},
        {String(""), "", true},
        {String("abc"), nullptr, false},
        {String(), nullptr, false},
        {String(withNul), "ab", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.c_str());
        EXPECT_EQ(c.value.equals(c.text), c.equal);
    }
}

TEST(LegacyString, EqualsIgnoreCaseMapsToUpperCase)
{
    const struct {
        const char* left;
        const char* right;
        bool equal;
    } cases[] = {
        {"Content-Type", "content-type", true},
        {"ABC", "abc", true},
        {"abc", "abd", false},
        {"abc", "abcd", false},
        {"", "", true},
        {"a1_-", "A1_-", true},
        {"[", "{", false}, // only letters fold
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.left) + " / " + c.right);
        EXPECT_EQ(String(c.left).equalsIgnoreCase(String(c.right)), c.equal);
        EXPECT_EQ(String(c.right).equalsIgnoreCase(String(c.left)), c.equal);
    }
}

TEST(LegacyString, CopiesLiveAndDieInManyThreads)
{
    const String original("shared between threads");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&original] {
            for (int i = 0; i < 2000; ++i) {
                String copy(original);
                String other;
                other = copy;
                if (i % 100 == 0) {
                    other.setLength(6);
                    EXPECT_STREQ(other.c_str(), "shared");
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_STREQ(original.c_str(), "shared between threads");
}

} // namespace
