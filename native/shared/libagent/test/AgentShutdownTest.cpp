// How an agent ends: the requested shutdown that only switches it off, the ordered one, the
// shutdown message and what the destructor leaves behind.

#include <agent/Agent.h>
#include <agent/communication/Dispatcher.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/communication/OutOfMessageBuffersException.h>
#include <agent/module/Module.h>
#include <util/RuntimeConfig.h>
#include <util/TaskExecutor.h>

#include <protocols/dispatching/Enumerations.pb-c.h>
#include <protocols/messages/ShutdownMessage.pb-c.h>

#include "AgentTestSupport.h"
#include "WaitUntil.h"

#include <AgentLogTestSupport.h>
#include <monitoringserver/TestMonitoringServer.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace agentshutdowntest {

using testing::ElementsAre;

/// Writes what the agent asks of it into a journal.
class JournalModule final : public agent::module::Module {
public:
    explicit JournalModule(std::vector<std::string>& journal) : m_journal(journal) {}
    void init(agent::IAgentModule*) override {}
    void shutdown(agent::IAgentModule*) override { m_journal.push_back("shutdown"); }
    void onShutdownRequested(agent::IAgentModule*) override { m_journal.push_back("requested"); }

private:
    std::vector<std::string>& m_journal;
};

/// An agent whose shutdown message part fails when asked to.
class ShutdownAgent : public agent::Agent {
public:
    using Agent::Agent;
    void fillShutdownMessage(Protocols__Messages__ShutdownMessage&,
                             agent::communication::MessageAllocator&) override
    {
        if (failFilling) {
            throw std::runtime_error("filling failed");
        }
    }
    bool failFilling = false;
};

/// The figures of the dispatcher's stop line.
struct StopLine {
    unsigned long unsent = 0;
    unsigned long unanswered = 0;
    unsigned long delivered = 0;
};

StopLine stopLine(const std::string& line)
{
    StopLine counts;
    const std::string tail = line.substr(line.find(" ms: ") + 5);
    if (std::sscanf(tail.c_str(),
                    "%lu messages could not be sent, %lu went out without an answer, %lu were "
                    "delivered during the stop",
                    &counts.unsent, &counts.unanswered, &counts.delivered) != 3) {
        ADD_FAILURE() << "not a stop line: " << line;
    }
    return counts;
}

class AgentShutdownTest : public ::testing::Test {
protected:
    std::unique_ptr<ShutdownAgent> makeAgent()
    {
        auto configuration = agenttestsupport::makeBareConfiguration(m_log);
        configuration->baseValues.agentType = agent::AgentType::PYTHON;
        auto agent = agenttestsupport::makeAgentOver<ShutdownAgent>(m_log, configuration);
        agent->addModule(std::make_shared<JournalModule>(m_journal));
        return agent;
    }

    std::size_t count(const std::string& part) const { return m_log->containing(part).size(); }

    std::shared_ptr<logtest::KeepingAgentLog> m_log = std::make_shared<logtest::KeepingAgentLog>();
    std::vector<std::string> m_journal;
};

TEST_F(AgentShutdownTest, ARequestedShutdownOnlySwitchesTheAgentOff)
{
    struct Case {
        agent::ProcessType type;
        bool logSilenced;
    };
    for (const Case c :
         {Case{agent::ProcessType::DEFAULT, true}, Case{agent::ProcessType::COMPANION, true},
          Case{agent::ProcessType::WORKER, false}}) {
        m_journal.clear();
        m_log->setFileLogLevel(util::Log::LEVEL_INFO);
        auto agent = makeAgent();
        agent->setProcessType(c.type);
        agent->requestShutdown();
        EXPECT_TRUE(agent->isShutdownRequested());
        EXPECT_TRUE(agent->isShuttingDown());
        EXPECT_EQ(!util::Log::isLoggable(m_log.get(), util::Log::LEVEL_SEVERE), c.logSilenced)
            << agent->getProcessTypeName();
        EXPECT_THROW(agent->getTaskExecutor()->addTask([] {}), std::runtime_error);
        // Neither a second request nor an ordered shutdown follows.
        agent->requestShutdown();
        agent->shutdown();
        EXPECT_THAT(m_journal, ElementsAre("requested")) << agent->getProcessTypeName();
    }
}

