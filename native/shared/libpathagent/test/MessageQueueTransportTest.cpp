#include "CommandTransportTestSupport.h"
#include "ForkedChildren.h"

#include <AllocationTestSupport.h>

#include <agent/multiprocess/MessageQueueChunkedEventProcessor.h>
#include <agent/multiprocess/MessageQueueCompanionReceiver.h>
#include <agent/multiprocess/MessageQueueWorkerEventSender.h>

#include <osapi/ProcessId.h>
#include <util/AssertionErrorException.h>

#include <gtest/gtest.h>

#include <chrono>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

namespace queuetransporttest {

using agent::multiprocess::MessageQueueChunkedEventProcessor;
using agent::multiprocess::MessageQueueCompanionReceiver;
using agent::multiprocess::MessageQueueWorkerEventSender;
using transporttest::Bytes;
using transporttest::frameOf;
using transporttest::patternOf;
using Queue = agent::multiprocess::RecoverableMessageQueue;

constexpr std::uint32_t kCommand = 9;
constexpr std::size_t kQueueMessageSize = 4096;
constexpr std::size_t kChunkData = kQueueMessageSize - 20;

using ScratchQueue = transporttest::ScratchMessageQueue;

/// A chunk as a sender writes it, for chunks that no sender would write.
Bytes chunkOf(std::int32_t pid, std::uint32_t messageId, std::uint32_t offset, std::uint32_t total,
              const Bytes& data, std::uint32_t magic = MessageQueueChunkedEventProcessor::MAGIC)
{
    Bytes chunk;
    for (const std::uint32_t field :
         {magic, static_cast<std::uint32_t>(pid), messageId, offset, total}) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(&field);
        chunk.insert(chunk.end(), bytes, bytes + sizeof(field));
    }
    chunk.insert(chunk.end(), data.begin(), data.end());
    return chunk;
}

/// Chunks of one frame as the sender writes them.
std::vector<Bytes> chunksOf(const Bytes& frame)
{
    logtest::RecordingLog log;
    MessageQueueChunkedEventProcessor processor(&log, kQueueMessageSize, [] { return false; });
    std::vector<Bytes> chunks;
    EXPECT_TRUE(processor.sendChunked(frame, [&](const unsigned char* data, std::size_t size) {
        chunks.emplace_back(data, data + size);
        return true;
    }));
    return chunks;
}

/// A receiving processor that keeps the frames it completes.
struct Reassembly {
    explicit Reassembly(agent::multiprocess::SteadyClock clock = {})
        : processor(
              &log, kQueueMessageSize, [] { return true; }, std::move(clock))
    {
    }
    void store(const Bytes& chunk)
    {
        processor.storeChunk(chunk.data(), chunk.data() + chunk.size(),
                             [&](const unsigned char* begin, const unsigned char* end) {
                                 frames.emplace_back(begin, end);
                             });
    }
    logtest::RecordingLog log;
    MessageQueueChunkedEventProcessor processor;
    std::vector<Bytes> frames;
};

TEST(MessageQueueChunkedEventProcessor, FramesTravelAsFullChunksAndARestInAnyOrder)
{
    struct Case {
        std::size_t size;
        std::size_t chunks;
    };
    for (const Case& c : {Case{1, 1}, Case{kChunkData, 1}, Case{kChunkData + 1, 2},
                          Case{3 * kChunkData, 3}, Case{100000, 25}}) {
        const Bytes frame = patternOf(c.size, 3);
        const std::vector<Bytes> chunks = chunksOf(frame);
        ASSERT_EQ(c.chunks, chunks.size()) << c.size;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            const std::size_t data = std::min(kChunkData, c.size - i * kChunkData);
            EXPECT_EQ(20 + data, chunks[i].size()) << c.size << " chunk " << i;
            EXPECT_EQ(0, std::memcmp("ECQM", chunks[i].data(), 4));
        }
        Reassembly receiving;
        for (auto chunk = chunks.rbegin(); chunk != chunks.rend(); ++chunk) {
            receiving.store(*chunk);
        }
        EXPECT_EQ(std::vector<Bytes>{frame}, receiving.frames) << c.size;
        EXPECT_EQ(0u, receiving.processor.pendingCount()) << c.size;
    }
}

TEST(MessageQueueChunkedEventProcessor, SizesUpTo16MiBOnly)
{
    logtest::RecordingLog log;
    MessageQueueChunkedEventProcessor processor(&log, kQueueMessageSize, [] { return false; });
    std::size_t chunks = 0;
    const auto count = [&](const unsigned char*, std::size_t) { return ++chunks, true; };
    EXPECT_TRUE(processor.sendChunked(Bytes(16777216), count));
    EXPECT_EQ((16777216 + kChunkData - 1) / kChunkData, chunks);
    try {
        processor.sendChunked(Bytes(16777217), count);
        FAIL() << "sent an oversized frame";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("Maximum message size exceedeed", e.what());
    }
    EXPECT_THROW(MessageQueueChunkedEventProcessor(&log, 20, [] { return false; }),
                 util::AssertionErrorException);
}

