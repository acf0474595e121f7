#pragma once

#include <agent/multiprocess/ProcessIdentity.h>
#include <util/LogThrottle.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <sys/types.h>
#include <sys/uio.h>

namespace util {
class Log;
} // namespace util

namespace agent::multiprocess {

class IMultiProcessHandler;

/// A worker's connection to the companion's socket: length-prefixed frames over a Unix stream
/// socket in the abstract namespace. Used by one thread at a time.
///
/// A frame either reaches the socket whole or the connection is closed: a write that fails after
/// part of a frame went out would leave the companion reading the rest of the stream from the
/// wrong place, so the caller has to start over on a new connection.
///
/// Every write (and the connect) waits at most the send time-out: the handler's when it sets
/// one, two seconds otherwise. A time-out reports EAGAIN as the last error.
class ClientSocket {
public:
    /// `log` is required ("logger != 0"); `handler` may be null.
    ClientSocket(util::Log* log, IMultiProcessHandler* handler);
    ~ClientSocket();
    ClientSocket(const ClientSocket&) = delete;
    ClientSocket& operator=(const ClientSocket&) = delete;

    /// Closes any open connection and connects anew; false (with a throttled warning) when the
    /// companion does not listen, or when the listener is not the companion: not the pid and
    /// start time the handler names, whatever its user (without a handler, or a handler that
    /// names none: another user's process) (lastError() is then EACCES and not a byte was
    /// written).
    bool connect(const std::string& name);
    /// One frame's bytes, without the length, which the socket writes in front of them.
    struct FrameBytes {
        const unsigned char* data;
        std::uint32_t size;
    };

    /// Writes the 4-byte length and the bytes. False on a failure; the connection is then closed
    /// when part of the frame was written already (isOpen() tells).
    bool send(const unsigned char* bytes, std::uint32_t count);
    /// Writes the frames one after another, each as send() would, in as few calls as the socket
    /// takes them. Returns how many of them, from the first, were written whole: all of them,
    /// unless a call failed (lastError() tells). A failure inside a frame closes the connection,
    /// as send() does; one between two frames leaves it open.
    std::size_t sendFrames(const FrameBytes* frames, std::size_t count);
    void close() noexcept;
    /// Shuts the connection down for writing and waits at most `timeoutMs` for the companion to
    /// close it, that is, to have read all of it; then closes. True when the companion closed in
    /// time (or there was nothing to wait for). Only the process that connected shuts it down:
    /// a child that inherited the descriptor would end its parent's connection.
    bool drain(std::int64_t timeoutMs) noexcept;

    /// The bytes written to the connection that the companion has not read yet, as the kernel
    /// counts them (its buffers, so at least the bytes that wait); 0 also when it went away
    /// after reading everything; none when it went away with bytes unread (the connection was
    /// reset) or the count failed: what it had not read is lost with it.
    std::optional<std::size_t> unreadByPeer() noexcept;

    /// The listener the last connect reached and trusted (pid and start time; without a
    /// companion on record, the pid alone); nothing before a connect succeeded.
    const ProcessIdentity& listener() const noexcept { return m_listener; }

    bool isOpen() const noexcept { return m_fd >= 0; }
    int descriptor() const noexcept { return m_fd; }
    /// The errno of the last failing call, in the system category.
    const std::error_code& lastError() const noexcept { return m_lastError; }
    /// Whether the last failure was the send time-out running out: the companion does not read.
    bool timedOut() const noexcept;
    /// The write calls made so far, for tests and diagnostics (any thread may read it).
    std::uint64_t writeCalls() const noexcept
    {
        return m_writeCalls.load(std::memory_order_relaxed);
    }

private:
    bool debugEnabled() const;
    bool listenerTrusted();
    /// Takes the connection's pending error: true when it is a reset.
    bool resetPending() noexcept;

    IMultiProcessHandler* m_handler;
    util::Log* m_log;
    int m_fd = -1;
    /// The process that connected m_fd.
    pid_t m_owner = 0;
    util::LogThrottle m_errorThrottle;
    util::LogThrottle m_untrustedThrottle;
    std::error_code m_lastError;
    ProcessIdentity m_listener;
    /// Reused by sendFrames: the lengths in front of the frames and the parts of one call.
    std::vector<std::uint32_t> m_headers;
    std::vector<iovec> m_parts;
    std::atomic<std::uint64_t> m_writeCalls{0};
};

} // namespace agent::multiprocess
