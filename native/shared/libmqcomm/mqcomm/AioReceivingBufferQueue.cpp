/*
 * Runs socket writes as asynchronous requests whose control block and buffer must stay untouched
 * until the request has ended. A write goes through prepareIoBlock, then startCurrentWrite, which
 * submits and polls once, and then aioWait until it no longer returns IN_PROGRESS. Blocks in
 * _queuedIos are cancelled by aioWaitQueued and freed once they have ended. aioOnDestroy settles
 * the blocks still owned and hands those that keep running to a mutex-guarded list shared by the
 * process, which reclaimAbandonedIos sweeps.
 */
#include <mqcomm/AioReceivingBufferQueue.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include <sys/socket.h>
#include <unistd.h>

namespace mqcomm {

namespace {

std::mutex& abandonedMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::vector<struct aiocb*>& abandonedIos()
{
    // Never deleted, so the list stays usable for endpoints destroyed while the process's statics
    // are torn down.
    static auto* blocks = new std::vector<struct aiocb*>();
    return *blocks;
}

} // namespace

std::size_t AioReceivingBufferQueue::reclaimAbandonedIos()
{
    std::lock_guard lock(abandonedMutex());
    auto& blocks = abandonedIos();
    for (auto it = blocks.begin(); it != blocks.end();) {
        struct aiocb* block = *it;
        // The system's own state of the request, not an endpoint's proxy: the endpoint is gone.
        if (::aio_error(block) == EINPROGRESS) {
            ++it;
            continue;
        }
        std::free(const_cast<void*>(block->aio_buf));
        if (block->aio_fildes != -1) {
            ::close(block->aio_fildes);
        }
        delete block;
        it = blocks.erase(it);
    }
    return blocks.size();
}

AioReceivingBufferQueue::AioReceivingBufferQueue(
    const std::string& queueName, int32_t pid, apr_pool_t* pool, util::Log* log,
    const bool* debugLogFlag, std::size_t sendBufferCapacity, IUnixDomainSocketProxy* socketProxy,
    const uint8_t* initialBytes, std::size_t initialLength)
    : ReceivingBufferQueue(queueName, pid, pool, log, debugLogFlag, sendBufferCapacity,
                           initialBytes, initialLength),
      _socketProxy(socketProxy)
{
}

AioReceivingBufferQueue::~AioReceivingBufferQueue()
{
    // Endpoints call aioOnDestroy first; this only catches a layer built on its own.
    try {
        // After an earlier aioOnDestroy this finds no blocks and only sweeps the shared list.
        // Virtual calls made from here reach this class's releaseDescriptor, not a subclass's
        // override.
        aioOnDestroy();
    } catch (...) {
    }
}

bool AioReceivingBufferQueue::isConnected()
{
    return _currentIo != nullptr && _currentIo->aio_fildes != -1;
}

int AioReceivingBufferQueue::releaseDescriptor(int& fd)
{
    if (fd == -1) {
        return -1;
    }
    const int result = _socketProxy.close(fd);
    // Cleared even if close fails, so the same number is not closed again after the system has
    // reused it.
    fd = -1;
    return result;
}

// Resets the request but keeps its descriptor and buffer, so it must not be called while a write
// on the block is running. The buffer only grows. A new block has no buffer, so _ioBufferCapacity
// must be 0 whenever _currentIo is null, or the allocation below would be skipped.
void AioReceivingBufferQueue::prepareIoBlock(std::size_t size)
{
    if (_currentIo == nullptr) {
        _currentIo = new aiocb();
        _currentIo->aio_fildes = -1;
    }
    const int fd = _currentIo->aio_fildes;
    void* buffer = const_cast<void*>(_currentIo->aio_buf);
    std::memset(_currentIo, 0, sizeof *_currentIo);
    _currentIo->aio_fildes = fd;
    if (size > _ioBufferCapacity) {
        void* grown = std::realloc(buffer, size);
        if (grown == nullptr) {
            // A failed realloc leaves the old buffer valid. The memset has wiped its pointer, so
            // it is put back for freeIoBlock.
            _currentIo->aio_buf = buffer;
            throw std::bad_alloc();
        }
        buffer = grown;
        _ioBufferCapacity = size;
    }
    _currentIo->aio_buf = buffer;
    _currentIo->aio_nbytes = size;
}

void AioReceivingBufferQueue::freeIoBlock(struct aiocb* block)
{
    if (block == nullptr) {
        return;
    }
    std::free(const_cast<void*>(block->aio_buf));
    releaseDescriptor(block->aio_fildes);
    delete block;
}

int AioReceivingBufferQueue::startCurrentWrite(std::size_t size)
{
    _currentIo->aio_offset = 0;
    _currentIo->aio_lio_opcode = LIO_WRITE;
    _currentIo->aio_sigevent.sigev_notify = SIGEV_NONE;
    _currentIo->aio_nbytes = size;
    if (_socketProxy.aio_write(_currentIo) != 0) {
        return -errno;
    }
    // A timeout of 0 polls without suspending, so a write still running comes back as IN_PROGRESS
    // and its block must be kept.
    return aioWait(_currentIo, 0, false);
}

bool AioReceivingBufferQueue::aioSuspendFor(struct aiocb* block, int milliseconds)
{
    const struct aiocb* const list[] = {block};
    // 1,500 ms becomes 1 s and 500,000,000 ns, as the nanosecond part must stay below one second.
    const struct timespec timeout {
        milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1'000'000
    };
    return _socketProxy.aio_suspend(list, 1, &timeout) == 0;
}

bool AioReceivingBufferQueue::peerIsTrusted(int fd, const std::string& socketPath)
{
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    // A failed or short answer counts as a refusal, so a peer is accepted only with a known user
    // id.
    if (_socketProxy.getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof credentials) {
        if (shouldLogWarning()) {
            logAt(util::Log::LEVEL_WARNING,
                  "Cannot identify the peer of domain socket {}, refusing it, {}", socketPath,
                  formatErrorText());
        }
        return false;
    }
    if (credentials.uid == 0 || credentials.uid == ::geteuid()) {
        return true;
    }
    if (shouldLogWarning()) {
        logAt(util::Log::LEVEL_WARNING,
              "Refusing the peer of domain socket {}: it runs as user {} (pid {}), neither root "
              "nor this process's user",
              socketPath, credentials.uid, credentials.pid);
    }
    return false;
}

bool AioReceivingBufferQueue::isBrokenConnection(int error) noexcept
{
    // Takes a positive error number: a failure from aioWait must be negated first, as -EPIPE would
    // not match.
    return error == EPIPE || error == ECONNRESET || error == ENOTCONN || error == EBADF;
}

int AioReceivingBufferQueue::aioWait(struct aiocb* block, int timeoutMs, bool cancel)
{
    if (block == nullptr || block->aio_fildes == -1) {
        return -EINVAL;
    }
    debugLine("aioWait: fd:{} aiocbp:{}", block->aio_fildes, static_cast<void*>(block));
    if (cancel) {
        // Cancelling is only a request; the loop below still finds out how the write ended, for
        // example as -ECANCELED.
        const int result = _socketProxy.aio_cancel(block->aio_fildes, block);
        debugLine("aioWait: cancel {}", result);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (timeoutMs != 0) {
            // May come back early, for example on a signal, so the state is read afterwards
            // whatever it returned. A wait without limit is made of 1,000 ms slices.
            aioSuspendFor(block, timeoutMs < 0 ? 1000 : timeoutMs);
        }
        const int error = _socketProxy.aio_error(block);
        if (error == 0) {
            // aio_return may be called once per request, so a block must not be waited on again
            // after its result was returned.
            ssize_t result = _socketProxy.aio_return(block);
            if (result == -1) {
                result = -errno;
            }
            debugLine("aioWait: successful completion {}", result);
            return static_cast<int>(result);
        }
        if (error == EINPROGRESS) {
            if (timeoutMs < 0) {
                continue;
            }
            if (timeoutMs == 0 || std::chrono::steady_clock::now() >= deadline) {
                debugLine("aioWait: {}", IN_PROGRESS);
                return IN_PROGRESS;
            }
            continue;
        }
        // aio_error itself failing reports -1 with errno.
        const int code = error == -1 ? errno : error;
        debugLine("aioWait: successful completion {}", code);
        return -code;
    }
}

bool AioReceivingBufferQueue::waitForResultOfPreviousOperation(int timeoutMs)
{
    debugLine("waitForResultOfPreviousOperation: fd:{}, timeout:{}", currentFd(), timeoutMs);
    // True says that the write has ended, not that it succeeded; aioWait delivers the result.
    return _currentIo != nullptr && aioSuspendFor(_currentIo, timeoutMs);
}

void AioReceivingBufferQueue::aioWaitQueued()
{
    const std::size_t before = _queuedIos.size();
    for (auto it = _queuedIos.begin(); it != _queuedIos.end();) {
        const int result = aioWait(*it, 0, true);
        if (result == IN_PROGRESS) {
            ++it;
            continue;
        }
        logAt(util::Log::LEVEL_INFO, "aioWaitQueued: rc:{}", result);
        freeIoBlock(*it);
        it = _queuedIos.erase(it);
    }
    debugLine("aioWaitQueued: #queuedIos:{}->{}", before, _queuedIos.size());
}

void AioReceivingBufferQueue::aioOnDestroy()
{
    auto settle = [this](struct aiocb* block) {
        if (block == nullptr) {
            return;
        }
        // A block without descriptor has no write running and can always go.
        if (block->aio_fildes != -1 && aioWait(block, 1000, true) == IN_PROGRESS) {
            logAt(util::Log::LEVEL_WARNING, "aioOnDestroy: leaking outstanding IO aiocbp:{} fd:{}",
                  static_cast<void*>(block), block->aio_fildes);
            std::lock_guard lock(abandonedMutex());
            // Block and buffer stay allocated because the system may still use them. The lock ends
            // with the lambda call, before reclaimAbandonedIos takes the same mutex.
            abandonedIos().push_back(block);
            return;
        }
        freeIoBlock(block);
    };
    settle(_currentIo);
    _currentIo = nullptr;
    for (struct aiocb* block : _queuedIos) {
        settle(block);
    }
    _queuedIos.clear();
    pendingIO = false;
    reclaimAbandonedIos();
}

std::size_t AioReceivingBufferQueue::getMemoryUsage()
{
    std::size_t usage = ReceivingBufferQueue::getMemoryUsage() + _ioBufferCapacity;
    for (const struct aiocb* block : _queuedIos) {
        // aio_nbytes is the size of the last write, which can be below the buffer's allocated
        // size.
        usage += sizeof(struct aiocb) + block->aio_nbytes;
    }
    return usage;
}

} // namespace mqcomm