TEST(MessageQueueChunkedEventProcessor, MalformedChunksAreRefusedWithoutTouchingOtherFrames)
{
    struct Case {
        const char* what;
        Bytes chunk;
        const char* text;
    };
    const Bytes full(kChunkData, 1);
    const std::uint32_t twoChunks = kChunkData + 10;
    const std::vector<Case> cases = {
        {"wrong magic", chunkOf(1, 0, 0, 5, Bytes(5), 0x12345678),
         "Unable to unserialize malformed chunk buffer"},
        {"oversized", chunkOf(1, 0, 0, 16777217, full),
         "Message size exceeded MESSAGE_QUEUE_MAX_EVENT_SIZE"},
        {"misaligned", chunkOf(1, 0, 7, twoChunks, Bytes(10)), "Chunk offset doesn't match"},
        {"beyond the frame", chunkOf(1, 0, kChunkData, twoChunks, Bytes(11)),
         "Chunk data doesn't fit its message"},
        {"offset past the end", chunkOf(1, 0, 2 * kChunkData, twoChunks, Bytes()),
         "Chunk data doesn't fit its message"},
        // Past the end, the frame's rest reads as a huge count: a chunk that is full, or empty
        // at the very end, would pass the data check alone and complete a frame with a hole.
        {"a full chunk past the end", chunkOf(1, 0, 2 * kChunkData, twoChunks, full),
         "Chunk data doesn't fit its message"},
        {"an empty chunk at the end", chunkOf(1, 0, 2 * kChunkData, 2 * kChunkData, Bytes()),
         "Chunk data doesn't fit its message"},
        {"a second chunk of a one-chunk frame", chunkOf(1, 0, kChunkData, 50, full),
         "Chunk data doesn't fit its message"},
        {"short for its index", chunkOf(1, 0, 0, twoChunks, Bytes(100)),
         "Chunk data doesn't fit its message"},
        {"single chunk with less data than the frame", chunkOf(1, 0, 0, 50, Bytes(49)),
         "Chunk data doesn't fit its message"},
    };
    Reassembly receiving;
    const Bytes frame = patternOf(twoChunks, 4);
    const std::vector<Bytes> chunks = chunksOf(frame);
    receiving.store(chunks[0]);
    for (const Case& c : cases) {
        try {
            receiving.store(c.chunk);
            ADD_FAILURE() << c.what << " was taken";
        } catch (const std::exception& e) {
            EXPECT_STREQ(c.text, e.what()) << c.what;
        }
    }
    try {
        receiving.store(Bytes(19, 0));
        ADD_FAILURE() << "a short header was taken";
    } catch (const util::AssertionErrorException& e) {
        EXPECT_NE(std::string::npos, e.getMessage().find("PrimitiveSerializer::toInt"));
    }
    receiving.store(chunks[1]);
    EXPECT_EQ(std::vector<Bytes>{frame}, receiving.frames) << "the frame in progress is intact";
}

TEST(MessageQueueChunkedEventProcessor, AChunkThatComesAgainBeginsANewFrameNeverASplicedOne)
{
    // What a new process sends under a dead writer's pid and message id: its chunks must not
    // complete the dead writer's partial frame. Before, a repeated index was skipped, and the
    // new frame's last chunk finished the old one; a chunk of another size was refused, and
    // the new frame never arrived.
    struct Case {
        const char* what;
        std::size_t deadSize;
        std::size_t newSize;
    };
    for (const Case& c : {Case{"same size", 3 * kChunkData, 3 * kChunkData},
                          Case{"larger", 3 * kChunkData, 4 * kChunkData + 9},
                          Case{"smaller", 3 * kChunkData, 2 * kChunkData}}) {
        const std::vector<Bytes> dead = chunksOf(patternOf(c.deadSize, 1));
        const Bytes frame = patternOf(c.newSize, 2);
        const std::vector<Bytes> fresh = chunksOf(frame);
        Reassembly receiving;
        receiving.store(dead[0]);
        receiving.store(dead[1]);
        for (const Bytes& chunk : fresh) {
            receiving.store(chunk);
        }
        EXPECT_EQ(std::vector<Bytes>{frame}, receiving.frames) << c.what;
        EXPECT_EQ(0u, receiving.processor.pendingCount()) << c.what;
        EXPECT_EQ(1u, receiving.log
                          .containing("removing msg id 0 pid " + std::to_string(::getpid()) +
                                      ", a chunk came again")
                          .size())
            << c.what;
    }
    // Chunks that arrive once each, in any order, still make the frame.
    const Bytes frame = patternOf(3 * kChunkData, 6);
    const std::vector<Bytes> chunks = chunksOf(frame);
    Reassembly receiving;
    receiving.store(chunks[2]);
    receiving.store(chunks[0]);
    receiving.store(chunks[1]);
    EXPECT_EQ(std::vector<Bytes>{frame}, receiving.frames);
}

