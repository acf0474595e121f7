/*
 * Feeds CgroupParser strings and control files and compares the value, or the exact error text,
 * with what is expected. The pure string parsers are called directly. The file readers go through
 * a fixture that builds a scratch cgroup tree, runs the detection on it once, and then lets each
 * test write a control file and read it back through the detected mounts. Because detection comes
 * first, files written later change what is read, not which controllers are known. Failures come
 * back as error values: an error code for a file that cannot be opened, code 0 for text that does
 * not parse.
 */
#include <osapi/linux/CgroupParser.h>

#include "CgroupTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <random>
#include <thread>

namespace {

using cgrouptest::CgroupTree;
using cgrouptest::Layout;
using cgrouptest::RecordingLog;
using osapi::linux::CgroupMounts;
using osapi::linux::CgroupParser;
using osapi::linux::PressureInfoLineType;
using osapi::linux::cgroup::Controller;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Prefix of the range parser's messages. They are compared as whole strings, so a rename of the
// function in its error text has to be followed here.
constexpr const char* RANGE = "osapi::linux::CgroupParser::positiveNumbersFromRange";

/// A detected v2 fixture whose files the tests write.
class CgroupParserTest : public ::testing::Test {
protected:
    // Detection runs here, on the tree as the layout wrote it. The reference cast throws
    // std::bad_cast if the detected state is of another type, so a test body never starts with the
    // wrong kind of mounts.
    CgroupParserTest() : m_state(m_tree.state()), m_mounts(dynamic_cast<CgroupMounts&>(*m_state)) {}

    // Spells the file's full path the way the parser quotes it in its messages.
    std::string path(const std::string& file) const
    {
        return (m_tree.cgroupRoot() / file).string();
    }

