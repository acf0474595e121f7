#pragma once

#include <osmetrics/Expected.h>

#include <osapi/info/CoreCount.h>
#include <osapi/info/CpuUsagePercent.h>
#include <osapi/info/CpuUsageTimePoint.h>
#include <osapi/info/DiskSet.h>
#include <osapi/info/LoadAverage.h>
#include <osapi/info/MemoryUsage.h>
#include <osapi/info/NetworkInterface.h>
#include <osapi/info/Uptime.h>
#include <util/ParseNothing.h>

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>

namespace osmetrics {

/// The host's CPU usage of one sample.
struct HostCpuUsage {
    /// The cumulative tick counters of this sample.
    osapi::info::CpuUsageTimePoint absolute;
    /// The shares between the previous and this sample, with guest time folded into user and
    /// interrupt time into system (irq and guest are 0).
    osapi::info::CpuUsagePercent percentage;
};

/// Major page faults of the host; all bits set means not read.
struct HostPageFaults {
    static constexpr std::uint64_t INVALID = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t count = INVALID;
    bool isValid() const noexcept { return count != INVALID; }
};

struct HostMemory {
    std::optional<osapi::info::MemoryUsage> physical;
    std::optional<osapi::info::MemoryUsage> swap;
    HostPageFaults pageFaults;
};

/// One reading of the host; each kind holds its value or the text of the error that kept it
/// from being read.
struct HostMetrics {
    using CpuUsage = HostCpuUsage;
    using Memory = HostMemory;
    using NetworkInterfaces = std::map<std::string, osapi::info::NetworkInterface>;

    Expected<osapi::info::CoreCount> coreCount;
    Expected<osapi::info::LoadAverage> systemLoad;
    Expected<CpuUsage> cpuUsage;
    Expected<Memory> memory;
    /// By mount point.
    Expected<osapi::info::DiskSet> disks;
    Expected<NetworkInterfaces> networkInterfaces;
    /// Whole seconds since the host booted.
    Expected<osapi::info::Uptime> uptime;
};

} // namespace osmetrics

template <>
struct fmt::formatter<osmetrics::HostCpuUsage> : util::ParseNothing {
    template <typename FormatContext>
    auto format(const osmetrics::HostCpuUsage& c, FormatContext& ctx) const -> decltype(ctx.out())
    {
        return fmt::format_to(ctx.out(), R"~({{"absolute": {}, "percentage": {}}})~", c.absolute,
                              c.percentage);
    }
};

template <>
struct fmt::formatter<osmetrics::HostMemory> : util::ParseNothing {
    template <typename FormatContext>
    auto format(const osmetrics::HostMemory& m, FormatContext& ctx) const -> decltype(ctx.out())
    {
        auto out = fmt::format_to(ctx.out(), R"~({{"physical": )~");
        out = m.physical ? fmt::format_to(out, "{}", *m.physical) : fmt::format_to(out, "null");
        out = fmt::format_to(out, R"~(, "swap": )~");
        out = m.swap ? fmt::format_to(out, "{}", *m.swap) : fmt::format_to(out, "null");
        if (m.pageFaults.isValid()) {
            return fmt::format_to(out, R"~(, "pageFaults": {{"count": {}}}}})~",
                                  m.pageFaults.count);
        }
        return fmt::format_to(out, R"~(, "pageFaults": {{"isValid()": false}}}})~");
    }
};

template <>
struct fmt::formatter<osmetrics::HostMetrics::NetworkInterfaces> : util::ParseNothing {
    template <typename FormatContext>
    auto format(const osmetrics::HostMetrics::NetworkInterfaces& interfaces,
                FormatContext& ctx) const -> decltype(ctx.out())
    {
        auto out = fmt::format_to(ctx.out(), "{{");
        const char* separator = "";
        for (const auto& [name, nic] : interfaces) {
            out = fmt::format_to(out, "{}\"{}\": {}", separator, name, nic);
            separator = ", ";
        }
        return fmt::format_to(out, "}}");
    }
};

/// The uptime is left out of the text.
template <>
struct fmt::formatter<osmetrics::HostMetrics> : util::ParseNothing {
    template <typename FormatContext>
    auto format(const osmetrics::HostMetrics& m, FormatContext& ctx) const -> decltype(ctx.out())
    {
        using osmetrics::printExpected;
        return fmt::format_to(
            ctx.out(),
            R"~({{"coreCount": {}, "systemLoad": {}, "cpuUsage": {}, "memory": {}, "disks": {}, "networkInterfaces": {}}})~",
            printExpected(m.coreCount), printExpected(m.systemLoad), printExpected(m.cpuUsage),
            printExpected(m.memory), printExpected(m.disks), printExpected(m.networkInterfaces));
    }
};
