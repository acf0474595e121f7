/*
 * Formats resolved addresses as text: the container function walks the addresses in order and has
 * the address function render each one.
 */
#include <correlation/attachments/IpContainerText.h>

#include <fmt/format.h>

#include <iterator>

namespace correlation {

std::string getIpAddressText(const util::IpContainer::Address& address)
{
    const auto& b = address.bytes();
    if (address.type() == util::IpContainer::IPv4) {
        return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
    }
    if (address.type() != util::IpContainer::IPv6) {
        return "invalid type";
    }
    std::string text;
    // Two bytes form one group, so the byte count has to be even; 0x0a and 0x01 give "0a01", with
    // the zeros kept.
    for (std::size_t i = 0; i < b.size(); i += 2) {
        fmt::format_to(std::back_inserter(text), "{}{:02x}{:02x}", i == 0 ? "" : ":", b[i],
                       b[i + 1]);
    }
    return text;
}

std::string getIpContainerText(const util::IpContainer* container)
{
    std::string text = "[";
    if (container != nullptr) {
        // Empty before the first address and ", " afterwards, so no separator leads or trails the
        // list.
        const char* separator = "";
        for (const util::IpContainer::Address& address : container->addresses()) {
            fmt::format_to(std::back_inserter(text), "{}\"{}\"", separator,
                           getIpAddressText(address));
            separator = ", ";
        }
    }
    fmt::format_to(std::back_inserter(text), "], port: {}",
                   container != nullptr ? container->port() : -1);
    return text;
}

} // namespace correlation
