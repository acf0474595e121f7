#include <technology/python/PythonAgent.h>

#include <technology/python/AgentConfiguration.h>
#include <technology/python/ExportLog.h>
#include <technology/python/PythonAgentFlags.h>
#include <technology/python/PythonContentHandlers.h>
#include <technology/python/dorv/PythonSoftwareComponentReporter.h>
#include <technology/python/metrics/PythonMetricsProviders.h>
#include <technology/python/metrics/PythonTimeseriesModule.h>
#include <technology/python/sampling/AmbientSampling.h>
#include <technology/python/sampling/AmbientSamplingMultiProcess.h>
#include <technology/python/sampling/SamplingModule.h>
#include <technology/python/sampling/ThreadDataRegistry.h>
#include <technology/python/tracing/PythonCorrelation.h>

#include <agent/AgentCapability.h>
#include <agent/AgentListMembership.h>
#include <agent/AgentType.h>
#include <agent/Configuration.h>
#include <agent/config/structured/ConfigHandles.h>
#include <agent/multiprocess/IMultiProcessHandler.h>
#include <agent/resourceattributes/ResourceAttributeCollector.h>
#include <agent/supportalert/SingleProcessMemoryDumpHandler.h>
#include <agent/vornv2/VornV2Module.h>
#include <basics/string/EncodedString.h>
#include <communication/LibraryInitialization.h>
#include <correlation/Correlation.h>
#include <util/AgentLog.h>
#include <util/AssertionErrorException.h>
#include <util/Environment.h>
#include <util/IllegalArgumentException.h>
#include <util/LockedScope.h>
#include <util/Log.h>
#include <util/NotSupportedException.h>
#include <util/RuntimeConfig.h>
#include <util/ThrowWithLocation.h>
#include <virtualization/ContainerPlatformQueries.h>
#include <virtualization/cloud/AgentCloudDetection.h>
#include <zq/boolean.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace technology::python {

namespace {

constexpr std::string_view kCpythonPrefix = "cpython-";

/// Decoration flags of every line: the process id (4) and the thread id (8) beside the time.
constexpr int kLineDecoration = 14;

agent::AgentDependencies
pythonAgentDependencies(std::shared_ptr<util::AgentLog> log,
                        std::shared_ptr<agent::Configuration> configuration)
{
    agent::AgentDependencies dependencies;
    dependencies.log = std::move(log);
    dependencies.configuration = std::move(configuration);
    return dependencies;
}

/// The memory dump handler of a standalone agent. Reporting dumps is not worth failing the
/// agent's initialisation over: a handler that cannot be made (no data-storage path, say) is a
/// warning and the agent goes on without one.
std::shared_ptr<agent::supportalert::SingleProcessMemoryDumpHandler>
makeMemoryDumpHandler(agent::PathAgent& agent, int mode)
{
    try {
        return std::make_shared<agent::supportalert::SingleProcessMemoryDumpHandler>(
            agent, static_cast<agent::supportalert::SingleProcessMemoryDumpHandler::Mode>(mode));
    } catch (const std::exception& e) {
        util::Log::logFormatted(agent.getLog(), util::Log::LEVEL_WARNING,
                                "Memory dumps will not be reported: {}", e.what());
    }
    return nullptr;
}

/// Ends a companion process at the end of its initialisation, whichever way that ends: the
/// companion's work runs on the agent's threads, never in the interpreter.
class CompanionGuard {
public:
    explicit CompanionGuard(PythonAgent& agent) noexcept
        : m_agent(agent), m_uncaughtExceptions(std::uncaught_exceptions())
    {
    }
    CompanionGuard(const CompanionGuard&) = delete;
    CompanionGuard& operator=(const CompanionGuard&) = delete;

    ~CompanionGuard()
    {
        if (m_agent.getProcessType() != agent::ProcessType::COMPANION) {
            return;
        }
        try {
            util::Log::logFormatted(m_agent.getLog(), util::Log::LEVEL_WARNING,
                                    "Force-terminating companion, uncaught_exceptions: {}",
                                    std::uncaught_exceptions() != m_uncaughtExceptions);
            if (const std::shared_ptr<util::AgentLog> log = m_agent.getLogShared()) {
                log->flushFile();
            }
        } catch (...) {
            // Nothing may keep the companion from ending.
        }
        std::_Exit(1);
    }

private:
    PythonAgent& m_agent;
    int m_uncaughtExceptions;
};

} // namespace

