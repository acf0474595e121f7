// Sub-path commands through the companion's real dispatcher to the test monitoring server.

#include "CommandTestSupport.h"
#include "CommandTransportTestSupport.h"
#include "ForkedChildren.h"
#include "PathAgentTestSupport.h"

#include <agent/communication/Messaging.h>
#include <agent/multiprocess/CmdQueue.h>
#include <agent/multiprocess/CmdSendSubPath.h>
#include <agent/multiprocess/CommandTransportFactory.h>
#include <util/MonotonicClockProvider.h>
#include <util/RuntimeConfig.h>
#include <util/consumption/Handler.h>
#include <util/timer/Timer.h>

#include <monitoringserver/TestMonitoringServer.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace subpathdispatchtest {

using agent::communication::SendContext;
using agent::multiprocess::CmdSendSubPath;
using basics::string::EncodedString;

// Content type that subPaths() keeps. Messages of another type in the same envelope are passed
// over, so they cannot disturb the counts the tests compare.
constexpr int SUB_PATH = 36;

// Runs the real dispatcher of a test agent against a local server. What the server recorded is the
// evidence both tests judge by: the companion side hands messages to m_messaging's dispatcher,
// which sends them to /communication, and subPaths() reads them back from the requests.
class SubPathCommandDispatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The route exists before the dispatcher starts below, so the first request already finds
        // an answer.
        m_server.route("/communication", [](const testserver::RecordedRequest& request) {
            return testserver::Reply::answers(request, "ok");
        });
        pathagenttest::PathAgentOptions options;
        options.server = m_server.url("/communication");
        m_agent = m_fixture.makePathAgent(options);
        // Messaging calls this function to make its timers. The timers refer to m_agent,
        // m_monotonic and m_handler, so these three must outlive m_messaging.
        m_messaging = std::make_unique<agent::communication::Messaging>(
            *m_agent, [this](agent::communication::DispatcherPeriodicMessageCenter::TimerRole,
                             const char* name, std::int64_t period) {
                return std::make_unique<util::timer::Timer>(
                    *m_agent, m_monotonic, m_handler, period, true, name, nullptr,
                    util::timer::Timer::ScheduleMode::RELATIVE, nullptr, nullptr);
            });
        m_messaging->getDispatcher()->start({});
    }

    void TearDown() override
    {
        // Messaging was built on a reference to the agent and goes first; the other way round its
        // timers could run on a destroyed agent.
        m_messaging.reset();
        m_agent.reset();
    }

    /// The sub-path messages the server received, in order.
    std::vector<testserver::EnvelopeMessage> subPaths() const
    {
        // The list is built anew from the server's whole record on each call, so a caller may
        // remember its size and later look only at what lies behind that position.
        std::vector<testserver::EnvelopeMessage> found;
        for (const auto& request : m_server.requests()) {
            // A request without envelopes has nothing to dereference in the loop below.
            if (!request.envelopes) {
                continue;
            }
            for (const auto& envelope : *request.envelopes) {
                for (const auto& message : envelope.messages) {
                    if (message.contentType == SUB_PATH) {
                        found.push_back(message);
                    }
                }
            }
        }
        return found;
    }

    // Waits up to 10 seconds for n or more messages. Surplus ones also give true, so a caller that
    // wants an exact number must count again afterwards.
    bool waitForSubPaths(std::size_t n) const
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (subPaths().size() < n) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    testserver::TestMonitoringServer m_server;
    pathagenttest::PathAgentFixture m_fixture;
    std::unique_ptr<pathagenttest::TestPathAgent> m_agent;
    util::MonotonicClockProvider m_monotonic;
    util::RuntimeConfig m_handlerConfig;
    // Built from m_handlerConfig, which must stay declared above it, because members are
    // initialised in the order of their declaration.
    std::shared_ptr<util::consumption::Handler> m_handler =
        std::make_shared<util::consumption::Handler>(m_handlerConfig, nullptr);
    std::unique_ptr<agent::communication::Messaging> m_messaging;
};

