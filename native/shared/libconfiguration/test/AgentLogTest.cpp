#include <basics/thread/ThreadId.h>
#include <util/AgentLog.h>
#include <util/Environment.h>
#include <util/IllegalArgumentException.h>
#include <util/IllegalStateException.h>
#include <util/ManualClockProvider.h>
#include <util/RuntimeConfig.h>
#include <zq/log.h>

#include <ForkedChildren.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using util::AgentLog;
using util::Log;

// 2023-11-14 22:13:20.123456789 UTC
constexpr std::int64_t T0 = 1700000000123456789LL;

std::string threadIdText()
{
    const auto tid = static_cast<std::uint64_t>(basics::thread::gettid());
    return fmt::format("{:08x}", static_cast<std::uint32_t>((tid >> 32) ^ (tid & 0xffffffffU)));
}

std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Sets (or clears) the log's environment switches for one test and restores them.
class EnvironmentSwitches {
public:
    explicit EnvironmentSwitches(std::map<std::string, std::string> values)
    {
        for (const char* name : {"ZQ_INITIALLOGGING", "ZEMBO_INITIALLOGGING",
                                 "ZQ_ENABLE_LOG_PREFIX", "ZEMBO_ENABLE_LOG_PREFIX",
                                 "ZQ_LOG_REPEATED_MESSAGES", "ZEMBO_LOG_REPEATED_MESSAGES"}) {
            ::unsetenv(name);
        }
        for (const auto& [name, value] : values) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
        util::detail::resetEnvironmentForTesting();
    }
    ~EnvironmentSwitches()
    {
        for (const char* name : {"ZQ_INITIALLOGGING", "ZEMBO_INITIALLOGGING",
                                 "ZQ_ENABLE_LOG_PREFIX", "ZQ_LOG_REPEATED_MESSAGES"}) {
            ::unsetenv(name);
        }
        util::detail::resetEnvironmentForTesting();
    }
    EnvironmentSwitches(const EnvironmentSwitches&) = delete;
    EnvironmentSwitches& operator=(const EnvironmentSwitches&) = delete;
};

// Redirects the standard error descriptor into a temporary file while it lives; applySettings
// can only choose standard output or standard error as the console.
class StderrCapture {
public:
    StderrCapture() : m_file(std::tmpfile()), m_saved(::dup(STDERR_FILENO))
    {
        std::fflush(stderr);
        ::dup2(::fileno(m_file), STDERR_FILENO);
    }
    ~StderrCapture()
    {
        restore();
        std::fclose(m_file);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    std::string text()
    {
        restore();
        std::string result;
        std::rewind(m_file);
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, m_file)) > 0;) {
            result.append(buffer, n);
        }
        return result;
    }

private:
    void restore()
    {
        if (m_saved >= 0) {
            std::fflush(stderr);
            ::dup2(m_saved, STDERR_FILENO);
            ::close(m_saved);
            m_saved = -1;
        }
    }

    FILE* m_file;
    int m_saved;
};

// A log on a fixed clock writing its console into memory.
class AgentLogTest : public ::testing::Test {
protected:
    void SetUp() override { makeLog({}); }
    void TearDown() override
    {
        if (m_log) {
            m_log->resetClockProvider();
        }
        m_log.reset();
        if (m_console != nullptr) {
            std::fclose(m_console);
        }
        std::free(m_buffer);
    }

    void makeLog(std::map<std::string, std::string> env, bool registerListener = false)
    {
        if (m_log) {
            m_log->resetClockProvider();
        }
        m_log.reset();
        const EnvironmentSwitches switches(std::move(env));
        m_log = std::make_unique<AgentLog>(registerListener);
        m_log->setClockProvider(&m_clock);
        if (m_console == nullptr) {
            m_console = ::open_memstream(&m_buffer, &m_size);
        }
        m_log->initConsole(m_console);
        m_log->setConsoleLogLevel(Log::LEVEL_FINEST);
    }

    std::string console()
    {
        std::fflush(m_console);
        return std::string(m_buffer, m_size);
    }
    std::vector<std::string> consoleLines() { return splitLines(console()); }

