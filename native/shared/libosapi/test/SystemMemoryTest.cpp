/*
 * Checks how osapi::Info reads meminfo and vmstat into a SystemMemory snapshot and derives byte
 * counts, page faults and MemoryUsage records from it. Most tests feed simulated text through
 * simulated() and query the snapshot with a separate Info; others use a scratch proc root or the
 * live machine. Reading and evaluating are separate steps, so a snapshot can be taken successfully
 * and still fail for a single value. The physical total that is read once per process needs fresh
 * processes: runOnceChild() starts this binary again, and OnceChild does the checks there.
 */
#include <osapi/ErrorCategory.h>
#include <osapi/Info.h>
#include <util/RuntimeConfig.h>

#include "OsapiTestSupport.h"
#include "ThreadTestSupport.h"

#include <ForkedChildren.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using osapi::Bytes;
using osapi::info::MemoryUsage;
using osapi::info::SystemMemory;
using osapitest::ScratchDirectory;
using osapitest::writeFile;
using ::testing::HasSubstr;

// The figures contradict each other, and tests depend on that: MemFree (6000 kB) is above MemTotal
// (16 kB), which makes the combined record invalid, and MemAvailable (5000 kB) is below MemFree,
// which must give 0 reclaimable rather than -1000 kB. The last three entries carry an unknown
// unit, a malformed number and no value.
constexpr const char* MEMINFO = "MemTotal:       16 kB\n"
                                "MemFree:        6000 kB\n"
                                "MemAvailable:   5000 kB\n"
                                "Buffers:          100 kB\n"
                                "Cached:          2000 kB\n"
                                "SwapTotal:          0 kB\n"
                                "SwapFree:           0 kB\n"
                                "HugePages_Total:    0\n"
                                "Huge:            5 TB\n"
                                "Odd:             x12 kB\n"
                                "Empty:\n";
// pgmajfault and pgfault differ so that a reader picking the wrong counter is noticed:
// systemPageFaults must return 1234, not 99.
constexpr const char* VMSTAT = "nr_free_pages 1500\npgmajfault 1234\npgfault 99\n";

/// A reading of simulated files.
SystemMemory simulated(const std::string& meminfo, const std::string& vmstat = VMSTAT)
{
    osapi::Info info;
    info.setSimulationData(
        std::map<std::string, std::string>{{"meminfo", meminfo}, {"vmstat", vmstat}});
    SystemMemory memory;
    // EXPECT rather than ASSERT, because a fatal gtest assertion can't be used in a function that
    // returns a value. The snapshot outlives the local Info, so it must not depend on it.
    EXPECT_TRUE(info.systemMemory(memory).isSuccess());
    return memory;
}

TEST(SystemMemoryTest, ValuesAreConvertedFromTheirUnits)
{
    const osapi::Info info;
    const SystemMemory memory = simulated(MEMINFO);
    ASSERT_NE(nullptr, memory.data());
    // An entry keeps the key without its colon and then the value with its unit as one string, so
    // back() yields "16 kB".
    EXPECT_EQ((osapi::StringList{"MemTotal", "16 kB"}), memory.data()->meminfo.at("MemTotal"));
    EXPECT_EQ((osapi::StringList{"pgmajfault", "1234"}), memory.data()->vmstat.at("pgmajfault"));

    // Starts at -1, so that the expected figures can only come from the call; 16 kB becomes 16 *
    // 1024 = 16384.
    Bytes bytes(-1);
    ASSERT_TRUE(info.systemMemoryPhysicalTotal(memory, bytes).isSuccess());
    EXPECT_EQ(16384, bytes.get());
    ASSERT_TRUE(info.systemMemoryPhysicalFree(memory, bytes).isSuccess());
    EXPECT_EQ(6000 * 1024, bytes.get());
    ASSERT_TRUE(info.systemMemorySwapTotal(memory, bytes).isSuccess());
    EXPECT_EQ(0, bytes.get());
    std::uint64_t faults = 0;
    ASSERT_TRUE(info.systemPageFaults(memory, faults).isSuccess());
    EXPECT_EQ(1234U, faults);
}

