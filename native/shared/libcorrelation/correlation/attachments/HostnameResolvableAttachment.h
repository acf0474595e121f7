#pragma once

// The common part of the attachment kinds that name a remote host: the host text as the sensor
// gave it, an optional port, and the addresses host-name processing resolved for it. The
// resolution is written once, either as the IP container of the kind's record or as the
// "server.resolved_ips" span attribute.

#include <correlation/CaptureValue.h>
#include <correlation/attachments/Attachment.h>

#include <util/HashableString.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace protostream::protocols::messages::attachment {
class IpContainerEncoder;
}
namespace util {
class IpContainer;
}

namespace correlation {

class HostnameResolvableAttachment : public Attachment {
public:
    ~HostnameResolvableAttachment() override;

    /// False for an empty host (no text and no hash); else the host as stored.
    bool getHostname(util::HashableString& hostname) const override;
    /// A resolution holding an address or a port.
    bool hasResolvedHost() const noexcept override;
    /// Keeps the resolution and marks the attachment changed, so that it is written again.
    void setResolvedHost(std::shared_ptr<const util::IpContainer> addresses) override;
    void setPortNo(std::int32_t port) override { m_portNo = port; }
    /// The stored resolution in the IP-container text; an empty one without any.
    std::string getIpContainerString() const override;
    /// "server.address", "server.port" and "server.resolved_ips" (masked as the kind says);
    /// what is copied is dropped unless the kind keeps its fields. Only for client, producer
    /// and consumer kinds (util::IllegalStateException otherwise).
    void addSpanProtoSpanAttributes(SpanAttributes& attributes,
                                    SpanAttributes::OverwritePolicy policy) override;

    const util::HashableString& hostname() const noexcept { return m_hostname; }
    std::int32_t portNo() const noexcept { return m_portNo; }
    bool isIpContainerConsumed() const noexcept { return m_ipContainerConsumed; }

protected:
    explicit HostnameResolvableAttachment(std::int32_t type) noexcept : Attachment(type) {}

    /// The resolution as the kind's IP container, once: in the node's final write, or earlier
    /// once a port and addresses are known; otherwise the attachment stays changed so that a
    /// later write tries again. `start` opens the kind's IpContainer field.
    template <typename Start>
    void writeIpContainer(const NodeSerializationContext& context, Start&& start);

    util::HashableString m_hostname;
    std::shared_ptr<const util::IpContainer> m_ipContainer;
    std::int32_t m_portNo = -1;
    bool m_ipContainerConsumed = false;
    std::vector<CaptureValue> m_resolvedIps;
    bool m_resolvedIpsValid = false;

private:
    /// Whether the IP container goes into this write of the node.
    bool takeIpContainerTurn(const NodeSerializationContext& context);
    void writeResolution(protostream::protocols::messages::attachment::IpContainerEncoder& encoder);
};

/// An address as the IP-container text writes it: IPv4 dotted decimal, IPv6 as eight groups
/// of four lower-case hex digits (never shortened), "invalid type" for another family.
std::string ipAddressText(std::int32_t family, const std::uint8_t* bytes);
/// `["a", "b"], port: p`; an empty container without one.
std::string ipContainerText(const util::IpContainer* container);
/// The container's addresses as texts, in its order, each masked by the mode: 0 none, 1 every
/// address, other modes the public ones only (IPv4 keeps three bytes, IPv6 six). Masked
/// addresses that become equal stay apart.
std::vector<CaptureValue> maskedAddressValues(const util::IpContainer& container,
                                              std::int32_t mode);

template <typename Start>
void HostnameResolvableAttachment::writeIpContainer(const NodeSerializationContext& context,
                                                    Start&& start)
{
    if (takeIpContainerTurn(context)) {
        auto encoder = start();
        writeResolution(encoder);
    }
}

} // namespace correlation
