/*
 * Checks the path of an outgoing message through memory: queued in one of two lanes, packed into a
 * protobuf envelope under a payload limit, and kept as packed bytes in a bounded backup queue for
 * resending. The tests follow ownership by numbers: the allocator's byte count must return to zero
 * once queue and envelope are cleared, and the statistics must count a backup buffer that is
 * destroyed while it still points to them. A manual clock drives time stamps, report intervals and
 * age limits, so no test waits. Messages and envelopes borrow from their allocator and must be
 * released before it goes.
 */
#include <agent/communication/DispatcherStatistics.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/communication/SerializedUniqueMessage.h>
#include <agent/communication/dispatcher/detail/BackupQueue.h>
#include <agent/communication/dispatcher/detail/EnvelopePacker.h>
#include <agent/communication/dispatcher/detail/MessageQueue.h>
#include <util/AssertionErrorException.h>
#include <util/IllegalArgumentException.h>
#include <util/ManualClockProvider.h>

#include <LogTestSupport.h>

#include <protocols/dispatching/Message.pb-c.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using agent::communication::DispatcherStatistics;
using agent::communication::MessageAllocator;
using agent::communication::SerializedUniqueMessage;
using namespace agent::communication::dispatcher::detail;

/// A queued message of size bytes (all `fill`) from the allocator.
std::unique_ptr<QueuedMessage> queued(MessageAllocator& allocator, std::size_t size,
                                      std::int32_t contentType, std::uint8_t fill = 0x5A)
{
    // An empty message gets no block at all, so it costs the allocator nothing and its data
    // pointer is null.
    void* data = size == 0 ? nullptr : allocator.alloc(size);
    if (size != 0) {
        std::memset(data, fill, size);
    }
    auto entry = std::make_unique<QueuedMessage>();
    // The message takes the block over and gives it back to this allocator when destroyed, which
    // is why the allocator must outlive the entry.
    entry->message = std::make_unique<SerializedUniqueMessage>(&allocator, data, size, contentType);
    return entry;
}

std::int32_t typeOf(const QueuedMessage* message)
{
    return message->message->getMessageType();
}

TEST(MessageQueueTest, PriorityLaneGoesFirstAndPopOnEmptyIsAnAssertion)
{
    MessageAllocator allocator(1 << 16);
    MessageQueue queue;
    EXPECT_EQ(queue.front(), nullptr);
    // A and B share the normal lane and keep their order; C is pushed last but into the priority
    // lane, so the drain reads C, A, B.
    queue.push(queued(allocator, 4, 'A'), false);
    queue.push(queued(allocator, 4, 'B'), false);
    queue.push(queued(allocator, 4, 'C'), true);
    EXPECT_EQ(queue.size(), 3u);
    std::string order;
    while (!queue.empty()) {
        order += static_cast<char>(typeOf(queue.front()));
        queue.pop();
    }
    EXPECT_EQ(order, "CAB");
    // Popping destroys the entry, and with it the block, so a drained queue holds no allocator
    // memory.
    EXPECT_EQ(allocator.getAllocatedSize(), 0u);
    try {
        queue.pop();
        FAIL() << "expected AssertionErrorException";
    } catch (const util::AssertionErrorException& e) {
        EXPECT_EQ(e.getMessage(), "Assertion \"!empty()\" failed.");
    }
    // One entry in each lane, so that clear() has to empty and release both.
    queue.push(queued(allocator, 4, 'D'), true);
    queue.push(queued(allocator, 4, 'E'), false);
    queue.clear();
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(allocator.getAllocatedSize(), 0u);
}