TEST(SystemMemoryTest, UnreadableValuesAreErrorsNotExceptions)
{
    const osapi::Info info;
    const SystemMemory memory = simulated(MEMINFO);
    // Through the one reader every single value uses.
    const auto read = [&](const std::string& key) {
        // Puts the value of another key under MemTotal, so "Huge" is read as "MemTotal: 5 TB" and
        // error messages name MemTotal. An unknown key would give an empty value.
        SystemMemory one = simulated(std::string("MemTotal: ") +
                                     (memory.data()->meminfo.count(key) != 0
                                          ? memory.data()->meminfo.at(key).back()
                                          : std::string()) +
                                     "\nMemFree: 1 kB\n");
        // Starts at 7 to show that the output is overwritten on failure too. The check for 0 also
        // holds for the one successful key, since HugePages_Total is 0.
        Bytes bytes(7);
        util::Result result = info.systemMemoryPhysicalTotal(one, bytes);
        EXPECT_EQ(0, bytes.get());
        return result;
    };
    EXPECT_TRUE(read("HugePages_Total").isSuccess()) << "a count without unit is bytes";
    EXPECT_EQ("Failed to convert value of 'MemTotal': Unsupported unit 'TB'",
              read("Huge").message());
    EXPECT_EQ("Failed to convert value of 'MemTotal': Invalid number 'x12'", read("Odd").message());
    // Negative sizes and sizes beyond the signed 64 bits once their unit is applied.
    for (const auto& [value, error] : std::vector<std::pair<std::string, std::string>>{
             {"-16 kB", "Invalid number '-16'"},
             {"+16 kB", "Invalid number '+16'"},
             {"18014398509481984 kB", "Value too large '18014398509481984 kB'"},
             {"9223372036854775808", "Value too large '9223372036854775808'"}}) {
        // 18014398509481984 is 2^54, and times 1024 that is 2^64, which would wrap around to 0 in
        // 64 bits. 9223372036854775808 is 2^63, one more than a signed 64-bit value can hold, even
        // without a unit. A leading plus is refused here, although the page fault counter accepts
        // one.
        Bytes bytes(7);
        const util::Result result = info.systemMemoryPhysicalTotal(
            simulated("MemTotal: " + value + "\nMemFree: 1 kB\n"), bytes);
        ASSERT_TRUE(result.isError()) << value << " read as " << bytes.get();
        EXPECT_EQ("Failed to convert value of 'MemTotal': " + error, result.message()) << value;
        EXPECT_EQ(0, bytes.get()) << value;
    }

    Bytes bytes(7);
    const util::Result missing =
        info.systemMemoryPhysicalTotal(simulated("MemFree: 1 kB\n"), bytes);
    EXPECT_EQ("Could not determine data for 'MemTotal': StringList::readMap: could not read "
              "'MemTotal': required input not available (osapi:3)",
              missing.message());
    // A key without a value is reported like a key that is absent.
    const util::Result empty = info.systemMemoryPhysicalTotal(simulated("MemTotal:\n"), bytes);
    EXPECT_THAT(empty.message(), HasSubstr("could not read 'MemTotal'"));

    // A default-constructed snapshot was never filled. It differs from a reading of unreadable
    // files, which has data with empty maps.
    const SystemMemory nothing;
    for (const auto& result :
         {info.systemMemoryPhysicalTotal(nothing, bytes),
          info.systemMemoryPhysicalFree(nothing, bytes), info.systemMemorySwapFree(nothing, bytes),
          info.systemMemorySwapTotal(nothing, bytes)}) {
        ASSERT_TRUE(result.isError());
        EXPECT_EQ("cache is not available", result.message());
        EXPECT_EQ(static_cast<int>(osapi::ErrorCode::RequiredInputNotAvailable), result.code());
    }
    // These two report the missing data in their own words, unlike the four calls above, so
    // callers can't rely on one common text.
    EXPECT_EQ("info::SystemMemory has no data",
              info.systemMemoryPhysicalAvailable(nothing, bytes).message());
    EXPECT_EQ("info::SystemMemory has no data",
              info.systemMemoryPhysicalReclaimable(nothing, bytes).message());
}

