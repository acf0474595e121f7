#include <agent/IAgentModule.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/communication/OutOfMessageBuffersException.h>
#include <agent/communication/PeriodicMessageCenter.h>
#include <agent/metrics/MetricsDispatcher.h>
#include <util/BaseException.h>
#include <util/IClockProvider.h>
#include <util/Log.h>
#include <util/RuntimeConfig.h>
#include <util/ThrowWithLocation.h>
#include <util/detail/SpinLockWord.h>

#include <protocols/messages/timeseries/AgentMeasurementV3List.pb-c.h>
#include <protocols/messages/timeseries/AgentTimeseriesMessage3.pb-c.h>
#include <protocols/messages/timeseries/PluginMeasurementList.pb-c.h>
#include <protocols/messages/timeseries/PluginTimeseriesMessage.pb-c.h>

#include <fmt/format.h>

#include <stdexcept>
#include <type_traits>

namespace agent::metrics {

namespace metricsdispatcher {

using communication::MessageAllocator;
using communication::MessageBase;
using communication::RepeatedGrowth;
using communication::UnpackedMessagePointer;

constexpr std::int64_t OVERDUE_THRESHOLD_NS = 10'000'000'000;
constexpr std::uint16_t DIMENSION_KEY_CCSID = 367;

// Function names of the log lines ("{}[{}]: ...").
constexpr const char* INIT = "agent::metrics::MetricsDispatcher::init";
constexpr const char* START = "agent::metrics::MetricsDispatcher::startSampling";
constexpr const char* SAMPLE = "agent::metrics::MetricsDispatcher::onSampleCallback";
constexpr const char* CLOSE = "agent::metrics::MetricsDispatcher::closeSamplingInterval";
constexpr const char* COMPOSE_TS = "agent::metrics::MetricsDispatcher::composeTimeSeriesMsg";
constexpr const char* COMPOSE_MS = "agent::metrics::MetricsDispatcher::composeMeasurementMsg";
constexpr const char* ADD = "agent::metrics::MetricsDispatcher::addTimeSeriesNoLock";
constexpr const char* REMOVE = "agent::metrics::MetricsDispatcher::removeTimeSeriesNoLock";

template <typename... Args>
void debugLine(util::Log* log, fmt::format_string<Args...> format, Args&&... args)
{
    if (util::Log::isLoggable(log, util::Log::LEVEL_DEBUG)) {
        util::Log::logFormatted(log, util::Log::LEVEL_DEBUG, format, std::forward<Args>(args)...);
    }
}

/// A nanosecond count in a log line, formatted only when the line is written.
struct Nanos {
    std::int64_t value;
};

} // namespace metricsdispatcher
} // namespace agent::metrics

template <>
struct fmt::formatter<agent::metrics::metricsdispatcher::Nanos> : fmt::formatter<std::int64_t> {
    template <class Context>
    auto format(agent::metrics::metricsdispatcher::Nanos nanos, Context& context) const
    {
        auto out = fmt::formatter<std::int64_t>::format(nanos.value, context);
        return fmt::format_to(out, "ns");
    }
};