TEST_F(AgentShutdownTest, OtherThreadsSeeTheShutdownFlagsWhileTheyAreSet)
{
    // Module tasks and request threads poll the flags while the agent is switched off.
    auto agent = makeAgent();
    agent->setProcessType(agent::ProcessType::WORKER);
    std::atomic<bool> seen{false};
    std::thread poller([&] {
        seen = testsupport::waitUntil(
            [&] { return agent->isShutdownRequested() && agent->isShuttingDown(); },
            "both shutdown flags to be set");
    });
    agent->requestShutdown();
    testsupport::joinWithin(poller, "the poller to see the shutdown");
    EXPECT_TRUE(seen.load());
}

TEST_F(AgentShutdownTest, TheOrderedShutdownClosesTheLogOnlyWhereTheProcessTalksToTheServer)
{
    for (const auto type : {agent::ProcessType::DEFAULT, agent::ProcessType::WORKER}) {
        m_journal.clear();
        m_log->clear();
        m_log->setFileLogLevel(util::Log::LEVEL_FINE);
        auto agent = makeAgent();
        agent->setProcessType(type);
        agent->getRuntimeConfig().setBoolean("debugLogAgentShutdownNative", true, 1, false);
        agent->shutdown();
        EXPECT_TRUE(agent->isShuttingDown());
        EXPECT_FALSE(agent->isShutdownRequested());
        EXPECT_THAT(m_journal, ElementsAre("shutdown"));
        EXPECT_EQ(count("Agent::shutdownImpl: Call preShutdownModules..."), 1U);
        EXPECT_EQ(count("Agent::shutdownImpl: Shutting down task executor..."), 1U);
        const bool server = type == agent::ProcessType::DEFAULT;
        EXPECT_EQ(count("Agent::shutdownImpl: Closing log file."), server ? 1U : 0U);
        EXPECT_EQ(m_log->getFileLogLevel(), server ? util::Log::LEVEL_NONE : util::Log::LEVEL_FINE);
        // Not initialised: no success line.
        EXPECT_EQ(count("Shutdown successful"), 0U);
        agent->shutdown();
        EXPECT_THAT(m_journal, ElementsAre("shutdown"));
    }
}

TEST_F(AgentShutdownTest, ShutdownMessageIsGivenBackWhenItCannotBeMade)
{
    auto agent = makeAgent();
    agent::communication::MessageAllocator allocator(1 << 12);
    ProtobufCMessage* message = agent->createShutdownMessage(allocator);
    EXPECT_EQ(message->descriptor, &protocols__messages__shutdown_message__descriptor);
    agent::communication::MessageAllocator::freeMessage(message, allocator);

    agent->failFilling = true;
    EXPECT_THROW(agent->createShutdownMessage(allocator), std::runtime_error);
    EXPECT_EQ(allocator.getAllocatedSize(), 0U);

    agent::communication::MessageAllocator tiny(8);
    EXPECT_THROW(agent->createShutdownMessage(tiny),
                 agent::communication::OutOfMessageBuffersException);
}

TEST_F(AgentShutdownTest, TheDestructorDisconnectsWhatIsLeftAndDetachesFromTheLog)
{
    auto agent = makeAgent();
    EXPECT_TRUE(m_log->isProcessGroupIdLogEnabled());
    auto extra = agent->signalClusterRuntimeInfoChanged().connect(
        [](const agent::configuration::ClusterRuntimeInfoLite&) {});
    agent.reset();
    EXPECT_EQ(count("signalClusterRuntimeInfoChanged: 2 slot(s) still connected."), 1U);
    EXPECT_FALSE(extra.connected());
    EXPECT_FALSE(m_log->isProcessGroupIdLogEnabled());
}