/// Chunks of a frame as the process `pid` would send them.
std::vector<Bytes> chunksFrom(std::int32_t pid, const Bytes& frame);

TEST(MessageQueueChunkedEventProcessor, AChunkOfAnotherTotalNeverJoinsAPartialFrame)
{
    // Chunk 1 of a frame of another size under the same pid and id: a new process under a dead
    // writer's pid. Joined to the partial frame, it would complete it with the wrong bytes.
    const Bytes old = patternOf(2 * kChunkData, 1);
    const Bytes fresh = patternOf(2 * kChunkData - 5, 2);
    const std::vector<Bytes> oldChunks = chunksFrom(1003, old);
    const std::vector<Bytes> freshChunks = chunksFrom(1003, fresh);
    Reassembly receiving;
    receiving.store(oldChunks[0]);
    receiving.store(freshChunks[1]);
    EXPECT_TRUE(receiving.frames.empty()) << "no frame of two writers";
    receiving.store(freshChunks[0]);
    EXPECT_EQ(std::vector<Bytes>{fresh}, receiving.frames);
    EXPECT_EQ(0u, receiving.processor.pendingCount());
    EXPECT_EQ(1u, receiving.log.containing("removing msg id 0 pid 1003").size());
}

TEST(MessageQueueChunkedEventProcessor, AFrameThatExactlyFillsTheBoundIsTaken)
{
    for (const std::size_t chunks : {std::size_t{1}, std::size_t{2}, std::size_t{4}}) {
        const Bytes frame = patternOf(chunks * kChunkData, 3);
        Reassembly receiving;
        receiving.processor.limitBufferedBytes(frame.size());
        for (const Bytes& chunk : chunksFrom(1004, frame)) {
            receiving.store(chunk);
        }
        EXPECT_EQ(std::vector<Bytes>{frame}, receiving.frames) << chunks;
        EXPECT_EQ(0u, receiving.processor.overBoundCount()) << chunks;
    }
}

TEST(MessageQueueChunkedEventProcessor, AnnouncedTotalsAreNeverAllocated)
{
    // Before, the first chunk made a zero-filled buffer of the announced total: 200 first
    // chunks of 16 MiB frames, 796 KiB in all, held 3.2 GiB until the cleanup a minute later.
    constexpr std::int32_t kWriters = 32;
    for (const std::uint32_t total : {std::uint32_t{kChunkData + 1}, std::uint32_t{4} << 20,
                                      agent::multiprocess::MAX_COMMAND_FRAME_SIZE}) {
        Reassembly receiving;
#ifdef ZQ_TEST_COUNTS_ALLOCATIONS
        const std::size_t heapBefore = allocationtest::liveHeapBytes();
#endif
        for (std::int32_t writer = 0; writer < kWriters; ++writer) {
            receiving.store(chunkOf(100000 + writer, 7, 0, total, patternOf(kChunkData)));
        }
        EXPECT_EQ(std::size_t{kWriters}, receiving.processor.pendingCount()) << total;
        EXPECT_LE(receiving.processor.bufferedBytes(), kWriters * 2 * kChunkData) << total;
#ifdef ZQ_TEST_COUNTS_ALLOCATIONS
        EXPECT_LT(allocationtest::liveHeapBytes() - heapBefore, std::size_t{2} << 20) << total;
#endif
        EXPECT_TRUE(receiving.frames.empty());
    }
}

TEST(MessageQueueChunkedEventProcessor, PartialFramesShareOneBoundAndTheWriterPassingItLosesItsOwn)
{
    constexpr std::size_t kBound = 64 << 10;
    Reassembly receiving;
    receiving.processor.limitBufferedBytes(kBound);
    const Bytes small = patternOf(4 * kChunkData, 1);
    const Bytes large = patternOf(20 * kChunkData, 2); // alone above the bound
    const std::vector<Bytes> fromA = chunksFrom(1001, small);
    const std::vector<Bytes> fromB = chunksFrom(1002, large);
    const auto store = [&](const Bytes& chunk) {
        receiving.store(chunk);
        EXPECT_LE(receiving.processor.bufferedBytes(), kBound);
    };
    store(fromA[0]);
    store(fromA[1]);
    for (const Bytes& chunk : fromB) {
        store(chunk);
    }
    EXPECT_GT(receiving.processor.overBoundCount(), 0u);
    EXPECT_EQ(1u, receiving.processor.pendingCount()) << "only the writer within the bound";
    store(fromA[2]);
    store(fromA[3]);
    EXPECT_EQ(std::vector<Bytes>{small}, receiving.frames);
    EXPECT_EQ(0u, receiving.processor.pendingCount());
    EXPECT_EQ(0u, receiving.processor.bufferedBytes()) << "a finished frame gives its share back";
    const std::vector<std::string> warnings =
        receiving.log.containing("partial frames would pass the byte bound");
    ASSERT_EQ(1u, warnings.size()) << "throttled";
    EXPECT_NE(std::string::npos, warnings[0].find("dropping msg id 0 pid 1002"));
}

