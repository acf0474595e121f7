/*
 * Tests how the queue base class waits for asynchronous writes, settles queued ones and gives up
 * those that hang. FakeSocketProxy plays the system: a block listed in its running set counts as
 * unfinished. AioProbe makes blocks that look as if a write had used them and puts them back as
 * current or queued, while real descriptors show whether the queue closed them.
 */
#include "FakeSocketProxy.h"
#include "MqTestEnvironment.h"

#include <LogTestSupport.h>

#include <mqcomm/AioReceivingBufferQueue.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>

namespace {

class AioProbe : public mqcomm::AioReceivingBufferQueue {
public:
    AioProbe(util::Log* log, mqcomm::IUnixDomainSocketProxy* proxy)
        : AioReceivingBufferQueue("q", ::getpid(), mqtest::testPool(), log, nullptr, 10, proxy)
    {
    }
    // Settles the blocks handed back to the queue, so each test returns its blocks through stash
    // or makeCurrent.
    ~AioProbe() override { aioOnDestroy(); }

    // A block as a write left it: an open descriptor and a buffer of size bytes.
    struct aiocb* makeBlock(std::size_t size)
    {
        prepareIoBlock(size);
        // An eventfd is a real descriptor that needs no peer, so isOpen can tell whether the queue
        // has closed it.
        _currentIo->aio_fildes = ::eventfd(0, EFD_CLOEXEC);
        struct aiocb* block = _currentIo;
        // Detaches the block, so that the next makeBlock gets a new one and does not reuse this
        // one.
        _currentIo = nullptr;
        _ioBufferCapacity = 0;
        return block;
    }
    void stash(struct aiocb* block) { _queuedIos.push_back(block); }
    void makeCurrent(struct aiocb* block) { _currentIo = block; }
};

bool isOpen(int fd)
{
    // F_GETFD fails on a closed descriptor and changes nothing on an open one.
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(AioQueueTest, WaitWithoutBlockOrDescriptorTouchesNothing)
{
    logtest::RecordingLog log;
    mqtest::FakeSocketProxy proxy;
    proxy.fakeAio = true;
    AioProbe queue(&log, &proxy);
    EXPECT_EQ(-EINVAL, queue.aioWait(nullptr, 100, true));
    struct aiocb block {};
    block.aio_fildes = -1;
    EXPECT_EQ(-EINVAL, queue.aioWait(&block, 100, true));
    // Both waits must be turned down before any call reaches the proxy.
    EXPECT_EQ(0, proxy.calls);
    EXPECT_FALSE(queue.isConnected());
}

TEST(AioQueueTest, WaitReportsProgressCompletionAndErrors)
{
    logtest::RecordingLog log;
    mqtest::FakeSocketProxy proxy;
    proxy.fakeAio = true;
    AioProbe queue(&log, &proxy);
    struct aiocb* block = queue.makeBlock(64);
    proxy.running.insert(block);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(-EINPROGRESS, queue.aioWait(block, 0, false));
    // The server end's checkPreviousOperationResult relies on this: a timeout of 0 must not block.
    EXPECT_EQ(0, proxy.suspends); // no wait at all
    EXPECT_EQ(-EINPROGRESS, queue.aioWait(block, 30, false));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

    // Without limit it keeps waiting until the write ends.
    proxy.finishAfterSuspends = proxy.suspends + 3;
    EXPECT_EQ(64, queue.aioWait(block, -1, false));
    // Gives the block back, so that the probe's destructor can release it.
    queue.makeCurrent(block);
}

TEST(AioQueueTest, QueuedBlocksAreSettledWhenTheirWritesEnd)
{
    logtest::RecordingLog log;
    mqtest::FakeSocketProxy proxy;
    proxy.fakeAio = true;
    AioProbe queue(&log, &proxy);
    struct aiocb* finished = queue.makeBlock(8);
    struct aiocb* hanging = queue.makeBlock(8);
    const int finishedFd = finished->aio_fildes;
    const int hangingFd = hanging->aio_fildes;
    proxy.running.insert(hanging);
    queue.stash(finished);
    queue.stash(hanging);

    queue.aioWaitQueued();
    // Only the finished write may be settled; closing the other descriptor would take it from a
    // write still running.
    EXPECT_EQ(1U, queue.getQueuedIoCount());
    EXPECT_FALSE(isOpen(finishedFd));
    EXPECT_TRUE(isOpen(hangingFd));
    EXPECT_EQ(1U, log.containing("aioWaitQueued: rc:8").size());

    proxy.running.clear();
    queue.aioWaitQueued();
    EXPECT_EQ(0U, queue.getQueuedIoCount());
    EXPECT_FALSE(isOpen(hangingFd));
}

TEST(AioQueueTest, DestroyLeavesHangingBlocksAllocatedAndReclaimsThemLater)
{
    logtest::RecordingLog log;
    mqtest::FakeSocketProxy proxy;
    proxy.fakeAio = true;
    int hangingFd = -1;
    {
        AioProbe queue(&log, &proxy);
        struct aiocb* hanging = queue.makeBlock(8);
        hangingFd = hanging->aio_fildes;
        // Never removed from the set, so the write still counts as running when the probe is
        // destroyed at the end of this scope.
        proxy.running.insert(hanging);
        queue.makeCurrent(hanging);
    }
    EXPECT_EQ(1U, log.containing("aioOnDestroy: leaking outstanding IO aiocbp:").size());
    // The system's view of that (never really submitted) block is "done", so it is freed now
    // and its descriptor closed; LeakSanitizer sees no lost block.
    EXPECT_EQ(0U, mqcomm::AioReceivingBufferQueue::reclaimAbandonedIos());
    EXPECT_FALSE(isOpen(hangingFd));
}

TEST(AioQueueTest, BrokenConnectionErrors)
{
    for (int error : {EPIPE, ECONNRESET, ENOTCONN, EBADF}) {
        EXPECT_TRUE(mqcomm::AioReceivingBufferQueue::isBrokenConnection(error)) << error;
    }
    // EAGAIN is a passing condition, so it must not cause a reconnect.
    EXPECT_FALSE(mqcomm::AioReceivingBufferQueue::isBrokenConnection(EAGAIN));
}

} // namespace
