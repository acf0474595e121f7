#include <agent/module/SelfMonitoringConsumptionMetricsModule.h>

#include <agent/IAgentModule.h>
#include <agent/TimeseriesId.h>
#include <agent/metrics/AggregationType.h>
#include <agent/metrics/DimensionMap.h>
#include <agent/metrics/MetricsDispatcher.h>
#include <osapi/MallocInfo.h>
#include <osapi/MallocTotals.h>
#include <util/Log.h>
#include <util/RuntimeConfig.h>
#include <util/consumption/Handler.h>
#include <util/consumption/IVisitable.h>
#include <util/consumption/StreamDumpVisitor.h>

#include <fmt/format.h>

#include <sstream>
#include <utility>

namespace agent::module {

namespace {

constexpr std::uint16_t DIMENSION_CCSID = 367;
constexpr double NANOS_TO_SECONDS = 1e-9;
constexpr const char* MODULE = "SelfMonitoringConsumptionMetricsModule";

/// The counters of `current` minus those of `previous`; false when any of them fell (the
/// consumer is a new one under an old identity, or the handler started over).
bool difference(const util::consumption::Consumption& previous,
                const util::consumption::Consumption& current,
                util::consumption::Consumption& out) noexcept
{
    if (current.cpuUser < previous.cpuUser || current.cpuSystem < previous.cpuSystem ||
        current.real < previous.real || current.calls < previous.calls) {
        return false;
    }
    out.cpuUser = current.cpuUser - previous.cpuUser;
    out.cpuSystem = current.cpuSystem - previous.cpuSystem;
    out.real = current.real - previous.real;
    out.calls = current.calls - previous.calls;
    return true;
}

/// Books v scaled, unless v is 0. The difference covers the time since the previous sampling
/// call, so that is the observation window the overdue limit applies to: measured from this
/// series' last sample instead, a consumer that was idle for a call would lose its next one.
void book(const metrics::TimeSeriesObjectHandle& handle, osapi::IClock::time_point t,
          std::uint64_t v, double scale, osapi::IClock::duration elapsed)
{
    if (v == 0 || handle == nullptr) {
        return;
    }
    const std::int64_t limit = handle->getOverdueLimit();
    if (limit != 0 && elapsed.count() >= limit) {
        return;
    }
    const double value = static_cast<double>(v) * scale;
    handle->addSample(metrics::TimeSeriesObject::Sample{t, value, value, value, true}, false);
}

} // namespace

SelfMonitoringConsumptionMetricsModule::SelfMonitoringConsumptionMetricsModule(
    std::uint16_t samplingCallsPerPeriod, std::uint16_t samplingIntervalMultiplier,
    ConsumptionSource source)
    : m_samplingCallsPerPeriod(samplingCallsPerPeriod),
      m_samplingIntervalMultiplier(samplingIntervalMultiplier), m_source(std::move(source))
{
}

SelfMonitoringConsumptionMetricsModule::~SelfMonitoringConsumptionMetricsModule() = default;

std::unique_ptr<metrics::IMetricsDispatcher>
SelfMonitoringConsumptionMetricsModule::createMetricsDispatcher()
{
    return std::make_unique<metrics::MetricsDispatcher>(
        "SelfMonitoringConsumptionMetricsDispatcher");
}

util::RuntimePropertyDefinition<bool>
SelfMonitoringConsumptionMetricsModule::getDebugLogProperty() const
{
    return {"debugLogSelfMonitoringConsumptionMetricsNative", false};
}

bool SelfMonitoringConsumptionMetricsModule::configure(metrics::MetricsDispatcherOptions& options)
{
    IAgentModule& agent = *this->agent();
    m_consumption = m_source ? m_source(agent) : agent.getConsumptionHandler();
    options.samplingCallsPerPeriod = m_samplingCallsPerPeriod;
    options.samplingIntervalMultiplier = m_samplingIntervalMultiplier;
    return true;
}

util::Log* SelfMonitoringConsumptionMetricsModule::debugLog() const
{
    util::Log* log = agent() != nullptr ? agent()->getLog() : nullptr;
    const util::RuntimeBooleanProperty* property = debugProperty();
    if (property == nullptr || !property->get() ||
        !util::Log::isLoggable(log, util::Log::LEVEL_DEBUG)) {
        return nullptr;
    }
    return log;
}

void SelfMonitoringConsumptionMetricsModule::writeToLog(util::consumption::IVisitable* consumption,
                                                        bool table, bool memory)
{
    util::Log* log = agent()->getLog();
    const bool loggable = util::Log::isLoggable(log, util::Log::LEVEL_DEBUG);
    if (table) {
        if (consumption != nullptr) {
            std::ostringstream text;
            util::consumption::StreamDumpVisitor visitor(text,
                                                         util::consumption::Handler::labelWidth);
            consumption->accept(visitor);
            if (loggable) {
                util::Log::logMessage(log, util::Log::LEVEL_DEBUG, text.str().c_str());
            }
        }
        const auto statistics = osapi::readMallocInfo();
        if (statistics && loggable) {
            util::Log::logFormatted(log, util::Log::LEVEL_DEBUG, "Memory statistics:\n{}\n",
                                    *statistics);
        }
    }
    if (memory) {
        const auto totals = osapi::mallocTotals();
        if (loggable) {
            if (totals) {
                util::Log::logFormatted(log, util::Log::LEVEL_DEBUG, "{:e}", *totals);
            } else {
                util::Log::logFormatted(log, util::Log::LEVEL_DEBUG, "{}",
                                        totals.error().toString());
            }
        }
    }
}

void SelfMonitoringConsumptionMetricsModule::measure(osapi::IClock::time_point now,
                                                     osapi::IClock::duration elapsed)
{
    util::RuntimeConfig& runtime = agent()->getRuntimeConfig();
    util::consumption::IVisitable* consumption = m_consumption.get();
    if (consumption == nullptr) {
        util::Log* log = agent()->getLog();
        if (!m_noConsumptionLogged.exchange(true) &&
            util::Log::isLoggable(log, util::Log::LEVEL_INFO)) {
            util::Log::logFormatted(log, util::Log::LEVEL_INFO,
                                    "{}: no consumption handler - the agent's own consumption "
                                    "is not measured",
                                    MODULE);
        }
    }
    const bool table =
        runtime.registerBoolean("optionWriteSelfMonitoringConsumptionMetricsToLogNative", false)
            .get();
    const bool memory =
        runtime
            .registerBoolean("optionWriteSelfMonitoringConsumptionMemoryMetricsToLogNative", false)
            .get();
    if (table || memory) {
        writeToLog(consumption, table, memory);
    }
    if (!runtime.registerBoolean(SEND_PROPERTY, false).get()) {
        if (util::Log* debug = debugLog()) {
            util::Log::logFormatted(
                debug, util::Log::LEVEL_DEBUG,
                "{}::measure: Consumption reporting to tenant is disabled. Consider enabling '{}' "
                "to true.",
                MODULE, SEND_PROPERTY);
        }
        return;
    }
    if (consumption == nullptr) {
        return;
    }
    if (util::Log* debug = debugLog()) {
        util::Log::logFormatted(debug, util::Log::LEVEL_DEBUG,
                                "{}::measure: Measuring update at {}, observation time {}", MODULE,
                                now.time_since_epoch().count(), elapsed.count());
    }
    m_current.clear();
    util::consumption::ConsumptionVisitor visitor(m_current);
    consumption->accept(visitor);

    m_differences.clear();
    for (const auto& [info, counters] : m_current) {
        const auto previous = m_previous.find(info);
        if (previous == m_previous.end()) {
            // First sight: the whole cumulative counters.
            m_differences.emplace(info, counters);
            continue;
        }
        util::consumption::Consumption d;
        if (difference(previous->second, counters, d)) {
            m_differences.emplace(info, d);
        }
        // A counter that fell leaves the consumer out this time: its new counters become the
        // baseline of the next call.
    }
    std::swap(m_current, m_previous);

    for (const auto& [info, d] : m_differences) {
        const Handles handles = getOrCreateHandles(info);
        book(handles.count, now, d.calls, 1.0, elapsed);
        book(handles.cpu, now, d.cpuUser + d.cpuSystem, NANOS_TO_SECONDS, elapsed);
        book(handles.real, now, d.real, NANOS_TO_SECONDS, elapsed);
    }
}

SelfMonitoringConsumptionMetricsModule::Handles
SelfMonitoringConsumptionMetricsModule::getOrCreateHandles(const util::consumption::Info& info)
{
    const auto found = m_handles.find(info);
    if (found != m_handles.end()) {
        return found->second;
    }
    Handles handles;
    handles.cpu = createHandle(TimeseriesId::AGENT_SELF_MONITORING_PROCESSTIME_GCP_CPU, info);
    handles.real = createHandle(TimeseriesId::AGENT_SELF_MONITORING_PROCESSTIME_REAL, info);
    handles.count = createHandle(TimeseriesId::AGENT_SELF_MONITORING_PROCESSTIME_COUNT, info);
    m_handles.emplace(info, handles);
    if (util::Log* debug = debugLog()) {
        util::Log::logFormatted(debug, util::Log::LEVEL_DEBUG,
                                "{}::getOrCreateHandles: Created handles for ({}, {}, {})", MODULE,
                                util::consumption::Info::typeName(info.type), info.id, info.name);
    }
    return handles;
}

metrics::TimeSeriesObjectHandle
SelfMonitoringConsumptionMetricsModule::createHandle(std::int64_t timeseriesId,
                                                     const util::consumption::Info& info)
{
    if (util::Log* debug = debugLog()) {
        util::Log::logFormatted(
            debug, util::Log::LEVEL_DEBUG,
            "{}::createHandle: Creating handle (id={}, PgiId={}, tid={}, label={})", MODULE,
            timeseriesId, entityId(), info.id, info.name);
    }
    metrics::TimeSeriesObject::Options options(timeseriesId, entityId());
    options.reportingPeriods = 1;
    options.aggregationType = metrics::AggregationType::AVERAGE;
    options.dimensions.add(metrics::DimensionKeyType::PID,
                           static_cast<std::uint64_t>(static_cast<std::uint32_t>(processId())));
    options.dimensions.add("tid", fmt::format("0x{:X}", info.id), DIMENSION_CCSID);
    options.dimensions.add("label", info.name, DIMENSION_CCSID);
    options.dimensions.add("type", util::consumption::Info::typeName(info.type), DIMENSION_CCSID);
    return getMetricsDispatcher()->addTimeSeries(options);
}

} // namespace agent::module
