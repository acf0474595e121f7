/*
 * Checks the functions that split text into null-terminated arrays of strings, duplicate such
 * arrays and look entries up in them. One table of split cases goes through both the allocating
 * form and the form that fills a caller's buffer, so the two must agree. Results pass through
 * toVector, which lets them be compared by content instead of by address. An array the library
 * allocated is released with a single free, while one built in a caller's buffer is not freed at
 * all.
 */
#include <zq/alloc.h>
#include <zq/strarray.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Copies entries up to the null pointer that ends the array. A null array gives an empty vector,
// so a failed split shows up as a mismatch instead of a crash.
std::vector<std::string> toVector(char** array)
{
    std::vector<std::string> out;
    for (size_t i = 0; array != nullptr && array[i] != nullptr; ++i) {
        out.emplace_back(array[i]);
    }
    return out;
}

using Strings = std::vector<std::string>;

TEST(ZqStrSplit, Pieces)
{
    struct Case {
        std::string text; // bytes, terminators included where the case needs them
        size_t length;    // 0: the text is terminated
        char separator;
        Strings want;
    };
    // With length 0 and a NUL separator, an empty piece ends the text: "a\0b\0\0" gives a and b,
    // and the last NUL is the end mark. With length 4, "a\0b\0" needs no such mark because the
    // count ends it.
    const Case cases[] = {
        {std::string("a\0b\0", 4), 4, '\0', {"a", "b"}},
        {std::string("a\0b\0\0", 5), 0, '\0', {"a", "b"}},
        {std::string("a\0\0", 3), 0, '\0', {"a"}},
        {std::string("one\0two\0three\0\0", 16), 0, '\0', {"one", "two", "three"}},
        {"a,b,c", 0, ',', {"a", "b", "c"}},
        {"a,b,", 0, ',', {"a", "b"}}, // trailing separator: no empty last piece
        {",a", 0, ',', {"", "a"}},    // leading separator: empty first piece
        {"a,,b", 0, ',', {"a", "", "b"}},
        {"a,b,c", 3, ',', {"a", "b"}}, // counted: the length wins over the terminator
        {"abc", 0, ',', {"abc"}},
        {",", 0, ',', {""}},
        {"", 0, ',', {""}},
        {",,,,,,,,", 0, ',', {"", "", "", "", "", "", "", ""}}, // the allocation's worst case
    };
    for (const Case& tc : cases) {
        // The separator is printed as a number because it can be NUL.
        SCOPED_TRACE(testing::Message() << "case of " << tc.text.size() << " bytes, sep "
                                        << int(tc.separator) << ": " << tc.text);
        char** array = zq_str_split(tc.text.c_str(), tc.length, tc.separator);
        ASSERT_NE(array, nullptr);
        EXPECT_EQ(toVector(array), tc.want);
        std::free(array); // one block

        // The buffer starts with the pointer array, hence the alignment. With 8-byte pointers, the
        // eight empty pieces of the last case need nine pointers and eight terminators, 80 bytes,
        // so 512 leaves ample room.
        alignas(char*) char buffer[512];
        char** inBuffer =
            zq_str_splitInto(tc.text.c_str(), tc.length, buffer, sizeof buffer, tc.separator);
        ASSERT_EQ(static_cast<void*>(inBuffer), static_cast<void*>(buffer));
        EXPECT_EQ(toVector(inBuffer), tc.want);
    }
}

TEST(ZqStrSplit, BufferTooSmallFails)
{
    const char text[] = "alpha,beta";
    // Array: three pointers (24 bytes); strings: 6 + 5 bytes.
    alignas(char*) char buffer[64];
    // 24 bytes hold the pointers but no text, and 34 is one byte short of 24 + 6 + 5 = 35. A
    // buffer that is too small gives null, not a shortened array.
    EXPECT_EQ(zq_str_splitInto(text, 0, buffer, 24, ','), nullptr);
    EXPECT_EQ(zq_str_splitInto(text, 0, buffer, 25, ','), nullptr);
    EXPECT_EQ(zq_str_splitInto(text, 0, buffer, 34, ','), nullptr);
    ASSERT_NE(zq_str_splitInto(text, 0, buffer, 35, ','), nullptr); // exact fit
    EXPECT_EQ(toVector(reinterpret_cast<char**>(buffer)), (Strings{"alpha", "beta"}));

    EXPECT_EQ(zq_str_splitInto(nullptr, 0, buffer, sizeof buffer, ','), nullptr);
    // 63 bytes would be plenty, but one byte past an aligned address cannot hold pointers, so the
    // call must fail.
    EXPECT_EQ(zq_str_splitInto(text, 0, buffer + 1, sizeof buffer - 1, ','), nullptr);
}

// Allocator that counts its calls and can be told to fail. The counts live in this object and the
// callbacks reach it through the user pointer, so it must stay in place for as long as the
// zq_Allocator is in use.
struct CountingAllocator {
    int allocations = 0;
    int releases = 0;
    bool fail = false;

