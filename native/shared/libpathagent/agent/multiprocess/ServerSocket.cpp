#include <agent/multiprocess/ServerSocket.h>

#include <agent/multiprocess/CommandFrame.h>
#include <agent/multiprocess/IMultiProcessHandler.h>
#include <agent/multiprocess/SocketPeers.h>

#include <util/Log.h>
#include <util/Result.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <optional>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace agent::multiprocess {

namespace {

constexpr int SERVER_SOCKET_BACKLOG = 4;
constexpr time_t SERVER_SOCKET_RECEIVE_TIMEOUT_SECONDS = 30;
constexpr std::size_t SERVER_SOCKET_SKIP_BUFFER_BYTES = 1024;
/// Spare buffers above this capacity are given back rather than kept for later frames.
constexpr std::size_t SERVER_SOCKET_LARGEST_SPARE = 1048576;
/// What all spare buffers together keep at most.
constexpr std::size_t SERVER_SOCKET_SPARE_POOL_BYTES = 4 * SERVER_SOCKET_LARGEST_SPARE;
/// The first room a frame's buffer gets (unless the frame is smaller).
constexpr std::size_t SERVER_SOCKET_FIRST_ROOM = 4096;
/// Frames read from one connection in one pass at most, of those already waiting.
constexpr std::size_t SERVER_SOCKET_FRAMES_PER_PASS = 32;
constexpr std::int64_t SERVER_SOCKET_OVERSIZE_INTERVAL_NANOS = 60'000'000'000;
constexpr std::int64_t SERVER_SOCKET_REFUSED_INTERVAL_NANOS = 60'000'000'000;
constexpr std::int64_t SERVER_SOCKET_REFUSAL_WINDOW_NANOS = 1'000'000'000;

} // namespace

ServerSocket::ServerSocket(IMultiProcessHandler* handler, util::Log* log,
                           std::size_t maxMessageSize, SteadyClock clock, PeerProbe probe)
    : m_handler(handler), m_log(log), m_maxMessageSize(maxMessageSize), m_ownUid(::geteuid()),
      m_refusedThrottle(SERVER_SOCKET_REFUSED_INTERVAL_NANOS),
      m_oversizeThrottle(SERVER_SOCKET_OVERSIZE_INTERVAL_NANOS), m_clock(std::move(clock)),
      m_probe(std::move(probe))
{
}

ServerSocket::~ServerSocket()
{
    close();
    closeConnections();
}

bool ServerSocket::debugEnabled() const
{
    return m_handler != nullptr && m_handler->isCommunicationDebugEnabled() &&
           util::Log::isLoggable(m_log, util::Log::LEVEL_DEBUG);
}

bool ServerSocket::create(const std::string& name)
{
    m_listener = identityOf(::getpid());
    m_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (m_fd < 0) {
        m_createError = errno;
        util::Log::logPrintf(m_log, util::Log::LEVEL_WARNING,
                             "ServerSocket: creating socket() failed: %s",
                             util::errorNumberText(errno).c_str());
        return false;
    }
    if (::fcntl(m_fd, F_SETFD, FD_CLOEXEC) != 0 &&
        util::Log::isLoggable(m_log, util::Log::LEVEL_WARNING)) {
        util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING,
                                "ServerSocket: fcntl(FD_CLOEXEC) on socket({}) failed: {}", m_fd,
                                util::errorNumberText(errno));
    }
    const int flags = ::fcntl(m_fd, F_GETFL);
    if (flags < 0 || ::fcntl(m_fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        m_createError = errno;
        util::Log::logPrintf(m_log, util::Log::LEVEL_WARNING, "ServerSocket: fcntl() failed: %s",
                             util::errorNumberText(errno).c_str());
        return false;
    }
    const sockaddr_un address = abstractSocketAddress(name);
    if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        m_createError = errno;
        util::Log::logPrintf(m_log, util::Log::LEVEL_WARNING,
                             "ServerSocket: bind() socket(%d) failed: %s", m_fd,
                             util::errorNumberText(errno).c_str());
        ::close(m_fd);
        m_fd = -1;
        return false;
    }
    if (::listen(m_fd, SERVER_SOCKET_BACKLOG) != 0) {
        m_createError = errno;
        util::Log::logPrintf(m_log, util::Log::LEVEL_WARNING,
                             "ServerSocket: listen() socket(%d) failed: %s", m_fd,
                             util::errorNumberText(errno).c_str());
        ::close(m_fd);
        m_fd = -1;
        return false;
    }
    m_createError = 0;
    m_pollList.push_back({m_fd, POLLIN, 0});
    if (debugEnabled()) {
        util::Log::logPrintf(m_log, util::Log::LEVEL_DEBUG,
                             "ServerSocket: socket(%d) successful created.", m_fd);
    }
    return true;
}

