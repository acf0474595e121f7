#pragma once

#include <technology/python/AgentHandle.h>

#include <agent/PathAgent.h>
#include <agent/ProcessType.h>
#include <agent/configuration/ConfigFromServerStates.h>
#include <correlation/aggregation/DynamoDbAggregationRule.h>
#include <technology/python/AgentConfiguration.h>
#include <technology/python/metrics/PythonMetricsCollector.h>
#include <technology/python/sampling/SampleReader.h>
#include <technology/python/sampling/SamplingConfigstate.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>

namespace util {
class AgentLog;
} // namespace util

namespace agent {
class Configuration;
} // namespace agent

namespace technology::python {
class PythonAgentFlags;
} // namespace technology::python

namespace technology::python::tracing {
class PythonCorrelation;
} // namespace technology::python::tracing

namespace technology::python::metrics {
class PythonTimeseriesModule;
} // namespace technology::python::metrics

namespace technology::python::dorv {
class PythonSoftwareComponentReporter;
} // namespace technology::python::dorv

namespace technology::python::sampling {
class AmbientSampling;
class AmbientSamplingMultiProcess;
class SamplingModule;
class ThreadDataRegistry;
} // namespace technology::python::sampling

namespace technology::python {

/// The CPython ABIs whose interpreter structures the agent knows, newest first.
enum class PyAbiId : std::int32_t { cpy314 = 0, cpy313 = 1, cpy312 = 2, cpy311 = 3 };

/// The interpreter's SOABI tag ("cpython-312-x86_64-linux-gnu") as an ABI id, or the reason it
/// is none (a static text).
struct PyAbiParseResult {
    std::optional<PyAbiId> id;
    const char* error = nullptr;
};
PyAbiParseResult parsePyAbiId(const char* tag) noexcept;

/// The interpreter's fork phases as the Python package reports them.
enum class PyForkState : std::int32_t {
    BEFORE_FORK = 1,
    AFTER_FORK_CHILD = 2,
    AFTER_FORK_PARENT = 3
};

/// The agent object of the Python technology: one per process, the handle of every export.
/// The exports read the public members directly.
class PythonAgent : public agent::PathAgent {
public:
    using RuntimeConfigCallback = void (*)(const char*);

    /// AppSec, ProcessGroupTechDetection, Metrics_System_Basic, Metrics_System_Detailed,
    /// Metrics_TechSpecific, CpuSampling, Tracing and LogEnrichment.
    static constexpr std::uint64_t SUPPORTED_CAPABILITIES = 0x14bd;
    /// The runtime and agent monitoring configurations are the kinds asked of the server.
    static constexpr std::uint32_t CONFIG_FROM_SERVER_FLAGS = 0x41;
    /// How long a master waits for its companion before it goes on without it.
    static constexpr std::int64_t COMPANION_WAIT_MS = 10000;
    /// The process-group technology type of Python.
    static constexpr std::int32_t PROCESS_GROUP_TECHNOLOGY_PYTHON = 28;

    /// The settings the Python technology hands the path agent; a forkable agent becomes the
    /// master of a forking server at its first fork.
    static agent::AgentSettings makeSettings(bool forkable);

    /// Throws util::IllegalArgumentException "configCallback != nullptr" without the
    /// configuration callback.
    PythonAgent(std::shared_ptr<util::AgentLog> log,
                std::shared_ptr<agent::Configuration> configuration, std::optional<PyAbiId> abiId,
                RuntimeConfigCallback configCallback, RuntimeConfigCallback capabilitiesCallback,
                bool forkable);
    ~PythonAgent() override;

    // Every Python agent is made with the handle the interpreter keeps in front of it
    // (AgentHandle.h): deleting the agent keeps that storage, closed, for the rest of the
    // process.
    static void* operator new(std::size_t size);
    static void* operator new(std::size_t size, std::align_val_t alignment);
    static void operator delete(void* agent) noexcept;
    static void operator delete(void* agent, std::align_val_t alignment) noexcept;

    /// The handle in front of this agent; null only for an agent made without one.
    AgentHandle* handle() const noexcept { return m_handle; }
    /// Admits no further export call and waits (at most `limit`) until the calls of other
    /// threads inside have left; true when none is left (a line says when some are). While a
    /// fork's preparation is inside, the wait goes on up to `forkLimit` from the start: that
    /// call waits for the sub-path sender to leave its cycle, as the shutdown does afterwards.
    /// Once a preparation has ended during a wait, the calls still inside get a whole `limit`
    /// more.
    bool closeExports(std::chrono::milliseconds limit = AgentHandle::DRAIN_LIMIT,
                      std::chrono::milliseconds forkLimit = FORK_PREPARATION_LIMIT) noexcept;
    /// How long a shutdown waits for a fork's preparation inside an export.
    static constexpr std::chrono::milliseconds FORK_PREPARATION_LIMIT{60000};

