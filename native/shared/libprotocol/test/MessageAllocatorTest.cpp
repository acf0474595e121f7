#include <agent/communication/MessageAllocator.h>
#include <agent/communication/SerializedUniqueMessage.h>

#include <util/IllegalArgumentException.h>

#include <ForkedChildren.h>
#include <SpareMessageRuns.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using agent::communication::MessageAllocator;
using agent::communication::OutOfMessageBuffersException;

namespace {

// A protobuf-c message type written out by hand, so that unpacking and freeing run through the
// allocator without generated code: message Sample { required string name = 1;
// repeated uint32 values = 2; }
struct Sample {
    ProtobufCMessage base;
    char* name;
    std::size_t n_values;
    std::uint32_t* values;
};

extern const ProtobufCMessageDescriptor sampleDescriptor;

const ProtobufCFieldDescriptor sampleFields[] = {
    {"name", 1, PROTOBUF_C_LABEL_REQUIRED, PROTOBUF_C_TYPE_STRING, 0, offsetof(Sample, name),
     nullptr, nullptr, 0, 0, nullptr, nullptr},
    {"values", 2, PROTOBUF_C_LABEL_REPEATED, PROTOBUF_C_TYPE_UINT32, offsetof(Sample, n_values),
     offsetof(Sample, values), nullptr, nullptr, 0, 0, nullptr, nullptr},
};
const unsigned sampleFieldsByName[] = {0, 1};
const ProtobufCIntRange sampleRanges[] = {{1, 0}, {0, 2}};

void sampleInit(Sample* message)
{
    std::memset(message, 0, sizeof *message);
    message->base.descriptor = &sampleDescriptor;
    message->name = const_cast<char*>(protobuf_c_empty_string);
}

const ProtobufCMessageDescriptor sampleDescriptor = {
    PROTOBUF_C__MESSAGE_DESCRIPTOR_MAGIC,
    "test.Sample",
    "Sample",
    "Sample",
    "test",
    sizeof(Sample),
    2,
    sampleFields,
    sampleFieldsByName,
    1,
    sampleRanges,
    reinterpret_cast<ProtobufCMessageInit>(&sampleInit),
    nullptr,
    nullptr,
    nullptr,
};

// name = "hello", values = 1, 2, 3 (unpacked encoding)
const std::uint8_t sampleWire[] = {0x0a, 5, 'h', 'e', 'l', 'l', 'o', 0x10, 1, 0x10, 2, 0x10, 3};

Sample* unpackSample(MessageAllocator& allocator)
{
    return reinterpret_cast<Sample*>(protobuf_c_message_unpack(
        &sampleDescriptor, allocator.getProtobufCAllocator(), sizeof sampleWire, sampleWire));
}

} // namespace

TEST(MessageAllocatorTest, AccountingIsExactToTheByteAndTheLimitIsInclusive)
{
    MessageAllocator allocator(1000);
    EXPECT_EQ(1000u, allocator.getMaxSize());

    void* whole = allocator.alloc(984); // 984 + 16 header bytes: exactly the limit
    ASSERT_NE(nullptr, whole);
    EXPECT_EQ(1000u, allocator.getAllocatedSize());
    EXPECT_EQ(nullptr, allocator.alloc(1));
    EXPECT_EQ(1000u, allocator.getAllocatedSize());
    std::memset(whole, 0xab, 984); // the caller's bytes are all usable
    allocator.free(whole);
    EXPECT_EQ(0u, allocator.getAllocatedSize());

    // Each block costs its size plus the header; refusals cost nothing.
    EXPECT_EQ(nullptr, allocator.alloc(0));
    EXPECT_EQ(nullptr, allocator.alloc(985));
    EXPECT_EQ(nullptr, allocator.alloc(SIZE_MAX));
    EXPECT_EQ(nullptr, allocator.alloc(SIZE_MAX - 15));
    EXPECT_EQ(0u, allocator.getAllocatedSize());
    std::vector<void*> blocks;
    std::uint64_t expected = 0;
    for (std::size_t size : {1, 7, 16, 100, 333}) {
        blocks.push_back(allocator.alloc(size));
        ASSERT_NE(nullptr, blocks.back());
        expected += size + MessageAllocator::HEADER_SIZE;
        EXPECT_EQ(expected, allocator.getAllocatedSize());
    }
    EXPECT_EQ(537u, expected);
    // Freed in another order than allocated.
    for (std::size_t i : {2, 0, 4, 1, 3}) {
        allocator.free(blocks[i]);
    }
    EXPECT_EQ(0u, allocator.getAllocatedSize());
}