class EnvelopePackerTest : public ::testing::Test {
protected:
    EnvelopePackerTest()
    {
        // A protobuf-c struct needs its init call before use: it sets the descriptor and the empty
        // message array that packing and clearing rely on.
        protocols__dispatching__tenant_envelope__init(&envelope);
        // The settings only point to the log and the clock, so a test can change the clock between
        // two packs and the next pack sees it.
        settings.log = &log;
        settings.clusterClock = &clusterClock;
        // 512 KiB: two messages of 300000 bytes exceed it together, and one of 600000 bytes
        // exceeds it alone.
        settings.payloadLimit.cell()->set(524288);
    }
    ~EnvelopePackerTest() override
    {
        // Members are destroyed after this body, so envelope and queue have to be emptied by hand
        // before the byte count can be compared with zero. A block that was leaked in any test of
        // this fixture shows up here.
        clearMessages(envelope);
        queue.clear();
        EXPECT_EQ(allocator.getAllocatedSize(), 0u);
    }

    // Declared before the queue and therefore destroyed after it, so entries still queued could
    // return their blocks.
    MessageAllocator allocator{8 << 20};
    logtest::RecordingLog log;
    // Nanoseconds, with distinct digits below the millisecond so that a wrong unit or rounding is
    // visible in the packed time stamp.
    util::ManualClockProvider clusterClock{1'700'000'000'123'456'789};
    PackingSettings settings;
    Protocols__Dispatching__TenantEnvelope envelope;
    MessageQueue queue;
};

TEST_F(EnvelopePackerTest, RecordCarriesTheQueuedHeaderAndTheTimestampOnlyWithClusterTime)
{
    // Each header field gets its own value, so two fields swapped on the way into the record would
    // be noticed. The sender is 0 and the 64-bit sender id negative to show that neither is taken
    // for unset.
    auto first = queued(allocator, 3, PROTOCOLS__DISPATCHING__CONTENT__TYPE__IDENTIFICATION, 7);
    first->sender = 0;
    first->senderId64 = -42;
    first->target = 2;
    first->targetId = 1;
    first->mepType = PROTOCOLS__DISPATCHING__MEP__TYPE__RESPONSE;
    first->priority = 3;
    first->messageId = 99;
    first->attributes.push_back({agent::communication::SendContext::EnumKey{2},
                                 agent::communication::SendContext::Bytes{1, 2}});
    queue.push(std::move(first), true);
    PackResult result = pack(settings, envelope, queue);
    EXPECT_FALSE(result.leftOver);
    EXPECT_EQ(result.count, 1u);
    EXPECT_EQ(result.payloadBytes, 3u);
    EXPECT_EQ(result.bytesTaken, 3u);
    ASSERT_EQ(envelope.n_message, 1u);
    const Protocols__Dispatching__Message& record = *envelope.message[0];
    EXPECT_EQ(record.sender, 0);
    EXPECT_EQ(record.senderid64, -42);
    EXPECT_EQ(record.target, 2);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    EXPECT_TRUE(record.has_targetid);
    EXPECT_EQ(record.targetid, 1);
#pragma GCC diagnostic pop
    // Only the narrow target id was set on the entry, so the 64-bit one must stay absent instead
    // of being sent as a default.
    EXPECT_FALSE(record.has_targetid64);
    EXPECT_EQ(record.meptype, PROTOCOLS__DISPATCHING__MEP__TYPE__RESPONSE);
    EXPECT_EQ(record.priority, 3);
    EXPECT_EQ(record.messageid, 99u);
    EXPECT_EQ(record.contenttype, PROTOCOLS__DISPATCHING__CONTENT__TYPE__IDENTIFICATION);
    EXPECT_EQ(std::vector<std::uint8_t>(record.messagecontent.data,
                                        record.messagecontent.data + record.messagecontent.len),
              (std::vector<std::uint8_t>{7, 7, 7}));
    // The cluster clock is not synchronized yet; its reading must not go out as if it were cluster
    // time.
    EXPECT_FALSE(record.has_timestamp);
    ASSERT_EQ(record.n_attributes, 1u);
    EXPECT_EQ(record.attributes[0]->enumkey, 2);

    clusterClock.setSynchronized(true);
    queue.push(queued(allocator, 0, PROTOCOLS__DISPATCHING__CONTENT__TYPE__PING), false);
    // The envelope was not cleared, so this pack appends: the new record lands at index 1 behind
    // the first one.
    result = pack(settings, envelope, queue);
    ASSERT_EQ(envelope.n_message, 2u);
    EXPECT_TRUE(envelope.message[1]->has_timestamp);
    // Nanoseconds divided by 1000000 and cut off: 1700000000123456789 becomes 1700000000123.
    EXPECT_EQ(envelope.message[1]->timestamp, 1'700'000'000'123);
    EXPECT_EQ(envelope.message[1]->messagecontent.len, 0u);
}