TEST(MessageQueueChunkedEventProcessor, TooManyWritersLoseTheirFirstChunksOnly)
{
    const std::size_t most = MessageQueueChunkedEventProcessor::MAX_PENDING_FRAMES;
    Reassembly receiving;
    const Bytes frame = patternOf(2 * kChunkData, 5);
    std::vector<std::vector<Bytes>> writers;
    for (std::size_t i = 0; i <= most; ++i) {
        writers.push_back(chunksFrom(static_cast<std::int32_t>(200000 + i), frame));
        receiving.store(writers.back()[0]);
    }
    EXPECT_EQ(most, receiving.processor.pendingCount());
    EXPECT_EQ(1u, receiving.processor.overBoundCount());
    EXPECT_EQ(1u, receiving.log.containing("too many frames in progress").size());
    // The writers within the count finish their frames.
    receiving.store(writers[0][1]);
    receiving.store(writers[most - 1][1]);
    EXPECT_EQ((std::vector<Bytes>{frame, frame}), receiving.frames);
    EXPECT_EQ(most - 2, receiving.processor.pendingCount());
}

/// Chunks of a frame as the process `pid` would send them.
std::vector<Bytes> chunksFrom(std::int32_t pid, const Bytes& frame)
{
    std::vector<Bytes> chunks = chunksOf(frame);
    for (Bytes& chunk : chunks) {
        std::memcpy(chunk.data() + 4, &pid, sizeof(pid));
    }
    return chunks;
}

