#pragma once

#include <osmetrics/Expected.h>

#include <osapi/Bytes.h>
#include <osapi/info/ContainerCpuLimits.h>
#include <osapi/info/ContainerCpuShares.h>
#include <osapi/info/ContainerCpuStats.h>
#include <osapi/info/ContainerMemoryLimits.h>
#include <osapi/info/ContainerMemoryStats.h>
#include <util/ParseNothing.h>

#include <fmt/format.h>

#include <cstdint>

namespace osmetrics {

/// One reading of the container's control groups; each field holds its value or the text of
/// the error that kept it from being read. A default record (counts 0) means "no data".
struct ContainerMetrics {
    Expected<osapi::info::ContainerCpuStats> cpuStats;
    Expected<osapi::info::ContainerCpuLimits> cpuLimits;
    Expected<osapi::info::ContainerCpuShares> cpuShares;
    Expected<osapi::info::ContainerMemoryStats> memoryStats;
    Expected<osapi::info::ContainerMemoryLimits> memoryLimits;
    /// The host's logical core count.
    Expected<std::uint32_t> logicalCoreCount{0u};
    /// The host's total physical memory.
    Expected<osapi::Bytes> totalPhysicalSystemMemory{osapi::Bytes(0)};
};

} // namespace osmetrics

template <>
struct fmt::formatter<osmetrics::ContainerMetrics> : util::ParseNothing {
    template <typename FormatContext>
    auto format(const osmetrics::ContainerMetrics& m, FormatContext& ctx) const
        -> decltype(ctx.out())
    {
        using osmetrics::printExpected;
        return fmt::format_to(
            ctx.out(),
            R"~({{"cpuStats": {}, "cpuLimits": {}, "cpuShares": {}, "memoryStats": {}, "memoryLimits": {}, "logicalCoreCount": {}, "totalPhysicalSystemMemory": {}}})~",
            printExpected(m.cpuStats), printExpected(m.cpuLimits), printExpected(m.cpuShares),
            printExpected(m.memoryStats), printExpected(m.memoryLimits),
            printExpected(m.logicalCoreCount), printExpected(m.totalPhysicalSystemMemory));
    }
};
