/*
 * Checks how osapi::Info turns the text of sys/fs/file-nr under a chosen proc root into a used
 * count and a maximum. A table of file contents drives the parser through scratch directories and
 * compares both numbers and the start of the error text. The other tests switch debug logging on
 * at run time through a RuntimeConfig and read the file of the running machine. The used count is
 * the first field minus the second, so a file with 10, 2 and 99 gives 8 used of 99.
 */
#include <osapi/Info.h>
#include <util/RuntimeConfig.h>

#include "OsapiTestSupport.h"
#include "ThreadTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

namespace {

using osapitest::ScratchDirectory;
using osapitest::writeFile;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::uint64_t MAX_LONG = 9223372036854775807ULL;

TEST(OsapiSystemFileDescriptorsTest, ParsesFileNrAndReportsEachFailure)
{
    struct Case {
        const char* name;
        std::optional<std::string> content; // nothing: no file at all
        std::uint64_t used;
        std::uint64_t max;
        std::string error; // empty: success; "{path}" stands for the file's path
    };
    // Fields are stored as they are parsed, so a late failure leaves the earlier result in place:
    // "100 5 lots" reports 95 used (100 - 5) and a maximum of 0, while a bad first field leaves
    // both at 0.
    const std::vector<Case> cases = {
        {"tabs", "4032\t0\t9223372036854775807\n", 4032, MAX_LONG, ""},
        {"blanks and extra fields", "  900 100 5000 7 \n", 800, 5000, ""},
        {"no line end", "3 1 10", 2, 10, ""},
        {"two fields", "4032\t0\n", 0, 0,
         "Info::systemFileDescriptors: '{path}' has less than 3 fields to parse"},
        {"third not a number", "100 5 lots\n", 95, 0, "Could not parse values from {path}. stoull"},
        {"first not a number", "x 5 10\n", 0, 0, "Could not parse values from {path}. stoull"},
        {"empty file", "", 0, 0, "Info::systemFileDescriptors: Could not read '{path}"},
        // Hostile or broken files: no count wraps around or is read from a negative text.
        {"more free than allocated", "5 10 100\n", 0, 0,
         "Info::systemFileDescriptors: '{path}' has more free than allocated descriptors"},
        {"negative allocated", "-5 0 100\n", 0, 0, "Could not parse values from {path}. stoull"},
        {"negative maximum", "5 0 -1\n", 5, 0, "Could not parse values from {path}. stoull"},
        {"partly numeric", "5x 0 100\n", 0, 0, "Could not parse values from {path}. stoull"},
        {"beyond 64 bits", "5 0 18446744073709551616\n", 5, 0,
         "Could not parse values from {path}. stoull"},
        {"a megabyte line", std::string(1 << 20, '7') + " 0 1\n", 0, 0,
         "Info::systemFileDescriptors: '{path}' has less than 3 fields to parse"},
        {"missing file", std::nullopt, 0, 0, "Info::systemFileDescriptors: Could not read '{path}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDirectory scratch;
        const std::string root = scratch.path().string() + "/";
        const std::string path = root + "sys/fs/file-nr";
        // An empty string still creates a file, unlike nullopt; both end in the same "Could not
        // read" error.
        if (c.content) {
            writeFile(path, *c.content);
        }
        osapi::Info info;
        info.setProcRoot(root);

        osapi::info::SystemFileDescriptors out{77, 88}; // reset first, whatever happens
        const util::Result result = info.systemFileDescriptors(out);
        EXPECT_EQ(c.used, out.currentlyUsedDescriptors);
        EXPECT_EQ(c.max, out.maxAllocatableDescriptors);
        // Success has to leave the loop body here: an empty error text has no "{path}", and
        // replace() would throw for the npos that find() returns.
        if (c.error.empty()) {
            EXPECT_TRUE(result.isSuccess()) << result.toString();
            continue;
        }
        ASSERT_TRUE(result.isError());
        EXPECT_EQ(0, result.code()) << "no errno in any of its errors";
        std::string expected = c.error;
        // 6 is the length of "{path}". The message must contain root and file name joined exactly
        // as in path, which is why root ends in a slash.
        expected.replace(expected.find("{path}"), 6, path);
        // Only the start is compared, which leaves the rest of the message open, for example what
        // follows "stoull".
        EXPECT_THAT(result.message(), StartsWith(expected));
    }
}

TEST(OsapiSystemFileDescriptorsTest, DebugLinesOnlyUnderItsBit)
{
    ScratchDirectory scratch;
    const std::string root = scratch.path().string() + "/";
    const std::string path = root + "sys/fs/file-nr";
    writeFile(path, "10\t2\t99\n");
    util::RuntimeConfig config;
    const util::RuntimeIntegerProperty& bits =
        config.registerInteger(osapi::InfoBase::DEBUG_BITS_PROPERTY, 0);
    threadtest::CapturingLog log(util::Log::LEVEL_FINEST);
    osapi::Info info(&log, bits);
    info.setProcRoot(root);

    osapi::info::SystemFileDescriptors out;
    ASSERT_TRUE(info.systemFileDescriptors(out).isSuccess());
    EXPECT_TRUE(log.lines().empty());

    // The Info object already exists at this point, so the new bits must reach it through the
    // registered property, without rebuilding it.
    config.setInteger(osapi::InfoBase::DEBUG_BITS_PROPERTY, osapi::debugbits::FILE_DESCRIPTORS,
                      util::RuntimeConfig::PRIORITY_DEFAULT, false);
    ASSERT_TRUE(info.systemFileDescriptors(out).isSuccess());
    // The raw text is logged with its tabs and line end, before it is split into tokens.
    EXPECT_TRUE(log.contains("systemFileDescriptors: from " + path + " got '10\t2\t99\n'",
                             util::Log::LEVEL_DEBUG));
    EXPECT_TRUE(log.contains("systemFileDescriptors tokens: [10, 2, 99]: "
                             "currentlyUsedDescriptors=8, maxAllocatableDescriptors=99",
                             util::Log::LEVEL_DEBUG));
}

TEST(OsapiSystemFileDescriptorsTest, ReadsTheRealMachine)
{
    osapi::Info info;
    osapi::info::SystemFileDescriptors out;
    const util::Result result = info.systemFileDescriptors(out);
    // A machine without a readable file-nr skips the test instead of failing it.
    if (result.isError()) {
        GTEST_SKIP() << "no file-nr here: " << result.toString();
    }
    EXPECT_GT(out.currentlyUsedDescriptors, 0U);
    EXPECT_GE(out.maxAllocatableDescriptors, out.currentlyUsedDescriptors);
}

} // namespace
