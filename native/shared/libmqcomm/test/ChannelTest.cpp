#include "FakeSocketProxy.h"
#include "MqTestEnvironment.h"
#include <OsAgentStandIn.h>

#include <LogTestSupport.h>

#include <mqcomm/ClientMessageQueueTransport.h>
#include <mqcomm/MQException.h>
#include <mqcomm/SocketPipeBidirectionalMessageQueue.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

namespace {

using mqcomm::ClientMessageQueueTransport;
using mqcomm::SocketPipeBidirectionalMessageQueue;

const std::vector<uint8_t>& hello()
{
    static const auto payload = mqtest::managementPayload(20);
    return payload;
}

std::unique_ptr<ClientMessageQueueTransport>
makeTransport(util::Log* log, mqcomm::IUnixDomainSocketProxy* proxy = nullptr)
{
    static const bool debugOff = false;
    return std::make_unique<ClientMessageQueueTransport>(log, "discovery_entry_point", 2, &debugOff,
                                                         5000, proxy);
}

void sendThroughTransport(ClientMessageQueueTransport& transport, const std::string& text)
{
    transport.send(text.data(), text.size());
}

TEST(ChannelTest, EndpointTypeFollowsRoleAndDirections)
{
    struct Case {
        bool server, receive, send;
        int type; // -1: refused
    };
    const Case cases[] = {{false, false, true, 0}, {false, true, true, 2}, {false, true, false, -1},
                          {true, true, false, 1},  {true, true, true, 3},  {true, false, true, -1}};
    for (const auto& c : cases) {
        if (c.type < 0) {
            EXPECT_THROW(SocketPipeBidirectionalMessageQueue::determineTypeOfQueue(
                             c.server, c.receive, c.send, "q"),
                         mqcomm::MQException);
        } else {
            EXPECT_EQ(c.type, SocketPipeBidirectionalMessageQueue::determineTypeOfQueue(
                                  c.server, c.receive, c.send, "q"));
        }
    }
    logtest::RecordingLog log;
    SocketPipeBidirectionalMessageQueue sendOnly("discovery_entry_point", false, false, true, 7,
                                                 mqtest::testPool(), &log, nullptr, 10, nullptr);
    EXPECT_TRUE(sendOnly.canSend());
    EXPECT_FALSE(sendOnly.canReceive());
    EXPECT_THROW(sendOnly.receive(), mqcomm::MQException);
}

TEST(ChannelTest, SendGreetsThenSendsAndDestructionSaysBye)
{
    logtest::RecordingLog log;
    mqtest::OsAgentStandIn agent(mqtest::discoverySocketPath());
    {
        auto transport = makeTransport(&log);
        sendThroughTransport(*transport, "payload");
        ASSERT_TRUE(agent.waitForFrames(2));
        EXPECT_TRUE(log.contains("Creating message queue 'discovery_entry_point' ...",
                                 util::Log::LEVEL_INFO));
    }
    ASSERT_TRUE(agent.waitForFrames(3));
    const auto frames = agent.frames();
    EXPECT_EQ(100, frames[0].kind);
    EXPECT_EQ(hello(), frames[0].payload);
    EXPECT_EQ(1, frames[1].kind);
    EXPECT_EQ(mqtest::bytesOf("payload"), frames[1].payload);
    EXPECT_EQ(::getpid(), frames[1].pid);
    EXPECT_EQ(mqtest::managementPayload(30), frames[2].payload);
    EXPECT_FALSE(agent.framingError());
    EXPECT_EQ(1, agent.connections());
}

TEST(ChannelTest, FramesWaitForAPeerThatAppearsLater)
{
    logtest::RecordingLog log;
    auto transport = makeTransport(&log);
    sendThroughTransport(*transport, "first");
    mqtest::OsAgentStandIn agent(mqtest::discoverySocketPath());
    sendThroughTransport(*transport, "second");
    ASSERT_TRUE(agent.waitForFrames(3));
    const auto frames = agent.frames();
    EXPECT_EQ(hello(), frames[0].payload);
    EXPECT_EQ(mqtest::bytesOf("first"), frames[1].payload);
    EXPECT_EQ(mqtest::bytesOf("second"), frames[2].payload);
}

TEST(ChannelTest, PeersByeDisconnectsAndTheNextSendReconnectsWithoutHello)
{
    logtest::RecordingLog log;
    mqtest::OsAgentStandIn agent(mqtest::discoverySocketPath());
    auto transport = makeTransport(&log);
    sendThroughTransport(*transport, "one");
    ASSERT_TRUE(agent.waitForFrames(2));
    ASSERT_TRUE(agent.sendRaw(mqtest::encodeFrame(100, mqtest::managementPayload(30), 1)));
    // The BYE is read while sending; that send still goes out on the old connection.
    for (int i = 0; i < 100 && agent.connections() < 2; ++i) {
        sendThroughTransport(*transport, "two");
    }
    ASSERT_TRUE(agent.waitForConnections(2));
    sendThroughTransport(*transport, "three");
    // Several "two" may have gone before the new connection: a count of frames would not wait
    // for "three".
    ASSERT_TRUE(agent.waitForFramesWhere([](const std::vector<mqtest::Frame>& f) {
        return !f.empty() && f.back().payload == mqtest::bytesOf("three");
    }));
    std::size_t hellos = 0;
    for (const auto& frame : agent.frames()) {
        hellos += frame.payload == hello() ? 1 : 0;
    }
    EXPECT_EQ(1U, hellos);
    EXPECT_EQ(mqtest::bytesOf("three"), agent.frames().back().payload);
}

TEST(ChannelTest, ReceiveReturnsThePeersRegularMessages)
{
    logtest::RecordingLog log;
    mqtest::OsAgentStandIn agent(mqtest::discoverySocketPath());
    auto transport = makeTransport(&log);
    EXPECT_EQ(nullptr, transport->receive());
    ASSERT_TRUE(agent.waitForConnections(1));
    ASSERT_TRUE(agent.sendRaw(mqtest::encodeFrame(100, mqtest::managementPayload(20), 1)));
    ASSERT_TRUE(agent.sendRaw(mqtest::encodeFrame(1, mqtest::bytesOf("garbled"), 1, 2, 5)));
    // A damaged frame throws away what was read with it; the next read starts afresh.
    for (int i = 0; i < 200 && log.containing("invalid message format (2)").empty(); ++i) {
        EXPECT_EQ(nullptr, transport->receive());
    }
    ASSERT_TRUE(agent.sendRaw(mqtest::encodeFrame(1, mqtest::bytesOf("reply"), 1)));
    std::unique_ptr<mqcomm::MQMessage> message;
    for (int i = 0; i < 200 && !message; ++i) {
        message = transport->receive();
    }
    ASSERT_NE(nullptr, message);
    EXPECT_EQ(mqtest::bytesOf("reply"), message->getData());
    EXPECT_EQ(1U, log.containing("invalid message format (2)").size());
}

TEST(ChannelTest, SendsFromSeveralThreadsKeepTheStreamInStep)
{
    logtest::RecordingLog log;
    mqtest::OsAgentStandIn agent(mqtest::discoverySocketPath());
    auto transport = makeTransport(&log);
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&transport, t] {
            for (int i = 0; i < 20; ++i) {
                sendThroughTransport(*transport,
                                     std::string(100 + t * 30000, static_cast<char>('a' + t)));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (int i = 0; i < 100 && agent.frames().size() < 61; ++i) {
        transport->send(std::make_unique<mqcomm::MQRegularMessage>("z", 1));
    }
    ASSERT_TRUE(agent.waitForFrames(61));
    EXPECT_FALSE(agent.framingError());
    EXPECT_EQ(hello(), agent.frames().front().payload);
}

TEST(ChannelTest, CreationFailuresAreLoggedUnderTheLimit)
{
    logtest::RecordingLog log;
    mqtest::FakeSocketProxy proxy;
    proxy.socketError = EMFILE;
    auto transport = makeTransport(&log, &proxy);
    for (int i = 1; i <= 200; ++i) {
        try {
            sendThroughTransport(*transport, "x");
            FAIL();
        } catch (const mqcomm::MQException& e) {
            EXPECT_EQ(23, e.getCode());
        }
    }
    EXPECT_EQ(200U, transport->getFailureCount());
    const auto failures = log.containing("Failed to create message queue discovery_entry_point");
    ASSERT_EQ(10U, failures.size()); // 1 to 9 and the 200th
    EXPECT_NE(std::string::npos, failures.back().find("(failures: 200)"));
    EXPECT_EQ(
        1U,
        log.containing("Further ClientMessageQueueTransport warnings will be suppressed").size());

    // Success resets the count, so the next failure is logged again.
    mqtest::OsAgentStandIn agent(mqtest::discoverySocketPath());
    proxy.socketError = 0;
    sendThroughTransport(*transport, "y");
    EXPECT_EQ(0U, transport->getFailureCount());
}

} // namespace
