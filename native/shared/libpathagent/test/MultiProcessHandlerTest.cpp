// The multi-process handler: what its construction leaves, its log, and the processes it makes
// (watchdog and companion) with real forks. Every wait is bounded; a forked process that is
// still there at the end is killed and reaped (the test process is a child subreaper, so that
// the daemonised watchdog and companion stay its to reap).

#include <agent/PathAgent.h>
#include <agent/multiprocess/CommandFrame.h>
#include <agent/multiprocess/IRevisionHandler.h>
#include <agent/multiprocess/MphLogger.h>
#include <agent/multiprocess/MultiProcessHandler.h>
#include <agent/multiprocess/SharedMemoryManager.h>
#include <util/IllegalArgumentException.h>
#include <util/RuntimeConfig.h>

#include "CommandTransportTestSupport.h"
#include "PathAgentTestSupport.h"

#include <ForkedChildren.h>
#include <LogTestSupport.h>
#include <PathTestSupport.h>
#include <monitoringserver/TestMonitoringServer.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace multiprocesshandlertest {

using agent::ProcessType;
using agent::multiprocess::MultiProcessHandler;
using namespace std::chrono_literals;

using transporttest::eventually;

/// One record from the pipe within the time; false on time-out, end of file or a short read.
template <typename T>
bool readWithin(int fd, T& record, std::chrono::milliseconds timeout)
{
    pollfd ready{fd, POLLIN, 0};
    return ::poll(&ready, 1, static_cast<int>(timeout.count())) == 1 &&
           ::read(fd, &record, sizeof record) == static_cast<ssize_t>(sizeof record);
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

/// The pids in the lines of the text that contain `part` and "pid(<n>)".
std::vector<int> pidsOfLines(const std::string& text, const std::string& part)
{
    std::vector<int> pids;
    std::istringstream lines(text);
    const std::regex pid(R"(pid\((\d+)\))");
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (line.find(part) != std::string::npos && std::regex_search(line, match, pid)) {
            pids.push_back(std::stoi(match[1]));
        }
    }
    return pids;
}

class MultiProcessHandlerTest : public ::testing::Test, public pathagenttest::PathAgentFixture {
protected:
    /// A path agent of a forking server in the watchdog mode, unless the settings say otherwise.
    std::unique_ptr<pathagenttest::TestPathAgent>
    makeForkingAgent(const std::function<void(agent::AgentSettings&)>& adjustSettings = {},
                     const std::function<void(util::RuntimeConfig&)>& properties = {},
                     const std::string& server = {})
    {
        return makePathAgent({.standaloneResult = true,
                              .server = server,
                              .adjust =
                                  [&](agent::Configuration& configuration) {
                                      configuration.detectedPaths.dataStoragePath =
                                          scratch.path().string();
                                      configuration.enableHostnameResolution = false;
                                      if (properties) {
                                          properties(*configuration.getRuntimeConfig());
                                      }
                                  },
                              .adjustSettings =
                                  [&](agent::AgentSettings& settings) {
                                      settings.useCompanionWorker = true;
                                      settings.forkCompanion = true;
                                      if (adjustSettings) {
                                          adjustSettings(settings);
                                      }
                                  }});
    }

    static void setBoolean(util::RuntimeConfig& config, const char* name, bool value)
    {
        config.setBoolean(name, value, util::RuntimeConfig::PRIORITY_OPTION, false);
    }

    pathtest::ScratchDirectory scratch;
};