/// Waits until the clock that process start times count in has moved past `ticks`.
void untilStartTicksPass(std::uint64_t ticks)
{
    const long perSecond = ::sysconf(_SC_CLK_TCK);
    for (;;) {
        timespec now{};
        ::clock_gettime(CLOCK_BOOTTIME, &now);
        const auto current = static_cast<std::uint64_t>(now.tv_sec) * perSecond +
                             static_cast<std::uint64_t>(now.tv_nsec) / (1'000'000'000 / perSecond);
        if (current > ticks + 1) {
            return;
        }
        std::this_thread::yield();
    }
}

TEST(MessageQueueChunkedEventProcessor, PartialFramesOfAGoneWriterGoAtTheNextCleanup)
{
    std::int64_t now = 1'000'000'000;
    Reassembly receiving([&] { return now; });
    const Bytes frame = patternOf(2 * kChunkData, 3);

    int pipeEnds[2];
    ASSERT_EQ(0, ::pipe2(pipeEnds, O_CLOEXEC));
    // Alive throughout: its partial frame stays.
    testsupport::ChildGuard alive(transporttest::forkWorker([&] {
        char byte;
        return static_cast<int>(::read(pipeEnds[0], &byte, 1));
    }));
    receiving.store(chunksFrom(alive.pid(), frame)[0]);
    // Exited: its pid is free.
    const pid_t exited = transporttest::forkWorker([] { return 0; });
    ASSERT_EQ(0, testsupport::exitCodeOf(exited));
    receiving.store(chunksFrom(exited, frame)[0]);
    // Died, and a later process got its pid.
    testsupport::ChildGuard dying(transporttest::forkWorker([&] {
        char byte;
        return static_cast<int>(::read(pipeEnds[0], &byte, 1));
    }));
    const pid_t reusedPid = dying.pid();
    receiving.store(chunksFrom(reusedPid, frame)[0]);
    std::uint64_t diedStart = 0;
    ASSERT_TRUE(osapi::getProcessStartTicks(reusedPid, diedStart));
    ::kill(reusedPid, SIGKILL);
    (void)dying.exitCode();
    untilStartTicksPass(diedStart);
    const pid_t reuser = testsupport::childWithProcessId(reusedPid, pipeEnds[0]);
    if (reuser < 0) {
        ::close(pipeEnds[1]);
        ::close(pipeEnds[0]);
        GTEST_SKIP() << "cannot choose a process id here: errno " << errno;
    }
    testsupport::ChildGuard reusing(reuser);
    ASSERT_EQ(reusedPid, reuser);
    EXPECT_EQ(3u, receiving.processor.pendingCount());

    // Within 60 s of their last chunk, at the next cleanup, the two without a writer go.
    now += 11'000'000'000;
    receiving.store(chunksOf(patternOf(5))[0]);
    EXPECT_EQ(1u, receiving.processor.pendingCount());
    for (const pid_t gone : {exited, reusedPid}) {
        EXPECT_EQ(1u, receiving.log
                          .containing("removing msg id 0 pid " + std::to_string(gone) +
                                      ", its writer is gone")
                          .size())
            << gone;
    }
    receiving.store(chunksFrom(alive.pid(), frame)[1]);
    EXPECT_EQ(frame, receiving.frames.back()) << "the live writer's frame completes";
    ::close(pipeEnds[1]);
    ::close(pipeEnds[0]);
}

TEST(MessageQueueChunkedEventProcessor, AWriterThatEndedRightAfterItsSendsKeepsItsLastFrame)
{
    // The writer's chunks are all in the queue when it exits; the companion reads them after,
    // and a cleanup may fall between two of them.
    std::int64_t now = 1'000'000'000;
    Reassembly receiving([&] { return now; });
    const Bytes frame = patternOf(2 * kChunkData, 7);
    now += 11'000'000'000; // the next store runs a cleanup
    const pid_t exited = transporttest::forkWorker([] { return 0; });
    ASSERT_EQ(0, testsupport::exitCodeOf(exited));
    const auto chunks = chunksFrom(exited, frame);
    receiving.store(chunks[0]);
    EXPECT_EQ(1u, receiving.processor.pendingCount());
    receiving.store(chunks[1]);
    ASSERT_FALSE(receiving.frames.empty());
    EXPECT_EQ(frame, receiving.frames.back());
    EXPECT_TRUE(receiving.log.containing("its writer is gone").empty());
}

TEST(MessageQueueChunkedEventProcessor, FramesOfTwoProcessesWithEqualIdsStayApart)
{
    const Bytes first = patternOf(2 * kChunkData + 3, 1);
    const Bytes second = patternOf(2 * kChunkData + 3, 2);
    std::vector<Bytes> chunksA = chunksOf(first);
    std::vector<Bytes> chunksB = chunksOf(second);
    // Both senders start at message id 0; only the pid field tells them apart.
    const std::int32_t otherPid = ::getpid() + 1;
    for (Bytes& chunk : chunksB) {
        std::memcpy(chunk.data() + 4, &otherPid, sizeof(otherPid));
    }
    Reassembly receiving;
    for (std::size_t i = 0; i < chunksA.size(); ++i) {
        receiving.store(chunksA[i]);
        receiving.store(chunksB[i]);
    }
    EXPECT_EQ((std::vector<Bytes>{first, second}), receiving.frames);
}

TEST(MessageQueueChunkedEventProcessor, StalePartialFramesGoAtTheNextCleanup)
{
    std::int64_t now = 1'000'000'000;
    Reassembly receiving([&] { return now; });
    const std::vector<Bytes> old = chunksOf(patternOf(2 * kChunkData, 1));
    receiving.store(old[0]);
    now += 55'000'000'000;
    const Bytes recentFrame = patternOf(2 * kChunkData, 2);
    std::vector<Bytes> recent = chunksOf(recentFrame);
    const std::uint32_t recentId = 5;
    for (Bytes& chunk : recent) {
        std::memcpy(chunk.data() + 8, &recentId, sizeof(recentId));
    }
    receiving.store(recent[0]);
    EXPECT_EQ(2u, receiving.processor.pendingCount()) << "nothing is stale yet";

    // 55 s in, that chunk ran a cleanup; the next may run 10 s later, not before.
    now += 6'000'000'000;
    receiving.store(chunksOf(patternOf(5))[0]);
    EXPECT_EQ(2u, receiving.processor.pendingCount()) << "cleanups run at most every 10 s";
    now += 5'000'000'000;
    receiving.store(chunksOf(patternOf(5))[0]);
    EXPECT_EQ(1u, receiving.processor.pendingCount()) << "66 s after its chunk the first goes";
    EXPECT_EQ(1u, receiving.log
                      .containing("MessageQueueCompanionReceiver: removing msg id 0 pid " +
                                  std::to_string(::getpid()))
                      .size());
    receiving.store(recent[1]);
    EXPECT_EQ(recentFrame, receiving.frames.back());
}

/// The test process as the companion: the real receive thread on a scratch queue.
struct QueueCompanion {
    explicit QueueCompanion(agent::multiprocess::SteadyClock clock = {})
        : receiver(std::make_shared<transporttest::RecordingReceiver>(kCommand)),
          companion(
              &log, scratch.queue, [] { return true; }, &handler, 100, std::move(clock))
    {
        companion.registerReceiver(receiver);
        companion.start();
    }
    ScratchQueue scratch;
    logtest::RecordingLog log;
    transporttest::HandlerDouble handler;
    std::shared_ptr<transporttest::RecordingReceiver> receiver;
    MessageQueueCompanionReceiver companion;
};

/// Sends the frames through a fresh sender (message ids from 0) in a forked worker.
pid_t sendingWorker(const std::shared_ptr<Queue>& queue, std::vector<Bytes> payloads)
{
    return transporttest::forkWorker([queue, payloads] {
        transporttest::SilentLog log;
        MessageQueueWorkerEventSender sender(
            &log, [] { return true; }, queue, util::RuntimeBooleanProperty(), 2000);
        for (const Bytes& payload : payloads) {
            Bytes& buffer = sender.beginEvent(kCommand);
            buffer.insert(buffer.end(), payload.begin(), payload.end());
            if (!sender.send()) {
                return 1;
            }
        }
        return 0;
    });
}

TEST(MessageQueueTransport, FramesOfTwoWorkersArriveWholeAndInTheirOrder)
{
    QueueCompanion companion;
    const std::vector<Bytes> first = {patternOf(10, 1), patternOf(3 * kChunkData, 2),
                                      patternOf(kChunkData - 4, 3)};
    const std::vector<Bytes> second = {patternOf(5 * kChunkData + 7, 4), patternOf(0, 5)};
    testsupport::ChildGuard a(sendingWorker(companion.scratch.queue, first));
    testsupport::ChildGuard b(sendingWorker(companion.scratch.queue, second));
    EXPECT_EQ(0, a.exitCode());
    EXPECT_EQ(0, b.exitCode());
    ASSERT_TRUE(companion.receiver->waitFor(first.size() + second.size()));
    const std::vector<Bytes> payloads = companion.receiver->payloads();
    // Each worker's frames keep their order; the two may interleave.
    for (const std::vector<Bytes>* sent : {&first, &second}) {
        std::size_t next = 0;
        for (const Bytes& payload : payloads) {
            if (next < sent->size() && payload == (*sent)[next]) {
                ++next;
            }
        }
        EXPECT_EQ(sent->size(), next);
    }
    EXPECT_GT(companion.handler.rounds.load(), 0) << "the queue loop reports its passes too";
}

// The queue the master opened before the fork stays usable to a worker that switched to
// another user afterwards (a root master with gunicorn's --user): it is the mapping it
// inherited, never opened again by name (which is the root master's own and closed to others).
TEST(MessageQueueTransport, AWorkerThatSwitchedUserAfterTheForkSendsThroughTheInheritedQueue)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to switch a worker to another uid";
    }
    logtest::RecordingLog log;
    agent::multiprocess::SharedMemoryManager memory(0, "", 0, &log);
    const std::shared_ptr<Queue> queue = memory.getMessageQueue();
    ASSERT_NE(nullptr, queue) << "the master opens the queue before it forks";
    transporttest::HandlerDouble handler;
    const auto receiver = std::make_shared<transporttest::RecordingReceiver>(kCommand);
    MessageQueueCompanionReceiver companion(
        &log, queue, [] { return true; }, &handler, 100);
    companion.registerReceiver(receiver);
    companion.start();
    const std::vector<Bytes> sent = {patternOf(10, 1), patternOf(3 * kChunkData + 9, 2),
                                     patternOf(kChunkData, 3)};
    testsupport::ChildGuard worker(transporttest::forkWorker([&] {
        if (!transporttest::becomeAnotherUser()) {
            return 4;
        }
        transporttest::SilentLog workerLog;
        MessageQueueWorkerEventSender sender(
            &workerLog, [] { return true; }, queue, util::RuntimeBooleanProperty(), 2000);
        for (const Bytes& payload : sent) {
            Bytes& buffer = sender.beginEvent(kCommand);
            buffer.insert(buffer.end(), payload.begin(), payload.end());
            if (!sender.send()) {
                return 1;
            }
        }
        return 0;
    }));
    EXPECT_EQ(0, worker.exitCode());
    ASSERT_TRUE(receiver->waitFor(sent.size()));
    EXPECT_EQ(sent, receiver->payloads());
    companion.stop();
    EXPECT_TRUE(log.containing("cannot").empty());
}

