#pragma once

// Reports the CPU and memory figures of the container the process runs in: every six base
// periods of the periodic message centre it takes the newest container measurement, computes
// per-minute CPU figures against a reference measurement and returns one
// ContainerMetricsReportBulk. The container is named (the report's dimension) once in init,
// from the first source that knows it: Cloud Foundry's application name, a serverless item,
// or for Kubernetes container.conf, the cluster's API server and the AEM service; else the
// container id.

#include <agent/communication/Message.h>
#include <agent/module/ContainerPlatformQueries.h>
#include <agent/module/OsMeasurementConsumerModule.h>
#include <osmetrics/DetectNextMeasurement.h>

#include <osapi/IClock.h>
#include <util/EnumFormatter.h>
#include <util/RuntimeProperty.h>

#include <protocols/global/Enumerations.pb-c.h>
#include <protocols/messages/metrics/ContainerMetricsReportBulk.pb-c.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace agent::communication {
class MessageAllocator;
} // namespace agent::communication

namespace util {
class IClockProvider;
} // namespace util

namespace agent::module {

/// Where a sampling time lies against the interval expected after the reference.
enum class IntervalStatus : std::uint8_t { early = 0, ok = 1, late = 2 };

class ContainerMetricsModule final : public OsMeasurementConsumerModule {
public:
    using Report = Protocols__Messages__Metrics__ContainerMetricsReportBulk;
    using ReportMessage =
        communication::Message<Report,
                               protocols__messages__metrics__container_metrics_report_bulk__init>;
    using Measurement = osmetrics::MeasurementOf<osmetrics::ContainerMetrics>;

    /// gsl::fail_fast for a null supplier. The platform queries default to the process's.
    explicit ContainerMetricsModule(
        SupplierPointer supplier, ContainerPlatformQueries queries = getContainerPlatformQueries());
    ~ContainerMetricsModule() override;

    using OsMeasurementConsumerModule::init;

    /// The periodic event's handler: a new report from the allocator, or null when nothing is
    /// to be sent. OutOfMessageBuffersException when the allocator runs out (nothing stays
    /// allocated then).
    Report* measure(communication::MessageAllocator& allocator);
    /// The report of the ring's newest measurement; null for an empty ring.
    Report* compose(communication::MessageAllocator& allocator,
                    const osmetrics::ContainerMeasurements& ring);
    IntervalStatus checkInterval(osapi::IClock::time_point actual) const;

    /// The container's name as reported; empty before init.
    const std::string& getDimension() const noexcept { return m_dimension; }
    std::uint64_t getEntityId() const noexcept { return m_entityId; }

protected:
    void init() override;
    /// Ends a Kubernetes query that init may still be running.
    void onShutdown() override;

private:
    ContainerPlatformQueries m_queries;
    std::uint64_t m_entityId = 0;
    std::string m_dimension;
    Protocols__Global__CONTAINERORCHESTRATIONTYPE m_orchestrationType =
        PROTOCOLS__GLOBAL__CONTAINER__ORCHESTRATION__TYPE__CONTAINER_ORCHESTRATION_TYPE_NONE;
    std::uint64_t m_intervalMs = 0;
    std::optional<Measurement> m_reference;
    std::atomic_bool m_stop{false};
    util::RuntimeBooleanProperty m_copySent;
    util::IClockProvider* m_clockProvider = nullptr;
    osapi::IClock* m_timeProvider = nullptr;
};

} // namespace agent::module

template <>
struct util::EnumNames<agent::module::IntervalStatus> {
    static constexpr std::string_view NAME = "IntervalStatus";
    static const char* shortName(agent::module::IntervalStatus value) noexcept
    {
        switch (value) {
        case agent::module::IntervalStatus::early:
            return "early";
        case agent::module::IntervalStatus::ok:
            return "ok";
        case agent::module::IntervalStatus::late:
            return "late";
        }
        return nullptr;
    }
};

template <>
struct fmt::formatter<agent::module::IntervalStatus>
    : util::EnumFormatter<agent::module::IntervalStatus> {
};