    /// Counts a fork's preparation (the interpreter's before-fork notification) for its life.
    class ForkPreparation {
    public:
        explicit ForkPreparation(PythonAgent& agent) noexcept : m_agent(agent)
        {
            m_agent.m_forkPreparations.fetch_add(1);
        }
        ~ForkPreparation()
        {
            // Counted as ended before it leaves the count: a drain that sees none inside sees
            // this one's end.
            m_agent.m_forkPreparationsEnded.fetch_add(1);
            m_agent.m_forkPreparations.fetch_sub(1);
        }
        ForkPreparation(const ForkPreparation&) = delete;
        ForkPreparation& operator=(const ForkPreparation&) = delete;

    private:
        PythonAgent& m_agent;
    };

    /// Not for this agent: throws util::NotSupportedException.
    bool initialize() override;
    /// The path agent's initialisation, then the Python parts by process type: a MASTER waits
    /// for its companion (COMPANION_WAIT_MS at most), a DEFAULT or COMPANION registers the
    /// Python process-group technology; last the tracing layer. False (with a log line) when
    /// a step failed with a std::exception. A COMPANION never returns: it ends here.
    bool initialize(const char* edition, const char* version,
                    sampling::SampleReaderCreatorFunc factory = nullptr);

    /// The interpreter's fork notification; a state outside 1 to 3 throws
    /// util::IllegalArgumentException "Unknown PyForkState".
    void onPyFork(PyForkState state);

    /// Stops further work without tearing the agent down: the sub-path sender's last pass,
    /// then the switch-off every guarded export sees. True.
    bool halt();

    /// The process type as the Python side sees it: a forkable agent that has not forked yet
    /// counts as the MASTER it becomes at its first fork.
    agent::ProcessType getReportedProcessType() const noexcept;
    /// The short names of the agent's current capabilities, joined by ", ".
    std::string getCapabilitiesText() const;
    /// The runtime configuration last received from the server, read under its holder's lock.
    std::string getRuntimeConfigurationText();
    /// Reads the runtime configuration from the server and hands it to the structured
    /// configuration (hive 1), whose listeners take it up; returns the text.
    std::string applyRuntimeConfigurationText();

    // Lazily created on first use, once, whichever thread asks first.
    sampling::AmbientSampling* getAmbientSampling();
    sampling::ThreadDataRegistry* getThreadDataRegistry();
    sampling::AmbientSamplingMultiProcess* getAmbientSamplingMultiProcess();

    void
    propagateConfigUpdates(agent::configuration::ConfigFromServerStates::Changed changed,
                           agent::configuration::ConfigFromServerStates::Source source) override;
    /// The export calls inside leave first and no new one enters; then the sampling module
    /// goes (its thread is joined), then the path agent's part.
    void shutdownImpl() override;
    /// Once no sampler thread and no companion receiver feeds them any more, and before the
    /// messaging stops: the ambient samplers send what they gathered since their last packet.
    void preShutdownModules() override;
    /// Every fork of the process: the thread registry's, the ambient samplers' and the
    /// collectors' locks are taken here and released after it, so that a child never inherits
    /// one held by another thread. The rest of the work of
    /// these two is the interpreter's notifications' (onPyFork).
    void prepareFork() override;
    void afterForkInParent() override;
    /// After releasing the collectors' locks: a fork the interpreter announced is left to its
    /// child notification; a MASTER or WORKER
    /// forked behind the interpreter's back runs without an agent; any other child goes to the
    /// path agent.
    void afterForkInChild() override;
    /// The DynamoDB rule for the Python agent type.
    void registerAggregationRules(correlation::Correlation& core) override;

