/*
 * Sends message bytes over a Unix-domain stream socket with asynchronous writes. sendRawMessage
 * opens the connection when needed, copies the bytes into the current I/O block and starts the
 * write; if that does not end at once, checkPreviousOperationResult settles it on a later call.
 * Both repair a lost connection by calling disconnect and then connect, in that order. _connected
 * says whether the socket may be written to, the descriptor itself lives in _currentIo, and
 * pendingIO tells disconnect that a write may still be using both block and descriptor.
 */
#include <mqcomm/SocketPipeMessageQueueWriterImpl.h>

#include <mqcomm/MQException.h>

#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mqcomm {

SocketPipeMessageQueueWriterImpl::SocketPipeMessageQueueWriterImpl(
    const std::string& queueName, int32_t pid, apr_pool_t* pool, util::Log* log,
    const bool* debugLogFlag, std::size_t sendBufferCapacity, IUnixDomainSocketProxy* socketProxy)
    : AioReceivingBufferQueue(queueName, pid, pool, log, debugLogFlag, sendBufferCapacity,
                              socketProxy),
      _socketPath(socketPathFor(queueName))
{
}

SocketPipeMessageQueueWriterImpl::~SocketPipeMessageQueueWriterImpl()
{
    // An exception that leaves a destructor ends the process through std::terminate, so anything
    // thrown while the last writes are settled is dropped.
    try {
        aioOnDestroy();
        disconnect();
    } catch (...) {
    }
}

long SocketPipeMessageQueueWriterImpl::getThreadId()
{
    return ::syscall(SYS_gettid);
}

int SocketPipeMessageQueueWriterImpl::releaseDescriptor(int& fd)
{
    return AioReceivingBufferQueue::releaseDescriptor(fd);
}

// Zero in _firstConnectFailureTime means that no failure is being timed. The first call stores the
// time and returns 0; a call 2.5 s later returns 2, as the division drops the fraction. connect
// sets the field back to zero on success, so each series of failures is timed anew.
long SocketPipeMessageQueueWriterImpl::secondsSinceFirstConnectFailure()
{
    const int64_t now = nowNanos();
    if (_firstConnectFailureTime == 0) {
        _firstConnectFailureTime = now;
        return 0;
    }
    return static_cast<long>((now - _firstConnectFailureTime) / 1'000'000'000);
}

// Throws only when no socket can be created. A failed connect or a refused peer just leaves
// _connected false, so callers must test that flag afterwards. Run disconnect first, because the
// new descriptor replaces the one in the block.
void SocketPipeMessageQueueWriterImpl::connect()
{
    prepareIoBlock(0);
    if (_currentIo->aio_fildes != -1) {
        logAt(util::Log::LEVEL_WARNING,
              "SocketPipeMessageQueueWriterImpl::connect detected already existing fd:{}",
              _currentIo->aio_fildes);
    }
    _currentIo->aio_fildes = _socketProxy.socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (_currentIo->aio_fildes == -1) {
        throw MQException(23,
                          "Socket error in SocketPipeMessageQueueWriterImpl::connect " +
                              formatErrorText() + ", path " + _socketPath,
                          _fullName);
    }
    const int fd = _currentIo->aio_fildes;
    debugLine("SocketPipeMessageQueueWriterImpl::connect created new file descriptor:{}", fd);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, _socketPath.c_str(), sizeof address.sun_path - 1);
    if (_socketProxy.connect(fd, reinterpret_cast<const struct sockaddr*>(&address),
                             sizeof address) != 0) {
        // Saved at once, because the calls below may change errno.
        const int error = errno;
        if (shouldLogWarning()) {
            const long seconds = secondsSinceFirstConnectFailure();
            logAt(util::Log::LEVEL_INFO,
                  "Could not connect to domain socket:{} for {} seconds, fd:{}, in "
                  "SocketPipeMessageQueueWriterImpl::connect, {}",
                  _socketPath, seconds, fd, formatErrorText(error));
        }
        _connected = false;
    } else if (!peerIsTrusted(fd, _socketPath)) {
        // The socket is open but must not be used: while _connected is false, sendRawMessage goes
        // through disconnect and connect again before it writes anything.
        _connected = false;
    } else {
        if (_firstConnectFailureTime != 0) {
            const long seconds = (nowNanos() - _firstConnectFailureTime) / 1'000'000'000;
            if (seconds >= 1) {
                logAt(util::Log::LEVEL_INFO,
                      "Successfully connected to domain socket {} after trying for {} seconds",
                      _socketPath, seconds);
            }
        }
        _firstConnectFailureTime = 0;
        _connected = true;
    }
    debugLine("SocketPipeMessageQueueWriterImpl::connect finished, fd:{}", fd);
}

void SocketPipeMessageQueueWriterImpl::disconnect()
{
    if (pendingIO && _currentIo != nullptr) {
        debugLine("SocketPipeMessageQueueWriterImpl::disconnect - detected I/O operation with "
                  "pending I/O, fd:{}",
                  currentFd());
        if (aioWait(_currentIo, DISCONNECT_WAIT_MS, true) == IN_PROGRESS) {
            debugLine("SocketPipeMessageQueueWriterImpl::disconnect - stashing IO, fd:{}",
                      currentFd());
            // After 20 s the write still uses the block, its buffer and its descriptor, so all
            // three are set aside for a later aioWaitQueued. Clearing the pointer and the capacity
            // keeps the next prepareIoBlock from reusing them.
            _queuedIos.push_back(_currentIo);
            _currentIo = nullptr;
            _ioBufferCapacity = 0;
        }
        aioWaitQueued();
    }
    if (isConnected()) {
        debugLine("SocketPipeMessageQueueWriterImpl::disconnect - closing fd:{}", currentFd());
        releaseDescriptor(_currentIo->aio_fildes);
    }
    _connected = false;
    pendingIO = false;
}