namespace agent::metrics {
namespace metricsdispatcher {

/// A String record as the timeseries messages carry it: the CCSID only when not 1209.
Protocols__Dispatching__String* text(MessageAllocator& allocator, const std::string& value,
                                     std::uint16_t ccsid)
{
    return MessageBase::createString(allocator, value.data(), value.size(), ccsid);
}

template <class Item>
void appendDimensions(Item& item, const DimensionMap& dimensions, MessageAllocator& allocator)
{
    for (const auto& [key, value] : dimensions) {
        UnpackedMessagePointer<Protocols__Messages__Timeseries__Dimension> dimension(
            MessageAllocator::allocateMessage<Protocols__Messages__Timeseries__Dimension,
                                              protocols__messages__timeseries__dimension__init>(
                allocator));
        dimension->key = text(allocator, key, DIMENSION_KEY_CCSID);
        dimension->value = text(allocator, value.value, value.ccsid);
        MessageBase::appendRepeated(allocator, item.dimensions, item.n_dimensions, dimension,
                                    RepeatedGrowth::BLOCKS_OF_EIGHT);
    }
}

// A message kind: its records with their init functions. The measurement kinds send the
// list itself (Message = List).
template <class M, class L, class I, void (*MessageInit)(M*), void (*ListInit)(L*),
          void (*ItemInit)(I*)>
struct MessageKind {
    using Message = M;
    using List = L;
    using Item = I;
    static constexpr auto MESSAGE_INIT = MessageInit;
    static constexpr auto LIST_INIT = ListInit;
    static constexpr auto ITEM_INIT = ItemInit;
};

using AgentTimeseries =
    MessageKind<Protocols__Messages__Timeseries__AgentTimeseriesMessage3,
                Protocols__Messages__Timeseries__AgentMetricList3,
                Protocols__Messages__Timeseries__AgentMetricItem3,
                protocols__messages__timeseries__agent_timeseries_message3__init,
                protocols__messages__timeseries__agent_metric_list3__init,
                protocols__messages__timeseries__agent_metric_item3__init>;
using PluginTimeseries =
    MessageKind<Protocols__Messages__Timeseries__PluginTimeseriesMessage,
                Protocols__Messages__Timeseries__PluginMetricList,
                Protocols__Messages__Timeseries__PluginMetricItem,
                protocols__messages__timeseries__plugin_timeseries_message__init,
                protocols__messages__timeseries__plugin_metric_list__init,
                protocols__messages__timeseries__plugin_metric_item__init>;
using AgentMeasurements =
    MessageKind<Protocols__Messages__Timeseries__AgentMeasurementV3List,
                Protocols__Messages__Timeseries__AgentMeasurementV3List,
                Protocols__Messages__Timeseries__AgentMeasurementV3,
                protocols__messages__timeseries__agent_measurement_v3_list__init,
                protocols__messages__timeseries__agent_measurement_v3_list__init,
                protocols__messages__timeseries__agent_measurement_v3__init>;
using PluginMeasurements =
    MessageKind<Protocols__Messages__Timeseries__PluginMeasurementList,
                Protocols__Messages__Timeseries__PluginMeasurementList,
                Protocols__Messages__Timeseries__PluginMeasurement,
                protocols__messages__timeseries__plugin_measurement_list__init,
                protocols__messages__timeseries__plugin_measurement_list__init,
                protocols__messages__timeseries__plugin_measurement__init>;

template <class M>
using KindOf = std::conditional_t<
    std::is_same_v<M, AgentTimeseries::Message>, AgentTimeseries,
    std::conditional_t<std::is_same_v<M, PluginTimeseries::Message>, PluginTimeseries,
                       std::conditional_t<std::is_same_v<M, AgentMeasurements::Message>,
                                          AgentMeasurements, PluginMeasurements>>>;

/// A new item of a series: entity, identifier (the id for the agent kinds, the name in the
/// dispatcher's character set for the plugin kinds) and dimensions.
template <class K>
UnpackedMessagePointer<typename K::Item> newItem(const TimeSeriesObject::Options& options,
                                                 MessageAllocator& allocator, std::uint16_t ccsid)
{
    UnpackedMessagePointer<typename K::Item> item(
        MessageAllocator::allocateMessage<typename K::Item, K::ITEM_INIT>(allocator));
    item->monitoredentityid = options.monitoredEntityId;
    item->has_monitoredentityid = 1;
    if constexpr (std::is_same_v<decltype(item->tsidentifier), std::int64_t>) {
        item->tsidentifier = options.timeseriesId;
    } else {
        item->tsidentifier = text(allocator, options.name, ccsid);
    }
    appendDimensions(*item, options.dimensions, allocator);
    return item;
}

/// Under the registry's lock: every series with samples counts a closed period; those whose
/// reporting periods are complete go to report (which adds their item) and are reset.
template <class Report>
void reportDueSeries(std::int32_t& lock, const std::set<TimeSeriesObjectHandle>& registry,
                     Report&& report)
{
    util::detail::SpinWordGuard guard(lock);
    for (const TimeSeriesObjectHandle& series : registry) {
        if (series->getAggregate().count == 0 || !series->countPeriod()) {
            continue;
        }
        report(*series);
        series->resetInterval();
    }
}

} // namespace metricsdispatcher

namespace detail {

void logTimeNotProgressed(util::Log* log, osapi::IClock::time_point last,
                          osapi::IClock::time_point current)
{
    if (util::Log::isLoggable(log, util::Log::LEVEL_INFO)) {
        util::Log::logFormatted(log, util::Log::LEVEL_INFO,
                                "Metrics dispatcher time didn't move forward since last update. "
                                "Not sending metric. ({} vs. {})",
                                timePointText(last), timePointText(current));
    }
}

} // namespace detail

MetricsDispatcher::MetricsDispatcher(std::string name) : m_name(std::move(name)) {}

MetricsDispatcher::~MetricsDispatcher()
{
    detachFromCenter();
}

void MetricsDispatcher::detachFromCenter() noexcept
{
    if (m_taskLink != nullptr) {
        // Waits for a sampling call that runs: it may still use every part of the dispatcher.
        const std::lock_guard lock(m_taskLink->mutex);
        m_taskLink->dispatcher = nullptr;
    }
}

void MetricsDispatcher::setDebugProperty(const util::RuntimeBooleanProperty* property)
{
    if (property == nullptr) {
        return;
    }
    util::detail::SpinWordGuard guard(m_debugWord);
    m_debugLogger = basics::logging::DebugLogger<util::RuntimeBooleanProperty>(m_log, *property);
}

util::Log* MetricsDispatcher::debugLog() const
{
    util::detail::SpinWordGuard guard(m_debugWord);
    return m_debugLogger.getLog();
}

void MetricsDispatcher::init(const MetricsDispatcherOptions& options, IAgentModule* agent)
{
    if (agent == nullptr) {
        throw std::invalid_argument(
            fmt::format("{}: No agent instance provided!", metricsdispatcher::INIT));
    }
    if (agent->getConfiguration() == nullptr) {
        throw std::invalid_argument(
            fmt::format("{}: Agent configuration missing!", metricsdispatcher::INIT));
    }
    agent->requireSorbanixProtocol(metricsdispatcher::INIT);
    communication::PeriodicMessageCenter& center = agent->getPeriodicMessageCenter2();
    MeasuringClock* measuringClock = agent->getTimeProvider();
    util::IClockProvider* clusterClock = agent->getClockProvider();
    if (measuringClock == nullptr || clusterClock == nullptr) {
        // Without the clocks the dispatcher could only crash later on its timer thread.
        throw std::invalid_argument(
            fmt::format("{}: Agent clocks missing!", metricsdispatcher::INIT));
    }
    init(options, agent->getRuntimeConfig(), agent->getLog(), *measuringClock, *clusterClock,
         center, agent->getOsiId(), agent->getProcessGroupInstanceId());
}

void MetricsDispatcher::init(const MetricsDispatcherOptions& options,
                             util::RuntimeConfig& runtimeConfig, util::Log* log,
                             MeasuringClock& measuringClock, util::IClockProvider& clusterClock,
                             communication::PeriodicMessageCenter& center,
                             std::uint64_t osiEntityId, std::uint64_t pgiId)
{
    m_options = options;
    m_vornV2Enabled = runtimeConfig.registerBoolean("optionEnableVornV2ModuleNative", false);
    m_log = log;
    {
        util::detail::SpinWordGuard guard(m_debugWord);
        m_debugLogger = basics::logging::DebugLogger<util::RuntimeBooleanProperty>(
            log, m_debugLogger.getSwitch());
    }
    m_measuringClock = &measuringClock;
    m_clusterClock = &clusterClock;
    m_center = &center;
    m_osiEntityId = osiEntityId;
    m_pgiId = pgiId;
    m_samplingIntervalMs = static_cast<std::uint64_t>(center.getPeriodicTaskIntervalMs()) *
                           m_options.samplingIntervalMultiplier;
    m_sendingIntervalMs = m_samplingIntervalMs * m_options.samplingCallsPerPeriod;
    if (util::Log* debug = debugLog(); debug != nullptr) {
        metricsdispatcher::debugLine(debug, "{}[{}]: {}", metricsdispatcher::INIT, m_name,
                                     toString());
    }
}

void MetricsDispatcher::startSampling(const MeasureFnPtr& measure)
{
    if (m_clusterClock == nullptr) {
        if (util::Log::isLoggable(m_log, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING,
                                    "{}[{}]: Attempt to run uninitialized MetricsDispatcher!",
                                    metricsdispatcher::START, m_name);
        }
        UTIL_THROW(util::BaseException("MetricsDispatcher not initialized!"));
    }
    if (m_measure) {
        if (util::Log::isLoggable(m_log, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING,
                                    "{}[{}]: Attempt to run already running MetricsDispatcher!",
                                    metricsdispatcher::START, m_name);
        }
        UTIL_THROW(util::BaseException("MetricsDispatcher already started!"));
    }
    m_measure = measure;
    communication::PeriodicMessageCenter::EventOptions task;
    task.toHostAgent = m_options.behavior == MetricsDispatcherBehavior::SEND_MEASUREMENT_TO_OSAGENT;
    task.managed = m_options.useManagedEventTimer;
    task.name = m_name;
    task.periodFactor = m_options.samplingIntervalMultiplier;
    if (util::Log::isLoggable(m_log, util::Log::LEVEL_INFO)) {
        util::Log::logFormatted(m_log, util::Log::LEVEL_INFO, "{}[{}]: {}",
                                metricsdispatcher::START, m_name, toString());
    }
    std::optional<Kind> kind;
    communication::ContentType contentType{};
    if (m_options.behavior == MetricsDispatcherBehavior::SEND_TIME_SERIES) {
        kind = m_options.sendAgentMessages ? Kind::AGENT_TIMESERIES : Kind::PLUGIN_TIMESERIES;
        contentType = m_options.sendAgentMessages
                          ? PROTOCOLS__DISPATCHING__CONTENT__TYPE__AGENT_TIMESERIES_V3
                          : PROTOCOLS__DISPATCHING__CONTENT__TYPE__PLUGIN_TIMESERIES;
    } else if (m_options.behavior == MetricsDispatcherBehavior::SEND_MEASUREMENT_TO_OSAGENT) {
        kind = m_options.sendAgentMessages ? Kind::AGENT_MEASUREMENTS : Kind::PLUGIN_MEASUREMENTS;
        contentType = m_options.sendAgentMessages
                          ? PROTOCOLS__DISPATCHING__CONTENT__TYPE__AGENT_MEASUREMENTS_V3
                          : PROTOCOLS__DISPATCHING__CONTENT__TYPE__PLUGIN_MEASUREMENTS;
    }
    if (!kind) {
        return;
    }
    auto link = std::make_shared<TaskLink>();
    link->dispatcher = this;
    m_taskLink = link;
    // What was sampled since the last closing would die with the process: the centre's
    // shutdown closes the open period and sends it while the dispatcher still sends.
    task.atShutdown = [link, k = *kind](communication::MessageAllocator& allocator)
        -> ProtobufCMessage* {
        const std::lock_guard lock(link->mutex);
        return link->dispatcher != nullptr ? link->dispatcher->closeOpenPeriod(k, allocator)
                                           : nullptr;
    };
    // The centre has no way to take a task back: the link lets it outlive the dispatcher.
    m_center->registerPeriodicEvent(
        contentType,
        [link = std::move(link),
         k = *kind](communication::MessageAllocator& allocator) -> ProtobufCMessage* {
            const std::lock_guard lock(link->mutex);
            return link->dispatcher != nullptr ? link->dispatcher->onSampleCallback(k, allocator)
                                               : nullptr;
        },
        task);
}

ProtobufCMessage* MetricsDispatcher::closeOpenPeriod(Kind kind,
                                                     communication::MessageAllocator& allocator)
{
    // No sampling call since the last closing: that period went out already (or never began).
    if (m_intervalDuration == UNSET || m_samplingCallCount == 0) {
        return nullptr;
    }
    util::Log* const debug = debugLog();
    const std::int64_t t = now().time_since_epoch().count();
    metricsdispatcher::debugLine(debug, "{}[{}]: Send metrics of the open period at shutdown ({})",
                                 metricsdispatcher::SAMPLE, m_name, metricsdispatcher::Nanos{t});
    return closeSamplingInterval(kind, t, allocator, debug);
}

osapi::IClock::time_point MetricsDispatcher::now() const
{
    return m_measuringClock->now();
}

ProtobufCMessage* MetricsDispatcher::onSampleCallback(Kind kind,
                                                      communication::MessageAllocator& allocator)
{
    using metricsdispatcher::debugLine;
    using metricsdispatcher::Nanos;
    using metricsdispatcher::SAMPLE;
    util::Log* const debug = debugLog();
    std::int64_t t = now().time_since_epoch().count();
    debugLine(debug, "{}[{}]: {{measuringTimestamp: {}}}", SAMPLE, m_name, Nanos{t});
    if (m_intervalDuration == UNSET) {
        m_intervalDuration = static_cast<std::int64_t>(m_sendingIntervalMs) * 1'000'000;
        m_intervalStart = t;
        debugLine(debug, "{}[{}]: Set initial sampling interval to {}", SAMPLE, m_name,
                  Nanos{m_intervalDuration});
    } else if (t < m_intervalStart) {
        debugLine(debug,
                  "{}[{}]: Start new sampling interval due to cluster warp back in time by {} - "
                  "new start time: {}",
                  SAMPLE, m_name, Nanos{m_intervalStart - t}, Nanos{t});
        m_intervalStart = t;
        resetSamplingInterval(true);
    }
    ProtobufCMessage* message = nullptr;
    bool closed = false;
    std::int64_t end = m_intervalStart + m_intervalDuration;
    if (t >= end + metricsdispatcher::OVERDUE_THRESHOLD_NS) {
        debugLine(debug,
                  "{}[{}]: Send metrics, since current processing time ({}) is overdue the "
                  "aggregation period end time ({}) + overdue threshold ({})",
                  SAMPLE, m_name, Nanos{t}, Nanos{end},
                  Nanos{metricsdispatcher::OVERDUE_THRESHOLD_NS});
        message = closeSamplingInterval(kind, t, allocator, debug);
        closed = true;
    }
    ++m_samplingCallCount;
    debugLine(debug, "{}[{}]: Current sampling call count: {}", SAMPLE, m_name,
              m_samplingCallCount);
    if (m_measure) {
        if (const auto measured =
                m_measure(*this, osapi::IClock::time_point(osapi::IClock::duration(t)))) {
            const std::int64_t provided = measured->time_since_epoch().count();
            debugLine(debug,
                      "{}[{}]: Updated measuring timestamp from initial {} to provided {} "
                      "(delta = {})",
                      SAMPLE, m_name, Nanos{t}, Nanos{provided}, Nanos{provided - t});
            t = provided;
        }
    }
    // A period closed above is not closed twice in one call, whatever it produced: a second
    // close would move the grid a period ahead of the clock.
    end = m_intervalStart + m_intervalDuration;
    if (t < end) {
        if (m_samplingCallCount >= m_options.samplingCallsPerPeriod && !closed) {
            debugLine(debug,
                      "{}[{}]: Send metrics, expected maximum of sampling call count ({}) is "
                      "reached or has exceeded ({})",
                      SAMPLE, m_name, m_options.samplingCallsPerPeriod, m_samplingCallCount);
            message = closeSamplingInterval(kind, t, allocator, debug);
        }
    } else if (!closed) {
        debugLine(debug,
                  "{}[{}]: Send metrics, as current processing time ({}) reached the end of "
                  "aggregation period end time ({})",
                  SAMPLE, m_name, Nanos{t}, Nanos{end});
        message = closeSamplingInterval(kind, t, allocator, debug);
    }
    return message;
}

ProtobufCMessage* MetricsDispatcher::compose(Kind kind, std::int64_t t,
                                             communication::MessageAllocator& allocator)
{
    using namespace metricsdispatcher;
    switch (kind) {
    case Kind::AGENT_TIMESERIES: {
        UnpackedMessagePointer<AgentTimeseries::Message> message;
        composeTimeSeriesMsg(message, t, allocator);
        return message ? &message.release()->base : nullptr;
    }
    case Kind::PLUGIN_TIMESERIES: {
        UnpackedMessagePointer<PluginTimeseries::Message> message;
        composeTimeSeriesMsg(message, t, allocator);
        return message ? &message.release()->base : nullptr;
    }
    case Kind::AGENT_MEASUREMENTS: {
        UnpackedMessagePointer<AgentMeasurements::List> message;
        composeMeasurementMsg(message, t, allocator);
        return message ? &message.release()->base : nullptr;
    }
    case Kind::PLUGIN_MEASUREMENTS: {
        UnpackedMessagePointer<PluginMeasurements::List> message;
        composeMeasurementMsg(message, t, allocator);
        return message ? &message.release()->base : nullptr;
    }
    }
    return nullptr;
}

ProtobufCMessage* MetricsDispatcher::closeSamplingInterval(
    Kind kind, std::int64_t t, communication::MessageAllocator& allocator, util::Log* debug)
{
    using metricsdispatcher::CLOSE;
    using metricsdispatcher::debugLine;
    ProtobufCMessage* message = nullptr;
    try {
        message = compose(kind, t, allocator);
    } catch (const communication::OutOfMessageBuffersException& e) {
        debugLine(debug, "{}[{}]: Could not construct metrics message (OOB): {}", CLOSE, m_name,
                  e.what());
        resetSamplingInterval(true);
    } catch (const std::exception& e) {
        if (util::Log::isLoggable(m_log, util::Log::LEVEL_INFO)) {
            util::Log::logFormatted(m_log, util::Log::LEVEL_INFO,
                                    "{}[{}]: Could not construct metrics message: {}", CLOSE,
                                    m_name, e.what());
        }
        resetSamplingInterval(true);
    }
    std::int64_t periods = 1;
    const std::int64_t end = m_intervalStart + m_intervalDuration;
    if (t > end) {
        periods = (m_intervalDuration + (t - end) - 1) / m_intervalDuration;
    }
    if (m_intervalDuration > 0 && m_intervalDuration != UNSET) {
        m_intervalStart += m_intervalDuration * periods;
    }
    debugLine(debug,
              "{}[{}]: Start new sampling interval by progress aggregation period by {} - new "
              "start time: {}",
              CLOSE, m_name, periods, metricsdispatcher::Nanos{m_intervalStart});
    resetSamplingInterval(false);
    return message;
}

void MetricsDispatcher::resetSamplingInterval(bool withSeries)
{
    if (withSeries) {
        util::detail::SpinWordGuard guard(m_lock);
        for (const TimeSeriesObjectHandle& series : m_registry) {
            series->resetInterval();
        }
    }
    m_samplingCallCount = 0;
}

template <class M>
void MetricsDispatcher::composeTimeSeriesMsg(communication::UnpackedMessagePointer<M>& message,
                                             std::int64_t t,
                                             communication::MessageAllocator& allocator)
{
    using namespace metricsdispatcher;
    using K = KindOf<M>;
    UnpackedMessagePointer<typename K::List> list(
        MessageAllocator::allocateMessage<typename K::List, K::LIST_INIT>(allocator));
    util::Log* const debug = debugLog();
    if (debug != nullptr) {
        debugLine(debug, "{}[{}]: {{measuring timestamp: {}}} - {}", COMPOSE_TS, m_name, Nanos{t},
                  toString());
    }
    reportDueSeries(m_lock, m_registry, [&](const TimeSeriesObject& series) {
        const TimeSeriesObject::Aggregate& aggregate = series.getAggregate();
        if (debug != nullptr && list->n_metricitems == 0 &&
            m_samplingCallCount != m_options.samplingCallsPerPeriod) {
            debugLine(debug,
                      "{}[{}]: {{metricName: {}}} - The sampling call count of {} deviates "
                      "from expected {} calls - probably more samples than expected detected "
                      "({})!",
                      COMPOSE_TS, m_name, series.optionsText(), m_samplingCallCount,
                      m_options.samplingCallsPerPeriod, aggregate.count);
        }
        if (debug != nullptr) {
            debugLine(debug, "{}[{}]: {}", COMPOSE_TS, m_name, series.toString());
        }
        auto item = newItem<K>(series.getOptions(), allocator, m_options.stringCharacterSetId);
        item->statcounter = MessageAllocator::allocateMessage<
            Protocols__Messages__Timeseries__StatCounterDataPoint,
            protocols__messages__timeseries__stat_counter_data_point__init>(allocator);
        item->statcounter->min = aggregate.min;
        item->statcounter->max = aggregate.max;
        item->statcounter->sum = aggregate.sum;
        item->statcounter->count = aggregate.count;
        MessageBase::appendRepeated(allocator, list->metricitems, list->n_metricitems, item,
                                    RepeatedGrowth::BLOCKS_OF_EIGHT);
    });
    if (list->n_metricitems == 0) {
        debugLine(debug, "{}[{}]: No metrics found to send!", COMPOSE_TS, m_name);
        return;
    }
    if (!m_clusterClock->isSynchronized()) {
        debugLine(debug, "{}[{}]: No metrics sent as cluster time not yet available!", COMPOSE_TS,
                  m_name);
        return;
    }
    const std::int64_t middle = m_intervalStart + m_intervalDuration / 2;
    list->timestamp = static_cast<std::uint64_t>(
        m_clusterClock
            ->interpolate(util::IClockProvider::os_time_point(std::chrono::nanoseconds(middle)))
            .time_since_epoch()
            .count() /
        1'000'000);
    UnpackedMessagePointer<M> built(
        MessageAllocator::allocateMessage<M, K::MESSAGE_INIT>(allocator));
    built->osientityid = m_osiEntityId;
    built->has_osientityid = 1;
    MessageBase::appendRepeated(allocator, built->metriclist, built->n_metriclist, list,
                                RepeatedGrowth::BLOCKS_OF_EIGHT);
    if constexpr (std::is_same_v<M, AgentTimeseries::Message>) {
        const bool copySent = m_vornV2Enabled.get();
        debugLine(debug, "{}[{}]: {{vornv2copysent: {}}}", COMPOSE_TS, m_name, copySent);
        built->vornv2copysent = copySent ? 1 : 0;
        built->has_vornv2copysent = 1;
    }
    debugLine(debug, "{}[{}]: Metrics successfully sent", COMPOSE_TS, m_name);
    message = std::move(built);
}

template <class M>
void MetricsDispatcher::composeMeasurementMsg(communication::UnpackedMessagePointer<M>& message,
                                              std::int64_t t,
                                              communication::MessageAllocator& allocator)
{
    using namespace metricsdispatcher;
    using K = KindOf<M>;
    UnpackedMessagePointer<M> list(
        MessageAllocator::allocateMessage<M, K::MESSAGE_INIT>(allocator));
    util::Log* const debug = debugLog();
    if (debug != nullptr) {
        debugLine(debug, "{}[{}]: {{measuringTimestamp: {}}} - {}", COMPOSE_MS, m_name, Nanos{t},
                  toString());
    }
    reportDueSeries(m_lock, m_registry, [&](const TimeSeriesObject& series) {
        if (debug != nullptr) {
            debugLine(debug, "{}[{}]: {}", COMPOSE_MS, m_name, series.toString());
        }
        const TimeSeriesObject::Options& options = series.getOptions();
        auto item = newItem<K>(options, allocator, m_options.stringCharacterSetId);
        item->value = series.aggregatedValue(options.aggregationType);
        item->has_value = 1;
        item->aggregation = static_cast<decltype(item->aggregation)>(options.aggregationType);
        item->has_aggregation = 1;
        MessageBase::appendRepeated(allocator, list->measurements, list->n_measurements, item,
                                    RepeatedGrowth::BLOCKS_OF_EIGHT);
    });
    if (list->n_measurements == 0 || !m_clusterClock->isSynchronized()) {
        return;
    }
    list->timestamp =
        static_cast<std::uint64_t>(m_clusterClock->now().time_since_epoch().count() / 1'000'000);
    list->has_timestamp = 1;
    message = std::move(list);
}

template void MetricsDispatcher::composeTimeSeriesMsg(
    communication::UnpackedMessagePointer<metricsdispatcher::AgentTimeseries::Message>&,
    std::int64_t, communication::MessageAllocator&);
template void MetricsDispatcher::composeTimeSeriesMsg(
    communication::UnpackedMessagePointer<metricsdispatcher::PluginTimeseries::Message>&,
    std::int64_t, communication::MessageAllocator&);
template void MetricsDispatcher::composeMeasurementMsg(
    communication::UnpackedMessagePointer<metricsdispatcher::AgentMeasurements::List>&,
    std::int64_t, communication::MessageAllocator&);
template void MetricsDispatcher::composeMeasurementMsg(
    communication::UnpackedMessagePointer<metricsdispatcher::PluginMeasurements::List>&,
    std::int64_t, communication::MessageAllocator&);

TimeSeriesObjectHandle MetricsDispatcher::addTimeSeries(const TimeSeriesObject::Options& options)
{
    util::detail::SpinWordGuard guard(m_lock);
    return addTimeSeriesNoLock(options);
}

void MetricsDispatcher::removeTimeSeries(const TimeSeriesObjectHandle& handle)
{
    util::detail::SpinWordGuard guard(m_lock);
    removeTimeSeriesNoLock(handle);
}

TimeSeriesObjectHandle
MetricsDispatcher::addTimeSeriesNoLock(const TimeSeriesObject::Options& options)
{
    util::Log* const debug = debugLog();
    auto series = std::make_shared<TimeSeriesObject>(options, debug);
    series->setOverdueLimit(static_cast<std::int64_t>(m_samplingIntervalMs) * 1'000'000);
    if (debug != nullptr) {
        metricsdispatcher::debugLine(debug, "{}[{}]: {}", metricsdispatcher::ADD, m_name,
                                     options.toString());
    }
    m_registry.insert(series);
    return series;
}

void MetricsDispatcher::removeTimeSeriesNoLock(const TimeSeriesObjectHandle& handle)
{
    auto found = m_registry.find(handle);
    if (found == m_registry.end()) {
        return;
    }
    if (util::Log* debug = debugLog(); debug != nullptr) {
        metricsdispatcher::debugLine(debug, "{}[{}]: {}", metricsdispatcher::REMOVE, m_name,
                                     handle->getOptions().toString());
    }
    m_registry.erase(found);
}

std::string MetricsDispatcher::toString() const
{
    std::size_t count = 0;
    {
        util::detail::SpinWordGuard guard(m_lock);
        count = m_registry.size();
    }
    return fmt::format("{{name: {}, options: {}, metricsCount:{}}}", m_name, m_options.toString(),
                       count);
}

} // namespace agent::metrics
