#pragma once

// What the system providers (core process, host, disk, network interface, container) share:
// reading the supplier's newest measurement and their fixed tables of metrics.

#include <agent/vornv2/Provider.h>
#include <osmetrics/IMeasurementSupplier.h>
#include <vornv2/Metadata.h>
#include <vornv2/Metric.h>
#include <vornv2/Type.h>

#include <fmt/format.h>
#include <gsl/gsl.h>
#include <util/IClockProvider.h>
#include <util/Log.h>
#include <util/Result.h>

#include <exception>
#include <memory>
#include <string_view>

namespace agent {
class IAgentModule;
} // namespace agent

namespace vornv2 {
class VornV2Options;
} // namespace vornv2

namespace agent::vornv2::providers {

/// The debug categories of debugLogVornV2CoreMetricsNative beside the resource one.
inline constexpr std::int32_t DEBUG_MEASUREMENT = 1;
inline constexpr std::int32_t DEBUG_PROCESS = 4;
inline constexpr std::int32_t DEBUG_HOST_CPU = 16;
inline constexpr std::int32_t DEBUG_HOST_LOAD = 32;
inline constexpr std::int32_t DEBUG_MEMORY = 64;
inline constexpr std::int32_t DEBUG_DISKS = 128;
inline constexpr std::int32_t DEBUG_NICS = 256;
inline constexpr std::int32_t DEBUG_CONTAINER = 512;

/// Writes a debug line to the log when it is not null (debugLogFor's answer).
template <typename... Args>
void debugLine(util::Log* log, fmt::format_string<Args...> format, Args&&... args)
{
    if (log != nullptr) {
        util::Log::logFormatted(log, util::Log::LEVEL_DEBUG, format, std::forward<Args>(args)...);
    }
}

/// One row of a provider's fixed metric table: what the metric is built from and what its
/// metadata line says.
struct MetricRow {
    std::string_view key;
    ::vornv2::Type type;
    std::string_view unit;
    std::string_view displayName = {};
    std::string_view description = {};
};

/// The host's physical memory in bytes as the agent's OS interface reads it once; 0 or less
/// when it could not be read.
std::int64_t totalPhysicalMemoryOf(IAgentModule& agent);

/// A dimensionless non-billable metric of the row.
::vornv2::Metric buildMetric(util::Log* log, const std::shared_ptr<::vornv2::VornV2Options>& options,
                             const MetricRow& row);
/// The metadata line of the row's metric (key and type from the metadata given).
void appendMetadata(Provider::LineOutput out, ::vornv2::Metadata metadata, const MetricRow& row);

/// The reading steps before a system provider writes: the supplier's ring, its newest entry,
/// an entry without time point skipped (the line written once per run of them), its time point
/// in cluster time. A std::exception from any step, or from the writing, ends the sampling with
/// the provider's failure text; what was added before stays.
class NewestMeasurement {
public:
    /// gsl::fail_fast when the agent has no cluster clock or no measurement supplier.
    explicit NewestMeasurement(IAgentModule& agent);

    osmetrics::IMeasurementSupplier& supplier() const noexcept { return *m_supplier; }

    /// kind: the measurement's word in the missing/recovered lines ("process", "host", ...);
    /// failureWord: "" for the common failure text, "disk " or "nic ". write(metrics, t)
    /// returns the result of the sampling.
    template <typename Ring, typename Write>
    util::Result sample(std::string_view function, std::string_view kind,
                        std::string_view failureWord, util::Log* measurementDebug,
                        std::shared_ptr<const Ring> (osmetrics::IMeasurementSupplier::*fetch)(),
                        Write&& write)
    {
        try {
            const std::shared_ptr<const Ring> ring = ((*m_supplier).*fetch)();
            if (ring == nullptr) {
                return util::Result(fmt::format("{}: No metrics yet available!", function));
            }
            if (ring->count == 0) {
                return util::Result(
                    fmt::format("{}: Error occurred while measuring metrics!", function));
            }
            const auto& newest = ring->entries[ring->newestIndex];
            if (newest.timePoint.time_since_epoch().count() == 0) {
                if (!m_missing) {
                    debugLine(measurementDebug,
                              "{}: No or invalid {} measurement received (maybe got disabled?)",
                              function, kind);
                    m_missing = true;
                }
                return {};
            }
            if (m_missing) {
                debugLine(measurementDebug, "{}: Receiving {} measurements has recovered",
                          function, kind);
                m_missing = false;
            }
            // Throws until the agent knows cluster time: nothing is booked for this sampling.
            const ::vornv2::Metric::TimePoint t = m_clock->interpolate(newest.timePoint);
            return write(newest.metrics, t);
        } catch (const std::exception& e) {
            return util::Result(fmt::format(
                "{}: Sending {}metrics failed: {}. Discarding complete sampling frame!", function,
                failureWord, e.what()));
        }
    }

    bool measurementMissing() const noexcept { return m_missing; }

private:
    gsl::not_null<util::IClockProvider*> m_clock;
    gsl::not_null<std::shared_ptr<osmetrics::IMeasurementSupplier>> m_supplier;
    bool m_missing = false;
};

} // namespace agent::vornv2::providers
