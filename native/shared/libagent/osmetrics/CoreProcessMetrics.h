#pragma once

#include <osapi/Bytes.h>
#include <util/ParseNothing.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace osmetrics {

/// The monitored process together with its workers. CPU percentages are shares of all
/// logical cores of the host (100: every core busy).
struct CoreProcessMetrics {
    struct Aggregated {
        float cpuUsagePercentage = 0;
        /// Growth of own plus all workers' (living and gone) cumulative CPU time since the
        /// previous measurement; never negative.
        std::chrono::nanoseconds cpuTimeTotalDelta{0};
        std::uint32_t processCountWorker = 0;
        /// Own resident set plus that of the active workers.
        osapi::Bytes workingSetSize{0};
        /// Own major page faults plus the cumulative ones of all workers ever seen.
        std::uint64_t pageFaults = 0;
    };

    struct PerProcess {
        std::int32_t pid = 0;
        float cpuUsagePercentage = 0;
        osapi::Bytes workingSetSize{0};
        std::uint64_t pageFaults = 0;
    };

    Aggregated aggregated;
    /// Empty unless worker aggregation produced a result; then the process itself first,
    /// then one entry per active worker.
    std::vector<PerProcess> perProcess;
};

} // namespace osmetrics

template <>
struct fmt::formatter<osmetrics::CoreProcessMetrics::Aggregated> : util::ParseNothing {
    template <typename FormatContext>
    auto format(const osmetrics::CoreProcessMetrics::Aggregated& a, FormatContext& ctx) const
        -> decltype(ctx.out())
    {
        return fmt::format_to(
            ctx.out(),
            R"~({{"cpuUsagePercentage": {}, "cpuTimeTotalDelta": "{}", "processCountWorker": {}, "workingSetSize": {}, "pageFaults": {}}})~",
            a.cpuUsagePercentage, a.cpuTimeTotalDelta, a.processCountWorker, a.workingSetSize,
            a.pageFaults);
    }
};

template <>
struct fmt::formatter<osmetrics::CoreProcessMetrics::PerProcess> : util::ParseNothing {
    template <typename FormatContext>
    auto format(const osmetrics::CoreProcessMetrics::PerProcess& p, FormatContext& ctx) const
        -> decltype(ctx.out())
    {
        return fmt::format_to(
            ctx.out(),
            R"~({{"pid": {}, "cpuUsagePercentage": {}, "workingSetSize": {}, "pageFaults": {}}})~",
            p.pid, p.cpuUsagePercentage, p.workingSetSize, p.pageFaults);
    }
};

template <>
struct fmt::formatter<osmetrics::CoreProcessMetrics> : util::ParseNothing {
    template <typename FormatContext>
    auto format(const osmetrics::CoreProcessMetrics& m, FormatContext& ctx) const
        -> decltype(ctx.out())
    {
        auto out =
            fmt::format_to(ctx.out(), R"~({{"aggregated": {}, "perProcess": [)~", m.aggregated);
        const char* separator = "";
        for (const auto& entry : m.perProcess) {
            out = fmt::format_to(out, "{}{}", separator, entry);
            separator = ", ";
        }
        return fmt::format_to(out, "]}}");
    }
};