    static void* alloc(size_t size, void* user)
    {
        auto* self = static_cast<CountingAllocator*>(user);
        ++self->allocations;
        return self->fail ? nullptr : std::malloc(size);
    }
    static void release(void* memory, void* user)
    {
        ++static_cast<CountingAllocator*>(user)->releases;
        std::free(memory);
    }
    zq_Allocator allocator() { return {alloc, release, this}; }
};

TEST(ZqStrSplit, AllocatorForms)
{
    CountingAllocator counting;
    char** array = zq_str_splitNul("x\0yz\0\0", 0, counting.allocator());
    // The length is 0, so the empty piece after "yz" ends the input.
    EXPECT_EQ(toVector(array), (Strings{"x", "yz"}));
    EXPECT_EQ(counting.allocations, 1);
    // Plain free matches because alloc takes its memory from malloc; releasing this way bypasses
    // the release count.
    std::free(array);

    array = zq_str_splitWith("k=v", 0, '=', counting.allocator());
    EXPECT_EQ(toVector(array), (Strings{"k", "v"}));
    std::free(array);

    counting.fail = true;
    // The callback returns null here, and the split must pass that on as a null result.
    EXPECT_EQ(zq_str_splitWith("k=v", 0, '=', counting.allocator()), nullptr);

    alignas(char*) char buffer[128];
    array = zq_str_splitNulInto(buffer, sizeof buffer, "p\0q\0", 4);
    EXPECT_EQ(static_cast<void*>(array), static_cast<void*>(buffer));
    EXPECT_EQ(toVector(array), (Strings{"p", "q"}));
    // A null buffer of size 0 makes the call allocate the array itself, which is why this result
    // is freed and the one in the buffer above is not.
    array = zq_str_splitNulInto(nullptr, 0, "p\0q\0", 4);
    EXPECT_EQ(toVector(array), (Strings{"p", "q"}));
    std::free(array);
}

TEST(ZqStrArray, DupIsOneBlock)
{
    const char* source[] = {"java", "", "-jar", "app.jar", nullptr};
    char** copy = zq_strarray_dup(const_cast<char* const*>(source));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(toVector(copy), (Strings{"java", "", "-jar", "app.jar"}));
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_NE(copy[i], source[i]);
        // The strings live in the same block, behind the pointer array.
        EXPECT_GT(copy[i], reinterpret_cast<char*>(copy));
    }
    std::free(copy);

    const char* empty[] = {nullptr};
    copy = zq_strarray_dup(const_cast<char* const*>(empty));
    ASSERT_NE(copy, nullptr);
    // An array with no strings still gets a block of its own holding just the null entry; only a
    // null source gives null.
    EXPECT_EQ(copy[0], nullptr);
    std::free(copy);
    EXPECT_EQ(zq_strarray_dup(nullptr), nullptr);
}

TEST(ZqStrArray, Lookups)
{
    // "-m" occurs twice, so the first and the last match have different values, app and other.
    const char* argv[] = {"python", "-m",    "app",     "--port",   "80",
                          "-m",     "other", "--debug", "Prefix=1", nullptr};
    auto* const a = const_cast<char* const*>(argv);
    // Makes null printable, so that lookups compare as text and no std::string is built from a
    // null pointer.
    const auto str = [](const char* p) { return p ? std::string(p) : std::string("(null)"); };

    EXPECT_EQ(str(zq_strarray_valueAfter(a, "-m")), "app");
    EXPECT_EQ(str(zq_strarray_valueAfterLast(a, "-m")), "other");
    EXPECT_EQ(str(zq_strarray_valueAfter(a, "--port")), "80");
    EXPECT_EQ(str(zq_strarray_valueAfter(a, "app")), "--port");      // values count as keys too
    EXPECT_EQ(str(zq_strarray_valueAfter(a, "Prefix=1")), "(null)"); // last element
    EXPECT_EQ(str(zq_strarray_valueAfter(a, "--missing")), "(null)");
    EXPECT_EQ(str(zq_strarray_valueAfter(nullptr, "-m")), "(null)");

    // The result is what follows the prefix: "--port" without "--p" leaves "ort". The flag asks
    // for matching case, so "prefix=" finds "Prefix=1" with false but not with true.
    EXPECT_EQ(str(zq_strarray_findPrefixed(a, "--p", true)), "ort");
    EXPECT_EQ(str(zq_strarray_findPrefixed(a, "prefix=", false)), "1");
    EXPECT_EQ(str(zq_strarray_findPrefixed(a, "prefix=", true)), "(null)");
    EXPECT_EQ(str(zq_strarray_findPrefixedExact(a, "Prefix=")), "1");
    EXPECT_EQ(str(zq_strarray_findPrefixedExact(a, "--x")), "(null)");
}

} // namespace
