#pragma once

#include <osmetrics/HostMetrics.h>
#include <osmetrics/Logging.h>

#include <osapi/Mounts.h>
#include <osapi/info/CpuUsageTimePoint.h>
#include <osapi/info/KernelHasIdleTimeBug.h>
#include <util/EnumFormatter.h>
#include <util/RuntimeProperty.h>

#include <bitset>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

namespace osapi {
class Info;
} // namespace osapi

namespace util {
class Result;
class RuntimeConfig;
} // namespace util

namespace osmetrics {

/// Reads the host's core counts, load, CPU usage, memory, disks, network interfaces and
/// uptime. A failed reading becomes the error text of its field; a kind the OS layer reports
/// as unrecoverable is not asked again for the collector's lifetime (one warning).
class HostMetricsCollector {
public:
    enum class Metric : std::uint8_t {
        CoreCount = 0,
        SystemLoad = 1,
        CpuUsage = 2,
        Memory = 3,
        Disks = 4,
        NetworkInterfaces = 5,
        Uptime = 6,
        flags_size = 7,
    };

    /// Without a runtime configuration the switches keep their compiled defaults.
    HostMetricsCollector(DebugLogger logger, std::shared_ptr<osapi::Info> info,
                         std::shared_ptr<util::RuntimeConfig> runtimeConfig);

    HostMetrics snapshot();

    bool isDisabled(Metric kind) const;

private:
    template <typename T>
    void fail(Expected<T>& field, Metric kind, const util::Result& failure);
    void readCpuUsage(HostMetrics& metrics);
    void readMemory(HostMetrics& metrics);
    void readUptime(HostMetrics& metrics);

    DebugLogger m_logger;
    std::shared_ptr<osapi::Info> m_info;
    std::shared_ptr<util::RuntimeConfig> m_runtimeConfig;
    std::mutex m_mutex;
    util::RuntimeBooleanProperty m_ignoreZeroSpeed;
    osapi::MountsSettings m_diskSettings;
    std::bitset<static_cast<std::size_t>(Metric::flags_size)> m_disabled;
    osapi::info::CpuUsageTimePoint m_previousCpu;
    osapi::info::KernelHasIdleTimeBug m_kernelIdleTimeBug =
        osapi::info::KernelHasIdleTimeBug::unknown;
};

} // namespace osmetrics

template <>
struct util::EnumNames<osmetrics::HostMetricsCollector::Metric> {
    static constexpr std::string_view NAME = "Metric";
    static const char* shortName(osmetrics::HostMetricsCollector::Metric value) noexcept
    {
        using Metric = osmetrics::HostMetricsCollector::Metric;
        switch (value) {
        case Metric::CoreCount:
            return "CoreCount";
        case Metric::SystemLoad:
            return "SystemLoad";
        case Metric::CpuUsage:
            return "CpuUsage";
        case Metric::Memory:
            return "Memory";
        case Metric::Disks:
            return "Disks";
        case Metric::NetworkInterfaces:
            return "NetworkInterfaces";
        case Metric::Uptime:
            return "Uptime";
        case Metric::flags_size:
            return "flags_size";
        }
        return nullptr;
    }
};

template <>
struct fmt::formatter<osmetrics::HostMetricsCollector::Metric>
    : util::EnumFormatter<osmetrics::HostMetricsCollector::Metric> {
};
