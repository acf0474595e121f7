#include <mqcomm/SocketPipeMessageQueueReaderImpl.h>

#include <mqcomm/MQException.h>

#include <basics/random/Id.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace mqcomm {

SocketPipeMessageQueueReaderImpl::SocketPipeMessageQueueReaderImpl(
    const std::string& queueName, int32_t pid, apr_pool_t* pool, util::Log* log,
    const bool* debugLogFlag, std::size_t sendBufferCapacity, IUnixDomainSocketProxy* socketProxy)
    : AioReceivingBufferQueue(queueName, pid, pool, log, debugLogFlag, sendBufferCapacity,
                              socketProxy),
      _pool(pool), _queueName(queueName), _socketPath(socketPathFor(queueName)),
      _closeFileDescriptorOnExit(true), _readBuffer(std::make_unique<uint8_t[]>(READ_BUFFER_SIZE))
{
    _connectionRefCounts.max_load_factor(1.0F);
}

SocketPipeMessageQueueReaderImpl::SocketPipeMessageQueueReaderImpl(
    int listeningFd, int acceptedFd, std::deque<std::unique_ptr<MQMessage>> messages,
    const std::string& queueName, int32_t pid, apr_pool_t* pool, util::Log* log,
    const bool* debugLogFlag, std::size_t sendBufferCapacity, std::vector<uint8_t> unreadBytes,
    IUnixDomainSocketProxy* socketProxy)
    : AioReceivingBufferQueue(
          fmt::format("{}#{}_{}", queueName, acceptedFd, basics::random::Id::generate()), pid, pool,
          log, debugLogFlag, sendBufferCapacity, socketProxy),
      _fd(listeningFd), _pool(pool), _closeFileDescriptorOnExit(false),
      _readBuffer(std::make_unique<uint8_t[]>(READ_BUFFER_SIZE))
{
    _connectionRefCounts.max_load_factor(1.0F);
    addAcceptedConnection(acceptedFd);
    _receivedMessages = std::move(messages);
    if (!unreadBytes.empty()) {
        PartialFrame& partial = _partialFrames[acceptedFd];
        partial.bytes = std::make_unique<uint8_t[]>(unreadBytes.size());
        std::memcpy(partial.bytes.get(), unreadBytes.data(), unreadBytes.size());
        partial.length = unreadBytes.size();
    }
    const struct timeval timeout {
        RECEIVE_TIMEOUT_S, 0
    };
    if (_socketProxy.setsockopt(acceptedFd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) !=
            0 &&
        shouldLogWarning()) {
        logAt(util::Log::LEVEL_WARNING,
              "SocketPipeMessageQueueReaderImpl constructor - setsockopt SO_RCVTIMEO failed:{}",
              formatErrorText());
    }
}

SocketPipeMessageQueueReaderImpl::~SocketPipeMessageQueueReaderImpl()
{
    try {
        aioOnDestroy();
        disconnect();
    } catch (...) {
    }
}

void SocketPipeMessageQueueReaderImpl::closeListeningSocket() noexcept
{
    _socketProxy.close(_fd);
    _fd = -1;
}

