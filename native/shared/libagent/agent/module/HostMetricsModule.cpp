#include <agent/module/HostMetricsModule.h>

#include <agent/IAgentModule.h>
#include <agent/TimeseriesId.h>
#include <agent/metrics/AggregationType.h>
#include <agent/metrics/DeriveEntityId.h>
#include <agent/metrics/DimensionMap.h>

#include <util/RuntimeConfig.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <exception>

namespace agent::module {

namespace {

constexpr const char* HOST_INIT = "agent::module::HostMetricsModule::init";
constexpr const char* HOST_MEASURE = "agent::module::HostMetricsModule::measure";
constexpr const char* HOST_BOOK = "agent::module::HostMetricsModule::book";

using HostSeriesId = TimeseriesId;

/// Physical or swap memory, as the "Metric dropped" lines print it.
struct HostMemoryText {
    const std::optional<osapi::info::MemoryUsage>& memory;
};

} // namespace

} // namespace agent::module

template <>
struct fmt::formatter<agent::module::HostMemoryText> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const agent::module::HostMemoryText& p, FormatContext& ctx) const
        -> decltype(ctx.out())
    {
        if (!p.memory) {
            return fmt::format_to(ctx.out(), "{{\"isValid()\": {}}}", false);
        }
        return fmt::format_to(
            ctx.out(),
            "{{\"total()\": \"{}\", \"free()\": \"{}\", \"reclaimable()\": \"{}\", "
            "\"available()\": \"{}\"}}",
            p.memory->total().get(), p.memory->free().get(), p.memory->reclaimable().get(),
            p.memory->available().get());
    }
};

