/*
 * Tests how protobuf-c messages drawn from a MessageAllocator are owned, read, copied and packed
 * by the context and dispatch wrappers. The usual path is that create() yields a raw message, a
 * wrapper takes it over, and the message goes back to its allocator when the last owner goes. Most
 * tests then read getAllocatedSize(), where 0 means that nothing leaked, so the owners have to be
 * gone before that check. Error cases use the same count to show that a throwing call keeps no
 * memory.
 */
#include <agent/communication/BaseMessageContext.h>
#include <agent/communication/DispatchableUniqueMessage.h>
#include <agent/communication/Message.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/communication/MessageContext.h>
#include <util/IllegalArgumentException.h>
#include <util/IllegalStateException.h>

#include <protocols/dispatching/Message.pb-c.h>
#include <protocols/dispatching/Version.pb-c.h>
#include <protocols/messages/FileTransferCancelEvent.pb-c.h>
#include <protocols/messages/shared/ClusterRuntimeInfoResponse.pb-c.h>
#include <protocols/messages/shared/ClusterTimeResponse.pb-c.h>
#include <protocols/messages/shared/PingMessage.pb-c.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace agent::communication;

namespace {

using PingMessage = Message<Protocols__Messages__Shared__PingMessage,
                            protocols__messages__shared__ping_message__init>;
using CancelEvent = Message<Protocols__Messages__FileTransferCancelEvent,
                            protocols__messages__file_transfer_cancel_event__init>;

// The allocators are fixture members, so they outlive the contexts that a test body creates as
// locals and that return their content on destruction.
class MessageContextTest : public ::testing::Test {
protected:
    // The init call clears the has_ flags, so a test states just the optional fields it sets.
    // Returning by value gives the caller its own struct to change.
    Protocols__Dispatching__Message header() const
    {
        Protocols__Dispatching__Message message;
        protocols__dispatching__message__init(&message);
        return message;
    }

