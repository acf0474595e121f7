#include "PathTestSupport.h"

#include <ForkedChildren.h>

#include <util/AgentLog.h>
#include <util/ForkableLog.h>
#include <util/ManualClockProvider.h>
#include <util/RuntimeConfig.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using util::AgentLog;
using util::Log;

// 2023-11-14 22:13:20 UTC
constexpr std::int64_t T0_LOG_FILE_ROTATION = 1700000000000000000LL;
constexpr std::int64_t DAY = 24 * 3600;

std::vector<std::string> readLines(const fs::path& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Sets a file's modification time to `days` days before now.
void backdate(const fs::path& path, double days)
{
    const auto when = std::chrono::system_clock::now() -
                      std::chrono::seconds(static_cast<std::int64_t>(days * DAY));
    const auto nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    const struct timespec times[2] = {{nanos / 1000000000, nanos % 1000000000},
                                      {nanos / 1000000000, nanos % 1000000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void writeFile(const fs::path& path, const std::string& content, double ageDays)
{
    std::ofstream(path) << content;
    backdate(path, ageDays);
}

// Waits for a child for at most ten seconds; its exit code, or -1 when it hung or crashed.
int waitForChild(pid_t child)
{
    int status = 0;
    for (int waited = 0; waited < 1000; ++waited) {
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        ::usleep(10000);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return -1;
}

// A log of either kind on a fixed clock, its console in memory, its files in a temporary
// directory.
class LogFileRotationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "zq_logrotation_XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = fs::canonical(pattern);
        m_console = ::open_memstream(&m_buffer, &m_size);
    }
    void TearDown() override
    {
        if (m_log) {
            m_log->resetClockProvider();
        }
        m_log.reset();
        std::fclose(m_console);
        std::free(m_buffer);
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    AgentLog& makeLog(bool forkable, int consoleLevel = Log::LEVEL_NONE)
    {
        m_log = util::createAgentLog(forkable, false);
        m_log->setClockProvider(&m_clock);
        m_log->initConsole(m_console);
        m_log->setConsoleLogLevel(consoleLevel);
        m_log->setFlags(0);
        return *m_log;
    }

    std::string console()
    {
        std::fflush(m_console);
        return std::string(m_buffer, m_size);
    }

    // The name of a slot of this process's series.
    fs::path slot(int index, const std::string& stem = "agent", const std::string& ext = ".log")
    {
        return m_dir / fmt::format("{}_{}.{}{}", stem, ::getpid(), index, ext);
    }

    util::ManualClockProvider m_clock{T0_LOG_FILE_ROTATION};
    std::shared_ptr<AgentLog> m_log;
    fs::path m_dir;
    FILE* m_console = nullptr;
    char* m_buffer = nullptr;
    std::size_t m_size = 0;
};

// "2023-11-14 22:13:20 UTC info    [native] line 000": 48 bytes with its line feed.
constexpr int LINE_BYTES = 48;

TEST_F(LogFileRotationTest, FilesRotateThroughTheSlotsAndWrapToSlotOne)
{
    for (const bool forkable : {false, true}) {
        SCOPED_TRACE(forkable ? "forkable" : "plain");
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        // A stale, world-readable file in slot 2: truncated and made private when reached.
        std::ofstream(slot(2)) << "stale\n";
        fs::permissions(slot(2), fs::perms(0644));

        AgentLog& log = makeLog(forkable);
        ASSERT_EQ(log.setLogFile((m_dir / "agent.log").string(), 10 * LINE_BYTES, std::nullopt,
                                 false, true),
                  0);
        for (int i = 0; i < 60; ++i) {
            log.log(fmt::format("line {:03}", i).c_str(), Log::LEVEL_INFO, 0);
        }
        // Slot 0 keeps the beginning; after the last slot the rotation starts over at 1.
        const std::map<int, std::pair<int, int>> expected = {
            {0, {0, 9}}, {1, {50, 59}}, {2, {20, 29}}, {3, {30, 39}}, {4, {40, 49}}};
        for (const auto& [index, range] : expected) {
            const std::vector<std::string> lines = readLines(slot(index));
            ASSERT_EQ(lines.size(), 10u) << "slot " << index;
            EXPECT_EQ(lines.front(), fmt::format("2023-11-14 22:13:20 UTC info    [native] "
                                                 "line {:03}",
                                                 range.first));
            EXPECT_THAT(lines.back(), ::testing::EndsWith(fmt::format("{:03}", range.second)));
            struct stat info {};
            ASSERT_EQ(::stat(slot(index).c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, 0600u) << "slot " << index;
        }
        EXPECT_FALSE(fs::exists(slot(5)));
        EXPECT_EQ(log.getCurrentFileName(), slot(1).string());
        m_log.reset();
    }
}

// New files take the creation mode less the umask, so a directory shared by a group keeps
// working; restricted permissions make them private whatever the umask.
// A new file follows the umask, but its group may at most read it (a log directory shared by a
// group) and the world never: the log shows paths, hosts and the configuration.
TEST_F(LogFileRotationTest, NewFilesFollowTheUmaskButAreNeverWorldReadable)
{
    struct Case {
        mode_t umask;
        bool restrict;
        mode_t mode;
    };
    const Case cases[] = {{0000, false, 0640}, {0002, false, 0640}, {0027, false, 0640},
                          {0022, false, 0640}, {0077, false, 0600}, {0002, true, 0600}};
    for (const bool forkable : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(fmt::format("{} umask {:03o} restrict {}", forkable ? "forkable" : "plain",
                                     c.umask, c.restrict));
            fs::remove_all(m_dir);
            fs::create_directories(m_dir);
            const mode_t previous = ::umask(c.umask);
            AgentLog& log = makeLog(forkable);
            const int status = log.setLogFile((m_dir / "agent.log").string(), 1 << 20, std::nullopt,
                                              false, c.restrict);
            log.log("line", Log::LEVEL_INFO, 0);
            ::umask(previous);
            ASSERT_EQ(status, 0);
            struct stat info {};
            ASSERT_EQ(::stat(slot(0).c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, c.mode);
            m_log.reset();
        }
    }
}

// In a log directory that others may write, another user plants the file of a rotation slot
// (or a hard link to a file of ours) before the log gets there: the slot is never truncated or
// written; the log goes on in the next slot.
TEST_F(LogFileRotationTest, RotationNeverTruncatesAFilePlantedByAnotherUser)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to plant a file as another user";
    }
    const fs::path victim = m_dir.parent_path() / (m_dir.filename().string() + "-victim.txt");
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::vector<std::string> left;
    };
    const Case cases[] = {
        {"file of another user",
         [&] { ASSERT_TRUE(pathtest::plantAsOtherUser(slot(1).string(), "planted\n")); },
         {"planted"}},
        {"hard link to a file of ours",
         [&] { fs::create_hard_link(victim, slot(1)); },
         {"precious"}},
    };
    for (const Case& c : cases) {
        for (const bool forkable : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (forkable ? ", forkable" : ", plain"));
            fs::remove_all(m_dir);
            fs::create_directories(m_dir);
            ASSERT_EQ(::chmod(m_dir.c_str(), 01777), 0);
            std::ofstream(victim) << "precious\n";
            c.plant();

            AgentLog& log = makeLog(forkable);
            ASSERT_EQ(log.setLogFile((m_dir / "agent.log").string(), 10 * LINE_BYTES, std::nullopt,
                                     false, true),
                      0);
            for (int i = 0; i < 15; ++i) {
                log.log(fmt::format("line {:03}", i).c_str(), Log::LEVEL_INFO, 0);
            }
            m_log.reset();
            EXPECT_EQ(readLines(slot(0)).size(), 10u);
            EXPECT_EQ(readLines(slot(1)), c.left);
            EXPECT_EQ(readLines(victim), std::vector<std::string>{"precious"});
            EXPECT_EQ(readLines(slot(2)).size(), 5u);
        }
    }
    fs::remove(victim);
}

// Every slot of the round is another user's: the log cannot rotate at all. Its full file stays
// open and takes every line (none is held back or lost), with a warning line that says so,
// never one per line.
TEST_F(LogFileRotationTest, ARotationThatCannotOpenTheNextSlotLosesNoLine)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to plant files as another user";
    }
    for (const bool forkable : {false, true}) {
        SCOPED_TRACE(forkable ? "forkable" : "plain");
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        ASSERT_EQ(::chmod(m_dir.c_str(), 01777), 0);
        for (int index = 1; index < 5; ++index) {
            ASSERT_TRUE(pathtest::plantAsOtherUser(slot(index).string(), "planted\n"));
        }
        AgentLog& log = makeLog(forkable);
        ASSERT_EQ(log.setLogFile((m_dir / "agent.log").string(), 10 * LINE_BYTES, std::nullopt,
                                 false, true),
                  0);
        for (int i = 0; i < 60; ++i) {
            log.log(fmt::format("line {:03}", i).c_str(), Log::LEVEL_INFO, 0);
        }
        m_log.reset();
        const std::vector<std::string> lines = readLines(slot(0));
        int written = 0;
        int warnings = 0;
        for (const std::string& line : lines) {
            written += line.find("[native] line ") != std::string::npos ? 1 : 0;
            warnings += line.find("Unable to open log file") != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(written, 60);
        // One attempt per file's worth of bytes (the warnings count too), never one per line.
        EXPECT_GE(warnings, 1);
        EXPECT_LE(warnings, 10);
        for (int index = 1; index < 5; ++index) {
            EXPECT_EQ(readLines(slot(index)), std::vector<std::string>{"planted"});
        }
    }
}