// Needs neither a second process nor a transport: the worker's sender just records frames, and the
// test hands them to the companion itself.
TEST_F(SubPathCommandDispatchTest, EachWorkersSubPathReachesTheServerOnceWithItsRouting)
{
    // Declared ahead of the events that carry its blocks, so it is destroyed after them.
    agent::communication::MessageAllocator workerAllocator(1 << 20);
    commandtest::DirectCompanionReceiver companion(m_fixture.log.get(), nullptr);
    auto receiver = std::make_shared<CmdSendSubPath::EventReceiver>(m_fixture.log.get(),
                                                                    m_messaging->getDispatcher());
    companion.registerReceiver(receiver);

    struct Sent {
        std::string content;
        std::int64_t target;
        std::int32_t priority;
        std::uint64_t senderId;
        std::size_t attributes;
    };
    // The contents must differ, since the received messages are looked up by content. The rows
    // vary the target over zero, a positive and a negative id, and the attribute count over 0, 2
    // and 1.
    const std::vector<Sent> sent = {
        {"first sub-path", 0, 2, 0x1111, 0},
        {std::string(3000, 'x'), 42, 3, 0x2222, 2},
        {"third", -1, 1, 0x3333, 1},
    };
    commandtest::RecordingEventSender worker;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SendContext context;
        context.target.id = sent[i].target;
        context.priority = sent[i].priority;
        context.senderId = sent[i].senderId;
        // The attributes of one message share the key 1 and differ in value: the second row
        // carries v0 and v1. The server must still count two, so equal keys may not be merged.
        for (std::size_t a = 0; a < sent[i].attributes; ++a) {
            context.attributes.push_back(
                {SendContext::EnumKey{1}, EncodedString("v" + std::to_string(a), 1209)});
        }
        void* block = workerAllocator.alloc(sent[i].content.size());
        std::memcpy(block, sent[i].content.data(), sent[i].content.size());
        CmdSendSubPath::Event event(context, {&workerAllocator, block, sent[i].content.size()},
                                    static_cast<std::int32_t>(i), 1);
        ASSERT_TRUE(event.send(&worker, nullptr));
    }
    // Delivery begins after the worker has recorded its last event, and keeps the order of
    // sending.
    for (const commandtest::Bytes& frame : worker.frames) {
        ASSERT_TRUE(companion.deliver(frame));
    }
    // The test does not rely on the messages having arrived when the flush returns; the wait below
    // polls the server for them.
    m_messaging->getDispatcher()->flushAsyncSender();
    ASSERT_TRUE(waitForSubPaths(sent.size()));
    // Nothing arrives twice.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto received = subPaths();
    ASSERT_EQ(received.size(), sent.size());
    // Looked up by content, so the order of arrival does not matter. A repeated content leaves the
    // map smaller: "third" twice and the first text missing would be three messages but two
    // entries.
    std::map<std::string, testserver::EnvelopeMessage> byContent;
    for (const auto& message : received) {
        byContent.emplace(message.content, message);
    }
    ASSERT_EQ(byContent.size(), sent.size());
    for (const Sent& s : sent) {
        const auto found = byContent.find(s.content);
        // Cut to 20 characters, so that a failure does not print the 3000-character content.
        ASSERT_NE(found, byContent.end()) << s.content.substr(0, 20);
        const testserver::EnvelopeMessage& message = found->second;
        EXPECT_EQ(message.priority, s.priority);
        EXPECT_EQ(message.senderId64, static_cast<std::int64_t>(s.senderId));
        EXPECT_EQ(message.attributeCount, s.attributes);
        // A message without a target id counts as target 0, so the first row passes whether the id
        // is left out or sent as 0. The rows with 42 and -1 need a real id.
        EXPECT_EQ(message.targetId.value_or(0), static_cast<std::int32_t>(s.target));
    }
}

