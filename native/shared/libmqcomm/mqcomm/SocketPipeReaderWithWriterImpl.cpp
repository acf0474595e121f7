/*
 * Lets a listening queue send to its first accepted connection with asynchronous writes.
 * sendMessage works under the mutex: it confirms the write in flight, drops the chunk that went
 * out, queues the new message and starts the next chunk. The I/O block only borrows the
 * connection's descriptor for one write, and the reference count raised in sendRawMessage is
 * lowered again in checkPreviousOperationResult once the write has ended.
 */
#include <mqcomm/SocketPipeReaderWithWriterImpl.h>

#include <mqcomm/MQException.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace mqcomm {

SocketPipeReaderWithWriterImpl::~SocketPipeReaderWithWriterImpl()
{
    // This layer's releaseDescriptor must still be the one called while writes settle.
    try {
        aioOnDestroy();
    } catch (...) {
    }
}

// The new queue shares the listening descriptor and takes over the messages and unread bytes by
// move. It is given the delegate, which may be null, and not this queue's own proxy, so it does
// not depend on a member of this object.
std::unique_ptr<SocketPipeMessageQueueReaderImpl>
SocketPipeReaderWithWriterImpl::makeDiscoveredQueue(int acceptedFd,
                                                    std::deque<std::unique_ptr<MQMessage>> messages,
                                                    int32_t pid, std::vector<uint8_t> unreadBytes)
{
    return std::make_unique<SocketPipeReaderWithWriterImpl>(
        _fd, acceptedFd, std::move(messages), _queueName, pid, _pool, _log, _debugLogFlag,
        _sendBufferCapacity, std::move(unreadBytes), _socketProxy.getDelegate());
}

// Undoes the increment that sendRawMessage makes for a write in flight, so it must run exactly
// once for each such write. It only counts and does not close the descriptor.
void SocketPipeReaderWithWriterImpl::lowerReferenceCount(int fd)
{
    if (fd != -1) {
        --_connectionRefCounts[fd];
    }
}

// Returns true whenever it does not throw, so true does not mean delivered. Say chunk A is in
// flight and B is passed in: if A is confirmed, A is dropped and B is started; if A is still
// running, B only waits in the buffer.
bool SocketPipeReaderWithWriterImpl::sendMessage(std::unique_ptr<MQMessage> message)
{
    if (!_mutex) {
        logAt(util::Log::LEVEL_WARNING,
              "SocketPipeMessageQueueWriterImpl::sendMessage missing mutex");
        throw MQException(20, "Missing mutex in SocketPipeMessageQueueWriterImpl::sendMessage",
                          _fullName);
    }
    std::lock_guard lock(*_mutex);
    // The check clears pendingIO through the reference when the write has ended. If it ended in
    // failure, the chunk stays at the front and is sent again below.
    if (pendingIO && checkPreviousOperationResult(_sizeBeingSent, pendingIO) &&
        !_sendBuffer.empty()) {
        dropLastSentMessage();
    }
    if (_sendBufferCapacity == 0) {
        // Without a buffer there is nowhere to keep the new message while the old write is
        // running.
        if (pendingIO) {
            throw MQException(30, "SendingBufferQueue::sendMessage - pendingIO and buffer size 0",
                              _fullName);
        }
        _sizeBeingSent =
            prepareBufferForSending(*message, _scratchBuffer.get(), SCRATCH_BUFFER_SIZE);
        sendRawMessage(_scratchBuffer.get(), _sizeBeingSent, pendingIO);
        return true;
    }
    prepareMessageForSending(*message);
    if (!pendingIO && !_sendBuffer.empty()) {
        const MessageChunk& chunk = _sendBuffer.front();
        // Remembered because a later call compares the finished write's byte count with it.
        _sizeBeingSent = chunk.size;
        if (!sendRawMessage(chunk.data.get(), chunk.size, pendingIO)) {
            pendingIO = false;
        } else if (!pendingIO) {
            debugLine("Deleting just sent message of size:{} in "
                      "SocketPipeReaderWithWriterImpl::sendMessage",
                      _sizeBeingSent);
            // Only a write that completed at once is dropped here. One in flight keeps its chunk
            // until it is confirmed, so that it can be repeated.
            dropLastSentMessage();
        }
    }
    return true;
}

