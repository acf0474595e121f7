#include "MqTestEnvironment.h"
#include <OsAgentStandIn.h>

#include <LogTestSupport.h>

#include <mqcomm/MQException.h>
#include <mqcomm/ReceivingBufferQueue.h>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// A writer whose writes complete at once, stay in flight, or fail, as the test says.
class ScriptedWriter : public mqcomm::ReceivingBufferQueue {
public:
    enum class Mode { Complete, Pending, Fail };

    ScriptedWriter(std::size_t capacity, util::Log* log, int32_t pid = ::getpid())
        : ReceivingBufferQueue("q", pid, mqtest::testPool(), log, nullptr, capacity)
    {
    }

    bool sendRawMessage(const uint8_t* bytes, std::size_t size, bool& pending) override
    {
        if (mode == Mode::Fail) {
            return false;
        }
        wire.insert(wire.end(), bytes, bytes + size);
        pending = mode == Mode::Pending;
        return true;
    }
    bool checkPreviousOperationResult(std::size_t, bool& pending) override
    {
        if (confirm) {
            pending = false;
        }
        return confirm;
    }
    bool waitForResultOfPreviousOperation(int) override { return confirm; }
    void disconnect() override
    {
        ++disconnects;
        ReceivingBufferQueue::disconnect();
    }

    std::vector<std::pair<uint64_t, uint64_t>> chunks() const
    {
        std::vector<std::pair<uint64_t, uint64_t>> out;
        for (const auto& chunk : _sendBuffer) {
            out.emplace_back(chunk.size, chunk.chunkIndex);
        }
        return out;
    }
    std::vector<uint8_t> front() const
    {
        return {_sendBuffer.front().data.get(),
                _sendBuffer.front().data.get() + _sendBuffer.front().size};
    }

    Mode mode = Mode::Complete;
    bool confirm = false;
    int disconnects = 0;
    std::vector<uint8_t> wire;
};

bool send(ScriptedWriter& writer, std::size_t payloadSize, char fill = 'x')
{
    const std::vector<uint8_t> payload(payloadSize, static_cast<uint8_t>(fill));
    return writer.sendMessage(std::make_unique<mqcomm::MQRegularMessage>(payload));
}

using Chunks = std::vector<std::pair<uint64_t, uint64_t>>;

