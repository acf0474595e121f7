/*
 * Adds reading to the client end of the socket, on the same descriptor that the writes use. A
 * caller's thread enters readFromSocketPipeWithoutReceiverThread, which polls, reads into one
 * buffer kept for the life of the queue and passes the bytes to handleReceivedBuffer until nothing
 * more arrives. It never connects by itself: without a live connection it returns at once.
 */
#include <mqcomm/SocketPipeWriterWithReaderImpl.h>

#include <poll.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace mqcomm {

SocketPipeWriterWithReaderImpl::SocketPipeWriterWithReaderImpl(
    const std::string& queueName, int32_t pid, apr_pool_t* pool, util::Log* log,
    const bool* debugLogFlag, std::size_t sendBufferCapacity, IUnixDomainSocketProxy* socketProxy)
    : SocketPipeMessageQueueWriterImpl(queueName, pid, pool, log, debugLogFlag, sendBufferCapacity,
                                       socketProxy),
      _readBuffer(std::make_unique<uint8_t[]>(READ_BUFFER_SIZE)), _readProxy(socketProxy)
{
}

SocketPipeWriterWithReaderImpl::~SocketPipeWriterWithReaderImpl() = default;

void SocketPipeWriterWithReaderImpl::readFromSocketPipeWithoutReceiverThread()
{
    // _mutex must be set before this call. It is held for the whole loop, so other users of the
    // mutex wait as long as the peer keeps sending.
    std::lock_guard lock(*_mutex);
    if (_currentIo == nullptr || _currentIo->aio_fildes == -1 || !_connected) {
        if (isDebugLogEnabled()) {
            logAt(util::Log::LEVEL_INFO, "SocketPipeWriterWithReaderImpl::"
                                         "readFromSocketPipeWithoutReceiverThread, queue was "
                                         "already disconnected");
        }
        return;
    }
    const int fd = _currentIo->aio_fildes;
    debugLine("SocketPipeWriterWithReaderImpl::readFromSocketPipeWithoutReceiverThread called, "
              "fd:{}",
              fd);
    for (;;) {
        struct pollfd entry {
            fd, POLLIN, 0
        };
        const int ready = _readProxy.poll(&entry, 1, READ_POLL_MS);
        if (ready < 0) {
            const int error = errno;
            if (error != EINTR && shouldLogWarning()) {
                logAt(util::Log::LEVEL_WARNING,
                      "Poll error in "
                      "SocketPipeWriterWithReaderImpl::readFromSocketPipeWithoutReceiverThread, "
                      "{} {}",
                      formatErrorText(error), _fullName);
            }
            return;
        }
        // No data within 10 ms ends the loop, and so does a hangup or error reported without
        // readable data.
        if (ready == 0 || (entry.revents & POLLIN) == 0) {
            return;
        }
        std::memset(_readBuffer.get(), 0, READ_BUFFER_SIZE);
        const ssize_t count = _readProxy.read(fd, _readBuffer.get(), READ_BUFFER_SIZE);
        // Zero means that the peer closed its end. Neither this nor an error changes _connected;
        // reconnecting is left to the sending methods.
        if (count <= 0) {
            debugLine("SocketPipeWriterWithReaderImpl::readFromSocketPipeWithoutReceiverThread "
                      "error rc:{} {}",
                      count, formatErrorText());
            return;
        }
        debugLine("SocketPipeWriterWithReaderImpl::readFromSocketPipeWithoutReceiverThread "
                  "received bytes:{}",
                  count);
        // A stream keeps no message borders, so these bytes may be part of a frame or several
        // frames.
        handleReceivedBuffer(_readBuffer.get(), static_cast<std::size_t>(count));
    }
}

std::size_t SocketPipeWriterWithReaderImpl::getMemoryUsage()
{
    return SocketPipeMessageQueueWriterImpl::getMemoryUsage() + 65544;
}

} // namespace mqcomm
