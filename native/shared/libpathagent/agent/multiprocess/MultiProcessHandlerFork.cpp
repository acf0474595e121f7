// The multi-process handler around forks, and the worker it turns a forked copy of the master
// into: its command queue, its tracing core on the shared state, its sender thread with the
// worker proxies, and its periodic work.

#include <agent/multiprocess/MultiProcessHandler.h>

#include <agent/Configuration.h>
#include <agent/PathAgent.h>
#include <agent/PropagateContent.h>
#include <agent/SubPathSender.h>
#include <agent/communication/resolver/HostnameResolverAsync.h>
#include <agent/multiprocess/CmdAddProcessGroupTech.h>
#include <agent/multiprocess/CmdQueue.h>
#include <agent/multiprocess/CmdWorkerLifecycle.h>
#include <agent/multiprocess/ICommandSender.h>
#include <agent/multiprocess/IWorkerEventSender.h>
#include <agent/multiprocess/SubPathResourceAttributesSyncManager.h>
#include <agent/multiprocess/WorkerPeriodicallyTask.h>
#include <agent/multiprocess/WorkerProxyDeployedSensors.h>
#include <agent/multiprocess/WorkerProxyMethodRegistry.h>
#include <agent/multiprocess/WorkerProxySubPathMessageProcessor.h>
#include <correlation/Correlation.h>
#include <correlation/core/SharedCommonStates.h>
#include <correlation/core/SharedTagIdProvider.h>
#include <osmetrics/ProcessMeasurementEnvelope.h>
#include <osmetrics/WorkerCoreProcessMetricsCollector.h>
#include <util/AssertionErrorException.h>
#include <util/Log.h>
#include <util/Preconditions.h>
#include <util/detail/PrettyFunction.h>

#include <fmt/format.h>

#include <unistd.h>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace agent::multiprocess {