void ServerSocket::pollOnce(int timeoutMs, std::vector<Frame>& frames)
{
    for (Frame& frame : frames) {
        keepSpare(std::move(frame));
    }
    frames.clear();

    if (m_listenerPaused) {
        // Back to accepting once the second of the spent budget is over, and not later.
        const std::int64_t left =
            m_refusalWindowStart + SERVER_SOCKET_REFUSAL_WINDOW_NANOS - readSteadyClock(m_clock);
        if (left <= 0) {
            m_listenerPaused = false;
            setPolled(m_fd, true);
        } else if (timeoutMs < 0 || left / 1'000'000 + 1 < timeoutMs) {
            timeoutMs = static_cast<int>(left / 1'000'000 + 1);
        }
    }
    const int ready = ::poll(m_pollList.data(), m_pollList.size(), timeoutMs);
    if (ready < 0) {
        util::Log::logPrintf(m_log, util::Log::LEVEL_INFO, "ServerSocket: poll() failed: %s",
                             util::errorNumberText(errno).c_str());
    }
    if (ready <= 0) {
        // A pass without bytes is when stalled frames show.
        endPass(readSteadyClock(m_clock));
        return;
    }
    m_accepted.clear();
    for (std::size_t i = 0; i < m_pollList.size();) {
        pollfd& entry = m_pollList[i];
        if (entry.revents == 0) {
            ++i;
            continue;
        }
        entry.revents = 0;
        if (entry.fd == m_fd) {
            acceptAll(m_accepted);
            ++i;
            continue;
        }
        const int fd = entry.fd;
        if (!readFromSock(fd, frames)) {
            if (debugEnabled()) {
                util::Log::logPrintf(
                    m_log, util::Log::LEVEL_DEBUG, "ServerSocket: Closing socket(%ld) count(%lu)",
                    static_cast<long>(fd), static_cast<unsigned long>(m_pollList.size()));
            }
            ::close(fd);
            forgetConnection(fd);
            m_pollList.erase(m_pollList.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        ++i;
    }
    m_pollList.insert(m_pollList.end(), m_accepted.begin(), m_accepted.end());
    endPass(readSteadyClock(m_clock));
}

bool ServerSocket::peerAllowed(int fd)
{
    const std::optional<PeerCredentials> peer = peerCredentials(fd);
    const ProcessIdentity named =
        m_handler != nullptr ? m_handler->familyRoot() : ProcessIdentity{};
    const ProcessIdentity root = named.pid > 0 ? named : m_listener;
    // The family decides, not the user: a master started as root may switch its workers to
    // another user after the fork, and a stranger may run under ours. A peer that has already
    // ended cannot be traced and is refused; an ending worker keeps its process until its last
    // frame is read (SocketWorkerEventSender::finish).
    if (peer.has_value() && admitted(fd, *peer, root)) {
        return true;
    }
    // Counted: a process that keeps connecting must not fill the log.
    if (m_refusedThrottle.shouldLog() && util::Log::isLoggable(m_log, util::Log::LEVEL_WARNING)) {
        util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING,
                                "ServerSocket: refused connection socket({}) from pid({}) uid({}): "
                                "only processes descending from pid({}) may send commands {}",
                                fd, peer.has_value() ? static_cast<int>(peer->pid) : -1,
                                peer.has_value() ? static_cast<long>(peer->uid) : -1L,
                                static_cast<int>(root.pid), m_refusedThrottle.occurrenceNote());
    }
    return false;
}

bool ServerSocket::refusalBudgetSpent()
{
    const std::int64_t now = readSteadyClock(m_clock);
    if (m_refusalsInWindow == 0 ||
        now - m_refusalWindowStart >= SERVER_SOCKET_REFUSAL_WINDOW_NANOS) {
        m_refusalWindowStart = now;
        m_refusalsInWindow = 0;
    }
    ++m_refusedCount;
    return ++m_refusalsInWindow >= REFUSALS_PER_SECOND;
}

bool ServerSocket::admitted(int fd, const PeerCredentials& peer, const ProcessIdentity& root)
{
    // The pid names the connector only while the connector has not been reaped: its pidfd,
    // asked after every read of /proc for the pid, says whether what was read was the
    // connector's. Without one (older kernels) the pid is all there is.
    const int pidfd = m_probe.openPidfd(fd);
    if (pidfd == PeerPidfd::ENDED) {
        return false;
    }
    std::uint64_t startTicks = 0;
    bool allowed = isSelfOrDescendantOf(peer.pid, root, m_probe.readLink, &startTicks);
    // A worker on record is its very process (pid and start time), not whoever holds its pid
    // now: a worker killed without its shutdown command stays on record until the sweep.
    allowed = allowed || (peer.uid == m_ownUid && m_handler != nullptr && startTicks != 0 &&
                          m_handler->isRegisteredWorker(
                              ProcessIdentity{static_cast<std::int32_t>(peer.pid), startTicks}));
    if (pidfd >= 0) {
        allowed = allowed && m_probe.stillRuns(pidfd);
        ::close(pidfd);
    }
    return allowed;
}

void ServerSocket::acceptAll(std::vector<pollfd>& accepted)
{
    for (;;) {
        const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            const int error = errno;
            if (error == EINTR || error == ECONNABORTED) {
                continue;
            }
            if (error != EAGAIN && error != EWOULDBLOCK) {
                util::Log::logPrintf(m_log, util::Log::LEVEL_WARNING,
                                     "ServerSocket: accept() failed: %s",
                                     util::errorNumberText(error).c_str());
            }
            return;
        }
        if (!peerAllowed(fd)) {
            ::close(fd);
            if (refusalBudgetSpent()) {
                // The rest waits in the backlog (their connects wait) until the second is over.
                m_listenerPaused = true;
                setPolled(m_fd, false);
                return;
            }
            continue;
        }
        const timeval timeout{SERVER_SOCKET_RECEIVE_TIMEOUT_SECONDS, 0};
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) != 0 &&
            util::Log::isLoggable(m_log, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(
                m_log, util::Log::LEVEL_WARNING,
                "ServerSocket: setsockopt(SO_RCVTIMEO) on socket({}) failed: {}", fd,
                util::errorNumberText(errno));
        }
        if (debugEnabled()) {
            util::Log::logPrintf(m_log, util::Log::LEVEL_DEBUG,
                                 "ServerSocket: accept connection socket(%d) count(%lu)", fd,
                                 static_cast<unsigned long>(m_pollList.size()));
        }
        Connection& connection = m_connections[fd];
        connection = Connection{};
        const std::optional<PeerCredentials> peer = peerCredentials(fd);
        connection.peerPid = peer.has_value() ? peer->pid : -1;
        accepted.push_back({fd, POLLIN, 0});
    }
}

