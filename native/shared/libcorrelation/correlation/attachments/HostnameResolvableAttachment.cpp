/*
 * Keeps the host, port and resolved addresses of a remote peer and passes them on to span
 * attributes or to a protobuf record. The addresses may arrive later than the other fields,
 * through setResolvedHost; until then the attachment marks itself changed so that it is visited
 * again. Both outputs share m_ipContainerConsumed, so the one that takes the addresses first ends
 * the wait for them. The free functions at the end turn addresses into text, for logs as well as
 * for the masked span values.
 */
#include <correlation/attachments/HostnameResolvableAttachment.h>

#include <correlation/node/NodeSerializationContext.h>

#include <protostream/Encoding.h>
#include <protostream/attachment/IpContainer.proto.h>

#include <util/IllegalStateException.h>
#include <util/IpContainer.h>
#include <util/ThrowWithLocation.h>

#include <basics/net/IpAddress.h>

#include <fmt/format.h>

#include <cstring>
#include <utility>

namespace correlation {

namespace {

constexpr std::int32_t SPAN_KIND_CLIENT = 3;
constexpr std::int32_t SPAN_KIND_PRODUCER = 4;
constexpr std::int32_t SPAN_KIND_CONSUMER = 5;

/// The address masked as the mode asks, in the container's layout.
util::IpContainer::Address maskedAddress(const util::IpContainer::Address& address,
                                         std::int32_t mode)
{
    // Mode 0 leaves the address alone, mode 1 calls mask with true and any other mode with false.
    // If mask returns false, the address is returned unchanged.
    if (mode == 0) {
        return address;
    }
    basics::net::IpAddress::Raw raw;
    raw.length = static_cast<int>(address.size());
    std::memcpy(raw.bytes.data(), address.bytes().data(), address.size());
    basics::net::IpAddress ip = basics::net::IpAddress::fromRaw(raw);
    if (!ip.mask(mode == 1)) {
        return address;
    }
    const basics::net::IpAddress::Raw masked = ip.raw();
    return util::IpContainer::Address(address.type(), masked.bytes.data());
}

} // namespace

HostnameResolvableAttachment::~HostnameResolvableAttachment() = default;

bool HostnameResolvableAttachment::getHostname(util::HashableString& hostname) const
{
    // An empty text with a hash other than 0 still counts as a hostname. On false the caller's
    // variable is left untouched.
    if (m_hostname.empty() && m_hostname.hash() == 0) {
        return false;
    }
    hostname = m_hostname;
    return true;
}

bool HostnameResolvableAttachment::hasResolvedHost() const noexcept
{
    // A container without addresses counts as resolved too if it carries a port of 0 or more.
    return m_ipContainer != nullptr &&
           (!m_ipContainer->addresses().empty() || m_ipContainer->port() >= 0);
}

void HostnameResolvableAttachment::setResolvedHost(
    std::shared_ptr<const util::IpContainer> addresses)
{
    m_ipContainer = std::move(addresses);
    // Marks the attachment for another visit, since the fields may already have been sent without
    // the addresses.
    setChanged(true);
}

std::string HostnameResolvableAttachment::getIpContainerString() const
{
    return ipContainerText(m_ipContainer.get());
}

void HostnameResolvableAttachment::addSpanProtoSpanAttributes(
    SpanAttributes& attributes, SpanAttributes::OverwritePolicy policy)
{
    const bool keep = keepsFieldsAfterSpanCopy();
    const std::int32_t spanKind = getSpanKind();
    // Checked before any field is consumed, so a throw leaves the attachment as it was.
    if (spanKind != SPAN_KIND_CLIENT && spanKind != SPAN_KIND_PRODUCER &&
        spanKind != SPAN_KIND_CONSUMER) {
        UTIL_THROW(util::IllegalStateException(
            "spanKind == span::SpanKind::SpanKind__CLIENT || spanKind == "
            "span::SpanKind::SpanKind__PRODUCER || spanKind == "
            "span::SpanKind::SpanKind__CONSUMER"));
    }
    if (!m_hostname.empty() || m_hostname.hash() != 0) {
        util::Result added = attributes.add(util::HashableString("server.address"),
                                            CaptureValue(m_hostname), policy);
        // The result of the add is ignored: the field counts as copied, and is cleared unless
        // fields are kept, even if the policy turned the attribute down.
        static_cast<void>(added);
        if (!keep) {
            m_hostname.clear();
        }
    }
    if (m_portNo != -1) {
        static_cast<void>(attributes.add(util::HashableString("server.port"),
                                         CaptureValue(std::int64_t{m_portNo}), policy));
        if (!keep) {
            m_portNo = -1;
        }
    }
    // On a repeated copy the container is gone, so the values come from m_resolvedIps. They are
    // there if the first copy kept its fields; if it moved them out, or a protobuf record took the
    // turn, nothing is added.
    if (m_ipContainerConsumed) {
        if (m_resolvedIpsValid && !m_resolvedIps.empty()) {
            std::vector<CaptureValue> copy = m_resolvedIps;
            static_cast<void>(attributes.add(
                Attribute(util::HashableString("server.resolved_ips"), std::move(copy)), policy));
        }
        return;
    }
    if (m_ipContainer == nullptr || m_ipContainer->addresses().empty()) {
        // Copied again once the resolution has arrived.
        setChanged(true);
        return;
    }
    m_resolvedIps = maskedAddressValues(*m_ipContainer, getIpMaskingMode());
    m_resolvedIpsValid = true;
    if (keep) {
        std::vector<CaptureValue> copy = m_resolvedIps;
        static_cast<void>(attributes.add(
            Attribute(util::HashableString("server.resolved_ips"), std::move(copy)), policy));
    } else {
        static_cast<void>(attributes.add(
            Attribute(util::HashableString("server.resolved_ips"), std::move(m_resolvedIps)),
            policy));
        // A moved-from vector has an unspecified content; clearing it makes the emptiness check of
        // a later copy reliable.
        m_resolvedIps.clear();
    }
    m_ipContainerConsumed = true;
    // Drops this attachment's share of the container; from here on writeResolution passes null for
    // it.
    m_ipContainer.reset();
}

bool HostnameResolvableAttachment::takeIpContainerTurn(const NodeSerializationContext& context)
{
    if (m_ipContainerConsumed) {
        return false;
    }
    // The final record takes the turn even without addresses, as no later one follows. Before that
    // both a port and at least one address are needed: addresses with port -1 still wait. Taking
    // the turn sets the flag, so the next call returns false.
    if (context.final ||
        (m_portNo != -1 && m_ipContainer != nullptr && !m_ipContainer->addresses().empty())) {
        m_ipContainerConsumed = true;
        return true;
    }
    setChanged(true);
    return false;
}

void HostnameResolvableAttachment::writeResolution(
    protostream::protocols::messages::attachment::IpContainerEncoder& encoder)
{
    protostream::encodeIpContainerWithPort(encoder, m_ipContainer.get(), m_portNo);
}

// The caller must provide 4 readable bytes for IPv4 and 16 for IPv6; for another family the bytes
// are not read.
std::string ipAddressText(std::int32_t family, const std::uint8_t* bytes)
{
    if (family == util::IpContainer::IPv4) {
        return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
    }
    if (family == util::IpContainer::IPv6) {
        std::string out;
        // Eight groups of four digits and seven colons make 39 characters. Zeros are not
        // shortened: the bytes 0x0d and 0xb8 give "0db8", a zero group "0000".
        out.reserve(39);
        for (int group = 0; group < 8; ++group) {
            if (group != 0) {
                out += ':';
            }
            fmt::format_to(std::back_inserter(out), "{:02x}{:02x}", bytes[2 * group],
                           bytes[2 * group + 1]);
        }
        return out;
    }
    return "invalid type";
}

std::string ipContainerText(const util::IpContainer* container)
{
    std::string out = "[";
    // Stays -1 without a container, so null gives "[], port: -1".
    std::int32_t port = -1;
    if (container != nullptr) {
        bool first = true;
        for (const util::IpContainer::Address& address : container->addresses()) {
            if (!first) {
                out += ", ";
            }
            first = false;
            out += '"';
            out += ipAddressText(address.type(), address.bytes().data());
            out += '"';
        }
        port = container->port();
    }
    out += "], port: ";
    out += std::to_string(port);
    return out;
}

std::vector<CaptureValue> maskedAddressValues(const util::IpContainer& container, std::int32_t mode)
{
    std::vector<CaptureValue> out;
    out.reserve(container.addresses().size());
    for (const util::IpContainer::Address& address : container.addresses()) {
        // Masking comes before the conversion to text, so the values hold the masked form; order
        // and number of the addresses stay the same.
        const util::IpContainer::Address masked = maskedAddress(address, mode);
        out.emplace_back(util::HashableString(ipAddressText(masked.type(), masked.bytes().data())));
    }
    return out;
}

} // namespace correlation