TEST_F(LogFileRotationTest, AForkableLogReopensItsClosedFileToAppend)
{
    AgentLog& log = makeLog(true);
    ASSERT_EQ(
        log.setLogFile((m_dir / "agent.log").string(), 10 * LINE_BYTES, std::nullopt, false, false),
        0);
    for (int i = 0; i < 12; ++i) {
        log.log(fmt::format("line {:03}", i).c_str(), Log::LEVEL_INFO, 0);
    }
    // Closed as at shutdown, while other processes may still write into the slot.
    log.closeFile();
    log.log("line 012", Log::LEVEL_INFO, 0);
    EXPECT_EQ(log.getCurrentFileName(), slot(1).string());
    EXPECT_EQ(readLines(slot(1)).size(), 3u);
    EXPECT_EQ(readLines(slot(0)).size(), 10u);

    // While it was closed, the slot became a hard link to a file elsewhere: nothing is
    // appended to that file.
    const fs::path victim = m_dir.parent_path() / (m_dir.filename().string() + "-linked.txt");
    std::ofstream(victim) << "precious\n";
    log.closeFile();
    fs::remove(slot(1));
    fs::create_hard_link(victim, slot(1));
    log.log("line 013", Log::LEVEL_INFO, 0);
    EXPECT_EQ(readLines(victim), std::vector<std::string>{"precious"});
    fs::remove(victim);
}