PyAbiParseResult parsePyAbiId(const char* tag) noexcept
{
    if (tag == nullptr) {
        return {std::nullopt, "ABI undefined"};
    }
    const std::string_view text(tag);
    if (text.substr(0, kCpythonPrefix.size()) != kCpythonPrefix) {
        return {std::nullopt, "not cpython"};
    }
    const std::string_view rest = text.substr(kCpythonPrefix.size());
    const std::size_t hyphen = rest.find('-');
    if (rest.empty() || hyphen == std::string_view::npos) {
        return {std::nullopt, "version not terminated by hyphen"};
    }
    if (hyphen == 0) {
        return {std::nullopt, "version empty"};
    }
    const std::string_view version = rest.substr(0, hyphen);
    constexpr std::pair<std::string_view, PyAbiId> known[] = {{"314", PyAbiId::cpy314},
                                                              {"313", PyAbiId::cpy313},
                                                              {"312", PyAbiId::cpy312},
                                                              {"311", PyAbiId::cpy311}};
    for (const auto& [digits, id] : known) {
        if (version == digits) {
            return {id, nullptr};
        }
    }
    return {std::nullopt, "unsupported Python ABI"};
}

bool isForkableByEnvironment()
{
    // Unset, empty or any other word leaves the agent forkable.
    return zq_parseBooleanC(util::getenv("ZQ_PYTHON_FORKABLE")) != ZQ_BOOL_FALSE;
}

agent::AgentSettings PythonAgent::makeSettings(bool forkable)
{
    agent::AgentSettings settings;
    settings.installForkHandlers = true;
    settings.debugProcessGroupIdRecheck = true;
    settings.requireForkableLog = true;
    settings.useCompanionWorker = forkable;
    settings.forkCompanion = true;
    settings.flag6 = true;
    settings.sendWorkerCoreProcessMetrics = true;
    settings.flag8 = true;
    settings.flag9 = true;
    settings.flag12 = true;
    settings.flag14 = true;
    settings.flag15 = true;
    settings.reinitializeOnFork = forkable;
    settings.supportedCapabilities = SUPPORTED_CAPABILITIES;
    settings.configFromServerFlags = CONFIG_FROM_SERVER_FLAGS;
    return settings;
}

PythonAgent::PythonAgent(std::shared_ptr<util::AgentLog> log,
                         std::shared_ptr<agent::Configuration> configuration,
                         std::optional<PyAbiId> abiId, RuntimeConfigCallback configCallback,
                         RuntimeConfigCallback capabilitiesCallback, bool forkable)
    : PathAgent(pythonAgentDependencies(std::move(log), std::move(configuration)),
                makeSettings(forkable)),
      configCallback(configCallback), capabilitiesCallback(capabilitiesCallback),
      flags(PythonAgentFlags::create(getRuntimeConfig())),
      m_usesSorbanixProtocol(usesSorbanixProtocol()),
      vornV2Metrics("VornV2", getLog(), flags,
                    metrics::makeVornV2Predicate([this] { return getVornV2Module() != nullptr; },
                                                 flags->optionEnableVornV2ModuleNative,
                                                 [this] { return getAgentCapabilities(); })),
      timeSeriesMetrics("TimeSeriesV3", getLog(), flags,
                        metrics::makeTimeSeriesV3Predicate(
                            m_usesSorbanixProtocol, [this] { return getAgentCapabilities(); })),
      abiId(abiId), m_handle(AgentHandle::attach(this, getLogShared()))
{
    if (this->configCallback == nullptr) {
        UTIL_THROW(util::IllegalArgumentException("configCallback != nullptr"));
    }
    // The handler's class lives above the path agent, which makes it through this hook.
    setSingleProcessMemoryDumpHandlerFactory(&makeMemoryDumpHandler);
    util::Log::logFormatted(getLog(), util::Log::LEVEL_INFO, "PythonAgent forkable: {}", forkable);
}

void* PythonAgent::operator new(std::size_t size)
{
    return AgentHandle::allocate(size);
}

void* PythonAgent::operator new(std::size_t size, std::align_val_t alignment)
{
    static_assert(alignof(PythonAgent) <= AgentHandle::SPACE);
    (void)alignment;
    return AgentHandle::allocate(size);
}

