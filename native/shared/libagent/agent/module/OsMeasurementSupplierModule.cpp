#include <agent/module/OsMeasurementSupplierModule.h>

#include <agent/IAgentModule.h>
#include <agent/MetricsDelayer.h>
#include <agent/StandardTimerFactory.h>
#include <osmetrics/ContainerMetricsCollector.h>
#include <osmetrics/CoreProcessMetricsCollector.h>
#include <osmetrics/HostMetricsCollector.h>

#include <osapi/Info.h>
#include <util/Log.h>
#include <util/RuntimeConfig.h>
#include <util/timer/Timer.h>

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <stdexcept>
#include <utility>

namespace agent::module {

namespace {

constexpr const char* INIT = "agent::module::OsMeasurementSupplierModule::init";
constexpr const char* DELAYER = "agent::module::OsMeasurementSupplierModule::isMetricsDelayerReady";

constexpr const char* DISABLE_CONTAINER = "debugDisableContainerMetricsNative";
constexpr const char* DISABLE_HOST = "debugDisableHostMetricsNative";
constexpr const char* DISABLE_PROCESS = "debugDisableProcessMetricsNative";

template <typename... Args>
void logAt(util::Log* log, int level, fmt::format_string<Args...> format, Args&&... args)
{
    if (util::Log::isLoggable(log, level)) {
        util::Log::logFormatted(log, level, format, std::forward<Args>(args)...);
    }
}

osmetrics::DebugLogger loggerFor(IAgentModule& agent, const char* switchName)
{
    return osmetrics::DebugLogger(agent.getLog(),
                                  agent.getRuntimeConfig().registerBoolean(switchName, false));
}

} // namespace

OsMeasurementSupplierModule::OsMeasurementSupplierModule(
    osmetrics::CollectingMode mode, std::shared_ptr<AgentTimerFactory> timerFactory)
    : m_mode(mode), m_timerFactory(std::move(timerFactory)), m_logger(osmetrics::silentLogger())
{
}

OsMeasurementSupplierModule::~OsMeasurementSupplierModule()
{
    // The timer's thread runs this module's tasks: it ends before anything else goes.
    m_timer.reset();
}

void OsMeasurementSupplierModule::init(IAgentModule* agent)
{
    if (agent == nullptr) {
        throw std::invalid_argument(fmt::format("{}: No agent instance provided!", INIT));
    }
    if (agent->getConfiguration() == nullptr) {
        throw std::invalid_argument(fmt::format("{}: Agent configuration missing!", INIT));
    }
    m_agent = agent;
    util::Log* log = agent->getLog();
    util::RuntimeConfig& runtime = agent->getRuntimeConfig();
    m_logger = loggerFor(*agent, "debugLogOsMetricsNative");

    m_timeProvider = agent->getTimeProvider();
    if (m_timeProvider == nullptr) {
        logAt(log, util::Log::LEVEL_WARNING,
              "{}: OS metrics measuring is disabled, because agent time provider wasn't detected",
              INIT);
        return;
    }
    logAt(log, util::Log::LEVEL_INFO, "{}: Collecting OS metrics is based on {:l}", INIT, m_mode);
    if (m_mode == osmetrics::CollectingMode::Disabled) {
        return;
    }

    const osapi::Info* agentInfo = agent->getOsInfo();
    m_osInfo = agentInfo != nullptr ? std::make_shared<osapi::Info>(*agentInfo)
                                    : std::make_shared<osapi::Info>();

    {
        const std::int64_t periodMicros = agent->getOsMetricsIntervalMs() * 1000;
        std::shared_ptr<AgentTimerFactory> factory = m_timerFactory;
        try {
            if (factory == nullptr) {
                factory = std::make_shared<StandardTimerFactory>(agent, agent);
            }
            // The agent's pool is the module registry: the timer's own pool lives below it.
            m_timer = factory->createTimer(m_clockProvider, periodMicros, "sorbanixmetrics",
                                           agent->getAprPool());
        } catch (const std::exception& e) {
            logAt(log, util::Log::LEVEL_WARNING, "{}: Creating the metrics timer failed: {}", INIT,
                  e.what());
            m_timer.reset();
        }
    }
    if (m_timer == nullptr) {
        osmetrics::debugLine(
            m_logger,
            "Failed to create metrics collecting timer thread! No OS metrics will be collected!");
        return;
    }

    m_container.suspended = runtime.registerBoolean(DISABLE_CONTAINER, false);
    m_host.suspended = runtime.registerBoolean(DISABLE_HOST, false);
    m_coreProcess.suspended = runtime.registerBoolean(DISABLE_PROCESS, false);

    if (m_mode == osmetrics::CollectingMode::All) {
        if (const osapi::Info::ContainerState* state = agent->getContainerState();
            state != nullptr) {
            m_containerCollector = std::make_unique<osmetrics::ContainerMetricsCollector>(
                loggerFor(*agent, "debugLogContainerMetricsModuleNative"), m_osInfo, state);
            logAt(log, util::Log::LEVEL_INFO, "{}: Started ContainersMetricsCollector", INIT);
            m_timer->scheduleTask([this] { measureContainerMetrics(); }, "measureContainerMetrics",
                                  1, false, true);
        }
        m_hostCollector = std::make_unique<osmetrics::HostMetricsCollector>(
            loggerFor(*agent, "debugHostMetricsNative"), m_osInfo, agent->getRuntimeConfigShared());
        logAt(log, util::Log::LEVEL_INFO, "{}: Started HostMetricsCollector", INIT);
        m_timer->scheduleTask([this] { measureHostMetrics(); }, "measureHostMetrics", 1, false,
                              true);
    }
    if (m_mode == osmetrics::CollectingMode::Minimal || m_mode == osmetrics::CollectingMode::All) {
        const int agingSeconds =
            runtime.registerInteger("optionWorkerMetricsAgingPeriodInSecondsNative", 86400).get();
        logAt(log, util::Log::LEVEL_INFO, "{}: Using permanent worker metrics aging period of {}",
              INIT, std::chrono::seconds(agingSeconds));
        m_coreProcessCollector = std::make_unique<osmetrics::CoreProcessMetricsCollector>(
            loggerFor(*agent, "debugProcessMetricsNative"), m_osInfo,
            std::chrono::nanoseconds(static_cast<std::int64_t>(agingSeconds) * 1'000'000'000));
        m_contributionTarget.store(m_coreProcessCollector.get(), std::memory_order_release);
        logAt(log, util::Log::LEVEL_INFO, "{}: Started CoreProcessMetricsCollector", INIT);
        m_timer->scheduleTask([this] { measureCoreProcessMetrics(); }, "measureCoreProcessMetrics",
                              1, false, true);
    }
    m_timer->start();
}

void OsMeasurementSupplierModule::shutdown(IAgentModule* /*agent*/)
{
    if (m_timer != nullptr) {
        m_timer->cancel();
        m_timer.reset();
    }
}

void OsMeasurementSupplierModule::contribute(const osmetrics::WorkerMeasurementEnvelope& envelope)
{
    osmetrics::CoreProcessMetricsCollector* collector =
        m_contributionTarget.load(std::memory_order_acquire);
    if (collector != nullptr) {
        collector->getAggregator().contribute(envelope.pid, envelope.metrics.cpuTimeTotal,
                                              envelope.metrics);
    }
}

osmetrics::CollectingMode OsMeasurementSupplierModule::getCollectingMode() const
{
    return m_mode;
}

template <typename Ring>
std::shared_ptr<const Ring> OsMeasurementSupplierModule::fetch(Kind<Ring>& kind)
{
    std::lock_guard lock(kind.ringMutex);
    const auto* newest = kind.ring.newest();
    if (newest == nullptr) {
        return nullptr;
    }
    if (kind.shared == nullptr || kind.shared->newest()->timePoint < newest->timePoint) {
        kind.shared = std::make_shared<const Ring>(kind.ring);
    }
    return kind.shared;
}

std::shared_ptr<const osmetrics::ContainerMeasurements>
OsMeasurementSupplierModule::getContainerMeasurements()
{
    return fetch(m_container);
}

std::shared_ptr<const osmetrics::HostMeasurements>
OsMeasurementSupplierModule::getHostMeasurements()
{
    return fetch(m_host);
}

std::shared_ptr<const osmetrics::CoreProcessMeasurements>
OsMeasurementSupplierModule::getCoreProcessMeasurements()
{
    return fetch(m_coreProcess);
}

bool OsMeasurementSupplierModule::isMetricsDelayerReady(std::source_location location)
{
    const std::shared_ptr<MetricsDelayer> delayer =
        m_agent != nullptr ? m_agent->getMetricsDelayer() : nullptr;
    if (delayer == nullptr || delayer->isReady(location)) {
        return true;
    }
    osmetrics::debugLine(m_logger, "{}: MetricsDelayer not ready yet", DELAYER);
    return false;
}

template <typename Ring, typename Snapshot>
void OsMeasurementSupplierModule::measure(Kind<Ring>& kind, const char* task,
                                          const char* switchName, const char* label, bool timeFirst,
                                          Snapshot snapshot)
{
    util::Log* log = m_agent->getLog();
    try {
        if (kind.suspended.get()) {
            if (kind.current.timePoint.time_since_epoch().count() != 0) {
                logAt(log, util::Log::LEVEL_INFO, "{}: disabled ({} = true)", task, switchName);
            }
            kind.current = typename Kind<Ring>::Measurement{};
            return;
        }
        if (!isMetricsDelayerReady()) {
            return;
        }
        typename Kind<Ring>::Measurement taken;
        if (timeFirst) {
            taken.timePoint = m_timeProvider->now();
            taken.metrics = snapshot();
        } else {
            taken.metrics = snapshot();
            taken.timePoint = m_timeProvider->now();
        }
        kind.current = std::move(taken);
        std::string stored;
        {
            std::lock_guard lock(kind.ringMutex);
            kind.ring.store(kind.current);
            if (osmetrics::isDebugOn(m_logger)) {
                stored = fmt::format("{}", osmetrics::printTimestamps(kind.ring));
            }
        }
        if (osmetrics::isDebugOn(m_logger)) {
            std::string upper(label);
            for (char& c : upper) {
                c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
            }
            osmetrics::debugLine(m_logger, "{}: Measuring current {} metrics\n{}-MEASUREMENT: {}",
                                 task, label, upper, kind.current);
            osmetrics::debugLine(m_logger, "{}: Stored {} measurements: {}", task, label, stored);
        }
    } catch (const std::exception& e) {
        logAt(log, util::Log::LEVEL_WARNING,
              "Measuring {} metrics failed: {}. Discarding current {} metrics sample!", label,
              e.what(), label);
    }
}

void OsMeasurementSupplierModule::measureContainerMetrics()
{
    measure(m_container, "agent::module::OsMeasurementSupplierModule::measureContainerMetrics",
            DISABLE_CONTAINER, "container", true,
            [this] { return m_containerCollector->snapshot(); });
}

void OsMeasurementSupplierModule::measureHostMetrics()
{
    measure(m_host, "agent::module::OsMeasurementSupplierModule::measureHostMetrics", DISABLE_HOST,
            "host", true, [this] { return m_hostCollector->snapshot(); });
}

void OsMeasurementSupplierModule::measureCoreProcessMetrics()
{
    measure(m_coreProcess, "agent::module::OsMeasurementSupplierModule::measureCoreProcessMetrics",
            DISABLE_PROCESS, "process", false,
            [this] { return m_coreProcessCollector->snapshot(); });
}

} // namespace agent::module