void SocketPipeMessageQueueReaderImpl::connect()
{
    // A second socket would leak the first, which keeps listening unread.
    if (!_acceptedConnections.empty() || _fd != -1) {
        return;
    }
    if (_socketPath.size() >= sizeof _socketAddress.sun_path) {
        // Cut short it would name another file.
        throw MQException(
            29, "Socket path too long in SocketPipeMessageQueueReaderImpl::create, " + _socketPath,
            _fullName);
    }
    _fd = _socketProxy.socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (_fd == -1) {
        throw MQException(
            29, "Socket error in SocketPipeMessageQueueReaderImpl::create, " + formatErrorText(),
            _fullName);
    }
    std::memset(&_socketAddress, 0, sizeof _socketAddress);
    _socketAddress.sun_family = AF_UNIX;
    std::memcpy(_socketAddress.sun_path, _socketPath.data(), _socketPath.size());
    _socketProxy.unlink(_socketPath.c_str());
    const int on = 1;
    if (_socketProxy.setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 &&
        shouldLogWarning()) {
        logAt(util::Log::LEVEL_WARNING,
              "SocketPipeMessageQueueReaderImpl::connect - setsockopt SO_REUSEADDR failed:{}",
              formatErrorText());
    }
    const struct timeval timeout {
        RECEIVE_TIMEOUT_S, 0
    };
    if (_socketProxy.setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 &&
        shouldLogWarning()) {
        logAt(util::Log::LEVEL_WARNING,
              "SocketPipeMessageQueueReaderImpl::connect - setsockopt SO_RCVTIMEO failed:{}",
              formatErrorText());
    }
    // A failed step leaves no half-made socket behind: the endpoint stays unconnected.
    auto fail = [this](const std::string& text) {
        const std::string error = formatErrorText();
        closeListeningSocket();
        throw MQException(29, text + error + ", path " + _socketPath, _fullName);
    };
    if (_socketProxy.bind(_fd, reinterpret_cast<const struct sockaddr*>(&_socketAddress),
                          sizeof _socketAddress) != 0) {
        fail("Bind error in SocketPipeMessageQueueReaderImpl::create, ");
    }
    if (_socketProxy.listen(_fd, LISTEN_BACKLOG) != 0) {
        fail("Listen error in SocketPipeMessageQueueReaderImpl::create " + _fullName + " ");
    }
    // Owner and group only: whoever may connect is trusted with what it sends.
    if (_socketProxy.chmod(_socketPath.c_str(), SOCKET_MODE) != 0) {
        const std::string error = formatErrorText();
        closeListeningSocket();
        _socketProxy.unlink(_socketPath.c_str());
        throw MQException(29,
                          "chmod error in SocketPipeMessageQueueReaderImpl::create, " + error +
                              ", path " + _socketPath,
                          _fullName);
    }
    debugLine("SocketPipeMessageQueueReaderImpl::connect, socket:{}, _fd:{}", _socketPath, _fd);
}

void SocketPipeMessageQueueReaderImpl::disconnect()
{
    for (const int fd : std::vector<int>(_acceptedConnections)) {
        const int32_t count = _connectionRefCounts[fd];
        if (count > 1 || isDebugLogEnabled()) {
            logAt(util::Log::LEVEL_DEBUG,
                  "SocketPipeMessageQueueReaderImpl::disconnect, connection:{} socket:{} "
                  "refCnt:{}",
                  fd, _fd, count);
        }
        if (count == 1) {
            _socketProxy.close(fd);
            forgetConnection(fd);
        }
    }
    debugLine("SocketPipeMessageQueueReaderImpl::disconnect, _fd:{} _closeFileDescriptorOnExit: {}",
              _fd, _closeFileDescriptorOnExit);
    if (_fd != -1 && _closeFileDescriptorOnExit) {
        closeListeningSocket();
        _socketProxy.unlink(_socketPath.c_str());
    }
}

bool SocketPipeMessageQueueReaderImpl::isAccepted(int fd) const
{
    return std::find(_acceptedConnections.begin(), _acceptedConnections.end(), fd) !=
           _acceptedConnections.end();
}

void SocketPipeMessageQueueReaderImpl::forgetConnection(int fd)
{
    _connectionRefCounts.erase(fd);
    _partialFrames.erase(fd);
    _acceptedConnections.erase(
        std::remove(_acceptedConnections.begin(), _acceptedConnections.end(), fd),
        _acceptedConnections.end());
}

void SocketPipeMessageQueueReaderImpl::acceptConnection()
{
    const int fd = _socketProxy.accept(_fd, nullptr, nullptr);
    if (fd == -1) {
        throw MQException(26,
                          "Accept error in "
                          "SocketPipeMessageQueueReaderImpl::readFromSocketPipe, " +
                              formatErrorText(),
                          _fullName);
    }
    // Nothing of a connection may cross into a program this process starts.
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (!peerIsTrusted(fd, _socketPath)) {
        _socketProxy.close(fd);
        return;
    }
    addAcceptedConnection(fd);
}