TEST(MessageQueueTransport, ShortMessagesAndWholeFramesOfOtherPriorities)
{
    QueueCompanion companion;
    const unsigned char tiny[3] = {1, 2, 3};
    Queue& queue = *companion.scratch.queue;
    ASSERT_TRUE(queue.send(tiny, sizeof(tiny), 0, 5000));
    const Bytes header(4, 0);
    ASSERT_TRUE(queue.send(header.data(), header.size(), 1, 5000));
    const Bytes whole = frameOf(kCommand, patternOf(12));
    ASSERT_TRUE(queue.send(whole.data(), whole.size(), 0, 5000));
    ASSERT_TRUE(companion.receiver->waitFor(1));
    EXPECT_EQ((std::vector<Bytes>{patternOf(12)}), companion.receiver->payloads());
    EXPECT_EQ(1u, companion.log
                      .containing("MessageQueueCompanionReceiver: Received too small message "
                                  "of size 3")
                      .size());
    EXPECT_EQ(1u, companion.log.containing("MessageQueueCompanionReceiver exception").size());
    companion.companion.stop();
    companion.companion.stop();
}

/// A worker whose next queue operation dies inside the queue's guard, as a SIGKILL may land.
pid_t workerDyingInsideTheQueue(const std::shared_ptr<Queue>& queue)
{
    return transporttest::forkWorker([queue] {
        Queue::setInsideHook([] { ::raise(SIGKILL); });
        transporttest::SilentLog log;
        MessageQueueWorkerEventSender sender(
            &log, [] { return true; }, queue, util::RuntimeBooleanProperty(), 2000);
        Bytes& buffer = sender.beginEvent(kCommand);
        const Bytes payload = patternOf(2 * kChunkData);
        buffer.insert(buffer.end(), payload.begin(), payload.end());
        return sender.send() ? 0 : 1;
    });
}

