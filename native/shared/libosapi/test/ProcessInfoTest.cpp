/*
 * Checks the process queries against three sources: the test process itself, a forked child whose
 * facts are known, and fixture stat files with chosen or broken fields. NamedChild supplies the
 * child; its constructor returns once the name is set, and reap() ends it so that queries about a
 * vanished process can follow. Output variables are often preset to values the call must
 * overwrite, to show what happens to them on failure. The last two tests cover state carried by
 * Info itself: the debug bits and the simulation data.
 */
#include <osapi/Info.h>
#include <osapi/ProcStatReader.h>
#include <osapi/ProcessId.h>
#include <osapi/ReaderRoutines.h>
#include <util/RuntimeConfig.h>

#include "OsapiTestSupport.h"
#include "ThreadTestSupport.h"
#include <ForkedChildren.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using osapitest::ScratchDirectory;
using osapitest::statLine;
using osapitest::writeFile;
using ::testing::HasSubstr;

// CPU and elapsed times are in nanoseconds.
constexpr std::int64_t SECOND = 1'000'000'000;

/// A forked child named "x) y (z" (its stat line holds ") " inside the command name) with
/// only the descriptors 0, 1 and 2 open; it waits to be killed.
class NamedChild {
public:
    // Short enough for PR_SET_NAME, which cuts names after 15 characters.
    static constexpr const char* NAME = "x) y (z";

    // Blocks until the child reports through the pipe that its name is set. The child may still be
    // closing its descriptors when this returns, so a test that counts them has to poll.
    NamedChild()
    {
        int ready[2];
        if (::pipe(ready) != 0) {
            throw std::runtime_error("pipe");
        }
        m_pid = ::fork();
        if (m_pid == 0) {
            ::prctl(PR_SET_NAME, NAME);
            const int readyFd = ready[1];
            ::close(ready[0]);
            char one = 1;
            // Announce the name before dropping every descriptor but 0, 1 and 2.
            (void)!::write(readyFd, &one, 1);
            ::syscall(SYS_close_range, 3U, ~0U, 0U);
            // The child must never leave this loop, or it would return from the constructor and
            // run the rest of the tests a second time.
            for (;;) {
                ::pause();
            }
        }
        ::close(ready[1]);
        // The parent has closed its own write end, so if the child dies early the read ends with
        // end-of-file instead of hanging.
        char byte = 0;
        (void)!::read(ready[0], &byte, 1);
        ::close(ready[0]);
    }
    ~NamedChild() { reap(); }

    pid_t pid() const { return m_pid; }

    // Kills the child and waits for it, since without the wait it would stay in /proc as a zombie.
    // Can be called again without effect, which lets the destructor follow an explicit call.
    void reap()
    {
        // The guard also keeps -1 away from kill, where it would mean every process the caller may
        // signal.
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            // Remembered so that a test can still ask about the id after pid() has gone back to
            // -1.
            m_reaped = m_pid;
            m_pid = -1;
        }
    }
    pid_t reapedPid() const { return m_reaped; }

private:
    pid_t m_pid = -1;
    pid_t m_reaped = -1;
};

TEST(OsapiProcessInfoTest, FactsOfTheTestProcess)
{
    const osapi::Info info;
    std::int32_t pid = 0;
    ASSERT_TRUE(info.processId(pid).isSuccess());
    EXPECT_EQ(::getpid(), pid);
    EXPECT_EQ(pid, osapi::getProcessId());

    osapi::Bytes rss(0);
    ASSERT_TRUE(info.processMemoryWorkingSetSize(rss).isSuccess());
    EXPECT_GT(rss.get(), 1 << 20);
    // The resident size is counted in whole pages.
    EXPECT_EQ(0, rss.get() % ::sysconf(_SC_PAGESIZE));
    osapi::Bytes byPid(0);
    ASSERT_TRUE(info.processMemoryWorkingSetSize(pid, byPid).isSuccess());
    EXPECT_GT(byPid.get(), 1 << 20);

    std::uint64_t faultsSelf = 0;
    std::uint64_t faultsPid = 0;
    // The order matters: the count can only grow, so the value read first is at most the second.
    ASSERT_TRUE(info.processMajorPageFaults(faultsSelf).isSuccess());
    ASSERT_TRUE(info.processMajorPageFaults(pid, faultsPid).isSuccess());
    EXPECT_LE(faultsSelf, faultsPid);

    std::uint64_t handles = 0;
    ASSERT_TRUE(info.processOpenHandlesCount(handles).isSuccess());
    EXPECT_GE(handles, 4U) << "0, 1, 2 and the descriptor that lists them";

    std::string user = "old";
    ASSERT_TRUE(info.processUserName(user).isSuccess());
    // Follows the same rule as the query: the name of the effective user, or the number as text if
    // there is no entry.
    const passwd* entry = ::getpwuid(::geteuid());
    EXPECT_EQ(entry != nullptr ? std::string(entry->pw_name) : std::to_string(::geteuid()), user);

    bool running = false;
    ASSERT_TRUE(osapi::isProcessRunning(pid, running).isSuccess());
    EXPECT_TRUE(running);
}