    /// Never null.
    RuntimeConfigCallback configCallback = nullptr;
    /// May be null.
    RuntimeConfigCallback capabilitiesCallback = nullptr;
    std::shared_ptr<PythonAgentFlags> flags;

private:
    /// Taken at construction; the collectors' rules read it.
    bool m_usesSorbanixProtocol = false;
    /// Fork preparations under way (ForkPreparation).
    std::atomic<std::uint32_t> m_forkPreparations{0};
    std::atomic<std::uint64_t> m_forkPreparationsEnded{0};

public:
    metrics::PythonMetricsCollector vornV2Metrics;
    metrics::PythonMetricsCollector timeSeriesMetrics;
    /// Made at initialisation when the agent talks the server protocol; the module collection
    /// holds it too. Kept here for the fork handlers.
    std::shared_ptr<metrics::PythonTimeseriesModule> timeseriesModule;
    /// Created by initialize(); null before (the tracing exports refuse then).
    std::unique_ptr<tracing::PythonCorrelation> correlation;
    std::unique_ptr<dorv::PythonSoftwareComponentReporter> softwareComponentReporter;
    correlation::DynamoDbAggregationRule aggregationRule{0};
    std::optional<PyAbiId> abiId;
    std::unique_ptr<sampling::AmbientSampling> ambientSampling;
    std::once_flag ambientSamplingOnce;
    /// Created by initialize(), deleted first by the shutdown.
    std::unique_ptr<sampling::SamplingModule> samplingModule;
    std::unique_ptr<sampling::ThreadDataRegistry> threadDataRegistry;
    std::once_flag threadDataRegistryOnce;
    sampling::SamplingConfigstate samplingConfigstate = sampling::SamplingConfigstate::DISABLED;
    std::unique_ptr<sampling::AmbientSamplingMultiProcess> ambientSamplingMultiProcess;
    std::once_flag ambientSamplingMultiProcessOnce;
    /// Nesting depth of the interpreter's fork notifications: 0 outside an announced fork.
    std::atomic<int> pyForkDepth{0};
    /// True while the path agent's initialisation runs.
    bool initializing = false;
    /// Set by the first ambient-sampling export refused because sampling is not left to the
    /// Python side; later refusals are silent.
    std::atomic<bool> ambientExportRefusalLogged{false};

protected:
    // The set-up points of initialize() where the Python components come in.
    /// Before the path agent's initialisation: the Python timeseries module.
    virtual void setUpTimeseriesModule();
    /// DEFAULT and COMPANION, after the path agent's initialisation: the metric providers.
    virtual void setUpMetricProviders();
    /// The handlers of content that other processes of a forking server send: in a master
    /// after its wait for the companion, elsewhere from registerContentHandlers.
    virtual void setUpContentHandlers();
    /// DEFAULT and COMPANION, with the server protocol: the software-component reporter.
    void setUpSoftwareComponentReporter();
    /// The path agent's handlers, the reporter, then setUpContentHandlers: all in place
    /// before a companion's receiver listens.
    void registerContentHandlers() override;
    /// After the tracing layer: the stack-sampling module over the reader factory (null: no
    /// reader for this interpreter), and the state the Python side asks for.
    virtual void setUpSamplingModule(sampling::SampleReaderCreatorFunc factory);
    /// No export call inside any more, then the path agent's: the ordered shutdown.
    void stopBeforeDestruction() noexcept override;

private:
    /// MASTER: the companion's initialisation, COMPANION_WAIT_MS at most.
    void waitForCompanion();
    /// The thread registry's and the ambient samplers' mutexes around a fork (those made so
    /// far), so that no child inherits one held by a thread it does not have.
    void lockSamplingForFork();
    void unlockSamplingAfterFork();

    // The lazily made parts, published once each is complete: the fork handlers and the
    // getters read them.
    std::atomic<sampling::ThreadDataRegistry*> m_forkThreadDataRegistry{nullptr};
    std::atomic<sampling::AmbientSampling*> m_forkAmbientSampling{nullptr};
    std::atomic<sampling::AmbientSamplingMultiProcess*> m_forkAmbientSamplingMultiProcess{nullptr};
    /// The Python entry among the process group's technologies.
    void registerPythonTechnology(const char* edition, const char* version);

    /// Set by the constructor when the agent was made with its handle.
    AgentHandle* m_handle = nullptr;
    /// Set by the first initialize(edition, version, factory), which alone runs.
    std::atomic<bool> m_initializeClaimed{false};
};

/// Builds the log, the configuration (the agent arguments as a source of order 13) and the agent;
/// the interpreter's SOABI tag gives the ABI id (the info line names it, or why there is none),
/// and the agent is forkable unless it runs as a transient serverless function or
/// ZQ_PYTHON_FORKABLE says no. Logs a failure under "createAgent" and rethrows it. Tests give
/// their own configuration inputs.
PythonAgent* createAgent(const char* agentArguments, const char* abiTag,
                         PythonAgent::RuntimeConfigCallback configCallback,
                         PythonAgent::RuntimeConfigCallback capabilitiesCallback,
                         agent::ConfigurationBootstrap::InputsDetector detectInputs = {});

/// ZQ_PYTHON_FORKABLE: false only for "false", "no", "off" or "0" (any case, blanks around).
bool isForkableByEnvironment();

} // namespace technology::python
