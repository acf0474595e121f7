/*
 * Masks an address text and translates a configuration word into a masking mode. The two functions
 * are independent: masking sees only the force flag, not the mode.
 */
#include <basics/net/AddressMasking.h>

#include <basics/net/HostPort.h>

namespace basics::net {

std::optional<std::string> maskAddressText(std::string_view text, bool force)
{
    const std::optional<HostPort> hostPort = parseHostPort(text);
    // Tested before force, so even a forced call returns nothing when there is no address.
    if (!hostPort || hostPort->address.isNone()) {
        return std::nullopt;
    }
    if (force || !hostPort->address.isNonPublic()) {
        return hostPort->address.anonymized().toString();
    }
    return std::string(text);
}

IpMaskingMode parseIpMaskingMode(std::string_view text, IpMaskingMode defaultMode) noexcept
{
    if (text == "None") {
        return IpMaskingMode::None;
    }
    if (text == "All") {
        return IpMaskingMode::All;
    }
    if (text == "Public") {
        return IpMaskingMode::Public;
    }
    return defaultMode;
}

} // namespace basics::net
