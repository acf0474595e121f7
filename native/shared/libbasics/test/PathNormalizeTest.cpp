/*
 * Compares path normalisation, dot resolution and root detection with literal tables, then checks
 * the text that fmt gives for std::error_code. normalize is tested both for its result and for
 * staying the same when fed its own output, while resolveDots is also called directly on text that
 * already has forward slashes. The tests share no state, so their order does not matter.
 */
#include <basics/format/ErrorCodeFormatter.h>
#include <basics/path/Path.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <system_error>

namespace {

using basics::path::hasLongPathPrefix;
using basics::path::isAbsolute;
using basics::path::normalize;
using basics::path::resolveDots;
using basics::path::rootNameLength;

struct NormalizeCase {
    const char* input;
    const char* expected;
};

TEST(BasicsPathTest, NormalFormOfPaths)
{
    // A relative path whose names cancel keeps a dot for its start: "a/.." gives "." and
    // "x/y/../../z" gives "./z", not "z". A leading ".." has nothing to cancel and stays, so
    // "../x/.." ends as "..".
    const NormalizeCase cases[] = {
        // Separators
        {"a\\b//c/", "a/b/c"},
        {"//a///b", "/a/b"},
        {"/", "/"},
        {"\\", "/"},
        {"", ""},
        {"name", "name"},
        // Dots
        {"/a/b/../c/.", "/a/c"},
        {"/a/./b/./", "/a/b"},
        {"/.", "/"},
        {"/..", "/"},
        {"/a/..", "/"},
        {"/a/../..", "/"},
        {"a/..", "."},
        {".", "."},
        {"..", ".."},
        {"../x/..", ".."},
        {"../..", "../.."},
        {"./..", "./.."},
        {"a/../b", "./b"},
        {"x/y/../../z", "./z"},
        // ".." above the root is dropped and leaves a single separator before what follows.
        {"/../x", "/x"},
        {"/a/../../b/c", "/b/c"},
        {"C:/../x", "C:/x"},
        // Drive roots and the long-path prefix
        {"C:\\x\\..\\", "C:/"},
        {"C:/..", "C:/"},
        {"C:\\", "C:/"},
        {"C:", "C:/"},
        {"c:\\dir\\sub\\", "c:/dir/sub"},
        {"\\\\?\\C:\\dir", "C:/dir"},
        {"//?/C:/dir/../x", "C:/x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, normalize(c.input)) << "input: " << c.input;
    }
}

TEST(BasicsPathTest, NormalFormIsStable)
{
    for (const char* input : {"a\\b//c/", "/a/b/../c/.", "../x/..", "C:\\x\\..\\", "/../x",
                              "\\\\?\\C:\\dir", "a/../b", "./.."}) {
        const std::string once = normalize(input);
        EXPECT_EQ(once, normalize(once)) << "input: " << input;
    }
}

TEST(BasicsPathTest, RootNamesAndAbsolutePaths)
{
    struct Case {
        const char* path;
        int rootLength;
        bool longPrefix;
        bool absolute;
    };
    const Case cases[] = {
        {"/x", 0, false, true},    {"C:x", 2, false, true},         {"C:/x", 2, false, true},
        {"z:", 2, false, true},    {"x", 0, false, false},          {"", 0, false, false},
        {"1:/x", 0, false, false}, {"\\\\?\\C:\\d", 6, true, true}, {"//?/C:/d", 6, true, true},
        {"/\\?\\", 6, true, true}, {"//x/C:", 0, false, true},      {"\\\\?", 0, false, false},
        {"\\x", 0, false, false},  {"?:/x", 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.rootLength, rootNameLength(c.path));
        EXPECT_EQ(c.longPrefix, hasLongPathPrefix(c.path));
        EXPECT_EQ(c.absolute, isAbsolute(c.path));
    }
    EXPECT_EQ(0, rootNameLength(nullptr));
    EXPECT_FALSE(hasLongPathPrefix(nullptr));
}

TEST(BasicsPathTest, ResolveDotsLeavesWhatItCannotResolve)
{
    EXPECT_EQ("/", resolveDots("/"));
    EXPECT_EQ("C:/", resolveDots("C:/"));
    EXPECT_EQ("..", resolveDots(".."));
    EXPECT_EQ("../..", resolveDots("../.."));
    // The first ".." cancels a and leaves ".", the second finds nothing to cancel and stays, the
    // third cancels b, and the fourth stays as well.
    EXPECT_EQ("./../..", resolveDots("a/../../b/../.."));
    EXPECT_EQ("x/y", resolveDots("x/y"));
}

// Input from configuration or the server may be long: no recursion per component, no blow-up.
TEST(BasicsPathTest, VeryLongPathsAreResolved)
{
    std::string deep = "/";
    for (int i = 0; i < 100000; ++i) {
        deep += "d/";
    }
    for (int i = 0; i < 99999; ++i) {
        deep += "../";
    }
    // One d survives, as 100000 names meet 99999 steps up.
    deep += "x";
    EXPECT_EQ("/d/x", normalize(deep));
}

TEST(BasicsErrorCodeFormatTest, LongAndShortForms)
{
    const std::error_code success(0, std::system_category());
    EXPECT_EQ("Success (system:0)", fmt::format("{}", success));
    EXPECT_EQ("Success (system:0)", fmt::format("{:l}", success));
    EXPECT_EQ("system:0", fmt::format("{:s}", success));

    const std::error_code missing = std::make_error_code(std::errc::no_such_file_or_directory);
    EXPECT_EQ("No such file or directory (generic:2)", fmt::format("{}", missing));
    EXPECT_EQ("generic:2", fmt::format("{:s}", missing));

    // fmt::runtime moves the check of the format to run time; a plain literal could be rejected
    // while compiling, and no exception would be seen.
    EXPECT_THROW((void)fmt::format(fmt::runtime("{:x}"), success), fmt::format_error);
}

} // namespace