    MessageAllocator allocator{1 << 16};
    // A second, separate allocator lets the tests tell foreign content from content of the
    // allocator handed to the context.
    MessageAllocator other{1 << 16};
};

// Header fields and the context values they give, for the sender and target rules.
struct HeaderCase {
    std::string name;
    // An empty optional leaves the has_ flag at 0, which differs from a field that is present with
    // value 0.
    std::optional<int> sender;
    std::optional<std::int32_t> senderId;
    std::optional<std::int64_t> senderId64;
    std::optional<int> target;
    std::optional<std::int32_t> targetId;
    std::optional<std::int64_t> targetId64;
    // The values expected from the getters. An incomplete type and id pair is expected as type 5
    // with id 0.
    std::int32_t senderType;
    std::int64_t senderIdSeen;
    std::int32_t targetType;
    std::int64_t targetIdSeen;
};

TEST_F(MessageContextTest, SenderAndTargetNeedBothTypeAndId)
{
    // The two sides read different id fields: the sender needs the 32-bit id, the target the
    // 64-bit one. So sender 2 with just senderid64 = 99 gives 5 and 0, and target 1 with just
    // targetid = 42 does too. Target type 0 with an id is a full pair, because presence counts and
    // not the value. The id 0x123456789 needs more than 32 bits, so a narrowing getter would
    // return 0x23456789 and fail.
    const std::vector<HeaderCase> cases = {
        {"none", {}, {}, {}, {}, {}, {}, 5, 0, 5, 0},
        {"sender and 32-bit id", 2, -7, {}, {}, {}, {}, 2, -7, 5, 0},
        {"sender without id", 2, {}, 99, {}, {}, {}, 5, 0, 5, 0},
        {"target with 64-bit id", {}, {}, {}, 0, {}, 0x123456789, 5, 0, 0, 0x123456789},
        {"target with the 32-bit id only", {}, {}, {}, 1, 42, {}, 5, 0, 5, 0},
        {"both", 1, 3, {}, 4, {}, -1, 1, 3, 4, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Protocols__Dispatching__Message h = header();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        // In protobuf-c an optional scalar counts as present through its has_ flag, so flag and
        // value are set together.
        if (c.sender) {
            h.has_sender = 1;
            h.sender = static_cast<Protocols__Dispatching__ENTITYTYPE>(*c.sender);
        }
        if (c.senderId) {
            h.has_senderid = 1;
            h.senderid = *c.senderId;
        }
        if (c.senderId64) {
            h.has_senderid64 = 1;
            h.senderid64 = *c.senderId64;
        }
        if (c.target) {
            h.has_target = 1;
            h.target = static_cast<Protocols__Dispatching__ENTITYTYPE>(*c.target);
        }
        if (c.targetId) {
            h.has_targetid = 1;
            h.targetid = *c.targetId;
        }
#pragma GCC diagnostic pop
        if (c.targetId64) {
            h.has_targetid64 = 1;
            h.targetid64 = *c.targetId64;
        }
        // The context takes over the new message and frees it at the end of the loop pass, so one
        // leaking case is enough to make the size check after the loop fail.
        MessageContext<PingMessage> context(PingMessage::create(allocator), &allocator, &h);
        EXPECT_EQ(context.getSenderType(), c.senderType);
        EXPECT_EQ(context.getSenderId(), c.senderIdSeen);
        EXPECT_EQ(context.getTargetType(), c.targetType);
        EXPECT_EQ(context.getTargetId(), c.targetIdSeen);
    }
    EXPECT_EQ(allocator.getAllocatedSize(), 0u);
}

TEST_F(MessageContextTest, CopiesTheOtherHeaderFieldsAndSharesTheContent)
{
    Protocols__Dispatching__Message h = header();
    // With has_messageid still 0 the id reads as 0. The temporary context dies with this statement
    // and frees its ping message.
    EXPECT_EQ(
        MessageContext<PingMessage>(PingMessage::create(allocator), &allocator, &h).getMessageId(),
        0u);

    h.meptype = PROTOCOLS__DISPATCHING__MEP__TYPE__RESPONSE;
    h.priority = PROTOCOLS__DISPATCHING__PRIORITY__HIGH;
    h.has_messageid = 1;
    // Above 2147483647, so an id kept as a signed 32-bit number would come back negative.
    h.messageid = 4000000000u;
    h.errorcode = PROTOCOLS__DISPATCHING__ERROR__CODE__NO_RESPONSE;
    h.contenttype = PROTOCOLS__DISPATCHING__CONTENT__TYPE__FILE_TRANSFER_CANCEL;
    h.has_timestamp = 1;
    h.timestamp = -5;
    auto* event = CancelEvent::create(allocator);
    event->handleid = 77;
    // Declared outside the block so that the copy outlives the context it is made from.
    std::optional<MessageContext<CancelEvent>> copy;
    {
        MessageContext<CancelEvent> context(event, &allocator, &h);
        // Plain numbers pin the enum values: RESPONSE must come out as 3, HIGH as 3 and
        // NO_RESPONSE as 4.
        EXPECT_EQ(context.getMepType(), 3);
        EXPECT_EQ(context.getPriority(), 3);
        EXPECT_EQ(context.getMessageId(), 4000000000u);
        EXPECT_EQ(context.getErrorCode(), 4);
        EXPECT_EQ(context.getContentType(),
                  PROTOCOLS__DISPATCHING__CONTENT__TYPE__FILE_TRANSFER_CANCEL);
        EXPECT_EQ(context.getTimestamp(), -5);
        EXPECT_EQ(context->handleid, 77);
        copy.emplace(context);
        // One count for context and one for copy, so copying shares the message instead of cloning
        // it. A getContent() that returned the pointer by value would add a third.
        EXPECT_EQ(context.getContent().use_count(), 2);
    }
    // The content lives as long as a copy does.
    EXPECT_EQ((*copy)->handleid, 77);
    EXPECT_EQ(copy->getAllocator(), &allocator);
    EXPECT_EQ(copy->getMessageId(), 4000000000u);
    EXPECT_NE(allocator.getAllocatedSize(), 0u);
    // Drops the last owner, which is what frees the event; until here the allocated size had to
    // stay above 0.
    copy.reset();
    EXPECT_EQ(allocator.getAllocatedSize(), 0u);
}

TEST_F(MessageContextTest, RefusesMissingContentMissingHeaderAndForeignContent)
{
    Protocols__Dispatching__Message h = header();
    // Missing content or a missing header is an illegal argument, while content that does not
    // belong to the given allocator is an illegal state.
    EXPECT_THROW(MessageContext<PingMessage>(nullptr, &allocator, &h),
                 util::IllegalArgumentException);
    // A refused context frees the content it was given.
    EXPECT_THROW(MessageContext<PingMessage>(PingMessage::create(allocator), &allocator, nullptr),
                 util::IllegalArgumentException);
    EXPECT_EQ(allocator.getAllocatedSize(), 0u);

    try {
        MessageContext<PingMessage> context(PingMessage::create(other), &allocator, &h);
        FAIL() << "a content of another allocator was taken";
    } catch (const util::IllegalStateException& e) {
        // The exception text carries the failed condition word for word, so rewording that
        // condition in the constructor breaks this test.
        EXPECT_NE(std::string(e.what()).find("m_allocator->isFrom(content)"), std::string::npos);
    }
    // With a null allocator the constructor still has to give the content back to other, so the
    // release cannot depend on the allocator argument.
    EXPECT_THROW(MessageContext<PingMessage>(PingMessage::create(other), nullptr, &h),
                 util::IllegalStateException);
    // ... and returns it to the allocator it came from.
    EXPECT_EQ(other.getAllocatedSize(), 0u);
    EXPECT_EQ(allocator.getAllocatedSize(), 0u);
}

TEST_F(MessageContextTest, SubMessageContextSharesTheHeaderAndKeepsTheWholeContent)
{
    using ResponseMessage =
        Message<Protocols__Messages__Shared__ClusterRuntimeInfoResponse,
                protocols__messages__shared__cluster_runtime_info_response__init>;
    using VersionMessage =
        Message<Protocols__Dispatching__Version, protocols__dispatching__version__init>;
    Protocols__Dispatching__Message h = header();
    h.has_target = 1;
    h.target = PROTOCOLS__DISPATCHING__ENTITY__TYPE__SERVER;
    h.has_targetid64 = 1;
    h.targetid64 = 9;
    auto* response = ResponseMessage::create(allocator);
    // The version hangs below the response and comes from the same allocator, so freeing the
    // response has to free both.
    response->clusterversion = VersionMessage::create(allocator);
    response->clusterversion->major_ = 3;
    std::optional<BaseMessageContext> inner;
    {
        // The generated structs start with their base member, so &response->base is also the
        // address of the response. The cast back to the version type further down relies on the
        // same layout.
        const BaseMessageContext outer(&response->base, &allocator, &h);
        // The inner context points at the nested version but has to keep the whole response alive,
        // since outer is destroyed at the end of this block and the version is read afterwards.
        inner.emplace(outer.forSubMessage(&response->clusterversion->base));
        EXPECT_THROW(outer.forSubMessage(nullptr), util::IllegalArgumentException);
    }
    EXPECT_EQ(inner->getTargetType(), PROTOCOLS__DISPATCHING__ENTITY__TYPE__SERVER);
    EXPECT_EQ(inner->getTargetId(), 9);
    EXPECT_EQ(inner->getAllocator(), &allocator);
    EXPECT_EQ(
        reinterpret_cast<const Protocols__Dispatching__Version*>(inner->getContent().get())->major_,
        3);
    inner.reset();
    EXPECT_EQ(allocator.getAllocatedSize(), 0u);
}

TEST_F(MessageContextTest, CopyGoesThroughTheWireFormIntoTheOtherAllocator)
{
    auto* event = CancelEvent::create(allocator);
    event->handleid = 42;
    // copy() returns a raw message that the caller owns and has to free into other; the source
    // stays with the first allocator.
    auto* copied = MessageBase::copy(*event, other);
    EXPECT_TRUE(other.isFrom(copied));
    EXPECT_EQ(copied->handleid, 42);
    MessageAllocator::freeMessage(&copied->base, other);
    EXPECT_EQ(other.getAllocatedSize(), 0u);

    // Eight bytes cannot hold the copy. The failed call must leave nothing allocated and must
    // leave the source intact, as it is still freed below.
    MessageAllocator tiny(8);
    EXPECT_THROW(MessageBase::copy(*event, tiny), OutOfMessageBuffersException);
    EXPECT_EQ(tiny.getAllocatedSize(), 0u);
    MessageAllocator::freeMessage(&event->base, allocator);
}

TEST(DispatchableUniqueMessageTest, EmptyMessageIsInvalidAndPacksNothing)
{
    // The cast gives the null a concrete pointer type, which a bare nullptr lacks when the
    // constructor is chosen.
    DispatchableUniqueMessage empty(static_cast<ProtobufCMessage*>(nullptr), nullptr);
    EXPECT_FALSE(empty.isValid());
    EXPECT_EQ(empty.getPackedSize(), 0u);
    EXPECT_EQ(empty.getAllocator(), nullptr);
    EXPECT_EQ(empty.getMessageType(), 0);
    // A marker value: packTo() on an empty message must leave the buffer untouched, so the byte
    // still reads 0xAA.
    std::uint8_t byte = 0xAA;
    empty.packTo(&byte);
    EXPECT_EQ(byte, 0xAA);
}

TEST(DispatchableUniqueMessageTest, PacksItsMessageAndFreesItIntoTheAllocator)
{
    // Declared before the messages, so it is destroyed after them and is still there when they
    // free into it.
    MessageAllocator allocator(4096);
    auto* response =
        Message<Protocols__Messages__Shared__ClusterTimeResponse,
                protocols__messages__shared__cluster_time_response__init>::create(allocator);
    // Not assigned here, so the non-zero value comes from the init defaults of the message type.
    const int contentType = response->contenttype;
    EXPECT_NE(contentType, 0);
    DispatchableUniqueMessage message(response, allocator);
    EXPECT_TRUE(message.isValid());
    EXPECT_EQ(message.getAllocator(), &allocator);
    EXPECT_EQ(message.getMessageType(), contentType);

    // The raw pointer stays readable while message owns it. Packing it directly with protobuf-c
    // gives the reference bytes for packTo().
    std::vector<std::uint8_t> expected(protobuf_c_message_get_packed_size(&response->base));
    protobuf_c_message_pack(&response->base, expected.data());
    ASSERT_EQ(message.getPackedSize(), expected.size());
    std::vector<std::uint8_t> bytes(message.getPackedSize());
    message.packTo(bytes.data());
    EXPECT_EQ(bytes, expected);

    // A move hands over the ownership and leaves the source empty, so it reports invalid and size
    // 0 and the response is freed once.
    DispatchableUniqueMessage moved(std::move(message));
    EXPECT_FALSE(message.isValid());
    EXPECT_EQ(message.getPackedSize(), 0u);
    EXPECT_EQ(moved.getMessageType(), contentType);
    DispatchableUniqueMessage assigned;
    assigned = std::move(moved);
    EXPECT_TRUE(assigned.isValid());
    EXPECT_NE(allocator.getAllocatedSize(), 0u);
    // Assigning an empty message must free the one held before. The check comes while assigned
    // still exists, so its destructor cannot hide a leak.
    assigned = DispatchableUniqueMessage();
    EXPECT_EQ(allocator.getAllocatedSize(), 0u);
}

TEST(DispatchableUniqueMessageTest, TypeComesFromTheContentTypeFieldWhereverItIs)
{
    MessageAllocator allocator(4096);
    // A message without a contentType field has type 0.
    DispatchableUniqueMessage plain(
        Message<Protocols__Dispatching__Message, protocols__dispatching__message__init>::create(
            allocator),
        allocator);
    // The dispatching message has a contentType, but as field 9 (default INVALID = 0).
    EXPECT_EQ(plain.getMessageType(), 0);
    auto* ping = PingMessage::create(allocator);
    // Set by hand, so the type reported below has to be read from this field of the message.
    ping->contenttype = PROTOCOLS__DISPATCHING__CONTENT__TYPE__PING;
    EXPECT_EQ(DispatchableUniqueMessage(ping, allocator).getMessageType(),
              PROTOCOLS__DISPATCHING__CONTENT__TYPE__PING);
}

TEST(MessageTest, SetStringFollowsTheDefaultCcsidAndTheLength)
{
    MessageAllocator allocator(4096);
    auto* message =
        Message<Protocols__Dispatching__Version, protocols__dispatching__version__init>::create(
            allocator);
    // A null text leaves the field null, whereas the empty text at the end of this test gives a
    // present value of length 0.
    MessageBase::setString(message, allocator, &Protocols__Dispatching__Version::timestamp, nullptr,
                           1209);
    EXPECT_EQ(message->timestamp, nullptr);

    MessageBase::setString(message, allocator, &Protocols__Dispatching__Version::timestamp,
                           "2026-12-14", 1209);
    ASSERT_NE(message->timestamp, nullptr);
    // 1209 is passed as the CCSID and is not written to the string, while 1200 below is stored
    // together with its flag.
    EXPECT_FALSE(message->timestamp->has_ccsid);
    EXPECT_TRUE(message->timestamp->has_value);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(message->timestamp->value.data),
                          message->timestamp->value.len),
              "2026-12-14");
    // Frees just the string. The field keeps the old address until the next setString() stores a
    // new one, so it must not be read, nor message freed, in between.
    MessageAllocator::freeMessage(&message->timestamp->base, allocator);