TEST_F(EnvelopePackerTest, PayloadLimitSplitsEnvelopesAndAnOversizeMessageTravelsAlone)
{
    // The first message leaves 524288 - 300000 = 224288 bytes, too few for the second, which stays
    // queued and is reported as left over.
    queue.push(queued(allocator, 300000, 1), false);
    queue.push(queued(allocator, 300000, 2), false);
    PackResult result = pack(settings, envelope, queue);
    EXPECT_TRUE(result.leftOver);
    EXPECT_EQ(result.count, 1u);
    EXPECT_EQ(result.bytesTaken, 300000u);
    EXPECT_EQ(queue.size(), 1u);
    clearMessages(envelope);

    result = pack(settings, envelope, queue);
    EXPECT_FALSE(result.leftOver);
    EXPECT_EQ(result.count, 1u);
    EXPECT_EQ(envelope.message[0]->contenttype, 2);
    clearMessages(envelope);

    // At 600000 bytes this message fits no envelope within the limit. It is still packed when the
    // envelope is empty, since otherwise it would block the queue for good.
    queue.push(queued(allocator, 600000, 3), false);
    result = pack(settings, envelope, queue);
    EXPECT_FALSE(result.leftOver);
    EXPECT_EQ(result.count, 1u);
    EXPECT_EQ(result.payloadBytes, 600000u);

    // Many small messages fill one envelope, and the array grows past its first size.
    clearMessages(envelope);
    for (int i = 0; i < 40; ++i) {
        queue.push(queued(allocator, 10, i), false);
    }
    // The payload is only 400 bytes, so the limit plays no part, and the 40 records exceed the
    // eight slots the array starts with. The last record must still carry the last queued type.
    result = pack(settings, envelope, queue);
    EXPECT_EQ(result.count, 40u);
    ASSERT_EQ(envelope.n_message, 40u);
    EXPECT_EQ(envelope.message[39]->contenttype, 39);
}

// A message's serialised block becomes its record's content as it is; only a record that
// cannot be made is a refusal. Record: the dispatching record with its block header; array:
// the envelope's first array of eight record pointers.
constexpr std::size_t RECORD_BYTES =
    sizeof(Protocols__Dispatching__Message) + MessageAllocator::HEADER_SIZE;
// Both sizes include the allocator's header because that header counts against its capacity as
// well.
constexpr std::size_t ARRAY_BYTES = 8 * sizeof(void*) + MessageAllocator::HEADER_SIZE;

