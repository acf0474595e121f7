/*
 * Tests what the queue's base class does without a socket. Whole frames are passed as byte buffers
 * to handleReceivedBuffer, which checks and decodes them and puts the messages into the received
 * list that the pop, count and move functions work on. A small subclass gives access to the clock
 * and the start time of a pending write. Each test has its own recording log, because expected
 * counts of log lines add up over all queues in that test.
 */
#include "MqTestEnvironment.h"
#include <OsAgentStandIn.h>

#include <LogTestSupport.h>

#include <mqcomm/MQException.h>
#include <mqcomm/SocketPipeMessageQueue.h>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using mqcomm::SocketPipeMessageQueue;

class BaseQueueProbe : public SocketPipeMessageQueue {
public:
    BaseQueueProbe(const std::string& name, int32_t pid, util::Log* log,
                   const bool* debug = nullptr)
        : SocketPipeMessageQueue(name, pid, mqtest::testPool(), log, debug)
    {
    }
    // Lets a test move the start of a pending write into the past instead of waiting 15 seconds.
    // The value must come from now(), the queue's own clock.
    void setPendingSince(int64_t at) { _lastTimeIOWasPending = at; }
    static int64_t now() { return nowNanos(); }
};

int32_t ownPid()
{
    return static_cast<int32_t>(::getpid());
}

TEST(SocketPipeMessageQueueTest, NamesFromQueueNameAndPid)
{
    logtest::RecordingLog log;
    // A name of 11 characters loses its last two in the second name, while one of 10 keeps its
    // "_r".
    BaseQueueProbe eleven("abcdefghi_r", 42, &log);
    EXPECT_EQ("SORBANIX@42@abcdefghi_r", eleven.getFullName());
    EXPECT_EQ("SORBANIX@42@abcdefghi", eleven.getSecondName());
    BaseQueueProbe ten("abcdefgh_r", 42, &log);
    EXPECT_EQ("SORBANIX@42@abcdefgh_r", ten.getSecondName());
}

TEST(SocketPipeMessageQueueTest, UnbufferedDecodingOfFramesInOneBuffer)
{
    logtest::RecordingLog log;
    BaseQueueProbe queue("q", ownPid(), &log);
    auto bytes = mqtest::encodeFrame(1, mqtest::bytesOf("first"), 111);
    const auto second = mqtest::encodeFrame(100, mqtest::managementPayload(30), 222, 1);
    bytes.insert(bytes.end(), second.begin(), second.end());
    // The result is the pid of the last frame in the buffer, 222 here. A queue made for this
    // process's own pid accepts frames from other pids.
    EXPECT_EQ(222, queue.handleReceivedBuffer(bytes.data(), bytes.size()));
    ASSERT_EQ(2U, queue.countReceivedMessages());
    // Only the head of the list is looked at: the bye message stays hidden until the regular one
    // before it is popped.
    EXPECT_EQ(nullptr, queue.popManagementMessage());
    EXPECT_EQ(mqtest::bytesOf("first"), queue.popMessage()->getData());
    EXPECT_EQ(30, queue.popManagementMessage()->getType());
}

TEST(SocketPipeMessageQueueTest, UnbufferedSizeLimitsAndTruncation)
{
    logtest::RecordingLog log;
    BaseQueueProbe queue("q", ownPid(), &log);
    // Valid payloads have 1 to 65518 bytes. With the 18-byte header the largest frame is 65536
    // bytes, and the sizes here lie just outside that range.
    for (std::size_t size : {std::size_t{0}, std::size_t{65519}}) {
        const auto frame = mqtest::encodeFrame(1, std::vector<uint8_t>(size, 'x'), 5);
        EXPECT_THROW(queue.handleReceivedBuffer(frame.data(), frame.size()), mqcomm::MQException)
            << size;
    }
    const auto largest = mqtest::encodeFrame(1, std::vector<uint8_t>(65518, 'x'), 5);
    EXPECT_EQ(5, queue.handleReceivedBuffer(largest.data(), largest.size()));
    // Unbuffered decoding keeps no partial frame, so a buffer one byte short throws. So does one
    // of 17 bytes, which cannot even hold a header.
    EXPECT_THROW(queue.handleReceivedBuffer(largest.data(), largest.size() - 1),
                 mqcomm::MQException);
    EXPECT_THROW(queue.handleReceivedBuffer(largest.data(), 17), mqcomm::MQException);
}

