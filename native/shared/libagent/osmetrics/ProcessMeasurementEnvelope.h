#pragma once

#include <osmetrics/Measurement.h>
#include <osmetrics/WorkerCoreProcessMetrics.h>

#include <basics/serializer/Serializer.h>
#include <util/IClockProvider.h>
#include <util/IClockProviderSerialization.h>

#include <fmt/format.h>

#include <cstdint>
#include <string_view>

namespace osmetrics {

/// A measurement with the id of the process that took it: how a worker hands its own record to
/// the companion. In a boost binary archive: the time point object (signed 64-bit nanoseconds),
/// the record object, then the process id as 4 bytes.
template <typename TimePoint, typename Metrics>
struct ProcessMeasurementEnvelope : Measurement<TimePoint, Metrics> {
    std::uint32_t pid = 0;

    template <typename Archive>
    void serialize(Archive& archive, unsigned int /*version*/)
    {
        archive& this->timePoint;
        archive& this->metrics;
        archive& pid;
    }
};

/// The worker's envelope, stamped with cluster time.
using WorkerMeasurementEnvelope =
    ProcessMeasurementEnvelope<util::IClockProvider::time_point, WorkerCoreProcessMetrics>;

} // namespace osmetrics

template <>
struct basics::serializer::ItemTypeName<osmetrics::WorkerMeasurementEnvelope> {
    static constexpr std::string_view value =
        "osmetrics::ProcessMeasurementEnvelope<std::chrono::time_point<util::IClockProvider>, "
        "osmetrics::WorkerCoreProcessMetrics>";
};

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
