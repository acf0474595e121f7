#pragma once

// Takes the OS measurements of the process, the host and the container on a timer thread of
// its own ("sorbanixmetrics") and keeps the last three of each kind for the metric modules,
// which fetch shared read-only copies and never measure themselves. In a forking server the
// companion also receives the workers' own measurements here.

#include <agent/module/Module.h>
#include <osmetrics/CollectingMode.h>
#include <osmetrics/IMeasurementContributor.h>
#include <osmetrics/IMeasurementSupplier.h>
#include <osmetrics/Logging.h>

#include <osapi/IClock.h>
#include <util/MonotonicClockProvider.h>
#include <util/RuntimeProperty.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <source_location>

namespace osapi {
class Info;
} // namespace osapi

namespace osmetrics {
class ContainerMetricsCollector;
class CoreProcessMetricsCollector;
class HostMetricsCollector;
} // namespace osmetrics

namespace util::timer {
class Timer;
} // namespace util::timer

namespace agent {
class AgentTimerFactory;
} // namespace agent

namespace agent::module {

class OsMeasurementSupplierModule final : public Module,
                                          public osmetrics::IMeasurementSupplier,
                                          public osmetrics::IMeasurementContributor {
public:
    /// Without a timer factory, init makes the agent's standard one for the timer and drops
    /// it; a given factory must outlive init. The timer lives in the agent's module registry.
    explicit OsMeasurementSupplierModule(osmetrics::CollectingMode mode,
                                         std::shared_ptr<AgentTimerFactory> timerFactory = nullptr);
    ~OsMeasurementSupplierModule() override;
    OsMeasurementSupplierModule(const OsMeasurementSupplierModule&) = delete;
    OsMeasurementSupplierModule& operator=(const OsMeasurementSupplierModule&) = delete;

    /// std::invalid_argument for a null agent or one without configuration. Stays idle without
    /// the agent's time provider, in mode Disabled, or when no timer can be made.
    void init(IAgentModule* agent) override;
    /// Stops and deletes the timer; the rings and the copies handed out stay.
    void shutdown(IAgentModule* agent) override;

    /// Hands a worker's measurement to the core-process aggregator; dropped while there is
    /// none. Any thread.
    void contribute(const osmetrics::WorkerMeasurementEnvelope& envelope) override;

    osmetrics::CollectingMode getCollectingMode() const override;
    std::shared_ptr<const osmetrics::ContainerMeasurements> getContainerMeasurements() override;
    std::shared_ptr<const osmetrics::HostMeasurements> getHostMeasurements() override;
    std::shared_ptr<const osmetrics::CoreProcessMeasurements> getCoreProcessMeasurements() override;

    /// The timer tasks, one per kind, run at every tick.
    void measureCoreProcessMetrics();
    void measureHostMetrics();
    void measureContainerMetrics();

    /// Whether the agent's metrics delayer lets collection run (true without a delayer).
    bool isMetricsDelayerReady(std::source_location location = std::source_location::current());

private:
    /// The state of one measurement kind.
    template <typename Ring>
    struct Kind {
        using Measurement = typename Ring::measurement_type;
        std::mutex ringMutex;
        Measurement current{};              // the timer thread's own
        Ring ring;                          // under ringMutex
        std::shared_ptr<const Ring> shared; // under ringMutex
        util::RuntimeBooleanProperty suspended;
    };

    template <typename Ring>
    static std::shared_ptr<const Ring> fetch(Kind<Ring>& kind);
    template <typename Ring, typename Snapshot>
    void measure(Kind<Ring>& kind, const char* task, const char* switchName, const char* label,
                 bool timeFirst, Snapshot snapshot);

    const osmetrics::CollectingMode m_mode;
    std::shared_ptr<AgentTimerFactory> m_timerFactory;
    IAgentModule* m_agent = nullptr;
    osmetrics::DebugLogger m_logger;
    util::MonotonicClockProvider m_clockProvider;
    osapi::IClock* m_timeProvider = nullptr;
    std::shared_ptr<osapi::Info> m_osInfo;

    std::unique_ptr<osmetrics::ContainerMetricsCollector> m_containerCollector;
    std::unique_ptr<osmetrics::HostMetricsCollector> m_hostCollector;
    std::unique_ptr<osmetrics::CoreProcessMetricsCollector> m_coreProcessCollector;
    /// m_coreProcessCollector once it exists, for contributions from other threads.
    std::atomic<osmetrics::CoreProcessMetricsCollector*> m_contributionTarget{nullptr};

    Kind<osmetrics::ContainerMeasurements> m_container;
    Kind<osmetrics::HostMeasurements> m_host;
    Kind<osmetrics::CoreProcessMeasurements> m_coreProcess;

    // Last: destroyed first, so that no task runs on a half-destroyed module.
    std::unique_ptr<util::timer::Timer> m_timer;
};

} // namespace agent::module