namespace {

constexpr const char* kCoreMetrics =
    "agent::multiprocess::MultiProcessHandler::reportWorkerCoreMetrics";
// Technologies of the agent type whose library pins itself (PHP).
constexpr std::int32_t AGENT_TYPE_PHP = 10;
constexpr std::int64_t FORK_LINE_MINUTES = 60;

/// Something a forked child must never destroy (another thread of the parent was inside it):
/// it stays for the life of the process.
template <typename T>
void abandon(std::shared_ptr<T> object)
{
    if (object != nullptr) {
        (void)new std::shared_ptr<T>(std::move(object));
    }
}

template <typename... Args>
void logIf(util::Log* log, int level, fmt::format_string<Args...> format, Args&&... args) noexcept
{
    if (util::Log::isLoggable(log, level)) {
        util::Log::logFormatted(log, level, format, std::forward<Args>(args)...);
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Parts.

void MultiProcessHandler::makeWorkerParts()
{
    util::Log* agentLog = m_agent->getLog();
    m_stringCache = std::make_shared<NoOpStringCache>();
    m_subPathProcessor = std::make_shared<WorkerProxySubPathMessageProcessor>(agentLog);
    m_methodRegistry = std::make_shared<WorkerProxyMethodRegistry>(
        WorkerProxyMethodRegistry::DebugLogger(&m_logger, m_debugWorker));
    m_deployedSensors = std::make_shared<WorkerProxyDeployedSensors>(&m_logger, m_debugWorker);
    PathAgent* agent = m_agent;
    m_periodicTask = std::make_shared<WorkerPeriodicallyTask>(
        WorkerPeriodicallyTask::DebugLogger(&m_logger, m_debugPeriodicTask),
        [agent](bool initial) { (void)agent->syncRuntimeConfiguration(initial); },
        [this](const WorkerPeriodicallyTask::DebugLogger& logger, CmdQueue* /*queue*/) {
            reportWorkerCoreMetrics(logger);
        },
        0, [this] { return std::chrono::milliseconds(m_workerFinalFlushTimeout.get()); });
}

std::shared_ptr<instrumentation::core::IMethodRegistry>
MultiProcessHandler::getWorkerProxyMethodRegistry()
{
    return m_methodRegistry;
}

std::shared_ptr<instrumentation::core::IDeployedSensors>
MultiProcessHandler::getWorkerProxyDeployedSensors()
{
    return m_deployedSensors;
}

std::shared_ptr<CmdQueue> MultiProcessHandler::currentCommandQueue()
{
    const std::lock_guard guard(m_initMutex);
    return m_commandQueue;
}

void MultiProcessHandler::handlerDebug(const util::RuntimeBooleanProperty& property,
                                       const char* text)
{
    util::Log* log = m_agent->getLog();
    if (property.get() && util::Log::isLoggable(log, util::Log::LEVEL_DEBUG)) {
        util::Log::logFormatted(log, util::Log::LEVEL_DEBUG, "{} {}", text, describeProcess());
    }
}

// ---------------------------------------------------------------------------------------------
// Fork handlers.

void MultiProcessHandler::forkDebug(const char* handler)
{
    if (!m_debugWorker.get() || !util::Log::isLoggable(&m_logger, util::Log::LEVEL_DEBUG)) {
        return;
    }
    util::Log::logFormatted(&m_logger, util::Log::LEVEL_DEBUG,
                            "MultiProcessHandler::{} handled for Process({}), ParentProcess({}), "
                            "forkCount({})",
                            handler, ::getpid(), ::getppid(), m_forkCount);
}

bool MultiProcessHandler::reinitializesOnFork() const
{
    return m_agent->getAgentSettings().reinitializeOnFork &&
           m_agent->getProcessType() == ProcessType::MASTER;
}

void MultiProcessHandler::atfork_prepare()
{
    forkDebug("atfork_prepare");
    // The master's sender thread must not be inside its cycle when the process forks: the
    // child would inherit the core and the queue half-written.
    if (reinitializesOnFork()) {
        if (SubPathSender* sender = m_agent->getSubPathSender()) {
            sender->terminateThread();
        }
    }
}

void MultiProcessHandler::atfork_parent()
{
    forkDebug("atfork_parent");
    ++m_forkCount;
    if (m_agent->getProcessType() != ProcessType::MASTER) {
        logIf(m_agent->getLog(), util::Log::LEVEL_INFO,
              "Resetting process type from {} to {}. Parent pid: {}", m_agent->getProcessTypeName(),
              "MASTER", ::getppid());
        m_agent->setProcessType(ProcessType::MASTER);
    }
    if (m_forkLogThrottle.shouldLog()) {
        logIf(m_agent->getLog(), util::Log::LEVEL_INFO,
              "MultiProcessHandler: {} processes forked since {} minutes",
              m_forkLogThrottle.lastCount, FORK_LINE_MINUTES);
    }
    if (reinitializesOnFork()) {
        if (SubPathSender* sender = m_agent->getSubPathSender()) {
            try {
                sender->restartThread();
            } catch (const std::exception& e) {
                logIf(m_agent->getLog(), util::Log::LEVEL_WARNING,
                      "Unable to restart sub-path sender thread: {} {}", e.what(),
                      describeProcess());
            }
        }
    }
    roleLine(util::detail::shortFunctionName(__PRETTY_FUNCTION__).data());
}

void MultiProcessHandler::resetLocksAfterFork()
{
    // Only the forking thread came over: whatever another thread of the parent held at that
    // moment would never be released here.
    m_startWorkerThreadsOnce.resetAfterFork();
    m_pathStartedOnce.resetAfterFork();
    // The old mutex may be held: it is left in the pool, not destroyed.
    new (&m_initMutex) util::Mutex(m_pool.get());
    m_methodRegistry->resetAfterFork();
    m_deployedSensors->resetAfterFork();
    if (m_commandQueue != nullptr && m_commandQueue->heldAtFork()) {
        // Its lists may be half changed: the queue is kept out of every hand and never freed.
        stopCommandQueueing();
        abandon(std::move(m_commandQueue));
    }
}

void MultiProcessHandler::atfork_child()
{
    forkDebug("atfork_child");
    resetLocksAfterFork();
    correlation::Correlation* inherited = m_agent->getCorrelationIfPresent();
    const bool reinitialize = reinitializesOnFork() &&
                              m_agent->getMultiProcessHandler() != nullptr &&
                              m_sharedTagIdProvider != nullptr && inherited != nullptr;
    if (!reinitialize) {
        if (m_agent->getProcessType() != ProcessType::COMPANION) {
            m_agent->setProcessType(ProcessType::WORKER);
        }
        roleLine(util::detail::shortFunctionName(__PRETTY_FUNCTION__).data());
        return;
    }

    // A traced master's child: its copy of the master's core and sender goes on as a worker.
    inherited->resetAfterFork();
    stopCommandQueueing();
    (void)initializeWorkerInternal(false);
    // Marked before the sender starts: its first command asks for the worker's threads, and
    // that call must find them started, not start a second sender over the same queue and core.
    m_workerThreadsStarted = true;
    try {
        startWorkerSender(true);
        m_agent->redistributeClusterRuntimeInfo();
        util::Log::logMessage(m_agent->getLog(), util::Log::LEVEL_INFO,
                              "Continue with reinitialized Correlation");
    } catch (const std::exception& e) {
        logIf(m_agent->getLog(), util::Log::LEVEL_WARNING,
              "Unable to start sub-path sender thread: {}; stopping command queueing {}", e.what(),
              describeProcess());
        stopCommandQueueing();
    }
    roleLine(util::detail::shortFunctionName(__PRETTY_FUNCTION__).data(), "...");
}

// ---------------------------------------------------------------------------------------------
// The worker.

void MultiProcessHandler::initializeWorker()
{
    if (initializeWorkerInternal(true)) {
        return;
    }
    logIf(m_agent->getLog(), util::Log::LEVEL_INFO,
          "Failed to initialize worker, stopping command queueing: {}", describeProcess());
    stopCommandQueueing();
}

bool MultiProcessHandler::initializeWorkerInternal(bool lazy)
{
    const std::lock_guard guard(m_initMutex);
    if (lazy && m_agent->getCorrelationIfPresent() != nullptr) {
        handlerDebug(m_debugLifecycle,
                     "MultiProcessHandler: Correlation already initialized by another thread.");
        return true;
    }
    try {
        if (Configuration* configuration = m_agent->getConfiguration()) {
            // A worker applies the companion's runtime configuration again and again: the
            // companion already reported each change.
            configuration->logChanges = false;
        }
        handlerDebug(m_debugLifecycle, "MultiProcessHandler: Initialize Worker.");
        m_workerSender->disconnect();
        handlerDebug(m_debugWorker, "MultiProcessHandler: Reset Socket Communication.");

        auto queue = std::make_shared<CmdQueue>(CmdQueue::DebugLogger(&m_logger, m_debugWorker));
        // At every send, the final flush's included: a new companion learns this worker's
        // registrations before the commands that waited for it.
        queue->setCompanionCheck([this](CmdQueue& q) { return reannounceToNewCompanion(q); });
        queue->setSender(m_workerSender.get());
        m_methodRegistry->setCmdQueue(queue.get());
        m_deployedSensors->setCmdQueue(queue.get());
        for (ICommandSender* sender : m_commandSenders) {
            sender->setCmdQueue(queue.get());
        }
        m_contentSender.setCmdQueue(queue.get());
        // The holders that otherwise get it only with the sender thread must not keep a queue
        // that is released here.
        m_subPathProcessor->setCmdQueue(queue.get());
        m_periodicTask->setCmdQueue(queue.get());
        m_commandQueue = std::move(queue);
        // What this worker announces from now on goes to the companion listening now, or to
        // the first one when none listens yet.
        m_announcedGeneration = companionGeneration();
        handlerDebug(m_debugWorker, "MultiProcessHandler: Attached Communication/Proxy Objects.");

        UTIL_ASSERT_TEXT(m_sharedTagIdProvider != nullptr, "sharedTagIdProvider != nullptr");
        m_subPathResourceAttributes->initWorker(m_agent);
        m_agent->onWorkerInitialized();

        if (lazy) {
            std::unique_ptr<correlation::SharedCommonStates> commonStates;
            if (m_sharedCommonStates != nullptr) {
                commonStates =
                    std::make_unique<correlation::SharedCommonStates>(*m_sharedCommonStates);
            }
            m_agent->setUpWorkerCorrelation(
                *m_stringCache,
                std::make_unique<correlation::SharedTagIdProvider>(*m_sharedTagIdProvider),
                std::move(commonStates), this);
        }
        if (m_directCompanion && m_commandQueue != nullptr) {
            (void)m_commandQueue->push(std::make_unique<CmdWorkerLifecycle::Event>(
                static_cast<std::int32_t>(::getpid()), CmdWorkerLifecycle::WorkerState::START));
        }
        handlerDebug(m_debugWorker, "MultiProcessHandler: Initialized correlation.");
        syncSubPathResourceAttributes();
        return true;
    } catch (const std::exception& e) {
        logIf(m_agent->getLog(), util::Log::LEVEL_WARNING, "Unable to initialize correlation: {}",
              e.what());
        return false;
    }
}

void MultiProcessHandler::startWorkerSender(bool inForkHandler)
{
    std::shared_ptr<CmdQueue> queue = currentCommandQueue();
    m_subPathProcessor->setCmdQueue(queue.get());
    correlation::Correlation* core = m_agent->getCorrelationIfPresent();
    UTIL_ASSERT_TEXT(core != nullptr, "correlation != nullptr");
    PathAgent* agent = m_agent;
    auto sender = std::make_unique<SubPathSender>(
        agent->getLog(), agent->getRuntimeConfig(), agent->getTimeProvider(), agent, core,
        m_subPathProcessor.get(), [agent] { agent->onSubPathSenderThreadStart(); });
    m_periodicTask->setCmdQueue(queue.get());
    sender->addPollingTask(m_periodicTask.get());
    SubPathSender* installed = sender.get();
    std::unique_ptr<SubPathSender> previous =
        m_agent->exchangeSubPathSender(std::move(sender), inForkHandler);
    if (previous != nullptr) {
        // The core must not wake a sender that is gone; in a forked child the old one is only
        // let go: another thread of the parent may have held its locks.
        core->clearSubPathSender(previous.get());
        (void)previous.release();
    }
    installed->start(m_agent->getConsumptionHandler());
}

bool MultiProcessHandler::startWorkerThreads()
{
    // The first push of the worker's own initialisation (direct mode) asks for the threads
    // from inside this very call: it is told "not yet" instead of failing the initialisation.
    if (m_startWorkerThreadsOnce.isRunningOnThisThread()) {
        return false;
    }
    // A traced master's child started its sender in the fork handler: a second sender would
    // drain the same command queue from two threads.
    if (m_workerThreadsStarted.load()) {
        return true;
    }
    m_startWorkerThreadsOnce.run([this] {
        if (!initializeWorkerInternal(true)) {
            return;
        }
        handlerDebug(m_debugWorker, "MultiProcessHandler: Start Worker threads.");
        if (m_agent->getAgentType() == AGENT_TYPE_PHP) {
            m_agent->pinAgentLibrary();
        }
        try {
            startWorkerSender(false);
            m_workerThreadsStarted = true;
        } catch (const std::exception& e) {
            logIf(m_agent->getLog(), util::Log::LEVEL_WARNING,
                  "Unable to start sub-path sender thread: {}; stopping command queueing {}",
                  e.what(), describeProcess());
            stopCommandQueueing();
        }
    });
    return m_workerThreadsStarted;
}

void MultiProcessHandler::onPathStarted(correlation::Correlation& correlation)
{
    if (m_pathStartedOnce.isDone()) {
        return;
    }
    try {
        m_pathStartedOnce.run([this, &correlation] { firstPathStarted(correlation); });
    } catch (const std::exception& e) {
        // A path start never fails because of this; the next one tries again.
        logIf(m_agent->getLog(), util::Log::LEVEL_WARNING, "{}: {}",
              "agent::multiprocess::MultiProcessHandler::onPathStarted", e.what());
    }
}

void MultiProcessHandler::firstPathStarted(correlation::Correlation& correlation)
{
    startWorkerThreads();
    if (m_sharedCommonStates != nullptr) {
        m_sharedCommonStates->setResourceLimitReached(false);
    }
    const Configuration* configuration = m_agent->getConfiguration();
    if (configuration != nullptr && configuration->enableHostnameResolution) {
        try {
            m_agent->startHostnameResolver();
            correlation.setHostnameResolving(m_agent->getHostnameResolver());
        } catch (const std::exception& e) {
            logIf(m_agent->getLog(), util::Log::LEVEL_WARNING,
                  "Unable to start hostname resolution thread. {} {}", e.what(), describeProcess());
        }
    }
    m_agent->redistributeClusterRuntimeInfo();
    const std::vector<ProcessGroupTechnology> technologies = m_agent->getProcessGroupTechnologies();
    try {
        for (const ProcessGroupTechnology& technology : technologies) {
            (void)sendProcessGroupTech(technology.technology, technology.edition,
                                       technology.version);
        }
    } catch (const std::exception& e) {
        std::vector<std::int32_t> types;
        for (const ProcessGroupTechnology& technology : technologies) {
            types.push_back(technology.technology);
        }
        logIf(m_agent->getLog(), util::Log::LEVEL_WARNING, "Failed sending tech types [{}]: {}",
              fmt::join(types, ", "), e.what());
    }
}

bool MultiProcessHandler::reannounceToNewCompanion(CmdQueue& queue)
{
    const std::uint64_t generation = companionGeneration();
    const std::uint64_t before = m_announcedGeneration.exchange(generation);
    if (generation == before || before == 0) {
        // The same companion, or the first one: it gets everything from the queue.
        return false;
    }
    const std::size_t methods = m_methodRegistry->resendAll();
    const std::size_t instrumented = m_deployedSensors->resendAll();
    std::size_t technologies = 0;
    if (m_pathStartedOnce.isDone()) {
        // Sent at the first path; until then the first path sends them.
        for (const ProcessGroupTechnology& technology : m_agent->getProcessGroupTechnologies()) {
            technologies += queue.pushAhead(std::make_unique<CmdAddProcessGroupTech::Event>(
                                technology))
                                ? 1
                                : 0;
        }
    }
    logIf(m_agent->getLog(), util::Log::LEVEL_INFO,
          "MultiProcessHandler: new companion (generation {}): {} methods, {} instrumented "
          "methods and {} technologies announced again {}",
          generation, methods, instrumented, technologies, describeProcess());
    return true;
}

bool MultiProcessHandler::sendProcessGroupTech(std::int32_t technology,
                                               const basics::string::EncodedString& edition,
                                               const basics::string::EncodedString& version)
{
    std::shared_ptr<CmdQueue> queue = currentCommandQueue();
    if (queue == nullptr) {
        util::Log::logMessage(m_agent->getLog(), util::Log::LEVEL_WARNING,
                              "sendProcessGroupTech: No CmdQueue");
        return false;
    }
    if (!queue->push(std::make_unique<CmdAddProcessGroupTech::Event>(
            ProcessGroupTechnology{technology, edition, version}))) {
        util::Log::logMessage(m_agent->getLog(), util::Log::LEVEL_WARNING,
                              "sendProcessGroupTech: failed to queue process group tech");
        return false;
    }
    return true;
}

void MultiProcessHandler::stopCommandQueueing()
{
    const std::lock_guard guard(m_initMutex);
    if (m_commandQueue != nullptr) {
        m_commandQueue->setSender(nullptr);
    }
    m_methodRegistry->setCmdQueue(nullptr);
    m_subPathProcessor->setCmdQueue(nullptr);
    for (ICommandSender* sender : m_commandSenders) {
        sender->setCmdQueue(nullptr);
    }
}

void MultiProcessHandler::syncSubPathResourceAttributes()
{
    correlation::Correlation* core = m_agent->getCorrelationIfPresent();
    if (core == nullptr || m_agent->getProcessType() == ProcessType::COMPANION) {
        return;
    }
    correlation::SubPathResourceAttributes::List list;
    for (const auto& [key, value] : m_subPathResourceAttributes->getSubPathResourceAttributes()) {
        list.push_back(std::make_shared<const correlation::Attribute>(
            util::HashableString(key), correlation::CaptureValue(util::HashableString(value))));
    }
    core->setResourceAttributes(std::move(list));
}

void MultiProcessHandler::reportWorkerCoreMetrics(
    const basics::logging::DebugLogger<util::RuntimeBooleanProperty>& logger)
{
    util::Log* log = logger.getLog();
    if (!m_agent->getAgentSettings().sendWorkerCoreProcessMetrics) {
        logIf(log, util::Log::LEVEL_DEBUG,
              "{}: Sending worker core process metrics was disabled via agent settings!",
              kCoreMetrics);
    } else if (!m_agent->isClusterTimeAvailable()) {
        logIf(log, util::Log::LEVEL_DEBUG,
              "{}: Not sending worker core process metrics because no cluster time's yet "
              "available!",
              kCoreMetrics);
    } else if (std::shared_ptr<osapi::Info> info = m_agent->getOsInfoShared(); info == nullptr) {
        logIf(log, util::Log::LEVEL_DEBUG, "{}: No operating-system information to measure with",
              kCoreMetrics);
    } else {
        osmetrics::WorkerCoreProcessMetricsCollector collector(logger, std::move(info));
        osmetrics::WorkerMeasurementEnvelope envelope;
        envelope.timePoint = m_agent->getClockProvider()->now();
        envelope.metrics = collector.snapshot();
        envelope.pid = static_cast<std::uint32_t>(::getpid());
        logIf(log, util::Log::LEVEL_DEBUG, "{}: Try sending worker core process measurement: {}",
              kCoreMetrics, envelope);
        const util::Result result = m_agent->propagateContent(ContentDomain::Core, envelope);
        if (!result.isSuccess()) {
            logIf(log, util::Log::LEVEL_DEBUG, "{}: Failed to send worker core process metrics: {}",
                  kCoreMetrics, result.message());
        }
    }
    syncSubPathResourceAttributes();
}

} // namespace agent::multiprocess