TEST(SystemMemoryTest, PageFaultsNeedAWholeNumber)
{
    const osapi::Info info;
    // On failure the counter becomes UINT64_MAX, not 0, because 0 is a legitimate count. A unit
    // after the number, a sign without digits, an overflow and an absent key all count as
    // failures.
    const struct {
        const char* vmstat;
        bool ok;
        std::uint64_t value;
    } cases[] = {
        {"pgmajfault 42\n", true, 42},
        {"pgmajfault +42\n", true, 42},
        {"pgmajfault -1\n", false, UINT64_MAX},
        {"pgmajfault 42kB\n", false, UINT64_MAX},
        {"pgmajfault +\n", false, UINT64_MAX},
        {"pgmajfault 99999999999999999999999\n", false, UINT64_MAX},
        {"pgfault 1\n", false, UINT64_MAX},
    };
    for (const auto& c : cases) {
        std::uint64_t faults = 7;
        const util::Result result = info.systemPageFaults(simulated(MEMINFO, c.vmstat), faults);
        EXPECT_EQ(c.ok, result.isSuccess()) << c.vmstat;
        EXPECT_EQ(c.value, faults) << c.vmstat;
    }
    std::uint64_t faults = 0;
    EXPECT_EQ("StringList::readMap: could not convert 'pgmajfault'",
              info.systemPageFaults(simulated(MEMINFO, "pgmajfault 1x\n"), faults).message());
}

