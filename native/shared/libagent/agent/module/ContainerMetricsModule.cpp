/*
 * Turns the newest container measurement of a shared supplier into a periodic metrics report for
 * one container group instance. init checks the preconditions, settles the container's name and
 * entity id and registers the task as its last step. Each run goes through measure, which checks
 * capability, cluster time and the age of the reference, and then compose, which builds the
 * message. CPU times are cumulative, so compose needs an earlier reference measurement to derive
 * rates; m_reference carries it from run to run, and checkInterval decides whether it is still
 * usable.
 */
#include <agent/module/ContainerMetricsModule.h>

#include <agent/IAgentModule.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/communication/PeriodicMessageCenter.h>
#include <resourceattributes/ProcessGroupItem.h>

#include <util/IClockProvider.h>
#include <util/ProcessGroupIdResult.h>
#include <util/RuntimeConfig.h>
#include <zarudazuzidavazir/pg/ContainerDetection.h>
#include <zarudazuzidavazir/pg/Kubernetes.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>

extern char** environ;

namespace agent::module {

namespace {

// These names only prefix log lines, so that each message shows which step wrote it.
constexpr const char* CONTAINER_INIT = "agent::module::ContainerMetricsModule::init";
constexpr const char* CONTAINER_MEASURE = "agent::module::ContainerMetricsModule::measure";
constexpr const char* CONTAINER_COMPOSE = "agent::module::ContainerMetricsModule::compose";
constexpr const char* CONTAINER_CHECK = "agent::module::ContainerMetricsModule::checkInterval";
constexpr const char* CONTAINER_DIMENSION = "agent::module::getDimension";

/// The reporting interval in base periods of the periodic message centre.
constexpr std::uint16_t CONTAINER_PERIOD_FACTOR = 6;
constexpr std::uint16_t UTF8 = 1209;

using Data = Protocols__Messages__Metrics__ContainerMetricsData;
using DataMessage =
    communication::Message<Data, protocols__messages__metrics__container_metrics_data__init>;
using Dimensions = Protocols__Messages__Metrics__ContainerMetricsForDimensions;
using DimensionsMessage =
    communication::Message<Dimensions,
                           protocols__messages__metrics__container_metrics_for_dimensions__init>;

/// container.conf's k8s_containername; empty when the file or the name is missing.
std::string containerNameFromConf()
{
    char path[4096];
    if (pg_getContainerConfPath(path, sizeof path) == nullptr) {
        return {};
    }
    PgKubernetesMetadata* metadata = pg_readKubernetesMetadata(environ, nullptr, path, 0);
    // The name is copied into a std::string here because the metadata that owns the characters is
    // released right after.
    std::string name =
        metadata != nullptr && metadata->containerName != nullptr ? metadata->containerName : "";
    pg_freeKubernetesMetadata(metadata);
    return name;
}

/// The container's name as the report gives it: the first source of the orchestration type
/// that knows it, else the container id.
std::string getDimension(const std::atomic_bool& stop, const osmetrics::DebugLogger& logger,
                         Protocols__Global__CONTAINERORCHESTRATIONTYPE type,
                         std::string_view itemText, const ContainerPlatformQueries& queries,
                         util::Log* log)
{
    std::string dimension;
    switch (type) {
    case PROTOCOLS__GLOBAL__CONTAINER__ORCHESTRATION__TYPE__CONTAINER_ORCHESTRATION_TYPE_CLOUD_FOUNDRY:
        // The platform queries are optional: calling an empty std::function would throw
        // std::bad_function_call, so each one is tested before its call.
        if (queries.cloudFoundryApplicationName) {
            dimension = queries.cloudFoundryApplicationName();
        }
        break;
    case PROTOCOLS__GLOBAL__CONTAINER__ORCHESTRATION__TYPE__CONTAINER_ORCHESTRATION_TYPE_SERVERLESS:
        dimension = itemText;
        break;
    case PROTOCOLS__GLOBAL__CONTAINER__ORCHESTRATION__TYPE__CONTAINER_ORCHESTRATION_TYPE_KUBERNETES:
        dimension = containerNameFromConf();
        if (!dimension.empty()) {
            return dimension; // container.conf wins over the API server and AEM
        }
        if (queries.kubernetesContainerName) {
            // A failed lookup must not stop the module from starting. A std::exception is logged
            // at info level and the name stays empty, so the AEM check and then the container id
            // still get their turn.
            try {
                const char* containerId = pg_getContainerId();
                dimension = queries.kubernetesContainerName(
                    stop, logger.getLog(), itemText, containerId != nullptr ? containerId : "");
            } catch (const std::exception& e) {
                if (util::Log::isLoggable(log, util::Log::LEVEL_INFO)) {
                    util::Log::logFormatted(log, util::Log::LEVEL_INFO,
                                            "{}: Cannot detect container name: {}",
                                            CONTAINER_DIMENSION, e.what());
                }
                dimension.clear();
            }
        }
        // In an AEM environment AEM_SERVICE replaces the name the query gave. When the variable is
        // unset the name becomes empty, and the container id below is used instead.
        if (queries.isAemEnvironment && queries.isAemEnvironment()) {
            const char* service = std::getenv("AEM_SERVICE");
            dimension = service != nullptr ? service : "";
        }
        break;
    default:
        break;
    }
    // Reached with an empty name when the source of the type knew nothing or the type has no
    // source of its own. The result can still be empty if there is no container id either; init
    // then leaves the module inactive.
    if (!dimension.empty()) {
        return dimension;
    }
    const char* containerId = pg_getContainerId();
    return containerId != nullptr ? containerId : "";
}

/// The figure per minute of a CPU time grown over elapsed, the integer nearest to it (ties
/// to even); none when it does not fit.
std::optional<std::uint64_t> perMinute(std::chrono::nanoseconds grown,
                                       std::chrono::nanoseconds elapsed)
{
    // Scales the growth to 60 s: 1.5 s of CPU time grown over 30 s gives a factor of 2 and so
    // 3000000000 ns per minute. The caller must pass a positive elapsed time, since it is the
    // divisor.
    const long double factor = 60'000'000'000.0L / static_cast<long double>(elapsed.count());
    const long double value = std::nearbyintl(static_cast<long double>(grown.count()) * factor);
    // The negated comparison also rejects NaN, which a plain test for less than zero would let
    // through. The upper bound is checked before the cast because converting a floating-point
    // value that does not fit the integer type is undefined behaviour.
    if (!(value >= 0.0L) ||
        value >= static_cast<long double>(std::numeric_limits<std::uint64_t>::max())) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(value);
}

// Needed because the measurement is optional: an absent one is printed as "none" instead of being
// dereferenced.
template <typename T>
std::string printMeasurement(const std::optional<T>& measurement)
{
    return measurement ? fmt::format("{}", *measurement) : std::string("none");
}

} // namespace

ContainerMetricsModule::ContainerMetricsModule(SupplierPointer supplier,
                                               ContainerPlatformQueries queries)
    : OsMeasurementConsumerModule(std::move(supplier)), m_queries(std::move(queries))
{
}

ContainerMetricsModule::~ContainerMetricsModule() = default;

// Each early return leaves the periodic task unregistered, so measure never runs for this module
// and the fields set further down are not needed. What measure and compose read must therefore be
// set before the registration at the end.
void ContainerMetricsModule::init()
{
    if (!checkCapabilityAtInit(AgentCapability::Metrics_System_Detailed, CONTAINER_INIT,
                               "Metrics_System_Detailed")) {
        return;
    }
    // The supplier's collecting mode covers more than this module; reports are only sent when it
    // is All, and any other mode is logged as the reason for staying inactive.
    const osmetrics::CollectingMode mode = supplier().getCollectingMode();
    if (mode != osmetrics::CollectingMode::All) {
        logInfo("{}: No metrics are sent due to {:l}!", CONTAINER_INIT, mode);
        return;
    }
    const util::ProcessGroupIdResult* result = agent()->getProcessGroupIdResult();
    if (result == nullptr || result->cgItems.count == 0) {
        logInfo("{}: No CGI detected! Module will not be activated.", CONTAINER_INIT);
        return;
    }
    util::RuntimeConfig& runtime = agent()->getRuntimeConfig();
    // The debug logger is set before the name is looked up, because getDimension below already
    // receives it.
    setDebugLogger(osmetrics::DebugLogger(
        agent()->getLog(), runtime.registerBoolean("debugLogContainerMetricsModuleNative", false)));

    // Stays null when no item is found; the text then falls back to an empty string. An item gives
    // its value first and its text only when it has no value.
    const PgIdItem* item = nullptr;
    m_orchestrationType = ::resourceattributes::findProcessGroupItem(*result, &item);
    // The caller's value: the hashed text may have its ids masked.
    const char* itemText = item == nullptr          ? ""
                           : item->value != nullptr ? item->value
                           : item->text != nullptr  ? item->text
                                                    : "";
    // The name is determined once here and reused for each report, so a lookup that may be slow
    // does not run in the periodic task.
    m_dimension = module::getDimension(m_stop, debugLogger(), m_orchestrationType, itemText,
                                       m_queries, agent()->getLog());
    logInfo("{}: Dimension '{}' based on orchestration type {} found", CONTAINER_INIT, m_dimension,
            static_cast<int>(m_orchestrationType));
    if (m_dimension.empty()) {
        logInfo("{}: No dimension found! Module will not be activated.", CONTAINER_INIT);
        return;
    }
    m_entityId = result->cgiId;
    logInfo("{}: Start sending metrics based on {:l} for monitored entity ID "
            "CONTAINER_GROUP_INSTANCE-{:016X}",
            CONTAINER_INIT, mode, m_entityId);
    // Only the handle is kept; its value is read anew for each report, not fixed at this point.
    m_copySent = runtime.registerBoolean("optionEnableVornV2ModuleNative", false);
    // gsl::not_null ends the process on a null pointer, so measure and compose use both clocks
    // without a check of their own.
    m_clockProvider = gsl::not_null<util::IClockProvider*>(agent()->getClockProvider());
    m_timeProvider = gsl::not_null<osapi::IClock*>(agent()->getTimeProvider());

    communication::PeriodicMessageCenter& center = agent()->getPeriodicMessageCenter2();
    // checkInterval judges the age of the reference by this interval, so it must use the same
    // factor as the registration below. With a base period of 10000 ms it is 60000 ms.
    m_intervalMs =
        CONTAINER_PERIOD_FACTOR * static_cast<std::uint64_t>(center.getPeriodicTaskIntervalMs());
    communication::PeriodicMessageCenter::EventOptions options;
    options.name = getName();
    options.periodFactor = CONTAINER_PERIOD_FACTOR;
    // The callback captures this and is registered last, when the name, entity id, clocks and
    // interval are all in place.
    center.registerPeriodicEventTask<
        Report, protocols__messages__metrics__container_metrics_report_bulk__init>(
        [this](communication::MessageAllocator& allocator) { return measure(allocator); },
        std::move(options));
}

// Sets the flag that getDimension hands to the Kubernetes name query, through which a running
// lookup can notice the shutdown.
void ContainerMetricsModule::onShutdown()
{
    m_stop.exchange(true);
}

// Null means that this run sends nothing. That is a normal outcome and the next run tries again,
// with the reference kept unless the interval check reset it.
ContainerMetricsModule::Report*
ContainerMetricsModule::measure(communication::MessageAllocator& allocator)
{
    if (!checkCapabilityAtMeasure(AgentCapability::Metrics_System_Detailed, CONTAINER_MEASURE,
                                  "Metrics_System_Detailed")) {
        return nullptr;
    }
    const osmetrics::DebugLogger& debug = debugLogger();
    // compose converts the measurement's time to cluster time for the timestamp, so without
    // synchronisation there is nothing valid to stamp the report with.
    if (!m_clockProvider->isSynchronized()) {
        osmetrics::debugLine(debug, "{}: No metrics are sent due to cluster time not yet available",
                             CONTAINER_MEASURE);
        return nullptr;
    }
    const osapi::IClock::time_point now = m_timeProvider->now();
    osmetrics::debugLine(debug, "{}: Start sampling at {}", CONTAINER_MEASURE,
                         now.time_since_epoch());
    // A reference outside the window is discarded, but the run goes on: compose then looks for a
    // new one among the measurements at hand, and the metrics that need no reference are sent
    // regardless.
    if (const IntervalStatus status = checkInterval(now); status != IntervalStatus::ok) {
        m_reference.reset();
        osmetrics::debugLine(debug,
                             "{}: Sampling interval to reference measurement outside the "
                             "tolerance range (too {}). Reset reference measurement!",
                             CONTAINER_MEASURE, status);
    }
    // The shared pointer keeps this set of measurements alive until compose has finished with it.
    const std::shared_ptr<const osmetrics::ContainerMeasurements> ring =
        supplier().getContainerMeasurements();
    if (ring == nullptr) {
        osmetrics::debugLine(debug, "{}: No new measurements available. Do nothing!",
                             CONTAINER_MEASURE);
        return nullptr;
    }
    return compose(allocator, *ring);
}

// Accepts a reference whose age lies between 0.2 and 1.8 intervals, both ends included. With an
// interval of 60000 ms that is 12 s to 108 s after the reference. A reference left over from two
// intervals ago, 120 s, is late, while one missed by a little scheduling delay still passes. The
// reference's own measurement time counts here, not the time of the run that stored it.
IntervalStatus ContainerMetricsModule::checkInterval(osapi::IClock::time_point actual) const
{
    const osmetrics::DebugLogger& debug = debugLogger();
    if (!m_reference) {
        osmetrics::debugLine(debug, "{}: No measurement happened yet => ok", CONTAINER_CHECK);
        return IntervalStatus::ok;
    }
    const std::int64_t reference = m_reference->timePoint.time_since_epoch().count();
    const std::int64_t now = actual.time_since_epoch().count();
    const auto interval = static_cast<std::int64_t>(m_intervalMs);
    // Time points are in nanoseconds and the interval in milliseconds, hence the factor of
    // 1000000. The expected time serves the debug line only; the decision rests on minTime and
    // maxTime.
    const std::int64_t expected = reference + interval * 1'000'000;
    const double minTime =
        static_cast<double>(interval) * 0.2 * 1'000'000.0 + static_cast<double>(reference);
    const double maxTime =
        static_cast<double>(interval) * 1.8 * 1'000'000.0 + static_cast<double>(reference);
    osmetrics::debugLine(debug,
                         "{}: Expected time (for an interval of {}) is {} but the actual time is "
                         "{} (delta = {})",
                         CONTAINER_CHECK, interval, expected, now, expected - now);
    const auto actualTime = static_cast<double>(now);
    if (actualTime < minTime) {
        osmetrics::debugLine(debug, "{}: Actual time {} earlier than minTime {} (delta = {})",
                             CONTAINER_CHECK, now, minTime, minTime - actualTime);
        return IntervalStatus::early;
    }
    if (actualTime > maxTime) {
        osmetrics::debugLine(debug, "{}: Actual time {} later than maxTime {} (delta = {})",
                             CONTAINER_CHECK, now, maxTime, actualTime - maxTime);
        return IntervalStatus::late;
    }
    return IntervalStatus::ok;
}

// Builds one report with one dimension entry that holds one data entry. Only the CPU rates depend
// on m_reference; each other metric comes from the newest measurement alone. A metric that could
// not be measured is left out without holding back the rest.
ContainerMetricsModule::Report*
ContainerMetricsModule::compose(communication::MessageAllocator& allocator,
                                const osmetrics::ContainerMeasurements& ring)
{
    const osmetrics::DebugLogger& debug = debugLogger();
    if (ring.count == 0) {
        osmetrics::debugLine(debug,
                             "{}: No measurement found to process. No container metric sent!",
                             CONTAINER_COMPOSE);
        return nullptr;
    }
    // The count is not zero here, so there is a newest entry to dereference. The copy is what
    // later becomes the reference, which has to outlive the ring.
    const Measurement m = *ring.newest();
    osmetrics::debugLine(debug, "{}: Preparing container metrics based on: {}", CONTAINER_COMPOSE,
                         m);
    // The report is stamped with the time the measurement was taken, converted to cluster time,
    // not with the time of sending. It is in nanoseconds and is divided down to milliseconds for
    // the message.
    const std::int64_t bookingTime =
        m_clockProvider->interpolate(m.timePoint).time_since_epoch().count();
    osmetrics::debugLine(debug, "{}: Booking timestamp: {}", CONTAINER_COMPOSE, bookingTime);

    // Each part belongs to its holder until it is handed to its parent, so a refused
    // allocation gives back everything taken so far.
    communication::UnpackedMessagePointer<Report> report(ReportMessage::create(allocator));
    communication::UnpackedMessagePointer<Dimensions> dims(DimensionsMessage::create(allocator));
    communication::UnpackedMessagePointer<Data> data(DataMessage::create(allocator));
    data->timestamp = static_cast<std::uint64_t>(bookingTime / 1'000'000);

    // Shared by the metrics below for a missing value. It only logs: the field's has_ flag stays
    // unset, so the receiver can tell a missing metric from a measured zero.
    const auto dropped = [&](const char* field, const std::string& error) {
        osmetrics::debugLine(debug, "{}: Metric dropped - no '{}' available: {}", CONTAINER_COMPOSE,
                             field, error);
    };

    if (m.metrics.cpuStats) {
        // This is the case on the first run and after measure reset the reference.
        if (!m_reference || !m_reference->metrics.cpuStats) {
            osmetrics::debugLine(
                debug, "{}: No reference measurement set. Try find one in latest measurements!",
                CONTAINER_COMPOSE);
            // Starts at the first ring entry and moves on by time point until a measurement has
            // CPU statistics, so that a rate can often be given on the first run already. If the
            // search ends at m itself, no time has elapsed and the branch below drops the rates.
            std::optional<Measurement> candidate = ring.at(0);
            while (candidate && !candidate->metrics.cpuStats) {
                const auto later = ring.firstAfter(candidate->timePoint);
                candidate = later ? std::optional(ring.entries[*later]) : std::nullopt;
            }
            m_reference = candidate;
        }
        osmetrics::debugLine(debug, "{}: Identified reference container measurement: {}",
                             CONTAINER_COMPOSE, printMeasurement(m_reference));
        if (m_reference && m_reference->metrics.cpuStats) {
            const auto difference = osapi::info::containerCpuDuration(
                m_reference->metrics.cpuStats->times, m.metrics.cpuStats->times);
            const auto elapsed = m.timePoint - m_reference->timePoint;
            // The difference can fail as well as the measurements themselves; then no rate is sent
            // in this run, but the reference still moves on below.
            if (!difference) {
                osmetrics::debugLine(debug, "{}: Diff calculation failed between {} and {}: {}",
                                     CONTAINER_COMPOSE, *m_reference, m, difference.error());
            } else if (elapsed <= std::chrono::nanoseconds(0)) {
                // No newer measurement since the reference (or the clock went back): there is
                // no rate to give.
                osmetrics::debugLine(debug,
                                     "{}: Metric dropped - no time passed since the reference "
                                     "measurement ({})",
                                     CONTAINER_COMPOSE, elapsed);
            } else {
                // Each rate is set on its own: when one does not fit, its field stays unset and
                // the other two are still sent.
                if (const auto throttled = perMinute(difference->throttled, elapsed)) {
                    data->has_containercputhrottlednsperminute = 1;
                    data->containercputhrottlednsperminute = *throttled;
                    osmetrics::debugLine(debug, "{}: Throttled CPU time per minute: {}",
                                         CONTAINER_COMPOSE, *throttled);
                }
                if (const auto user = perMinute(difference->user, elapsed)) {
                    data->has_containercpuusageusernsperminute = 1;
                    data->containercpuusageusernsperminute = *user;
                    osmetrics::debugLine(debug, "{}: User CPU usage per minute: {}",
                                         CONTAINER_COMPOSE, *user);
                }
                if (const auto system = perMinute(difference->system, elapsed)) {
                    data->has_containercpuusagesystemnsperminute = 1;
                    data->containercpuusagesystemnsperminute = *system;
                    osmetrics::debugLine(debug, "{}: System CPU usage per minute: {}",
                                         CONTAINER_COMPOSE, *system);
                }
            }
        } else {
            osmetrics::debugLine(debug,
                                 "{}: Metric dropped - no valid reference measurement found!",
                                 CONTAINER_COMPOSE);
        }
        // Set even when no rate could be computed, so the next run compares with this measurement
        // and cannot get stuck on an unusable pair. Without CPU statistics this line is not
        // reached and the older reference stays, to be used again or reset by the interval check.
        m_reference = m;
    } else {
        dropped("cpuStats", m.metrics.cpuStats.error());
    }

    if (m.metrics.cpuLimits) {
        data->has_containercputhrottlingratio = 1;
        // The value sent in this field is the effective CPU count that follows from the limits.
        data->containercputhrottlingratio = m.metrics.cpuLimits->effectiveCpuCount();
        osmetrics::debugLine(debug, "{}: CPU throttling ratio: {:0.2f}", CONTAINER_COMPOSE,
                             data->containercputhrottlingratio);
    } else {
        dropped("cpuLimits", m.metrics.cpuLimits.error());
    }
    if (m.metrics.cpuShares) {
        data->has_containercpushares = 1;
        data->containercpushares = m.metrics.cpuShares->weight;
        osmetrics::debugLine(debug, "{}: CPU shares: {}", CONTAINER_COMPOSE,
                             data->containercpushares);
    } else {
        dropped("cpuShares", m.metrics.cpuShares.error());
    }
    if (m.metrics.logicalCoreCount) {
        data->has_systemcpulogicalcount = 1;
        data->systemcpulogicalcount = *m.metrics.logicalCoreCount;
        osmetrics::debugLine(debug, "{}: Logical core count: {}", CONTAINER_COMPOSE,
                             data->systemcpulogicalcount);
    } else {
        dropped("logicalCoreCount", m.metrics.logicalCoreCount.error());
    }
    if (m.metrics.memoryLimits) {
        data->has_containermemorylimitbytes = 1;
        data->containermemorylimitbytes =
            static_cast<std::uint64_t>(m.metrics.memoryLimits->max.get());
        osmetrics::debugLine(debug, "{}: Memory limit: {}", CONTAINER_COMPOSE,
                             data->containermemorylimitbytes);
    } else {
        dropped("memoryLimits", m.metrics.memoryLimits.error());
    }
    // Cache and resident set size come from the same statistics, so they are sent or dropped
    // together.
    if (m.metrics.memoryStats) {
        data->has_containermemorycachebytes = 1;
        data->containermemorycachebytes =
            static_cast<std::uint64_t>(m.metrics.memoryStats->cache.get());
        data->has_containermemoryresidentsetsizebytes = 1;
        data->containermemoryresidentsetsizebytes =
            static_cast<std::uint64_t>(m.metrics.memoryStats->rss.get());
        osmetrics::debugLine(debug, "{}: Memory cache: {}", CONTAINER_COMPOSE,
                             data->containermemorycachebytes);
        osmetrics::debugLine(debug, "{}: Memory RSS: {}", CONTAINER_COMPOSE,
                             data->containermemoryresidentsetsizebytes);
    } else {
        dropped("memoryStats", m.metrics.memoryStats.error());
    }
    if (m.metrics.totalPhysicalSystemMemory) {
        data->has_systemmemoryphysicaltotalbytes = 1;
        data->systemmemoryphysicaltotalbytes =
            static_cast<std::uint64_t>(m.metrics.totalPhysicalSystemMemory->get());
        osmetrics::debugLine(debug, "{}: Total physical memory: {}", CONTAINER_COMPOSE,
                             data->systemmemoryphysicaltotalbytes);
    } else {
        dropped("totalPhysicalSystemMemory", m.metrics.totalPhysicalSystemMemory.error());
    }

    // The name goes into the dimension entry, not the data entry, and is the same in each report
    // because init fixed it.
    dims->dimension = communication::MessageBase::createString(allocator, m_dimension.data(),
                                                               m_dimension.size(), UTF8);
    osmetrics::debugLine(debug, "{}: Dimension: {}", CONTAINER_COMPOSE, m_dimension);
    // The message is joined from the inside out: data is complete before it goes into dims, and
    // dims before it goes into the report. After the hand-over the parent owns the part, so fields
    // of data must be set above this line.
    communication::MessageBase::appendRepeated(allocator, dims->data, dims->n_data, data,
                                               communication::RepeatedGrowth::BLOCKS_OF_EIGHT);

    report->entityid = static_cast<std::int64_t>(m_entityId);
    communication::MessageBase::appendRepeated(allocator, report->dimensions, report->n_dimensions,
                                               dims,
                                               communication::RepeatedGrowth::BLOCKS_OF_EIGHT);
    report->has_containerorchestrationtype = 1;
    report->containerorchestrationtype = m_orchestrationType;
    report->has_vornv2copysent = 1;
    // The flag is read at this point for each report and sent as 0 or 1.
    report->vornv2copysent = m_copySent.get() ? 1 : 0;
    osmetrics::debugLine(debug,
                         "{}: Container metrics sent: CONTAINER_GROUP_INSTANCE-{:016X} "
                         "(vornV2copysent={})",
                         CONTAINER_COMPOSE, m_entityId, report->vornv2copysent != 0);
    // Gives up the holder's ownership, so the finished message passes to the caller instead of
    // being freed on return.
    return report.release();
}

} // namespace agent::module