// While the log was closed, another user who may write in the log directory put a file of
// their own under the slot's name, to read what the agent writes: it is never appended to.
TEST_F(LogFileRotationTest, AppendingNeverWritesIntoAFileOfAnotherUser)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to plant a file as another user";
    }
    ASSERT_EQ(::chmod(m_dir.c_str(), 01777), 0);
    AgentLog& log = makeLog(true);
    ASSERT_EQ(
        log.setLogFile((m_dir / "agent.log").string(), 10 * LINE_BYTES, std::nullopt, false, false),
        0);
    for (int i = 0; i < 12; ++i) {
        log.log(fmt::format("line {:03}", i).c_str(), Log::LEVEL_INFO, 0);
    }
    log.closeFile();
    fs::remove(slot(1));
    ASSERT_TRUE(pathtest::plantAsOtherUser(slot(1).string(), "planted\n"));
    for (int i = 12; i < 15; ++i) {
        log.log(fmt::format("line {:03}", i).c_str(), Log::LEVEL_INFO, 0);
    }
    EXPECT_EQ(readLines(slot(1)), std::vector<std::string>{"planted"});
    EXPECT_EQ(readLines(slot(0)).size(), 10u);
}

TEST_F(LogFileRotationTest, TheSizePropertyOverridesTheByteLimitWhilePositive)
{
    AgentLog& log = makeLog(false);
    util::RuntimeConfig config;
    const auto& mib = config.registerInteger("optionAgentLogFileSizeInMiBNative", 0);
    ASSERT_EQ(log.setLogFile((m_dir / "agent.log").string(), 5000, mib, false, false), 0);
    for (const auto& [value, limit] :
         std::vector<std::pair<int, std::int64_t>>{{0, 5000}, {2, 2097152}, {-1, 5000}}) {
        config.setInteger("optionAgentLogFileSizeInMiBNative", value, 1, false);
        EXPECT_EQ(log.getMaxLogFileSize(), limit) << value;
    }
}

