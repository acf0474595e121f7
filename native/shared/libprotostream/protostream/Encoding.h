#pragma once

// Shared values written through the generated encoders.

#include <protostream/String.proto.h>
#include <protostream/attachment/IpContainer.proto.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace basics::string {
class EncodedString;
}
namespace util {
class IpContainer;
}

namespace protostream {

/// A text with its CCSID into an open protocols.dispatching.String: the value, then the CCSID
/// unless it is the default 1209; then the encoder is closed. On the wire the CCSID comes
/// first.
void encodeString(protocols::dispatching::StringEncoder& encoder, std::string_view text,
                  std::uint16_t ccsid);
void encodeString(protocols::dispatching::StringEncoder& encoder,
                  const basics::string::EncodedString& text);

/// The container's port (when not negative) and its addresses, in their own order on the
/// wire (4 value bytes for IPv4, 16 for IPv6, none for another type); then the encoder is
/// closed.
void encodeIpContainer(protocols::messages::attachment::IpContainerEncoder& encoder,
                       const util::IpContainer& container);
/// The same with an explicit port, which wins when it is not negative; without a container
/// only the port is written.
void encodeIpContainerWithPort(protocols::messages::attachment::IpContainerEncoder& encoder,
                               const util::IpContainer* container, std::int32_t port);
/// The addresses of several containers (null ones skipped), in their order, with one port:
/// `port` when it is not negative, else the port of the only container when there is one.
void encodeIpContainers(protocols::messages::attachment::IpContainerEncoder& encoder,
                        const std::vector<std::shared_ptr<const util::IpContainer>>& containers,
                        std::int32_t port);

} // namespace protostream