void PythonAgent::operator delete(void* agent) noexcept
{
    AgentHandle::release(agent);
}

void PythonAgent::operator delete(void* agent, std::align_val_t) noexcept
{
    AgentHandle::release(agent);
}

bool PythonAgent::closeExports(std::chrono::milliseconds limit,
                               std::chrono::milliseconds forkLimit) noexcept
{
    if (m_handle == nullptr) {
        return true;
    }
    (void)m_handle->shut();
    const auto forkDeadline = std::chrono::steady_clock::now() + forkLimit;
    std::uint64_t ended = m_forkPreparationsEnded.load();
    for (;;) {
        if (m_handle->drain(limit)) {
            return true;
        }
        // A fork's preparation waits for the sub-path sender to finish its cycle, which on a
        // busy machine may take longer than a call ever should: slow, not stuck.
        if (m_forkPreparations.load() != 0) {
            if (std::chrono::steady_clock::now() >= forkDeadline) {
                break;
            }
            continue;
        }
        // One that ended during that wait leaves its own call still on its way out, and the
        // wait's limit may have run out just then: the calls inside get a whole limit more.
        const std::uint64_t endedNow = m_forkPreparationsEnded.load();
        if (endedNow == ended) {
            break;
        }
        ended = endedNow;
    }
    if (util::Log::isLoggable(getLog(), util::Log::LEVEL_WARNING)) {
        util::Log::logFormatted(getLog(), util::Log::LEVEL_WARNING,
                                "Export calls still inside the agent after {} ms", limit.count());
    }
    return false;
}

void PythonAgent::stopBeforeDestruction() noexcept
{
    // The agent has left the process's agent list already (Enlisted), and the log of a
    // process of its own has its own clock again.
    util::Log::logMessage(getLog(), util::Log::LEVEL_INFO, "~PythonAgent");
    // Also when the agent is deleted without its shutdown: no export call may be inside.
    (void)closeExports();
    PathAgent::stopBeforeDestruction();
}

PythonAgent::~PythonAgent()
{
    // Shut down already (stopBeforeDestruction). The members go in the reverse order of their
    // declaration: the samplers and the registry first, then the aggregation rule, the
    // reporter, the tracing layer and the flags.
}

bool PythonAgent::initialize()
{
    UTIL_THROW(util::NotSupportedException("Call initialize() overload with parameters instead"));
}

bool PythonAgent::initialize(const char* edition, const char* version,
                             sampling::SampleReaderCreatorFunc factory)
{
    // One initialisation per agent: a second one, later or on another thread at the same
    // time, would make the parts of the first anew under its feet.
    if (m_initializeClaimed.exchange(true, std::memory_order_acq_rel)) {
        util::Log::logMessage(getLog(), util::Log::LEVEL_WARNING,
                              "The agent is initialised already, or being initialised on "
                              "another thread: this initialisation is refused");
        return false;
    }
    setUpTimeseriesModule();
    const CompanionGuard companionGuard(*this);

    bool baseInitialized = false;
    initializing = true;
    try {
        baseInitialized = PathAgent::initialize();
        initializing = false;
    } catch (const std::exception&) {
        initializing = false;
        const std::string name =
            std::string("base agent initialization in ") + getProcessTypeName();
        logCurrentException(getLog(), name.c_str());
        return false;
    } catch (...) {
        initializing = false;
        throw;
    }
    if (!baseInitialized) {
        util::Log::logFormatted(getLog(), util::Log::LEVEL_WARNING,
                                "Cannot initialize Base Agent in {}", getProcessTypeName());
        return false;
    }

    try {
        setUpConfiguration(false);
        switch (getProcessType()) {
        case agent::ProcessType::MASTER:
            // The base's initialisation ends early in a master: its handlers come here.
            waitForCompanion();
            setUpContentHandlers();
            break;
        case agent::ProcessType::COMPANION:
        case agent::ProcessType::DEFAULT:
            // The content handlers are in already (registerContentHandlers).
            registerPythonTechnology(edition, version);
            setUpMetricProviders();
            break;
        default:
            UTIL_THROW(util::AssertionErrorException(
                "Assertion \"getProcessType() == ProcessType::MASTER\" failed."));
        }
        postInitialize();
        correlation = std::make_unique<tracing::PythonCorrelation>(
            getCorrelation(), getLogShared().get(), flags.get());
        setUpSamplingModule(factory);
        return true;
    } catch (const std::exception&) {
        logCurrentException(getLog(), "python agent initialization");
        return false;
    }
}

