#pragma once

// The addresses known for one host or one forwarding hop: a list of IPv4 and IPv6 addresses
// without duplicates, a port, and the host text they belong to. Addresses are kept in the raw
// form that the wire messages carry (4 or 16 bytes with a type).

#include <util/HashableString.h>

#include <basics/string/EncodedStringView.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace basics::net {
struct HostPort;
}

namespace util {

class IpContainer {
public:
    /// Address types, as numbered on the wire.
    static constexpr std::int32_t IPv4 = 4;
    static constexpr std::int32_t IPv6 = 6;

    class Address {
    public:
        /// Copies 4 bytes for IPv4 or 16 for IPv6 from `ipBuffer`; the unused bytes stay zero.
        /// Another type or a null buffer fails an assertion (AssertionErrorException).
        Address(std::int32_t type, const std::uint8_t* ipBuffer);

        std::int32_t type() const noexcept { return m_type; }
        /// IPv4 in the first 4 bytes, the rest zero; IPv6 in all 16.
        const std::array<std::uint8_t, 16>& bytes() const noexcept { return m_address; }
        /// 4 for IPv4, 16 for IPv6.
        std::size_t size() const noexcept { return m_type == IPv4 ? 4 : 16; }
        /// "192.0.2.1", "2001:db8::1".
        std::string toString() const;

        /// Same type and the same used bytes.
        friend bool operator==(const Address& a, const Address& b) noexcept
        {
            return a.m_type == b.m_type && a.m_address == b.m_address;
        }

    private:
        std::array<std::uint8_t, 16> m_address{};
        std::int32_t m_type;
    };

    /// Empty UTF-8 host text, no addresses, port -1.
    IpContainer();

    /// Reads one address text (address, address:port, [IPv6], [IPv6]:port) into the
    /// container: the port when there is one, and the address. False, with the container
    /// unchanged, when the text holds no IP address.
    static bool parseAddress(const basics::string::EncodedStringView& text, IpContainer& container);
    /// What parseAddress does with the address and port it read.
    void addHostPort(const basics::net::HostPort& hostPort);

    /// Appends the address unless the same one is already held. The cached text of the
    /// address's family is dropped either way.
    void addAddress(std::int32_t type, const std::uint8_t* ipBuffer);

    /// How far the resolution of one address family got.
    enum class State : std::uint8_t { PENDING = 0, RESOLVED = 1, FAILED = 2 };

    const HashableString& text() const noexcept { return m_text; }
    void setText(HashableString text) { m_text = std::move(text); }
    const std::vector<Address>& addresses() const noexcept { return m_addresses; }
    std::int32_t port() const noexcept { return m_port; }
    void setPort(std::int32_t port) noexcept { m_port = port; }
    /// No address and no port.
    bool isEmpty() const noexcept { return m_addresses.empty() && m_port < 0; }
    /// Drops every address; the cached texts go stale.
    void removeAddresses();

    /// The resolution state of a family (IPv4 or IPv6) and, when it failed, why.
    State state(std::int32_t type) const noexcept
    {
        return type == IPv4 ? m_ipv4State : m_ipv6State;
    }
    const std::string& error(std::int32_t type) const noexcept
    {
        return type == IPv4 ? m_ipv4Error : m_ipv6Error;
    }
    void setState(std::int32_t type, State state, std::string error = {});

    /// "host [a.b.c.d, x::y] port p (ipv4: resolved, ipv6: failed: why)" for logs.
    std::string toString() const;

    /// The cached text of the addresses of one family, and whether it is out of date.
    const std::string& ipv4Text() const noexcept { return m_ipv4Text; }
    bool isIpv4TextStale() const noexcept { return m_ipv4TextStale; }
    const std::string& ipv6Text() const noexcept { return m_ipv6Text; }
    bool isIpv6TextStale() const noexcept { return m_ipv6TextStale; }

private:
    HashableString m_text;
    std::vector<Address> m_addresses;
    std::int32_t m_port = -1;
    std::string m_ipv4Text;
    bool m_ipv4TextStale = false;
    std::string m_ipv6Text;
    bool m_ipv6TextStale = false;
    State m_ipv4State = State::PENDING;
    State m_ipv6State = State::PENDING;
    std::string m_ipv4Error;
    std::string m_ipv6Error;
};

} // namespace util