TEST_F(MultiProcessHandlerTest, AFreshHandlerMakesAMasterWithoutSharedObjectsOrPeers)
{
    auto agent = makeForkingAgent();
    ASSERT_NE(nullptr, agent->getSharedMemoryManager());
    MultiProcessHandler handler(agent.get());

    EXPECT_EQ(ProcessType::MASTER, agent->getProcessType());
    EXPECT_EQ(nullptr, handler.getSharedTagIdProvider());
    EXPECT_EQ("Master                   |", handler.roleBanner());
    EXPECT_EQ("pid(" + std::to_string(::getpid()) + ") processType(MASTER)",
              handler.describeProcess());
    EXPECT_FALSE(handler.usesMessageQueue());
    // No watchdog was forked: nothing to wait for, and this is no companion.
    EXPECT_FALSE(handler.waitForCompanionInitialization(10));
    EXPECT_FALSE(handler.idle());
    // Nothing shared yet: the records take a store and never report a change.
    EXPECT_TRUE(handler.storeRuntimeConfiguration(3, R"({"a":1})"));
    ASSERT_NE(nullptr, handler.getRevisionHandler());
    EXPECT_FALSE(handler.getRevisionHandler()->hasRuntimeConfigurationChanged(0));
    // Content without a worker's command queue goes nowhere, and that is no error.
    EXPECT_FALSE(handler.sendSerializedContent(agent::ContentDomain{}, 7, "item").isError());

    const std::regex name("wor_comp_[qpzry9x8gf2tvdw0s3jn54khce6mua7l]{25}");
    EXPECT_TRUE(std::regex_match(handler.getCommunicationName(), name))
        << handler.getCommunicationName();
    MultiProcessHandler second(agent.get());
    EXPECT_NE(handler.getCommunicationName(), second.getCommunicationName());
}

TEST_F(MultiProcessHandlerTest, ConstructionRefusesAMissingAgentAndOneWithoutTheServerProtocol)
{
    try {
        MultiProcessHandler handler(nullptr);
        FAIL() << "a handler without agent";
    } catch (const util::IllegalArgumentException& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("agent != nullptr"));
    }
    auto spans = makePathAgent({.serverProtocol = false});
    EXPECT_ANY_THROW(MultiProcessHandler handler(spans.get()));
    EXPECT_EQ(ProcessType::DEFAULT, spans->getProcessType());
}

TEST(MultiProcessHandlerName, IsBuiltFromTwoWordsFiveBitsAtATime)
{
    const std::string q(24, 'q');
    struct Case {
        std::uint64_t first;
        std::uint64_t second;
        std::string expected;
    };
    const Case cases[] = {
        {0, 0, "wor_comp_" + q + "q"},
        // Low five bits alternate; the last character mixes both words.
        {1, 2, "wor_comp_pz" + std::string(22, 'q') + "p"},
        // The 13th group of five bits is shifted out: only 60 bits of each word are used.
        {31ULL << 60, 0, "wor_comp_" + q + "q"},
        {~0ULL, ~0ULL, "wor_comp_" + std::string(25, 'l')},
        // Character 24: ((second << 4) | first) & 31.
        {0, 1, "wor_comp_qp" + std::string(22, 'q') + "s"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, MultiProcessHandler::makeCommunicationName(c.first, c.second))
            << c.first << " " << c.second;
    }
}

TEST_F(MultiProcessHandlerTest, TheTransportIsChosenOnceAtConstruction)
{
    auto agent = makeForkingAgent({}, [](util::RuntimeConfig& config) {
        setBoolean(config, "debugDisableCompanionWorkerSocketCommunicationNative", true);
    });
    {
        MultiProcessHandler handler(agent.get());
        EXPECT_TRUE(handler.usesMessageQueue());
        setBoolean(agent->getRuntimeConfig(),
                   "debugDisableCompanionWorkerSocketCommunicationNative", false);
        EXPECT_TRUE(handler.usesMessageQueue());
    }
    // The queue's name would outlive the test otherwise: a MASTER leaves it to the watchdog.
    agent->getSharedMemoryManager()->remove();
}

/// Keeps the lines it is given.
class LinesLog final : public util::Log {
public:
    LinesLog() : util::Log(LEVEL_FINE) {}
    void log(const char* message, int /*level*/, int /*category*/) override
    {
        lines.emplace_back(message);
    }
    std::vector<std::string> lines;
};