TEST(MessageAllocatorTest, BlocksKnowTheirAllocator)
{
    MessageAllocator first(1000);
    MessageAllocator second(1000);
    void* a = first.alloc(10);
    void* b = second.alloc(20);

    EXPECT_TRUE(first.isFrom(a));
    EXPECT_FALSE(first.isFrom(b));
    EXPECT_FALSE(first.isFrom(nullptr));
    EXPECT_EQ(&first, &MessageAllocator::forPointer(a));
    EXPECT_EQ(&second, &MessageAllocator::forPointer(b));

    // Freeing a foreign block through the wrong allocator touches neither.
    first.free(b);
    first.free(nullptr);
    EXPECT_EQ(26u, first.getAllocatedSize());
    EXPECT_EQ(36u, second.getAllocatedSize());
    EXPECT_TRUE(second.isFrom(b));

    try {
        MessageAllocator::forPointer(nullptr);
        FAIL() << "no exception";
    } catch (const util::IllegalArgumentException& e) {
        EXPECT_EQ("pointer != nullptr", e.getMessage());
    }
    // A header naming no live allocator.
    alignas(16) unsigned char fake[32] = {};
    const std::uintptr_t bogus = 0x1234;
    std::memcpy(fake, &bogus, sizeof bogus);
    EXPECT_THROW(
        {
            try {
                MessageAllocator::forPointer(fake + MessageAllocator::HEADER_SIZE);
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ("unknown pointer", e.what());
                throw;
            }
        },
        std::invalid_argument);

    first.free(a);
    second.free(b);
    EXPECT_EQ(0u, first.getAllocatedSize());
    EXPECT_EQ(0u, second.getAllocatedSize());
}

TEST(MessageAllocatorTest, ProtobufCUnpacksAndFreesThroughTheAllocator)
{
    MessageAllocator allocator(4096);
    Sample* sample = unpackSample(allocator);
    ASSERT_NE(nullptr, sample);
    EXPECT_STREQ("hello", sample->name);
    ASSERT_EQ(3u, sample->n_values);
    EXPECT_EQ(3u, sample->values[2]);
    EXPECT_TRUE(allocator.isFrom(sample));
    EXPECT_TRUE(allocator.isFrom(sample->name));
    EXPECT_TRUE(allocator.isFrom(sample->values));
    // Record, string and array: three blocks at least.
    EXPECT_GE(allocator.getAllocatedSize(), sizeof(Sample) + 6 + 12 + 3 * 16);

    agent::communication::freeUnpackedMessage(&sample->base);
    EXPECT_EQ(0u, allocator.getAllocatedSize());
    agent::communication::freeUnpackedMessage(nullptr);

    sample = unpackSample(allocator);
    ASSERT_NE(nullptr, sample);
    MessageAllocator::freeMessage(&sample->base, allocator);
    EXPECT_EQ(0u, allocator.getAllocatedSize());

    // Too small for the whole message: unpacking fails and gives back what it took.
    MessageAllocator tiny(sizeof(Sample) + 16 + 30);
    EXPECT_EQ(nullptr, unpackSample(tiny));
    EXPECT_EQ(0u, tiny.getAllocatedSize());
}