TEST(OsapiProcessInfoTest, ProcessTimeStartupOfTheTestProcess)
{
    // Use some CPU, so user time is not 0.
    volatile std::uint64_t sink = 0;
    for (std::uint64_t i = 0; i < 20'000'000; ++i) {
        sink = sink + i;
    }
    const osapi::Info info;
    // The preset elapsed time of 3 is no multiple of a second, so the check below fails if the
    // call leaves it untouched.
    osapi::info::CpuTimes times{1, 2, 3};
    ASSERT_TRUE(info.processTimeStartup(times).isSuccess());
    EXPECT_GT(times.user, 0);
    EXPECT_GE(times.system, 0);
    EXPECT_EQ(0, times.elapsed % SECOND) << "whole seconds";

    osapi::info::CpuTimes thread{1, 2, 3};
    ASSERT_TRUE(info.threadCpuTimes(thread).isSuccess());
    EXPECT_GT(thread.user, 0);
    EXPECT_EQ(0, thread.elapsed);
    // The thread is measured after the process and may have used more CPU by then, hence 10 ms of
    // slack.
    EXPECT_LE(thread.user, times.user + 10'000'000);
}

TEST(OsapiProcessInfoTest, FactsOfAForkedChildWithAParenthesisInItsName)
{
    NamedChild child;
    const osapi::Info info;

    // Its stat line, with the name in one field and the later fields where proc(5) has them.
    osapi::FileReader reader("/proc/");
    osapi::StringList fields;
    ASSERT_TRUE(
        osapi::readProcessFileSplit(fields, child.pid(), "stat", osapi::splitProcStatLine, reader)
            .isSuccess());
    // The list counts from 0 and proc(5) from 1: fields[11] is field 12, the major faults, and
    // fields[21] is field 22, the start time.
    ASSERT_GE(fields.size(), 22U);
    EXPECT_EQ(std::to_string(child.pid()), fields[0]);
    // The surrounding parentheses are removed, while those inside the name stay. Splitting at the
    // first ") " would cut the name after "x" and shift every later field.
    EXPECT_EQ(NamedChild::NAME, fields[1]);
    EXPECT_THAT("RSDT", HasSubstr(fields[2])) << "the state";
    EXPECT_EQ(std::to_string(::getpid()), fields[3]) << "the parent";

    // The stat reader finds the same start time through the ") " in the name.
    const osapi::ProcStatReader stat("/proc/" + std::to_string(child.pid()) + "/stat");
    std::uint64_t startTime = 0;
    ASSERT_TRUE(stat.parse(22, startTime).isSuccess());
    EXPECT_EQ(fields[21], std::to_string(startTime));

    std::uint64_t faults = 99;
    ASSERT_TRUE(info.processMajorPageFaults(child.pid(), faults).isSuccess());
    EXPECT_EQ(fields[11], std::to_string(faults));

    osapi::Bytes rss(0);
    ASSERT_TRUE(info.processMemoryWorkingSetSize(child.pid(), rss).isSuccess());
    EXPECT_GT(rss.get(), 0);

    // The child closes all but three descriptors right after it announced itself.
    std::uint64_t handles = 0;
    const auto deadline = std::chrono::steady_clock::now() + threadtest::kGetsThrough;
    // Polls until only 0, 1 and 2 are left or the deadline passes; the check after the loop then
    // reports the last count.
    do {
        ASSERT_TRUE(info.processOpenHandlesCount(child.pid(), handles).isSuccess());
    } while (handles != 3 && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(3U, handles);

    bool running = false;
    ASSERT_TRUE(osapi::isProcessRunning(child.pid(), running).isSuccess());
    EXPECT_TRUE(running);

    child.reap();
    // Preset to true, so false can only come from the call.
    running = true;
    const util::Result reaped = osapi::isProcessRunning(child.reapedPid(), running);
    EXPECT_TRUE(reaped.isSuccess()) << reaped.toString();
    EXPECT_FALSE(running) << "a reaped child is not running";

    faults = 5;
    const util::Result gone = info.processMajorPageFaults(child.reapedPid(), faults);
    EXPECT_THAT(gone.message(), HasSubstr("Failed to open file '/proc/"));
    EXPECT_EQ(0U, faults);
}

TEST(OsapiProcessInfoTest, IdsThatNameNoProcess)
{
    bool running = true;
    // In kill(2) these values address groups of processes rather than one, so they must not be
    // reported as running. The answer is a success with false, not an error.
    for (const std::int32_t pid : {0, -1, -1000}) {
        SCOPED_TRACE(pid);
        running = true;
        ASSERT_TRUE(osapi::isProcessRunning(pid, running).isSuccess());
        EXPECT_FALSE(running);
    }

    const osapi::Info info;
    osapi::Bytes rss(7);
    // The id goes into the path unchanged, so a negative one fails as a file that does not exist.
    const util::Result negative = info.processMemoryWorkingSetSize(-1, rss);
    EXPECT_EQ("could not open '/proc/-1/statm'", negative.message());
    EXPECT_EQ(ENOENT, negative.code());
    EXPECT_EQ(0, rss.get()) << "reset on failure";

    std::uint64_t handles = 7;
    const util::Result noFd = info.processOpenHandlesCount(-1, handles);
    EXPECT_EQ("Info::processOpenHandlesCount: failed for /proc/-1/fd", noFd.message());
    EXPECT_EQ(0U, handles);
}

TEST(OsapiProcessInfoTest, FixtureStatFilesThatDoNotParse)
{
    ScratchDirectory scratch;
    const std::string root = scratch.path().string() + "/";
    writeFile(scratch / "1/stat", "1 (short) S 1 2 3\n");
    // The major faults are field 12: process id, name and state are followed by eight numbers,
    // then "many". Files 3 and 6 put a number too large for 64 bits and a negative one in the same
    // place.
    writeFile(scratch / "2/stat", "2 (bad) S 1 2 3 4 5 6 7 8 many 10\n");
    writeFile(scratch / "3/stat", "3 (huge) S 1 2 3 4 5 6 7 8 99999999999999999999999 10\n");
    writeFile(scratch / "4/statm", "12 nonsense\n");
    writeFile(scratch / "5/statm", "100 25 3 1 0 9 0\n");
    writeFile(scratch / "6/stat", "6 (neg) S 1 2 3 4 5 6 7 8 -1 10\n");
    osapi::Info info;
    info.setProcRoot(root);

    std::uint64_t faults = 9;
    EXPECT_EQ("could not parse majflt: 6 fields only",
              info.processMajorPageFaults(1, faults).message());
    // The text is what libstdc++ puts into the exception, the same for an invalid number and one
    // out of range.
    EXPECT_EQ("could not parse majflt: stoull", info.processMajorPageFaults(2, faults).message())
        << "the conversion's exception is caught";
    EXPECT_EQ("could not parse majflt: stoull", info.processMajorPageFaults(3, faults).message());
    // std::stoull alone would accept "-1" and wrap it to the largest value, so the minus sign
    // needs a check of its own.
    EXPECT_EQ("could not parse majflt: stoull", info.processMajorPageFaults(6, faults).message())
        << "a negative count is no count";
    EXPECT_EQ(0U, faults);

    osapi::Bytes rss(9);
    EXPECT_EQ("Could not parse '" + root + "4/statm'",
              info.processMemoryWorkingSetSize(4, rss).message());
    ASSERT_TRUE(info.processMemoryWorkingSetSize(5, rss).isSuccess());
    // The second number of statm is the resident page count: 25 pages of 4096 bytes would be
    // 102400 bytes.
    EXPECT_EQ(25 * ::sysconf(_SC_PAGESIZE), rss.get()) << "the resident pages";
}

TEST(OsapiProcessInfoTest, ProcessAgeFromAFixtureStatFile)
{
    ScratchDirectory scratch;
    const std::string root = scratch.path().string() + "/";
    osapi::Info info;
    info.setProcRoot(root);

    // Started at boot (start time 0): the age is the uptime.
    std::string line = statLine("a) b");
    // statLine gives each numeric field its own position as value, so " 22 " finds the start time.
    // The blanks on both sides keep it from matching part of another number.
    const std::size_t at = line.find(" 22 ");
    line.replace(at, 4, " 0 ");
    writeFile(scratch / "self/stat", line);
    osapi::info::CpuTimes times;
    ASSERT_TRUE(info.processTimeStartup(times).isSuccess());
    // The keyword struct is needed because the function sysinfo has the same name and hides the
    // type.
    struct sysinfo system {};
    ASSERT_EQ(0, ::sysinfo(&system));
    // Both values are whole seconds taken at slightly different moments, so a difference of 2 is
    // allowed.
    EXPECT_NEAR(static_cast<double>(system.uptime), static_cast<double>(times.elapsed / SECOND), 2);

    // Started "after" the uptime: no wrap-around to a huge age.
    line = statLine("a) b");
    // The start time is in clock ticks since boot. This one lies far beyond any uptime, and an
    // unsigned subtraction would wrap; the age must be 0 instead.
    line.replace(line.find(" 22 "), 4, " 99999999999999 ");
    writeFile(scratch / "self/stat", line);
    ASSERT_TRUE(info.processTimeStartup(times).isSuccess());
    EXPECT_EQ(0, times.elapsed);

    // Only five fields, so position 22 does not exist.
    writeFile(scratch / "self/stat", "1 (x) S 1 2\n");
    times = {};
    EXPECT_EQ("ProcStatReader: position out of range, see 'man proc'",
              info.processTimeStartup(times).message());
    // The fixture has no CPU fields either, so these times come from another source. They were
    // zeroed before the call, which proves that this call filled them in.
    EXPECT_GT(times.user + times.system, 0) << "the CPU times stay when only the age fails";
    EXPECT_EQ(0, times.elapsed);
}

TEST(OsapiProcessInfoTest, UserWithoutAPasswordEntryIsItsNumber)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to take a user id without an entry";
    }
    int result[2];
    ASSERT_EQ(0, ::pipe(result));
    // The user id is changed in a child, because the test process could not become root again
    // afterwards.
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::string name;
        // All three ids are set, so the effective one, which the lookup uses, is 54321 as well.
        const bool ok = ::setresuid(54321, 54321, 54321) == 0 &&
                        osapi::Info().processUserName(name).isSuccess() && name == "54321";
        const char verdict = ok ? 'y' : 'n';
        (void)!::write(result[1], &verdict, 1);
        ::_exit(0);
    }
    ::close(result[1]);
    // Reaped first: afterwards no process holds the pipe's write end, so the read can't block.
    int status = 0;
    const bool ended = testsupport::reaped(pid, status);
    char verdict = 0;
    const ssize_t got = ::read(result[0], &verdict, 1);
    ::close(result[0]);
    ASSERT_TRUE(ended) << "the child hung looking up its own user";
    // No byte means the child died before it could report.
    ASSERT_EQ(1, got);
    // If the number does have an entry, the child rightly saw a name and reported 'n', so the
    // verdict means nothing here.
    if (::getpwuid(54321) != nullptr) {
        GTEST_SKIP() << "user id 54321 has an entry here";
    }
    EXPECT_EQ('y', verdict);
}