TEST_F(MultiProcessHandlerTest, LoggerLinesCarryTheWritersPidAndCurrentRole)
{
    LinesLog target;
    auto agent = makeForkingAgent();
    agent->setProcessType(ProcessType::MASTER);
    agent::multiprocess::MphLogger logger(agent.get(), &target);
    EXPECT_EQ(util::Log::LEVEL_FINE, logger.getLevel());
    logger.log("before", util::Log::LEVEL_INFO, 0);

    // A line written in a child shows the child: its pid and the role it has by then.
    int pipeFds[2];
    ASSERT_EQ(0, ::pipe(pipeFds));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipeFds[0]);
        agent->setProcessType(ProcessType::WORKER);
        logger.log("after", util::Log::LEVEL_INFO, 0);
        const std::string& line = target.lines.back();
        const bool written =
            ::write(pipeFds[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
        ::_exit(written ? 0 : 1);
    }
    testsupport::ChildGuard guard(child);
    ::close(pipeFds[1]);
    std::string fromChild;
    char buffer[256];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
        fromChild.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    EXPECT_EQ(0, guard.exitCode());

    agent::multiprocess::MphLogger orphan(nullptr, &target);
    orphan.log("alone", util::Log::LEVEL_INFO, 0);

    const std::string self = std::to_string(::getpid());
    ASSERT_EQ(2U, target.lines.size());
    EXPECT_EQ("before pid(" + self + ") processType(MASTER)", target.lines[0]);
    EXPECT_EQ("after pid(" + std::to_string(child) + ") processType(WORKER)", fromChild);
    EXPECT_EQ("alone pid(" + self + ") processType(null)", target.lines[1]);
}

TEST_F(MultiProcessHandlerTest, LoggerNamesTheProcessOnceWhenTheMessageAlreadyDoes)
{
    logtest::RecordingLog target(util::Log::LEVEL_FINEST);
    auto agent = makeForkingAgent();
    MultiProcessHandler handler(agent.get());
    agent::multiprocess::MphLogger logger(agent.get(), &target);
    const std::string self = handler.describeProcess();
    struct Case {
        std::string message;
        std::string expected;
    };
    const Case cases[] = {
        // The handler's debug lines end with its own description of the process.
        {"MultiProcessHandler: Initialize Worker. " + self,
         "MultiProcessHandler: Initialize Worker. " + self},
        {self, self},
        {"plain", "plain " + self},
        {"", " " + self},
        // Another process's description (one made before a fork) is no substitute.
        {"made by pid(1) processType(MASTER)", "made by pid(1) processType(MASTER) " + self},
        {"made as " + self + " earlier", "made as " + self + " earlier " + self},
    };
    for (const Case& c : cases) {
        target.clear();
        logger.log(c.message.c_str(), util::Log::LEVEL_DEBUG, 0);
        ASSERT_EQ(1U, target.lines().size()) << c.message;
        EXPECT_EQ(c.expected, target.lines()[0].text);
        EXPECT_EQ(util::Log::LEVEL_DEBUG, target.lines()[0].level);
    }
    // The role is part of the text: after a change the old description is no longer this one.
    agent->setProcessType(ProcessType::WORKER);
    target.clear();
    logger.log(("line " + self).c_str(), util::Log::LEVEL_INFO, 0);
    EXPECT_EQ("line " + self + " " + handler.describeProcess(), target.lines().at(0).text);
}

/// What a direct-mode companion made in place finds after initialize, as bits of its exit code.
enum DetachFault {
    ROLE = 1,
    STDIO_CLOSED = 2,
    STDOUT_NOT_AS_ASKED = 4,
    NEW_FILE_GOT_STDIO = 8,
    LISTENER_KEPT = 16,
    OTHER_SOCKET_CLOSED = 32,
    THREW = 64,
};

bool isDevNull(int fd)
{
    struct stat own {};
    struct stat null {};
    return ::fstat(fd, &own) == 0 && ::stat("/dev/null", &null) == 0 && S_ISCHR(own.st_mode) &&
           own.st_rdev == null.st_rdev;
}

int listeningSocket()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 1) != 0) {
        return -1;
    }
    return fd;
}

