#pragma once

#include <mqcomm/ReceivingBufferQueue.h>
#include <mqcomm/UnixDomainSocketProxy.h>

#include <aio.h>

#include <cstddef>
#include <vector>

namespace mqcomm {

/// Writes through POSIX asynchronous I/O with bounded waits, so a slow or stuck peer never
/// blocks the caller for long. Owns the I/O control blocks: the current one (whose descriptor
/// is the client's socket) and those stashed when a connection was dropped mid-write. A block
/// the system may still use is never freed; at destruction it is left allocated and logged.
class AioReceivingBufferQueue : public ReceivingBufferQueue {
public:
    static constexpr int IN_PROGRESS = -EINPROGRESS;

    AioReceivingBufferQueue(const std::string& queueName, int32_t pid, apr_pool_t* pool,
                            util::Log* log, const bool* debugLogFlag,
                            std::size_t sendBufferCapacity, IUnixDomainSocketProxy* socketProxy,
                            const uint8_t* initialBytes = nullptr, std::size_t initialLength = 0);
    ~AioReceivingBufferQueue() override;

    bool isConnected() override;
    bool waitForResultOfPreviousOperation(int timeoutMs) override;
    std::size_t getMemoryUsage() override;
    /// Closes the descriptor and sets it to -1; -1 when it already was.
    virtual int releaseDescriptor(int& fd);

    /// Bytes written, a negated error number, -EINPROGRESS when still running at the end of the
    /// wait (0: no wait; negative: without limit), -EINVAL without a block or descriptor.
    int aioWait(struct aiocb* block, int timeoutMs, bool cancel);
    /// Settles stashed blocks: finished ones are freed, running ones kept.
    void aioWaitQueued();
    /// First step of every endpoint destructor.
    void aioOnDestroy();

    static bool isBrokenConnection(int error) noexcept;

    /// Blocks given up on at destruction are kept in a process-wide list rather than lost; this
    /// frees those whose writes have ended (and closes their descriptors). Each destruction
    /// calls it; returns how many are still running.
    static std::size_t reclaimAbandonedIos();

    std::size_t getQueuedIoCount() const noexcept { return _queuedIos.size(); }

protected:
    /// True when the peer of the connected socket is root or this process's user, whichever
    /// end connected: what any other user sends (or answers) would be trusted otherwise.
    bool peerIsTrusted(int fd, const std::string& socketPath);
    void prepareIoBlock(std::size_t size);
    void freeIoBlock(struct aiocb* block);
    /// Starts writing the current block's first `size` bytes to its descriptor and looks once:
    /// the bytes written, a negated error number, or IN_PROGRESS.
    int startCurrentWrite(std::size_t size);
    bool aioSuspendFor(struct aiocb* block, int milliseconds);
    int currentFd() const noexcept { return _currentIo ? _currentIo->aio_fildes : -1; }

    struct aiocb* _currentIo = nullptr;
    std::size_t _ioBufferCapacity = 0;
    UnixDomainSocketProxy _socketProxy;
    std::vector<struct aiocb*> _queuedIos;
};

} // namespace mqcomm
