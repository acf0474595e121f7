/*
 * Checks how osapi::Info turns the summed "cpu" line of a stat file into a CpuUsageTimePoint, and
 * two such points into a CpuUsagePercent. Parsing tests feed lines through setSimulationData or a
 * scratch proc root, while the percentage tests build their points by hand, so exact numbers can
 * be expected. One test samples the running machine instead. The hasKernelIdleTimeBug field of the
 * percent object is both input and output: a preset yes or no decides whether idle ticks are taken
 * from the samples or recomputed from elapsed time and core count.
 */
#include <osapi/ErrorCategory.h>
#include <osapi/Info.h>
#include <osapi/SystemIdentity.h>
#include <util/RuntimeConfig.h>

#include "OsapiTestSupport.h"
#include "ThreadTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using osapi::info::CpuUsagePercent;
using osapi::info::CpuUsageTimePoint;
using osapi::info::KernelHasIdleTimeBug;
using osapitest::ScratchDirectory;
using osapitest::writeFile;
using ::testing::HasSubstr;

/// An Info whose CPU debug lines go to a capturing log.
struct DebugInfo {
    // The constructor hands info the address of log and an integer registered in config. Members
    // are built in declaration order and destroyed in reverse, so both must stay declared above
    // info.
    util::RuntimeConfig config;
    threadtest::CapturingLog log{util::Log::LEVEL_FINEST};
    osapi::Info info;

    DebugInfo() : info(&log, config.registerInteger(osapi::InfoBase::DEBUG_BITS_PROPERTY, 256)) {}