void SocketPipeMessageQueueWriterImpl::readFromSocketPipeWithoutReceiverThread()
{
    throw MQException(20,
                      "Invalid call to "
                      "SocketPipeMessageQueueWriterImpl::readFromSocketPipeWithoutReceiverThread ",
                      _fullName);
}

// True means that the write either completed or was accepted. If pending is set, its outcome is
// still open and checkPreviousOperationResult must collect it. On false the message is not
// confirmed, so a caller that wants it delivered must keep it.
bool SocketPipeMessageQueueWriterImpl::sendRawMessage(const uint8_t* bytes, std::size_t size,
                                                      bool& pending)
{
    if (!_connected) {
        debugLine("SocketPipeMessageQueueWriterImpl::sendRawMessage detected disconnected socket");
        disconnect();
        connect();
        if (!_connected) {
            return false;
        }
    }
    prepareIoBlock(size);
    // The write can outlive this call, so it works on a copy in the block and not on the caller's
    // bytes.
    std::memcpy(const_cast<void*>(_currentIo->aio_buf), bytes, size);
    // If attempt 1 meets a broken connection, the socket is replaced and attempt 2 sends the whole
    // message again. If attempt 2 breaks too, the socket is replaced once more for the next call,
    // but this one returns false.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        const int result = startCurrentWrite(size);
        if (isDebugLogEnabled() || (result < 0 && result != IN_PROGRESS && shouldLogWarning())) {
            logAt(util::Log::LEVEL_DEBUG,
                  "SocketPipeMessageQueueWriterImpl::sendRawMessage aio_write called, thread "
                  "id:{} fd:{} rc:{}/{}",
                  getThreadId(), currentFd(), result, size);
        }
        if (result == IN_PROGRESS) {
            pending = true;
            markIOPending();
            return true;
        }
        if (result < 0 && isBrokenConnection(-result)) {
            pending = false;
            disconnect();
            connect();
            if (attempt == 2 || !_connected) {
                return false;
            }
            prepareIoBlock(size);
            std::memcpy(const_cast<void*>(_currentIo->aio_buf), bytes, size);
            continue;
        }
        if (result > 0 && static_cast<std::size_t>(result) == size) {
            reportReconnected();
            return true;
        }
        pending = false;
        return false;
    }
    return false;
}

// Returns true only when the earlier write is known to have sent all size bytes. If pending was
// set on entry and is cleared on a false return, that write failed or was given up.
bool SocketPipeMessageQueueWriterImpl::checkPreviousOperationResult(std::size_t size, bool& pending)
{
    if (!pending) {
        debugLine("SocketPipeMessageQueueWriterImpl::checkPreviousOperationResult - I/O was not "
                  "pending, fd:{}",
                  currentFd());
        return false;
    }
    if (!isConnected()) {
        return false;
    }
    int result = IN_PROGRESS;
    // Up to 90 polls of 5 ms, so an unfinished write holds the caller for about 450 ms.
    for (int poll = 0; poll < CONFIRM_POLLS && result == IN_PROGRESS; ++poll) {
        result = aioWait(_currentIo, CONFIRM_POLL_MS, false);
    }
    if (result == IN_PROGRESS) {
        if (!pending) {
            return false;
        }
        if (pendingIOOperationTimeoutReached()) {
            // Set only for a hung write, so reportReconnected stays silent after a reconnect
            // caused by a broken connection.
            _reconnected = true;
            debugLine("SocketPipeMessageQueueWriterImpl::checkPreviousOperationResult failed "
                      "waiting for asynchronous operation, fd:{} {}",
                      currentFd(), formatErrorText(EINPROGRESS));
            // The write is still running, so disconnect must find pendingIO set in order to wait
            // for it or stash it; pending is therefore cleared afterwards. In the
            // broken-connection branch below the write has ended, and pending is cleared first.
            disconnect();
            connect();
            pending = false;
        } else {
            debugLine("SocketPipeMessageQueueWriterImpl::checkPreviousOperationResult previous "
                      "operation still pending");
        }
        return false;
    }
    if (result < 0 && isBrokenConnection(-result)) {
        debugLine("Detected broken connection in "
                  "SocketPipeMessageQueueWriterImpl::checkPreviousOperationResult (maybe OS Agent "
                  "was shut down ?), trying to reconnect, fd:{} completionStatus:{}",
                  currentFd(), formatErrorText(-result));
        pending = false;
        disconnect();
        connect();
        return false;
    }
    if (result >= 0) {
        pending = false;
        debugLine("SocketPipeMessageQueueWriterImpl::checkPreviousOperationResult finished waiting "
                  "for asynchronous operation, aioWait:{}/{} fd:{}",
                  result, size, currentFd());
        if (result > 0 && static_cast<std::size_t>(result) == size) {
            reportReconnected();
            return true;
        }
        return false;
    }
    debugLine("Unexpected completionStatus:{} in "
              "SocketPipeMessageQueueWriterImpl::checkPreviousOperationResult",
              -result);
    pending = false;
    return false;
}

void SocketPipeMessageQueueWriterImpl::reportReconnected()
{
    if (_reconnected) {
        _reconnected = false;
        logAt(util::Log::LEVEL_INFO,
              "SocketPipeMessageQueueWriterImpl successfully reconnected and sent message using "
              "fd {}, queue:{}",
              currentFd(), _fullName);
    }
}

std::size_t SocketPipeMessageQueueWriterImpl::getMemoryUsage()
{
    return AioReceivingBufferQueue::getMemoryUsage() + _socketPath.capacity() + 34;
}

} // namespace mqcomm