TEST(MessageQueueTransport, AWorkerKilledInsideAQueueOperationHangsNobody)
{
    QueueCompanion companion;
    Queue& queue = *companion.scratch.queue;
    testsupport::ChildGuard victim(workerDyingInsideTheQueue(companion.scratch.queue));
    EXPECT_EQ(-1, victim.exitCode()) << "killed inside, not exited";

    // Another worker, and the companion, go on through a queue made anew.
    const std::vector<Bytes> sent = {patternOf(10, 1), patternOf(3 * kChunkData + 5, 2)};
    testsupport::ChildGuard survivor(sendingWorker(companion.scratch.queue, sent));
    EXPECT_EQ(0, survivor.exitCode());
    ASSERT_TRUE(companion.receiver->waitFor(sent.size()));
    EXPECT_EQ(sent, companion.receiver->payloads());
    EXPECT_EQ(1u, queue.renewals()) << "made anew once, by whichever process came next";
    // The companion stops within its receive time-out: nothing waits on a lock held for good.
    companion.companion.stop();
}

// A process dies inside a queue operation while a worker that switched to another user after
// the fork (a root master with gunicorn's --user) goes on sending. Whoever holds the guard next,
// that worker or the companion, renews the queue: the worker may neither remove nor open the
// root master's owner-only name, so the renewal has to reach every process where it already
// is, and the companion must not go on reading the queue of before.
TEST(MessageQueueTransport, AWorkerThatSwitchedUserSendsOnAfterTheQueueWasRenewed)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to switch a worker to another uid";
    }
    for (const bool workerRenews : {true, false}) {
        SCOPED_TRACE(workerRenews ? "the worker renews" : "the companion renews");
        logtest::RecordingLog log;
        agent::multiprocess::SharedMemoryManager memory(0, "", 0, &log);
        const std::shared_ptr<Queue> queue = memory.getMessageQueue();
        ASSERT_NE(nullptr, queue) << "the master opens the queue before it forks";
        transporttest::HandlerDouble handler;
        const auto receiver = std::make_shared<transporttest::RecordingReceiver>(kCommand);
        MessageQueueCompanionReceiver companion(
            &log, queue, [] { return true; }, &handler, 100);
        companion.registerReceiver(receiver);
        if (!workerRenews) {
            companion.start();
        }
        const std::vector<Bytes> before = {patternOf(10, 1)};
        const std::vector<Bytes> after = {patternOf(3 * kChunkData + 9, 2), patternOf(20, 3)};
        transporttest::Signal sentBefore;
        transporttest::Signal go;
        testsupport::ChildGuard worker(transporttest::forkWorker([&] {
            if (!transporttest::becomeAnotherUser()) {
                return 4;
            }
            transporttest::SilentLog workerLog;
            MessageQueueWorkerEventSender sender(
                &workerLog, [] { return true; }, queue, util::RuntimeBooleanProperty(), 2000);
            const auto sendAll = [&](const std::vector<Bytes>& payloads) {
                for (const Bytes& payload : payloads) {
                    Bytes& buffer = sender.beginEvent(kCommand);
                    buffer.insert(buffer.end(), payload.begin(), payload.end());
                    if (!sender.send()) {
                        return false;
                    }
                }
                return true;
            };
            if (!sendAll(before)) {
                return 1;
            }
            sentBefore.give();
            if (!go.await()) {
                return 5;
            }
            return sendAll(after) ? 0 : 3;
        }));
        ASSERT_TRUE(sentBefore.await());
        if (!workerRenews) {
            ASSERT_TRUE(receiver->waitFor(before.size()));
        }
        testsupport::ChildGuard victim(workerDyingInsideTheQueue(queue));
        EXPECT_EQ(-1, victim.exitCode()) << "killed inside, not exited";
        if (!workerRenews) {
            ASSERT_TRUE(transporttest::eventually([&] { return queue->renewals() == 1; }))
                << "the companion's next receive renews the queue";
        }
        go.give();
        EXPECT_EQ(0, worker.exitCode()) << "every send after the renewal went";
        EXPECT_EQ(1u, queue->renewals());
        if (workerRenews) {
            // What the queue held at the renewal is lost; the companion reads the fresh queue.
            companion.start();
        }
        std::vector<Bytes> expected = workerRenews ? std::vector<Bytes>{} : before;
        expected.insert(expected.end(), after.begin(), after.end());
        ASSERT_TRUE(receiver->waitFor(expected.size()));
        EXPECT_EQ(expected, receiver->payloads());
        companion.stop();
        EXPECT_TRUE(log.containing("cannot").empty());
        // The worker's copy of the log is its own: only the companion's renewal shows here.
        EXPECT_EQ(workerRenews ? 0u : 1u, log.containing("made anew").size());
    }
}

