/*
 * Groups an interface's identity, addresses and traffic counters, and prints them as one object by
 * delegating to the member types' own formatters.
 */
#pragma once

#include <osapi/info/IpAddress.h>
#include <osapi/info/MacAddress.h>
#include <osapi/info/NetworkIo.h>

#include <cstdint>
#include <string>
#include <vector>

namespace osapi::info {

/// One network interface of the machine.
struct NetworkInterface {
    std::string name;
    std::string alias;
    std::string description;
    std::uint64_t speedBitsPerSecond = 0;
    MacAddress mac;
    std::vector<IpAddress> ipList;
    // The formatter prints io whatever this flag says, so readers of the text need hasIo to
    // interpret zero counters.
    bool hasIo = false;
    NetworkIo io;
};

} // namespace osapi::info

template <>
struct fmt::formatter<osapi::info::NetworkInterface> : util::ParseNothing {
    template <typename FormatContext>
    auto format(const osapi::info::NetworkInterface& n, FormatContext& ctx) const
        -> decltype(ctx.out())
    {
        // The placeholders of mac and ipList are unquoted because their formatters bring their own
        // quotes and brackets.
        return fmt::format_to(
            ctx.out(),
            R"~({{"name": "{}", "alias": "{}", "description": "{}", "speedBitsPerSecond": {}, "mac": {}, "ipList": {}, "hasIo": {}, "io": {}}})~",
            n.name, n.alias, n.description, n.speedBitsPerSecond, n.mac, n.ipList, n.hasIo, n.io);
    }
};
