/*
 * Checks the message classes and two static functions of the queue class, the check value and the
 * decoding of one payload, without a socket or a queue object. Expected bytes and check values
 * come from helpers in mqtest, so a change to the wire format has to be made on both sides before
 * these tests pass.
 */
#include <OsAgentStandIn.h>

#include <mqcomm/MQMessage.h>
#include <mqcomm/SocketPipeMessageQueue.h>

#include <gtest/gtest.h>

namespace {

using mqcomm::SocketPipeMessageQueue;

TEST(MQMessageTest, ManagementAndRegularMessagesCarryTheirFields)
{
    mqcomm::MQHelloMessage hello;
    mqcomm::MQByeMessage bye;
    mqcomm::MQRegularMessage regular("abc", 3);
    EXPECT_EQ(mqtest::managementPayload(20), hello.getData());
    EXPECT_EQ(mqtest::managementPayload(30), bye.getData());
    // The hello payload is 8 bytes and its kind is 100, while a regular message has kind 1 and
    // type 100. The two numbers must not be mixed up.
    EXPECT_EQ((std::vector<int>{1, 20, 100, 8, 24}),
              (std::vector<int>{hello.getVersion(), hello.getType(), hello.getKind(),
                                static_cast<int>(hello.getDataSize()),
                                static_cast<int>(hello.getMemorySize())}));
    EXPECT_EQ(30, bye.getType());
    EXPECT_EQ(100, regular.getType());
    EXPECT_EQ(1, regular.getKind());
    EXPECT_EQ(3U, regular.getDataSize());
    EXPECT_EQ(51U, regular.getMemorySize());
    EXPECT_EQ(mqtest::bytesOf("abc"), regular.getData());
}

TEST(MQMessageTest, CheckValueFollowsTheWireRule)
{
    const std::vector<uint8_t> abc = mqtest::bytesOf("abc");
    // The three bytes are packed with the first one highest: 0x61, 0x62, 0x63 give 0x616263, which
    // is 6382179.
    EXPECT_EQ((1234U + 20U) ^ 6382179U,
              SocketPipeMessageQueue::computeCheckValue(abc.data(), 3, 1234));
    // The byte at position 4 (and 8, ...) closes a word and is not folded in.
    std::vector<uint8_t> five = mqtest::bytesOf("abcdX");
    const uint32_t withX = SocketPipeMessageQueue::computeCheckValue(five.data(), 5, 77);
    five[4] = 'Y';
    EXPECT_EQ(withX, SocketPipeMessageQueue::computeCheckValue(five.data(), 5, 77));
    // Position 3 still belongs to the first word, so changing it must change the result.
    five[3] = 'Z';
    EXPECT_NE(withX, SocketPipeMessageQueue::computeCheckValue(five.data(), 5, 77));
    // Sizes 5, 9 and 13 end exactly on a skipped byte, and 0 has no payload at all.
    for (std::size_t size : {0, 1, 4, 5, 9, 13, 100}) {
        std::vector<uint8_t> payload(size);
        for (std::size_t i = 0; i < size; ++i) {
            payload[i] = static_cast<uint8_t>(i * 37 + 11);
        }
        EXPECT_EQ(mqtest::peerCheckValue(payload, 4242),
                  SocketPipeMessageQueue::computeCheckValue(payload.data(), size, 4242))
            << size;
    }
}

TEST(MQMessageTest, ManagementFramesAreRecognisedOnlyWhenWellFormed)
{
    struct Case {
        uint8_t kind;
        std::vector<uint8_t> payload;
        const char* expected; // "hello", "bye", "empty", "regular"
    };
    const Case cases[] = {
        {100, mqtest::managementPayload(20), "hello"},
        {100, mqtest::managementPayload(30), "bye"},
        {100, mqtest::managementPayload(40), "empty"},
        {100, mqtest::managementPayload(100), "regular"},
        {1, mqtest::managementPayload(20), "regular"},
        {100, {'T', 'O', 'L', 'V', 'M', 'Q', 2, 20}, "regular"},
        {100, {'T', 'O', 'L', 'V', 'M', 'X', 1, 20}, "regular"},
        {100, {'T', 'O', 'L'}, "regular"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // Kind 100 alone is not enough: the marker, the byte after it and the length must fit too,
        // otherwise the payload is kept as a regular message.
        auto message =
            SocketPipeMessageQueue::decodeMessage(c.kind, c.payload.data(), c.payload.size());
        const std::string expected = c.expected;
        if (expected == "empty") {
            // Type 40 has a valid management form but yields no message, so callers must expect
            // null.
            EXPECT_EQ(nullptr, message);
            continue;
        }
        ASSERT_NE(nullptr, message);
        if (expected == "hello") {
            EXPECT_NE(nullptr, dynamic_cast<mqcomm::MQHelloMessage*>(message.get()));
        } else if (expected == "bye") {
            EXPECT_NE(nullptr, dynamic_cast<mqcomm::MQByeMessage*>(message.get()));
        } else {
            // The result has kind 1 even where the frame said 100, and its payload is unchanged.
            EXPECT_EQ(1, message->getKind());
            EXPECT_EQ(c.payload, message->getData());
        }
    }
}

} // namespace