TEST(MessageQueueTransport, AProcessThatDiesHoldingTheGuardOutsideTheQueueCostsNothing)
{
    // Killed after its send left the queue, with the guard still held: the queue is whole, so
    // the next holder keeps it and both messages, instead of making it anew.
    ScratchQueue scratch;
    Queue& queue = *scratch.queue;
    const Bytes first = patternOf(40, 1);
    const Bytes second = patternOf(60, 2);
    ASSERT_TRUE(queue.send(first.data(), first.size(), 0, 5000));
    testsupport::ChildGuard victim(transporttest::forkWorker([shared = scratch.queue, second] {
        Queue::setLeavingHook([] { ::raise(SIGKILL); });
        return shared->send(second.data(), second.size(), 0, 5000) ? 0 : 1;
    }));
    EXPECT_EQ(-1, victim.exitCode()) << "killed holding the guard, not exited";
    EXPECT_EQ(2u, queue.messageCount());
    EXPECT_EQ(0u, queue.renewals());
    std::vector<Bytes> received;
    Bytes buffer(queue.maxMessageSize());
    for (int i = 0; i < 2; ++i) {
        std::size_t size = 0;
        unsigned int priority = 0;
        ASSERT_TRUE(queue.receive(buffer.data(), buffer.size(), size, priority, 5000));
        received.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size));
    }
    EXPECT_EQ((std::vector<Bytes>{first, second}), received);
}

TEST(MessageQueueTransport, WorkersKilledAtAnyMomentOfTheirSendsCostOnlyTheirOwnFrames)
{
    // Kills land wherever the victims happen to be, often inside a queue operation; before the
    // queue had a robust guard, one that landed inside its lock froze the companion and every
    // later sender for good.
    QueueCompanion companion;
    const Bytes frame = patternOf(3 * kChunkData + 11, 7);
    constexpr int kVictims = 12;
    for (int i = 0; i < kVictims; ++i) {
        const std::size_t before = companion.receiver->payloads().size();
        testsupport::ChildGuard victim(transporttest::forkWorker([&] {
            transporttest::SilentLog log;
            MessageQueueWorkerEventSender sender(
                &log, [] { return true; }, companion.scratch.queue, util::RuntimeBooleanProperty(),
                2000);
            for (;;) {
                Bytes& buffer = sender.beginEvent(kCommand);
                buffer.insert(buffer.end(), frame.begin(), frame.end());
                (void)sender.send();
            }
            return 0;
        }));
        ASSERT_TRUE(companion.receiver->waitFor(before + 2)) << "victim " << i;
        ::kill(victim.pid(), SIGKILL);
        EXPECT_EQ(-1, victim.exitCode());
    }
    const std::size_t fromVictims = companion.receiver->payloads().size();
    const std::vector<Bytes> marks = {patternOf(5, 21), patternOf(2 * kChunkData, 22),
                                      patternOf(6, 23)};
    testsupport::ChildGuard survivor(sendingWorker(companion.scratch.queue, marks));
    EXPECT_EQ(0, survivor.exitCode());
    // Victims' frames still in the queue arrive after the count above was taken: wait for the
    // survivor's own frames, not for a total.
    std::vector<Bytes> survivorPayloads;
    const auto survivorFrames = [&] {
        survivorPayloads.clear();
        for (const Bytes& payload : companion.receiver->payloads()) {
            if (payload != frame) {
                survivorPayloads.push_back(payload);
            }
        }
        return survivorPayloads.size() >= marks.size();
    };
    ASSERT_TRUE(transporttest::eventually(survivorFrames)) << fromVictims << " from the victims";
    EXPECT_EQ(marks, survivorPayloads) << "every frame whole: the victims' or the survivor's";
    companion.companion.stop();
}

TEST(MessageQueueWorkerEventSender, AFullQueueKeepsTheCommandForLater)
{
    ScratchQueue scratch;
    logtest::RecordingLog log;
    MessageQueueWorkerEventSender sender(
        &log, [] { return true; }, scratch.queue, util::RuntimeBooleanProperty(), 10);
    const Bytes payload = patternOf(200 * kChunkData);
    Bytes& buffer = sender.beginEvent(kCommand);
    buffer.insert(buffer.end(), payload.begin(), payload.end());
    EXPECT_FALSE(sender.send()) << "100 chunks fit, nobody takes them";
    EXPECT_EQ(100u, scratch.queue->messageCount());
    EXPECT_EQ(1u, log.containing("MessageQueueWorkerEventSender timeout size:").size());
    EXPECT_TRUE(sender.startCommandQueue(nullptr));
}

} // namespace queuetransporttest