TEST_F(LogFileRotationTest, AgingDeletesOnlyOldSeriesOfNamesTheAgentGenerates)
{
    const std::string other = (m_dir / "elsewhere").string();
    fs::create_directories(other);
    struct File {
        std::string name;
        double ageDays;
        bool deleted;
    };
    const std::vector<File> files = {
        // A series lives as long as its newest file.
        {"zemboagent_python_1.0.log", 20, false},
        {"zemboagent_python_1.1.log", 1, false},
        {"zemboagent_python_2.0.log", 20, true},
        {"zemboagent_python_2.1.log", 20, true},
        {"python_77.0.log", 15, true},
        {"python_77(1).0.log", 15, true},
        {"python_78.0.log", 13, false},
        // A fresh slot 0 keeps the older slots of its series.
        {"python_80.0.log", 1, false},
        {"python_80.1.log", 20, false},
        {"python_80.2.log", 20, false},
        // Names the agent never generates stay, however old.
        {"notes.txt", 30, false},
        {"python.log", 30, false},
        {"python_x.0.log", 30, false},
        {"python_77.0.log.bak", 30, false},
        {"pythonista_5.0.log", 30, false},
        {"zemboagent.log", 30, false},
        {"zemboagent_5.0.txt", 30, false},
    };
    for (const File& file : files) {
        writeFile(m_dir / file.name, "x\n", file.ageDays);
    }
    // A link with a generated name is no log file of ours, nor is what it points to.
    writeFile(fs::path(other) / "target", "keep\n", 30);
    fs::create_symlink(fs::path(other) / "target", m_dir / "python_79.0.log");

    AgentLog& log = makeLog(false);
    util::LogSettings settings;
    settings.fileLogLevel = Log::LEVEL_FINEST; // the aging's debug lines go to the new file
    settings.logFilePath = (m_dir / "python.log").string();
    settings.shouldAge = true;
    settings.debugLogAging = true;
    log.applySettings(settings);

    for (const File& file : files) {
        EXPECT_EQ(fs::exists(m_dir / file.name), !file.deleted) << file.name;
    }
    EXPECT_TRUE(fs::exists(fs::path(other) / "target"));
    EXPECT_TRUE(fs::is_symlink(m_dir / "python_79.0.log"));
    const std::vector<std::string> lines = readLines(slot(0, "python"));
    EXPECT_THAT(lines, ::testing::Contains(::testing::EndsWith(fmt::format(
                           "debug   [native] NOT deleting {}/notes.txt as it doesn't look like "
                           "an agent log",
                           m_dir.string()))));
    EXPECT_THAT(lines, ::testing::Contains(::testing::HasSubstr(fmt::format(
                           "deleting {}/python_77.0.log due to age 129", m_dir.string()))));
    // The new file itself may or may not have been listed.
    EXPECT_THAT(lines, ::testing::Contains(::testing::ContainsRegex(
                           "[67] agent logs remaining with a total size of [0-9]+b")));
}