void PythonAgent::setUpTimeseriesModule()
{
    if (!m_usesSorbanixProtocol) {
        return;
    }
    // A contributor that stops reporting leaves the sums after one metrics interval.
    const std::chrono::nanoseconds agingPeriod =
        std::chrono::milliseconds(getOsMetricsIntervalMs());
    timeseriesModule = std::make_shared<metrics::PythonTimeseriesModule>(
        getLog(), gsl::not_null<std::shared_ptr<PythonAgentFlags>>(flags), &timeSeriesMetrics,
        agingPeriod);
    addModule(timeseriesModule);
}

void PythonAgent::setUpMetricProviders()
{
    if (const std::shared_ptr<agent::vornv2::VornV2Module> vornV2 = getVornV2Module()) {
        const gsl::not_null<std::shared_ptr<PythonAgentFlags>> providerFlags(flags);
        vornV2->add(metrics::createPythonGcMetricsProvider(this, providerFlags, vornV2Metrics));
        vornV2->add(metrics::createPythonThreadMetricsProvider(this, providerFlags, vornV2Metrics));
        vornV2->add(metrics::createPythonHeapMetricsProvider(this, providerFlags, vornV2Metrics));
    }
}

void PythonAgent::setUpSoftwareComponentReporter()
{
    // The inventory goes to the server: without its protocol there is no reporter, and
    // components that arrive are dropped.
    if (m_usesSorbanixProtocol) {
        softwareComponentReporter.reset();
        softwareComponentReporter =
            std::make_unique<dorv::PythonSoftwareComponentReporter>(*this, flags);
    }
}

void PythonAgent::setUpContentHandlers()
{
    registerPythonContentHandlers(*this);
}

void PythonAgent::registerContentHandlers()
{
    PathAgent::registerContentHandlers();
    // The reporter before the handler that reads it: a companion's receive thread may call
    // that handler as soon as the receiver listens, and a component that came then would
    // find no reporter.
    setUpSoftwareComponentReporter();
    setUpContentHandlers();
}

void PythonAgent::setUpSamplingModule(sampling::SampleReaderCreatorFunc factory)
{
    // The module belongs to a DEFAULT process of its own or to a MASTER; it refuses any other
    // with an exception, which must not fail the initialisation of a process that merely does
    // not sample (a forkable agent whose multi-process handler did not make it a MASTER).
    const agent::ProcessType type = getProcessType();
    if (type != agent::ProcessType::MASTER &&
        (type != agent::ProcessType::DEFAULT || getAgentSettings().useCompanionWorker)) {
        util::Log::logFormatted(getLog(), util::Log::LEVEL_INFO,
                                "Stack sampling not set up in process type {}{}",
                                getProcessTypeName(),
                                getAgentSettings().useCompanionWorker ? " (companion worker)" : "");
        samplingConfigstate = sampling::SamplingConfigstate::DISABLED;
        return;
    }
    auto [state, module] = sampling::SamplingModule::createAndLaunchIfEnabled(this, factory);
    samplingConfigstate = state;
    // An earlier module's thread is joined as it goes. The new one has caught up with the
    // server's switches; a later update reaches it as any listener.
    samplingModule = std::move(module);
}

void PythonAgent::waitForCompanion()
{
    agent::multiprocess::IMultiProcessHandler* handler = getMultiProcessHandler();
    // Without a handler there is no companion start to wait for.
    if (handler != nullptr && handler->waitForCompanionInitialization(COMPANION_WAIT_MS)) {
        util::Log::logMessage(getLog(), util::Log::LEVEL_FINE,
                              "MASTER: Companion initialization completed.");
        syncRuntimeConfiguration(true);
        return;
    }
    util::Log::logMessage(getLog(), util::Log::LEVEL_WARNING,
                          "Give up waiting for companion initialization. It will be completed "
                          "asynchronously, initial data may be missing.");
}

