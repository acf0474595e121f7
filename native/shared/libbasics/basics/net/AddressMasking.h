#pragma once

// Privacy masking of client addresses: an address is cut to its network part (IPv4 /24,
// IPv6 /48) for every address or only for public ones, as configured.

#include <optional>
#include <string>
#include <string_view>

namespace basics::net {

enum class IpMaskingMode : int {
    None = 0,
    All = 1,
    Public = 2,
};

/// The masked address text for an address text with an optional port (the forms of
/// parseHostPort). With force, or for a public address, the anonymized address without port
/// or brackets; a non-public address without force gives the input unchanged. Nothing for a
/// text that holds no IP address.
std::optional<std::string> maskAddressText(std::string_view text, bool force);

/// "None", "All" or "Public", exactly as written; any other text gives the default.
IpMaskingMode parseIpMaskingMode(std::string_view text, IpMaskingMode defaultMode) noexcept;

} // namespace basics::net
