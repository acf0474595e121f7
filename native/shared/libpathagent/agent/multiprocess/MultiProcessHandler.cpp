/*
 * Divides the agent's work between processes: a master, a companion that receives the workers'
 * commands, and, unless the companion is made directly, a watchdog that forks the companion and
 * replaces it when it ends. The constructor prepares the parts for all roles, initialize()
 * attaches the shared memory and then makes the other processes, initializeCompanion() connects
 * the receivers and starts listening, idle() holds the companion until it should end, and
 * shutdown() does what the current role needs. These calls depend on that order, since the later
 * ones use what the shared memory provided. Across processes, state travels through fork links,
 * which carry signals, and through shared memory, which holds the companion's identity, its
 * generation counter and its socket name.
 */
#include <agent/multiprocess/MultiProcessHandler.h>
#include <agent/multiprocess/ServerSocket.h>

#include <agent/PathAgent.h>
#include <agent/communication/Dispatcher.h>
#include <agent/communication/Messaging.h>
#include <agent/multiprocess/CmdQueue.h>
#include <agent/multiprocess/CommandTransportFactory.h>
#include <agent/multiprocess/CompanionReceiverBase.h>
#include <agent/multiprocess/ForkImpl.h>
#include <agent/multiprocess/IConfigurationUpdateSink.h>
#include <agent/multiprocess/ICommandSender.h>
#include <agent/multiprocess/IWorkerEventSender.h>
#include <agent/multiprocess/WorkerProxyDeployedSensors.h>
#include <agent/multiprocess/WorkerProxyMethodRegistry.h>
#include <agent/multiprocess/WorkerProxySubPathMessageProcessor.h>
#include <agent/multiprocess/SharedConfigurationRecords.h>
#include <agent/multiprocess/SharedMemoryManager.h>
#include <agent/multiprocess/SocketPeers.h>
#include <agent/multiprocess/SubPathResourceAttributesSyncManager.h>
#include <agent/multiprocess/WorkerLifecycleManager.h>
#include <agent/multiprocess/WorkerPeriodicallyTask.h>
#include <basics/random/Random.h>
#include <basics/time/Clocks.h>
#include <instrumentation/core/ListeningSockets.h>
#include <osapi/IClock.h>
#include <util/AgentLog.h>
#include <util/BaseException.h>
#include <util/IllegalArgumentException.h>
#include <util/IllegalStateException.h>
#include <util/RuntimeConfig.h>
#include <util/ThrowWithLocation.h>
#include <util/TrainingProfile.h>
#include <util/detail/PrettyFunction.h>

#include <correlation/SamplingRefresher.h>
#include <correlation/core/SharedCommonStates.h>
#include <correlation/core/SharedTagIdProvider.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

