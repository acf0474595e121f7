#include <agent/module/OsMeasurementConsumerModule.h>

#include <agent/IAgentModule.h>
#include <agent/metrics/ManagedMetricsDispatcher.h>
#include <agent/metrics/MetricsDispatcherOptions.h>

#include <osapi/Info.h>
#include <util/Log.h>
#include <util/RuntimeConfig.h>

#include <fmt/format.h>

#include <stdexcept>

namespace agent::module {

namespace {
constexpr const char* CONSUMER_INIT = "agent::module::OsMeasurementConsumerModule::init";
} // namespace

OsMeasurementConsumerModule::OsMeasurementConsumerModule(SupplierPointer supplier)
    : m_debugLogger(osmetrics::silentLogger()), m_supplier(std::move(supplier))
{
}

OsMeasurementConsumerModule::~OsMeasurementConsumerModule() = default;

void OsMeasurementConsumerModule::init(IAgentModule* agent)
{
    if (agent == nullptr) {
        throw std::invalid_argument(fmt::format("{}: No agent instance provided!", CONSUMER_INIT));
    }
    m_agent = agent;
    util::Log* log = agent->getLog();
    m_debugLogger = osmetrics::DebugLogger(log, m_debugLogger.getSwitch());
    const osmetrics::CollectingMode mode = m_supplier->getCollectingMode();
    if (mode == osmetrics::CollectingMode::Disabled) {
        if (util::Log::isLoggable(log, util::Log::LEVEL_INFO)) {
            util::Log::logFormatted(log, util::Log::LEVEL_INFO,
                                    "{}[{}]: No metrics are sent due to {:l}!", CONSUMER_INIT,
                                    getName(), mode);
        }
        return;
    }
    if (util::Log::isLoggable(log, util::Log::LEVEL_INFO)) {
        util::Log::logFormatted(log, util::Log::LEVEL_INFO, "{}[{}]: Sending metrics based on {:l}",
                                CONSUMER_INIT, getName(), mode);
    }
    if (const osapi::Info* os = agent->getOsInfo(); os != nullptr) {
        m_totalPhysicalMemory = os->immutableSystemMemoryPhysicalTotal().get();
    }
    init();
}

void OsMeasurementConsumerModule::shutdown(IAgentModule* /*agent*/)
{
    onShutdown();
}

void OsMeasurementConsumerModule::onShutdownRequested(IAgentModule* /*agent*/)
{
    onShutdownRequested();
}

bool OsMeasurementConsumerModule::isCapabilityAllowed(AgentCapability capability) const
{
    return (m_agent->getAgentCapabilities() & capabilityBit(capability)) != 0;
}

bool OsMeasurementConsumerModule::checkCapabilityAtInit(AgentCapability capability,
                                                        const char* function, const char* text)
{
    m_capabilityDisabled = !isCapabilityAllowed(capability);
    if (m_capabilityDisabled) {
        logInfo("{}: No metrics are sent. Capability {} is not set!", function, text);
    }
    return !m_capabilityDisabled;
}

bool OsMeasurementConsumerModule::checkCapabilityAtMeasure(AgentCapability capability,
                                                           const char* function, const char* text)
{
    if (m_capabilityDisabled) {
        return false;
    }
    if (!isCapabilityAllowed(capability)) {
        m_capabilityDisabled = true;
        logInfo("{}: No metrics are sent. Capability {} was disabled!", function, text);
        return false;
    }
    return true;
}

util::Log* OsMeasurementConsumerModule::agentLog() const
{
    return m_agent->getLog();
}

void OsMeasurementConsumerModule::startTimeseries(metrics::ManagedMetricsDispatcher& dispatcher,
                                                  metrics::IMetricsDispatcher::MeasureFnPtr measure)
{
    util::RuntimeConfig& runtime = m_agent->getRuntimeConfig();
    const util::RuntimeBooleanProperty debug =
        runtime.registerBoolean("debugPerformanceMetricsNative", false);
    m_debugLogger = osmetrics::DebugLogger(m_agent->getLog(), debug);
    metrics::MetricsDispatcherOptions options = metrics::makeMetricsDispatcherOptions(*m_agent);
    options.samplingIntervalMultiplier = static_cast<std::uint16_t>(
        runtime.registerInteger("optionPerformanceMetricsMultiplierNative", 1).get());
    dispatcher.init(options, m_agent);
    dispatcher.setDebugProperty(&debug);
    dispatcher.startSampling(measure);
}

void OsMeasurementConsumerModule::bookValue(metrics::IMetricsDispatcher& dispatcher,
                                            const metrics::TimeSeriesObject::Options& series,
                                            osapi::IClock::time_point time, double value)
{
    dispatcher.addTimeSeries(series)->addSample({time, value, value, value, true}, true);
}

void OsMeasurementConsumerModule::bookRate(metrics::IMetricsDispatcher& dispatcher,
                                           const metrics::TimeSeriesObject::Options& series,
                                           osapi::IClock::time_point time, double reading)
{
    constexpr std::int64_t PER_SECOND = 1'000'000'000;
    dispatcher.addTimeSeries(series)->addRateSample({time, reading, reading, reading, true},
                                                    PER_SECOND);
}

metrics::TimeSeriesObject::Options
OsMeasurementConsumerModule::seriesOf(std::int64_t timeseriesId, std::uint64_t entityId,
                                      std::int32_t aggregationType)
{
    metrics::TimeSeriesObject::Options series(timeseriesId, entityId);
    series.reportingPeriods = 1;
    series.aggregationType = aggregationType;
    return series;
}

} // namespace agent::module
