#pragma once

// The texts of resolved addresses in log lines and span attributes: IPv4 as four decimal
// bytes, IPv6 as eight full groups of four lower-case hexadecimal digits, "invalid type" for
// any other family.

#include <util/IpContainer.h>

#include <string>

namespace correlation {

std::string getIpAddressText(const util::IpContainer::Address& address);
/// "["a", "b"], port: p": the quoted addresses, then the container's port; "[], port: -1"
/// without a container.
std::string getIpContainerText(const util::IpContainer* container);

} // namespace correlation