TEST_F(LogFileRotationTest, AgingDeletesASeriesExactlyFourteenDaysOld)
{
    // Ages are whole seconds: the file is stamped on a whole second early in the current one,
    // so that the pass sees an age of exactly 14 days.
    using namespace std::chrono;
    while (duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() % 1000 >
           200) {
        ::usleep(10000);
    }
    const std::int64_t nowSeconds =
        duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    const fs::path old = m_dir / "agent_91.0.log";
    std::ofstream(old) << "x\n";
    const struct timespec times[2] = {{nowSeconds - 14 * DAY, 0}, {nowSeconds - 14 * DAY, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    writeFile(m_dir / "agent_92.0.log", "x\n", 13.9);

    AgentLog& log = makeLog(false);
    ASSERT_EQ(log.setLogFile((m_dir / "agent.log").string(), 1 << 20, std::nullopt, true, false),
              0);
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(m_dir / "agent_92.0.log"));
}

TEST_F(LogFileRotationTest, AgingIsSkippedWithoutAStemAndQuietWithoutTheDebugSwitch)
{
    writeFile(m_dir / "_77.0", "x\n", 30);
    writeFile(m_dir / "x_77.0", "x\n", 30);
    AgentLog& log = makeLog(false, Log::LEVEL_FINEST);
    // A path ending in "/" names files after the process id alone: no stem to match.
    ASSERT_EQ(log.setLogFile(m_dir.string() + "/", 1 << 20, std::nullopt, true, false), 0);
    EXPECT_TRUE(fs::exists(m_dir / "_77.0"));
    // With a stem, the series of that stem and no extension is aged, without debug lines.
    ASSERT_EQ(log.setLogFile((m_dir / "x").string(), 1 << 20, std::nullopt, true, false), 0);
    EXPECT_FALSE(fs::exists(m_dir / "x_77.0"));
    EXPECT_TRUE(fs::exists(m_dir / "_77.0"));
    EXPECT_THAT(console(), ::testing::Not(::testing::HasSubstr("deleting")));
}

TEST_F(LogFileRotationTest, AgingKeepsCountAndSizeWithinLimitsFiftyFilesAPass)
{
    // 1200 young logs: the oldest 50 go (the pass's budget), not 200.
    for (int i = 0; i < 1200; ++i) {
        writeFile(m_dir / fmt::format("agent_{}.0.log", 10000 + i), std::string(1024, 'x'),
                  10 - i / 200.0);
    }
    AgentLog& log = makeLog(false);
    ASSERT_EQ(log.setLogFile((m_dir / "agent.log").string(), 1 << 20, std::nullopt, true, false),
              0);
    int left = 0;
    for (int i = 0; i < 1200; ++i) {
        const bool exists = fs::exists(m_dir / fmt::format("agent_{}.0.log", 10000 + i));
        EXPECT_EQ(exists, i >= 50) << i;
        left += exists ? 1 : 0;
    }
    EXPECT_EQ(left, 1150);

    // 330 MiB in three (sparse) files: the oldest goes, and the rest fit.
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
    for (int i = 0; i < 3; ++i) {
        const fs::path path = m_dir / fmt::format("agent_{}.0.log", 20000 + i);
        std::ofstream(path).close();
        fs::resize_file(path, 110u << 20);
        backdate(path, 3 - i);
    }
    ASSERT_EQ(log.setLogFile((m_dir / "agent.log").string(), 1 << 20, std::nullopt, true, false),
              0);
    EXPECT_FALSE(fs::exists(m_dir / "agent_20000.0.log"));
    EXPECT_TRUE(fs::exists(m_dir / "agent_20001.0.log"));
    EXPECT_TRUE(fs::exists(m_dir / "agent_20002.0.log"));
}

TEST_F(LogFileRotationTest, AForkedChildFollowsTheRotationOfTheOtherProcess)
{
    AgentLog& log = makeLog(true);
    ASSERT_NE(dynamic_cast<util::ForkableLog*>(&log), nullptr);
    auto& forkable = static_cast<util::ForkableLog&>(log);
    ASSERT_EQ(
        log.setLogFile((m_dir / "agent.log").string(), 10 * LINE_BYTES, std::nullopt, false, false),
        0);
    log.log("parent 000", Log::LEVEL_INFO, 0);

    const pid_t child = ::fork();
    if (child == 0) {
        // The child fills slots 0, 1 and 2 and moves everyone to slot 3.
        for (int i = 0; forkable.getSharedIndex() < 3 && i < 100; ++i) {
            log.log(fmt::format("child {:04}", i).c_str(), Log::LEVEL_INFO, 0);
        }
        log.log("child done", Log::LEVEL_INFO, 0);
        ::_exit(forkable.getSharedIndex() == 3 ? 0 : 3);
    }
    ASSERT_GT(child, 0);
    ASSERT_EQ(waitForChild(child), 0);

    // The parent still stands on slot 0; its next line goes to slot 3, appended.
    log.log("parent after", Log::LEVEL_INFO, 0);
    EXPECT_EQ(log.getCurrentFileName(), slot(3).string());
    const std::vector<std::string> last = readLines(slot(3));
    ASSERT_GE(last.size(), 2u);
    EXPECT_THAT(last[last.size() - 2], ::testing::EndsWith("child done"));
    EXPECT_THAT(last.back(), ::testing::EndsWith("parent after"));
    EXPECT_THAT(readLines(slot(0)).front(), ::testing::EndsWith("parent 000"));
    EXPECT_EQ(readLines(slot(2)).size(), 10u);
}

// The shared words decide where every process writes: the slot that holds exactly the limit is
// full, a slot index no process could have written is slot 0, and a process that could not
// follow the others to a new slot counts its lines where it still writes them.
TEST_F(LogFileRotationTest, AForkableLogReadsItsSharedWordsWithinTheirLimits)
{
    constexpr int LIMIT_LINES = 10;
    const auto open = [this]() -> util::ForkableLog& {
        AgentLog& log = makeLog(true);
        EXPECT_EQ(log.setLogFile((m_dir / "agent.log").string(), LIMIT_LINES * LINE_BYTES,
                                 std::nullopt, false, false),
                  0);
        return static_cast<util::ForkableLog&>(log);
    };
    {
        SCOPED_TRACE("a slot holding exactly the limit");
        util::ForkableLog& log = open();
        log.log("line 000", Log::LEVEL_INFO, 0);
        // The other processes' lines brought the slot to one byte below the limit, then to it.
        auto& written = log.sharedStateForTesting().writtenBytes[0];
        written.store(LIMIT_LINES * LINE_BYTES - 1);
        log.log("line 001", Log::LEVEL_INFO, 0);
        EXPECT_EQ(log.getSharedIndex(), 0);
        written.store(LIMIT_LINES * LINE_BYTES);
        log.log("line 002", Log::LEVEL_INFO, 0);
        EXPECT_EQ(log.getSharedIndex(), 1);
        EXPECT_EQ(readLines(slot(0)).size(), 2u);
        EXPECT_THAT(readLines(slot(1)), ::testing::ElementsAre(::testing::EndsWith("line 002")));
        m_log.reset();
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    {
        SCOPED_TRACE("a damaged slot index");
        util::ForkableLog& log = open();
        log.log("line 000", Log::LEVEL_INFO, 0);
        log.sharedStateForTesting().currentIndex.store(util::ForkableLog::MAX_SLOTS);
        EXPECT_EQ(log.getSharedIndex(), 0);
        log.log("line 001", Log::LEVEL_INFO, 0);
        EXPECT_EQ(log.getCurrentFileName(), slot(0).string());
        EXPECT_EQ(readLines(slot(0)).size(), 2u);
        EXPECT_FALSE(fs::exists(slot(util::ForkableLog::MAX_SLOTS)));
        m_log.reset();
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    {
        SCOPED_TRACE("a rotation this process cannot follow");
        util::ForkableLog& log = open();
        log.log("line 000", Log::LEVEL_INFO, 0);
        // Another process moved everyone to slot 1, whose name this process cannot open.
        ASSERT_TRUE(fs::create_directory(slot(1)));
        auto& shared = log.sharedStateForTesting();
        shared.currentIndex.store(1);
        const std::uint32_t before = shared.writtenBytes[0].load();
        for (int i = 1; i <= 3; ++i) {
            log.log(fmt::format("line {:03}", i).c_str(), Log::LEVEL_INFO, 0);
        }
        EXPECT_EQ(log.getCurrentFileName(), slot(0).string());
        const std::vector<std::string> lines = readLines(slot(0));
        EXPECT_THAT(lines, ::testing::Contains(::testing::EndsWith("line 003")));
        // Every byte it added to slot 0's file, the warning line too, is counted there.
        EXPECT_EQ(shared.writtenBytes[0].load(), fs::file_size(slot(0)));
        EXPECT_GT(shared.writtenBytes[0].load(), before);
        EXPECT_EQ(shared.writtenBytes[1].load(), 0u);
    }
}

TEST_F(LogFileRotationTest, ProcessesWritingAtOnceShareOneRotationWithWholeLines)
{
    constexpr int PROCESSES = 3;
    constexpr int LINES = 400;
    constexpr std::int64_t LIMIT = 4000;
    AgentLog& log = makeLog(true);
    log.setFileLogLevel(Log::LEVEL_WARNING); // the count's own message stays out of the files
    log.setLogFileCount(100);
    ASSERT_EQ(log.setLogFile((m_dir / "agent.log").string(), LIMIT, std::nullopt, false, false), 0);
    log.log("opening", Log::LEVEL_WARNING, 0);

    std::vector<pid_t> children;
    for (int p = 1; p < PROCESSES; ++p) {
        const pid_t child = ::fork();
        if (child == 0) {
            for (int i = 0; i < LINES; ++i) {
                // Two lines in one record: they must stay together.
                log.log(fmt::format("process {} line {:04}\nsecond part", p, i).c_str(),
                        Log::LEVEL_WARNING, 0);
            }
            ::_exit(0);
        }
        ASSERT_GT(child, 0);
        children.push_back(child);
    }
    for (int i = 0; i < LINES; ++i) {
        log.log(fmt::format("process 0 line {:04}\nsecond part", i).c_str(), Log::LEVEL_WARNING, 0);
    }
    for (const pid_t child : children) {
        EXPECT_EQ(waitForChild(child), 0);
    }

    const std::regex record(
        R"(2023-11-14 22:13:20 UTC warning \[native\] process (\d) line (\d+))");
    std::set<std::pair<int, int>> seen;
    int files = 0;
    for (int index = 0; fs::exists(slot(index)); ++index, ++files) {
        const std::vector<std::string> lines = readLines(slot(index));
        // Processes that passed the size check before the rotation may still add a record.
        EXPECT_LT(fs::file_size(slot(index)), static_cast<std::uintmax_t>(LIMIT + PROCESSES * 100))
            << index;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].find("opening") != std::string::npos) {
                continue;
            }
            std::smatch match;
            ASSERT_TRUE(std::regex_match(lines[i], match, record)) << lines[i];
            ASSERT_LT(i + 1, lines.size());
            EXPECT_EQ(lines[++i], " second part");
            EXPECT_TRUE(seen.emplace(std::stoi(match[1]), std::stoi(match[2])).second);
        }
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(PROCESSES * LINES));
    EXPECT_GE(files, 15);
    EXPECT_EQ(static_cast<util::ForkableLog&>(log).getSharedIndex(), files - 1);
}

} // namespace