bool ServerSocket::startPayload(int fd, Connection& connection, std::uint32_t length)
{
    if (length > MAX_COMMAND_FRAME_SIZE) {
        if (m_oversizeThrottle.shouldLog()) {
            util::Log::logPrintf(m_log, util::Log::LEVEL_WARNING,
                                 "ServerSocket: readFromSock(%d) Cmd has size=%u exceeding the "
                                 "limit=%u, closing the connection",
                                 fd, length, MAX_COMMAND_FRAME_SIZE);
        }
        return false;
    }
    if (length > WARNING_THRESHOLD) {
        util::Log::logPrintf(m_log, util::Log::LEVEL_WARNING,
                             "ServerSocket: readFromSock(%d) Cmd has size=%u exceeding warning "
                             "threshold=%u",
                             fd, length, WARNING_THRESHOLD);
    }
    if (connection.buffer.capacity() == 0 && !m_spareBuffers.empty()) {
        connection.buffer = std::move(m_spareBuffers.back());
        m_spareBuffers.pop_back();
        m_spareBytes -= connection.buffer.capacity();
        if (m_bufferedBytes + connection.buffer.capacity() > m_bufferLimit) {
            // The spare would count against the bound: the frame starts without it.
            connection.buffer = Frame();
        }
        charge(connection);
    }
    connection.buffer.clear();
    connection.skipping = length > m_maxMessageSize;
    if (connection.skipping) {
        if (util::Log::isLoggable(m_log, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING,
                                    "ServerSocket: cannot allocate {} bytes. Message will be "
                                    "skipped.",
                                    length);
        }
        if (!reserveFrameBytes(connection, SERVER_SOCKET_SKIP_BUFFER_BYTES,
                               SERVER_SOCKET_SKIP_BUFFER_BYTES)) {
            // Rare (a frame above the message size while the bound is full): not worth a wait.
            reportOverShare(fd, connection, 0);
            return false;
        }
        connection.buffer.resize(SERVER_SOCKET_SKIP_BUFFER_BYTES);
    }
    return true;
}

