#pragma once

#include <osmetrics/Measurement.h>
#include <osmetrics/WorkerCoreProcessMetrics.h>

#include <util/IClockProvider.h>

#include <fmt/format.h>

#include <cstdint>

namespace osmetrics {

/// A measurement with the id of the process that took it: how a worker hands its own record to
/// the companion. In a boost binary archive: the time point as signed 64-bit nanoseconds, the
/// record, then the process id as 4 bytes.
template <typename TimePoint, typename Metrics>
struct ProcessMeasurementEnvelope : Measurement<TimePoint, Metrics> {
    std::uint32_t pid = 0;

    template <typename Archive>
    void serialize(Archive& archive, unsigned int /*version*/)
    {
        std::int64_t nanos = this->timePoint.time_since_epoch().count();
        archive& nanos;
        archive& this->metrics;
        archive& pid;
        this->timePoint = TimePoint(typename TimePoint::duration(nanos));
    }
};

/// The worker's envelope, stamped with cluster time.
using WorkerMeasurementEnvelope =
    ProcessMeasurementEnvelope<util::IClockProvider::time_point, WorkerCoreProcessMetrics>;

} // namespace osmetrics

/// {pid: <pid>, <the measurement>}
template <typename TimePoint, typename Metrics>
struct fmt::formatter<osmetrics::ProcessMeasurementEnvelope<TimePoint, Metrics>>
    : fmt::formatter<osmetrics::Measurement<TimePoint, Metrics>> {
    template <typename FormatContext>
    auto format(const osmetrics::ProcessMeasurementEnvelope<TimePoint, Metrics>& envelope,
                FormatContext& ctx) const -> decltype(ctx.out())
    {
        return fmt::format_to(
            ctx.out(), "{{pid: {}, {}}}", envelope.pid,
            static_cast<const osmetrics::Measurement<TimePoint, Metrics>&>(envelope));
    }
};