namespace agent::module {

HostMetricsModule::HostMetricsModule(SupplierPointer supplier)
    : OsMeasurementConsumerModule(std::move(supplier))
{
}

HostMetricsModule::~HostMetricsModule() = default;

void HostMetricsModule::init()
{
    if (!checkCapabilityAtInit(AgentCapability::Metrics_System_Basic, HOST_INIT,
                               "AgentCapability::Metrics_System_Basic")) {
        return;
    }
    const osmetrics::CollectingMode mode = supplier().getCollectingMode();
    if (mode != osmetrics::CollectingMode::All) {
        logInfo("{}: No metrics are sent due to {:l}!", HOST_INIT, mode);
        return;
    }
    m_sendWhenInContainer = agent()->getRuntimeConfig().registerBoolean(
        "optionSendStandaloneHostMetricsWhenRunningInContainerNative", true);
    m_entityId = agent()->getOsiId();
    logInfo("{}: Start sending metrics based on {:l} for monitored entity ID HOST-{:X}", HOST_INIT,
            mode, m_entityId);
    startTimeseries(m_dispatcher,
                    [this](metrics::IMetricsDispatcher& dispatcher, osapi::IClock::time_point t) {
                        return measure(dispatcher, t);
                    });
}

std::optional<osapi::IClock::time_point>
HostMetricsModule::measure(metrics::IMetricsDispatcher& dispatcher, osapi::IClock::time_point t)
{
    if (!checkCapabilityAtMeasure(AgentCapability::Metrics_System_Basic, HOST_MEASURE,
                                  "AgentCapability::Metrics_System_Basic")) {
        return std::nullopt;
    }
    if (agent()->isRunningInContainer() && !m_sendWhenInContainer.get()) {
        return std::nullopt;
    }
    std::optional<Measurement> next = osmetrics::detectNextMeasurement<osmetrics::HostMetrics>(
        debugLogger().getLog(), getName(),
        std::chrono::milliseconds(dispatcher.getSamplingInterval()), t,
        [this] { return supplier().getHostMeasurements(); }, m_lastBooked);
    if (!next) {
        return std::nullopt;
    }
    book(dispatcher, *next);
    const osapi::IClock::time_point booked = next->timePoint;
    m_lastBooked = std::move(next);
    return booked;
}

void HostMetricsModule::book(metrics::IMetricsDispatcher& dispatcher,
                             const Measurement& measurement)
{
    const auto t = measurement.timePoint;
    const osmetrics::HostMetrics& m = measurement.metrics;
    const osmetrics::DebugLogger& debug = debugLogger();
    const auto average = [this](std::int64_t id) {
        return seriesOf(id, m_entityId, metrics::AggregationType::AVERAGE);
    };
    const auto withDimension = [&](std::int64_t id, metrics::DimensionKeyType key,
                                   std::uint64_t dimension) {
        metrics::TimeSeriesObject::Options series = average(id);
        series.dimensions.add(key, dimension);
        return series;
    };
    try {
        if (!m.coreCount) {
            osmetrics::debugLine(debug, "{}: Metric dropped - error reading 'coreCount': {}",
                                 HOST_BOOK, m.coreCount.error());
        }

        if (m.systemLoad) {
            bookValue(dispatcher, average(HostSeriesId::HOST_PERFORMANCE_CPU_LOAD), t,
                      m.systemLoad->loadTime1min);
            bookValue(dispatcher, average(HostSeriesId::HOST_PERFORMANCE_CPU_LOAD_UNIX_5), t,
                      m.systemLoad->loadTime5min);
            bookValue(dispatcher, average(HostSeriesId::HOST_PERFORMANCE_CPU_LOAD_UNIX_15), t,
                      m.systemLoad->loadTime15min);
        } else {
            osmetrics::debugLine(debug, "{}: Metric dropped - error reading 'systemLoad': {}",
                                 HOST_BOOK, m.systemLoad.error());
        }

        if (!m.cpuUsage) {
            osmetrics::debugLine(debug, "{}: Metric dropped - error reading 'cpuUsage': {}",
                                 HOST_BOOK, m.cpuUsage.error());
        } else if (const osapi::info::CpuUsagePercent& p = m.cpuUsage->percentage; p.isValid()) {
            bookValue(dispatcher, average(HostSeriesId::HOST_PERFORMANCE_CPU_USER), t, p.user);
            bookValue(dispatcher, average(HostSeriesId::HOST_PERFORMANCE_CPU_SYSTEM), t, p.system);
            bookValue(dispatcher, average(HostSeriesId::HOST_PERFORMANCE_CPU_IDLE), t, p.idle);
            bookValue(dispatcher, average(HostSeriesId::HOST_PERFORMANCE_CPU_IO_WAIT), t, p.wait);
            bookValue(dispatcher, average(HostSeriesId::HOST_PERFORMANCE_CPU_STEAL), t, p.steal);
            bookValue(dispatcher, average(HostSeriesId::HOST_PERFORMANCE_CPU_OTHER), t,
                      static_cast<double>(p.irq + p.guest));
        } else {
            osmetrics::debugLine(debug, "{}: Metric dropped - invalid 'cpuUsage.percentage': {}",
                                 HOST_BOOK, p);
        }

        if (m.memory) {
            const osmetrics::HostMemory& memory = *m.memory;
            if (memory.physical) {
                const double total = static_cast<double>(memory.physical->total().get());
                const double available = static_cast<double>(memory.physical->available().get());
                bookValue(dispatcher, average(HostSeriesId::HOST_PERFORMANCE_MEM_USED), t,
                          total - available);
                bookValue(dispatcher, average(HostSeriesId::HOST_PERFORMANCE_MEM_AVAILABLE), t,
                          available);
                bookValue(dispatcher, average(HostSeriesId::HOST_PERFORMANCE_MEM_BUFFERS), t,
                          static_cast<double>(memory.physical->reclaimable().get()));
                if (totalPhysicalMemory() > 0) {
                    bookValue(dispatcher,
                              average(HostSeriesId::HOST_PERFORMANCE_MEM_PERCENTAGE_AVAILABLE), t,
                              available * 100.0 / static_cast<double>(totalPhysicalMemory()));
                }
            } else {
                osmetrics::debugLine(debug, "{}: Metric dropped - invalid 'memory.physical': {}",
                                     HOST_BOOK, HostMemoryText{memory.physical});
            }
            if (memory.swap) {
                const double available = static_cast<double>(memory.swap->available().get());
                bookValue(dispatcher, average(HostSeriesId::HOST_PERFORMANCE_SWAP_USED), t,
                          static_cast<double>(memory.swap->total().get()) - available);
                bookValue(dispatcher, average(HostSeriesId::HOST_PERFORMANCE_SWAP_AVAILABLE), t,
                          available);
            } else {
                osmetrics::debugLine(debug, "{}: Metric dropped - invalid 'memory.swap': {}",
                                     HOST_BOOK, HostMemoryText{memory.swap});
            }
            if (memory.pageFaults.isValid()) {
                bookRate(dispatcher, average(HostSeriesId::HOST_PERFORMANCE_PAGE_FAULTS_PER_SECOND),
                         t, static_cast<double>(memory.pageFaults.count));
            }
        } else {
            osmetrics::debugLine(debug, "{}: Metric dropped - error reading 'memory': {}",
                                 HOST_BOOK, m.memory.error());
        }

        if (m.disks) {
            for (const osapi::info::Disk& disk : *m.disks) {
                const std::uint64_t id = diskIdOfMountPoint(m_entityId, disk.mount.mountPoint);
                const auto series = [&](std::int64_t timeseriesId) {
                    return withDimension(timeseriesId, metrics::DimensionKeyType::DISK, id);
                };
                const double used = static_cast<double>(disk.space.used.get());
                const double available = static_cast<double>(disk.space.available.get());
                const double total = static_cast<double>(disk.space.total.get());
                bookValue(dispatcher, series(HostSeriesId::HOST_PERFORMANCE_DISK_USED_ON_OSI), t,
                          used);
                bookValue(dispatcher, series(HostSeriesId::HOST_PERFORMANCE_DISK_AVAILABLE_ON_OSI),
                          t, available);
                if (total > 0) {
                    bookValue(
                        dispatcher,
                        series(HostSeriesId::HOST_PERFORMANCE_DISK_FREE_SPACE_PERCENTAGE_ON_OSI), t,
                        available * 100.0 / total);
                }
                if (disk.flags.test(osapi::info::Disk::HasIo)) {
                    bookRate(dispatcher,
                             series(HostSeriesId::HOST_PERFORMANCE_DISK_READ_BYTES_ON_OSI), t,
                             static_cast<double>(disk.io.bytesRead.get()));
                    bookRate(dispatcher,
                             series(HostSeriesId::HOST_PERFORMANCE_DISK_WRITE_BYTES_ON_OSI), t,
                             static_cast<double>(disk.io.bytesWritten.get()));
                    bookRate(dispatcher,
                             series(HostSeriesId::HOST_PERFORMANCE_DISK_READ_OPERATIONS_ON_OSI), t,
                             static_cast<double>(disk.io.countRead));
                    bookRate(dispatcher,
                             series(HostSeriesId::HOST_PERFORMANCE_DISK_WRITE_OPERATIONS_ON_OSI), t,
                             static_cast<double>(disk.io.countWrite));
                }
            }
        } else {
            osmetrics::debugLine(debug, "{}: Metric dropped - error reading 'disks': {}", HOST_BOOK,
                                 m.disks.error());
        }

        if (m.networkInterfaces) {
            for (const auto& [key, nic] : *m.networkInterfaces) {
                if (!nic.hasIo) {
                    continue;
                }
                const std::uint64_t id = metrics::deriveEntityId(m_entityId, nic.name);
                bookRate(dispatcher,
                         withDimension(HostSeriesId::HOST_PERFORMANCE_NET_IFC_RECEIVED_ON_OSI,
                                       metrics::DimensionKeyType::NIC, id),
                         t, static_cast<double>(nic.io.bytesRead.get()));
                bookRate(dispatcher,
                         withDimension(HostSeriesId::HOST_PERFORMANCE_NET_IFC_SENT_ON_OSI,
                                       metrics::DimensionKeyType::NIC, id),
                         t, static_cast<double>(nic.io.bytesWritten.get()));
            }
        } else {
            osmetrics::debugLine(debug,
                                 "{}: Metric dropped - error reading 'networkInterfaces': {}",
                                 HOST_BOOK, m.networkInterfaces.error());
        }
        osmetrics::debugLine(debug, "{}: Booking metrics with timestamp {} successful!", getName(),
                             t.time_since_epoch());
    } catch (const std::exception& e) {
        logInfo("{}: Booking metrics with timestamp {} failed: {}. Discarding measurement!",
                getName(), t.time_since_epoch(), e.what());
    }
}

} // namespace agent::module