void PythonAgent::registerPythonTechnology(const char* edition, const char* version)
{
    const basics::string::EncodedString editionText(edition != nullptr ? edition : "");
    const basics::string::EncodedString versionText(version != nullptr ? version : "");
    if (addProcessGroupTechnology(PROCESS_GROUP_TECHNOLOGY_PYTHON, editionText, versionText)) {
        util::Log::logFormatted(getLog(), util::Log::LEVEL_INFO,
                                "Process group technology Python edition={} v={} added",
                                editionText.text(), versionText.text());
    }
}

void PythonAgent::onPyFork(PyForkState state)
{
    switch (state) {
    case PyForkState::BEFORE_FORK:
        // Nested announcements pair up; only the outermost one prepares the fork.
        if (pyForkDepth.fetch_add(1) != 0) {
            return;
        }
        {
            const ForkPreparation preparing(*this);
            if (samplingModule != nullptr) {
                samplingModule->stopForFork();
            }
            PathAgent::prepareFork();
        }
        return;
    case PyForkState::AFTER_FORK_PARENT:
        if (pyForkDepth.fetch_sub(1) != 1) {
            return;
        }
        PathAgent::afterForkInParent();
        if (samplingModule != nullptr) {
            samplingModule->restartAfterFork();
        }
        return;
    case PyForkState::AFTER_FORK_CHILD:
        // Without an announced fork there is nothing to finish.
        if (pyForkDepth.exchange(0) == 0) {
            return;
        }
        PathAgent::afterForkInChild();
        if (samplingModule != nullptr) {
            samplingModule->restartAfterFork();
        }
        return;
    }
    UTIL_THROW(util::IllegalArgumentException("Unknown PyForkState"));
}

bool PythonAgent::halt()
{
    stopSubPathSending();
    requestShutdown();
    return true;
}

agent::ProcessType PythonAgent::getReportedProcessType() const noexcept
{
    const agent::ProcessType type = getProcessType();
    if (type == agent::ProcessType::DEFAULT && getAgentSettings().useCompanionWorker) {
        return agent::ProcessType::MASTER;
    }
    return type;
}

std::string PythonAgent::getCapabilitiesText() const
{
    return agent::capabilitiesToString(getAgentCapabilities());
}

std::string PythonAgent::getRuntimeConfigurationText()
{
    const util::LockedScope<agent::configuration::ConfigFromServer::RuntimeConfigurationHolder>
        runtime(&getConfigFromServerLock());
    return runtime->json;
}

std::string PythonAgent::applyRuntimeConfigurationText()
{
    std::string text = getRuntimeConfigurationText();
    if (agent::Configuration* configuration = getConfiguration()) {
        configuration->hub.resolveHive(agent::config::structured::CONFIG_HIVE_1).update(text);
    }
    return text;
}

namespace {

/// The object `owner` holds, made by `make` on the first call. Once made it is answered from
/// its published pointer: `std::call_once` sets up its call (two thread-local words written and
/// cleared, the once word read) on every call, and the thread registry's is asked for at each
/// request's registration and active-path calls.
template <typename T, typename Make>
T* madeOnce(std::unique_ptr<T>& owner, std::atomic<T*>& published, std::once_flag& once,
            Make&& make)
{
    if (T* made = published.load(std::memory_order_acquire)) {
        return made;
    }
    std::call_once(once, [&] {
        owner = make();
        published.store(owner.get(), std::memory_order_release);
    });
    return owner.get();
}

} // namespace

sampling::AmbientSampling* PythonAgent::getAmbientSampling()
{
    return madeOnce(ambientSampling, m_forkAmbientSampling, ambientSamplingOnce, [this] {
        return std::make_unique<sampling::AmbientSampling>(*this, getServerIdLogic(), flags);
    });
}

sampling::ThreadDataRegistry* PythonAgent::getThreadDataRegistry()
{
    return madeOnce(threadDataRegistry, m_forkThreadDataRegistry, threadDataRegistryOnce, [this] {
        return std::make_unique<sampling::ThreadDataRegistry>(
            sampling::ThreadDataRegistry::DebugLog(
                getLog(),
                getRuntimeConfig().registerBoolean("debugPythonLogStackSampling", false)));
    });
}