TEST(BufferQueueTest, FramesAreCutIntoChunksOf64KiB)
{
    logtest::RecordingLog log;
    struct Case {
        std::size_t payload;
        Chunks expected;
    };
    const Case cases[] = {
        {100, {{118, 0}}},
        {65518, {{65536, 0}}},
        {65519, {{65536, 0}, {1, 1}}},
        {200000, {{65536, 0}, {65536, 1}, {65536, 2}, {3410, 3}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        ScriptedWriter writer(5000, &log);
        writer.mode = ScriptedWriter::Mode::Fail; // everything stays buffered
        EXPECT_TRUE(send(writer, c.payload));
        EXPECT_EQ(c.expected, writer.chunks());
    }
}

TEST(BufferQueueTest, HelloFrameIsByteExact)
{
    logtest::RecordingLog log;
    ScriptedWriter writer(5000, &log, 1234);
    EXPECT_TRUE(writer.sendMessage(std::make_unique<mqcomm::MQHelloMessage>()));
    EXPECT_EQ(mqtest::encodeFrame(100, mqtest::managementPayload(20), 1234), writer.wire);
    EXPECT_EQ(26U, writer.wire.size());
    EXPECT_EQ(0U, writer.countMessagesInSendingBuffer());
}

TEST(BufferQueueTest, ChunkedFrameReassemblesOnTheWire)
{
    logtest::RecordingLog log;
    ScriptedWriter writer(5000, &log, 77);
    std::vector<uint8_t> payload(200000);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<uint8_t>(i * 7);
    }
    EXPECT_TRUE(writer.sendMessage(std::make_unique<mqcomm::MQRegularMessage>(payload)));
    EXPECT_EQ(mqtest::encodeFrame(1, payload, 77), writer.wire);

    // And the receiving layer puts it back together from the pieces, in any cut.
    ScriptedWriter reader(0, &log);
    std::size_t offset = 0;
    int32_t pid = 0;
    for (std::size_t piece : {10, 30000, 65536, 200018}) {
        const std::size_t end = std::min(writer.wire.size(), offset + piece);
        pid = reader.handleReceivedBuffer(writer.wire.data() + offset, end - offset);
        offset = end;
    }
    EXPECT_EQ(77, pid);
    ASSERT_EQ(1U, reader.countReceivedMessages());
    EXPECT_EQ(payload, reader.popMessage()->getData());
}

TEST(BufferQueueTest, UnbufferedQueueWritesSmallFramesDirectly)
{
    logtest::RecordingLog log;
    ScriptedWriter writer(0, &log, 5);
    EXPECT_TRUE(send(writer, 10));
    EXPECT_EQ(28U, writer.wire.size());
    try {
        send(writer, 65519);
        FAIL();
    } catch (const mqcomm::MQException& e) {
        EXPECT_EQ(30, e.getCode());
    }
    writer.mode = ScriptedWriter::Mode::Pending;
    EXPECT_TRUE(send(writer, 10));
    EXPECT_THROW(send(writer, 10), mqcomm::MQException); // a write in flight, nowhere to wait
}

// Overflow drops whole messages that have not started; a started frame is never cut.
TEST(BufferQueueTest, OverflowDropsOnlyWholeUnstartedMessages)
{
    logtest::RecordingLog log;
    ScriptedWriter writer(3, &log);
    writer.mode = ScriptedWriter::Mode::Pending; // the head chunk stays in flight
    EXPECT_TRUE(send(writer, 65519, 'a'));       // two chunks, the first in flight
    EXPECT_TRUE(send(writer, 10, 'b'));
    EXPECT_EQ((Chunks{{65536, 0}, {1, 1}, {28, 0}}), writer.chunks());
    EXPECT_TRUE(send(writer, 20, 'c'));
    // The rest of the started message stays; the unstarted message "b" made room.
    EXPECT_EQ((Chunks{{65536, 0}, {1, 1}, {38, 0}}), writer.chunks());
    EXPECT_EQ(1U, writer.getDroppedMessageCount());
    EXPECT_EQ(0, writer.disconnects);

    // A large message frees room by whole messages, never by the started one.
    ScriptedWriter large(4, &log);
    large.mode = ScriptedWriter::Mode::Pending;
    EXPECT_TRUE(send(large, 10, 'a')); // in flight
    EXPECT_TRUE(send(large, 10, 'b'));
    EXPECT_TRUE(send(large, 10, 'c'));
    EXPECT_TRUE(send(large, 65519 + 65536, 'd')); // three chunks
    EXPECT_EQ((Chunks{{28, 0}, {65536, 0}, {65536, 1}, {1, 2}}), large.chunks());
    EXPECT_EQ(2U, large.getDroppedMessageCount());
    EXPECT_EQ(0, large.disconnects);
}

TEST(BufferQueueTest, StartedMessageThatMustGoTakesTheConnectionWithIt)
{
    logtest::RecordingLog log;
    ScriptedWriter writer(2, &log);
    writer.mode = ScriptedWriter::Mode::Pending;
    EXPECT_TRUE(send(writer, 65519, 'a')); // fills the buffer, first chunk in flight
    writer.mode = ScriptedWriter::Mode::Fail;
    EXPECT_TRUE(send(writer, 10, 'b'));
    // The peer loses the partial frame with the connection, so the stream stays in step.
    EXPECT_EQ(1, writer.disconnects);
    EXPECT_EQ(1U, writer.getDroppedMessageCount());
    EXPECT_EQ((Chunks{{28, 0}}), writer.chunks());
}

TEST(BufferQueueTest, ConfirmedWritesLeaveTheBufferInOrder)
{
    logtest::RecordingLog log;
    ScriptedWriter writer(10, &log, 9);
    writer.mode = ScriptedWriter::Mode::Pending;
    EXPECT_TRUE(send(writer, 1, 'a'));
    EXPECT_TRUE(send(writer, 1, 'b')); // not confirmed: waits behind "a"
    EXPECT_EQ(2U, writer.countMessagesInSendingBuffer());
    writer.confirm = true;
    writer.mode = ScriptedWriter::Mode::Complete;
    writer.lockAndSendBufferedMessages();
    EXPECT_EQ(0U, writer.countMessagesInSendingBuffer());
    auto expected = mqtest::encodeFrame(1, {'a'}, 9);
    const auto b = mqtest::encodeFrame(1, {'b'}, 9);
    expected.insert(expected.end(), b.begin(), b.end());
    EXPECT_EQ(expected, writer.wire);
}

TEST(BufferQueueTest, PartialFramesWaitAndGarbageIsDiscarded)
{
    logtest::RecordingLog log;
    ScriptedWriter reader(0, &log);
    const auto frame = mqtest::encodeFrame(1, mqtest::bytesOf("hello world"), 33);
    EXPECT_EQ(0, reader.handleReceivedBuffer(frame.data(), 10));
    EXPECT_EQ(0, reader.handleReceivedBuffer(frame.data() + 10, 12));
    EXPECT_EQ(33, reader.handleReceivedBuffer(frame.data() + 22, frame.size() - 22));
    EXPECT_EQ(mqtest::bytesOf("hello world"), reader.popMessage()->getData());

    // A bad check value or size throws away what was held; the next frame decodes.
    const auto bad = mqtest::encodeFrame(1, mqtest::bytesOf("x"), 33, 2, 1);
    EXPECT_EQ(0, reader.handleReceivedBuffer(bad.data(), bad.size()));
    auto huge = mqtest::encodeFrame(1, mqtest::bytesOf("x"), 33);
    const uint32_t tooLarge = 32U * 1024 * 1024 + 1;
    std::memcpy(&huge[2], &tooLarge, 4);
    EXPECT_EQ(0, reader.handleReceivedBuffer(huge.data(), huge.size()));
    EXPECT_EQ(0U, reader.getBytesReceivedSoFar());
    EXPECT_EQ(33, reader.handleReceivedBuffer(frame.data(), frame.size()));
    // One warning for both: the second falls in the same three minutes.
    EXPECT_EQ(1U, log.containing("invalid message format (2)").size());
    EXPECT_EQ(0U, log.containing("Invalid message size:").size());
}

TEST(BufferQueueTest, MixedSendersInOneReadStopAtTheStranger)
{
    logtest::RecordingLog log;
    ScriptedWriter reader(0, &log);
    std::vector<uint8_t> bytes;
    for (int64_t pid : {50, 60, 50}) {
        const auto frame = mqtest::encodeFrame(1, mqtest::bytesOf(std::to_string(pid)), pid);
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    EXPECT_EQ(0, reader.handleReceivedBuffer(bytes.data(), bytes.size()));
    EXPECT_EQ(2U, reader.countReceivedMessages());
    EXPECT_EQ(1U, log.containing("Invalid message format (4) ").size());
    EXPECT_EQ(0U, reader.getBytesReceivedSoFar());
}

} // namespace