bool SocketPipeReaderWithWriterImpl::sendRawMessage(const uint8_t* bytes, std::size_t size,
                                                    bool& pending)
{
    if (_acceptedConnections.empty()) {
        if (shouldLogWarning()) {
            logAt(util::Log::LEVEL_WARNING,
                  "No accepted connections in SocketPipeReaderWithWriterImpl::sendRawMessage {}",
                  _fullName);
        }
        return false;
    }
    if (size == 0) {
        if (shouldLogWarning()) {
            logAt(util::Log::LEVEL_WARNING,
                  "Message size zero in SocketPipeReaderWithWriterImpl::sendRawMessage {}",
                  _fullName);
        }
        return false;
    }
    prepareIoBlock(size);
    std::memcpy(const_cast<void*>(_currentIo->aio_buf), bytes, size);
    const int fd = getFirstAcceptedConnection();
    _currentIo->aio_fildes = fd;
    const int result = startCurrentWrite(size);
    if (isDebugLogEnabled() || (result < 0 && result != IN_PROGRESS && shouldLogWarning())) {
        logAt(util::Log::LEVEL_DEBUG,
              "SocketPipeReaderWithWriterImpl::sendRawMessage aio_write called  fd:{} rc:{}/{}", fd,
              result, size);
    }
    if (result == IN_PROGRESS) {
        pending = true;
        // The write in flight holds the descriptor until it is confirmed.
        ++_connectionRefCounts[fd];
        markIOPending();
        return true;
    }
    // The write is over, so the borrowed descriptor is taken out of the block. No count is
    // lowered, since it is raised only for a write in progress.
    _currentIo->aio_fildes = -1;
    pending = false;
    return !(result < 0 && isBrokenConnection(-result)) && result > 0 &&
           static_cast<std::size_t>(result) == size;
}

bool SocketPipeReaderWithWriterImpl::checkPreviousOperationResult(std::size_t size, bool& pending)
{
    if (!pending) {
        debugLine("SocketPipeReaderWithWriterImpl::checkPreviousOperationResult - I/O was not "
                  "pending, fd:{}",
                  currentFd());
        return false;
    }
    if (_currentIo == nullptr || _currentIo->aio_fildes == -1) {
        pending = false;
        return false;
    }
    const int fd = _currentIo->aio_fildes;
    // A timeout of 0 asks for the state without waiting, so sendMessage is not held up here while
    // it has the mutex.
    const int result = aioWait(_currentIo, 0, false);
    if (result == IN_PROGRESS) {
        debugLine("SocketPipeReaderWithWriterImpl::checkPreviousOperationResult previous "
                  "operation still pending");
        return false;
    }
    if (result >= 0) {
        lowerReferenceCount(fd);
        _currentIo->aio_fildes = -1;
        pending = false;
        debugLine("SocketPipeReaderWithWriterImpl::checkPreviousOperationResult finished waiting "
                  "for asynchronous operation, aioWait:{}/{} fd:{}",
                  result, size, fd);
        return result > 0 && static_cast<std::size_t>(result) == size;
    }
    if (isBrokenConnection(-result)) {
        // The server side does not reconnect: the client comes back by itself.
        debugLine("Detected broken connection in "
                  "SocketPipeReaderWithWriterImpl::checkPreviousOperationResult (maybe OS Agent "
                  "was shut down ?), trying to reconnect, fd:{}",
                  formatErrorText(-result));
    } else {
        debugLine("Unexpected completionStatus:{} in "
                  "SocketPipeReaderWithWriterImpl::checkPreviousOperationResult",
                  -result);
    }
    lowerReferenceCount(fd);
    _currentIo->aio_fildes = -1;
    pending = false;
    return false;
}

} // namespace mqcomm