void SocketPipeMessageQueueReaderImpl::handleConnectionBytes(int fd, const uint8_t* bytes,
                                                             std::size_t length)
{
    // The decoding layer works on one partial frame; lend it this connection's for the call.
    PartialFrame& partial = _partialFrames[fd];
    struct Lend {
        SocketPipeMessageQueueReaderImpl& self;
        PartialFrame& partial;
        Lend(SocketPipeMessageQueueReaderImpl& s, PartialFrame& p, int connection)
            : self(s), partial(p)
        {
            std::swap(self._receivedBytes, partial.bytes);
            std::swap(self._bytesReceivedSoFar, partial.length);
            self._receivingConnection = connection;
        }
        ~Lend()
        {
            std::swap(self._receivedBytes, partial.bytes);
            std::swap(self._bytesReceivedSoFar, partial.length);
            self._receivingConnection = -1;
        }
    } lend(*this, partial, fd);
    handleReceivedBuffer(bytes, length);
}

void SocketPipeMessageQueueReaderImpl::readFromSocketPipeWithoutReceiverThread()
{
    // A discovered queue reads its own connection; the listening descriptor is not its own.
    const bool listening = _fd != -1 && _closeFileDescriptorOnExit;
    for (;;) {
        _pollSet.clear();
        if (listening) {
            _pollSet.push_back({_fd, POLLIN, 0});
        }
        for (const int fd : _acceptedConnections) {
            _pollSet.push_back({fd, POLLIN, 0});
        }
        if (_pollSet.empty()) {
            return;
        }
        // poll, not select: descriptors of 1024 and more are as good as any.
        const int ready = _socketProxy.poll(_pollSet.data(), _pollSet.size(), READ_POLL_MS);
        if (ready < 0) {
            const int error = errno;
            if (error == EINTR) {
                return;
            }
            if (isDebugLogEnabled()) {
                logAt(util::Log::LEVEL_INFO,
                      "Select error in SocketPipeMessageQueueReaderImpl::readFromSocketPipe {} in "
                      "queue {}",
                      formatErrorText(error), _fullName);
            }
            throw MQException(
                26,
                "Select error in SocketPipeMessageQueueReaderImpl::readFromSocketPipe, " +
                    formatErrorText(error),
                _fullName);
        }
        if (ready == 0) {
            return;
        }
        bool active = false;
        std::size_t first = 0;
        if (listening) {
            first = 1;
            if ((_pollSet[0].revents & POLLIN) != 0) {
                acceptConnection();
                active = true;
            }
        }
        for (std::size_t i = first; i < _pollSet.size(); ++i) {
            // A descriptor closed underneath (POLLNVAL) is skipped; a hang-up reads 0 bytes.
            if ((_pollSet[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            const int fd = _pollSet[i].fd;
            std::memset(_readBuffer.get(), 0, READ_BUFFER_SIZE);
            const ssize_t count = _socketProxy.read(fd, _readBuffer.get(), READ_BUFFER_SIZE);
            if (count <= 0) {
                continue;
            }
            debugLine("SocketPipeMessageQueueReaderImpl::readFromSocketPipeWithoutReceiverThread "
                      "handleReceivedBuffer rc:{}",
                      count);
            handleConnectionBytes(fd, _readBuffer.get(), static_cast<std::size_t>(count));
            active = true;
        }
        if (!active) {
            return;
        }
    }
}

std::size_t SocketPipeMessageQueueReaderImpl::getMemoryUsage()
{
    std::size_t usage = AioReceivingBufferQueue::getMemoryUsage() + _queueName.capacity() +
                        _socketPath.capacity() + READ_BUFFER_SIZE +
                        _acceptedConnections.capacity() * sizeof(int) +
                        _connectionRefCounts.size() * (sizeof(int) + sizeof(int32_t));
    for (const auto& entry : _partialFrames) {
        usage += entry.second.length;
    }
    return usage;
}

bool SocketPipeMessageQueueReaderImpl::hasNewDiscoveredQueue()
{
    if (!isConnected()) {
        return false;
    }
    std::lock_guard lock(*_mutex);
    return !_acceptedConnections.empty() && !_receivedMessages.empty();
}

std::unique_ptr<SocketPipeMessageQueue>
SocketPipeMessageQueueReaderImpl::getNewDiscoveredQueue(int32_t pid, int fd)
{
    const std::string name = endpointName();
    if (name != "SocketPipeMessageQueueReaderImpl") {
        debugLine("{}::getNewDiscoveredQueue {}", name, _fullName);
    }
    if (fd == -1 || !isAccepted(fd)) {
        throw MQException(20, "Missing accepted connection in " + name + "::getNewDiscoveredQueue",
                          _fullName);
    }
    std::unique_ptr<SocketPipeMessageQueueReaderImpl> discovered;
    {
        std::lock_guard lock(*_mutex);
        // Only what came on this connection goes with it; other clients' messages stay.
        std::deque<std::unique_ptr<MQMessage>> messages;
        for (auto it = _receivedMessages.begin(); it != _receivedMessages.end();) {
            if (*it && (*it)->getConnection() == fd) {
                messages.push_back(std::move(*it));
                it = _receivedMessages.erase(it);
            } else {
                ++it;
            }
        }
        std::vector<uint8_t> unread;
        if (auto partial = _partialFrames.find(fd); partial != _partialFrames.end()) {
            unread.assign(partial->second.bytes.get(),
                          partial->second.bytes.get() + partial->second.length);
        }
        discovered = makeDiscoveredQueue(fd, std::move(messages), pid, unread);
        if (!unread.empty()) {
            debugLine("Some bytes in buffer in SocketPipeMessageQueueReaderImpl::"
                      "getNewDiscoveredQueue {}, bytes:{}",
                      _fullName, unread.size());
        }
    }
    if (pendingIO && shouldLogWarning()) {
        logAt(util::Log::LEVEL_WARNING, "Pending IO in {}::getNewDiscoveredQueue {}", name,
              _fullName);
    }
    forgetConnection(fd);
    return discovered;
}

std::unique_ptr<SocketPipeMessageQueueReaderImpl>
SocketPipeMessageQueueReaderImpl::makeDiscoveredQueue(
    int acceptedFd, std::deque<std::unique_ptr<MQMessage>> messages, int32_t pid,
    std::vector<uint8_t> unreadBytes)
{
    return std::make_unique<SocketPipeMessageQueueReaderImpl>(
        _fd, acceptedFd, std::move(messages), _queueName, pid, _pool, _log, _debugLogFlag,
        _sendBufferCapacity, std::move(unreadBytes), _socketProxy.getDelegate());
}

int SocketPipeMessageQueueReaderImpl::getAcceptedConnection()
{
    return _acceptedConnections.empty() ? -1 : _acceptedConnections.front();
}

int SocketPipeMessageQueueReaderImpl::getFirstAcceptedConnection()
{
    if (_acceptedConnections.empty()) {
        throw MQException(20,
                          "Missing accepted connection in "
                          "SocketPipeReaderWithWriterImpl:getFirstAcceptedConnection",
                          _fullName);
    }
    return _acceptedConnections.front();
}

void SocketPipeMessageQueueReaderImpl::addAcceptedConnection(int fd)
{
    _acceptedConnections.push_back(fd);
    _connectionRefCounts.try_emplace(fd, 1);
    if (_acceptedConnections.size() > MANY_CONNECTIONS && shouldLogWarning()) {
        logAt(util::Log::LEVEL_INFO,
              "SocketPipeMessageQueueReaderImpl::addAcceptedConnection, large number of pending "
              "connections {}",
              _acceptedConnections.size());
    }
}

void SocketPipeMessageQueueReaderImpl::forceCloseAcceptedConnection(int fd)
{
    if (shouldLogWarning()) {
        logAt(util::Log::LEVEL_INFO,
              "SocketPipeMessageQueueReaderImpl::forceCloseAcceptedConnection, fd:{}", fd);
    }
    if (isAccepted(fd)) {
        _socketProxy.close(fd);
        forgetConnection(fd);
    }
}

int SocketPipeMessageQueueReaderImpl::releaseDescriptor(int& fd)
{
    if (fd != -1) {
        --_connectionRefCounts[fd];
        fd = -1;
    }
    return 0;
}

int32_t SocketPipeMessageQueueReaderImpl::getReferenceCount(int fd) const
{
    const auto it = _connectionRefCounts.find(fd);
    return it == _connectionRefCounts.end() ? 0 : it->second;
}

} // namespace mqcomm
