#include "FakeSocketProxy.h"
#include "MqTestEnvironment.h"
#include <OsAgentStandIn.h>

#include <LogTestSupport.h>

#include <mqcomm/MQException.h>
#include <mqcomm/SocketPipeWriterWithReaderImpl.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

using mqcomm::SocketPipeWriterWithReaderImpl;

std::unique_ptr<SocketPipeWriterWithReaderImpl>
makeEndpoint(util::Log* log, mqcomm::IUnixDomainSocketProxy* proxy,
             std::string name = "discovery_entry_point")
{
    return std::make_unique<SocketPipeWriterWithReaderImpl>(name, ::getpid(), mqtest::testPool(),
                                                            log, nullptr, 5000, proxy);
}

bool sendText(SocketPipeWriterWithReaderImpl& endpoint, const std::string& text)
{
    return endpoint.sendMessage(
        std::make_unique<mqcomm::MQRegularMessage>(text.data(), text.size()));
}

TEST(ClientEndpointTest, ConnectsWritesAndReadsThePeersFrames)
{
    logtest::RecordingLog log;
    mqtest::OsAgentStandIn agent(mqtest::discoverySocketPath());
    auto endpoint = makeEndpoint(&log, nullptr);
    endpoint->connect();
    EXPECT_TRUE(endpoint->isConnectionEstablished());
    EXPECT_TRUE(sendText(*endpoint, "one"));
    ASSERT_TRUE(agent.waitForFrames(1));
    EXPECT_EQ(mqtest::bytesOf("one"), agent.frames()[0].payload);
    EXPECT_EQ(::getpid(), agent.frames()[0].pid);

    ASSERT_TRUE(agent.sendRaw(mqtest::encodeFrame(1, mqtest::bytesOf("answer"), 1)));
    std::unique_ptr<mqcomm::MQMessage> message;
    for (int i = 0; i < 200 && !message; ++i) {
        endpoint->readFromSocketPipeWithoutReceiverThread();
        message = endpoint->popMessage();
    }
    ASSERT_NE(nullptr, message);
    EXPECT_EQ(mqtest::bytesOf("answer"), message->getData());

    // A quiet peer ends a read after one short poll.
    const auto start = std::chrono::steady_clock::now();
    endpoint->readFromSocketPipeWithoutReceiverThread();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(ClientEndpointTest, AbsentPeerIsLoggedOnceAndMessagesWait)
{
    logtest::RecordingLog log;
    auto endpoint = makeEndpoint(&log, nullptr);
    endpoint->connect();
    EXPECT_FALSE(endpoint->isConnectionEstablished());
    EXPECT_TRUE(sendText(*endpoint, "early"));
    EXPECT_TRUE(sendText(*endpoint, "later"));
    EXPECT_EQ(2U, endpoint->countMessagesInSendingBuffer());
    EXPECT_EQ(1U, log.containing("Could not connect to domain socket:").size());

    mqtest::OsAgentStandIn agent(mqtest::discoverySocketPath());
    EXPECT_TRUE(sendText(*endpoint, "last"));
    ASSERT_TRUE(agent.waitForFrames(3));
    const auto frames = agent.frames();
    EXPECT_EQ(mqtest::bytesOf("early"), frames[0].payload);
    EXPECT_EQ(mqtest::bytesOf("last"), frames[2].payload);
}

TEST(ClientEndpointTest, BrokenConnectionReconnectsAndWritesAgain)
{
    logtest::RecordingLog log;
    mqtest::OsAgentStandIn agent(mqtest::discoverySocketPath());
    auto endpoint = makeEndpoint(&log, nullptr);
    endpoint->connect();
    EXPECT_TRUE(sendText(*endpoint, "a"));
    ASSERT_TRUE(agent.waitForFrames(1));
    agent.dropClient();
    // The first write after the drop may still be taken by the kernel; keep sending until the
    // endpoint has noticed and reconnected.
    for (int i = 0; i < 50 && agent.connections() < 2; ++i) {
        sendText(*endpoint, "b" + std::to_string(i));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(agent.waitForConnections(2));
    EXPECT_TRUE(sendText(*endpoint, "after"));
    // Whatever waited in the buffer goes out first; "after" is the last frame to arrive.
    bool arrived = false;
    for (int i = 0; i < 500 && !arrived; ++i) {
        endpoint->lockAndSendBufferedMessages();
        const auto frames = agent.frames();
        arrived = !frames.empty() && frames.back().payload == mqtest::bytesOf("after");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(arrived);
    EXPECT_FALSE(agent.framingError());
}

TEST(ClientEndpointTest, PeerOfAnotherUserIsRefused)
{
    logtest::RecordingLog log;
    mqtest::OsAgentStandIn agent(mqtest::discoverySocketPath());
    mqtest::FakeSocketProxy proxy;
    proxy.peerUid = static_cast<int>(::geteuid()) + 4242;
    auto endpoint = makeEndpoint(&log, &proxy);
    endpoint->connect();
    EXPECT_FALSE(endpoint->isConnectionEstablished());
    EXPECT_TRUE(sendText(*endpoint, "secret"));
    EXPECT_EQ(1U, endpoint->countMessagesInSendingBuffer());
    EXPECT_EQ(1U, log.containing("Refusing the peer of domain socket").size());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(agent.frames().empty());

    proxy.peerUid = -1; // the real peer: this process's user
    EXPECT_TRUE(sendText(*endpoint, "fine"));
    ASSERT_TRUE(agent.waitForFrames(2));
    EXPECT_EQ(mqtest::bytesOf("secret"), agent.frames()[0].payload);
}

TEST(ClientEndpointTest, SocketFailureAndLongPaths)
{
    logtest::RecordingLog log;
    mqtest::FakeSocketProxy proxy;
    proxy.socketError = EMFILE;
    auto endpoint = makeEndpoint(&log, &proxy);
    try {
        endpoint->connect();
        FAIL();
    } catch (const mqcomm::MQException& e) {
        EXPECT_EQ(23, e.getCode());
        EXPECT_NE(std::string::npos,
                  std::string(e.what()).find("Socket error in "
                                             "SocketPipeMessageQueueWriterImpl::connect"));
    }
    proxy.socketError = 0;
    const std::string longPath = "/tmp/" + std::string(150, 'p');
    auto longEndpoint = makeEndpoint(&log, &proxy, longPath);
    longEndpoint->connect();
    EXPECT_EQ(longPath.substr(0, 107), proxy.connectedPath);
    EXPECT_THROW(mqcomm::SocketPipeMessageQueueWriterImpl("q", 1, mqtest::testPool(), &log, nullptr,
                                                          1, nullptr)
                     .readFromSocketPipeWithoutReceiverThread(),
                 mqcomm::MQException);
}

TEST(ClientEndpointTest, StalledPeerNeverBlocksASendBeyondItsBounds)
{
    logtest::RecordingLog log;
    mqtest::OsAgentStandIn agent(mqtest::discoverySocketPath());
    auto endpoint = makeEndpoint(&log, nullptr);
    endpoint->connect();
    agent.setStalled(true);
    const std::string big(60000, 's');
    std::chrono::steady_clock::duration longest{};
    // Each send past the full socket takes about 950 ms, and a write in flight for 15 s makes
    // the writer reconnect, whose disconnect may wait 20 s for that write: the stall ends well
    // before, however slowly a loaded machine runs the sends (twelve took 15 s there).
    const auto first = std::chrono::steady_clock::now();
    int sent = 0;
    while (sent < 12 && std::chrono::steady_clock::now() - first < std::chrono::seconds(7)) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(sendText(*endpoint, big + std::to_string(sent)));
        longest = std::max(longest, std::chrono::steady_clock::now() - start);
        ++sent;
    }
    // 90 polls of 5 ms to confirm the write in flight plus 500 ms in the send loop: about a
    // second, which a machine at a load of 200 stretched past 3 s. A send that waited for the
    // socket or for a disconnect (20 s) would take longer than the room left here.
    EXPECT_LT(longest, std::chrono::seconds(10));
    EXPECT_GT(endpoint->countMessagesInSendingBuffer(), 0U);

    agent.setStalled(false);
    for (int i = 0; i < 100 && endpoint->countMessagesInSendingBuffer() > 0; ++i) {
        endpoint->lockAndSendBufferedMessages();
    }
    ASSERT_TRUE(agent.waitForFrames(static_cast<std::size_t>(sent), 10000)) << sent << " sent";
    const auto frames = agent.frames();
    for (int i = 0; i < sent; ++i) {
        EXPECT_EQ(mqtest::bytesOf(big + std::to_string(i)), frames[i].payload) << i;
    }
    EXPECT_FALSE(agent.framingError());
}

} // namespace