TEST(MessageAllocatorTest, AllocateMessageInitialisesOrThrowsWithTheRecordSize)
{
    MessageAllocator allocator(sizeof(Sample) + 16);
    Sample* sample = MessageAllocator::allocateMessage<Sample, sampleInit>(allocator);
    EXPECT_EQ(&sampleDescriptor, sample->base.descriptor);
    EXPECT_EQ(0u, sample->n_values);
    try {
        MessageAllocator::allocateMessage<Sample, sampleInit>(allocator);
        FAIL() << "no exception";
    } catch (const std::bad_alloc& e) {
        EXPECT_EQ("out of message buffers for " + std::to_string(sizeof(Sample)) + " bytes",
                  std::string(e.what()));
    }
    EXPECT_STREQ("out of message buffers", OutOfMessageBuffersException().what());
    // A record without any allocated field frees as its one block.
    agent::communication::freeUnpackedMessage(&sample->base);
    EXPECT_EQ(0u, allocator.getAllocatedSize());
}

TEST(MessageAllocatorTest, AutoPointerReturnsItsBlockOnce)
{
    MessageAllocator allocator(1000);
    {
        MessageAllocator::AutoPointer first(&allocator, allocator.alloc(100), 100);
        EXPECT_EQ(116u, allocator.getAllocatedSize());
        MessageAllocator::AutoPointer second(std::move(first));
        EXPECT_EQ(nullptr, first.data());
        EXPECT_EQ(0u, first.size());
        EXPECT_EQ(100u, second.size());
        void* const block = second.data();
        MessageAllocator::AutoPointer third(&allocator, allocator.alloc(50), 50);
        third = std::move(second); // frees the 50-byte block
        EXPECT_EQ(116u, allocator.getAllocatedSize());
        EXPECT_EQ(&allocator, third.getAllocator());
        EXPECT_EQ(block, third.data());
        EXPECT_EQ(100u, third.size());
        EXPECT_EQ(nullptr, second.data());
        EXPECT_EQ(0u, second.size());
        // Moving a pointer onto itself keeps its block and size.
        MessageAllocator::AutoPointer& same = third;
        third = std::move(same);
        EXPECT_EQ(block, third.data());
        EXPECT_EQ(100u, third.size());
        EXPECT_EQ(116u, allocator.getAllocatedSize());
    }
    EXPECT_EQ(0u, allocator.getAllocatedSize());
}

TEST(MessageAllocatorTest, ConcurrentUseNeverPassesTheLimit)
{
    constexpr std::uint64_t limit = 16 * 1024;
    MessageAllocator allocator(limit);
    std::atomic<bool> overLimit{false};
    std::atomic<std::uint64_t> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::vector<void*> held;
            for (int i = 0; i < 2000; ++i) {
                void* block = allocator.alloc(static_cast<std::size_t>(100 + (i * 37 + t) % 900));
                if (block == nullptr) {
                    ++refused;
                } else {
                    held.push_back(block);
                }
                if (allocator.getAllocatedSize() > limit) {
                    overLimit = true;
                }
                if (held.size() > 40 || (block == nullptr && !held.empty())) {
                    for (void* p : held) {
                        MessageAllocator::forPointer(p).free(p);
                    }
                    held.clear();
                }
            }
            for (void* p : held) {
                allocator.free(p);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(overLimit);
    EXPECT_GT(refused.load(), 0u); // the threads together did reach the limit
    EXPECT_EQ(0u, allocator.getAllocatedSize());
}

namespace {

/// A recognisable byte pattern per block, to show that no two live blocks share bytes.
void fill(void* block, std::size_t size, unsigned seed)
{
    auto* bytes = static_cast<unsigned char*>(block);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<unsigned char>(seed * 31 + i);
    }
}

bool holds(const void* block, std::size_t size, unsigned seed)
{
    const auto* bytes = static_cast<const unsigned char*>(block);
    for (std::size_t i = 0; i < size; ++i) {
        if (bytes[i] != static_cast<unsigned char>(seed * 31 + i)) {
            return false;
        }
    }
    return true;
}

} // namespace

