#pragma once

#include <osapi/Bytes.h>
#include <util/ParseNothing.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>

namespace osmetrics {

/// What one worker process measures about itself; all zero when nothing was read. The CPU
/// time only grows while the same process lives, so it doubles as the worker's keep-alive
/// token in the aggregator.
struct WorkerCoreProcessMetrics {
    std::chrono::nanoseconds cpuTimeTotal{0};
    osapi::Bytes workingSetSize{0};
    std::uint64_t pageFaults = 0;

    WorkerCoreProcessMetrics& operator+=(const WorkerCoreProcessMetrics& other) noexcept
    {
        cpuTimeTotal += other.cpuTimeTotal;
        workingSetSize += other.workingSetSize;
        pageFaults += other.pageFaults;
        return *this;
    }

    friend bool operator==(const WorkerCoreProcessMetrics&,
                           const WorkerCoreProcessMetrics&) noexcept = default;

    /// The worker's envelope travels to the companion in a boost binary archive.
    template <typename Archive>
    void serialize(Archive& archive, unsigned int /*version*/)
    {
        std::int64_t cpu = cpuTimeTotal.count();
        archive& cpu;
        archive& workingSetSize.get();
        archive& pageFaults;
        cpuTimeTotal = std::chrono::nanoseconds(cpu);
    }
};

} // namespace osmetrics

template <>
struct fmt::formatter<osmetrics::WorkerCoreProcessMetrics> : util::ParseNothing {
    template <typename FormatContext>
    auto format(const osmetrics::WorkerCoreProcessMetrics& m, FormatContext& ctx) const
        -> decltype(ctx.out())
    {
        return fmt::format_to(
            ctx.out(), R"~({{"cpuTimeTotal": "{}", "workingSetSize": {}, "pageFaults": {}}})~",
            m.cpuTimeTotal, m.workingSetSize, m.pageFaults);
    }
};