TEST(SocketPipeMessageQueueTest, RejectsUnknownFormatForeignPidAndBadCheckWithRateLimit)
{
    logtest::RecordingLog log;
    BaseQueueProbe own("q", ownPid() + 1, &log);
    for (uint8_t format : {0, 3}) {
        const auto frame = mqtest::encodeFrame(1, mqtest::bytesOf("x"), ownPid() + 1, format);
        // A rejected frame gives 0 and a warning, whereas a wrong size throws.
        EXPECT_EQ(0, own.handleReceivedBuffer(frame.data(), frame.size()));
    }
    // Only the first rejection of the three minutes is logged.
    EXPECT_EQ(1U, log.containing("Unrecognized message received through socket/pipe").size());

    BaseQueueProbe foreign("q", ownPid() + 1, &log);
    // A queue made for a pid other than this process's takes frames from that pid only.
    const auto other = mqtest::encodeFrame(1, mqtest::bytesOf("x"), ownPid() + 2);
    EXPECT_EQ(0, foreign.handleReceivedBuffer(other.data(), other.size()));
    EXPECT_EQ(1U, log.containing("invalid message format (invalid pid)").size());
    EXPECT_EQ(0U, foreign.countReceivedMessages());

    BaseQueueProbe checked("q", ownPid(), &log);
    const auto bad = mqtest::encodeFrame(1, mqtest::bytesOf("abc"), 9, 2, 1);
    EXPECT_EQ(0, checked.handleReceivedBuffer(bad.data(), bad.size()));
    EXPECT_EQ(0, checked.handleReceivedBuffer(bad.data(), bad.size()));
    EXPECT_EQ(1U, log.containing("invalid message format (2)").size());

    // With debug lines on every warning is written.
    const bool debug = true;
    BaseQueueProbe verbose("q", ownPid(), &log, &debug);
    EXPECT_EQ(0, verbose.handleReceivedBuffer(bad.data(), bad.size()));
    EXPECT_EQ(0, verbose.handleReceivedBuffer(bad.data(), bad.size()));
    // One line came from the limited queue and two from the one with debug on, as they share a
    // log.
    EXPECT_EQ(3U, log.containing("invalid message format (2)").size());
}

TEST(SocketPipeMessageQueueTest, ReceivedMessagesAreBoundedAndLabelled)
{
    logtest::RecordingLog log;
    BaseQueueProbe queue("abcdefghi_r", ownPid(), &log);
    for (int i = 0; i < 1002; ++i) {
        const std::string text = std::to_string(i);
        queue.pushReceivedMessage(
            std::make_unique<mqcomm::MQRegularMessage>(text.data(), text.size()));
    }
    // Of 1002 messages 1001 are kept. The oldest, "0", is dropped, so "1" is at the front.
    EXPECT_EQ(1001U, queue.countReceivedMessages());
    std::vector<SocketPipeMessageQueue::LabelledMessage> moved;
    queue.moveMessagesTo(moved);
    ASSERT_EQ(1001U, moved.size());
    EXPECT_EQ(mqtest::bytesOf("1"), moved.front().second->getData());
    // The label is the second name, without "_r", so moved messages can still be traced to their
    // queue.
    EXPECT_EQ(queue.getSecondName(), moved.front().first);
    EXPECT_EQ(0U, queue.countReceivedMessages());
}

TEST(SocketPipeMessageQueueTest, PendingWriteTimesOutAfterFifteenSeconds)
{
    logtest::RecordingLog log;
    BaseQueueProbe queue("q", ownPid(), &log);
    EXPECT_TRUE(queue.pendingIOOperationTimeoutReached()); // never marked
    // The clock runs on between setting and checking, so the value below the limit leaves a margin
    // of 100 ms.
    queue.setPendingSince(BaseQueueProbe::now() - 14'900'000'000);
    EXPECT_FALSE(queue.pendingIOOperationTimeoutReached());
    queue.setPendingSince(BaseQueueProbe::now() - 15'000'000'001);
    EXPECT_TRUE(queue.pendingIOOperationTimeoutReached());
    // A single line also shows that the never-marked case above reports a timeout without logging
    // one.
    EXPECT_EQ(1U, log.containing("Reconnecting after I/O operation lasted 15000 ms").size());
    // A start time in the future counts as expired too, so a bad time stamp cannot block the
    // queue.
    queue.setPendingSince(BaseQueueProbe::now() + 1'000'000'000);
    EXPECT_TRUE(queue.pendingIOOperationTimeoutReached());
    queue.markIOPending();
    EXPECT_FALSE(queue.pendingIOOperationTimeoutReached());
}

TEST(SocketPipeMessageQueueTest, UnsupportedOperationsRefuse)
{
    logtest::RecordingLog log;
    BaseQueueProbe queue("q", ownPid(), &log);
    // In the base class connect and getMainSocket only warn, sendMessage returns false, and the
    // two calls that would do socket work throw.
    queue.connect();
    EXPECT_EQ(-1, queue.getMainSocket());
    EXPECT_TRUE(
        log.contains("Invalid call to SocketPipeMessageQueue::connect", util::Log::LEVEL_WARNING));
    EXPECT_TRUE(log.contains("Invalid call to SocketPipeMessageQueue::getMainSocket",
                             util::Log::LEVEL_WARNING));
    EXPECT_FALSE(queue.sendMessage(std::make_unique<mqcomm::MQHelloMessage>()));
    EXPECT_THROW(queue.lockAndSendBufferedMessages(), mqcomm::MQException);
    EXPECT_THROW(queue.readFromSocketPipeWithoutReceiverThread(), mqcomm::MQException);
    EXPECT_GT(queue.getMemoryUsage(), 65720U);
    // A bare name is placed in the agent's configuration directory; an absolute path is used as it
    // is.
    EXPECT_EQ(mqtest::discoverySocketPath(),
              SocketPipeMessageQueue::socketPathFor("discovery_entry_point"));
    EXPECT_EQ("/tmp/own.sock", SocketPipeMessageQueue::socketPathFor("/tmp/own.sock"));
}

} // namespace