TEST_F(EnvelopePackerTest, AllocatorRefusalKeepsTheMessageQueuedUnlessItWasAlone)
{
    // This allocator is destroyed before the fixture's queue and envelope, so each step below must
    // leave both without blocks from it.
    MessageAllocator small(4096);
    {
        // Alone in the envelope: no room for its record, so it is dropped.
        const std::size_t size = 4096 - MessageAllocator::HEADER_SIZE - RECORD_BYTES / 2;
        queue.push(queued(small, size, PROTOCOLS__DISPATCHING__CONTENT__TYPE__PING), false);
        const PackResult result = pack(settings, envelope, queue);
        EXPECT_EQ(result.count, 0u);
        // The dropped message counts as taken although nothing was packed: its bytes have left the
        // queue, and a caller that keeps account of queued bytes needs to know.
        EXPECT_EQ(result.bytesTaken, size);
        EXPECT_TRUE(queue.empty());
        EXPECT_EQ(log.containing("Exception appending async message with type PING - dropping: "
                                 "out of message buffers for " +
                                 std::to_string(sizeof(Protocols__Dispatching__Message)) + " bytes")
                      .size(),
                  1u);
    }
    {
        // Behind a packed message it waits for the next envelope, whole.
        const std::size_t second = 4096 - 2 * MessageAllocator::HEADER_SIZE - 1000 - RECORD_BYTES -
                                   ARRAY_BYTES - RECORD_BYTES / 2;
        // With both messages queued, RECORD_BYTES + ARRAY_BYTES + RECORD_BYTES / 2 remain free.
        // The first message uses up the record and the array, and the second finds only half a
        // record.
        queue.push(queued(small, 1000, 1, 0x11), false);
        queue.push(queued(small, second, 2, 0x22), false);
        PackResult result = pack(settings, envelope, queue);
        EXPECT_TRUE(result.leftOver);
        EXPECT_EQ(result.count, 1u);
        EXPECT_EQ(queue.size(), 1u);
        // Releases the 1000-byte block, its record and the array, which is what makes room for the
        // second message in the next pack.
        clearMessages(envelope);

        result = pack(settings, envelope, queue);
        EXPECT_FALSE(result.leftOver);
        ASSERT_EQ(envelope.n_message, 1u);
        const ProtobufCBinaryData& content = envelope.message[0]->messagecontent;
        // Comparing the whole content shows that the refused attempt neither took the block away
        // nor changed it.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(content.data), content.len),
                  std::string(second, '\x22'));
        clearMessages(envelope);
    }
    // Must be zero before the allocator goes out of scope, as the fixture's destructor checks only
    // its own allocator.
    EXPECT_EQ(small.getAllocatedSize(), 0u);
}

// The packer hands a serialised message's block over to its record instead of copying it: the
// envelope's bytes are those of a copy, and no second block of the message's size is taken.
// Appending without the hand-over (as the synchronous exchange does, which may send its
// messages again) copies and leaves the message whole.
TEST_F(EnvelopePackerTest, SerialisedBlocksBecomeTheContentWithTheBytesOfACopy)
{
    // From one byte to 70000, 75701 bytes in total, so the four messages fit into one envelope and
    // its first array.
    const std::size_t sizes[] = {1, 700, 5000, 70000};
    // Content types run from 1 to 4 and serve as index into blocks, so slot 0 stays unused. The
    // third message goes into the priority lane; both queues filled this way therefore drain in
    // the order 3, 1, 2, 4 and can be compared byte by byte.
    auto fill = [&](MessageQueue& into, std::vector<const void*>* blocks) {
        for (std::size_t i = 0; i < std::size(sizes); ++i) {
            auto entry = queued(allocator, sizes[i], static_cast<std::int32_t>(i + 1),
                                static_cast<std::uint8_t>(0x30 + i));
            // The address has to be noted before the entry is moved into the queue.
            if (blocks != nullptr) {
                (*blocks)[i + 1] =
                    static_cast<const SerializedUniqueMessage&>(*entry->message).getData();
            }
            into.push(std::move(entry), i == 2);
        }
    };
    auto packed = [](const Protocols__Dispatching__TenantEnvelope& packedEnvelope) {
        std::string bytes(protobuf_c_message_get_packed_size(&packedEnvelope.base), '\0');
        protobuf_c_message_pack(&packedEnvelope.base,
                                reinterpret_cast<std::uint8_t*>(bytes.data()));
        return bytes;
    };

    // Copies, the queue untouched.
    MessageQueue copied;
    fill(copied, nullptr);
    Protocols__Dispatching__TenantEnvelope copy;
    protocols__dispatching__tenant_envelope__init(&copy);
    // front() gives null on an empty queue, which ends the loop. The entry is popped only after
    // the checks, because append leaves it in the queue.
    for (QueuedMessage* front; (front = copied.front()) != nullptr;) {
        const std::uint64_t before = allocator.getAllocatedSize();
        append(settings, copy, *front, front->message->getPackedSize());
        // A copy needs at least a second block of the message's size plus its header, on top of
        // the record.
        EXPECT_GE(allocator.getAllocatedSize() - before,
                  front->message->getPackedSize() + MessageAllocator::HEADER_SIZE);
        EXPECT_TRUE(front->message->holdsPackedBlock());
        copied.pop();
    }
    // Serialised before clearing, since clearing frees the content. This envelope is local, so the
    // fixture would not release it.
    const std::string expected = packed(copy);
    clearMessages(copy);

    // Each message's own block, by content type.
    std::vector<const void*> blocks(std::size(sizes) + 1);
    fill(queue, &blocks);
    // Taken after filling, so the difference measured below is what packing itself allocated.
    const std::uint64_t queuedBytes = allocator.getAllocatedSize();
    const PackResult result = pack(settings, envelope, queue);
    EXPECT_EQ(result.count, std::size(sizes));
    EXPECT_TRUE(queue.empty());
    ASSERT_EQ(envelope.n_message, std::size(sizes));
    EXPECT_EQ(envelope.message[0]->contenttype, 3); // the priority lane first
    for (std::size_t i = 0; i < envelope.n_message; ++i) {
        const auto type = static_cast<std::size_t>(envelope.message[i]->contenttype);
        // The same address, not merely equal bytes: the record now owns the message's block. The
        // lookup goes by content type because the priority lane changed the order.
        EXPECT_EQ(static_cast<const void*>(envelope.message[i]->messagecontent.data), blocks[type])
            << "content type " << type;
    }
    // Records and the array only: no content block was taken beside the messages' own.
    EXPECT_LE(allocator.getAllocatedSize() - queuedBytes,
              std::size(sizes) * RECORD_BYTES + ARRAY_BYTES);
    EXPECT_EQ(packed(envelope), expected);
}