namespace agent::multiprocess {

namespace {

// One hour.
constexpr std::int64_t FORK_LOG_INTERVAL_NANOS = 3'600'000'000'000LL;
/// What the watchdog waits for the companion's "initialised" signal, and for its end.
constexpr std::int64_t COMPANION_INIT_WAIT_MS = 60'000;
constexpr std::int64_t COMPANION_EXIT_WAIT_MS = 5'000;
// Just a look at the link or at the child's exit state, short enough not to hold up the watchdog's
// pass.
constexpr std::int64_t COMPANION_PROBE_MS = 1;
/// The master's wait for the watchdog, beyond the recreation time-out.
constexpr std::int64_t WATCHDOG_EXIT_EXTRA_MS = 65'000;
// How long a process that is not the companion waits in direct mode for the companion to report
// itself initialised.
constexpr std::int64_t DIRECT_AGENT_INIT_WAIT_MS = 5'000;
constexpr std::int32_t AGENT_TYPE_RUBY = 12;
constexpr std::int64_t DIRECT_IDLE_PASS_MS = 10;
// With passes of 10 ms, the detailed check comes about every 5 s.
constexpr int DIRECT_IDLE_DETAIL_EVERY = 500;
// Longest description in characters; snprintf cuts off what goes beyond it.
constexpr std::size_t DESCRIBE_MAX = 127;
/// How often a worker that waits for a new companion looks at the shared generation.
constexpr std::chrono::milliseconds GENERATION_POLL{5};
constexpr const char* COMPANION_GENERATION_NAME = "CompanionGeneration";
/// The socket name a companion listens on when the master's could not be bound.
constexpr const char* COMMUNICATION_NAME_NAME = "CommunicationName";

// Exactly 32 characters, so that any five-bit value is a valid index. A shorter alphabet would be
// read past its end.
const char* const COMMUNICATION_ALPHABET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// The three banners have the same width, with the role's name in a column of its own, so the texts
// after them line up in the log.
constexpr const char* BANNER_MASTER = "Master                   |";
constexpr const char* BANNER_WATCHDOG = "       Watchdog          |";
constexpr const char* BANNER_COMPANION = "               Companion |";

// Returns the agent it checked, so that the check can stand in the constructor's initialiser list;
// null throws there.
PathAgent* requireAgent(PathAgent* agent)
{
    if (agent == nullptr) {
        UTIL_THROW(util::IllegalArgumentException("agent != nullptr"));
    }
    agent->requireSorbanixProtocol("agent::multiprocess::MultiProcessHandler::MultiProcessHandler");
    return agent;
}

// The level is checked before formatting, so a suppressed line costs no formatting. Its arguments
// are evaluated all the same, describeProcess() included, which is why some callers test their
// debug flag first.
template <typename... Args>
void logAt(util::Log* log, int level, fmt::format_string<Args...> format, Args&&... args)
{
    if (util::Log::isLoggable(log, level)) {
        util::Log::logFormatted(log, level, format, std::forward<Args>(args)...);
    }
}

/// Points a standard descriptor at /dev/null. Closing it instead would hand its number to the
/// next file or socket the process opens, so that a stray write to standard output or error
/// would land in a log file or in a server connection.
void redirectToDevNull(int target, int devNull) noexcept
{
    // A negative devNull (the open failed) leaves the target as it is. The two are equal when the
    // target was closed and open() got its number: then it already points at /dev/null. dup2 is
    // repeated when a signal interrupts it.
    if (devNull >= 0 && devNull != target) {
        while (::dup2(devNull, target) < 0 && errno == EINTR) {
        }
    }
}

} // namespace

/// Hands the updates the shared records find to the agent.
class MultiProcessHandler::UpdateSink final : public IConfigurationUpdateSink {
public:
    // The shared records get a plain pointer to this sink, so the sink has to live at least as
    // long as they do.
    explicit UpdateSink(PathAgent& agent) noexcept : m_agent(agent) {}
    void propagateConfigUpdates(configuration::ConfigFromServerStates::Changed changed,
                                configuration::ConfigFromServerStates::Source source) override
    {
        m_agent.propagateConfigUpdates(changed, source);
    }

private:
    PathAgent& m_agent;
};

// The name has 34 characters: the prefix of 9, twelve pairs with five bits from each number, and
// one more made from both. The top four bits of either number are not used.
std::string MultiProcessHandler::makeCommunicationName(std::uint64_t first, std::uint64_t second)
{
    std::string name = "wor_comp_";
    // Taken before the loop shifts the numbers: the low five bits of `first`, with the lowest bit
    // of `second` put in at bit 4. For 1 and 1 that is 16 | 1 = 17, for 1 and 2 it is 33 & 31 = 1.
    const std::uint64_t mixed = ((second << 4) | first) & 31U;
    for (int i = 0; i < 12; ++i) {
        name.push_back(COMMUNICATION_ALPHABET[first & 31U]);
        name.push_back(COMMUNICATION_ALPHABET[second & 31U]);
        first >>= 5;
        second >>= 5;
    }
    name.push_back(COMMUNICATION_ALPHABET[mixed]);
    return name;
}

// The shared configuration starts without memory, so that its users find an object before
// attachSharedMemory() puts the real one in its place. m_master records the constructing process;
// forked children inherit the value, and so all of them name the same family root.
MultiProcessHandler::MultiProcessHandler(
    PathAgent* agent,
    std::initializer_list<std::shared_ptr<CompanionEventReceiverBase>> extraReceivers,
    std::initializer_list<ICommandSender*> extraSenders, SteadyClock lifecycleClock)
    : m_agent(requireAgent(agent)),
      m_workerLifecycleManager(std::make_shared<WorkerLifecycleManager>(
          agent->getLog(),
          agent->getRuntimeConfig().registerBoolean("debugLogCompanionWorkerLifecycleNative",
                                                    false),
          std::move(lifecycleClock))),
      m_sharedLogger(std::make_shared<MphLogger>(agent, agent->getLog())),
      m_logger(*m_sharedLogger), m_updateSink(std::make_unique<UpdateSink>(*agent)),
      m_sharedConfiguration(
          std::make_unique<SharedConfigurationRecords>(nullptr, m_updateSink.get(), &m_logger)),
      m_directCompanion(agent->getAgentSettings().directCompanion),
      m_becomeCompanionInPlace(!agent->getAgentSettings().forkCompanion),
      m_useMessageQueue(
          agent->getRuntimeConfig()
              .registerBoolean("debugDisableCompanionWorkerSocketCommunicationNative", false)
              .get()),
      m_forkLogThrottle(FORK_LOG_INTERVAL_NANOS), m_initMutex(m_pool.get()), m_debugLog(&m_logger),
      m_debugGenericContent(agent->getRuntimeConfig().registerBoolean(
          "debugLogCompanionWorkerGenericContentNative", false)),
      m_debugLifecycle(agent->getRuntimeConfig().registerBoolean(
          "debugLogCompanionWorkerLifecycleNative", false)),
      m_debugWorker(
          agent->getRuntimeConfig().registerBoolean("debugLogCompanionWorkerNative", false)),
      m_debugPeriodicTask(agent->getRuntimeConfig().registerBoolean(
          "debugLogCompanionWorkerPeriodicTaskNative", false)),
      m_debugCommunication(agent->getRuntimeConfig().registerBoolean(
          "debugLogCompanionWorkerCommunicationNative", false)),
      m_allowCompanionConsoleLog(
          agent->getRuntimeConfig().registerBoolean("debugAllowCompanionConsoleLog", false)),
      m_companionLeaveStdoutOpen(
          agent->getRuntimeConfig().registerBoolean("debugCompanionLeaveStdoutOpen", false)),
      m_socketTimeout(
          agent->getRuntimeConfig().registerInteger("debugCompanionWorkerSocketTimeoutNative", 0)),
      m_companionRecreationTimeout(agent->getRuntimeConfig().registerInteger(
          "optionCompanionRecreationTimeoutNative", 10'000)),
      m_workerFinalFlushTimeout(agent->getRuntimeConfig().registerInteger(
          "optionWorkerFinalFlushTimeoutNative",
          static_cast<std::int32_t>(WorkerPeriodicallyTask::FINAL_FLUSH_WINDOW.count()))),
      m_replacementListenDelay(agent->getRuntimeConfig().registerInteger(
          "debugReplacementCompanionListenDelayNative", 0)),
      m_afterListenDelay(
          agent->getRuntimeConfig().registerInteger("debugCompanionAfterListenDelayNative", 0)),
      m_partialFrameTimeout(agent->getRuntimeConfig().registerInteger(
          "optionCompanionPartialFrameTimeoutNative",
          static_cast<std::int32_t>(ServerSocket::DEFAULT_PARTIAL_FRAME_TIMEOUT_MS))),
      m_communicationName(makeCommunicationName(basics::random::threadGenerator().next(),
                                                basics::random::threadGenerator().next())),
      m_master(identityOf(::getpid())),
      m_contentSender(CmdSendSerializedContent::DebugLogger(&m_logger, m_debugGenericContent)),
      m_stringCache(std::make_shared<NoOpStringCache>()), m_commandSenders(extraSenders)
{
    m_forkLogThrottle.shouldLog(true);
    const std::shared_ptr<SharedMemoryManager> memory = m_agent->getSharedMemoryManager();
    CommandTransportFactory::Settings transport;
    transport.log = m_agent->getLog();
    transport.handler = this;
    transport.communicationName = m_communicationName;
    // Without shared memory there is no queue to offer, and the factory is asked again below which
    // transport it really uses.
    if (m_useMessageQueue && memory != nullptr) {
        transport.messageQueue = memory->getMessageQueue();
    }
    transport.communicationDebug = m_debugCommunication;
    m_transports =
        std::make_unique<CommandTransportFactory>(m_useMessageQueue, std::move(transport));
    // Without a queue the socket serves; what the factory chose stays for the handler's life.
    m_useMessageQueue = m_transports->usesMessageQueue();

    // The receivers are only created here. Each is registered in initializeCompanion(), after it
    // has been given the companion's registry or dispatcher to work on.
    m_contentReceiver =
        std::make_shared<CmdSendSerializedContent::EventReceiver>(&m_logger, m_debugGenericContent);
    m_companionReceiver = m_transports->buildCompanionReceiver();
    m_registerInstrumentedMethodReceiver =
        std::make_shared<CmdRegisterInstrumentedMethod::EventReceiver>();
    m_sendSubPathReceiver = std::make_shared<CmdSendSubPath::EventReceiver>(m_agent->getLog());
    m_addMethodReceiver = std::make_shared<CmdAddMethod::EventReceiver>();
    m_addProcessGroupTechReceiver = std::make_shared<CmdAddProcessGroupTech::EventReceiver>();
    m_workerLifecycleReceiver =
        std::make_shared<CmdWorkerLifecycle::EventReceiver>(m_workerLifecycleManager);
    m_workerSender = m_transports->buildWorkerSender();
    makeWorkerParts();
    m_subPathResourceAttributes =
        std::make_unique<SubPathResourceAttributesSyncManager>(memory.get());

    // Every process begins as master; a forked child that becomes the companion changes the type
    // in initialize().
    m_agent->setProcessType(ProcessType::MASTER);
    for (const std::shared_ptr<CompanionEventReceiverBase>& receiver : extraReceivers) {
        m_companionReceiver->registerReceiver(receiver);
    }
    roleLine(util::detail::shortFunctionName(__PRETTY_FUNCTION__).data());
}

MultiProcessHandler::~MultiProcessHandler()
{
    // The receive thread uses the receivers and the handler: it goes first.
    if (m_companionReceiver != nullptr) {
        // stop() may already have run in shutdown(). An exception must not leave a destructor,
        // where it would end the process.
        try {
            m_companionReceiver->stop();
        } catch (...) {
        }
    }
    // The registry proxies outlive the handler where a worker's core or tracing threads hold
    // them: they forward nothing from now on. A producer may have taken the queue just before:
    // the queue, emptied now (its sub-paths' bytes belong to the processor that goes with the
    // handler) and refusing from now on, stays for as long as the proxies.
    m_methodRegistry->setCmdQueue(nullptr);
    m_deployedSensors->setCmdQueue(nullptr);
    m_subPathProcessor->setCmdQueue(nullptr);
    m_periodicTask->setCmdQueue(nullptr);
    m_contentSender.setCmdQueue(nullptr);
    for (ICommandSender* sender : m_commandSenders) {
        sender->setCmdQueue(nullptr);
    }
    if (m_commandQueue != nullptr) {
        m_commandQueue->setSender(nullptr);
        m_commandQueue->discard();
    }
    try {
        // The proxies take the parts as shared_ptr<const void>: that is enough to prolong their
        // lives without knowing their types. The logger goes along with the queue.
        for (const std::shared_ptr<const void>& part : {std::shared_ptr<const void>(m_commandQueue),
                                                        std::shared_ptr<const void>(m_sharedLogger)}) {
            m_methodRegistry->keepAlive(part);
            m_deployedSensors->keepAlive(part);
        }
    } catch (...) {
        // Out of memory: the parts go with the handler, as they did before.
    }
}

void MultiProcessHandler::roleLine(const char* shortName, const char* suffix)
{
    util::Log* log = m_agent->getLog();
    if (!m_debugWorker.get() || !util::Log::isLoggable(log, util::Log::LEVEL_DEBUG)) {
        return;
    }
    util::Log::logFormatted(log, util::Log::LEVEL_DEBUG,
                            "==> {}{}: CURRENT PROCESS {{pid: {}, ppid: {}, forks: {}}} is "
                            "running as {}",
                            shortName, suffix, static_cast<int>(::getpid()),
                            static_cast<int>(::getppid()), m_forkCount,
                            m_agent->getProcessTypeName());
}

// Pid and role are looked up at each call, so a line written after a fork describes the child.
std::string MultiProcessHandler::describeProcess()
{
    char text[DESCRIBE_MAX + 1];
    std::snprintf(text, sizeof text, "pid(%d) processType(%s)", static_cast<int>(::getpid()),
                  m_agent->getProcessTypeName());
    return text;
}

std::string MultiProcessHandler::roleBanner() const
{
    // The role is read from the fork links. Only the watchdog and the companions forked from it
    // have a companion link, so it is tested first; a watchdog that has not forked yet is known by
    // being the child on the controller link.
    if (m_companionFork != nullptr) {
        return m_companionFork->isChild() ? BANNER_COMPANION : BANNER_WATCHDOG;
    }
    if (m_controllerFork != nullptr && m_controllerFork->isChild()) {
        return BANNER_WATCHDOG;
    }
    return BANNER_MASTER;
}

void MultiProcessHandler::lifecycleDebug(const char* text)
{
    if (m_debugLifecycle.get()) {
        logAt(m_agent->getLog(), util::Log::LEVEL_DEBUG, "{} {}", roleBanner(), text);
    }
}

void MultiProcessHandler::watchdogInfo(const char* text)
{
    logAt(m_agent->getLog(), util::Log::LEVEL_INFO, "{} {}", roleBanner(), text);
}

void MultiProcessHandler::warnCompanionNotReady(int waitResult)
{
    // Nothing else tells of it: the companion's own line may be all there is, and the master
    // only waits in vain.
    if (!m_companionStartFailureThrottle.shouldLog()) {
        return;
    }
    const std::int32_t pid = m_companionFork != nullptr ? m_companionFork->getChildPid() : -1;
    const std::string note = m_companionStartFailureThrottle.occurrenceNote();
    // Result 1 is the time-out: the companion may still be starting. Any other value here means
    // that it is gone, since the caller handles 0, the signal, itself.
    if (waitResult == 1) {
        logAt(m_agent->getLog(), util::Log::LEVEL_WARNING,
              "{} Companion (pid {}) failed to start: not ready within {} ms; the workers' data "
              "waits for a companion{}{}",
              roleBanner(), pid, COMPANION_INIT_WAIT_MS, note.empty() ? "" : " ", note);
    } else {
        logAt(m_agent->getLog(), util::Log::LEVEL_WARNING,
              "{} Companion (pid {}) failed to start: it ended before it was ready (its own "
              "lines say why); another one is made at the next pass{}{}",
              roleBanner(), pid, note.empty() ? "" : " ", note);
    }
}

// Has to run before the forks, so that master, watchdog and companion all inherit the same
// attached memory. Throws when there is none.
std::shared_ptr<SharedMemoryManager> MultiProcessHandler::attachSharedMemory()
{
    const std::shared_ptr<SharedMemoryManager> memory = m_agent->getSharedMemoryManager();
    if (memory == nullptr) {
        UTIL_THROW(util::IllegalStateException("MultiProcessHandler: no shared memory"));
    }
    logAt(m_agent->getLog(), util::Log::LEVEL_INFO, "MultiProcessHandler: Unique shared memory {}",
          memory->getName());
    // Replaces the records made without memory in the constructor; a pointer taken from
    // getRevisionHandler() earlier is no longer valid after this.
    m_sharedConfiguration =
        std::make_unique<SharedConfigurationRecords>(memory.get(), m_updateSink.get(), &m_logger);
    m_sharedSamplingData = memory->getSharedSamplingData();
    m_sharedTagIdProvider =
        std::make_unique<correlation::SharedTagIdProvider>(memory->getSharedTagIdProvider());
    m_sharedCommonStates =
        std::make_unique<correlation::SharedCommonStates>(memory->getSharedCommonStates());
    // All processes that attach find the same counter. Whoever comes first creates it with 0, and
    // each companion that listens adds one.
    m_companionGeneration =
        memory->findOrConstruct<std::atomic<std::uint64_t>>(COMPANION_GENERATION_NAME, 0U);
    m_publishedName = memory->findOrConstruct<PublishedSocketName>(COMMUNICATION_NAME_NAME);
    if (m_debugWorker.get()) {
        logAt(m_debugLog, util::Log::LEVEL_DEBUG,
              "MultiProcessHandler: Initialized SharedMemory Instances. {}", describeProcess());
    }
    return memory;
}

// Returns true in every process that comes back from it; the caller learns its role from the
// agent's process type. The watchdog does not come back, it exits inside startWatchdog().
bool MultiProcessHandler::initialize()
{
    logAt(m_agent->getLog(), util::Log::LEVEL_INFO, "MultiProcessHandler: Initializing. {}",
          describeProcess());
    const std::shared_ptr<SharedMemoryManager> memory = attachSharedMemory();

    if (!m_directCompanion) {
        // True comes back in a companion alone, be it the first one or a replacement forked much
        // later by the watchdog.
        if (startWatchdog()) {
            m_agent->setProcessType(ProcessType::COMPANION);
        }
    } else {
        // Here 0 stands for "this process is the companion" and -1 for "it is not". In place, the
        // calling process takes the role without a fork. Otherwise only the creator of the memory
        // segment forks, so that processes which merely attached to it do not each make a
        // companion; they keep -1 and wait below.
        pid_t pid = -1;
        if (m_becomeCompanionInPlace) {
            pid = 0;
        } else if (memory->isSegmentCreator()) {
            pid = ::fork();
        }
        if (pid == 0) {
            detachFromMaster();
            m_agent->setProcessType(ProcessType::COMPANION);
            // Used for the log line alone; it stays 0 when there is no id yet.
            std::uint64_t agentId = 0;
            try {
                agentId = m_agent->getAgentId().get();
            } catch (const std::exception&) {
                // Not generated yet: the companion's initialisation makes it.
            }
            logAt(m_agent->getLog(), util::Log::LEVEL_INFO,
                  "MultiProcessHandler: sharing Agent ID {0:#X}\n", agentId);
        } else if (m_debugWorker.get()) {
            logAt(m_debugLog, util::Log::LEVEL_DEBUG,
                  "MultiProcessHandler: forked companion pid {}", static_cast<int>(pid));
        }
        // The companion itself must not wait, as it is the one to set the flag, later in
        // initializeCompanion(). A time-out gives a warning, and the process goes on.
        if (m_agent->getProcessType() != ProcessType::COMPANION &&
            !memory->waitForAgentInitialized(DIRECT_AGENT_INIT_WAIT_MS)) {
            logAt(m_agent->getLog(), util::Log::LEVEL_WARNING,
                  "MultiProcessHandler: Waited {} for companion process without success.",
                  std::chrono::seconds(DIRECT_AGENT_INIT_WAIT_MS / 1000));
        }
    }
    roleLine(util::detail::shortFunctionName(__PRETTY_FUNCTION__).data());
    return true;
}

// One call with three ends: false in the master (also when no watchdog could be forked), true in a
// companion, and no return in the watchdog, which stays in the loop below until the master signals
// or is gone and then exits.
bool MultiProcessHandler::startWatchdog()
{
    if (m_directCompanion) {
        return false;
    }
    if (m_controllerFork != nullptr) {
        lifecycleDebug("already got a controller for whatever reason? Should not happen.");
        return false;
    }
    lifecycleDebug("forking");
    // From here on two processes run this code, told apart by isChild(). Null means that the fork
    // failed.
    m_controllerFork = ForkImpl::create(true);
    lifecycleDebug("fork done");
    if (m_controllerFork == nullptr) {
        lifecycleDebug("could not fork.");
        return false;
    }
    if (!m_controllerFork->isChild()) {
        lifecycleDebug("fork successful, waiting for watchdog to signal");
        lifecycleDebug("continue as master");
        return false;
    }

    // The watchdog: it never returns to the application.
    lifecycleDebug("now we are the watchdog from which companion will be forked.");
    // Done before the companion is forked, so that the first companion and all later ones inherit
    // the redirected descriptors and closed sockets.
    detachFromMaster();
    lifecycleDebug("forking companion");
    m_companionFork = ForkImpl::create(true);
    if (m_companionFork != nullptr && m_companionFork->isChild()) {
        // The controller link joins master and watchdog. The companion has a link of its own to
        // the watchdog and gives this one up.
        m_controllerFork.reset();
        lifecycleDebug("This is the companion");
        return true;
    }
    // The master's wait ends on this ping; a companion that never signals leaves it to time out.
    const auto pingMasterWhenReady = [this](const char* pingText) {
        // The signal awaited here is the one watchdogIdle() sends, so it comes only after
        // initializeCompanion() has succeeded.
        const int ready = m_companionFork->waitForSignal(COMPANION_INIT_WAIT_MS);
        if (ready == 0) {
            watchdogInfo(pingText);
            m_controllerFork->signal();
        } else {
            lifecycleDebug("companion could not initialize");
            warnCompanionNotReady(ready);
        }
    };
    if (m_companionFork == nullptr) {
        // The watchdog never returns to the host's code, where it would run as a second
        // master: its loop makes the companion at a later pass.
        lifecycleDebug("could not fork.");
    } else {
        watchdogInfo("Initialized. Waiting until companion has initialized");
        pingMasterWhenReady("Companion has initialized immediately. Pinging Master.");
    }

    // Read once, so a later change of the property does not reach a running watchdog. With the
    // default of 10,000 ms, a companion that ends just after a probe is replaced about 10 s later.
    const std::int64_t passMs = m_companionRecreationTimeout.get();
    for (;;) {
        // This wait is both the loop's pause and its watch over the master: 0 is the master's
        // shutdown signal, 1 the time-out that leads to the companion check, anything else means
        // the master is gone.
        const int master = m_controllerFork->waitForSignal(passMs);
        if (master == 0) {
            lifecycleDebug("shutdown signal received from master, stopping the companion");
            break;
        }
        if (master != 1) {
            lifecycleDebug("Master has gone down, stopping the companion");
            break;
        }
        lifecycleDebug("timeout. Check if companion is still here");
        // No link means that the last fork failed: there is nothing to probe or reap, and a new
        // fork is tried at once.
        if (m_companionFork != nullptr) {
            // A time-out is the good case, as a running companion has nothing to say. An
            // unexpected signal also proves that it lives; only the remaining results lead to a
            // replacement.
            const int companion = m_companionFork->waitForSignal(COMPANION_PROBE_MS);
            if (companion == 1) {
                lifecycleDebug("timeout, companion seems alive as it should be.");
                continue;
            }
            if (companion == 0) {
                lifecycleDebug("got a signal from companion, this should not happen!?");
                continue;
            }
            // Reap the ended companion so that no zombie stays with the watchdog.
            (void)m_companionFork->waitForChildExit(COMPANION_PROBE_MS);
        }
        lifecycleDebug("companion has ended. Recreating & starting the fork");
        m_companionFork = ForkImpl::create(true);
        if (m_companionFork == nullptr) {
            lifecycleDebug("Could not fork off companion from watchdog, retrying later");
            continue;
        }
        if (m_companionFork->isChild()) {
            m_controllerFork.reset();
            // Set in the forked child, so that the watchdog's own copy stays unchanged and the
            // first companion never has it.
            m_replacementCompanion = true;
            if (const std::shared_ptr<SharedMemoryManager> memory =
                    m_agent->getSharedMemoryManager()) {
                // The ended companion left the flag set. It is cleared until this one listens, so
                // that nobody takes the old companion's state for the new one's.
                memory->setAgentInitialized(false);
            }
            lifecycleDebug("This will become the companion (again!)");
            return true;
        }
        lifecycleDebug("waiting until companion has initialized");
        pingMasterWhenReady("Companion has initialized. Pinging Master.");
    }

    lifecycleDebug("shutdown signal received / master gone, stopping the companion");
    if (m_companionFork != nullptr) {
        // Wakes the companion from the open-ended wait in watchdogIdle().
        m_companionFork->signal();
        lifecycleDebug("waiting until business logic has shut down");
        // The companion sends no further signal when it is done, so the result that counts as
        // success is 2, its end of the link being gone. After that it is reaped.
        if (m_companionFork->waitForSignal(COMPANION_INIT_WAIT_MS) == 2) {
            lifecycleDebug("shutdown of business logic complete");
        } else {
            lifecycleDebug("could not shutdown");
        }
        (void)m_companionFork->waitForChildExit(COMPANION_EXIT_WAIT_MS);
    }
    if (const std::shared_ptr<SharedMemoryManager> memory = m_agent->getSharedMemoryManager()) {
        // Comes after the wait for the companion, whose own shutdown() still reads usage figures
        // from this memory.
        memory->remove();
    }
    watchdogInfo("Shutdown complete, exiting Watchdog.");
    // Written by hand, because _exit runs neither exit handlers nor static destructors. Those
    // belong to the host program this process was forked from and must not run a second time here.
    util::writeTrainingProfile();
    ::_exit(0);
}

void MultiProcessHandler::detachFromMaster()
{
    // O_CLOEXEC keeps this helper descriptor out of programs started later; the copies made by
    // dup2 do not carry the flag.
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (!m_allowCompanionConsoleLog.get()) {
        if (const std::shared_ptr<util::AgentLog> log = m_agent->getLogShared()) {
            log->disableConsole();
        }
        redirectToDevNull(STDERR_FILENO, devNull);
    }
    if (!m_companionLeaveStdoutOpen.get()) {
        redirectToDevNull(STDOUT_FILENO, devNull);
    }
    redirectToDevNull(STDIN_FILENO, devNull);
    // If a standard descriptor was closed, open() may have returned 0, 1 or 2. That number now
    // serves as the standard descriptor and has to stay open; a higher one was only needed for
    // copying.
    if (devNull > STDERR_FILENO) {
        ::close(devNull);
    }
    // The sockets were inherited from the host. Kept open in a long-lived child, they would hold
    // the host's ports occupied after the host itself has closed them or ended.
    lifecycleDebug("closing listening sockets...");
    instrumentation::core::closeListeningSockets();
}

// Waits for the ping which the watchdog sends once the companion is ready. False is a time-out, or
// at once the answer where there is no controller link, as in direct mode; a lost watchdog throws.
bool MultiProcessHandler::waitForCompanionInitialization(std::int64_t timeoutMs)
{
    if (m_controllerFork == nullptr) {
        return false;
    }
    switch (m_controllerFork->waitForSignal(timeoutMs)) {
    case 0:
        return true;
    case 1:
        return false;
    default:
        UTIL_THROW(
            util::BaseException("companion worker startup failed: no connection to watchdog"));
    }
}

std::uint64_t MultiProcessHandler::companionGeneration()
{
    // Acquire pairs with the companion's increment: who sees the new number also sees what the
    // companion wrote before it, the initialised flag included. 0 is also the answer before shared
    // memory is attached.
    return m_companionGeneration != nullptr ? m_companionGeneration->load(std::memory_order_acquire)
                                            : 0;
}

// `generation` must have been read before the connection attempt that failed. If it was 3 and a
// new companion has since made it 4, this returns true at once; read after the failure, it could
// already be 4, and the wait would be for a fifth companion that may not come.
bool MultiProcessHandler::waitForCompanionAfter(std::uint64_t generation, std::int64_t timeoutMs)
{
    if (m_companionGeneration == nullptr) {
        return waitForCompanionInitialization(timeoutMs);
    }
    // Workers never read the master's link: a signal there is the master's, and one it left
    // unread would tell a worker of a companion long gone.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The counter is looked at before the deadline, so a time-out of 0 still notices a companion
    // that is already there. Any change ends the wait, not just a step of one.
    while (m_companionGeneration->load(std::memory_order_acquire) == generation) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(GENERATION_POLL);
    }
    return true;
}

// To be called in the process that initialize() left as companion. The order carries the meaning:
// first the identity in shared memory, then the receivers, then listening, and only after that the
// flag and the generation that tell others to connect. Returns false when listening could not
// start; missing shared memory throws.
bool MultiProcessHandler::initializeCompanion()
{
    m_agent->setProcessType(ProcessType::COMPANION);
    const std::shared_ptr<SharedMemoryManager> memory = m_agent->getSharedMemoryManager();
    if (memory == nullptr) {
        UTIL_THROW(util::IllegalStateException("MultiProcessHandler: no shared memory"));
    }
    memory->getSharedAgentId()->value = m_agent->getAgentId().get();
    // The start time goes with the pid, so that a later process which gets the same pid is not
    // mistaken for the companion.
    const ProcessIdentity self = identityOf(::getpid());
    memory->setPid(self.pid, self.startTicks);
    logAt(m_agent->getLog(), util::Log::LEVEL_INFO, "MultiProcessHandler: Initialize Companion. {}",
          describeProcess());
    m_subPathResourceAttributes->initCompanion(m_agent);

    // Needs the sampling data from attachSharedMemory(), one reason why initialize() has to come
    // first.
    m_samplingRefresher =
        std::make_unique<correlation::SamplingRefresher>(m_sharedSamplingData, true);
    // From here each receiver is given its target before it is registered, and all are registered
    // before start(), when the receive thread begins to use them.
    m_sendSubPathReceiver->setSamplingRefresher(m_samplingRefresher.get());
    m_sendSubPathReceiver->setDispatcher(&m_agent->getDispatcher2());
    m_companionReceiver->registerReceiver(m_sendSubPathReceiver);
    m_addMethodReceiver->setMethodRegistry(&m_agent->getMethodRegistry());
    m_companionReceiver->registerReceiver(m_addMethodReceiver);
    m_contentReceiver->setRegistry(m_agent->getContentHandlerRegistry());
    m_companionReceiver->registerReceiver(m_contentReceiver);
    m_registerInstrumentedMethodReceiver->setDeployedSensors(&m_agent->getDeployedSensors());
    m_companionReceiver->registerReceiver(m_registerInstrumentedMethodReceiver);
    m_addProcessGroupTechReceiver->setAgent(m_agent);
    m_companionReceiver->registerReceiver(m_addProcessGroupTechReceiver);
    if (m_debugWorker.get()) {
        logAt(m_debugLog, util::Log::LEVEL_DEBUG,
              "MultiProcessHandler: Registered "
              "sendSubPathEventReceiver/addProcessGroupTechReceiver/addMethodEventReceiver. {}",
              describeProcess());
    }
    // In direct mode no watchdog says when to end. The companion decides that itself from its
    // workers' lifecycle events, which this receiver passes to the manager that
    // directCompanionIdle() asks.
    if (m_directCompanion) {
        m_companionReceiver->registerReceiver(m_workerLifecycleReceiver);
        m_agent->propagateConfigUpdates(
            configuration::ConfigFromServerStates::RUNTIME_CONFIGURATION |
                configuration::ConfigFromServerStates::CUSTOM_RULESET |
                configuration::ConfigFromServerStates::AGENT_MONITORING_CONFIGURATION,
            configuration::ConfigFromServerStates::INITIAL_SETUP);
        if (osapi::IClock* clock = m_agent->getTimeProvider()) {
            (void)memory->getClockType(clock->type());
        }
    }
    // Applies to a companion the watchdog made again, not to the first one; with the default of 0
    // there is no pause.
    if (const std::int64_t delayMs = m_replacementListenDelay.get();
        m_replacementCompanion && delayMs > 0) {
        logAt(m_agent->getLog(), util::Log::LEVEL_INFO,
              "MultiProcessHandler: the new companion listens in {} ms "
              "(debugReplacementCompanionListenDelayNative)",
              delayMs);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    }
    try {
        m_companionReceiver->start();
    } catch (const std::exception& e) {
        // Not initialised: the workers would queue for a companion that never reads. The
        // companion ends at its idle, and the watchdog makes the next one.
        m_companionStartFailed = true;
        // The throttle is the watchdog's as it was at this companion's fork: while it holds
        // back the watchdog's warning, the same failure of a companion it made again is only
        // a debug line.
        const bool repeated =
            basics::time::monotonicNanos() < m_companionStartFailureThrottle.nextDue;
        logAt(m_agent->getLog(), repeated ? util::Log::LEVEL_DEBUG : util::Log::LEVEL_SEVERE,
              "{} Companion cannot receive the workers' commands and ends: {}", roleBanner(),
              e.what());
        return false;
    }
    // Set only when the receiver runs: this is what ends the wait of the other processes in
    // initialize().
    memory->setAgentInitialized(true);
    // fetch_add returns the number before the increment, hence the + 1: with a new counter the
    // first companion logs generation 1 and its first replacement 2.
    if (m_companionGeneration != nullptr) {
        // After the listen: a worker whose connection failed before it sees the change.
        const std::uint64_t generation =
            m_companionGeneration->fetch_add(1, std::memory_order_acq_rel) + 1;
        logAt(m_agent->getLog(), util::Log::LEVEL_INFO,
              "MultiProcessHandler: Companion listening, generation {}. {}", generation,
              describeProcess());
    }
    logAt(m_agent->getLog(), util::Log::LEVEL_INFO,
          "{} Companion initialized. SHM Usage Stats: Used {} of {} bytes", roleBanner(),
          memory->getUsedBytes(), memory->getSize());
    roleLine(util::detail::shortFunctionName(__PRETTY_FUNCTION__).data());
    // This pause falls between listening and the ready signal of idle(): workers can already
    // connect while the watchdog is still waiting.
    if (const std::int64_t delayMs = m_afterListenDelay.get(); delayMs > 0) {
        logAt(m_agent->getLog(), util::Log::LEVEL_INFO,
              "MultiProcessHandler: the companion goes on in {} ms "
              "(debugCompanionAfterListenDelayNative)",
              delayMs);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    }
    return true;
}

// True tells the companion that its time is over and it should shut down; false comes back at once
// in a process that is not the companion.
bool MultiProcessHandler::idle()
{
    // Returns without signalling readiness. The watchdog then sees the companion end, instead of
    // telling the master that one is ready.
    if (m_companionStartFailed && m_agent->getProcessType() == ProcessType::COMPANION) {
        return true;
    }
    return m_directCompanion ? directCompanionIdle() : watchdogIdle();
}

bool MultiProcessHandler::directCompanionIdle()
{
    if (m_agent->getProcessType() != ProcessType::COMPANION) {
        return false;
    }
    // The counter starts at 1, so the first detailed check comes with pass 500 and not right at
    // the start.
    for (int pass = 1;; ++pass) {
        if (m_workerLifecycleManager->shouldCompanionShutDown(pass % DIRECT_IDLE_DETAIL_EVERY ==
                                                              0)) {
            logAt(m_agent->getLog(), util::Log::LEVEL_INFO,
                  "MultiProcessHandler: Companion going down as there is no workers found");
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(DIRECT_IDLE_PASS_MS));
    }
}

bool MultiProcessHandler::watchdogIdle()
{
    lifecycleDebug("called idle()");
    if (m_companionFork == nullptr || !m_companionFork->isChild()) {
        lifecycleDebug("This is not the companion, exiting idle()");
        return false;
    }
    lifecycleDebug("signal watchdog that companion is ready");
    // Ends the watchdog's wait in pingMasterWhenReady, which then pings the master.
    m_companionFork->signal();
    // The wait has no time limit and its result is ignored: whatever ends it, be it the shutdown
    // signal or a lost link, the companion goes down.
    lifecycleDebug("waiting for signal");
    (void)m_companionFork->waitForSignal();
    lifecycleDebug("got signal, going down");
    return true;
}

// Three cases: a direct-mode process with a command queue reports its end to the companion,
// another process that is not the companion may stop the watchdog, and the companion stops
// receiving. Nothing is thrown to the caller.
void MultiProcessHandler::shutdown()
{
    try {
        if (m_debugLifecycle.get()) {
            logAt(m_debugLog, util::Log::LEVEL_DEBUG, "MultiProcessHandler: shutdown {}",
                  describeProcess());
        }
        const std::shared_ptr<SharedMemoryManager> memory = m_agent->getSharedMemoryManager();
        if (m_agent->getProcessType() != ProcessType::COMPANION) {
            if (m_debugLifecycle.get()) {
                logAt(m_debugLog, util::Log::LEVEL_DEBUG,
                      "MultiProcessHandler: sending shutdown {}", describeProcess());
            }
            // The lifecycle event goes behind the commands already queued and is then sent with
            // them; finish() gets a limited time for what remains.
            if (m_directCompanion && m_commandQueue != nullptr) {
                m_commandQueue->push(std::make_unique<CmdWorkerLifecycle::Event>(
                    static_cast<std::int32_t>(::getpid()),
                    CmdWorkerLifecycle::WorkerState::SHUTDOWN));
                m_commandQueue->sendPending();
                // The companion must still find this process when it accepts the connection.
                m_commandQueue->finish(m_workerFinalFlushTimeout.get());
                return;
            }
            // For other agent types nothing is sent: the watchdog notices by itself that the
            // master has gone, as its wait on the link then ends with neither signal nor time-out.
            if (m_controllerFork != nullptr && m_controllerFork->isParent() &&
                m_agent->getAgentType() == AGENT_TYPE_RUBY) {
                m_controllerFork->signal();
                // With the default this is 10,000 + 65,000 = 75,000 ms: one watchdog pass, plus
                // the 60 s and 5 s which the watchdog may spend on the companion's end and its
                // reaping.
                const std::int64_t waitMs =
                    static_cast<std::int64_t>(m_companionRecreationTimeout.get()) +
                    WATCHDOG_EXIT_EXTRA_MS;
                if (m_controllerFork->waitForChildExit(waitMs) == 1) {
                    logAt(m_agent->getLog(), util::Log::LEVEL_WARNING,
                          "MultiProcessHandler: watchdog did not terminate in time. {}",
                          describeProcess());
                } else if (m_debugLifecycle.get()) {
                    logAt(m_debugLog, util::Log::LEVEL_DEBUG,
                          "MultiProcessHandler: watchdog terminated. {}", describeProcess());
                }
            }
            return;
        }
        m_subPathResourceAttributes->shutdown();
        logAt(m_agent->getLog(), util::Log::LEVEL_INFO,
              "MultiProcessHandler: Stopping CompanionReceiver. {}", describeProcess());
        // The destructor calls stop() once more; the message-queue receiver ignores the second
        // call.
        m_companionReceiver->stop();
        if (memory != nullptr) {
            logAt(m_agent->getLog(), util::Log::LEVEL_INFO,
                  "{} SHM Usage Stats: Used {} of {} bytes", roleBanner(), memory->getUsedBytes(),
                  memory->getSize());
        }
    } catch (...) {
        // The agent's shutdown goes on whatever happened here.
    }
}

void MultiProcessHandler::updateSharedCommonStates()
{
    // Null until shared memory is attached; before that there is no one to share the congestion
    // state with.
    if (m_sharedCommonStates != nullptr) {
        m_sharedCommonStates->setResourceLimitReached(m_agent->isCommunicationCongested());
    }
}

bool MultiProcessHandler::storeRuntimeConfiguration(std::int64_t revision, const std::string& json)
{
    // Works before initialize() too, as the constructor already made records, though without
    // shared memory behind them.
    return m_sharedConfiguration->storeRuntimeConfiguration(revision, json.data(), json.size());
}

IRevisionHandler* MultiProcessHandler::getRevisionHandler()
{
    // The handler keeps ownership. Do not hold this pointer across initialize(), which replaces
    // the object.
    return m_sharedConfiguration.get();
}

correlation::SharedTagIdProvider* MultiProcessHandler::getSharedTagIdProvider()
{
    // Null before initialize(); the handler stays the owner.
    return m_sharedTagIdProvider.get();
}

bool MultiProcessHandler::isLifecycleDebugEnabled()
{
    return m_debugLifecycle.get();
}

bool MultiProcessHandler::isCommunicationDebugEnabled()
{
    return m_debugCommunication.get();
}

std::int32_t MultiProcessHandler::getSocketTimeout()
{
    return m_socketTimeout.get();
}

std::int32_t MultiProcessHandler::getPartialFrameTimeoutMs()
{
    return m_partialFrameTimeout.get();
}

std::string MultiProcessHandler::publishedCommunicationName()
{
    // An empty string means that no shared memory is attached.
    return m_publishedName != nullptr ? m_publishedName->read() : std::string();
}

// Only draws a name: m_communicationName keeps the master's, and other processes learn of the new
// one through publishCommunicationName().
std::string MultiProcessHandler::drawCommunicationName()
{
    return makeCommunicationName(basics::random::threadGenerator().next(),
                                 basics::random::threadGenerator().next());
}

void MultiProcessHandler::publishCommunicationName(const std::string& name)
{
    // Without shared memory the name is dropped silently, and so is the result of publishing it.
    if (m_publishedName != nullptr) {
        (void)m_publishedName->publish(name);
    }
}

ProcessIdentity MultiProcessHandler::companionIdentity()
{
    const std::shared_ptr<SharedMemoryManager> memory = m_agent->getSharedMemoryManager();
    // No memory gives a default identity, while memory in which no companion has recorded itself
    // gives pid -1 below.
    if (memory == nullptr) {
        return {};
    }
    // Every companion records itself before it listens: none recorded, none to trust.
    const ProcessIdentity companion = memory->getPidIdentity();
    return companion.pid > 0 ? companion : ProcessIdentity{-1, 0};
}

ProcessIdentity MultiProcessHandler::familyRoot()
{
    return m_master;
}

bool MultiProcessHandler::isRegisteredWorker(const ProcessIdentity& process)
{
    return m_workerLifecycleManager->isWorker(process);
}

util::Result MultiProcessHandler::sendSerializedContent(ContentDomain domain, std::size_t typeHash,
                                                        std::string&& item)
{
    // The string is moved on, so the caller must not rely on its content afterwards.
    return m_contentSender.send(domain, typeHash, std::move(item));
}

} // namespace agent::multiprocess