TEST(MessageAllocatorTest, ShortLivedBlocksCountAndBelongLikeOthersAndKeepTheirBytes)
{
    constexpr std::size_t largest = MessageAllocator::MAX_SHORT_LIVED_BLOCK - 16;
    MessageAllocator allocator(1 << 20);
    const std::size_t before = MessageAllocator::mappedRuns();
    // Sizes below, at and above the largest block a run serves, and odd ones that leave the
    // next block unaligned unless the run rounds up.
    const std::size_t sizes[] = {1, 7, 17, 600, 1151, largest, largest + 1, 100000};
    std::vector<std::pair<void*, std::size_t>> blocks;
    std::uint64_t expected = 0;
    for (int round = 0; round < 6; ++round) {
        for (std::size_t size : sizes) {
            void* block = allocator.allocShortLived(size);
            ASSERT_NE(nullptr, block) << size;
            EXPECT_EQ(0u, reinterpret_cast<std::uintptr_t>(block) % 16) << size;
            EXPECT_TRUE(allocator.isFrom(block));
            EXPECT_EQ(&allocator, &MessageAllocator::forPointer(block));
            fill(block, size, static_cast<unsigned>(blocks.size()));
            blocks.emplace_back(block, size);
            expected += size + MessageAllocator::HEADER_SIZE;
            EXPECT_EQ(expected, allocator.getAllocatedSize());
        }
    }
    // Several runs were mapped for the small blocks; the two large sizes went to malloc.
    EXPECT_GE(MessageAllocator::mappedRuns(), before + 2);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_TRUE(holds(blocks[i].first, blocks[i].second, static_cast<unsigned>(i))) << i;
    }
    // The limit holds as for alloc, refusals cost nothing.
    EXPECT_EQ(nullptr, allocator.allocShortLived(0));
    EXPECT_EQ(nullptr, allocator.allocShortLived(1 << 20));
    EXPECT_EQ(expected, allocator.getAllocatedSize());
    // Freed in another order, through either way of freeing.
    for (std::size_t i = blocks.size(); i-- > 0;) {
        if (i % 2 == 0) {
            allocator.free(blocks[i].first);
        } else {
            MessageAllocator::forPointer(blocks[i].first).free(blocks[i].first);
        }
    }
    EXPECT_EQ(0u, allocator.getAllocatedSize());
    // Only the run the allocator fills now stays mapped, until the allocator goes.
    EXPECT_EQ(before + 1, MessageAllocator::mappedRuns());
}

TEST(MessageAllocatorTest, RunsGoBackWhenTheirLastBlockIsFreedAndTheCurrentOneIsReused)
{
    const std::size_t before = MessageAllocator::mappedRuns();
    {
        MessageAllocator allocator(16 << 20);
        // A burst of message-sized blocks over several runs.
        std::vector<void*> burst;
        for (int i = 0; i < 400; ++i) {
            burst.push_back(allocator.allocShortLived(1100));
            ASSERT_NE(nullptr, burst.back());
        }
        const std::size_t mapped = MessageAllocator::mappedRuns() - before;
        EXPECT_GE(mapped, 400u * 1120 / MessageAllocator::RUN_SIZE);
        // One block left alive holds its run, and only that one, besides the current run.
        void* survivor = burst.front();
        for (std::size_t i = 1; i < burst.size(); ++i) {
            allocator.free(burst[i]);
        }
        EXPECT_EQ(before + 2, MessageAllocator::mappedRuns());
        allocator.free(survivor);
        EXPECT_EQ(before + 1, MessageAllocator::mappedRuns());

        // The current run, every block of it back, serves again from its start: the pages it
        // touched already, no new mapping.
        void* first = allocator.allocShortLived(64);
        allocator.free(first);
        void* again = allocator.allocShortLived(64);
        EXPECT_EQ(first, again);
        EXPECT_EQ(before + 1, MessageAllocator::mappedRuns());
        allocator.free(again);
    }
    EXPECT_EQ(before, MessageAllocator::mappedRuns());
}

using testsupport::ShortLivedBurst;