TEST_F(MultiProcessHandlerTest, DetachingPointsStandardDescriptorsAtDevNullInsteadOfFreeingThem)
{
    // With the descriptors closed, the next open() would get 0, 1 or 2, and a stray write to
    // standard output would land in that file or connection.
    for (const bool leaveStdout : {false, true}) {
        SCOPED_TRACE(leaveStdout);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int faults = 0;
            try {
                // Standard output as the host left it: a pipe, which is never /dev/null.
                int out[2];
                if (::pipe(out) != 0 || ::dup2(out[1], STDOUT_FILENO) < 0) {
                    ::_exit(THREW);
                }
                const int listener = listeningSocket();
                const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                auto agent = makeForkingAgent(
                    [](agent::AgentSettings& settings) {
                        settings.directCompanion = true;
                        settings.forkCompanion = false;
                    },
                    [leaveStdout](util::RuntimeConfig& config) {
                        setBoolean(config, "debugCompanionLeaveStdoutOpen", leaveStdout);
                    });
                MultiProcessHandler handler(agent.get());
                handler.initialize();
                faults |= agent->getProcessType() == ProcessType::COMPANION ? 0 : ROLE;
                for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
                    faults |= ::fcntl(fd, F_GETFD) < 0 ? STDIO_CLOSED : 0;
                }
                faults |= isDevNull(STDERR_FILENO) && isDevNull(STDIN_FILENO) ? 0 : STDIO_CLOSED;
                faults |= isDevNull(STDOUT_FILENO) != leaveStdout ? 0 : STDOUT_NOT_AS_ASKED;
                // Before anything new is opened: that would take the listener's number.
                faults |= listener >= 0 && ::fcntl(listener, F_GETFD) < 0 ? 0 : LISTENER_KEPT;
                faults |= other >= 0 && ::fcntl(other, F_GETFD) >= 0 ? 0 : OTHER_SOCKET_CLOSED;
                const int file = ::open((scratch.path() / "after").c_str(),
                                        O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
                faults |= file > STDERR_FILENO ? 0 : NEW_FILE_GOT_STDIO;
                agent->getSharedMemoryManager()->remove();
            } catch (...) {
                faults |= THREW;
            }
            ::_exit(faults);
        }
        testsupport::ChildGuard guard(child);
        EXPECT_EQ(0, guard.exitCode(30s));
    }
}

/// The server's first process in the watchdog mode, run in a child of the test: it creates the
/// agent, whose initialisation forks the watchdog, which forks the companion. The companion's
/// copy of this code goes into its idle wait and never comes back; the master reports to the
/// test through `report` and then waits for the test's word on `control` before it exits.
struct MasterReport {
    char firstWait = 0;  // 'T' when the wait ended on the watchdog's ping
    char secondWait = 0; // the same after the test killed the companion
    pid_t watchdog = -1;
};

constexpr const char* FRESH_PROCESS_VARIABLE = "ZQ_MULTIPROCESS_TEST_FRESH";

