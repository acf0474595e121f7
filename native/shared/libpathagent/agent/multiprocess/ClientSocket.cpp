#include <agent/multiprocess/ClientSocket.h>

#include <agent/multiprocess/CommandFrame.h>
#include <agent/multiprocess/IMultiProcessHandler.h>
#include <agent/multiprocess/SocketPeers.h>

#include <basics/time/Clocks.h>
#include <util/ErrorText.h>
#include <util/Log.h>
#include <util/Preconditions.h>
#include <util/Result.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace agent::multiprocess {

namespace {

constexpr std::int64_t CLIENT_SOCKET_FIRST_INTERVAL_NANOS = 5'000'000'000;
constexpr std::int64_t CLIENT_SOCKET_LATER_INTERVAL_NANOS = 600'000'000'000;
/// Without a configured time-out: a companion that is alive but no longer reads must not hold
/// the sending thread (nor a fork waiting for it) for good.
constexpr int CLIENT_SOCKET_DEFAULT_SEND_TIMEOUT_SECONDS = 2;
constexpr std::int64_t CLIENT_SOCKET_UNTRUSTED_INTERVAL_NANOS = 60'000'000'000;
constexpr std::size_t CLIENT_SOCKET_RESERVED_FRAMES = 32;

} // namespace

ClientSocket::ClientSocket(util::Log* log, IMultiProcessHandler* handler)
    : m_handler(handler), m_log(log), m_errorThrottle(CLIENT_SOCKET_FIRST_INTERVAL_NANOS),
      m_untrustedThrottle(CLIENT_SOCKET_UNTRUSTED_INTERVAL_NANOS)
{
    UTIL_ASSERT_TEXT(log != nullptr, "logger != 0");
    // Primed: the companion may simply not be up yet during the first seconds of a worker.
    m_errorThrottle.triggerAt(basics::time::monotonicNanos());
    // Room for a batch of the frames the companion reads in one pass, so that a worker's
    // writes do not allocate (nor leave a list half grown to a child forked meanwhile).
    m_headers.reserve(CLIENT_SOCKET_RESERVED_FRAMES);
    m_parts.reserve(2 * CLIENT_SOCKET_RESERVED_FRAMES);
}

ClientSocket::~ClientSocket()
{
    close();
}

bool ClientSocket::debugEnabled() const
{
    return m_handler != nullptr && m_handler->isCommunicationDebugEnabled() &&
           util::Log::isLoggable(m_log, util::Log::LEVEL_DEBUG);
}

bool ClientSocket::connect(const std::string& name)
{
    close();
    m_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (m_fd < 0) {
        const int error = errno;
        m_lastError = std::error_code(error, std::system_category());
        if (util::Log::isLoggable(m_log, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING,
                                    "Worker connection creation failed with: {}",
                                    util::errorNumberText(error));
        }
        return false;
    }
    if (::fcntl(m_fd, F_SETFD, FD_CLOEXEC) != 0 &&
        util::Log::isLoggable(m_log, util::Log::LEVEL_WARNING)) {
        util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING,
                                "ClientSocket: fcntl(FD_CLOEXEC) on socket({}) failed: {}", m_fd,
                                util::errorNumberText(errno));
    }
    const int configured = m_handler != nullptr ? m_handler->getSocketTimeout() : 0;
    const timeval timeout{configured > 0 ? configured : CLIENT_SOCKET_DEFAULT_SEND_TIMEOUT_SECONDS,
                          0};
    if (::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout)) != 0) {
        m_lastError = std::error_code(errno, std::system_category());
        if (util::Log::isLoggable(m_log, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING,
                                    "Worker socket({}) timeout set failed with: {}", m_fd,
                                    util::errorCodeText(m_lastError));
        }
    }
    const sockaddr_un address = abstractSocketAddress(name);
    int result;
    do {
        result = ::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    } while (result != 0 && errno == EINTR);
    m_owner = ::getpid();
    if (result == 0 && !listenerTrusted()) {
        close();
        return false;
    }
    if (result == 0) {
        if (debugEnabled()) {
            util::Log::logFormatted(m_log, util::Log::LEVEL_DEBUG,
                                    "ClientSocket: socket({}) successfully initialized. {}", m_fd,
                                    m_handler->describeProcess());
        }
        return true;
    }
    m_lastError = std::error_code(errno, std::system_category());
    if (m_errorThrottle.shouldLog()) {
        m_errorThrottle.interval = CLIENT_SOCKET_LATER_INTERVAL_NANOS;
        if (util::Log::isLoggable(m_log, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING,
                                    "Worker connecting to Companion failed with: {}",
                                    util::errorCodeText(m_lastError));
        }
    }
    close();
    return false;
}