    // The order of these members matters: the state is detected from the tree and the reference
    // points into the state. Destruction runs in reverse, so the scratch directory goes last.
    CgroupTree m_tree{Layout::v2};
    // Owns the object that m_mounts refers to; it must not be reset during a test.
    std::unique_ptr<osapi::Info::ContainerState> m_state;
    const CgroupMounts& m_mounts;
    // Logged-once flag handed to the readers. GoogleTest builds a new fixture for each test, so it
    // starts clear in every one.
    std::atomic_flag m_once;
};

// Table test of the range grammar: an empty error means the numbers are compared, otherwise the
// whole message is.
TEST(CgroupRangeTest, ParsesRangesAndRefusesTheRest)
{
    struct Case {
        std::string range;
        std::vector<int> numbers; // when the error is empty
        std::string error;        // after "<function>: Failed to parse range '<range>' - "
    };
    // The cases at the end sit on the limits. 0..2147483647 would hold 2147483648 numbers, one
    // more than a 32-bit int can count. 0..2147483646 holds exactly 2147483647, which can be
    // counted but is too long to list. 1..65537 holds 65537 numbers, one more than the longest
    // list accepted at the end of this test. "-3" is not read as a negative number: the delimiter
    // leaves nothing in front of it to convert.
    const std::vector<Case> cases = {
        {"0-3", {0, 1, 2, 3}, ""},
        {"5", {5}, ""},
        {"7-7", {7}, ""},
        {"3-1", {}, "invalid range detected: 3..1"},
        {"1-2-3", {}, "more that one delimiter '-' found!"},
        {"a-3", {}, "non-numeric characters detected!"},
        {" 3", {}, "non-numeric characters detected!"},
        {"-3", {}, "string to number conversion error"},
        {"", {}, "invalid range format"},
        {"3-", {}, "incomplete range detected"},
        {"05", {}, "incomplete range detected"},
        {"2147483648", {}, "string to number conversion error"},
        {"0-2147483647", {}, "invalid range detected: 0..2147483647"},
        // Counting such a range is fine; listing it would take gigabytes.
        {"0-2147483646", {}, "invalid range detected: 0..2147483646"},
        {"1-65537", {}, "invalid range detected: 1..65537"},
    };
    for (const Case& c : cases) {
        const auto result = CgroupParser::positiveNumbersFromRange(c.range, '-');
        if (c.error.empty()) {
            // The streamed error() is evaluated only if the assertion fails, that is, when the
            // result does hold an error.
            ASSERT_TRUE(result.has_value()) << c.range << ": " << result.error();
            EXPECT_EQ(c.numbers, *result) << c.range;
        } else {
            ASSERT_FALSE(result.has_value()) << c.range;
            EXPECT_EQ(0, result.error().code());
            EXPECT_EQ(fmt::format("{}: Failed to parse range '{}' - {}", RANGE, c.range, c.error),
                      result.error().message());
        }
    }
    // The longest list: 0 to 65535 makes 65536 numbers.
    EXPECT_EQ(65536U, CgroupParser::positiveNumbersFromRange("0-65535", '-')->size());
}

// Checks that a comma-separated list is counted by adding up the sizes of its ranges, without
// building the lists. That is why a range that positiveNumbersFromRange refuses as too long is
// still counted here.
TEST_F(CgroupParserTest, CountsCpuListsArithmetically)
{
    struct Case {
        std::string content;
        // Passed on as the last argument. When true, the blank after a comma and the newline at
        // the end of the file do not reach the range parser.
        bool removeWhitespace;
        std::int32_t count;
        std::string error; // a part of the message
    };
    // Overlaps are not merged: "0-3,2-5" counts 4 + 4 = 8 although only six different numbers
    // occur. An empty file counts as 0, but a lone newline is stripped to an empty range and
    // fails. Without stripping, the last piece is "5\n" and its newline is refused. 0-2147483646
    // just fills a 32-bit int, so one more entry is an error instead of an overflow. A single bad
    // piece fails the whole list.
    const std::vector<Case> cases = {
        {"0-3,5\n", true, 5, ""},
        {"0-3,2-5\n", true, 8, ""},
        {"0-3, 8\n", true, 5, ""},
        {"", true, 0, ""},
        {"\n", true, 0, "Failed to parse range '' - invalid range format"},
        {"0-3,5\n", false, 0, "Failed to parse range '5\n' - non-numeric characters detected!"},
        {"0-2147483646\n", true, 2147483647, ""},
        {"0-2147483646,7\n", true, 0, "more than 2147483647 numbers listed"},
        {"0-3,x\n", true, 0, "non-numeric"},
    };
    for (const Case& c : cases) {
        // The same file is overwritten for each case, so the count has to come from a new read
        // each time.
        m_tree.write("cpuset.cpus", c.content);
        const auto count = CgroupParser::positiveNumbersCount(
            m_mounts, "", Controller::cpuset, "cpuset.cpus", m_once, nullptr, c.removeWhitespace);
        if (c.error.empty()) {
            ASSERT_TRUE(count.has_value()) << c.content << count.error();
            EXPECT_EQ(c.count, *count) << c.content;
        } else {
            ASSERT_FALSE(count.has_value()) << c.content;
            EXPECT_THAT(count.error().message(), HasSubstr(c.error)) << c.content;
        }
    }
}

// Covers the readers from one value up to key lookup. They share the rule that a file which does
// not yield everything requested is an error, not a partial result.
TEST_F(CgroupParserTest, ReadsValuesWordsAndKeys)
{
    // The word "max" is no number, so the numeric read fails, while the same file read as a string
    // gives the word without its newline.
    m_tree.write("memory.max", "max\n");
    const auto number = CgroupParser::value<unsigned long>(m_mounts, "", Controller::memory,
                                                           "memory.max", m_once, nullptr);
    ASSERT_FALSE(number.has_value());
    EXPECT_EQ("osapi::linux::CgroupParser::value: Failed to parse file '" + path("memory.max") +
                  "' for a single value",
              number.error().message());
    EXPECT_EQ("max", CgroupParser::value<std::string>(m_mounts, "", Controller::memory,
                                                      "memory.max", m_once, nullptr)
                         .value());
    // A signed type takes the minus sign. The file name is used as given, even though it is a v1
    // name in a v2 tree.
    m_tree.write("cpu.cfs_quota_us", "-1\n");
    EXPECT_EQ(-1L, CgroupParser::value<long>(m_mounts, "", Controller::cpu, "cpu.cfs_quota_us",
                                             m_once, nullptr)
                       .value());

    m_tree.write("cpu.max", "max 100000\n");
    const auto words = CgroupParser::values<std::string, 2>(m_mounts, "", Controller::cpu,
                                                            "cpu.max", m_once, nullptr);
    ASSERT_TRUE(words.has_value());
    EXPECT_THAT(*words, ElementsAre("max", "100000"));
    // One word where two are requested: the reader reports the count it wanted and does not return
    // the word it found.
    m_tree.write("cpu.max", "max\n");
    const auto short_ = CgroupParser::values<std::string, 2>(m_mounts, "", Controller::cpu,
                                                             "cpu.max", m_once, nullptr);
    ASSERT_FALSE(short_.has_value());
    EXPECT_EQ("osapi::linux::CgroupParser::values: Failed to parse file '" + path("cpu.max") +
                  "' for 2 values",
              short_.error().message());

    // The order of the lines carries the test. The second "user" arrives while "system" is still
    // being looked for, so it could overwrite the 10 if the first value did not win. The line with
    // a value that is no number comes after both keys are found.
    m_tree.write("cpu.stat", "nr_periods 3\nuser 10\nuser 99\nsystem 20\nbroken x\n");
    const auto both = CgroupParser::keyValues<unsigned long, false>(
        m_mounts, "", Controller::cpu, "cpu.stat", {"user", "system"}, m_once, nullptr);
    ASSERT_TRUE(both.has_value()) << both.error();
    // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
    // between the template arguments.
    EXPECT_EQ((std::map<std::string, unsigned long>{{"system", 20}, {"user", 10}}), *both)
        << "the first value counts; reading stops before the broken line";

    // A control file longer than one read block: keys past the first 4096 bytes count.
    std::string longStat;
    // Pads to at least 12388 bytes, so the key wanted starts beyond 3 * 4096 = 12288, in the
    // fourth block. A reader that handled only the first block, or lost its place between blocks,
    // would miss it.
    for (int i = 0; longStat.size() < 3 * 4096 + 100; ++i) {
        longStat += fmt::format("padding_{:05} {}\n", i, i);
    }
    m_tree.write("memory.stat", longStat + "anon 42\n");
    const auto far = CgroupParser::keyValues<unsigned long, false>(
        m_mounts, "", Controller::memory, "memory.stat", {"anon"}, m_once, nullptr);
    ASSERT_TRUE(far.has_value()) << far.error();
    EXPECT_EQ((std::map<std::string, unsigned long>{{"anon", 42}}), *far);

    // The message names only the keys that were not found, in sorted order: "idle" comes before
    // "system" although it was requested after it, and "user" is left out.
    m_tree.write("cpu.stat", "user 10\n");
    const auto missing = CgroupParser::keyValues<unsigned long, false>(
        m_mounts, "", Controller::cpu, "cpu.stat", {"user", "system", "idle"}, m_once, nullptr);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ("osapi::linux::CgroupParser::keyValues: Failed to parse file '" + path("cpu.stat") +
                  "' for search keys: {\"idle\", \"system\"}",
              missing.error().message());
    // With true as the second template argument, absent keys are left out of the map instead of
    // failing the read.
    const auto optional = CgroupParser::keyValues<unsigned long, true>(
        m_mounts, "", Controller::cpu, "cpu.stat", {"user", "system"}, m_once, nullptr);
    ASSERT_TRUE(optional.has_value());
    EXPECT_EQ((std::map<std::string, unsigned long>{{"user", 10}}), *optional);

    // Empty pieces are dropped, both between two delimiters and after the last one. Only the given
    // delimiter splits, so the newline stays inside "b\nc".
    m_tree.write("list", "a,,b\nc,");
    EXPECT_THAT(
        CgroupParser::delimitedValues(m_mounts, "", Controller::cpu, "list", ',', m_once, nullptr)
            .value(),
        ElementsAre("a", "b\nc"));
}

// Separates the ways a read can fail before any content is parsed: the file is absent, the
// controller is unknown, or nothing was detected.
TEST_F(CgroupParserTest, OpenFailuresNameTheFile)
{
    // The second argument is a directory between the cgroup root and the file. Nothing creates
    // "sub", so the open fails and the error carries errno, unlike the parse errors with code 0.
    const auto missing = CgroupParser::value<unsigned long>(m_mounts, "sub", Controller::memory,
                                                            "memory.max", m_once, nullptr);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(ENOENT, missing.error().code());
    EXPECT_EQ("could not open '" + path("sub/memory.max") + "'", missing.error().message());

    // The fixture's table of controllers has no row for irq, so the read fails on the missing
    // version before a file matters.
    const auto noController = CgroupParser::value<unsigned long>(m_mounts, "", Controller::irq,
                                                                 "irq.pressure", m_once, nullptr);
    ASSERT_FALSE(noController.has_value());
    EXPECT_THAT(noController.error().message(),
                HasSubstr("No cgroup version detected for controller irq"));

    // Mounts without any detected hierarchy. The message begins with CgroupMounts::version, which
    // shows that the parser passes the error of the lower call on unchanged.
    const CgroupMounts empty(nullptr, {}, {});
    const auto undetected =
        CgroupParser::value<long>(empty, "", Controller::cpu, "cpu.max", m_once, nullptr);
    ASSERT_FALSE(undetected.has_value());
    EXPECT_EQ("osapi::linux::CgroupMounts::version: No cgroup version detected",
              undetected.error().message());

    // The v2 layout writes no memory.max, so the first answer is false until the test creates the
    // file. exists has no error channel: an undetected version and an unknown controller also
    // answer false.
    EXPECT_FALSE(CgroupParser::exists(m_mounts, "", Controller::memory, "memory.max", nullptr));
    m_tree.write("memory.max", "max\n");
    EXPECT_TRUE(CgroupParser::exists(m_mounts, "", Controller::memory, "memory.max", nullptr));
    EXPECT_FALSE(CgroupParser::exists(empty, "", Controller::memory, "memory.max", nullptr));
    EXPECT_FALSE(CgroupParser::exists(m_mounts, "", Controller::irq, "irq.pressure", nullptr));
}

// The flag, not the log, decides whether the content is logged, so all reads here share m_once.
TEST_F(CgroupParserTest, LogsTheContentOnceForEachSite)
{
    m_tree.write("cpu.weight", "100\n");
    RecordingLog log;
    const auto read = [&](util::Log* target) {
        return CgroupParser::value<unsigned long>(m_mounts, "", Controller::cpu, "cpu.weight",
                                                  m_once, target);
    };
    // This has to come before the threads: if a read without a log set the flag, the later reads
    // would log nothing.
    EXPECT_EQ(100UL, read(nullptr).value());
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(m_once.test()) << "a read without a log leaves the flag clear";

    // Several threads at one site: exactly one logs.
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        // The threads capture locals by reference and are joined before the log is inspected.
        // RecordingLog takes a lock for each line, so concurrent calls are fine for it.
        threads.emplace_back([&] { EXPECT_EQ(100UL, read(&log).value()); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // The content is logged raw, including its newline. The check after this one rules out further
    // lines with another level or text.
    EXPECT_EQ(1, log.count("CgroupParser: From '" + path("cpu.weight") + "' read '100\n'",
                           util::Log::LEVEL_INFO));
    EXPECT_EQ(1U, log.lines().size());
}

// Asks for the cpu controller with different contents of cgroup.controllers, then on a v1 host.
TEST_F(CgroupParserTest, EnabledControllersNeedCgroupV2)
{
    m_tree.write("cgroup.controllers", "cpuset cpu io memory pids\n");
    EXPECT_TRUE(
        osapi::linux::cgroup::isControllerEnabled(Controller::cpu, m_mounts, nullptr, "").value());
    m_tree.write("cgroup.controllers", "memory pids\n");
    EXPECT_FALSE(
        osapi::linux::cgroup::isControllerEnabled(Controller::cpu, m_mounts, nullptr, "").value());
    // The name with its "Controller::" scope counts as the cpu controller too.
    m_tree.write("cgroup.controllers", "Controller::cpu\n");
    EXPECT_TRUE(
        osapi::linux::cgroup::isControllerEnabled(Controller::cpu, m_mounts, nullptr, "").value());

    // On v1 the answer is an error, not false, so a caller can tell "not enabled" from "cannot be
    // known".
    CgroupTree v1(Layout::v1);
    const auto state = v1.state();
    const auto refused = osapi::linux::cgroup::isControllerEnabled(
        Controller::cpu, dynamic_cast<const CgroupMounts&>(*state), nullptr, "");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ("osapi::linux::cgroup::enabledControllers: List of enabled controllers is only "
              "available for cgroup v2",
              refused.error().message());
}

// Pins the point from which a limit counts as no limit and becomes 0. For 4096 this is
// 9223372036854771712, the largest multiple of 4096 in a signed 64-bit integer
// (9223372036854775807 - 4095). One less is returned unchanged.
TEST(CgroupMemoryLimitTest, NormalisesTheNoLimitValue)
{
    using osapi::linux::cgroup::normalizeMemoryLimit;
    EXPECT_EQ(536870912, normalizeMemoryLimit(536870912, 4096));
    EXPECT_EQ(0, normalizeMemoryLimit(9223372036854771712, 4096));
    EXPECT_EQ(9223372036854771711, normalizeMemoryLimit(9223372036854771711, 4096));
    EXPECT_EQ(0, normalizeMemoryLimit(9223372036854775807, 4096));
    EXPECT_EQ(0, normalizeMemoryLimit(0, 4096));
    EXPECT_EQ(0, normalizeMemoryLimit(9223372036854775807, 0)) << "no division by zero";
}

// A pressure line must have five tokens in a fixed order, split at single blanks. Each case breaks
// one rule and expects the message for it.
TEST(CgroupPressureLineTest, ParsesLinesAndNamesEachFault)
{
    const auto some = CgroupParser::parsePressureInfoLine(
        "some avg10=1.50 avg60=0.25 avg300=0.10 total=123456", PressureInfoLineType::some);
    ASSERT_TRUE(some.has_value()) << some.error();
    // Exact comparison of doubles works here: 1.5 and 0.25 have exact binary forms, and "0.10"
    // rounds to the same double as the literal 0.1.
    EXPECT_EQ(1.5, some->average10);
    EXPECT_EQ(0.25, some->average60);
    EXPECT_EQ(0.1, some->average300);
    EXPECT_EQ(123456U, some->total);
    // The largest unsigned 64-bit total is accepted; the table below has the number after it,
    // which is refused.
    EXPECT_EQ(
        18446744073709551615ULL,
        CgroupParser::parsePressureInfoLine(
            "full avg10=0 avg60=0 avg300=0 total=18446744073709551615", PressureInfoLineType::full)
            ->total);

    struct Case {
        std::string line;
        PressureInfoLineType type;
        std::string message;
    };
    // A double blank makes an empty token, hence six instead of five. "1.5x" and "12a" start with
    // a valid number, so they fail only if the whole text has to be consumed, and "-1" must not
    // wrap to a huge unsigned total. Repeating avg60 in the place of avg10 shows that keys are
    // tied to their position. The names St16invalid_argument and St12out_of_range are mangled type
    // names as GCC and Clang produce them, so these texts depend on the toolchain.
    const std::vector<Case> cases = {
        {"some avg10=0.00  avg60=0.00 avg300=0.00 total=0", PressureInfoLineType::some,
         "expected 5 tokens, found 6"},
        {"full avg10=0.00 avg60=0.00 avg300=0.00 total=0", PressureInfoLineType::some,
         "expected first token to be \"some\", found \"full\""},
        {"some avg10=abc avg60=0.00 avg300=0.00 total=0", PressureInfoLineType::some,
         "failed to parse \"avg10=abc\" with exception: St16invalid_argument(\"stod\")"},
        {"some avg10=1.5x avg60=0.00 avg300=0.00 total=0", PressureInfoLineType::some,
         "failed to parse \"avg10=1.5x\""},
        {"some avg10= avg60=0.00 avg300=0.00 total=0", PressureInfoLineType::some,
         "failed to parse \"avg10=\""},
        {"some avg60=0.00 avg60=0.00 avg300=0.00 total=0", PressureInfoLineType::some,
         "failed to parse \"avg60=0.00\""},
        {"some avg10=0 avg60=0 avg300=1e999 total=0", PressureInfoLineType::some,
         "failed to parse \"avg300=1e999\" with exception: St12out_of_range(\"stod\")"},
        {"some avg10=0 avg60=0 avg300=0 total=-1", PressureInfoLineType::some,
         "failed to parse \"total=-1\""},
        {"some avg10=0 avg60=0 avg300=0 total=12a", PressureInfoLineType::some,
         "failed to parse \"total=12a\""},
        {"some avg10=0 avg60=0 avg300=0 total=18446744073709551616", PressureInfoLineType::some,
         "failed to parse \"total=18446744073709551616\""},
        {"some avg10=0 avg60=0 avg300=0 sum=1", PressureInfoLineType::some,
         "failed to parse \"sum=1\""},
    };
    for (const Case& c : cases) {
        const auto result = CgroupParser::parsePressureInfoLine(c.line, c.type);
        ASSERT_FALSE(result.has_value()) << c.line;
        EXPECT_EQ(0, result.error().code());
        EXPECT_EQ(fmt::format("osapi::linux::CgroupParser::parsePressureInfoLine: Failed to parse "
                              "pressure info line \"{}\": {}",
                              c.line, c.message),
                  result.error().message());
    }
    // A value outside the enumerators is formatted as a fixed text and does not throw.
    EXPECT_EQ("invalid PressureInfoLineType enum",
              fmt::format("{}", static_cast<PressureInfoLineType>(2)));
}

// Random texts over the parsers' alphabets: every answer is a value or an error, and a
// value keeps the grammar's promises.
TEST(CgroupParserRandomTest, ParsersAnswerEveryInput)
{
    // The fixed seed makes a failure repeatable. The generator's sequence is set by the C++
    // standard, and plain modulo avoids the distributions, whose results differ between libraries.
    std::mt19937 random(19);
    // The dash appears twice to make ranges more frequent among the random digits.
    const std::string rangeAlphabet = "0123456789--, 9";
    const std::vector<std::string> pressurePieces = {
        "some",   "full",    " ",      "  ", "avg10=",
        "avg60=", "avg300=", "total=", "1",  "0.5",
        "x",      "=",       "-",      "e",  "99999999999999999999",
        "nan",    "inf",     "1e400"};
    for (int round = 0; round < 2000; ++round) {
        std::string range;
        // Lengths run from 0 to 13, so the empty string is drawn as well.
        for (std::size_t n = random() % 14; n > 0; --n) {
            range += rangeAlphabet[random() % rangeAlphabet.size()];
        }
        const auto numbers = CgroupParser::positiveNumbersFromRange(range, '-');
        if (numbers) {
            // Must stop the test on an empty list, since front() and back() are called on it next.
            ASSERT_FALSE(numbers->empty()) << range;
            EXPECT_LE(static_cast<std::int64_t>(numbers->size()),
                      CgroupParser::MAX_RANGE_LIST_SIZE);
            // A listed range has no gaps: 4-6 gives 6 - 4 + 1 = 3 numbers.
            EXPECT_EQ(numbers->back() - numbers->front() + 1, static_cast<int>(numbers->size()));
        } else {
            EXPECT_EQ(0, numbers.error().code()) << range;
        }

        std::string line;
        for (std::size_t n = random() % 12; n > 0; --n) {
            line += pressurePieces[random() % pressurePieces.size()];
        }
        const auto value = CgroupParser::parsePressureInfoLine(line, PressureInfoLineType::some);
        if (value) {
            // Token order is fixed and the requested type is some, so an accepted line can only
            // begin like this.
            EXPECT_EQ(0U, line.find("some avg10=")) << line;
        } else {
            EXPECT_THAT(value.error().message(), HasSubstr("Failed to parse pressure info line"));
        }
    }
}

// Reads whole pressure files, where the full line may be absent but an empty line may not occur.
TEST_F(CgroupParserTest, ReadsPressureFiles)
{
    const auto read = [&] {
        return CgroupParser::parsePressureInfo(m_mounts, "", Controller::cpu, "cpu.pressure",
                                               m_once, nullptr);
    };
    m_tree.write("cpu.pressure", "some avg10=0.00 avg60=0.00 avg300=0.00 total=0\n"
                                 "full avg10=1.50 avg60=0.25 avg300=0.10 total=123456\n");
    auto values = read();
    ASSERT_TRUE(values.has_value()) << values.error();
    EXPECT_EQ(0U, values->some.total);
    EXPECT_EQ(123456U, values->full.total);
    EXPECT_EQ(1.5, values->full.average10);

    // Without a full line the read still succeeds and the full values are zero, not those of the
    // previous read.
    m_tree.write("cpu.pressure", "some avg10=2.00 avg60=0.00 avg300=0.00 total=7\n");
    values = read();
    ASSERT_TRUE(values.has_value()) << values.error();
    EXPECT_EQ(7U, values->some.total);
    EXPECT_EQ(0U, values->full.total);
    EXPECT_EQ(0.0, values->full.average10);

    // No content, a bare newline and a blank line after valid data all give the same error. One
    // newline at the end of the last line is no blank line, as the reads above show. The message
    // has the bare file name, not its path.
    for (const char* content : {"", "\n", "some avg10=0 avg60=0 avg300=0 total=0\n\n"}) {
        m_tree.write("cpu.pressure", content);
        values = read();
        ASSERT_FALSE(values.has_value()) << content;
        EXPECT_EQ("osapi::linux::CgroupParser::parsePressureInfo: Empty line in pressure info "
                  "file cpu.pressure!",
                  values.error().message());
    }
}

} // namespace