/// Runs this test alone in a new process of the test binary and gives its exit code. A master
/// forked from a test process that earlier tests left with threads may inherit a lock one of
/// them held at the fork; the server's own master starts from a fresh process.
int runInFreshProcess(const char* test)
{
    const pid_t child = ::fork();
    if (child == 0) {
        ::setenv(FRESH_PROCESS_VARIABLE, "1", 1);
        const std::string filter = std::string("--gtest_filter=") + test;
        ::execl("/proc/self/exe", "pathagent_tests", filter.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return child < 0 ? -1 : testsupport::exitCodeOf(child, 180s);
}

TEST_F(MultiProcessHandlerTest, WatchdogStartsSupervisesAndOutlivesTheCompanion)
{
    if (::getenv(FRESH_PROCESS_VARIABLE) == nullptr) {
        EXPECT_EQ(0,
                  runInFreshProcess(
                      "MultiProcessHandlerTest.WatchdogStartsSupervisesAndOutlivesTheCompanion"));
        return;
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    const std::string logPath = (scratch.path() / "processes.log").string();
    const int logFd = ::open(logPath.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(logFd, 0);
    int report[2];
    int control[2];
    ASSERT_EQ(0, ::pipe2(report, O_CLOEXEC));
    ASSERT_EQ(0, ::pipe2(control, O_CLOEXEC));

    const pid_t master = ::fork();
    ASSERT_GE(master, 0);
    if (master == 0) {
        ::close(report[0]);
        ::close(control[1]);
        // Forked before the server's threads exist: nothing they lock can be inherited held.
        std::string url;
        for (char c = 0; readWithin(control[0], c, 30s) && c != '\n';) {
            url.push_back(c);
        }
        log->alsoAppendTo(logFd);
        auto agent = makeForkingAgent(
            {},
            [](util::RuntimeConfig& config) {
                setBoolean(config, "debugLogCompanionWorkerLifecycleNative", true);
                // The queue's name in /dev/shm shows that the watchdog removes what it shares.
                setBoolean(config, "debugDisableCompanionWorkerSocketCommunicationNative", true);
                // One watchdog pass: how soon a killed companion is made again.
                config.setInteger("optionCompanionRecreationTimeoutNative", 300,
                                  util::RuntimeConfig::PRIORITY_OPTION, false);
            },
            url);
        agent->initialize();
        if (agent->getProcessType() == ProcessType::COMPANION) {
            agent->postInitialize(); // ends the process once the watchdog says so
            ::_exit(90);
        }
        auto* handler = agent->getMultiProcessHandler();
        if (handler == nullptr) {
            ::_exit(91);
        }
        MasterReport result;
        try {
            result.firstWait = handler->waitForCompanionInitialization(20'000) ? 'T' : 'F';
        } catch (...) {
            result.firstWait = 'X';
        }
        std::ifstream children("/proc/self/task/" + std::to_string(::getpid()) + "/children");
        children >> result.watchdog;
        (void)!::write(report[1], &result, sizeof result);
        // The test kills the companion now; the watchdog's next pass makes another one.
        try {
            result.secondWait = handler->waitForCompanionInitialization(20'000) ? 'T' : 'F';
        } catch (...) {
            result.secondWait = 'X';
        }
        (void)!::write(report[1], &result, sizeof result);
        char word = 0;
        (void)!::read(control[0], &word, 1);
        // Gone without a word to the watchdog: it notices the closed link.
        ::_exit(0);
    }
    testsupport::ChildGuard masterGuard(master);
    ::close(report[1]);
    ::close(control[0]);
    ::close(logFd);
    testserver::TestMonitoringServer server;
    server.route(testserver::COMMUNICATION_PATH, [](const testserver::RecordedRequest& request) {
        return testserver::Reply::answersWith(request, testserver::clusterAnswer);
    });
    const std::string url = server.url(testserver::COMMUNICATION_PATH) + "\n";
    ASSERT_EQ(static_cast<ssize_t>(url.size()), ::write(control[1], url.data(), url.size()));

    MasterReport first;
    ASSERT_TRUE(readWithin(report[0], first, 60s)) << readFile(logPath);
    EXPECT_EQ('T', first.firstWait);
    ASSERT_GT(first.watchdog, 0);
    testsupport::ChildGuard watchdogGuard(first.watchdog);
    const std::vector<int> companions =
        pidsOfLines(readFile(logPath), "MultiProcessHandler: Initialize Companion.");
    ASSERT_EQ(1U, companions.size()) << readFile(logPath);
    const pid_t companion = companions[0];
    EXPECT_NE(companion, master);
    EXPECT_NE(companion, first.watchdog);
    // Only the companion talks to the server: the master has no dispatcher at all.
    EXPECT_TRUE(eventually([&] { return !server.requests().empty(); }, 10s));

    ASSERT_EQ(0, ::kill(companion, SIGKILL));
    MasterReport second;
    ASSERT_TRUE(readWithin(report[0], second, 60s)) << readFile(logPath);
    EXPECT_EQ('T', second.secondWait);
    const std::string afterKill = readFile(logPath);
    EXPECT_THAT(afterKill, ::testing::HasSubstr("companion has ended. Recreating"));
    EXPECT_THAT(afterKill, ::testing::HasSubstr("Companion has initialized. Pinging Master."));
    const std::vector<int> again =
        pidsOfLines(afterKill, "MultiProcessHandler: Initialize Companion.");
    ASSERT_EQ(2U, again.size()) << afterKill;
    const pid_t secondCompanion = again[1];
    EXPECT_NE(companion, secondCompanion);

    // The master goes; the watchdog stops the companion, removes the shared names and ends.
    const std::string queueName = "/dev/shm/sorbanix_" + std::to_string(master) + "_mq";
    EXPECT_EQ(0, ::access(queueName.c_str(), F_OK)) << queueName;
    (void)!::write(control[1], "x", 1);
    EXPECT_EQ(0, masterGuard.exitCode(10s));
    EXPECT_EQ(0, watchdogGuard.exitCode(30s)) << readFile(logPath);
    const std::string end = readFile(logPath);
    EXPECT_THAT(end, ::testing::HasSubstr("Master has gone down, stopping the companion"));
    EXPECT_THAT(end, ::testing::HasSubstr("shutdown of business logic complete"));
    EXPECT_THAT(end, ::testing::HasSubstr("Shutdown complete, exiting Watchdog."));
    EXPECT_NE(0, ::kill(secondCompanion, 0)) << "the companion outlived its watchdog";
    EXPECT_NE(0, ::access(queueName.c_str(), F_OK));
    // A companion the watchdog did not reap came to this process (the subreaper) when the
    // watchdog ended.
    (void)testsupport::waitForChild(companion, 2s);
    ::close(report[0]);
    ::close(control[1]);
}

/// A handler whose companion finds no fresh socket name: every name it draws is the one held.
class NoFreshNameHandler final : public MultiProcessHandler {
public:
    using MultiProcessHandler::MultiProcessHandler;
    std::string drawCommunicationName() override { return getCommunicationName(); }
};

/// The number of lines of the text that contain `part`.
std::size_t linesWith(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        n += line.find(part) != std::string::npos ? 1 : 0;
    }
    return n;
}

// A companion that cannot listen for the workers (the master holds its socket name and no
// fresh one binds) ends without telling the watchdog it is ready, so the master is never told
// so; the watchdog warns once, however often it makes the companion again, and every process
// still ends by itself.
TEST_F(MultiProcessHandlerTest, ACompanionThatCannotListenEndsUnreportedWithOneWarning)
{
    if (::getenv(FRESH_PROCESS_VARIABLE) == nullptr) {
        EXPECT_EQ(0, runInFreshProcess("MultiProcessHandlerTest."
                                       "ACompanionThatCannotListenEndsUnreportedWithOneWarning"));
        return;
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    const std::string logPath = (scratch.path() / "processes.log").string();
    const int logFd = ::open(logPath.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(logFd, 0);
    int report[2];
    int control[2];
    int outcomes[2]; // one byte from each companion: what its initialisation answered
    ASSERT_EQ(0, ::pipe2(report, O_CLOEXEC));
    ASSERT_EQ(0, ::pipe2(control, O_CLOEXEC));
    ASSERT_EQ(0, ::pipe2(outcomes, O_CLOEXEC));

    const pid_t master = ::fork();
    ASSERT_GE(master, 0);
    if (master == 0) {
        ::close(report[0]);
        ::close(control[1]);
        ::close(outcomes[0]);
        std::string url;
        for (char c = 0; readWithin(control[0], c, 30s) && c != '\n';) {
            url.push_back(c);
        }
        log->alsoAppendTo(logFd);
        auto agent = makeForkingAgent(
            {},
            [](util::RuntimeConfig& config) {
                setBoolean(config, "debugLogCompanionWorkerLifecycleNative", true);
                config.setInteger("optionCompanionRecreationTimeoutNative", 300,
                                  util::RuntimeConfig::PRIORITY_OPTION, false);
            },
            url);
        auto owned = std::make_unique<NoFreshNameHandler>(agent.get());
        MultiProcessHandler* handler = owned.get();
        // Held by the master for the whole case (the watchdog closes its copy).
        const int holder = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un address =
            agent::multiprocess::abstractSocketAddress(handler->getCommunicationName());
        if (::bind(holder, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(holder, 4) != 0) {
            ::_exit(92);
        }
        agent->setMultiProcessHandler(std::move(owned));
        const bool initialized = agent->initialize();
        if (agent->getProcessType() == ProcessType::COMPANION) {
            (void)!::write(outcomes[1], initialized ? "T" : "F", 1);
            agent->postInitialize(); // a companion whose start failed ends here
            ::_exit(90);
        }
        ::close(outcomes[1]);
        MasterReport result;
        try {
            result.firstWait = handler->waitForCompanionInitialization(3'000) ? 'T' : 'F';
        } catch (...) {
            result.firstWait = 'X';
        }
        std::ifstream children("/proc/self/task/" + std::to_string(::getpid()) + "/children");
        children >> result.watchdog;
        (void)!::write(report[1], &result, sizeof result);
        char word = 0;
        (void)!::read(control[0], &word, 1);
        ::_exit(0);
    }
    testsupport::ChildGuard masterGuard(master);
    ::close(report[1]);
    ::close(control[0]);
    ::close(outcomes[1]);
    ::close(logFd);
    testserver::TestMonitoringServer server;
    server.route(testserver::COMMUNICATION_PATH, [](const testserver::RecordedRequest& request) {
        return testserver::Reply::answersWith(request, testserver::clusterAnswer);
    });
    const std::string url = server.url(testserver::COMMUNICATION_PATH) + "\n";
    ASSERT_EQ(static_cast<ssize_t>(url.size()), ::write(control[1], url.data(), url.size()));

    MasterReport first;
    ASSERT_TRUE(readWithin(report[0], first, 60s)) << readFile(logPath);
    EXPECT_EQ('F', first.firstWait) << readFile(logPath);
    ASSERT_GT(first.watchdog, 0);
    testsupport::ChildGuard watchdogGuard(first.watchdog);
    // Three companions made and failed: the first and two of the watchdog's passes.
    constexpr const char* FAILED_LINE = "Companion cannot receive the workers' commands and ends";
    constexpr const char* BANNER_COMPANION = "               Companion |";
    EXPECT_TRUE(eventually([&] { return linesWith(readFile(logPath), FAILED_LINE) >= 3; }, 60s))
        << readFile(logPath);
    std::string answers;
    for (char c = 0; answers.size() < 3 && readWithin(outcomes[0], c, 10s);) {
        answers.push_back(c);
    }
    EXPECT_EQ("FFF", answers) << "the companions' initialisation answered success";
    const std::string text = readFile(logPath);
    EXPECT_EQ(1U, linesWith(text, "failed to start: it ended before it was ready")) << text;
    // Each companion says what failed; the ones the watchdog made again, at debug.
    EXPECT_EQ(1U, linesWith(text, std::to_string(util::Log::LEVEL_SEVERE) + " " +
                                      BANNER_COMPANION + " " + FAILED_LINE))
        << text;
    EXPECT_EQ(0U, linesWith(text, "Pinging Master")) << text;
    EXPECT_EQ(0U, linesWith(text, "Companion initialized.")) << text;

    (void)!::write(control[1], "x", 1);
    EXPECT_EQ(0, masterGuard.exitCode(10s));
    EXPECT_EQ(0, watchdogGuard.exitCode(30s)) << readFile(logPath);
    EXPECT_THAT(readFile(logPath), ::testing::HasSubstr("Shutdown complete, exiting Watchdog."));
    ::close(report[0]);
    ::close(control[1]);
    ::close(outcomes[0]);
}

} // namespace multiprocesshandlertest
