/*
 * Builds a map of the machine's active network interfaces, keyed by name, in stages that share
 * that one map. getifaddrs supplies the IP addresses, ioctl requests add the hardware address, and
 * sysfs files add link speed and byte counters. Filter passes then erase entries by rule,
 * optionally by zero speed, and by invalid MAC. The order matters: the sysfs stage visits just the
 * names already collected, and the filters judge fields filled before them. A failing collector
 * ends the query, while a failing sysfs read is logged and skipped.
 */
#include <osapi/Info.h>

#include <osapi/FileReader.h>
#include <util/Log.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace osapi {

namespace {

using InterfaceMap = std::map<std::string, info::NetworkInterface>;

// The text is an argument to "{}" and not the format itself, so braces in an interface name or
// error text are printed as they are.
void debugLine(util::Log* log, const std::string& line)
{
    if (util::Log::isLoggable(log, util::Log::LEVEL_DEBUG)) {
        util::Log::logFormatted(log, util::Log::LEVEL_DEBUG, "{}", line);
    }
}

// Both collectors apply this test, so an interface that is down or a loopback gets no entry from
// either.
bool isUpAndNotLoopback(unsigned int flags)
{
    return (flags & IFF_UP) != 0 && (flags & IFF_LOOPBACK) == 0;
}

// Finds or creates the entry and sets only text fields that are still empty, so a second address
// of the same interface lands in the same entry.
info::NetworkInterface& entryOf(InterfaceMap& out, const std::string& name)
{
    info::NetworkInterface& entry = out[name];
    for (std::string* field : {&entry.name, &entry.alias, &entry.description}) {
        if (field->empty()) {
            *field = name;
        }
    }
    return entry;
}

util::Result collectAddresses(InterfaceMap& out)
{
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return util::Result::fromErrno("Failed to update network interfaces IP addresses!");
    }
    // getifaddrs yields one node per address, so an interface with an IPv4 and an IPv6 address
    // turns up more than once and its ipList grows each time. ifa_addr may be null and has to be
    // tested before sa_family is read.
    for (const struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_name == nullptr || it->ifa_name[0] == '\0' || it->ifa_addr == nullptr ||
            !isUpAndNotLoopback(it->ifa_flags)) {
            continue;
        }
        const int family = it->ifa_addr->sa_family;
        if (family == AF_INET) {
            std::uint32_t v4 = 0;
            std::memcpy(&v4, &reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr, 4);
            entryOf(out, it->ifa_name).ipList.emplace_back(v4);
        } else if (family == AF_INET6) {
            info::IpAddress::V6 v6{};
            std::memcpy(v6.data(), &reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr,
                        v6.size());
            entryOf(out, it->ifa_name).ipList.emplace_back(v6);
        }
    }
    ::freeifaddrs(list);
    return {};
}

/// Flags and hardware addresses through interface-control requests.
util::Result networkCollectIoctl(InterfaceMap& out, util::Log* log)
{
    // The socket carries no traffic; it only gives the ioctl requests a descriptor to work on.
    // Both returns after the check below close it.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return util::Result::fromErrno(
            "networkCollectIoctl: Failed to open AF_INET socket for ioctl");
    }
    std::array<struct ifreq, 64> requests{};
    struct ifconf configuration {};
    // SIOCGIFCONF reads ifc_len as the buffer size and overwrites it with the number of bytes
    // filled, hence the division into count below. With 40-byte records, a returned length of 120
    // means 3 interfaces.
    configuration.ifc_len = static_cast<int>(sizeof(requests));
    configuration.ifc_req = requests.data();
    if (::ioctl(fd, SIOCGIFCONF, &configuration) != 0) {
        util::Result error = util::Result::fromErrno(
            "networkCollectIoctl: Failed to read configurations of network interfaces via ioctl!");
        ::close(fd);
        return error;
    }
    const std::size_t count =
        static_cast<std::size_t>(configuration.ifc_len) / sizeof(struct ifreq);
    for (std::size_t i = 0; i < count && i < requests.size(); ++i) {
        // The requests below reuse this copy: ifr_name stays as input, while flags and hardware
        // address share one union, so the flags must be evaluated before SIOCGIFHWADDR overwrites
        // them.
        struct ifreq request = requests[i];
        request.ifr_name[IFNAMSIZ - 1] = '\0';
        const std::string name = request.ifr_name;
        if (name.empty()) {
            continue;
        }
        if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
            debugLine(log,
                      util::Result::fromErrno("networkCollectIoctl: Ignoring network interface '" +
                                              name + "' due to failure reading interface flags")
                          .toString());
            continue;
        }
        // ifr_flags is a signed short; going through unsigned short keeps a set top bit from
        // spreading into the upper bits of the unsigned int.
        if (!isUpAndNotLoopback(static_cast<unsigned short>(request.ifr_flags))) {
            continue;
        }
        info::NetworkInterface& entry = out[name];
        entry.name = name;
        entry.alias = name;
        entry.description = name;
        if (::ioctl(fd, SIOCGIFHWADDR, &request) != 0) {
            debugLine(log,
                      util::Result::fromErrno("networkCollectIoctl: Ignoring network interface '" +
                                              name + "' due to failure reading hardware address")
                          .toString());
            // The entry made above stays in the map with its mac unchanged, so the MAC filter in
            // systemNetworkInterfaces decides about it.
            continue;
        }
        std::memcpy(entry.mac.bytes.data(), request.ifr_hwaddr.sa_data, entry.mac.bytes.size());
    }
    ::close(fd);
    return {};
}