    // The explicit length cuts the text: 3 of the 6 bytes of "abcdef" are stored.
    MessageBase::setString(message, allocator, &Protocols__Dispatching__Version::timestamp,
                           "abcdef", 1200, 3);
    EXPECT_TRUE(message->timestamp->has_ccsid);
    EXPECT_EQ(message->timestamp->ccsid, 1200);
    EXPECT_EQ(message->timestamp->value.len, 3u);
    MessageAllocator::freeMessage(&message->timestamp->base, allocator);

    MessageBase::setString(message, allocator, &Protocols__Dispatching__Version::timestamp, "",
                           1209);
    EXPECT_TRUE(message->timestamp->has_value);
    EXPECT_EQ(message->timestamp->value.len, 0u);
    // Freeing the message also frees the string still attached to it, which brings the size back
    // to 0.
    MessageAllocator::freeMessage(&message->base, allocator);
    EXPECT_EQ(allocator.getAllocatedSize(), 0u);
}

TEST(MessageTest, SetStringThrowsWithTheRefusedSizeAndLeavesNothing)
{
    // Room for the record (80 bytes + header) but not for the text.
    MessageAllocator allocator(96 + 16 + 10);
    // Lives on the stack, so just the string that setString() adds would come from the allocator.
    Protocols__Dispatching__Version version;
    protocols__dispatching__version__init(&version);
    // The buffer sizes in this test build on this struct size, so a platform with another layout
    // stops here instead of failing later for an unclear reason.
    ASSERT_EQ(sizeof(Protocols__Dispatching__String), 80u);
    try {
        MessageBase::setString(&version, allocator, &Protocols__Dispatching__Version::timestamp,
                               "a text longer than ten bytes", 1209);
        FAIL() << "no exception";
    } catch (const OutOfMessageBuffersException& e) {
        // The number is the size of the refused request: the text has 28 bytes. Of the 122 bytes,
        // 96 go to the record and its header, and the 26 left are too few.
        EXPECT_STREQ(e.what(), "out of message buffers for 28 bytes");
    }
    // The record was already allocated when the text was refused, so it has to be given back and
    // the field must not point to it.
    EXPECT_EQ(version.timestamp, nullptr);
    EXPECT_EQ(allocator.getAllocatedSize(), 0u);

    // 50 bytes do not even hold the 80-byte record, so the first request fails and the text
    // reports 80, not the 1 byte of "x".
    MessageAllocator tiny(50);
    try {
        MessageBase::setString(&version, tiny, &Protocols__Dispatching__Version::timestamp, "x",
                               1209);
        FAIL() << "no exception";
    } catch (const OutOfMessageBuffersException& e) {
        EXPECT_STREQ(e.what(), "out of message buffers for 80 bytes");
    }
}

} // namespace
