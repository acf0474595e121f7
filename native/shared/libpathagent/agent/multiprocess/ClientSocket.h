#pragma once

#include <util/LogThrottle.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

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
    /// companion does not listen, or when the listener is not the companion: another user's
    /// process, or not the pid the handler names (lastError() is then EACCES and not a byte
    /// was written).
    bool connect(const std::string& name);
    /// Writes the 4-byte length and the bytes. False on a failure; the connection is then closed
    /// when part of the frame was written already (isOpen() tells).
    bool send(const unsigned char* bytes, std::uint32_t count);
    void close() noexcept;

    bool isOpen() const noexcept { return m_fd >= 0; }
    int descriptor() const noexcept { return m_fd; }
    /// The errno of the last failing call, in the system category.
    const std::error_code& lastError() const noexcept { return m_lastError; }
    /// Whether the last failure was the send time-out running out: the companion does not read.
    bool timedOut() const noexcept;

private:
    bool debugEnabled() const;
    bool listenerTrusted();

    IMultiProcessHandler* m_handler;
    util::Log* m_log;
    int m_fd = -1;
    util::LogThrottle m_errorThrottle;
    util::LogThrottle m_untrustedThrottle;
    std::error_code m_lastError;
};

} // namespace agent::multiprocess
