#include <basics/net/IpAddress.h>

#include <basics/net/Inet.h>

#include <cstring>
#include <ostream>

namespace basics::net {

namespace {

constexpr int kAfInet = 2;
constexpr int kAfInet6 = 10;
constexpr std::size_t kV4Offset = 12;

} // namespace

bool IpAddress::parse(std::string_view text) noexcept
{
    // No text is both: a dotted quad has no ':', which every IPv6 text needs. The usual
    // IPv4 text is read once instead of first failing as an IPv6 one with a dotted tail.
    Bytes bytes{};
    if (inetPton(kAfInet, text, bytes.data() + kV4Offset) == 1) {
        m_bytes = bytes;
        m_family = FAMILY_IPV4;
        return true;
    }
    if (inetPton(kAfInet6, text, bytes.data()) == 1) {
        m_bytes = bytes;
        m_family = FAMILY_IPV6;
        return true;
    }
    *this = IpAddress();
    return false;
}

std::uint32_t IpAddress::ipv4Value() const noexcept
{
    std::uint32_t value;
    std::memcpy(&value, m_bytes.data() + kV4Offset, sizeof value);
    return value;
}

bool IpAddress::isUnspecified() const noexcept
{
    if (m_family == FAMILY_IPV6) {
        return m_bytes == Bytes{};
    }
    return ipv4Value() == 0;
}

bool IpAddress::isLoopback() const noexcept
{
    if (m_family == FAMILY_IPV4) {
        return m_bytes[12] == 127;
    }
    if (m_family == FAMILY_IPV6) {
        Bytes loopback{};
        loopback[15] = 1;
        return m_bytes == loopback;
    }
    return false;
}

bool IpAddress::isLinkLocal() const noexcept
{
    if (m_family == FAMILY_IPV4) {
        return m_bytes[12] == 169 && m_bytes[13] == 254;
    }
    if (m_family == FAMILY_IPV6) {
        return m_bytes[0] == 0xfe && (m_bytes[1] & 0xc0) == 0x80;
    }
    return false;
}

bool IpAddress::isPrivate() const noexcept
{
    if (m_family == FAMILY_IPV4) {
        const std::uint8_t a = m_bytes[12];
        const std::uint8_t b = m_bytes[13];
        return a == 10 || (a == 172 && (b & 0xf0) == 16) || (a == 192 && b == 168);
    }
    if (m_family == FAMILY_IPV6) {
        return m_bytes[0] == 0xfe && (m_bytes[1] & 0xc0) == 0xc0;
    }
    return false;
}

IpAddress IpAddress::fromRaw(const Raw& raw) noexcept
{
    IpAddress address;
    if (raw.length == 4) {
        std::memcpy(address.m_bytes.data() + kV4Offset, raw.bytes.data(), 4);
        address.m_family = FAMILY_IPV4;
    } else if (raw.length == 16) {
        address.m_bytes = raw.bytes;
        address.m_family = FAMILY_IPV6;
    }
    return address;
}

IpAddress::Raw IpAddress::raw() const noexcept
{
    Raw raw;
    if (m_family == FAMILY_IPV4) {
        std::memcpy(raw.bytes.data(), m_bytes.data() + kV4Offset, 4);
        raw.length = 4;
    } else if (m_family == FAMILY_IPV6) {
        raw.bytes = m_bytes;
        raw.length = 16;
    }
    return raw;
}

IpAddress IpAddress::anonymized() const noexcept
{
    IpAddress copy = *this;
    if (m_family == FAMILY_IPV4) {
        copy.m_bytes[15] = 0;
    } else if (m_family == FAMILY_IPV6) {
        std::memset(copy.m_bytes.data() + 6, 0, 10);
    }
    return copy;
}

bool IpAddress::mask(bool force) noexcept
{
    if (m_family == FAMILY_NONE || (!force && isNonPublic())) {
        return false;
    }
    *this = anonymized();
    return true;
}

std::string IpAddress::toString() const
{
    char text[46];
    const char* written = nullptr;
    if (m_family == FAMILY_IPV4) {
        written = inetNtop(kAfInet, m_bytes.data() + kV4Offset, text, sizeof text);
    } else if (m_family == FAMILY_IPV6) {
        written = inetNtop(kAfInet6, m_bytes.data(), text, sizeof text);
    }
    return written == nullptr ? std::string("<undefined>") : std::string(written);
}

std::ostream& operator<<(std::ostream& out, const IpAddress& address)
{
    return out << address.toString();
}

} // namespace basics::net
