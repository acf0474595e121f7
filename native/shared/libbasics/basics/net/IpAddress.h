#pragma once

// An IPv4 or IPv6 address as the agent stores, classifies and masks it. Both families share
// one 16-byte layout so that addresses compare and copy alike: IPv6 fills the bytes in network
// order, IPv4 sits in bytes 12 to 15 (network order) with bytes 0 to 11 zero.

#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace basics::net {

class IpAddress {
public:
    static constexpr int FAMILY_NONE = 0;
    static constexpr int FAMILY_IPV4 = 4;
    static constexpr int FAMILY_IPV6 = 6;

    using Bytes = std::array<std::uint8_t, 16>;

    /// The address bytes as a socket address carries them: 4 bytes for IPv4, 16 for IPv6,
    /// length 0 for no address.
    struct Raw {
        std::array<std::uint8_t, 16> bytes{};
        int length = 0;
    };

    /// No address: family 0, all bytes zero.
    IpAddress() = default;

    /// The address of raw bytes: length 4 is IPv4, 16 is IPv6, anything else no address.
    static IpAddress fromRaw(const Raw& raw) noexcept;

    /// Reads an IPv6 text, else an IPv4 text. On failure the address becomes the empty one
    /// (family 0) and false is returned. The whole text must be the address.
    bool parse(std::string_view text) noexcept;
    bool parse(const std::string& text) noexcept { return parse(std::string_view(text)); }
    bool parse(const char* text) noexcept
    {
        return parse(text == nullptr ? std::string_view() : std::string_view(text));
    }

    int family() const noexcept { return m_family; }
    bool isV4() const noexcept { return m_family == FAMILY_IPV4; }
    bool isV6() const noexcept { return m_family == FAMILY_IPV6; }
    bool isNone() const noexcept { return m_family == FAMILY_NONE; }

    /// All zero: "::" or "0.0.0.0"; also the empty address.
    bool isUnspecified() const noexcept;
    /// 127.0.0.0/8 or ::1.
    bool isLoopback() const noexcept;
    /// 169.254.0.0/16 or fe80::/10.
    bool isLinkLocal() const noexcept;
    /// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, or the IPv6 site-local fec0::/10.
    bool isPrivate() const noexcept;
    /// Any address that stays inside a host or site: unspecified, private, loopback or
    /// link-local.
    bool isNonPublic() const noexcept
    {
        return isUnspecified() || isPrivate() || isLoopback() || isLinkLocal();
    }

    /// Bytes 12 to 15 as they stand in memory (network order, like in_addr::s_addr).
    std::uint32_t ipv4Value() const noexcept;
    const Bytes& bytes() const noexcept { return m_bytes; }
    Raw raw() const noexcept;

    /// The network part only: IPv4 loses its last octet (/24), IPv6 everything after its
    /// first 48 bits. The family stays.
    IpAddress anonymized() const noexcept;

    /// Replaces the address by its anonymized form and returns true, unless there is no
    /// address or (without force) it is non-public: then false and no change.
    bool mask(bool force) noexcept;

    /// The text form, or "<undefined>" for no address.
    std::string toString() const;

    friend bool operator==(const IpAddress&, const IpAddress&) = default;

private:
    Bytes m_bytes{};
    int m_family = FAMILY_NONE;
};

/// Writes toString().
std::ostream& operator<<(std::ostream& out, const IpAddress& address);

} // namespace basics::net
