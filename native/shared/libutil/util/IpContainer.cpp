/*
 * Collects the addresses, port and per-family resolution state of one host. Parsed text runs from
 * parseAddress through addHostPort to addAddress, which appends an address only if it is new and
 * marks the cached text of its family stale. Addresses keep the order in which they were first
 * added.
 */
#include <util/IpContainer.h>

#include <util/Preconditions.h>

#include <basics/net/HostPort.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

namespace util {

IpContainer::Address::Address(std::int32_t type, const std::uint8_t* ipBuffer) : m_type(type)
{
    UTIL_ASSERT(type == IPv4 || type == IPv6);
    UTIL_ASSERT(ipBuffer != nullptr);
    // The array starts zeroed, so the 12 bytes after an IPv4 address stay zero. Equality compares
    // all 16 bytes and relies on that.
    std::memcpy(m_address.data(), ipBuffer, type == IPv4 ? 4 : 16);
}

std::string IpContainer::Address::toString() const
{
    basics::net::IpAddress::Raw raw{};
    raw.length = static_cast<int>(size());
    std::memcpy(raw.bytes.data(), m_address.data(), size());
    return basics::net::IpAddress::fromRaw(raw).toString();
}

IpContainer::IpContainer() : m_text(std::string_view()) {}

bool IpContainer::parseAddress(const basics::string::EncodedStringView& text,
                               IpContainer& container)
{
    const std::optional<basics::net::HostPort> hostPort = basics::net::parseHostPort(text.bytes());
    if (!hostPort) {
        return false;
    }
    container.addHostPort(*hostPort);
    return true;
}

void IpContainer::addHostPort(const basics::net::HostPort& hostPort)
{
    // A negative port means that the text named none, and a port set earlier is then kept.
    if (hostPort.port >= 0) {
        m_port = hostPort.port;
    }
    const basics::net::IpAddress::Raw raw = hostPort.address.raw();
    addAddress(hostPort.address.isV6() ? IPv6 : IPv4, raw.bytes.data());
}

void IpContainer::addAddress(std::int32_t type, const std::uint8_t* ipBuffer)
{
    // Built before anything changes, so a bad type or null buffer fails its assertion while the
    // container is still as it was.
    const Address address(type, ipBuffer);
    if (type == IPv4) {
        m_ipv4Text.clear();
        m_ipv4TextStale = true;
    } else {
        m_ipv6Text.clear();
        m_ipv6TextStale = true;
    }
    if (std::find(m_addresses.begin(), m_addresses.end(), address) == m_addresses.end()) {
        m_addresses.push_back(address);
    }
}

void IpContainer::removeAddresses()
{
    // Host text, port and resolution states stay as they are.
    m_addresses.clear();
    m_ipv4Text.clear();
    m_ipv4TextStale = true;
    m_ipv6Text.clear();
    m_ipv6TextStale = true;
}

void IpContainer::setState(std::int32_t type, State state, std::string error)
{
    UTIL_ASSERT(type == IPv4 || type == IPv6);
    if (type == IPv4) {
        m_ipv4State = state;
        // The error is replaced along with the state, so a call without an error text clears the
        // previous reason.
        m_ipv4Error = std::move(error);
    } else {
        m_ipv6State = state;
        m_ipv6Error = std::move(error);
    }
}

namespace {

std::string ipContainerStateText(IpContainer::State state, const std::string& error)
{
    switch (state) {
    case IpContainer::State::RESOLVED:
        return "resolved";
    case IpContainer::State::FAILED:
        return "failed: " + error;
    case IpContainer::State::PENDING:
        break;
    }
    // Reached through the break for PENDING; having the return here gives every path through the
    // function a result.
    return "pending";
}

} // namespace

std::string IpContainer::toString() const
{
    // Without addresses the brackets stay empty, and an unset port prints as -1.
    std::string out(m_text.bytes());
    out += " [";
    bool first = true;
    for (const Address& address : m_addresses) {
        out += first ? "" : ", ";
        out += address.toString();
        first = false;
    }
    out += "] port " + std::to_string(m_port) +
           " (ipv4: " + ipContainerStateText(m_ipv4State, m_ipv4Error) +
           ", ipv6: " + ipContainerStateText(m_ipv6State, m_ipv6Error) + ")";
    return out;
}

} // namespace util