class BackupQueueTest : public ::testing::Test {
protected:
    std::unique_ptr<BackupMessage> envelopeOf(std::size_t bytes, std::uint8_t tag = 0)
    {
        // Each buffer stands for two protocol messages, so counts of buffers and counts of
        // messages differ in the checks. The tag fills the bytes and identifies the buffer when it
        // is popped.
        return std::make_unique<BackupMessage>(std::vector<std::uint8_t>(bytes, tag), 2,
                                               &statistics);
    }

    logtest::RecordingLog log;
    util::ManualClockProvider clock{5'000'000'000};
    // Buffers left in the queue report to the statistics when they are destroyed, so the
    // statistics are declared first and outlive the queue.
    DispatcherStatistics statistics;
    BackupQueue backup{&log, clock, 1000};
};

TEST_F(BackupQueueTest, FullQueueDropsTheOldestAndRefusesWhatCannotFit)
{
    // 900 of 1000 bytes are used, with time stamps one millisecond apart so that the oldest is
    // unambiguous.
    for (auto [bytes, tag] : {std::pair{400, 1}, {400, 2}, {100, 3}}) {
        backup.enqueue(envelopeOf(bytes, static_cast<std::uint8_t>(tag)));
        clock.advance(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(backup.usedBytes(), 900);
    // 900 + 300 exceeds 1000, so the oldest 400 bytes go and 800 remain. The log line and
    // skippedMessages count the two protocol messages inside, droppedMessageBuffers counts the one
    // buffer.
    backup.enqueue(envelopeOf(300, 4));
    EXPECT_TRUE(log.contains("Backup message queue is full. Skipping old messages. Dropped 2 "
                             "messages (400 bytes) since the last report.",
                             util::Log::LEVEL_INFO));
    EXPECT_EQ(backup.size(), 3u);
    EXPECT_EQ(backup.usedBytes(), 800);
    EXPECT_EQ(statistics.cumulativeSnapshot().droppedMessageBuffers, 1u);
    EXPECT_EQ(statistics.cumulativeSnapshot().skippedMessages.sum, 2u);

    // Just outside both ends of the valid size. A refused buffer is destroyed on the spot and
    // counts as dropped, which raises the count from 1 to 3, and it pushes nothing else out.
    for (std::size_t bytes : {0, 1001}) {
        backup.enqueue(envelopeOf(bytes));
    }
    EXPECT_EQ(log.containing("Message is empty or too large for queue.").size(), 2u);
    EXPECT_EQ(statistics.cumulativeSnapshot().droppedMessageBuffers, 3u);

    std::vector<int> order;
    while (auto message = backup.pop()) {
        order.push_back(message->bytes[0]);
        // Clearing the pointer marks the data as delivered; otherwise the destructor would count
        // the buffer as dropped.
        message->statistics = nullptr; // delivered
    }
    EXPECT_EQ(order, (std::vector<int>{2, 3, 4}));
    EXPECT_EQ(backup.usedBytes(), 0);
    EXPECT_EQ(statistics.cumulativeSnapshot().droppedMessageBuffers, 3u);
    EXPECT_THROW(backup.enqueue(nullptr), util::IllegalArgumentException);
}

// What fits exactly is kept: an envelope of the whole limit, and one that fills the rest of the
// queue to the byte, drop nothing and report no drop; a full queue drops no more than needed.
TEST_F(BackupQueueTest, ExactFitsAreKept)
{
    struct Case {
        std::vector<std::size_t> held;
        std::size_t added;
    } cases[] = {{{}, 1000}, {{600}, 400}, {{300, 300}, 400}};
    // The statistics are shared by the cases and clear() counts what it destroys, so the expected
    // value is a running total: 1, 3 and finally 6. The check before each clear() shows that the
    // enqueues added nothing.
    std::uint64_t cleared = 0;
    for (const Case& c : cases) {
        BackupQueue queue{&log, clock, 1000};
        for (std::size_t bytes : c.held) {
            queue.enqueue(envelopeOf(bytes));
        }
        queue.enqueue(envelopeOf(c.added));
        EXPECT_EQ(queue.size(), c.held.size() + 1) << c.added;
        EXPECT_EQ(queue.usedBytes(), 1000);
        EXPECT_EQ(statistics.cumulativeSnapshot().droppedMessageBuffers, cleared) << c.added;
        cleared += queue.size();
        queue.clear();
    }
    EXPECT_TRUE(log.containing("Backup message queue is full").empty());
    EXPECT_TRUE(log.containing("Message is empty or too large for queue.").empty());

    // A full queue drops its oldest only until the new envelope fits to the byte.
    for (std::size_t bytes : {400, 400, 200}) {
        backup.enqueue(envelopeOf(bytes));
    }
    // Dropping the first 400 bytes leaves exactly 600, and the new 400 fill the queue again; a
    // second drop would leave only two buffers.
    backup.enqueue(envelopeOf(400));
    EXPECT_EQ(backup.size(), 3u);
    EXPECT_EQ(backup.usedBytes(), 1000);
    EXPECT_EQ(statistics.cumulativeSnapshot().droppedMessageBuffers, cleared + 1);
}

// A buffer that holds no protocol message is no lost data: destroying it counts nothing.
TEST_F(BackupQueueTest, ABufferWithoutMessagesIsNoDroppedBuffer)
{
    {
        BackupMessage empty(std::vector<std::uint8_t>(10, 0), 0, &statistics);
    }
    // A refusal destroys the buffer too, so this covers the same rule on the path through enqueue.
    backup.enqueue(std::make_unique<BackupMessage>(std::vector<std::uint8_t>(2000, 0), 0,
                                                   &statistics)); // too large: refused
    EXPECT_EQ(statistics.cumulativeSnapshot().droppedMessageBuffers, 0u);
    EXPECT_EQ(statistics.cumulativeSnapshot().skippedMessages.sum, 0u);
}

// While the server stays away every failed envelope pushes an old one out: one line a minute,
// counting what went since the line before.
TEST_F(BackupQueueTest, DropLinesCountWhatWentAndComeOncePerInterval)
{
    constexpr const char* FULL = "Backup message queue is full. Skipping old messages.";
    backup.enqueue(envelopeOf(600));
    // The two do not fit together, so the first is dropped. As the first drop it is reported at
    // once, and its report starts the interval.
    backup.enqueue(envelopeOf(600));
    EXPECT_EQ(log.containing(FULL).size(), 1u);
    EXPECT_TRUE(log.contains(std::string(FULL) + " Dropped 2 messages (600 bytes) since the last "
                                                 "report.",
                             util::Log::LEVEL_INFO));

    // Seven drops a second for most of a minute: no further line.
    const auto step = std::chrono::milliseconds(143);
    // 415 steps of 143 ms make 59345 ms, and each enqueue drops the buffer before it.
    for (int i = 0; i < 415; ++i) {
        clock.advance(step);
        backup.enqueue(envelopeOf(600));
    }
    EXPECT_EQ(log.containing(FULL).size(), 1u);

    // Moves the clock to exactly one interval after the first line, so the limit itself already
    // allows a new report. The enqueue after it makes the 416th unreported drop.
    clock.advance(std::chrono::milliseconds(BackupQueue::DROP_REPORT_INTERVAL_MS) - 415 * step);
    backup.enqueue(envelopeOf(600));
    const auto lines = log.containing(FULL);
    ASSERT_EQ(lines.size(), 2u);
    // 416 drops of two messages and 600 bytes each give 832 and 249600. The first drop was
    // reported before and is missing here, but the statistics below include it: 834.
    EXPECT_NE(lines.back().find("Dropped 832 messages (249600 bytes)"), std::string::npos)
        << lines.back();
    EXPECT_EQ(statistics.cumulativeSnapshot().skippedMessages.sum, 834u);
}

TEST_F(BackupQueueTest, AFailedResendKeepsItsPlace)
{
    backup.enqueue(envelopeOf(10, 1));
    clock.advance(std::chrono::milliseconds(5));
    backup.enqueue(envelopeOf(10, 2));
    std::unique_ptr<BackupMessage> first = backup.pop();
    // The stamp is set when a buffer is first queued and has to survive the resends, because both
    // its place and its age depend on it.
    const std::int64_t stamp = first->timestamp;
    clock.advance(std::chrono::milliseconds(5));
    backup.enqueue(std::move(first));
    // Equal stamps: one queued later stays behind the one that comes back.
    backup.enqueue(envelopeOf(10, 3));
    // Takes the first buffer out a second time while 2 and 3 wait, so that it has to pass several
    // newer ones on its return.
    std::unique_ptr<BackupMessage> resent = backup.pop();
    backup.enqueue(envelopeOf(10, 4));
    backup.enqueue(std::move(resent));

    std::vector<int> order;
    while (std::unique_ptr<BackupMessage> message = backup.pop()) {
        order.push_back(message->bytes[0]);
        if (order.size() == 1) {
            EXPECT_EQ(message->timestamp, stamp);
        }
        message->statistics = nullptr;
    }
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
    // A buffer that is popped and queued again is only moved, never destroyed, so it is not
    // counted as dropped.
    EXPECT_EQ(statistics.cumulativeSnapshot().droppedMessageBuffers, 0u);
}

TEST_F(BackupQueueTest, AgeLimitDropsTheExpiredAndCountsThem)
{
    backup.enqueue(envelopeOf(10, 1));
    clock.advance(std::chrono::milliseconds(10));
    backup.enqueue(envelopeOf(10, 2));
    // The first is exactly 50 minutes old after this step and stays; one more ms drops it.
    clock.advance(std::chrono::milliseconds(BackupQueue::MAX_AGE_MS - 10));
    backup.dropExpired();
    EXPECT_EQ(backup.size(), 2u);
    // The first buffer is now one millisecond over the limit, the second still nine below it, so
    // only one goes.
    clock.advance(std::chrono::milliseconds(1));
    backup.dropExpired();
    ASSERT_EQ(backup.size(), 1u);
    EXPECT_EQ(backup.usedBytes(), 10);
    EXPECT_EQ(statistics.cumulativeSnapshot().droppedMessageBuffers, 1u);
    // Clearing also counts what it discards, which brings the total to two.
    backup.clear();
    EXPECT_EQ(backup.size(), 0u);
    EXPECT_EQ(statistics.cumulativeSnapshot().droppedMessageBuffers, 2u);
}

} // namespace