void ServerSocket::charge(Connection& connection) noexcept
{
    m_bufferedBytes = m_bufferedBytes - connection.charged + connection.buffer.capacity();
    connection.charged = connection.buffer.capacity();
}

bool ServerSocket::reserveFrameBytes(Connection& connection, std::size_t needed, std::size_t length)
{
    const std::size_t capacity = connection.buffer.capacity();
    if (needed <= capacity) {
        return true;
    }
    const std::size_t others = m_bufferedBytes - connection.charged;
    std::size_t room = std::min(std::max({needed, 2 * capacity, SERVER_SOCKET_FIRST_ROOM}), length);
    if (others + room > m_bufferLimit) {
        room = needed;
    }
    if (others + room > m_bufferLimit) {
        return false;
    }
    connection.buffer.reserve(room);
    charge(connection);
    return true;
}

void ServerSocket::reportOverShare(int fd, const Connection& connection, std::size_t share)
{
    ++m_overBoundCount;
    if (m_overBoundThrottle.shouldLog()) {
        util::Log::logPrintf(m_log, util::Log::LEVEL_WARNING,
                             "ServerSocket: socket(%d) of pid(%d) holds %zu bytes of a partial "
                             "frame, more than its share (%zu) of the %zu bytes for frames in "
                             "progress while others wait, closing the connection and dropping "
                             "its partial frame (%llu dropped since the last report, %llu in all)",
                             fd, static_cast<int>(connection.peerPid), connection.charged, share,
                             m_bufferLimit,
                             static_cast<unsigned long long>(m_overBoundThrottle.lastCount),
                             static_cast<unsigned long long>(m_overBoundCount));
    }
}

bool ServerSocket::waitForRoom(int fd, Connection& connection)
{
    std::size_t holders = 0;
    for (const auto& [other, state] : m_connections) {
        holders += (state.charged > 0 || other == fd) && !state.overShare ? 1 : 0;
    }
    const std::size_t share = m_bufferLimit / std::max<std::size_t>(holders, 1);
    bool othersWaiting = false;
    bool othersReading = false;
    bool marked = false;
    int largest = -1;
    for (auto& [other, state] : m_connections) {
        if (other == fd || state.overShare || state.charged == 0) {
            continue;
        }
        if (state.waitingForRoom) {
            othersWaiting = true;
        } else {
            // A holder with nothing queued gives nothing back soon: the bytes of its peer
            // may never come.
            int queued = 0;
            othersReading = othersReading || (::ioctl(other, FIONREAD, &queued) == 0 && queued > 0);
        }
        if (state.charged > share) {
            state.overShare = true;
            marked = true;
            reportOverShare(other, state, share);
        } else if (largest < 0 || state.charged > m_connections[largest].charged) {
            largest = other;
        }
    }
    if (connection.charged > share && othersWaiting) {
        reportOverShare(fd, connection, share);
        return false;
    }
    if (!marked && !othersReading) {
        // Every holder waits for room or has nothing to read: none would give any back soon.
        if (largest < 0 || connection.charged >= m_connections[largest].charged) {
            reportOverShare(fd, connection, share);
            return false;
        }
        Connection& biggest = m_connections[largest];
        biggest.overShare = true;
        reportOverShare(largest, biggest, share);
    }
    connection.waitingForRoom = true;
    setPolled(fd, false);
    return true;
}