    // The lines with time stamp and ids cut off: "<level> [<category>] <message>".
    std::vector<std::string> consoleTails()
    {
        std::vector<std::string> tails;
        for (const std::string& line : consoleLines()) {
            const std::string ids = " [" + threadIdText() + "] ";
            const auto at = line.find(ids);
            tails.push_back(at == std::string::npos ? line : line.substr(at + ids.size()));
        }
        return tails;
    }

    util::ManualClockProvider m_clock{T0};
    std::unique_ptr<AgentLog> m_log;
    FILE* m_console = nullptr;
    char* m_buffer = nullptr;
    std::size_t m_size = 0;
};

TEST_F(AgentLogTest, LineFormatFollowsTheFlags)
{
    const std::string tid = threadIdText();
    const std::string pid = std::to_string(::getpid());
    struct Case {
        int flags;
        std::string expected;
    };
    const Case cases[] = {
        {9, "2023-11-14 22:13:20.123 UTC [" + tid + "] info    [native] hello"},
        {14, "2023-11-14 22:13:20.123456 UTC [" + pid + "/" + tid + "] info    [native] hello"},
        {0, "2023-11-14 22:13:20 UTC info    [native] hello"},
        {4, "2023-11-14 22:13:20 UTC [" + pid + "] info    [native] hello"},
        {3, "2023-11-14 22:13:20.123456 UTC info    [native] hello"},
    };
    for (const Case& c : cases) {
        m_log->setFlags(c.flags);
        EXPECT_EQ(m_log->format("hello", Log::LEVEL_INFO, AgentLog::CATEGORY_NATIVE), c.expected)
            << "flags " << c.flags;
    }
}

