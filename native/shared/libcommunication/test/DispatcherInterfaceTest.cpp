/*
 * Checks the helper calls of the dispatcher interface by what they hand on to the two operations
 * that a recording subclass overrides. Asynchronous bytes end in sendAsync as a message built from
 * the dispatcher's own allocator, and typed synchronous requests end in sendSync0 with a content
 * type and the descriptor of the expected answer. The recorder keeps copies and lets the messages
 * go, so an allocated size of 0 at the end shows that nothing leaked. Refused calls must leave the
 * recorded fields at their initial values. The last test covers the exception texts alone.
 */
#include <NullDispatcher.h>
#include <agent/communication/Dispatcher.h>
#include <agent/communication/DispatcherException.h>
#include <agent/communication/MessageAllocator.h>
#include <util/IllegalArgumentException.h>

#include <protocols/messages/shared/HeartbeatMessage.pb-c.h>
#include <protocols/messages/shared/PingMessage.pb-c.h>
#include <protocols/messages/shared/PingResponse.pb-c.h>
#include <protostream/OutputBuffer.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using agent::communication::ContentType;
using agent::communication::DispatcherException;
using agent::communication::MessageAllocator;
using agent::communication::SendContext;
using agent::communication::SerializedUniqueMessage;
using agent::communication::dispatcher::DispatcherEasy;
using agent::communication::dispatcher::ISyncConnection;

/// The operations the defaults of the interface call, recorded; the rest do nothing.
class RecordingDispatcher : public testsupport::NullDispatcher {
public:
    explicit RecordingDispatcher(std::uint64_t allocatorLimit) : NullDispatcher(allocatorLimit) {}

    // Takes over the message and frees it, as a real send would have to; the leak check of the
    // typed test depends on that. The empty return value makes the typed sendSync come back false.
    std::optional<agent::communication::BaseMessageContext>
    sendSync0(ProtobufCMessage* message, ContentType contentType,
              const ProtobufCMessageDescriptor* descriptor, const SendContext&,
              ISyncConnection*) override
    {
        syncContentType = contentType;
        syncDescriptor = descriptor;
        agent::communication::freeUnpackedMessage(message);
        return std::nullopt;
    }
    using NullDispatcher::sendAsync;
    // The message is not moved from, so it stays with the caller and its buffer goes when the
    // caller drops it. That is why the bytes are copied here and no pointer is kept.
    void sendAsync(SerializedUniqueMessage&& message, const SendContext& context,
                   std::uint32_t requestId) override
    {
        const auto* data = static_cast<const std::uint8_t*>(message.getData());
        sentBytes.assign(data, data + message.getPackedSize());
        sentType = message.getMessageType();
        sentTarget = context.getTarget().id;
        sentRequestId = requestId;
        // Compares addresses: an equal but separate allocator would not count.
        sentFromAllocator = message.getAllocator() == &allocator;
    }

    std::vector<std::uint8_t> sentBytes;
    // -1 stands for "sendAsync was not called"; the test of the refused bytes relies on it.
    std::int32_t sentType = -1;
    std::int64_t sentTarget = -1;
    std::uint32_t sentRequestId = 0;
    bool sentFromAllocator = false;
    // Optional, so that a call which did not reach sendSync0 can be told from one with whatever
    // content type.
    std::optional<ContentType> syncContentType;
    const ProtobufCMessageDescriptor* syncDescriptor = nullptr;
};

using PingMessage = agent::communication::Message<Protocols__Messages__Shared__PingMessage,
                                                  protocols__messages__shared__ping_message__init>;
using PingResponse =
    agent::communication::Message<Protocols__Messages__Shared__PingResponse,
                                  protocols__messages__shared__ping_response__init>;
using HeartbeatMessage =
    agent::communication::Message<Protocols__Messages__Shared__HeartbeatMessage,
                                  protocols__messages__shared__heartbeat_message__init>;