// A steady load retires a run every hundred messages or so: the runs emptied meanwhile serve the
// next ones with their pages already touched, instead of a new mapping whose every page faults
// again when first written (microseconds each in a virtual machine).
TEST(MessageAllocatorTest, EmptiedRunsServeTheNextBurstWithoutNewPageFaults)
{
    MessageAllocator allocator(16 << 20);
    // Two runs' worth of message-sized blocks (1120 bytes with header and rounding, behind the
    // run's 16-byte header).
    ShortLivedBurst burst{allocator, 1100, 2 * ((MessageAllocator::RUN_SIZE - 16) / 1120), {}};
    burst.make();
    const std::size_t inUse = MessageAllocator::mappedRuns();
    burst.free();
    // The retired run is kept, the current one serves again from its start.
    EXPECT_GE(MessageAllocator::spareRuns(), 1u);
    EXPECT_LT(MessageAllocator::mappedRuns(), inUse);
    // A new run would take 16 faults; one of its pages may still be met for the first time.
    EXPECT_LT(burst.make(), 8) << "the second burst wrote into newly mapped pages";
    burst.free();
    EXPECT_LE(MessageAllocator::spareRuns(), 32u);
}

// The async sender frees a burst of some 30 runs at once: all of them serve the next burst, and
// once no run was needed for a while all but four go back.
TEST(MessageAllocatorTest, ABurstOfManyRunsIsServedAgainAndGivenBackWhenIdle)
{
    MessageAllocator allocator(16 << 20);
    constexpr std::size_t size = 4000;
    constexpr int runs = 24;
    // A block's span is its size with the header, rounded up to 16; a run starts with 16 bytes.
    constexpr std::size_t span = (size + MessageAllocator::HEADER_SIZE + 15) / 16 * 16;
    ShortLivedBurst burst{
        allocator, size, runs * static_cast<int>((MessageAllocator::RUN_SIZE - 16) / span), {}};
    burst.make();
    burst.free();
    EXPECT_GE(MessageAllocator::spareRuns(), static_cast<std::size_t>(runs - 1));
    // New runs would take 16 faults each.
    EXPECT_LT(burst.make(), 16) << "the second burst wrote into newly mapped pages";
    burst.free();
    // Runs were needed within the hour: the spares stay for the next burst.
    EXPECT_EQ(MessageAllocator::releaseIdleSpareRuns(std::chrono::hours(1)), 0u);
    EXPECT_GE(MessageAllocator::spareRuns(), static_cast<std::size_t>(runs - 1));
    EXPECT_GE(MessageAllocator::releaseIdleSpareRuns(std::chrono::nanoseconds(0)),
              static_cast<std::size_t>(runs - 5));
    EXPECT_EQ(MessageAllocator::spareRuns(), 4u);
    // The four left serve the next runs without a new mapping.
    const std::size_t mapped = MessageAllocator::mappedRuns();
    ShortLivedBurst next{
        allocator, size, 2 * static_cast<int>((MessageAllocator::RUN_SIZE - 16) / span), {}};
    next.make();
    EXPECT_EQ(MessageAllocator::spareRuns() + MessageAllocator::mappedRuns(), mapped + 4);
    next.free();
}

TEST(MessageAllocatorTest, ShortLivedBlocksMadeOnThreadsAndFreedOnAnotherStayIntactAndGoBack)
{
    const std::size_t before = MessageAllocator::mappedRuns();
    {
        MessageAllocator allocator(4 << 20);
        struct Handed {
            void* block;
            std::size_t size;
            unsigned seed;
        };
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<Handed> queue;
        int producing = 3;
        std::atomic<int> corrupt{0};
        std::vector<std::thread> producers;
        for (int t = 0; t < 3; ++t) {
            producers.emplace_back([&, t] {
                for (unsigned i = 0; i < 3000; ++i) {
                    const std::size_t size = 40 + (i * 97 + static_cast<unsigned>(t)) % 2500;
                    void* block = allocator.allocShortLived(size);
                    if (block == nullptr) {
                        continue; // the limit: the consumer frees meanwhile
                    }
                    const unsigned seed = i * 3 + static_cast<unsigned>(t);
                    fill(block, size, seed);
                    std::lock_guard<std::mutex> lock(mutex);
                    queue.push_back({block, size, seed});
                    ready.notify_one();
                }
                std::lock_guard<std::mutex> lock(mutex);
                --producing;
                ready.notify_one();
            });
        }
        std::thread consumer([&] {
            std::unique_lock<std::mutex> lock(mutex);
            for (;;) {
                ready.wait(lock, [&] { return !queue.empty() || producing == 0; });
                if (queue.empty()) {
                    return;
                }
                const Handed handed = queue.front();
                queue.pop_front();
                lock.unlock();
                if (!holds(handed.block, handed.size, handed.seed)) {
                    ++corrupt;
                }
                allocator.free(handed.block);
                lock.lock();
            }
        });
        for (auto& producer : producers) {
            producer.join();
        }
        consumer.join();
        EXPECT_EQ(0, corrupt.load());
        EXPECT_EQ(0u, allocator.getAllocatedSize());
        EXPECT_EQ(before + 1, MessageAllocator::mappedRuns());
    }
    EXPECT_EQ(before, MessageAllocator::mappedRuns());
}