namespace {

// What another user may leave where a slot of the log would go.
enum class Planted { DANGLING_LINK, LINK_TO_FILE, FIFO, DIRECTORY };

void plant(Planted kind, const fs::path& at, const fs::path& elsewhere)
{
    switch (kind) {
    case Planted::DANGLING_LINK:
        fs::create_symlink(elsewhere / "missing", at);
        break;
    case Planted::LINK_TO_FILE:
        std::ofstream(elsewhere / "victim") << "victim\n";
        fs::create_symlink(elsewhere / "victim", at);
        break;
    case Planted::FIFO:
        ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0);
        break;
    case Planted::DIRECTORY:
        fs::create_directory(at);
        break;
    }
}

} // namespace

TEST_F(LogFileRotationTest, PlantedEntriesInTheSlotsNeitherStopTheLogNorAreFollowed)
{
    const fs::path elsewhere = m_dir / "elsewhere";
    for (const bool forkable : {false, true}) {
        for (const Planted kind :
             {Planted::DANGLING_LINK, Planted::LINK_TO_FILE, Planted::FIFO, Planted::DIRECTORY}) {
            SCOPED_TRACE(
                fmt::format("{} kind {}", forkable ? "forkable" : "plain", static_cast<int>(kind)));
            fs::remove_all(m_dir);
            fs::create_directories(elsewhere);
            // Slot 0 of the series and slot 2 of the "(1)" series that the log then uses.
            plant(kind, slot(0), elsewhere);
            const fs::path laterSlot = m_dir / fmt::format("agent_{}(1).2.log", ::getpid());
            plant(kind, laterSlot, elsewhere);

            AgentLog& log = makeLog(forkable);
            ASSERT_EQ(log.setLogFile((m_dir / "agent.log").string(), 10 * LINE_BYTES, std::nullopt,
                                     false, false),
                      0);
            // Run in a child: a blocked open must not hang the test.
            const pid_t child = ::fork();
            if (child == 0) {
                for (int i = 0; i < 40; ++i) {
                    log.log(fmt::format("line {:03}", i).c_str(), Log::LEVEL_INFO, 0);
                }
                ::_exit(0);
            }
            ASSERT_GT(child, 0);
            ASSERT_EQ(waitForChild(child), 0);

            // Every line is in a file of the "(1)" series, the planted slot left as it was.
            std::set<std::string> seen;
            for (int index = 0; index < 6; ++index) {
                const fs::path file = m_dir / fmt::format("agent_{}(1).{}.log", ::getpid(), index);
                if (file == laterSlot || !fs::is_regular_file(fs::symlink_status(file))) {
                    continue;
                }
                for (const std::string& line : readLines(file)) {
                    seen.insert(line.substr(line.size() - 3));
                }
            }
            EXPECT_EQ(seen.size(), 40u);
            EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(slot(0))));
            EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(laterSlot)));
            if (kind == Planted::LINK_TO_FILE) {
                EXPECT_EQ(readLines(elsewhere / "victim"), std::vector<std::string>{"victim"});
            }
            m_log.reset();
        }
    }
}