bool ClientSocket::listenerTrusted()
{
    // The name is no secret: whoever bound it first listens there. Nothing goes out before the
    // listener proved to be the companion the segment records (pid and start time, so that a
    // process that took a dead companion's pid is not it), whatever its user: the worker may
    // have switched to another one after the fork. Without a record to check against, only a
    // listener of this user is trusted.
    const std::optional<PeerCredentials> peer = peerCredentials(m_fd);
    const ProcessIdentity expected =
        m_handler != nullptr ? m_handler->companionIdentity() : ProcessIdentity{};
    ProcessIdentity listener;
    m_listener = {};
    if (peer.has_value()) {
        listener = expected.pid == 0 ? ProcessIdentity{static_cast<std::int32_t>(peer->pid), 0}
                                     : identityOf(peer->pid);
        if (expected.pid == 0
                ? peer->uid == ::geteuid()
                : expected.pid > 0 && expected.startTicks != 0 && listener == expected) {
            m_listener = listener;
            return true;
        }
    }
    m_lastError = std::make_error_code(std::errc::permission_denied);
    if (m_untrustedThrottle.shouldLog() && util::Log::isLoggable(m_log, util::Log::LEVEL_WARNING)) {
        util::Log::logFormatted(
            m_log, util::Log::LEVEL_WARNING,
            "Worker refused the listener on the companion's socket: pid({}) start({}) uid({}), "
            "expected the companion pid({}) start({}); nothing was sent {}",
            peer.has_value() ? static_cast<int>(peer->pid) : -1, listener.startTicks,
            peer.has_value() ? static_cast<long>(peer->uid) : -1L, expected.pid,
            expected.startTicks, m_untrustedThrottle.occurrenceNote());
    }
    return false;
}

bool ClientSocket::send(const unsigned char* bytes, std::uint32_t count)
{
    const FrameBytes frame{bytes, count};
    return sendFrames(&frame, 1) == 1;
}

std::size_t ClientSocket::sendFrames(const FrameBytes* frames, std::size_t count)
{
    if (m_fd < 0) {
        m_lastError = std::make_error_code(std::errc::not_connected);
        return 0;
    }
    // Grown before the first write: nothing below can fail once bytes went out.
    m_headers.resize(count);
    m_parts.reserve(std::min<std::size_t>(2 * count, IOV_MAX));
    for (std::size_t i = 0; i < count; ++i) {
        m_headers[i] = frames[i].size;
    }
    constexpr std::size_t headerSize = sizeof(std::uint32_t);
    // Where the writing stands: the frame, and how much of it (its length included) went.
    std::size_t frame = 0;
    std::size_t done = 0;
    // One call for as many lengths and payloads as fit: the companion mostly finds whole frames
    // waiting, and reads them in one pass.
    while (frame < count) {
        m_parts.clear();
        for (std::size_t i = frame; i < count && m_parts.size() + 2 <= IOV_MAX; ++i) {
            const std::size_t skip = i == frame ? done : 0;
            if (skip < headerSize) {
                m_parts.push_back(
                    {reinterpret_cast<unsigned char*>(&m_headers[i]) + skip, headerSize - skip});
            }
            const std::size_t payloadDone = skip > headerSize ? skip - headerSize : 0;
            if (frames[i].size > payloadDone) {
                m_parts.push_back({const_cast<unsigned char*>(frames[i].data + payloadDone),
                                   frames[i].size - payloadDone});
            }
        }
        msghdr message{};
        message.msg_iov = m_parts.data();
        message.msg_iovlen = m_parts.size();
        m_writeCalls.fetch_add(1, std::memory_order_relaxed);
        // MSG_NOSIGNAL: a companion that went away is a broken pipe here, never a signal.
        const ssize_t result = ::sendmsg(m_fd, &message, MSG_NOSIGNAL);
        if (result < 0) {
            int error = errno;
            if (error == EINTR) {
                continue;
            }
            if (error == EPIPE && resetPending()) {
                error = ECONNRESET;
            }
            m_lastError = std::error_code(error, std::system_category());
            if (m_errorThrottle.shouldLog()) {
                m_errorThrottle.interval = CLIENT_SOCKET_LATER_INTERVAL_NANOS;
                if (util::Log::isLoggable(m_log, util::Log::LEVEL_WARNING)) {
                    util::Log::logFormatted(
                        m_log, util::Log::LEVEL_WARNING,
                        "Worker writing to Companion via socket({}) failed with: {}", m_fd,
                        util::errorNumberText(error));
                }
            }
            if (done > 0) {
                // The companion holds the start of this frame and would read the next frame's
                // length out of its middle: only a new connection is in step again.
                close();
            }
            return frame;
        }
        auto left = static_cast<std::size_t>(result);
        while (left > 0 && frame < count) {
            const std::size_t take = std::min(left, headerSize + frames[frame].size - done);
            done += take;
            left -= take;
            if (done == headerSize + frames[frame].size) {
                ++frame;
                done = 0;
            }
        }
    }
    if (debugEnabled()) {
        for (std::size_t i = 0; i < count; ++i) {
            util::Log::logFormatted(
                m_log, util::Log::LEVEL_DEBUG,
                "ClientSocket: socket({}) successfully written length-header + {} bytes. {}", m_fd,
                frames[i].size, m_handler->describeProcess());
        }
    }
    return count;
}