void ServerSocket::setPolled(int fd, bool polled) noexcept
{
    // poll() skips negative descriptors altogether: a waiting connection whose peer hung up
    // must not wake every pass.
    for (pollfd& entry : m_pollList) {
        if (entry.fd == fd || entry.fd == ~fd) {
            entry.fd = polled ? fd : ~fd;
            entry.revents = 0;
            return;
        }
    }
}

std::int64_t ServerSocket::partialFrameTimeoutNanos() const
{
    const std::int64_t configured =
        m_handler != nullptr ? m_handler->getPartialFrameTimeoutMs() : 0;
    const std::int64_t ms = configured > 0 ? configured : DEFAULT_PARTIAL_FRAME_TIMEOUT_MS;
    return ms * 1'000'000;
}

void ServerSocket::endPass(std::int64_t now)
{
    const std::int64_t timeout = partialFrameTimeoutNanos();
    std::vector<int> closing;
    for (const auto& [fd, connection] : m_connections) {
        if (connection.overShare) {
            closing.push_back(fd);
        } else if (!connection.waitingForRoom && connection.received != 0 &&
                   now - connection.lastProgressNanos > timeout) {
            ++m_stalledCount;
            if (m_stalledThrottle.shouldLog()) {
                std::uint32_t length = 0;
                std::memcpy(&length, connection.header, sizeof(length));
                util::Log::logPrintf(
                    m_log, util::Log::LEVEL_WARNING,
                    "ServerSocket: socket(%d) of pid(%d) received nothing of its frame for "
                    "%lld ms (%zu of %u bytes arrived), closing the connection and dropping its "
                    "partial frame (%llu dropped since the last report, %llu in all)",
                    fd, static_cast<int>(connection.peerPid),
                    static_cast<long long>((now - connection.lastProgressNanos) / 1'000'000),
                    connection.received, length,
                    static_cast<unsigned long long>(m_stalledThrottle.lastCount),
                    static_cast<unsigned long long>(m_stalledCount));
            }
            closing.push_back(fd);
        }
    }
    for (const int fd : closing) {
        closeConnection(fd);
    }
    if (m_roomFreed) {
        m_roomFreed = false;
        for (auto& [fd, connection] : m_connections) {
            if (connection.waitingForRoom) {
                connection.waitingForRoom = false;
                connection.lastProgressNanos = now;
                setPolled(fd, true);
            }
        }
    }
}

void ServerSocket::closeConnection(int fd) noexcept
{
    ::close(fd);
    forgetConnection(fd);
    m_pollList.erase(
        std::remove_if(m_pollList.begin(), m_pollList.end(),
                       [fd](const pollfd& entry) { return entry.fd == fd || entry.fd == ~fd; }),
        m_pollList.end());
}

std::size_t ServerSocket::waitingForRoomCount() const noexcept
{
    return static_cast<std::size_t>(
        std::count_if(m_connections.begin(), m_connections.end(),
                      [](const auto& entry) { return entry.second.waitingForRoom; }));
}

void ServerSocket::forgetConnection(int fd) noexcept
{
    const auto found = m_connections.find(fd);
    if (found != m_connections.end()) {
        m_bufferedBytes -= found->second.charged;
        m_roomFreed = m_roomFreed || found->second.charged != 0;
        m_connections.erase(found);
    }
}