sampling::AmbientSamplingMultiProcess* PythonAgent::getAmbientSamplingMultiProcess()
{
    return madeOnce(ambientSamplingMultiProcess, m_forkAmbientSamplingMultiProcess,
                    ambientSamplingMultiProcessOnce, [this] {
                        return std::make_unique<sampling::AmbientSamplingMultiProcess>(
                            *this, getServerIdLogic(), flags);
                    });
}

void PythonAgent::propagateConfigUpdates(
    agent::configuration::ConfigFromServerStates::Changed changed,
    agent::configuration::ConfigFromServerStates::Source source)
{
    util::Log::logFormatted(getLog(), util::Log::LEVEL_FINE, "{} in {}", "operator()",
                            getProcessTypeName());
    PathAgent::propagateConfigUpdates(changed, source);
    const bool runtimeChanged =
        (changed & agent::configuration::ConfigFromServerStates::RUNTIME_CONFIGURATION) != 0;
    std::string runtimeText;
    if (runtimeChanged) {
        runtimeText = applyRuntimeConfigurationText();
    }
    // The companion has no interpreter that would listen.
    if (getProcessType() == agent::ProcessType::COMPANION) {
        return;
    }
    if ((changed & agent::configuration::ConfigFromServerStates::AGENT_MONITORING_CONFIGURATION) !=
            0 &&
        capabilitiesCallback != nullptr) {
        capabilitiesCallback(getCapabilitiesText().c_str());
    }
    if (runtimeChanged) {
        configCallback(runtimeText.c_str());
    }
}

void PythonAgent::shutdownImpl()
{
    // Every part below may be in use by an export call: those inside leave first, later ones
    // are refused.
    (void)closeExports();
    // The sampler thread is joined before anything it reads goes away. The fork handlers use
    // the module too: out of their sight first, then destroyed.
    std::unique_ptr<sampling::SamplingModule> module;
    {
        const std::unique_lock<std::mutex> forks = agent::agentlist::holdForkHandlers();
        module = std::move(samplingModule);
        samplingModule = nullptr;
    }
    module.reset();
    PathAgent::shutdownImpl();
}

void PythonAgent::preShutdownModules()
{
    PathAgent::preShutdownModules();
    // A process that stops before the send interval has passed (a recycled worker, a short
    // job) would otherwise never report its samples. Only the process that talks to the server
    // sends: a forked process's sampler holds its parent's window.
    const agent::ProcessType type = getProcessType();
    sampling::AmbientSampling* single = m_forkAmbientSampling.load();
    if (single != nullptr && type == agent::ProcessType::DEFAULT) {
        single->sendLastWindow();
    }
    sampling::AmbientSamplingMultiProcess* companion = m_forkAmbientSamplingMultiProcess.load();
    if (companion != nullptr && type == agent::ProcessType::COMPANION) {
        companion->sendLastWindow();
    }
}

void PythonAgent::prepareFork()
{
    // A store on another thread may hold a collector's lock: taken here, no child inherits it.
    // The rest is the interpreter's notifications' work (onPyFork). The timeseries module's
    // aggregators and the samplers are locked the same way against their threads.
    if (timeseriesModule != nullptr) {
        timeseriesModule->prepareFork();
    }
    lockSamplingForFork();
    if (samplingModule != nullptr) {
        samplingModule->lockForFork();
    }
    vornV2Metrics.prepareFork();
    timeSeriesMetrics.prepareFork();
}

void PythonAgent::afterForkInParent()
{
    timeSeriesMetrics.afterForkInParent();
    vornV2Metrics.afterForkInParent();
    if (samplingModule != nullptr) {
        samplingModule->unlockAfterForkInParent();
    }
    unlockSamplingAfterFork();
    if (timeseriesModule != nullptr) {
        timeseriesModule->afterForkInParent();
    }
}