TEST_F(LogFileRotationTest, AgingAPlantedSeriesOfManySlotsTakesLinearTime)
{
    // One series of 20000 slots: looking up the newest file of the series once per file
    // would take 4e8 lookups.
    constexpr int SLOTS = 20000;
    for (int i = 0; i < SLOTS; ++i) {
        const fs::path path = m_dir / fmt::format("agent_4242.{}.log", i);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << path;
        ::close(fd);
    }
    backdate(m_dir / "agent_4242.0.log", 30);
    const pid_t child = ::fork();
    if (child == 0) {
        AgentLog& log = makeLog(false);
        const int status =
            log.setLogFile((m_dir / "agent.log").string(), 1 << 20, std::nullopt, true, false);
        ::_exit(status == 0 ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    ASSERT_EQ(waitForChild(child), 0) << "aging hung";
    // Young series stay whole but for the count limit's budget of 50 oldest files; the old
    // file of a young series is not deleted for its age.
    int left = 0;
    for (int i = 0; i < SLOTS; ++i) {
        left += fs::exists(m_dir / fmt::format("agent_4242.{}.log", i)) ? 1 : 0;
    }
    EXPECT_EQ(left, SLOTS - AgentLog::AGING_DELETE_BUDGET);
}

namespace {

// One byte through a pipe: a step of the parent and its forked child. False when none came
// within ten seconds (the other side hung or died).
bool awaitStep(int fd)
{
    struct pollfd ready {
        fd, POLLIN, 0
    };
    int count = 0;
    while ((count = ::poll(&ready, 1, 10000)) < 0 && errno == EINTR) {
    }
    char byte = 0;
    return count == 1 && ::read(fd, &byte, 1) == 1;
}

bool sendStep(int fd)
{
    const char byte = 's';
    return ::write(fd, &byte, 1) == 1;
}

// What a forking server's worker does after the fork when the server is told to run its
// workers as another user.
bool dropToWorkerUser()
{
    return ::setgroups(0, nullptr) == 0 && ::setgid(pathtest::kOtherUser) == 0 &&
           ::setuid(pathtest::kOtherUser) == 0;
}

// The messages (the text after the category) of every line of every file in the directory.
std::vector<std::string> messagesIn(const fs::path& dir)
{
    std::vector<std::string> messages;
    for (const auto& entry : fs::directory_iterator(dir)) {
        for (const std::string& line : readLines(entry.path())) {
            const std::size_t at = line.find("[native] ");
            messages.push_back(at == std::string::npos ? line : line.substr(at + 9));
        }
    }
    return messages;
}

struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { (void)::pipe2(fds, O_CLOEXEC); }
    ~Pipe()
    {
        for (const int fd : fds) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
};

} // namespace

// A root master's worker that switched to an unprivileged user may not open the files root
// makes for the next slots (root's, 0644, in root's directory). It goes on writing into the
// file it has, whether root rotated or the worker itself passed the size, and says so in that
// file once per change of slot, never once per line. Its shutdown line is written too.
TEST_F(LogFileRotationTest, AWorkerThatDroppedItsUserLogsOnWhenItCannotFollowTheRotation)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root: the child drops from root to nobody, as a forking server's "
                        "worker does after the fork";
    }
    constexpr int ROUNDS = 3;
    constexpr int LINES = 5;
    struct UmaskGuard {
        mode_t previous = ::umask(022);
        ~UmaskGuard() { ::umask(previous); }
    } umaskGuard;
    for (const bool workerFillsFirst : {false, true}) {
        SCOPED_TRACE(workerFillsFirst ? "the worker passes the size first" : "root rotates");
        const fs::path dir = m_dir / (workerFillsFirst ? "own" : "extern");
        ASSERT_TRUE(fs::create_directory(dir));
        ASSERT_EQ(::chmod(m_dir.c_str(), 0755), 0);
        ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
        AgentLog& log = makeLog(true);
        log.setFlags(AgentLog::FLAG_PROCESS_ID);
        auto& forkable = static_cast<util::ForkableLog&>(log);
        ASSERT_EQ(log.setLogFile((dir / "agent.log").string(), 10 * LINE_BYTES, std::nullopt, false,
                                 false),
                  0);
        log.log("master up", Log::LEVEL_INFO, 0);

        Pipe toChild;
        Pipe toParent;
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (!dropToWorkerUser()) {
                ::_exit(10);
            }
            log.log("worker up", Log::LEVEL_INFO, 0);
            if (workerFillsFirst) {
                for (int i = 0; i < 15; ++i) {
                    log.log(fmt::format("worker fills {:02}", i).c_str(), Log::LEVEL_INFO, 0);
                }
            }
            if (!sendStep(toParent.fds[1])) {
                ::_exit(11);
            }
            for (int round = 0; round < ROUNDS; ++round) {
                if (!awaitStep(toChild.fds[0])) {
                    ::_exit(12);
                }
                for (int i = 0; i < LINES; ++i) {
                    log.log(fmt::format("worker round {} line {}", round, i).c_str(),
                            Log::LEVEL_INFO, 0);
                }
                if (!sendStep(toParent.fds[1])) {
                    ::_exit(13);
                }
            }
            log.log("worker shutting down", Log::LEVEL_INFO, 0);
            ::_exit(0);
        }
        ASSERT_GT(pid, 0);
        testsupport::ChildGuard child(pid);
        ASSERT_TRUE(awaitStep(toParent.fds[0])) << "the worker did not start";
        // The worker could not make the next slot: everyone stays where it is.
        EXPECT_EQ(forkable.getSharedIndex(), 0);
        for (int round = 0; round < ROUNDS; ++round) {
            const int before = forkable.getSharedIndex();
            for (int i = 0; forkable.getSharedIndex() == before && i < 100; ++i) {
                log.log(fmt::format("master round {} line {:02}", round, i).c_str(),
                        Log::LEVEL_INFO, 0);
            }
            ASSERT_NE(forkable.getSharedIndex(), before);
            ASSERT_TRUE(sendStep(toChild.fds[1]));
            ASSERT_TRUE(awaitStep(toParent.fds[0])) << "round " << round;
        }
        ASSERT_EQ(child.exitCode(), 0);

        const std::vector<std::string> messages = messagesIn(dir);
        std::vector<std::string> expected{"worker up", "worker shutting down"};
        for (int round = 0; round < ROUNDS; ++round) {
            for (int i = 0; i < LINES; ++i) {
                expected.push_back(fmt::format("worker round {} line {}", round, i));
            }
        }
        for (int i = 0; workerFillsFirst && i < 15; ++i) {
            expected.push_back(fmt::format("worker fills {:02}", i));
        }
        for (const std::string& line : expected) {
            EXPECT_THAT(messages, ::testing::Contains(line));
        }
        // The worker's failure, in its own lines: one attempt, and one line, per change of slot
        // (and one for its own attempt to rotate), never one per line.
        const std::string worker = fmt::format(" [{}] ", pid);
        int failures = 0;
        for (const auto& entry : fs::directory_iterator(dir)) {
            for (const std::string& line : readLines(entry.path())) {
                failures += line.find(worker) != std::string::npos &&
                                    line.find("Unable to open log file") != std::string::npos
                                ? 1
                                : 0;
            }
        }
        EXPECT_EQ(failures, ROUNDS + (workerFillsFirst ? 1 : 0));
        // No file was made for the worker's sake: root's, and nobody else may write it.
        for (const auto& entry : fs::directory_iterator(dir)) {
            struct stat info {};
            ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
            EXPECT_EQ(info.st_uid, 0u) << entry.path();
            EXPECT_EQ(info.st_mode & 0022, 0u) << entry.path();
        }
        m_log.reset();
    }
}