void ServerSocket::keepSpare(Frame&& frame)
{
    const std::size_t capacity = frame.capacity();
    if (capacity <= SERVER_SOCKET_LARGEST_SPARE &&
        m_spareBytes + capacity <= SERVER_SOCKET_SPARE_POOL_BYTES) {
        m_spareBytes += capacity;
        m_spareBuffers.push_back(std::move(frame));
    }
}

bool ServerSocket::readFromSock(int fd, std::vector<Frame>& frames)
{
    const auto found = m_connections.find(fd);
    if (found == m_connections.end()) {
        return false;
    }
    Connection& connection = found->second;
    if (connection.overShare) {
        return true; // closed at the end of the pass
    }
    try {
        constexpr std::size_t headerSize = sizeof(connection.header);
        // A worker writes the frames of a sending cycle back to back: the ones already waiting
        // in the socket are read in this pass rather than one poll each. Only bytes the socket
        // reported lead on (no read that can only say "nothing yet"), and a bounded number of
        // frames, so that one busy worker does not hold the others' turn. `waiting` is what the
        // socket holds for certain beyond what was read (a lower bound): a later frame's payload
        // is read by it without asking the socket again.
        std::size_t waiting = 0;
        for (std::size_t taken = 0;; ++taken) {
            if (connection.received < headerSize) {
                errno = 0;
                const ssize_t count = ::read(fd, connection.header + connection.received,
                                             headerSize - connection.received);
                if (count < 0) {
                    const int error = errno;
                    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
                        return true;
                    }
                    util::Log::logPrintf(m_log, util::Log::LEVEL_WARNING,
                                         "ServerSocket: read() failed on socket(%d) %i %s", fd,
                                         static_cast<int>(count),
                                         util::errorNumberText(error).c_str());
                    return false;
                }
                if (count == 0) {
                    return false;
                }
                connection.received += static_cast<std::size_t>(count);
                connection.lastProgressNanos = readSteadyClock(m_clock);
                waiting -= std::min(waiting, static_cast<std::size_t>(count));
                if (connection.received < headerSize) {
                    return true;
                }
                std::uint32_t length = 0;
                std::memcpy(&length, connection.header, sizeof(length));
                if (!startPayload(fd, connection, length)) {
                    return false;
                }
            }
            std::uint32_t length = 0;
            std::memcpy(&length, connection.header, sizeof(length));
            if (debugEnabled()) {
                util::Log::logPrintf(
                    m_log, util::Log::LEVEL_DEBUG,
                    "ServerSocket: readFromSock(): Start to read msg with %u bytes from socket(%d)",
                    length, fd);
            }
            const std::size_t done = connection.received - headerSize;
            if (done < length) {
                const std::size_t missing = length - done;
                unsigned char* into = connection.buffer.data();
                std::size_t want = std::min(connection.buffer.size(), missing);
                if (!connection.skipping) {
                    // Room for what has arrived, not for what the peer announced. A frame
                    // that fits its first room gets that room at once (any byte would give
                    // it as much) and is read without asking the socket what has come; a
                    // larger one asks, and grows by what has arrived.
                    if (waiting == 0 && done == 0 && missing <= SERVER_SOCKET_FIRST_ROOM) {
                        static_cast<void>(reserveFrameBytes(connection, missing, length));
                    }
                    const std::size_t room = connection.buffer.capacity() - done;
                    if (waiting == 0 && room < missing) {
                        int queued = 0;
                        if (::ioctl(fd, FIONREAD, &queued) != 0 || queued <= 0) {
                            queued = 1;
                        }
                        waiting = static_cast<std::size_t>(queued);
                    }
                    want = std::min(missing, waiting != 0 ? waiting : room);
                    if (!reserveFrameBytes(connection, done + want, length)) {
                        // Read again once room is freed; the peer's bytes wait in the socket.
                        return waitForRoom(fd, connection);
                    }
                    connection.buffer.resize(done + want);
                    into = connection.buffer.data() + done;
                }
                // When the socket may hold the next frame's header as well, one read takes
                // the rest of this payload and that header: a cycle's frames cost a read each,
                // and a frame that comes alone a read for its header and one for its payload.
                unsigned char nextHeader[headerSize] = {};
                const bool withNextHeader = !connection.skipping && want == missing &&
                                            (waiting == 0 || waiting - want >= headerSize) &&
                                            taken + 1 < SERVER_SOCKET_FRAMES_PER_PASS;
                iovec parts[2] = {{into, want}, {nextHeader, headerSize}};
                errno = 0;
                const ssize_t count =
                    withNextHeader ? ::readv(fd, parts, 2) : ::read(fd, into, want);
                // Bytes of the next frame's header that came with this payload.
                const std::size_t ahead = count > 0
                                              ? static_cast<std::size_t>(count) -
                                                    std::min(static_cast<std::size_t>(count), want)
                                              : 0;
                if (!connection.skipping) {
                    connection.buffer.resize(
                        done + static_cast<std::size_t>(std::max<ssize_t>(count, 0)) - ahead);
                }
                if (count < 0) {
                    const int error = errno;
                    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
                        return true;
                    }
                    util::Log::logPrintf(m_log, util::Log::LEVEL_WARNING,
                                         "ServerSocket: read() failed on socket(%d) %s", fd,
                                         util::errorNumberText(error).c_str());
                    return false;
                }
                if (count == 0) {
                    return false;
                }
                connection.received += static_cast<std::size_t>(count) - ahead;
                connection.lastProgressNanos = readSteadyClock(m_clock);
                waiting -= std::min(waiting, static_cast<std::size_t>(count));
                if (connection.received - headerSize < length) {
                    return true;
                }
                if (ahead != 0) {
                    completeFrame(connection, frames);
                    std::memcpy(connection.header, nextHeader, ahead);
                    connection.received = ahead;
                    if (ahead < headerSize) {
                        continue; // the rest of the header is read at the loop's start
                    }
                    std::uint32_t next = 0;
                    std::memcpy(&next, connection.header, sizeof(next));
                    if (!startPayload(fd, connection, next)) {
                        return false;
                    }
                    continue;
                }
            }
            // A frame of length 0 is complete at once and delivered empty (the receiver rejects
            // it as too small) rather than taken for the end of the stream.
            completeFrame(connection, frames);
            if (waiting < headerSize || taken + 1 >= SERVER_SOCKET_FRAMES_PER_PASS) {
                return true;
            }
        }
    } catch (const std::exception& e) {
        util::Log::logPrintf(m_log, util::Log::LEVEL_WARNING,
                             "ServerSocket: readFromSock(%d) failed with an exception: %s", fd,
                             e.what());
        return false;
    }
}

