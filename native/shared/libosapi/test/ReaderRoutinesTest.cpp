#include <osapi/ProcStatReader.h>
#include <osapi/ReaderRoutines.h>

#include "OsapiTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>

namespace {

using osapitest::ScratchDirectory;
using osapitest::statLine;
using osapitest::writeFile;
using ::testing::ElementsAre;

TEST(OsapiReaderRoutinesTest, FirstLineTrimAndTokens)
{
    ScratchDirectory scratch;
    writeFile(scratch / "type", "xen\nmore\n");
    writeFile(scratch / "long", "0123456789abcdef\n");
    writeFile(scratch / "empty", "");

    char buffer[8];
    ASSERT_TRUE(osapi::readFirstLine((scratch / "type").c_str(), buffer, sizeof buffer));
    EXPECT_STREQ("xen\n", buffer) << "the line end stays when it fits";
    ASSERT_TRUE(osapi::readFirstLine((scratch / "long").c_str(), buffer, sizeof buffer));
    EXPECT_STREQ("0123456", buffer) << "size - 1 characters, no line end";
    EXPECT_FALSE(osapi::readFirstLine((scratch / "empty").c_str(), buffer, sizeof buffer));
    EXPECT_FALSE(osapi::readFirstLine((scratch / "missing").c_str(), buffer, sizeof buffer));

    char padded[] = " \t kvm \t\n";
    EXPECT_STREQ("kvm", osapi::trimBlanks(padded));
    char blanks[] = "   ";
    EXPECT_STREQ("", osapi::trimBlanks(blanks));
    EXPECT_EQ(nullptr, osapi::trimBlanks(nullptr));

    char text[] = "  a  b ";
    std::vector<char*> tokens;
    osapi::tokenize(text, " ", tokens);
    ASSERT_EQ(2U, tokens.size());
    EXPECT_STREQ("a", tokens[0]);
    EXPECT_STREQ("b", tokens[1]);

    EXPECT_EQ("xen\nmore\n", osapi::readWholeFile(scratch / "type"));
    EXPECT_EQ("", osapi::readWholeFile(scratch / "missing"));
}

TEST(OsapiReaderRoutinesTest, StatLinesKeepOddCommandNamesInOneField)
{
    struct Case {
        std::string line;
        std::vector<std::string> firstFields;
    };
    const Case cases[] = {
        {"1234 (my (odd) name) S 1 2", {"1234", "my (odd) name", "S", "1", "2"}},
        {"7 (a) b) R 9", {"7", "a) b", "R", "9"}},
        {"8 ( ) S 1", {"8", "S", "1"}}, // a blank name is dropped and shifts the rest
        {"no parentheses here", {"no", "parentheses", "here"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        osapi::StringList fields{"stale"};
        osapi::splitProcStatLine(fields, c.line);
        EXPECT_EQ(c.firstFields, std::vector<std::string>(fields.begin(), fields.end()));
    }
}

TEST(OsapiReaderRoutinesTest, ProcessFilesAreReadBelowTheRoot)
{
    ScratchDirectory scratch;
    writeFile(scratch / "self/stat", statLine("x"));
    writeFile(scratch / "77/cmdline", std::string("a\0b\0", 4));
    writeFile(scratch / "net/dev", "eth0: 1 2\nlo: 3 4\n");
    osapi::FileReader reader(scratch.path().string() + "/");

    std::string text;
    ASSERT_TRUE(osapi::readProcessFile(text, 77, "cmdline", reader).isSuccess());
    EXPECT_EQ("a b ", text);

    osapi::StringList fields;
    ASSERT_TRUE(osapi::readProcessFileSplit(fields, 0, "stat", osapi::splitProcStatLine, reader)
                    .isSuccess())
        << "pid 0 reads self";
    ASSERT_EQ(52U, fields.size());
    EXPECT_EQ("x", fields[1]);

    const util::Result missing =
        osapi::readProcessFileSplit(fields, 78, "stat", osapi::splitProcStatLine, reader);
    EXPECT_EQ("Failed to open file '" + (scratch / "78/stat") + "'", missing.message());
    EXPECT_TRUE(fields.empty());

    std::map<std::string, osapi::StringList> interfaces;
    ASSERT_TRUE(osapi::readRelativeFileSplit(interfaces, "net/dev", 0, osapi::splitLines,
                                             osapi::splitWords, reader)
                    .isSuccess());
    EXPECT_THAT(interfaces["lo:"], ElementsAre("lo:", "3", "4"));
}

TEST(OsapiProcStatReaderTest, FieldsCountFromTheLastParenthesis)
{
    ScratchDirectory scratch;
    std::string odd = statLine("a) (b c) ) d");
    writeFile(scratch / "odd", odd);
    writeFile(scratch / "letters", "1 (x) S abc 5 -7 99999999999999999999999\n");
    writeFile(scratch / "cut", "1 (x)");

    const osapi::ProcStatReader reader((scratch / "odd").c_str());
    EXPECT_EQ(52U, reader.fieldCount());
    std::uint64_t value = 99;
    ASSERT_TRUE(reader.parse(22, value).isSuccess());
    EXPECT_EQ(22U, value);
    ASSERT_TRUE(reader.parse(1, value).isSuccess());
    EXPECT_EQ(4242U, value);
    EXPECT_EQ("ProcStatReader: position out of range, see 'man proc'",
              reader.parse(0, value).message());
    EXPECT_EQ(0U, value);
    EXPECT_EQ("ProcStatReader: position out of range, see 'man proc'",
              reader.parse(53, value).message());

    const osapi::ProcStatReader letters((scratch / "letters").c_str());
    EXPECT_EQ("ProcStatReader: conversion failed", letters.parse(4, value).message());
    ASSERT_TRUE(letters.parse(5, value).isSuccess());
    EXPECT_EQ(5U, value);
    // A sign is no digit: "-7" must not come back as 2^64 - 7.
    EXPECT_EQ("ProcStatReader: conversion failed", letters.parse(6, value).message());
    EXPECT_EQ(0U, value);
    EXPECT_TRUE(letters.parse(7, value).isError()) << "out of range";

    const osapi::ProcStatReader cut((scratch / "cut").c_str());
    EXPECT_EQ("ProcStatReader: conversion failed", cut.parse(3, value).message());
    const osapi::ProcStatReader missing((scratch / "missing").c_str());
    EXPECT_EQ(0U, missing.fieldCount());
}

#ifdef OSAPI_TEST_COUNTS_ALLOCATIONS
TEST(OsapiProcStatReaderTest, ReadingAndParsingOwnStatAllocatesNothing)
{
    // The counter itself sees allocations.
    std::string kept;
    ASSERT_GT(osapitest::countAllocations([&] { kept = std::string(100, 'x'); }), 0U);

    std::uint64_t startTime = 0;
    bool parsed = false;
    const std::size_t allocations = osapitest::countAllocations([&] {
        const osapi::ProcStatReader reader;
        parsed = reader.parse(22, startTime).isSuccess();
    });
    EXPECT_TRUE(parsed);
    EXPECT_GT(startTime, 0U);
    EXPECT_EQ(0U, allocations);
}
#endif

} // namespace