/// strtoll's reading: leading blanks and a sign, up to the first non-digit, 0 without digits.
long long numberOf(const std::string& text)
{
    return std::strtoll(text.c_str(), nullptr, 10);
}

// Reads three sysfs files of one interface, each on its own: a failure is logged, leaves the
// matching field as it was, and the next file is still tried. sysRoot must end in a slash because
// the path is joined without one.
void readSpeedAndCounters(info::NetworkInterface& entry, std::string_view sysRoot, util::Log* log)
{
    FileReader reader(std::string(sysRoot) + "class/net/" + entry.name + "/");
    const auto read = [&reader](const char* file, std::string& text) {
        if (util::Result result = reader.openRelative(file); !result.isSuccess()) {
            return result;
        }
        return reader.readString(text);
    };
    std::string text;
    if (util::Result result = read("speed", text); !result.isSuccess()) {
        debugLine(log,
                  "networkCollectIoctl: Failed to determine link speed of network interface '" +
                      entry.name + "': " + result.toString());
    } else if (const long long megabits = numberOf(text); megabits < 1) {
        debugLine(log, "networkCollectIoctl: Raw link speed value (" + text +
                           ") of network interface '" + entry.name + "' is invalid");
    } else {
        // The file gives megabits per second: "1000" becomes 1,000,000,000. A value below 1, such
        // as "-1", took the branch above, so the cast to unsigned can't turn it into a huge speed.
        entry.speedBitsPerSecond = static_cast<std::uint64_t>(megabits) * 1000000U;
    }
    if (util::Result result = read("statistics/rx_bytes", text); !result.isSuccess()) {
        debugLine(log, "networkCollectIoctl: Failed to determine I/O RX of network interface '" +
                           entry.name + "': " + result.toString());
    } else {
        entry.io.bytesRead = Bytes(static_cast<long>(numberOf(text)));
    }
    if (util::Result result = read("statistics/tx_bytes", text); !result.isSuccess()) {
        debugLine(log, "networkCollectIoctl: Failed to determine I/O TX of network interface '" +
                           entry.name + "': " + result.toString());
    } else {
        entry.io.bytesWritten = Bytes(static_cast<long>(numberOf(text)));
    }
    entry.hasIo = entry.io.bytesRead.get() != 0 || entry.io.bytesWritten.get() != 0;
}

template <typename Predicate>
void removeIf(InterfaceMap& out, util::Log* log, const char* reason, Predicate&& remove)
{
    // erase invalidates the iterator it is given, so the loop goes on from the one it returns; the
    // message is built first, while the key still exists. fmt::runtime is needed because reason
    // isn't a compile-time constant.
    for (auto it = out.begin(); it != out.end();) {
        if (remove(it->second)) {
            debugLine(log, fmt::format(fmt::runtime(reason), it->first));
            it = out.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace

util::Result Info::systemNetworkInterfaces(const FilterRules& rules, bool removeZeroSpeed,
                                           std::map<std::string, info::NetworkInterface>& out) const
{
    out.clear();
    util::Log* log = debugLog(debugbits::NETWORK);
    if (util::Result result = collectAddresses(out); !result.isSuccess()) {
        return result;
    }
    // A failure here returns with the entries of collectAddresses still in out, so the map is
    // complete only on success.
    if (util::Result result = networkCollectIoctl(out, log); !result.isSuccess()) {
        return result;
    }
    for (auto& [name, entry] : out) {
        readSpeedAndCounters(entry, getSysRoot(), log);
    }
    // The filters only erase, so their order doesn't change what remains, just which reason is
    // logged for an entry that fails several.
    removeIf(
        out, log,
        "networkFilterRemoveEntriesWithFilterRules: Network interface '{}' filtered by "
        "filterRules",
        [&rules](const info::NetworkInterface& e) { return rules.isNicFiltered(e.name.c_str()); });
    if (removeZeroSpeed) {
        removeIf(out, log,
                 "networkFilterRemoveEntriesWithInvalidSpeed: Network interface '{}' filtered "
                 "because speed is 0",
                 [](const info::NetworkInterface& e) { return e.speedBitsPerSecond == 0; });
    }
    removeIf(out, log,
             "networkFilterRemoveEntriesWithInvalidAddress: Network interface '{}' filtered "
             "because MAC is invalid",
             [](const info::NetworkInterface& e) { return !e.mac.isValid(); });
    return {};
}

} // namespace osapi
