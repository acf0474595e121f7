#pragma once

#include <sys/socket.h>

#include <string_view>

namespace util::http {

/// A process-wide check of where the HTTP requests of this library go: tests install one to
/// keep every request on loopback; the running agent has none. A refused host name ends the
/// transfer before it resolves anything, a refused address before the socket is made.
class ConnectionGuard {
public:
    virtual ~ConnectionGuard() = default;
    /// The host part of the request's URL (a name or an address literal, IPv6 in brackets).
    virtual bool allowsHost(std::string_view host) = 0;
    virtual bool allowsAddress(const sockaddr* address, socklen_t length) = 0;
};

/// Installs the guard (null removes it); the guard must outlive every transfer that may see it.
void setConnectionGuard(ConnectionGuard* guard) noexcept;
ConnectionGuard* getConnectionGuard() noexcept;

} // namespace util::http
