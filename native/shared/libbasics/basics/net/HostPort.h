#pragma once

// An address with an optional port, as client addresses and forwarding headers write them:
// "10.1.2.3", "10.1.2.3:8080", "fe80::1", "[fe80::1]" and "[fe80::1]:443".

#include <basics/net/IpAddress.h>

#include <optional>
#include <string_view>

namespace basics::net {

struct HostPort {
    IpAddress address;
    /// -1 when the text names no port.
    int port = -1;
};

/// The address and port of the text, or nothing when the address part is no IP address.
/// A port that reads as 0, or is not a number, leaves the port at -1; text after the
/// bracketed IPv6 address that is no ":port" is ignored.
std::optional<HostPort> parseHostPort(std::string_view text) noexcept;

} // namespace basics::net