TEST_F(SubPathCommandDispatchTest, SubPathsOfAWorkerProcessReachTheServerThroughEachTransport)
{
    using agent::multiprocess::CommandTransportFactory;
    // Both rounds share one server, so each counts from what was there before: 0 for the socket, 3
    // for the message queue.
    for (const bool useQueue : {false, true}) {
        SCOPED_TRACE(useQueue ? "message queue" : "socket");
        const std::size_t before = subPaths().size();
        // Declared before the companion, so the queue is still there while the companion is
        // destroyed. It stays empty in the socket round.
        std::unique_ptr<transporttest::ScratchMessageQueue> scratch;
        CommandTransportFactory::Settings settings;
        settings.communicationName = transporttest::uniqueName("wor_comp_test_");
        if (useQueue) {
            scratch = std::make_unique<transporttest::ScratchMessageQueue>();
            settings.messageQueue = scratch->queue;
        }
        settings.log = m_fixture.log.get();
        const CommandTransportFactory companionFactory(useQueue, settings);
        auto companion = companionFactory.buildCompanionReceiver();
        companion->registerReceiver(std::make_shared<CmdSendSubPath::EventReceiver>(
            m_fixture.log.get(), m_messaging->getDispatcher()));
        // The companion is running before the fork, so the worker finds its other end in place.
        companion->start();

        // The worker sends under its own routing: a server target and two attributes.
        const std::string prefix = useQueue ? "queued " : "socket ";
        // In the parent the lambda returns the child's pid to the guard. The child ends inside the
        // lambda with _exit, which skips the destructors and exit handlers it copied from the test
        // process.
        testsupport::ChildGuard worker([&] {
            const pid_t pid = ::fork();
            if (pid != 0) {
                return pid;
            }
            // Fork copies the calling thread alone. A lock that another thread held at that moment
            // would stay locked in the child, so the worker logs to an object of its own.
            transporttest::SilentLog workerLog;
            CommandTransportFactory::Settings workerSettings = settings;
            workerSettings.log = &workerLog;
            const CommandTransportFactory factory(useQueue, workerSettings);
            auto sender = factory.buildWorkerSender();
            agent::multiprocess::CmdQueue queue(agent::multiprocess::CmdQueue::DebugLogger(
                &workerLog, util::RuntimeBooleanProperty()));
            queue.setSender(sender.get());
            agent::communication::MessageAllocator allocator(1 << 20);
            for (int i = 0; i < 3; ++i) {
                SendContext context;
                context.target.id = 42;
                context.priority = 3;
                context.senderId = 0x4444;
                context.attributes.push_back({SendContext::EnumKey{1}, EncodedString("a", 1209)});
                // One attribute has an enum key and a string value, the other a string key and a
                // byte value; the server must count both.
                context.attributes.push_back({EncodedString("k", 1209), SendContext::Bytes{7}});
                // A few KB: more than one chunk of the queue.
                const std::string content = prefix + std::to_string(i) + std::string(5000, 'p');
                void* block = allocator.alloc(content.size());
                std::memcpy(block, content.data(), content.size());
                if (!queue.push(std::make_unique<CmdSendSubPath::Event>(
                        context,
                        agent::communication::MessageAllocator::AutoPointer(&allocator, block,
                                                                            content.size()),
                        i, 1))) {
                    ::_exit(1);
                }
            }
            // Stops as soon as the queue is empty, and after 100 passes in any case, so the worker
            // cannot spin here for good.
            for (int attempt = 0; attempt < 100 && queue.size() != 0; ++attempt) {
                queue.sendPending();
            }
            // The worker stays until the companion has read it, as at a worker's end.
            queue.finish(30000);
            ::_exit(queue.size() == 0 ? 0 : 3);
        }());
        // Code 1 means that the queue refused an event, 3 that events were left after finish, 0
        // that the queue was emptied.
        EXPECT_EQ(worker.exitCode(), 0);
        // Flushes again on each try, because the companion may pass on a message after the
        // previous flush.
        ASSERT_TRUE(transporttest::eventually([&] {
            m_messaging->getDispatcher()->flushAsyncSender();
            return subPaths().size() >= before + 3;
        }));
        // Stopped before the final count, so the companion takes nothing more from the worker's
        // transport while the test looks for duplicates.
        companion->stop();
        // Nothing arrives twice.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto received = subPaths();
        ASSERT_EQ(received.size(), before + 3);
        std::map<std::string, int> seen;
        for (std::size_t i = before; i < received.size(); ++i) {
            const testserver::EnvelopeMessage& message = received[i];
            // The key is the prefix and the digit, such as "socket 0". A message that came twice
            // would be counted as 2 and fail the comparison below.
            ++seen[message.content.substr(0, prefix.size() + 1)];
            // 7 + 1 + 5000 = 5008 bytes: a chunk lost or repeated on the way would change the
            // size.
            EXPECT_EQ(message.content.size(), prefix.size() + 1 + 5000);
            EXPECT_EQ(message.priority, 3);
            EXPECT_EQ(message.senderId64, 0x4444);
            EXPECT_EQ(message.attributeCount, 2U);
            EXPECT_EQ(message.targetId.value_or(0), 42);
        }
        EXPECT_EQ(seen, (std::map<std::string, int>{
                            {prefix + "0", 1}, {prefix + "1", 1}, {prefix + "2", 1}}));
    }
}

} // namespace subpathdispatchtest
