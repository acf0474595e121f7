#include <agent/WarnWhenOnNetwork.h>

#include <util/AprInitializer.h>
#include <util/thread/AgentThread.h>

#include <AgentLogTestSupport.h>
#include <ForkedChildren.h>
#include <PathTestSupport.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace warnwhenonnetworktest {

using namespace std::chrono_literals;

constexpr const char* LOCAL_LINE = "Agent, storage, or log path are not on a network drive";
constexpr const char* WATCH_LINE = "Still checking if the agent, storage, or log path is on a "
                                   "network drive. This may indicate an NFS problem.";

/// Reports the paths in the set as network file systems, every other one as local.
agent::WarnWhenOnNetwork::DiskTypeQuery networkPaths(std::set<std::string> network)
{
    return [network](const std::string& path, bool& local) {
        local = network.count(path) == 0;
        return util::Result();
    };
}

/// Waits (bounded) until the condition holds.
template <class Condition>
bool eventually(Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

/// Forks a child that lets go of the parent's check as the agent's child handling does and ends
/// it; the child's exit code (-1 when it did not end in time, -2 when the fork failed).
int exitOfAChildThatLetsTheCheckGo(agent::WarnWhenOnNetwork& check)
{
    const pid_t child = ::fork();
    if (child < 0) {
        return -2;
    }
    if (child == 0) {
        check.afterForkInChild();
        check.~WarnWhenOnNetwork();
        ::_exit(0);
    }
    return testsupport::exitCodeOf(child, 20s);
}

class WarnWhenOnNetworkTest : public ::testing::Test {
protected:
    util::AprInitializer m_apr;
    std::shared_ptr<logtest::KeepingAgentLog> m_log = std::make_shared<logtest::KeepingAgentLog>();

    std::size_t count(const std::string& text) const { return m_log->containing(text).size(); }
};

TEST_F(WarnWhenOnNetworkTest, LocalAndNetworkPaths)
{
    {
        // Real file systems of this machine: none is a network drive.
        pathtest::ScratchDirectory scratch;
        agent::WarnWhenOnNetwork check({scratch.path().string(), "/"}, 10s, m_log.get());
    }
    EXPECT_EQ(count(LOCAL_LINE), 1U);
    EXPECT_EQ(count("network drive:"), 0U);
    EXPECT_EQ(count("Thread 'sorbanixwarnwhenonnetwork.cp' started"), 1U);
    EXPECT_EQ(count("Thread 'sorbanixwarnwhenonnetwork.cf' started"), 1U);

    m_log->clear();
    {
        agent::WarnWhenOnNetwork check({"/opt/agent", "/mnt/nfs/storage", "/mnt/nfs/log"}, 10s,
                                       m_log.get(),
                                       networkPaths({"/mnt/nfs/storage", "/mnt/nfs/log"}));
    }
    EXPECT_EQ(m_log->containing("Found to be on a network drive: "),
              (std::vector<std::string>{"Found to be on a network drive: /mnt/nfs/storage",
                                        "Found to be on a network drive: /mnt/nfs/log"}));
    EXPECT_EQ(count(LOCAL_LINE), 0U);
    EXPECT_EQ(count(WATCH_LINE), 0U);
}

TEST_F(WarnWhenOnNetworkTest, UnreadablePathIsReportedAndTheOthersFollow)
{
    pathtest::ScratchDirectory scratch;
    const std::string missing = (scratch.path() / "missing").string();
    {
        agent::WarnWhenOnNetwork check({missing, scratch.path().string()}, 10s, m_log.get());
    }
    const auto lines = m_log->containing("Could not retrieve disk type: ");
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_NE(lines[0].find("statfs(\"" + missing + "\")"), std::string::npos) << lines[0];
    EXPECT_EQ(count(LOCAL_LINE), 1U);
}

TEST_F(WarnWhenOnNetworkTest, NoLogNoCheck)
{
    std::atomic<int> asked{0};
    const int before = util::thread::AgentThread::getRunningThreadCount();
    agent::WarnWhenOnNetwork check({"/"}, 10s, nullptr, [&](const std::string&, bool& local) {
        ++asked;
        local = true;
        return util::Result();
    });
    EXPECT_EQ(util::thread::AgentThread::getRunningThreadCount(), before);
    EXPECT_EQ(asked.load(), 0);
}

TEST_F(WarnWhenOnNetworkTest, SlowCheckIsWatchedOnce)
{
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    {
        agent::WarnWhenOnNetwork check({"/slow", "/mnt/nfs"}, 50ms, m_log.get(),
                                       [released](const std::string& path, bool& local) {
                                           if (path == "/slow") {
                                               released.wait();
                                           }
                                           local = path != "/mnt/nfs";
                                           return util::Result();
                                       });
        ASSERT_TRUE(eventually([&] { return count(WATCH_LINE) == 1; }));
        // The check finishes while the agent lives: its lines still come.
        release.set_value();
        ASSERT_TRUE(eventually([&] { return count("Found to be on a network drive") == 1; }));
    }
    EXPECT_EQ(count(WATCH_LINE), 1U);
    EXPECT_EQ(count(LOCAL_LINE), 0U);
}

TEST_F(WarnWhenOnNetworkTest, CheckThatOutlivesItsOwnerStaysSilentAndEnds)
{
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Its owner is the query, and the query goes with the check's state.
    auto sentinel = std::make_shared<int>(0);
    std::weak_ptr<int> stateAlive = sentinel;
    const auto started = std::chrono::steady_clock::now();
    {
        agent::WarnWhenOnNetwork check({"/stalled"}, 50ms, m_log.get(),
                                       [released, sentinel](const std::string&, bool& local) {
                                           released.wait();
                                           local = false;
                                           return util::Result();
                                       });
        sentinel.reset();
    }
    // The destruction waited for the watch only.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(count(WATCH_LINE), 1U);
    const std::size_t linesAtDestruction = m_log->messages().size();
    release.set_value();
    ASSERT_TRUE(eventually([&] { return stateAlive.expired(); }));
    EXPECT_EQ(m_log->messages().size(), linesAtDestruction);
    EXPECT_EQ(count("Found to be on a network drive"), 0U);
}

// A child forked while the check and its watch run has neither thread: once it let go of the
// inherited check, its destruction returns at once (it would wait for good for the parent's
// watch), and the parent's check goes on as before.
TEST_F(WarnWhenOnNetworkTest, AForkedChildLetsGoOfTheParentsThreads)
{
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> asked{false};
    {
        agent::WarnWhenOnNetwork check({"/stalled"}, 10s, m_log.get(),
                                       [released, &asked](const std::string&, bool& local) {
                                           asked = true;
                                           released.wait();
                                           local = true;
                                           return util::Result();
                                       });
        ASSERT_TRUE(eventually([&] { return asked.load(); }));
        EXPECT_EQ(exitOfAChildThatLetsTheCheckGo(check), 0)
            << "-1: the child waited for the parent's threads";
        release.set_value();
    }
    EXPECT_EQ(count(LOCAL_LINE), 1U);
    EXPECT_EQ(count(WATCH_LINE), 0U);
}

// Threads that ended before a fork are joined by the fork's preparation: a child inherits no
// ended thread that nobody joins (the thread-sanitized build reports one at the child's exit,
// which then fails), and the owner's destruction afterwards has nothing left to wait for.
TEST_F(WarnWhenOnNetworkTest, AForkAfterTheCheckEndedLeavesTheChildNoThreadToJoin)
{
    const int before = util::thread::AgentThread::getRunningThreadCount();
    {
        agent::WarnWhenOnNetwork check({"/"}, 10s, m_log.get(), networkPaths({}));
        ASSERT_TRUE(eventually(
            [&] { return util::thread::AgentThread::getRunningThreadCount() == before; }));
        check.beforeFork();
        EXPECT_EQ(exitOfAChildThatLetsTheCheckGo(check), 0);
    }
    EXPECT_EQ(count(LOCAL_LINE), 1U);
    EXPECT_EQ(count("Thread 'sorbanixwarnwhenonnetwork.cf' exiting"), 1U);
}

} // namespace warnwhenonnetworktest
