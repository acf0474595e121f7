/*
 * Takes one reading of the host by asking the OS layer for each kind of metric in turn and storing
 * either the value or an error text in that kind's field. A failure in one kind does not stop the
 * others. Between snapshots the collector keeps the previous CPU counters, what was learned about
 * the kernel's idle time, and the set of disabled kinds; snapshot() holds the mutex while its
 * helpers use them. The helpers do not lock, so they have to be called with the mutex held.
 */
#include <osmetrics/HostMetricsCollector.h>

#include <osapi/ErrorCategory.h>
#include <osapi/FilterRules.h>
#include <osapi/Info.h>
#include <util/Log.h>
#include <util/RuntimeConfig.h>

#include <chrono>
#include <utility>

namespace osmetrics {

namespace {

constexpr const char* HOST_COLLECTOR = "osmetrics::HostMetricsCollector";

// The category is compared as well as the code, because the same number can mean something else in
// another category. A result that is no error gives false, which readUptime() relies on when it
// reports an unusable boot time after a successful read.
bool isUnrecoverable(const util::Result& failure)
{
    return failure.isError() && failure.category() == osapi::getErrorCategory() &&
           failure.code() == static_cast<int>(osapi::ErrorCode::UnrecoverableError);
}

// Without a configuration the property gets a cell of its own that holds the default, so callers
// read it the same way in both cases.
util::RuntimeBooleanProperty booleanProperty(util::RuntimeConfig* config, std::string_view name,
                                             bool defaultValue)
{
    if (config != nullptr) {
        return config->registerBoolean(name, defaultValue);
    }
    return util::RuntimeBooleanProperty(
        std::make_shared<util::RuntimeBooleanProperty::Cell>(defaultValue));
}

util::RuntimeStringProperty stringProperty(util::RuntimeConfig* config, std::string_view name)
{
    if (config != nullptr) {
        return config->registerString(name, "");
    }
    return util::RuntimeStringProperty();
}

} // namespace

// The later initializers read m_runtimeConfig, not the parameter, which is already moved from and
// null by then. This works because m_runtimeConfig is declared before the properties: members are
// initialized in declaration order.
HostMetricsCollector::HostMetricsCollector(DebugLogger logger, std::shared_ptr<osapi::Info> info,
                                           std::shared_ptr<util::RuntimeConfig> runtimeConfig)
    : m_logger(std::move(logger)), m_info(std::move(info)),
      m_runtimeConfig(std::move(runtimeConfig)),
      m_ignoreZeroSpeed(
          booleanProperty(m_runtimeConfig.get(), osapi::Info::IGNORE_ZERO_SPEED_PROPERTY, false)),
      // Without a configuration the compiled defaults hold, also for the file-system
      // enforcement: switching it off would let a stat of a hung network mount block the
      // metrics thread.
      m_diskSettings{
          booleanProperty(m_runtimeConfig.get(),
                          osapi::MountsSettings::DISABLE_FILESYSTEM_ENFORCEMENT, false),
          stringProperty(m_runtimeConfig.get(), osapi::MountsSettings::ALLOW_NETWORK_FILESYSTEM),
          booleanProperty(m_runtimeConfig.get(), osapi::MountsSettings::REPORT_DISK_SERIAL, true)}
{
    // The returned properties are dropped, as snapshot() builds its filter rules from the
    // configuration itself.
    if (m_runtimeConfig != nullptr) {
        m_runtimeConfig->registerString(osapi::FilterRules::INCLUSIONS_PROPERTY, "");
        m_runtimeConfig->registerString(osapi::FilterRules::EXCLUSIONS_PROPERTY, "");
    }
}

// Each kind's enum value is its bit position. flags_size only gives the size of the set; passing
// it here makes test() throw std::out_of_range.
bool HostMetricsCollector::isDisabled(Metric kind) const
{
    return m_disabled.test(static_cast<std::size_t>(kind));
}

// Replaces whatever the field holds, also a partly filled value, with the error text. An
// unrecoverable failure sets the kind's bit too, so later snapshots skip the kind and the warning
// is not repeated.
template <typename T>
void HostMetricsCollector::fail(Expected<T>& field, Metric kind, const util::Result& failure)
{
    const std::string text = failure.toString();
    field = tl::unexpected(fmt::format("Failed reading {} information -  {}", kind, text));
    if (isUnrecoverable(failure)) {
        m_disabled.set(static_cast<std::size_t>(kind));
        util::Log* log = m_logger.getUngatedLog();
        if (util::Log::isLoggable(log, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(
                log, util::Log::LEVEL_WARNING,
                "Unrecoverable error reading {} information ({}). Retrieval for {} metrics will "
                "be disabled!",
                kind, text, kind);
        }
    }
}

HostMetrics HostMetricsCollector::snapshot()
{
    // Two snapshots at once would mix up the CPU baseline, so the whole reading is serialized.
    std::lock_guard lock(m_mutex);
    HostMetrics metrics;
    // Each field starts with an empty value because the readers below write through *field, which
    // needs one. A disabled kind keeps this empty value: the snapshot in which it failed carries
    // the error text, later ones do not.
    metrics.coreCount = osapi::info::CoreCount{};
    metrics.systemLoad = osapi::info::LoadAverage{};
    metrics.cpuUsage = HostMetrics::CpuUsage{};
    metrics.memory = HostMetrics::Memory{};
    metrics.disks = osapi::info::DiskSet{};
    metrics.networkInterfaces = HostMetrics::NetworkInterfaces{};
    metrics.uptime = osapi::info::Uptime{};

    if (!isDisabled(Metric::CoreCount)) {
        if (const util::Result read = m_info->systemCoreCount(*metrics.coreCount); read.isError()) {
            fail(metrics.coreCount, Metric::CoreCount, read);
        }
        debugLine(m_logger, "{}: {{CoreCount: {}}}", HOST_COLLECTOR,
                  printExpected(metrics.coreCount));
    }
    if (!isDisabled(Metric::SystemLoad)) {
        if (const util::Result read = m_info->systemLoadAverage(*metrics.systemLoad);
            read.isError()) {
            fail(metrics.systemLoad, Metric::SystemLoad, read);
        }
        debugLine(m_logger, "{}: {{SystemLoad: {}}}", HOST_COLLECTOR,
                  printExpected(metrics.systemLoad));
    }
    if (!isDisabled(Metric::CpuUsage)) {
        readCpuUsage(metrics);
    }
    if (!isDisabled(Metric::Memory)) {
        readMemory(metrics);
    }
    // Disks and network interfaces share one set of filter rules, built once per snapshot and not
    // at all when both kinds are disabled.
    if (!isDisabled(Metric::Disks) || !isDisabled(Metric::NetworkInterfaces)) {
        const osapi::FilterRules rules(m_runtimeConfig.get(), m_logger.getLog());
        if (!isDisabled(Metric::Disks)) {
            const osapi::MountsFlags flags{static_cast<std::uint8_t>(
                osapi::MountsFlags::OneMountPerDevice | osapi::MountsFlags::OnlyMountsWithSpace)};
            if (const util::Result read =
                    m_info->systemMounts(flags, rules, m_diskSettings, *metrics.disks);
                read.isError()) {
                fail(metrics.disks, Metric::Disks, read);
            }
            debugLine(m_logger, "{}: {{Disks: {}}}", HOST_COLLECTOR, printExpected(metrics.disks));
        }
        if (!isDisabled(Metric::NetworkInterfaces)) {
            if (const util::Result read = m_info->systemNetworkInterfaces(
                    rules, m_ignoreZeroSpeed.get(), *metrics.networkInterfaces);
                read.isError()) {
                fail(metrics.networkInterfaces, Metric::NetworkInterfaces, read);
            }
            debugLine(m_logger, "{}: {{NetworkInterfaces: {}}}", HOST_COLLECTOR,
                      printExpected(metrics.networkInterfaces));
        }
    }
    if (!isDisabled(Metric::Uptime)) {
        readUptime(metrics);
    }
    return metrics;
}

void HostMetricsCollector::readCpuUsage(HostMetrics& metrics)
{
    osapi::info::CpuUsageTimePoint current;
    // If the counters can't be read, the old baseline stays, and the next successful snapshot
    // covers the longer span.
    if (const util::Result read = m_info->systemCpuUsageNow(current); read.isError()) {
        fail(metrics.cpuUsage, Metric::CpuUsage, read);
    } else {
        osapi::info::CpuUsagePercent percentage;
        // The finding about the kernel's idle time goes into the computation and comes back out,
        // so it carries over from one snapshot to the next.
        percentage.hasKernelIdleTimeBug = m_kernelIdleTimeBug;
        const util::Result computed =
            m_info->systemCpuUsagePercent(m_previousCpu, current, percentage);
        m_kernelIdleTimeBug = percentage.hasKernelIdleTimeBug;
        // User 20, guest 5, system 10 and irq 2 become user 25 and system 12. Guest and irq are
        // then cleared so that a sum over the shares does not count them twice.
        percentage.user += percentage.guest;
        percentage.system += percentage.irq;
        percentage.irq = 0;
        percentage.guest = 0;
        // Also after a failed computation: counters that went backwards start a new baseline.
        m_previousCpu = current;
        if (computed.isError()) {
            fail(metrics.cpuUsage, Metric::CpuUsage, computed);
        } else {
            metrics.cpuUsage = HostMetrics::CpuUsage{current, percentage};
        }
    }
    debugLine(m_logger, "{}: {{CpuUsage: {}}}", HOST_COLLECTOR, printExpected(metrics.cpuUsage));
}

// One raw reading feeds all three parts. Only its failure fails the whole kind; a part that can't
// be derived is logged at debug level and left unset, and can't disable the memory metrics.
void HostMetricsCollector::readMemory(HostMetrics& metrics)
{
    osapi::info::SystemMemory data;
    if (const util::Result read = m_info->systemMemory(data); read.isError()) {
        fail(metrics.memory, Metric::Memory, read);
    } else {
        HostMetrics::Memory memory;
        // Read into a local so that a failure leaves the count at INVALID and not at a
        // half-written number.
        std::uint64_t faults = 0;
        if (const util::Result r = m_info->systemPageFaults(data, faults); r.isError()) {
            debugLine(m_logger, "Failed to read page faults information - {}", r);
        } else {
            memory.pageFaults.count = faults;
        }
        osapi::info::MemoryUsage physical;
        if (const util::Result r = m_info->systemMemoryAvailableAndReclaimable(data, physical);
            r.isError()) {
            debugLine(m_logger, "Failed to read physical memory information - {}", r);
        } else {
            memory.physical = physical;
        }
        osapi::info::MemoryUsage swap;
        if (const util::Result r = m_info->systemMemorySwap(data, swap); r.isError()) {
            debugLine(m_logger, "Failed to read swap memory information - {}", r);
        } else {
            memory.swap = swap;
        }
        metrics.memory = std::move(memory);
    }
    debugLine(m_logger, "{}: {{Memory: {}}}", HOST_COLLECTOR, printExpected(metrics.memory));
}

void HostMetricsCollector::readUptime(HostMetrics& metrics)
{
    std::chrono::system_clock::time_point bootTime;
    const util::Result read = m_info->systemTimeStartup(bootTime);
    const auto now = std::chrono::system_clock::now();
    // The system clock can be set back, so a boot time at or after now counts as a failure instead
    // of giving a zero or negative uptime. Fractions are cut off: 3600.9 s gives 3600 s.
    if (!read.isError() && now > bootTime) {
        metrics.uptime =
            osapi::info::Uptime{std::chrono::duration_cast<std::chrono::seconds>(now - bootTime)};
    } else {
        fail(metrics.uptime, Metric::Uptime, read);
    }
    debugLine(m_logger, "{}: {{Uptime: {}}}", HOST_COLLECTOR, printExpected(metrics.uptime));
}

} // namespace osmetrics