    bool logged(const std::string& part) const
    {
        for (const auto& line : log.lines()) {
            if (line.text.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
};

// Setting the line again before each reading lets one Info serve a whole table of cases, since the
// reading then parses the line just set.
util::Result sampleOf(osapi::Info& info, const char* line, CpuUsageTimePoint& out)
{
    info.setSimulationData(line);
    return info.systemCpuUsageNow(out);
}

// Guest time is also contained in the user and nice columns, so it is subtracted there to avoid
// counting it twice: user is 1000 + 10 - (100 + 5) = 905 and guest is 100 + 5 = 105. The two
// interrupt columns are added as well, 5 + 6 = 11.
TEST(CpuUsageTest, SampleMovesGuestTimeOutOfUser)
{
    DebugInfo debug;
    CpuUsageTimePoint sample;
    ASSERT_TRUE(sampleOf(debug.info, "cpu  1000 10 200 3000 40 5 6 7 100 5\n", sample).isSuccess());
    EXPECT_EQ(905U, sample.user);
    EXPECT_EQ(200U, sample.system);
    EXPECT_EQ(3000U, sample.idle);
    EXPECT_EQ(40U, sample.wait);
    EXPECT_EQ(11U, sample.irq);
    EXPECT_EQ(7U, sample.steal);
    EXPECT_EQ(105U, sample.guest);
    EXPECT_TRUE(sample.isValid());
    EXPECT_FALSE(debug.logged("Warning")) << "ten columns are what is expected";
    EXPECT_TRUE(debug.logged("systemCpuUsageNow: parsing 'cpu  1000"));
}

// A line with missing or extra columns still succeeds. With eight columns guest is 0 and user
// stays 1 + 2 = 3; with eleven, the surplus 99999 reaches neither user nor system and only causes
// a log line.
TEST(CpuUsageTest, ShortAndLongLinesAreSampledWithAWarning)
{
    {
        DebugInfo debug;
        CpuUsageTimePoint sample;
        ASSERT_TRUE(sampleOf(debug.info, "cpu 1 2 3 4 5 6 7 8\n", sample).isSuccess());
        EXPECT_EQ(0U, sample.guest);
        EXPECT_EQ(3U, sample.user);
        EXPECT_TRUE(debug.logged("number of colums is 8 but we expect 10"));
    }
    {
        DebugInfo debug;
        CpuUsageTimePoint sample;
        ASSERT_TRUE(sampleOf(debug.info, "cpu 1 2 3 4 5 6 7 8 0 0 99999\n", sample).isSuccess());
        EXPECT_EQ(3U, sample.user);
        EXPECT_EQ(3U, sample.system);
        EXPECT_TRUE(debug.logged("may provide additional CPU time contributing values"));
    }
}

// The line must start with the summed "cpu" label, so "cpu0" is refused like "intr". Signs,
// letters and values too large to convert are refused too, with the offending token quoted, and
// the sample is left invalid.
TEST(CpuUsageTest, MalformedLinesFail)
{
    const struct {
        const char* line;
        const char* message;
    } cases[] = {
        {"", "systemCpuUsageNow: Format of /proc/stat to read cpu usages is invalid"},
        {"cpu0 1 2 3\n", "systemCpuUsageNow: Format of /proc/stat to read cpu usages is invalid"},
        {"intr 1 2 3\n", "systemCpuUsageNow: Format of /proc/stat to read cpu usages is invalid"},
        {"cpu 1 x 3\n",
         "systemCpuUsageNow: Could not convert or invalid value in /proc/stat line 'cpu': x"},
        {"cpu 1 -2 3\n",
         "systemCpuUsageNow: Could not convert or invalid value in /proc/stat line 'cpu': -2"},
        {"cpu 1 99999999999999999999999 3\n",
         "systemCpuUsageNow: Could not convert or invalid value in /proc/stat line 'cpu': "
         "99999999999999999999999"},
    };
    osapi::Info info;
    for (const auto& c : cases) {
        CpuUsageTimePoint sample;
        const util::Result result = sampleOf(info, c.line, sample);
        ASSERT_TRUE(result.isError()) << c.line;
        EXPECT_EQ(c.message, result.message());
        EXPECT_EQ(0, result.code());
        EXPECT_FALSE(sample.isValid());
    }
}

TEST(CpuUsageTest, SampleReadsTheStatFileOfTheProcRoot)
{
    ScratchDirectory root;
    writeFile(root / "stat", "cpu  4 0 2 10 0 0 0 0 0 0\ncpu0 4 0 2 10 0 0 0 0 0 0\n");
    const std::string procRoot = root / "";
    osapi::Info info;
    info.setProcRoot(procRoot);
    CpuUsageTimePoint sample;
    ASSERT_TRUE(info.systemCpuUsageNow(sample).isSuccess());
    EXPECT_EQ(4U, sample.user);
    EXPECT_EQ(10U, sample.idle);

    // The message names /proc/stat whatever root is set. The sample still holds the good reading
    // from above, so the last check shows that a failed reading invalidates it.
    const std::string missing = root / "nothing/";
    info.setProcRoot(missing);
    const util::Result result = info.systemCpuUsageNow(sample);
    ASSERT_TRUE(result.isError());
    EXPECT_EQ("unable to open /proc/stat for reading", result.message());
    EXPECT_FALSE(sample.isValid());
}

TEST(CpuUsageTest, LiveSamplesGiveValidPercentages)
{
    const osapi::Info info;
    CpuUsageTimePoint begin;
    CpuUsageTimePoint end;
    ASSERT_TRUE(info.systemCpuUsageNow(begin).isSuccess());
    const auto ticks = [](const CpuUsageTimePoint& p) {
        return p.user + p.system + p.idle + p.wait + p.irq + p.steal + p.guest;
    };
    // Wait until some tick passed.
    int waits = 0;
    // Two samples with equal counters give an error instead of percentages, so the loop waits for
    // the tick sum to move. It gives up after 500 waits of 20 ms, about 10 seconds.
    do {
        ::usleep(20'000);
        ASSERT_TRUE(info.systemCpuUsageNow(end).isSuccess());
    } while (ticks(end) == ticks(begin) && ++waits < 500);
    CpuUsagePercent percent;
    const util::Result result = info.systemCpuUsagePercent(begin, end, percent);
    ASSERT_TRUE(result.isSuccess()) << result << fmt::format(" {} {}", begin, end);
    EXPECT_TRUE(percent.isValid());
    EXPECT_GT(percent.duration.count(), 0);
    EXPECT_NE(KernelHasIdleTimeBug::unknown, percent.hasKernelIdleTimeBug);
}

// Builds a sample at a chosen steady clock time. Mind the argument order: steal comes before irq,
// and both are plain integers, so swapped values compile unnoticed.
CpuUsageTimePoint point(std::int64_t nanoseconds, std::uint64_t user, std::uint64_t system,
                        std::uint64_t idle, std::uint64_t wait, std::uint64_t steal = 0,
                        std::uint64_t irq = 0, std::uint64_t guest = 0)
{
    CpuUsageTimePoint p;
    p.measuredTimePoint =
        std::chrono::steady_clock::time_point(std::chrono::nanoseconds(nanoseconds));
    p.user = user;
    p.system = system;
    p.idle = idle;
    p.wait = wait;
    p.steal = steal;
    p.irq = irq;
    p.guest = guest;
    return p;
}

TEST(CpuUsageTest, PercentagesOfAnInterval)
{
    const osapi::Info info;
    CpuUsagePercent percent;
    // Presetting no keeps the idle delta of the samples. With yes, idle would be recomputed from
    // an interval of just 2000 ns.
    percent.hasKernelIdleTimeBug = KernelHasIdleTimeBug::no;
    ASSERT_TRUE(info.systemCpuUsagePercent(point(1000, 100, 100, 100, 100, 0, 0, 0),
                                           point(3000, 150, 120, 400, 90, 10, 10, 10), percent)
                    .isSuccess());
    // Deltas: user 50, system 20, idle 300, wait 0 (went backwards), steal 10, irq 10,
    // guest 10; total 400.
    EXPECT_FLOAT_EQ(5.0F, percent.system);
    EXPECT_FLOAT_EQ(75.0F, percent.idle);
    EXPECT_FLOAT_EQ(0.0F, percent.wait);
    EXPECT_FLOAT_EQ(2.5F, percent.steal);
    EXPECT_FLOAT_EQ(2.5F, percent.irq);
    EXPECT_FLOAT_EQ(2.5F, percent.guest);
    EXPECT_FLOAT_EQ(12.5F, percent.user);
    EXPECT_EQ(2000, percent.duration.count());
    EXPECT_TRUE(percent.isValid());
    EXPECT_EQ(KernelHasIdleTimeBug::no, percent.hasKernelIdleTimeBug) << "the cache is kept";
}

TEST(CpuUsageTest, PercentagesRefuseBadSamples)
{
    const osapi::Info info;
    const auto valid = point(1000, 1, 1, 1, 1);
    // The rows cover an invalid begin, an invalid end, an end earlier than begin, no change at
    // all, and counters that shrink. A point whose counters are all 0 is invalid even with a time
    // set. User falling from 5 to 4, or guest likewise, is an underflow, whereas the previous test
    // shows wait going backwards being taken as 0.
    const struct {
        CpuUsageTimePoint begin;
        CpuUsageTimePoint end;
        int code;
        const char* message;
    } cases[] = {
        {CpuUsageTimePoint{}, valid, 4, "Info::systemCpuUsagePercent: begin is not valid"},
        {valid, point(2000, 0, 0, 0, 0), 4, "Info::systemCpuUsagePercent: end is not valid"},
        {point(2000, 1, 1, 1, 1), valid, 4, "Info::systemCpuUsagePercent, incorrect data provided"},
        {valid, valid, 4,
         "Info::systemCpuUsagePercent: cannot calculate percentage when both CpuUsageTimePoints "
         "don't produce a delta"},
        {point(1000, 5, 1, 1, 1), point(2000, 4, 9, 9, 9), 0,
         "Info::systemCpuUsagePercent: got an underflow"},
        {point(1000, 1, 1, 1, 1, 0, 0, 5), point(2000, 9, 9, 9, 9, 0, 0, 4), 0,
         "Info::systemCpuUsagePercent: got an underflow"},
    };
    for (const auto& c : cases) {
        CpuUsagePercent percent;
        percent.hasKernelIdleTimeBug = KernelHasIdleTimeBug::no;
        // A stale value that must be gone after the failure, so that callers can't mistake old
        // percentages for new ones.
        percent.user = 42;
        const util::Result result = info.systemCpuUsagePercent(c.begin, c.end, percent);
        ASSERT_TRUE(result.isError()) << c.message;
        EXPECT_EQ(c.message, result.message());
        EXPECT_EQ(c.code, result.code());
        if (c.code == 4) {
            EXPECT_EQ(&osapi::getErrorCategory(), &result.category());
        }
        EXPECT_EQ(0.0F, percent.user) << "reset on failure";
    }
}

TEST(CpuUsageTest, IdleTicksAreRecomputedOnKernelsThatMiscountThem)
{
    ScratchDirectory root;
    // Four logical processors.
    writeFile(root / "cpuinfo", "processor\t: 0\n\nprocessor\t: 1\n\nprocessor\t: 2\n\n"
                                "processor\t: 3\n\n");
    const std::string procRoot = root / "";
    util::RuntimeConfig config;
    threadtest::CapturingLog log;
    osapi::Info info(&log, config.registerInteger(osapi::InfoBase::DEBUG_BITS_PROPERTY, 256));
    info.setProcRoot(procRoot);
    const long ticks = ::sysconf(_SC_CLK_TCK);
    const std::int64_t expected = ticks * 2 * 4; // two seconds on four processors

    CpuUsagePercent percent;
    // Forces the recomputation: idle is the ticks the interval can hold minus the busy ones. At
    // 100 ticks per second that is 2 * 4 * 100 = 800, less user 100, system 100, wait 50 and steal
    // 50, so 500 idle ticks or 62.5 percent instead of the 7 ticks sampled.
    percent.hasKernelIdleTimeBug = KernelHasIdleTimeBug::yes;
    ASSERT_TRUE(info.systemCpuUsagePercent(point(1, 1, 1, 1, 1),
                                           point(2'000'000'001, 101, 101, 8, 51, 50), percent)
                    .isSuccess());
    const float busy = 300.0F;
    EXPECT_NEAR((expected - busy) * 100.0F / expected, percent.idle, 0.01);
    EXPECT_TRUE(log.contains("Info::systemCpuUsagePercent: kernel idle time bug detected, "
                             "correcting idle ticks from 7 to " +
                                 std::to_string(expected - 300),
                             util::Log::LEVEL_INFO));

    // More busy ticks than the interval holds: idle 0.
    ASSERT_TRUE(info.systemCpuUsagePercent(point(1, 1, 1, 1, 1),
                                           point(2'000'000'001, expected, 100, 7, 1), percent)
                    .isSuccess());
    // At 100 ticks per second the busy deltas are 799 + 99 = 898 of 800 possible, and the
    // difference must stop at 0 rather than wrap around.
    EXPECT_EQ(0.0F, percent.idle);

    // Without a core count the correction can't be made.
    const std::string missing = root / "none/";
    info.setProcRoot(missing);
    const util::Result result =
        info.systemCpuUsagePercent(point(1, 1, 1, 1, 1), point(2, 2, 2, 2, 2), percent);
    ASSERT_TRUE(result.isError());
    EXPECT_THAT(result.message(), HasSubstr("readCoreCountDataInternal: Failed to open"));
}

// The number after "2.6.32-" decides: 279 to 504 are accepted here, 278 and 573 are not. Parsing
// ends at the first dot, so "504.3.3" counts as 504. A missing or overflowing number means no
// defect.
TEST(CpuUsageTest, KernelReleasesWithTheIdleCounterDefect)
{
    const struct {
        const char* release;
        bool defect;
    } cases[] = {
        {"2.6.32-279.el6.x86_64", true},
        {"2.6.32-504.3.3.el6.x86_64", true},
        {"2.6.32-431.el6.x86_64", true},
        {"2.6.32-573.el6.x86_64", false},
        {"2.6.32-278", false},
        {"2.6.32-", false},
        {"2.6.32", false},
        {"3.10.0-1160.el7.x86_64", false},
        {"2.6.32-99999999999999999999", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.defect, osapi::releaseHasIdleTimeBug(c.release, std::strlen(c.release)))
            << c.release;
    }
    // Only the given length is read.
    EXPECT_FALSE(osapi::releaseHasIdleTimeBug("2.6.32-300", 6));
}

#ifdef OSAPI_TEST_COUNTS_ALLOCATIONS
TEST(CpuUsageTest, ASampleAllocatesNothing)
{
    const osapi::Info info;
    CpuUsageTimePoint sample;
    // This first reading stays outside the count, so one-time setup does not matter and only a
    // repeated reading must be free of allocations.
    ASSERT_TRUE(info.systemCpuUsageNow(sample).isSuccess());
    EXPECT_EQ(0U, osapitest::countAllocations([&] { (void)info.systemCpuUsageNow(sample); }));
}
#endif

} // namespace