void PythonAgent::afterForkInChild()
{
    timeSeriesMetrics.afterForkInChild();
    vornV2Metrics.afterForkInChild();
    // A sampler thread that ran at a fork the interpreter did not announce is gone here.
    if (samplingModule != nullptr) {
        samplingModule->afterForkInChild();
    }
    unlockSamplingAfterFork();
    if (timeseriesModule != nullptr) {
        timeseriesModule->afterForkInChild();
    }
    if (pyForkDepth.load() != 0) {
        // The interpreter's child notification follows; but that notification is refused when
        // the handle closed meanwhile (a shutdown on another thread), and the refusal writes a
        // line, whose time stamp takes the clock's word: the agent's locks are freed here
        // already.
        resetLocksAfterForkInChild();
        return;
    }
    const agent::ProcessType type = getProcessType();
    if ((type == agent::ProcessType::MASTER || type == agent::ProcessType::WORKER) &&
        !initializing) {
        // Forked behind the interpreter's back from a forking server (a server that forks its
        // workers in C): no agent in the child. Its exports are refused silently from here on,
        // so the one line says why. The locks of the line's time stamp are made free first.
        resetLocksAfterForkInChild();
        util::Log::logFormatted(getLog(), util::Log::LEVEL_WARNING,
                                "Forked without the interpreter's fork notifications (pid {}, "
                                "parent {}): this process runs without an agent",
                                ::getpid(), ::getppid());
        requestShutdown();
        return;
    }
    PathAgent::afterForkInChild();
}

void PythonAgent::lockSamplingForFork()
{
    // The sampler thread holds the registry for a whole cycle and feeds the ambient sampler
    // inside it: the registry goes first, as there.
    if (sampling::ThreadDataRegistry* registry = m_forkThreadDataRegistry.load()) {
        registry->lockForFork();
    }
    if (sampling::AmbientSampling* ambient = m_forkAmbientSampling.load()) {
        ambient->lockForFork();
    }
    if (sampling::AmbientSamplingMultiProcess* ambient = m_forkAmbientSamplingMultiProcess.load()) {
        ambient->lockForFork();
    }
}

void PythonAgent::unlockSamplingAfterFork()
{
    if (sampling::AmbientSamplingMultiProcess* ambient = m_forkAmbientSamplingMultiProcess.load()) {
        ambient->unlockAfterFork();
    }
    if (sampling::AmbientSampling* ambient = m_forkAmbientSampling.load()) {
        ambient->unlockAfterFork();
    }
    if (sampling::ThreadDataRegistry* registry = m_forkThreadDataRegistry.load()) {
        registry->unlockAfterFork();
    }
}

void PythonAgent::registerAggregationRules(correlation::Correlation& core)
{
    core.registerAggregationRule(agent::AgentType::PYTHON, &aggregationRule);
}

PythonAgent* createAgent(const char* agentArguments, const char* abiTag,
                         PythonAgent::RuntimeConfigCallback configCallback,
                         PythonAgent::RuntimeConfigCallback capabilitiesCallback,
                         agent::ConfigurationBootstrap::InputsDetector detectInputs)
{
    std::shared_ptr<util::AgentLog> log;
    try {
        log = util::createAgentLog(true, true);
        log->setFlags(kLineDecoration);
        auto configuration = createAgentConfiguration(
            log, agentArguments != nullptr ? agentArguments : "", std::move(detectInputs));
        // Held until the agent, which keeps its own, is made.
        const std::unique_ptr<::communication::LibraryInitialization> libraries =
            ::communication::initializeLibrary();

        const PyAbiParseResult abi = parsePyAbiId(abiTag);
        const char* shownTag = abiTag != nullptr ? abiTag : "(null)";
        if (abi.id.has_value()) {
            util::Log::logFormatted(log.get(), util::Log::LEVEL_INFO,
                                    "Python SOABI '{}' identified with internal ID {}", shownTag,
                                    static_cast<int>(*abi.id));
        } else {
            util::Log::logFormatted(log.get(), util::Log::LEVEL_INFO,
                                    "Some functionality not available due to Python SOABI '{}': {}",
                                    shownTag, abi.error);
        }
        const bool forkable = !configuration->isLogToConsole() && isForkableByEnvironment();
        // The container metric module and the agent's resource attributes ask the platform
        // layer through these; they must be in place before the path agent makes its modules.
        virtualization::installContainerPlatformQueries();
        agent::resourceattributes::installResourceAttributeCollector();
        // Without it the agent knows no cloud: no cloud block in the host's information and
        // no cloud resource attributes.
        virtualization::cloud::installAgentCloudDetection();
        return new agent::Enlisted<PythonAgent>(log, std::move(configuration), abi.id,
                                                configCallback, capabilitiesCallback, forkable);
    } catch (...) {
        logCurrentException(log.get(), "createAgent");
        throw;
    }
}

} // namespace technology::python
