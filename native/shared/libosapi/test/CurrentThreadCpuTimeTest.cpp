/*
 * Checks the choice of a CPU time source for the calling thread and the values each source
 * returns. CurrentThreadCpuTime picks its source at construction: the POSIX clock by default, the
 * thread's proc stat file when the first option is false, and none when the proc root is null as
 * well. Later readings go through that choice and give nanoseconds, or -1 on failure. The tests
 * steer the choice through these options, burn measured CPU time between readings, and share one
 * object between threads.
 */
#include <osapi/CurrentThreadCpuTime.h>

#include <basics/thread/ThreadId.h>

#include "OsapiTestSupport.h"
#include "ThreadTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using osapi::CpuTimeType;
using osapi::CurrentThreadCpuTime;
using osapitest::ScratchDirectory;
using osapitest::statLine;
using osapitest::writeFile;
using threadtest::CapturingLog;

// Spins until the given clock has advanced by nanos. The clock must advance with the caller's CPU
// use, as a constant result such as -1 would keep the loop running forever. The volatile sink
// keeps the inner loop from being optimized away.
void burnCpu(std::int64_t (*now)(), std::int64_t nanos)
{
    const std::int64_t start = now();
    volatile std::uint64_t sink = 0;
    while (now() - start < nanos) {
        for (int i = 0; i < 10000; ++i) {
            sink = sink + static_cast<std::uint64_t>(i);
        }
    }
}

TEST(OsapiCurrentThreadCpuTimeTest, ThisMachineUsesThePosixClock)
{
    CapturingLog log;
    const CurrentThreadCpuTime cpuTime(&log);
    EXPECT_EQ(CpuTimeType::posix, cpuTime.getType());
    EXPECT_TRUE(
        log.contains("CurrentThreadCpuTime uses CPU time type posix", util::Log::LEVEL_INFO));
    EXPECT_GE(cpuTime.callOverhead(), CurrentThreadCpuTime::MINIMUM_OVERHEAD);

    const std::int64_t first = cpuTime.currentThreadCpuTime();
    ASSERT_GT(first, 0);
    // The burn is timed by the same clock and lies wholly between the two readings, so their
    // difference can't be below 20 ms.
    burnCpu([] { return CurrentThreadCpuTime::posixThreadCpuTime(nullptr); }, 20'000'000);
    EXPECT_GE(cpuTime.currentThreadCpuTime() - first, 20'000'000);
}

TEST(OsapiCurrentThreadCpuTimeTest, WithoutThePosixClockTheProcFileCountsWholeTicks)
{
    CapturingLog log;
    const CurrentThreadCpuTime cpuTime(&log, {false, "/proc/"});
    ASSERT_EQ(CpuTimeType::proc, cpuTime.getType());
    EXPECT_TRUE(
        log.contains("CurrentThreadCpuTime uses CPU time type proc", util::Log::LEVEL_INFO));

    // At 100 ticks per second a tick is 10'000'000 ns. The first reading may be 0 if the thread
    // has not yet used a whole tick, while the 50 ms burned below span five ticks and so must show
    // up.
    const std::int64_t tick = 1'000'000'000 / ::sysconf(_SC_CLK_TCK);
    const std::int64_t first = cpuTime.currentThreadCpuTime();
    ASSERT_GE(first, 0);
    EXPECT_EQ(0, first % tick);
    burnCpu([] { return CurrentThreadCpuTime::posixThreadCpuTime(nullptr); }, 50'000'000);
    const std::int64_t second = cpuTime.currentThreadCpuTime();
    EXPECT_EQ(0, second % tick);
    EXPECT_GT(second, first);
}