TEST(DispatcherInterfaceTest, AsyncBytesAreCopiedIntoTheAllocatorInTheirProperOrder)
{
    RecordingDispatcher dispatcher(1 << 16);
    SendContext context;
    context.target.id = 7;
    dispatcher.sendAsyncBytes({1, 2, 3}, PROTOCOLS__DISPATCHING__CONTENT__TYPE__PING, context, 9);
    EXPECT_EQ(dispatcher.sentBytes, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(dispatcher.sentType, PROTOCOLS__DISPATCHING__CONTENT__TYPE__PING);
    EXPECT_EQ(dispatcher.sentTarget, 7);
    EXPECT_EQ(dispatcher.sentRequestId, 9u);
    EXPECT_TRUE(dispatcher.sentFromAllocator);

    // The output buffer holds its content back to front: 03 02 01 goes out as 01 02 03.
    protostream::OutputBuffer buffer(64);
    // The buffer is filled by hand in its stored order, so the expected bytes below are the same
    // 1, 2, 3 as in the first half.
    const std::uint8_t stored[] = {3, 2, 1};
    std::memcpy(buffer.reserve(3), stored, 3);
    dispatcher.sendAsyncReversed(buffer, PROTOCOLS__DISPATCHING__CONTENT__TYPE__HEARTBEAT, context,
                                 0);
    EXPECT_EQ(dispatcher.sentBytes, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(dispatcher.sentType, PROTOCOLS__DISPATCHING__CONTENT__TYPE__HEARTBEAT);
    // Sending also empties the buffer, which leaves it ready for the next message.
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_EQ(dispatcher.allocator.getAllocatedSize(), 0u);
}

TEST(DispatcherInterfaceTest, AsyncBytesBeyondTheAllocatorLimitAreRefusedWithTheirSize)
{
    // The limit of 64 bytes is below the 100 requested, so building the message has to fail before
    // sendAsync is reached.
    RecordingDispatcher dispatcher(64);
    try {
        dispatcher.sendAsyncBytes(std::vector<std::uint8_t>(100, 0xAA),
                                  PROTOCOLS__DISPATCHING__CONTENT__TYPE__PING, SendContext{}, 0);
        FAIL() << "expected OutOfMessageBuffersException";
    } catch (const agent::communication::OutOfMessageBuffersException& e) {
        EXPECT_STREQ(e.what(), "out of message buffers for 100 bytes");
    }
    EXPECT_EQ(dispatcher.sentType, -1);
}

TEST(DispatcherInterfaceTest, TypedSyncRequestNeedsTheAnswersContentType)
{
    RecordingDispatcher dispatcher(1 << 16);
    // Created from the dispatcher's allocator, so that the size check at the end of the test
    // covers this message too.
    auto* ping = PingMessage::create(dispatcher.allocator);
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's argument.
    EXPECT_FALSE((dispatcher.sendSync<PingMessage, PingResponse>(ping, SendContext{}, nullptr)));
    EXPECT_EQ(dispatcher.syncContentType, PROTOCOLS__DISPATCHING__CONTENT__TYPE__PING);
    EXPECT_EQ(dispatcher.syncDescriptor, &protocols__messages__shared__ping_response__descriptor);

    // A heartbeat answered by a ping response: freed, never sent.
    dispatcher.syncContentType.reset();
    // This message does not get as far as sendSync0, so the typed sendSync has to free it itself
    // before it throws.
    auto* heartbeat = HeartbeatMessage::create(dispatcher.allocator);
    try {
        (void)dispatcher.sendSync<HeartbeatMessage, PingResponse>(heartbeat, SendContext{},
                                                                  nullptr);
        FAIL() << "expected IllegalArgumentException";
    } catch (const util::IllegalArgumentException& e) {
        EXPECT_EQ(e.getMessage(), "responseType == requestType");
    }
    EXPECT_FALSE(dispatcher.syncContentType);
    EXPECT_EQ(dispatcher.allocator.getAllocatedSize(), 0u);
}

TEST(DispatcherInterfaceTest, ExceptionTexts)
{
    EXPECT_STREQ(DispatcherException().what(), "DispatcherException");
    const agent::communication::NoResponseException noResponse("no answer");
    // Copying into the base type cuts off the derived part; the text survives only because the
    // base holds it.
    const DispatcherException copy = noResponse;
    EXPECT_STREQ(copy.what(), "no answer");
    const agent::communication::ResponseErrorException error("failed", 4);
    EXPECT_EQ(error.getErrorCode(), 4);
    EXPECT_STREQ(error.what(), "failed");
}

} // namespace