TEST(OsapiInfoTest, DebugBitsAreReadAtEachUse)
{
    util::RuntimeConfig config;
    const util::RuntimeIntegerProperty& bits =
        config.registerInteger(osapi::InfoBase::DEBUG_BITS_PROPERTY, 0);
    threadtest::CapturingLog log;
    const osapi::Info info(&log, bits);

    EXPECT_EQ(nullptr, info.debugLog(osapi::debugbits::CPU_USAGE));
    config.setInteger(osapi::InfoBase::DEBUG_BITS_PROPERTY, 256,
                      util::RuntimeConfig::PRIORITY_DEFAULT, false);
    // Info keeps a reference to the property, not its value: the same object returned null a
    // moment ago.
    EXPECT_EQ(&log, info.debugLog(256));
    EXPECT_EQ(nullptr, info.debugLog(512));
    const osapi::Info copy = info;
    EXPECT_EQ(&log, copy.debugLog(256)) << "a copy shares the property";
    config.setInteger(osapi::InfoBase::DEBUG_BITS_PROPERTY, 8,
                      util::RuntimeConfig::PRIORITY_DEFAULT, false);
    EXPECT_EQ(nullptr, copy.debugLog(256));
    // One common bit is enough: the mask 15 and the value 8 share bit 8.
    EXPECT_EQ(&log, copy.debugLog(osapi::debugbits::CGROUP_MOUNTS)) << "15 covers bit 8";

    // Without a log there is nothing to return, whatever bits are asked for.
    const osapi::Info quiet;
    EXPECT_EQ(nullptr, quiet.debugLog(~0));
}

TEST(OsapiInfoTest, CopiesCarryTheirOwnSimulationData)
{
    using Files = std::map<std::string, std::string>;
    osapi::Info info;
    info.setSimulationData(Files{{"meminfo", "MemTotal: 1 kB"}});
    osapi::Info copy = info;
    // Changing the copy must leave the source alone, so the two can't share one map.
    copy.setSimulationData(Files{{"meminfo", "changed"}});
    EXPECT_EQ("MemTotal: 1 kB",
              std::any_cast<const Files&>(info.getSimulationData()).at("meminfo"));

    // Copying into an InfoBase slices off the Info part. The simulation data belongs to the base,
    // so it survives the way there and back.
    const osapi::InfoBase base = info;
    const osapi::Info fromBase(base);
    EXPECT_EQ("MemTotal: 1 kB",
              std::any_cast<const Files&>(fromBase.getSimulationData()).at("meminfo"));
}

} // namespace