TEST(OsapiCurrentThreadCpuTimeTest, ProcFileWithAnOddThreadName)
{
    ScratchDirectory scratch;
    const std::string root = scratch.path().string() + "/";
    // The reader opens the file of the calling thread, so the fixture must carry this thread's id
    // and be read from this same thread.
    const std::string task = "self/task/" + std::to_string(basics::thread::gettid()) + "/stat";

    // utime (field 14) and stime (field 15) are 14 and 15 ticks in a stat line of statLine.
    writeFile(scratch / task, statLine("w) x (y) z"));
    // Whole seconds and the rest are converted separately. At 100 ticks per second, 14 + 15 = 29
    // ticks give 0 seconds plus 290'000'000 ns. The name holds parentheses and spaces, so fields
    // can only be counted from the last closing one.
    const std::int64_t hertz = ::sysconf(_SC_CLK_TCK);
    const std::int64_t expected =
        (29 / hertz) * 1'000'000'000 + ((29 % hertz) * 1'000'000'000) / hertz;
    EXPECT_EQ(expected, CurrentThreadCpuTime::procThreadCpuTime(root.c_str()));

    const CurrentThreadCpuTime cpuTime(nullptr, {false, root.c_str()});
    EXPECT_EQ(CpuTimeType::proc, cpuTime.getType());
    EXPECT_EQ(expected, cpuTime.currentThreadCpuTime());

    // Three ways to fail: the fields end before utime, no parenthesis closes a name, and the file
    // does not exist. Each gives -1, which can't be confused with a thread that has used 0 ticks.
    writeFile(scratch / task, "1 (no fields after the name) S 1 2\n");
    EXPECT_EQ(-1, CurrentThreadCpuTime::procThreadCpuTime(root.c_str()));
    writeFile(scratch / task, "1 no name at all\n");
    EXPECT_EQ(-1, CurrentThreadCpuTime::procThreadCpuTime(root.c_str()));
    EXPECT_EQ(-1, CurrentThreadCpuTime::procThreadCpuTime((scratch / "missing/").c_str()));
}

TEST(OsapiCurrentThreadCpuTimeTest, NoMethodMeansMinusOneAndTheMinimumOverhead)
{
    CapturingLog log;
    const CurrentThreadCpuTime cpuTime(&log, {false, nullptr});
    EXPECT_EQ(CpuTimeType::notSupported, cpuTime.getType());
    EXPECT_TRUE(log.contains("CurrentThreadCpuTime uses CPU time type not supported",
                             util::Log::LEVEL_INFO));
    EXPECT_EQ(-1, cpuTime.currentThreadCpuTime());
    EXPECT_EQ(CurrentThreadCpuTime::MINIMUM_OVERHEAD, cpuTime.callOverhead());

    EXPECT_STREQ("jvmti", osapi::cpuTimeTypeName(CpuTimeType::jvmti));
    EXPECT_STREQ("hrv", osapi::cpuTimeTypeName(CpuTimeType::hrv));
    EXPECT_STREQ("os", osapi::cpuTimeTypeName(CpuTimeType::os));
}

TEST(OsapiCurrentThreadCpuTimeTest, PosixSanityCheckIsLoggedAtFine)
{
    CapturingLog log(util::Log::LEVEL_FINEST);
    const CurrentThreadCpuTime cpuTime(&log);
    ASSERT_EQ(CpuTimeType::posix, cpuTime.getType());
    EXPECT_TRUE(log.contains("time.tv_sec = 0", util::Log::LEVEL_FINE));
}

TEST(OsapiCurrentThreadCpuTimeTest, ThreadsShareOneObjectAndReadTheirOwnTime)
{
    const CurrentThreadCpuTime posix(nullptr);
    const CurrentThreadCpuTime proc(nullptr, {false, "/proc/"});
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            std::int64_t lastPosix = 0;
            std::int64_t lastProc = 0;
            for (int i = 0; i < 200; ++i) {
                const std::int64_t p = posix.currentThreadCpuTime();
                const std::int64_t q = proc.currentThreadCpuTime();
                if (p < lastPosix || q < lastProc || q < 0) {
                    ++failures;
                }
                lastPosix = p;
                lastProc = q;
            }
            // A new thread has used far less than the whole test process.
            if (lastPosix <= 0 || lastPosix > posix.callOverhead() * 100'000) {
                ++failures;
            }
        });
    }
    // The threads use the two clocks and the counter by reference, so they must be joined before
    // those go out of scope and before the counter is read.
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(0, failures.load());
}

#ifdef OSAPI_TEST_COUNTS_ALLOCATIONS
TEST(OsapiCurrentThreadCpuTimeTest, ReadingsAllocateNothing)
{
    const CurrentThreadCpuTime posix(nullptr);
    const CurrentThreadCpuTime proc(nullptr, {false, "/proc/"});
    std::int64_t posixReading = -1;
    std::int64_t procReading = -1;
    const std::size_t allocations = osapitest::countAllocations([&] {
        for (int i = 0; i < 100; ++i) {
            posixReading = posix.currentThreadCpuTime();
            procReading = proc.currentThreadCpuTime();
        }
    });
    // Shows that the counted readings really succeeded, since a reading that gave up early could
    // also have allocated nothing.
    EXPECT_GT(posixReading, 0);
    EXPECT_GE(procReading, 0);
    EXPECT_EQ(0U, allocations);
}
#endif

} // namespace
