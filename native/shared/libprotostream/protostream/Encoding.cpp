#include <protostream/Encoding.h>

#include <basics/string/EncodedString.h>
#include <util/IpContainer.h>

namespace protostream {

namespace {

constexpr std::uint16_t DEFAULT_CCSID = 1209;

} // namespace

void encodeString(protocols::dispatching::StringEncoder& encoder, std::string_view text,
                  std::uint16_t ccsid)
{
    encoder.writeValue(text);
    if (ccsid != DEFAULT_CCSID) {
        encoder.writeCcsid(ccsid);
    }
    encoder.close();
}

void encodeString(protocols::dispatching::StringEncoder& encoder,
                  const basics::string::EncodedString& text)
{
    encodeString(encoder, text.bytes(), text.ccsid());
}

void encodeIpContainer(protocols::messages::attachment::IpContainerEncoder& encoder,
                       const util::IpContainer& container)
{
    encodeIpContainerWithPort(encoder, &container, -1);
}

namespace {

// Back to front: the last address first, so that they stand in the container's order.
void encodeAddresses(protocols::messages::attachment::IpContainerEncoder& encoder,
                     const util::IpContainer& container)
{
    using protocols::messages::attachment::IP_PROTOCOL_TYPE;
    const auto& addresses = container.addresses();
    for (auto it = addresses.rbegin(); it != addresses.rend(); ++it) {
        auto number = encoder.startIpnumbers();
        number.writeProtocoltype(static_cast<IP_PROTOCOL_TYPE>(it->type()));
        const auto* bytes = reinterpret_cast<const char*>(it->bytes().data());
        std::size_t length = 0;
        if (it->type() == util::IpContainer::IPv4) {
            length = 4;
        } else if (it->type() == util::IpContainer::IPv6) {
            length = 16;
        }
        number.writeValue(std::string_view(bytes, length));
    }
}

} // namespace

void encodeIpContainerWithPort(protocols::messages::attachment::IpContainerEncoder& encoder,
                               const util::IpContainer* container, std::int32_t port)
{
    if (port >= 0) {
        encoder.writePortNo(port);
    } else if (container != nullptr && container->port() >= 0) {
        encoder.writePortNo(container->port());
    }
    if (container != nullptr) {
        encodeAddresses(encoder, *container);
    }
    encoder.close();
}

void encodeIpContainers(protocols::messages::attachment::IpContainerEncoder& encoder,
                        const std::vector<std::shared_ptr<const util::IpContainer>>& containers,
                        std::int32_t port)
{
    if (port >= 0) {
        encoder.writePortNo(port);
    } else if (containers.size() == 1 && containers.front() && containers.front()->port() >= 0) {
        encoder.writePortNo(containers.front()->port());
    }
    for (auto it = containers.rbegin(); it != containers.rend(); ++it) {
        if (*it) {
            encodeAddresses(encoder, **it);
        }
    }
    encoder.close();
}

} // namespace protostream