TEST_F(AgentLogTest, LevelAndCategoryNames)
{
    m_log->setFlags(0);
    struct Case {
        int level;
        int category;
        const char* expected;
    };
    const Case cases[] = {
        {0, 1, "finest  [native] m"},      {5, 2, "warning [java  ] m"},
        {6, 7, "severe  [cloudevents] m"}, {7, 8, "debug   [pgid  ] m"},
        {4, 10, "info    [ruby  ] m"},     {4, 11, "info    [invalid] m"},
        {4, 42, "info    [invalid] m"},    {3, 9, "config  [python] m"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(m_log->format("m", c.level, c.category),
                  std::string("2023-11-14 22:13:20 UTC ") + c.expected);
    }
    // Category 0 becomes the default on its way through log(); a null text is no crash.
    m_log->log("m", Log::LEVEL_INFO, 0);
    m_log->log(nullptr, Log::LEVEL_INFO, 0);
    EXPECT_THAT(console(), ::testing::HasSubstr("info    [native] m\n"));
    EXPECT_THAT(console(), ::testing::HasSubstr("info    [native] (null)\n"));
}

TEST_F(AgentLogTest, TimesOutsideTheCalendarAreWrittenAsMicroseconds)
{
    m_log->setFlags(0);
    m_clock.setNanos(-1500);
    EXPECT_EQ(m_log->format("m", 4, 1), "-1us info    [native] m");
    m_clock.setNanos(-999);
    EXPECT_EQ(m_log->format("m", 4, 1), "1970-01-01 00:00:00 UTC info    [native] m");
    // Nanoseconds in 64 bits end in 2262, long before the calendar limit of the lines.
    m_clock.setNanos(std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(m_log->format("m", 4, 1), "2262-04-11 23:47:16 UTC info    [native] m");
}

TEST_F(AgentLogTest, LineBreaksBecomeContinuationLines)
{
    const char* message = "a\r\nb\n\nc\n\rd\r\re";
    m_log->setFlags(0);
    EXPECT_EQ(m_log->format(message, 4, 1),
              "2023-11-14 22:13:20 UTC info    [native] a\n b\n \n c\n d\n \n e");

    makeLog({{"ZQ_ENABLE_LOG_PREFIX", "true"}});
    m_log->setFlags(0);
    EXPECT_EQ(m_log->format("a\r\nb\n\nc", 4, 1),
              "QV 2023-11-14 22:13:20 UTC info    [native] a\nQV b\nQV \nQV c");

    // Only exactly "true" switches the prefix on.
    makeLog({{"ZQ_ENABLE_LOG_PREFIX", "TRUE"}});
    m_log->setFlags(0);
    EXPECT_EQ(m_log->format("a", 4, 1), "2023-11-14 22:13:20 UTC info    [native] a");
}

TEST_F(AgentLogTest, RepeatsAreFoldedIntoSummaries)
{
    struct Case {
        std::string name;
        std::vector<std::pair<int, std::string>> messages;
        std::vector<std::string> expected;
    };
    std::vector<Case> cases = {
        {"plural",
         {{4, "x"}, {4, "x"}, {4, "x"}, {4, "y"}},
         {"info    [native] x", "info    [native] ... last message repeated 2 times ...",
          "info    [native] y"}},
        {"singular",
         {{4, "x"}, {4, "x"}, {4, "y"}},
         {"info    [native] x", "info    [native] ... last message repeated 1 time ...",
          "info    [native] y"}},
        {"level is not compared; the summary has the run's level",
         {{5, "x"}, {4, "x"}, {4, "y"}},
         {"warning [native] x", "warning [native] ... last message repeated 1 time ...",
          "info    [native] y"}},
        {"debug is never folded and ends a run",
         {{4, "x"}, {4, "x"}, {7, "x"}, {7, "x"}, {4, "x"}},
         {"info    [native] x", "info    [native] ... last message repeated 1 time ...",
          "debug   [native] x", "debug   [native] x", "info    [native] x"}},
    };
    for (const Case& c : cases) {
        makeLog({});
        for (const auto& [level, text] : c.messages) {
            m_log->log(text.c_str(), level, 0);
        }
        EXPECT_EQ(consoleTails(), c.expected) << c.name;
        std::fclose(m_console);
        m_console = nullptr;
        std::free(m_buffer);
        m_buffer = nullptr;
    }
}

TEST_F(AgentLogTest, FoldingStopsAtItsCap)
{
    for (int i = 0; i < 102; ++i) {
        m_log->log("same", Log::LEVEL_INFO, 0);
    }
    m_log->log("other", Log::LEVEL_INFO, 0);
    EXPECT_EQ(consoleTails(),
              (std::vector<std::string>{"info    [native] same",
                                        "info    [native] ... last message repeated 100 times ...",
                                        "info    [native] same", "info    [native] other"}));
}

TEST_F(AgentLogTest, RepeatedMessagesSwitchKeepsEveryMessage)
{
    makeLog({{"ZQ_LOG_REPEATED_MESSAGES", "true"}});
    for (int i = 0; i < 3; ++i) {
        m_log->log("same", Log::LEVEL_INFO, 0);
    }
    EXPECT_EQ(consoleTails(), std::vector<std::string>(3, "info    [native] same"));
}

TEST_F(AgentLogTest, InitialLoggingSwitchOpensTheConsoleBeforeSettings)
{
    for (const auto& [value, level] : std::vector<std::pair<std::string, int>>{
             {"TRUE", Log::LEVEL_INFO}, {"true", Log::LEVEL_INFO}, {"yes", Log::LEVEL_NONE}}) {
        const EnvironmentSwitches switches({{"ZEMBO_INITIALLOGGING", value}});
        const AgentLog log(false);
        EXPECT_EQ(log.getConsoleLogLevel(), level) << value;
        EXPECT_EQ(log.getLevel(), Log::LEVEL_INFO);
    }
    const EnvironmentSwitches none({});
    EXPECT_EQ(AgentLog(false).getConsoleLogLevel(), Log::LEVEL_NONE);
}

TEST_F(AgentLogTest, HeldConsoleLinesAreBoundedAndReleasedBySettings)
{
    for (const int consoleLevel : {Log::LEVEL_WARNING, Log::LEVEL_SEVERE}) {
        makeLog({});
        m_log->setConsoleLogLevel(Log::LEVEL_NONE);
        m_log->holdMessagesUntilConfigured();
        for (int i = 0; i < 1002; ++i) {
            m_log->log(fmt::format("message {}", i).c_str(), Log::LEVEL_SEVERE, 0);
        }
        EXPECT_EQ(console(), "");
        util::LogSettings settings;
        settings.consoleLogLevel = consoleLevel;
        settings.fileLogLevel = Log::LEVEL_NONE;
        StderrCapture capture;
        m_log->applySettings(settings);
        EXPECT_TRUE(m_log->isConfigured());

        std::vector<std::string> lines;
        for (const std::string& line : splitLines(capture.text())) {
            lines.push_back(line.substr(line.find("] ") + 2));
        }
        ASSERT_GE(lines.size(), 1001u);
        EXPECT_EQ(lines[0], "severe  [native] message 0");
        EXPECT_EQ(lines[1000], "severe  [native] message 1000");
        if (consoleLevel == Log::LEVEL_WARNING) {
            ASSERT_EQ(lines.size(), 1002u);
            EXPECT_EQ(lines[1001], "warning [native] Maximum number of in-memory logs reached");
        } else {
            EXPECT_EQ(lines.size(), 1001u);
        }
        std::fclose(m_console);
        m_console = nullptr;
        std::free(m_buffer);
        m_buffer = nullptr;
    }
}

TEST_F(AgentLogTest, ConsoleAndClockPreconditions)
{
    EXPECT_THROW(m_log->initConsole(nullptr), util::IllegalArgumentException);
    EXPECT_THROW(m_log->setClockProvider(nullptr), util::IllegalArgumentException);
    m_log->disableConsole();
    try {
        m_log->initConsole(m_console);
        FAIL() << "no exception";
    } catch (const util::IllegalStateException& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("mConsoleValid"));
    }
    m_log->log("gone", Log::LEVEL_SEVERE, 0);
    EXPECT_EQ(console(), "");

    m_log->silence();
    EXPECT_FALSE(Log::isLoggable(m_log.get(), Log::LEVEL_DEBUG));
}

// A log whose format step fails.
class FailingLog : public AgentLog {
public:
    FailingLog() : AgentLog(false) {}
    std::string format(const char* message, int level, int category) override
    {
        if (std::string(message) == "boom") {
            throw std::runtime_error("format failed");
        }
        return AgentLog::format(message, level, category);
    }
};

TEST_F(AgentLogTest, FailuresOfAStepBecomeOneLineAndTheLogGoesOn)
{
    FailingLog log;
    log.setClockProvider(&m_clock);
    log.initConsole(m_console);
    log.setConsoleLogLevel(Log::LEVEL_INFO);
    log.setFlags(0);
    log.log("boom", Log::LEVEL_SEVERE, 0);
    log.log("fine", Log::LEVEL_INFO, 0);
    log.resetClockProvider();
    EXPECT_EQ(consoleLines(), (std::vector<std::string>{
                                  "2023-11-14 22:13:20 UTC format failed warning [native] boom",
                                  "2023-11-14 22:13:20 UTC info    [native] fine"}));
}

class AgentLogFileTest : public AgentLogTest {
protected:
    void SetUp() override
    {
        AgentLogTest::SetUp();
        std::string pattern = (fs::temp_directory_path() / "zq_agentlog_XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = fs::canonical(pattern);
    }
    void TearDown() override
    {
        AgentLogTest::TearDown();
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    static std::string read(const fs::path& path)
    {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string pidName(const std::string& suffix) const
    {
        return (m_dir / "sub" / ("agent_" + std::to_string(::getpid()) + suffix)).string();
    }

    fs::path m_dir;
};

TEST_F(AgentLogFileTest, HeldLinesReachTheFileWhenItOpens)
{
    m_log->setFlags(0);
    m_log->log("early info", Log::LEVEL_INFO, 0);
    m_log->log("early fine", Log::LEVEL_FINE, 0);
    m_log->log("early warning", Log::LEVEL_WARNING, 0);

    util::LogSettings settings;
    settings.consoleLogLevel = Log::LEVEL_NONE;
    settings.fileLogLevel = Log::LEVEL_INFO;
    settings.logFilePath = (m_dir / "sub" / "agent.log").string();
    settings.restrictFilePermissions = true;
    m_log->applySettings(settings);

    const std::string name = pidName(".0.log");
    EXPECT_EQ(m_log->getCurrentFileName(), name);
    m_log->log("after", Log::LEVEL_INFO, 0);
    // The fine line was below the file level when the file opened.
    EXPECT_EQ(read(name), "2023-11-14 22:13:20 UTC info    [native] early info\n"
                          "2023-11-14 22:13:20 UTC warning [native] early warning\n"
                          "2023-11-14 22:13:20 UTC info    [native] Updated logFileCount is: '5'\n"
                          "2023-11-14 22:13:20 UTC info    [native] after\n");
    struct stat info {};
    ASSERT_EQ(::stat(name.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(AgentLogFileTest, AnExistingFirstFileGetsACollisionSuffix)
{
    fs::create_directories(m_dir / "sub");
    std::ofstream(pidName(".0.log")) << "older\n";
    m_log->setLogFile((m_dir / "sub" / "agent.log").string(), 1 << 20, std::nullopt, false, false);
    m_log->log("new", Log::LEVEL_INFO, 0);
    EXPECT_EQ(m_log->getCurrentFileName(), pidName("(1).0.log"));
    EXPECT_EQ(read(pidName(".0.log")), "older\n");
    EXPECT_THAT(read(pidName("(1).0.log")), ::testing::EndsWith("[native] new\n"));
}

TEST_F(AgentLogFileTest, ALinkInPlaceOfTheFileIsNotFollowed)
{
    fs::create_directories(m_dir / "sub");
    const fs::path target = m_dir / "target";
    std::ofstream(target) << "keep\n";
    fs::create_symlink(target, pidName(".0.log"));
    m_log->setConsoleLogLevel(Log::LEVEL_NONE);
    m_log->setLogFile((m_dir / "sub" / "agent.log").string(), 1 << 20, std::nullopt, false, false);
    // The link counts as an existing file, so the log moves to a name of its own.
    m_log->log("new", Log::LEVEL_INFO, 0);
    EXPECT_EQ(read(target), "keep\n");
}

TEST_F(AgentLogFileTest, ADirectoryThatCannotBeMadeKeepsTheLinesHeld)
{
    std::ofstream(m_dir / "plain") << "not a directory\n";
    m_log->setFlags(0);
    m_log->log("waiting", Log::LEVEL_INFO, 0);
    EXPECT_NE(m_log->setLogFile((m_dir / "plain" / "sub" / "agent.log").string(), 1 << 20,
                                std::nullopt, false, false),
              0);
    m_log->log("still waiting", Log::LEVEL_INFO, 0);
    EXPECT_FALSE(fs::exists(m_dir / "plain" / "sub"));

    ASSERT_EQ(m_log->setLogFile((m_dir / "sub" / "agent.log").string(), 1 << 20, std::nullopt,
                                false, false),
              0);
    EXPECT_EQ(read(pidName(".0.log")), "2023-11-14 22:13:20 UTC info    [native] waiting\n"
                                       "2023-11-14 22:13:20 UTC info    [native] still waiting\n");
}

TEST_F(AgentLogFileTest, HeldFileLinesAreBounded)
{
    m_log->setConsoleLogLevel(Log::LEVEL_NONE);
    m_log->setFlags(0);
    for (int i = 0; i < 1005; ++i) {
        m_log->log(fmt::format("early {}", i).c_str(), Log::LEVEL_INFO, 0);
    }
    m_log->setLogFile((m_dir / "sub" / "agent.log").string(), 1 << 20, std::nullopt, false, false);
    const std::vector<std::string> lines = splitLines(read(pidName(".0.log")));
    ASSERT_EQ(lines.size(), 1002u);
    EXPECT_EQ(lines[1000], "2023-11-14 22:13:20 UTC info    [native] early 1000");
    EXPECT_EQ(lines[1001], "2023-11-14 22:13:20 UTC warning [native] Maximum number of in - "
                           "memory logs reached");
}

TEST_F(AgentLogFileTest, FileCountIsValidated)
{
    struct Step {
        int requested;
        int result;
    };
    for (const Step& step : {Step{3, 5}, Step{200, 100}}) {
        EXPECT_EQ(m_log->validateLogFileCount(step.requested), step.result);
    }
    m_log->setLogFileCount(10);
    EXPECT_EQ(m_log->validateLogFileCount(7), 10);
    EXPECT_EQ(m_log->validateLogFileCount(12), 12);
    const std::vector<std::string> tails = consoleTails();
    EXPECT_THAT(tails, ::testing::Contains(
                           "warning [native] logFileCount = '3' cannot be out of the range ['5', "
                           "'100']. logFileCount set the closest valid value: '5'"));
    EXPECT_THAT(tails, ::testing::Contains("info    [native] Updated logFileCount is: '10'"));
    EXPECT_THAT(tails, ::testing::Contains(
                           "info    [native] logFileCount = '10' value cannot be decreased in "
                           "runtime. The new logFileCount = '7' will be updated after restart"));
}

TEST_F(AgentLogFileTest, ManyThreadsWriteWholeLinesOnly)
{
    constexpr int THREADS = 8;
    constexpr int LINES = 300;
    m_log->setLogFile((m_dir / "sub" / "agent.log").string(), 1LL << 30, std::nullopt, false,
                      false);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < LINES; ++i) {
                // Distinct texts, so that nothing is folded; every other one spans two lines.
                const std::string text =
                    fmt::format("thread {} line {}{}", t, i, i % 2 == 0 ? "\nsecond part" : "");
                m_log->log(text.c_str(), Log::LEVEL_INFO, 0);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const std::regex whole(R"(2023-11-14 22:13:20\.123 UTC \[[0-9a-f]{8}\] info    \[native\] )"
                           R"(thread (\d) line (\d+))");
    for (const std::string& text : {console(), read(pidName(".0.log"))}) {
        const std::vector<std::string> lines = splitLines(text);
        std::vector<int> next(THREADS, 0);
        int count = 0;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            std::smatch match;
            if (lines[i].find("logFileCount") != std::string::npos) {
                continue;
            }
            ASSERT_TRUE(std::regex_match(lines[i], match, whole)) << lines[i];
            const int t = std::stoi(match[1]);
            const int n = std::stoi(match[2]);
            EXPECT_EQ(n, next[t]) << "lines of one thread keep their order";
            next[t] = n + 1;
            ++count;
            if (n % 2 == 0) {
                ASSERT_LT(i + 1, lines.size());
                EXPECT_EQ(lines[++i], " second part");
            }
        }
        EXPECT_EQ(count, THREADS * LINES);
    }
}

TEST_F(AgentLogTest, LowLevelMessagesArriveThroughTheListener)
{
    makeLog({}, true);
    m_log->setFlags(0);
    util::RuntimeConfig config;
    const auto& debug = config.registerBoolean("debugProcessGroupIdNative", false);
    m_log->setProcessGroupIdDebugFlag(debug);
    m_log->setFileLogLevel(Log::LEVEL_NONE);
    m_log->setConsoleLogLevel(Log::LEVEL_INFO);

    zq_log(ZQ_LOG_INFO, "info %d", 1);
    zq_log(ZQ_LOG_DEBUG, "debug while off");
    m_log->setConsoleLogLevel(Log::LEVEL_FINEST);
    zq_log(ZQ_LOG_DEBUG, "debug while off at finest");
    config.setBooleanDefaultPriority("debugProcessGroupIdNative", true);
    zq_log(ZQ_LOG_DEBUG, "debug while on");
    zq_log(9, "unknown level");
    m_log->setConsoleLogLevel(Log::LEVEL_SEVERE);
    zq_log(ZQ_LOG_WARNING, "warning below the threshold");
    m_log->detachProcessGroupIdLogListener();
    zq_log(ZQ_LOG_ERROR, "after detach");

    EXPECT_EQ(consoleTails(),
              (std::vector<std::string>{"2023-11-14 22:13:20 UTC info    [pgid  ] info 1",
                                        "2023-11-14 22:13:20 UTC debug   [pgid  ] debug while on",
                                        "2023-11-14 22:13:20 UTC severe  [pgid  ] unknown level"}));
}

TEST_F(AgentLogTest, LowLevelMessagesHideTheirSecrets)
{
    makeLog({}, true);
    m_log->setFlags(0);
    m_log->setFileLogLevel(Log::LEVEL_NONE);
    m_log->setConsoleLogLevel(Log::LEVEL_INFO);

    // What the process-group calculation logs of an invalid input: each argument as it is.
    zq_log(ZQ_LOG_ERROR, "commandLine[%i]: \"%s\"", 2, "Authorization: Bearer abc.def");
    zq_log(ZQ_LOG_ERROR, "commandLine[%i]: \"%s\"", 4, "--cookie session=s3cr3t");
    zq_log(ZQ_LOG_ERROR, "commandLine[%i]: \"%s\"", 5, "--password=hunter2");
    zq_log(ZQ_LOG_ERROR, "commandLine[%i]: \"%s\"", 6, "--workers=4");
    zq_log(ZQ_LOG_ERROR, "commandLine[%i]: \"%s\"", 7, "--keyboard");
    zq_log(ZQ_LOG_ERROR, "commandLine[%i]: \"%s\"", 8, "http://u:pw9@h/");
    m_log->detachProcessGroupIdLogListener();

    const std::vector<std::string> lines = consoleTails();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_THAT(lines[4], testing::EndsWith("commandLine[7]: \"--keyboard\""));
    EXPECT_THAT(lines[5], testing::EndsWith("commandLine[8]: \"http://<hidden>@h/\""));
    EXPECT_THAT(lines[0], testing::EndsWith("commandLine[2]: \"Authorization: <hidden>\""));
    for (const char* secret : {"abc.def", "s3cr3t", "hunter2", "pw9"}) {
        for (const std::string& line : lines) {
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
    }
    EXPECT_NE(lines[3].find("--workers=4"), std::string::npos) << lines[3];
}

TEST_F(AgentLogTest, AForkWhileOtherThreadsLogLeavesTheChildAWorkingLog)
{
    // Every call takes the mutex whatever the levels; nothing needs to pile up in memory.
    m_log->setConsoleLogLevel(Log::LEVEL_NONE);
    m_log->setFileLogLevel(Log::LEVEL_NONE);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    // The lines are made before the threads start: the sanitizer's allocator has no fork
    // handlers of its own, so a thread allocating at the fork could hang the child in malloc,
    // which is not what this test is about.
    std::vector<std::string> lines;
    for (int t = 0; t < 4; ++t) {
        lines.push_back(fmt::format("thread {} line", t));
    }
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, &lines, t, &stop] {
            while (!stop.load()) {
                m_log->log(lines[t].c_str(), Log::LEVEL_INFO, 0);
            }
        });
    }
    m_log->setFlags(14);
    for (int round = 0; round < 10; ++round) {
        const pid_t child = ::fork();
        if (child == 0) {
            // Hangs here when the fork caught another thread inside the log.
            m_log->log("child", Log::LEVEL_INFO, 0);
            const std::string ids = " [" + std::to_string(::getpid()) + "/" + threadIdText() + "] ";
            ::_exit(m_log->format("x", 4, 1).find(ids) != std::string::npos ? 0 : 3);
        }
        ASSERT_GT(child, 0);
        int status = 0;
        // Two minutes: a hang is for good, and a child of a large sanitized process may take
        // seconds to end on a loaded machine.
        if (!testsupport::reaped(child, status)) {
            ADD_FAILURE() << "the child hung in round " << round;
            break;
        }
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's line has the parent's ids";
    }
    stop = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
}

bool acceptNothing(unsigned int, void*)
{
    return false;
}

void writeNothing(unsigned int, const char*, void*) {}

TEST_F(AgentLogTest, AFullListenerTableIsReportedAndTheLogWorksWithoutIt)
{
    std::vector<int> taken;
    for (int id; (id = zq_log_addListener(&acceptNothing, &writeNothing, nullptr)) != 0;) {
        taken.push_back(id);
    }
    std::string text;
    bool registered = true;
    {
        const EnvironmentSwitches switches(
            std::map<std::string, std::string>{{"ZQ_INITIALLOGGING", "true"}});
        StderrCapture capture;
        AgentLog log(false);
        log.setFlags(0);
        registered = log.registerProcessGroupIdLogListener();
        text = capture.text();
    }
    for (const int id : taken) {
        zq_log_removeListener(id);
    }
    EXPECT_FALSE(registered);
    EXPECT_THAT(text, ::testing::HasSubstr("UTC warning [native] AgentLog: could not create "
                                           "zarudazuzidavazir log listener.\n"));
}

TEST_F(AgentLogTest, DisabledLevelsAreNeitherFormattedNorWritten)
{
    m_log->setConsoleLogLevel(Log::LEVEL_WARNING);
    m_log->setFileLogLevel(Log::LEVEL_SEVERE);
    EXPECT_EQ(m_log->getLevel(), Log::LEVEL_WARNING);
    Log::logPrintf(m_log.get(), Log::LEVEL_INFO, "%s", "dropped");
    Log::logPrintf(m_log.get(), Log::LEVEL_WARNING, "%s", "kept");
    EXPECT_EQ(consoleTails(), (std::vector<std::string>{"warning [native] kept"}));
}

} // namespace