bool ClientSocket::resetPending() noexcept
{
    // A companion that closed with bytes of ours unread leaves a reset on the connection, but a
    // write begun after it closed meets the hang-up first and says broken pipe: the reset would
    // stay unseen, and what the companion never read would count as read.
    int pending = 0;
    socklen_t length = sizeof(pending);
    return ::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &pending, &length) == 0 &&
           pending == ECONNRESET;
}

std::optional<std::size_t> ClientSocket::unreadByPeer() noexcept
{
    if (m_fd < 0) {
        return std::nullopt;
    }
    // The count first: a companion that goes away hangs the connection up (and marks it reset
    // when bytes of ours were still waiting) before the kernel frees what it had not read.
    int queued = 0;
    if (::ioctl(m_fd, SIOCOUTQ, &queued) != 0 || queued < 0) {
        return std::nullopt;
    }
    pollfd entry{m_fd, POLLRDHUP, 0};
    int ready;
    do {
        ready = ::poll(&entry, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
        return std::nullopt;
    }
    if (ready > 0 && (entry.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0) {
        int error = 0;
        socklen_t length = sizeof(error);
        if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            m_lastError = std::error_code(error != 0 ? error : errno, std::system_category());
            return std::nullopt;
        }
        // Gone after it had read everything.
        return 0;
    }
    return static_cast<std::size_t>(queued);
}

bool ClientSocket::timedOut() const noexcept
{
    return m_lastError == std::errc::resource_unavailable_try_again ||
           m_lastError == std::errc::operation_would_block || m_lastError == std::errc::timed_out;
}

bool ClientSocket::drain(std::int64_t timeoutMs) noexcept
{
    if (m_fd < 0 || m_owner != ::getpid()) {
        close();
        return true;
    }
    bool closedByCompanion = false;
    if (::shutdown(m_fd, SHUT_WR) == 0) {
        const std::int64_t deadline =
            basics::time::monotonicNanos() + std::max<std::int64_t>(timeoutMs, 0) * 1'000'000;
        unsigned char scratch[64];
        for (;;) {
            const std::int64_t left = deadline - basics::time::monotonicNanos();
            if (left <= 0) {
                break;
            }
            pollfd entry{m_fd, POLLIN, 0};
            const int ready = ::poll(
                &entry, 1, static_cast<int>(std::min<std::int64_t>(left / 1'000'000 + 1, INT_MAX)));
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready <= 0) {
                break;
            }
            // The companion never writes: what wakes us is its close (end of file or reset).
            const ssize_t count = ::recv(m_fd, scratch, sizeof scratch, MSG_DONTWAIT);
            if (count == 0 || (count < 0 && errno != EINTR && errno != EAGAIN)) {
                closedByCompanion = true;
                break;
            }
        }
    } else {
        // Not connected any more: nothing of ours is waiting on it.
        closedByCompanion = errno == ENOTCONN;
    }
    close();
    return closedByCompanion;
}

void ClientSocket::close() noexcept
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

} // namespace agent::multiprocess