TEST(MessageAllocatorTest, AForkedChildTakesShortLivedBlocksWhileAnotherThreadWasTakingThem)
{
    MessageAllocator allocator(1 << 20);
    // The other thread takes and frees blocks without pause, so that forks fall inside its
    // turn at the runs; the child must never find them held by a thread it does not have.
    unsigned turn = 0;
    const int failing = testsupport::childrenFailingWhileChanging(
        [&] {
            void* blocks[8];
            for (auto& block : blocks) {
                block = allocator.allocShortLived(200 + (++turn % 3000));
            }
            for (void* block : blocks) {
                allocator.free(block);
            }
        },
        [&] {
            // No malloc here: the other thread may have held an arena's lock at the fork.
            void* taken[200];
            for (unsigned i = 0; i < 200; ++i) {
                taken[i] = allocator.allocShortLived(1000);
                if (taken[i] == nullptr) {
                    return false;
                }
                fill(taken[i], 1000, i);
            }
            for (unsigned i = 0; i < 200; ++i) {
                if (!holds(taken[i], 1000, i)) {
                    return false;
                }
                allocator.free(taken[i]);
            }
            return true;
        },
        40);
    EXPECT_EQ(0, failing);
}

TEST(MessageAllocatorTest, ShortLivedRecordsShareRunsThatGoBackOnceEmpty)
{
    using agent::communication::GenericUniqueMessage;
    using agent::communication::SerializedUniqueMessage;
    EXPECT_THROW(MessageAllocator::allocShortLivedRecord(0), std::bad_alloc);
    EXPECT_THROW(
        MessageAllocator::allocShortLivedRecord(MessageAllocator::MAX_SHORT_LIVED_BLOCK + 1),
        std::bad_alloc);
    MessageAllocator::freeShortLivedRecord(nullptr);

    const std::size_t before = MessageAllocator::mappedRuns();
    // Records of the queue's sizes, made on two threads, over several runs.
    struct Record {
        void* room;
        std::size_t size;
        unsigned seed;
    };
    std::vector<Record> records;
    std::mutex mutex;
    auto make = [&](unsigned salt) {
        for (unsigned i = 0; i < 2000; ++i) {
            const std::size_t size = i % 2 == 0 ? 40 : 72 + i % 5;
            void* record = MessageAllocator::allocShortLivedRecord(size);
            EXPECT_EQ(0u, reinterpret_cast<std::uintptr_t>(record) % 16);
            fill(record, size, i * 2 + salt);
            std::lock_guard<std::mutex> lock(mutex);
            records.push_back({record, size, i * 2 + salt});
        }
    };
    std::thread other(make, 1);
    make(0);
    other.join();
    EXPECT_GE(MessageAllocator::mappedRuns(), before + 2);
    // A message made on the heap lives there too, and goes back through its base.
    std::unique_ptr<GenericUniqueMessage> message = std::make_unique<SerializedUniqueMessage>();
    EXPECT_FALSE(message->isValid());
    std::size_t intact = 0;
    for (const Record& record : records) {
        intact += holds(record.room, record.size, record.seed) ? 1 : 0;
        MessageAllocator::freeShortLivedRecord(record.room);
    }
    EXPECT_EQ(4000u, intact);
    message.reset();
    // At most the run that takes the next record stays mapped.
    EXPECT_LE(MessageAllocator::mappedRuns(), before + 1);
}
