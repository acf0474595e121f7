/*
 * Streams addresses as text by copying their bytes into the basics address type, whose stream
 * operator does the formatting; a list reuses the single-address operator.
 */
#include <osapi/info/IpAddress.h>

#include <basics/net/IpAddress.h>

#include <ostream>

namespace osapi::info {

std::ostream& operator<<(std::ostream& out, const IpAddress& address)
{
    basics::net::IpAddress::Raw raw;
    if (address.isV6()) {
        raw.bytes = address.v6();
        raw.length = 16;
    } else {
        const std::uint32_t value = address.v4();
        // The value already holds its bytes in network order, so a plain copy keeps the first
        // octet first on either host byte order.
        std::memcpy(raw.bytes.data(), &value, sizeof value);
        raw.length = 4;
    }
    return out << basics::net::IpAddress::fromRaw(raw);
}

std::ostream& operator<<(std::ostream& out, const std::vector<IpAddress>& addresses)
{
    out << '[';
    const char* separator = "";
    for (const IpAddress& address : addresses) {
        out << separator << address;
        separator = ", ";
    }
    return out << ']';
}

} // namespace osapi::info