TEST_F(AgentShutdownTest, AServerThatStopsAnsweringHoldsTheShutdownOnlyForItsBound)
{
    using namespace std::chrono_literals;
    constexpr std::chrono::milliseconds BOUND = 1500ms;
    // Generous for a loaded machine under the sanitizers; without the bound the stop waits for
    // the HTTP time-outs, more than a minute in all.
    constexpr std::chrono::milliseconds MARGIN = 4000ms;
    for (const bool slow : {false, true}) {
        SCOPED_TRACE(slow ? "one byte a second" : "silent");
        m_log = std::make_shared<logtest::KeepingAgentLog>();
        testserver::TestMonitoringServer server;
        server.route(testserver::COMMUNICATION_PATH, [](const testserver::RecordedRequest& r) {
            return r.method == "POST" ? testserver::Reply::answersWith(r, testserver::clusterAnswer)
                                      : testserver::Reply{};
        });
        auto configuration = agenttestsupport::makePythonConfiguration(m_log, "tenant-q");
        configuration->server = server.url(testserver::COMMUNICATION_PATH).c_str();
        configuration->periodicTaskIntervalMs = 200ms;
        configuration->shutdownTimeoutMs = BOUND;
        auto agent = agenttestsupport::makeAgentOver<ShutdownAgent>(m_log, configuration);
        ASSERT_TRUE(agent->initialize());
        agent::communication::Dispatcher* dispatcher = agent->tryGetDispatcher();
        ASSERT_NE(dispatcher, nullptr);
        ASSERT_TRUE(server.waitForRequests(2, 20s));

        if (slow) {
            server.setSlow(1000ms);
        } else {
            server.setSilent(true);
        }
        // The periodic tasks' next exchange hangs on the quiet server.
        ASSERT_TRUE(server.waitForRequests(server.requestCount() + 1, 20s));
        agent::communication::SendContext context;
        for (int i = 0; i < 5; ++i) {
            dispatcher->sendAsyncBytes(
                {1, 2, 3}, PROTOCOLS__DISPATCHING__CONTENT__TYPE__IDENTIFICATION, context, 0);
        }
        const auto start = std::chrono::steady_clock::now();
        agent->shutdown();
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, BOUND + MARGIN)
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        // What did not arrive is counted: at least the five queued here, either unsent or sent
        // without an answer.
        const std::vector<std::string> lines =
            m_log->containing("Dispatcher stopped within its bound of 1500 ms: ");
        ASSERT_EQ(lines.size(), 1U);
        const StopLine counts = stopLine(lines[0]);
        EXPECT_GE(counts.unsent + counts.unanswered, 5U) << lines[0];
    }
}