TEST(SystemMemoryTest, AvailableAndReclaimableFallBackToOtherFigures)
{
    // The config and the log are declared before the Info that uses them, so they are destroyed
    // after it.
    util::RuntimeConfig config;
    threadtest::CapturingLog log(util::Log::LEVEL_FINEST);
    const osapi::Info info(&log,
                           config.registerInteger(osapi::InfoBase::DEBUG_BITS_PROPERTY, 1024));
    Bytes bytes(0);

    // MemAvailable below MemFree: nothing reclaimable.
    const SystemMemory direct = simulated(MEMINFO);
    ASSERT_TRUE(info.systemMemoryPhysicalAvailable(direct, bytes).isSuccess());
    EXPECT_EQ(5000 * 1024, bytes.get());
    ASSERT_TRUE(info.systemMemoryPhysicalReclaimable(direct, bytes).isSuccess());
    EXPECT_EQ(0, bytes.get());

    // Without MemAvailable the sum is free + SReclaimable + both file lists: 1000 + 200 + 300 +
    // 400 = 1900 kB, or 1945600 bytes. Reclaimable is the same sum without the free part: 900 kB,
    // or 921600 bytes.
    const SystemMemory slab = simulated("MemTotal: 4000 kB\nMemFree: 1000 kB\n"
                                        "SReclaimable: 200 kB\nActive(file): 300 kB\n"
                                        "Inactive(file): 400 kB\n");
    ASSERT_TRUE(info.systemMemoryPhysicalAvailable(slab, bytes).isSuccess());
    EXPECT_EQ(1'945'600, bytes.get());
    ASSERT_TRUE(info.systemMemoryPhysicalReclaimable(slab, bytes).isSuccess());
    EXPECT_EQ(921'600, bytes.get());
    EXPECT_TRUE(log.contains("Info::systemMemoryPhysicalAvailable MemAvailable check failed, "
                             "trying fallback with SReclaimable",
                             util::Log::LEVEL_DEBUG));

    // Without SReclaimable the next fallback adds Buffers and Cached to free: 1000 + 10 + 20 =
    // 1030 kB.
    const SystemMemory buffers =
        simulated("MemTotal: 4000 kB\nMemFree: 1000 kB\nBuffers: 10 kB\nCached: 20 kB\n");
    ASSERT_TRUE(info.systemMemoryPhysicalAvailable(buffers, bytes).isSuccess());
    EXPECT_EQ(1030 * 1024, bytes.get());
    ASSERT_TRUE(info.systemMemoryPhysicalReclaimable(buffers, bytes).isSuccess());
    EXPECT_EQ(30 * 1024, bytes.get());

    // Cached alone is not enough: with Buffers absent the last fallback fails as a whole, and the
    // error names the missing key instead of returning a partial sum.
    const SystemMemory none = simulated("MemTotal: 4000 kB\nMemFree: 1000 kB\nCached: 20 kB\n");
    const util::Result available = info.systemMemoryPhysicalAvailable(none, bytes);
    EXPECT_THAT(available.message(), HasSubstr("could not read 'Buffers'"));
    const util::Result reclaimable = info.systemMemoryPhysicalReclaimable(none, bytes);
    EXPECT_THAT(reclaimable.message(), HasSubstr("could not read 'Buffers'"));
    EXPECT_TRUE(log.contains("Info::systemMemoryPhysicalReclaimable all fallbacks failed",
                             util::Log::LEVEL_DEBUG));

    // The combined record falls back to 0 and free.
    MemoryUsage usage;
    // Where the single queries fail, the combined one succeeds: reclaimable becomes 0 and
    // available equals free, 1000 kB. The substitution shows only in the log, at info level.
    ASSERT_TRUE(info.systemMemoryAvailableAndReclaimable(none, usage).isSuccess());
    EXPECT_TRUE(usage.isValid());
    EXPECT_EQ(4000 * 1024, usage.total().get());
    EXPECT_EQ(1000 * 1024, usage.free().get());
    EXPECT_EQ(0, usage.reclaimable().get());
    EXPECT_EQ(1000 * 1024, usage.available().get());
    EXPECT_TRUE(log.contains(
        "Could not get reclaimable memory, setting to 0: Could not determine data for 'Buffers': "
        "StringList::readMap: could not read 'Buffers': required input not available (osapi:3)",
        util::Log::LEVEL_INFO));
}

TEST(SystemMemoryTest, CombinedRecords)
{
    const osapi::Info info;
    MemoryUsage usage;
    ASSERT_TRUE(info.systemMemorySwap(simulated(MEMINFO), usage).isSuccess());
    EXPECT_TRUE(usage.isValid()) << "no swap at all is a valid record";
    EXPECT_EQ(0, usage.total().get());

    // Swap has nothing to reclaim, so available is simply the free part: 4 * 1024 = 4096.
    ASSERT_TRUE(
        info.systemMemorySwap(simulated("SwapTotal: 10 kB\nSwapFree: 4 kB\n"), usage).isSuccess());
    EXPECT_EQ(4096, usage.available().get());
    EXPECT_EQ(0, usage.reclaimable().get());

    // Success only means that the figures could be read. Whether they fit together is told by
    // isValid(), so callers have to check both.
    ASSERT_TRUE(info.systemMemoryAvailableAndReclaimable(simulated(MEMINFO), usage).isSuccess());
    EXPECT_FALSE(usage.isValid()) << "free above total";

    // The record left by the previous call is already invalid, so it is replaced first; otherwise
    // the last check could pass without the failing call touching it.
    usage = MemoryUsage(Bytes(1), Bytes(1), Bytes(1), Bytes(1));
    EXPECT_TRUE(info.systemMemorySwap(simulated("SwapTotal: 10 kB\n"), usage).isError());
    EXPECT_FALSE(usage.isValid());
}

TEST(SystemMemoryTest, ReadsTheFilesOfTheProcRoot)
{
    ScratchDirectory root;
    writeFile(root / "meminfo", "MemTotal: 2048 kB\nMemFree: 1024 kB\n");
    writeFile(root / "vmstat", "pgmajfault 5\n");
    // Appending an empty name leaves a trailing separator, the form in which these tests hand over
    // a proc root.
    const std::string procRoot = root / "";
    osapi::Info info;
    info.setProcRoot(procRoot);
    SystemMemory memory;
    ASSERT_TRUE(info.systemMemory(memory).isSuccess());
    Bytes total(0);
    ASSERT_TRUE(info.systemMemoryPhysicalTotal(memory, total).isSuccess());
    EXPECT_EQ(2048 * 1024, total.get());

    // Unreadable files: an empty reading, not an error; the values fail.
    const std::string missing = root / "none/";
    // The root can be changed on a live Info; the next reading uses the new one.
    info.setProcRoot(missing);
    ASSERT_TRUE(info.systemMemory(memory).isSuccess());
    ASSERT_NE(nullptr, memory.data());
    EXPECT_TRUE(memory.data()->meminfo.empty());
    EXPECT_TRUE(info.systemMemoryPhysicalTotal(memory, total).isError());

    // Simulation data without both files is an error, not an exception.
    info.setSimulationData(std::map<std::string, std::string>{{"meminfo", "MemTotal: 1 kB\n"}});
    // Simulation is stricter than real files: a missing vmstat entry fails the reading itself,
    // while missing files only give empty maps.
    EXPECT_TRUE(info.systemMemory(memory).isError());
}

TEST(SystemMemoryTest, LiveReading)
{
    const osapi::Info info;
    SystemMemory memory;
    ASSERT_TRUE(info.systemMemory(memory).isSuccess());
    MemoryUsage usage;
    ASSERT_TRUE(info.systemMemoryAvailableAndReclaimable(memory, usage).isSuccess());
    EXPECT_TRUE(usage.isValid());
    EXPECT_GT(usage.total().get(), 0);
    EXPECT_LE(usage.available().get(), usage.total().get());
    std::uint64_t faults = 0;
    EXPECT_TRUE(info.systemPageFaults(memory, faults).isSuccess());
    // The immutable total keeps whatever its first caller in this process read. This comparison
    // therefore holds only as long as no earlier test in the same process asks for it with another
    // proc root; OnceChild does so, but only in its own process.
    EXPECT_EQ(usage.total(), info.immutableSystemMemoryPhysicalTotal());
}

// Hands the proc root to the child and also marks a process as that child: without it OnceChild
// skips itself.
constexpr const char* ONCE_ROOT = "ZQ_OSAPI_TEST_ONCE_ROOT";

/// Runs OnceChild in a fresh process of this binary (the total is read once per process, and
/// this one may have read it) with the /proc root `procRoot`; its exit status.
int runOnceChild(const std::string& procRoot)
{
    // fork() alone would copy a total that was already read; the execv() that follows starts with
    // fresh statics. The variable is set in the child only, so the parent's own run of OnceChild
    // still skips. It must be set before execv(), or the new process would skip as well and end
    // with success.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv(ONCE_ROOT, procRoot.c_str(), 1);
        const char* argv[] = {"osapi_tests", "--gtest_filter=SystemMemoryTest.OnceChild", nullptr};
        ::execv("/proc/self/exe", const_cast<char* const*>(argv));
        ::_exit(127);
    }
    // A child that can't be reaped or is ended by a signal gives -1, so it can't be mistaken for a
    // passing run with status 0.
    int status = 0;
    if (!testsupport::reaped(pid, status)) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SystemMemoryTest, OnceChild)
{
    const char* root = std::getenv(ONCE_ROOT);
    if (root == nullptr) {
        GTEST_SKIP() << "runs in the child of TheTotalIsReadOncePerProcess";
    }
    const std::string procRoot = root;
    // One test body serves both runs: the parent's choice of directory decides whether the first
    // read succeeds (16 kB, so 16384) or fails (0).
    const bool readable = ::access((procRoot + "meminfo").c_str(), R_OK) == 0;
    threadtest::CapturingLog log;
    osapi::Info info(&log, util::RuntimeIntegerProperty{});
    info.setProcRoot(procRoot);
    // Two first callers at once: one read.
    Bytes first(-1);
    Bytes second(-1);
    // Each thread writes its own variable, and both are read only after the joins, so the test
    // adds no race of its own.
    std::thread a([&] { first = info.immutableSystemMemoryPhysicalTotal(); });
    std::thread b([&] { second = info.immutableSystemMemoryPhysicalTotal(); });
    a.join();
    b.join();
    const long expected = readable ? 16384 : 0;
    EXPECT_EQ(expected, first.get());
    EXPECT_EQ(expected, second.get());
    std::size_t lines = 0;
    for (const auto& line : log.lines()) {
        // The comparison adds 1 for a line that starts with this prefix. Exactly one such line is
        // expected, for a successful read and for a failed one.
        lines += line.text.find("osapi::Info::immutableSystemMemoryPhysicalTotal: ") == 0;
    }
    EXPECT_EQ(1U, lines);

    // Never read again, by any object, also after a failure.
    writeFile(procRoot + "meminfo", "MemTotal: 32 kB\n");
    // This object keeps the default root, so a new read would give the machine's own total instead
    // of the remembered 16384 or 0.
    const osapi::Info other;
    EXPECT_EQ(expected, other.immutableSystemMemoryPhysicalTotal().get());
}

TEST(SystemMemoryTest, TheTotalIsReadOncePerProcess)
{
    // Success and failure need a process each, because the first result in a process is final.
    ScratchDirectory unreadable;
    EXPECT_EQ(0, runOnceChild(unreadable / ""));
    ScratchDirectory readable;
    writeFile(readable / "meminfo", "MemTotal: 16 kB\n");
    EXPECT_EQ(0, runOnceChild(readable / ""));
}

} // namespace