void ServerSocket::completeFrame(Connection& connection, std::vector<Frame>& frames)
{
    if (!connection.skipping) {
        frames.push_back(std::move(connection.buffer));
        connection.buffer = Frame();
        m_roomFreed = m_roomFreed || connection.charged != 0;
        charge(connection);
    }
    connection.received = 0;
    connection.skipping = false;
}

void ServerSocket::close() noexcept
{
    if (m_fd >= 0) {
        const int fd = m_fd;
        m_pollList.erase(
            std::remove_if(m_pollList.begin(), m_pollList.end(),
                           [fd](const pollfd& entry) { return entry.fd == fd || entry.fd == ~fd; }),
            m_pollList.end());
        ::close(fd);
        m_fd = -1;
        m_listenerPaused = false;
    }
}

void ServerSocket::closeConnections() noexcept
{
    for (const auto& [fd, connection] : m_connections) {
        ::close(fd);
    }
    m_connections.clear();
    m_bufferedBytes = 0;
    m_pollList.erase(std::remove_if(m_pollList.begin(), m_pollList.end(),
                                    [this](const pollfd& entry) {
                                        return m_fd < 0 || (entry.fd != m_fd && entry.fd != ~m_fd);
                                    }),
                     m_pollList.end());
}

} // namespace agent::multiprocess