// With a stop bound of 2 ms every exchange of the stop has a time-out of 1 ms: envelopes go out and
// their answers come too late. The server must get each message once at most, and the stop line
// must not call unsent what went out.
TEST_F(AgentShutdownTest, ATinyBoundSendsNothingTwiceAndCountsWhatWentOut)
{
    using namespace std::chrono_literals;
    constexpr int MESSAGES = 501;
    for (const bool answerHeld : {true, false}) {
        SCOPED_TRACE(answerHeld ? "answers held" : "answers at once");
        m_log = std::make_shared<logtest::KeepingAgentLog>();
        testserver::TestMonitoringServer server;
        std::atomic<bool> holding{false};
        server.route(testserver::COMMUNICATION_PATH, [&](const testserver::RecordedRequest& r) {
            if (r.method != "POST") {
                return testserver::Reply{};
            }
            testserver::Reply reply = testserver::Reply::answersWith(r, testserver::clusterAnswer);
            if (holding.load()) {
                reply.fault = testserver::Fault::DELAY_BEFORE_HEADERS;
                reply.delay = 2000ms;
            }
            return reply;
        });
        auto configuration = agenttestsupport::makePythonConfiguration(m_log, "tenant-q");
        configuration->server = server.url(testserver::COMMUNICATION_PATH).c_str();
        configuration->periodicTaskIntervalMs = 200ms;
        configuration->shutdownTimeoutMs = 2ms;
        auto agent = agenttestsupport::makeAgentOver<ShutdownAgent>(m_log, configuration);
        ASSERT_TRUE(agent->initialize());
        agent::communication::Dispatcher* dispatcher = agent->tryGetDispatcher();
        ASSERT_NE(dispatcher, nullptr);
        ASSERT_TRUE(server.waitForRequests(2, 20s));
        holding = answerHeld;
        agent::communication::SendContext context;
        for (int i = 0; i < MESSAGES; ++i) {
            const std::string marker = "stopmark-" + std::to_string(i);
            dispatcher->sendAsyncBytes(std::vector<std::uint8_t>(marker.begin(), marker.end()),
                                       PROTOCOLS__DISPATCHING__CONTENT__TYPE__IDENTIFICATION,
                                       context, 0);
        }
        agent->shutdown();
        // The transports are gone: whatever the server is still reading was sent before.
        server.stop();
        const std::map<std::string, std::size_t> records = server.markerCounts(
            PROTOCOLS__DISPATCHING__CONTENT__TYPE__IDENTIFICATION, "stopmark-");
        std::size_t repeated = 0;
        for (const auto& [marker, count] : records) {
            repeated += count > 1 ? 1 : 0;
        }
        EXPECT_EQ(repeated, 0U) << records.size() << " of " << MESSAGES << " arrived";
        const std::vector<std::string> lines =
            m_log->containing("Dispatcher stopped within its bound of 2 ms: ");
        if (!lines.empty()) {
            const StopLine counts = stopLine(lines[0]);
            EXPECT_LE(counts.unsent, static_cast<unsigned long>(MESSAGES) - records.size())
                << lines[0];
        }
    }
}

// A bound too large for any conversion (2^63 - 1 ms) saturates: the queued messages go out to a
// server that answers, and the stop ends as soon as they have.
TEST_F(AgentShutdownTest, AHugeBoundSendsEverythingAndEndsWithTheQueue)
{
    using namespace std::chrono_literals;
    m_log = std::make_shared<logtest::KeepingAgentLog>();
    testserver::TestMonitoringServer server;
    server.route(testserver::COMMUNICATION_PATH, [](const testserver::RecordedRequest& r) {
        return r.method == "POST" ? testserver::Reply::answersWith(r, testserver::clusterAnswer)
                                  : testserver::Reply{};
    });
    auto configuration = agenttestsupport::makePythonConfiguration(m_log, "tenant-q");
    configuration->server = server.url(testserver::COMMUNICATION_PATH).c_str();
    configuration->periodicTaskIntervalMs = 200ms;
    configuration->shutdownTimeoutMs = std::chrono::milliseconds::max();
    auto agent = agenttestsupport::makeAgentOver<ShutdownAgent>(m_log, configuration);
    ASSERT_TRUE(agent->initialize());
    agent::communication::Dispatcher* dispatcher = agent->tryGetDispatcher();
    ASSERT_NE(dispatcher, nullptr);
    ASSERT_TRUE(server.waitForRequests(2, 20s));
    agent::communication::SendContext context;
    for (int i = 0; i < 5; ++i) {
        dispatcher->sendAsyncBytes({1, 2, 3}, PROTOCOLS__DISPATCHING__CONTENT__TYPE__IDENTIFICATION,
                                   context, 0);
    }
    agent->shutdown();
    EXPECT_TRUE(m_log->containing("Dispatcher stopped within its bound").empty());
}

} // namespace agentshutdowntest
