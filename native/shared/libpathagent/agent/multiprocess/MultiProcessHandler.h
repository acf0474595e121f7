#pragma once

#include <agent/multiprocess/CmdAddMethod.h>
#include <agent/multiprocess/CmdAddProcessGroupTech.h>
#include <agent/multiprocess/CmdRegisterInstrumentedMethod.h>
#include <agent/multiprocess/CmdSendSerializedContent.h>
#include <agent/multiprocess/CmdSendSubPath.h>
#include <agent/multiprocess/CmdWorkerLifecycle.h>
#include <agent/multiprocess/IMultiProcessHandler.h>
#include <agent/multiprocess/MphLogger.h>
#include <agent/multiprocess/NoOpStringCache.h>
#include <agent/multiprocess/SteadyClock.h>
#include <basics/logging/DebugLogger.h>
#include <util/AprPool.h>
#include <util/AtomicOnce.h>
#include <util/LogThrottle.h>
#include <util/Mutex.h>
#include <util/RuntimeProperty.h>

#include <correlation/ICorrelationEventNotification.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace agent {
class PathAgent;
} // namespace agent

namespace correlation {
class Correlation;
class SamplingRefresher;
class SharedCommonStates;
class SharedTagIdProvider;
struct SharedRootPathCounter;
} // namespace correlation

namespace agent::multiprocess {

class CommandTransportFactory;
class CompanionEventReceiverBase;
class CompanionReceiverBase;
class Fork;
class ICommandSender;
struct PublishedSocketName;
class IWorkerEventSender;
class CmdQueue;
class SharedConfigurationRecords;
class SharedMemoryManager;
class SubPathResourceAttributesSyncManager;
class WorkerLifecycleManager;
class WorkerPeriodicallyTask;
class WorkerProxyDeployedSensors;
class WorkerProxyMethodRegistry;
class WorkerProxySubPathMessageProcessor;

/// The per-process handler of a forking server. The path agent makes it in the server's first
/// process (role MASTER) before the server forks; every forked process inherits it:
///  - watchdog mode (directCompanion false): initialize forks a watchdog, which forks the
///    companion and re-forks it whenever it dies; the companion alone talks to the server;
///  - direct mode: initialize makes the companion itself (a fork, or this very process);
///  - a process the server forks from the master becomes a WORKER, which hands its data to the
///    companion as commands through its command queue.
///
/// Start-up, watchdog and companion live in MultiProcessHandler.cpp; fork handling and the
/// worker's initialisation in MultiProcessHandlerFork.cpp.
// Not final: tests derive from it to make a companion's start fail.
class MultiProcessHandler : public correlation::ICorrelationEventNotification,
                            public IMultiProcessHandler {
public:
    /// The agent must not be null (util::IllegalArgumentException "agent != nullptr") and must
    /// talk the server protocol. Extra receivers join the companion's receiver; extra senders
    /// get the worker's command queue once it exists (neither list is owned by the handler).
    /// `lifecycleClock` is what the companion's record of its workers measures its waits
    /// against (empty: the monotonic clock); tests move it so that a direct-mode companion's
    /// end after its last worker takes seconds.
    MultiProcessHandler(
        PathAgent* agent,
        std::initializer_list<std::shared_ptr<CompanionEventReceiverBase>> extraReceivers = {},
        std::initializer_list<ICommandSender*> extraSenders = {}, SteadyClock lifecycleClock = {});
    ~MultiProcessHandler() override;

    MultiProcessHandler(const MultiProcessHandler&) = delete;
    MultiProcessHandler& operator=(const MultiProcessHandler&) = delete;

    // correlation::ICorrelationEventNotification: the worker's once-per-process work at its first
    // path.
    void onPathStarted(correlation::Correlation& correlation) override;

    // Start-up and end (MultiProcessHandler.cpp).
    bool initialize() override;
    bool initializeCompanion() override;
    bool idle() override;
    void shutdown() override;
    bool waitForCompanionInitialization(std::int64_t timeoutMs) override;
    std::uint64_t companionGeneration() override;
    bool waitForCompanionAfter(std::uint64_t generation, std::int64_t timeoutMs) override;

    // Fork handling and the worker (MultiProcessHandlerFork.cpp).
    void initializeWorker() override;
    void atfork_prepare() override;
    void atfork_parent() override;
    void atfork_child() override;
    bool startWorkerThreads() override;
    bool sendProcessGroupTech(std::int32_t technology, const basics::string::EncodedString& edition,
                              const basics::string::EncodedString& version) override;
    std::shared_ptr<instrumentation::core::IMethodRegistry> getWorkerProxyMethodRegistry() override;
    std::shared_ptr<instrumentation::core::IDeployedSensors>
    getWorkerProxyDeployedSensors() override;

    // Shared state and small accessors (MultiProcessHandler.cpp).
    void updateSharedCommonStates() override;
    bool storeRuntimeConfiguration(std::int64_t revision, const std::string& json) override;
    IRevisionHandler* getRevisionHandler() override;
    correlation::SharedTagIdProvider* getSharedTagIdProvider() override;
    bool isLifecycleDebugEnabled() override;
    bool isCommunicationDebugEnabled() override;
    std::int32_t getSocketTimeout() override;
    std::int32_t getPartialFrameTimeoutMs() override;
    std::string publishedCommunicationName() override;
    std::string drawCommunicationName() override;
    void publishCommunicationName(const std::string& name) override;
    ProcessIdentity companionIdentity() override;
    ProcessIdentity familyRoot() override;
    bool isRegisteredWorker(const ProcessIdentity& process) override;
    std::string describeProcess() override;
    util::Result sendSerializedContent(ContentDomain domain, std::size_t typeHash,
                                       std::string&& item) override;

    /// "wor_comp_" and 25 characters of a base-32 alphabet: the socket name between workers
    /// and companion, made once in the master.
    const std::string& getCommunicationName() const noexcept { return m_communicationName; }
    bool usesMessageQueue() const noexcept { return m_useMessageQueue; }
    /// The 26-character column that starts each line of the watchdog protocol.
    std::string roleBanner() const;
    /// The handler's log (the agent log, each line with pid and role).
    util::Log* getLogger() noexcept { return &m_logger; }

    /// The first step of initialize: the named objects of the agent's segment (which must
    /// exist: util::IllegalStateException otherwise); what a worker builds on. Tests of the
    /// worker side call it alone, without the forks of initialize.
    std::shared_ptr<SharedMemoryManager> attachSharedMemory();

    /// The communication name made from two random words as the master makes it.
    static std::string makeCommunicationName(std::uint64_t first, std::uint64_t second);

private:
    class UpdateSink;

    // Watchdog mode: true in the process that is to become the companion.
    bool startWatchdog();
    /// The watchdog and a direct-mode companion let go of the master's terminal and of every
    /// listening socket it inherited.
    void detachFromMaster();
    /// Writes the role line when debugLogCompanionWorkerNative is on; `shortName` names the
    /// reporting operation.
    void roleLine(const char* shortName, const char* suffix = "");
    void lifecycleDebug(const char* text);
    void watchdogInfo(const char* text);
    /// The watchdog's line for a companion that did not signal it was ready (the wait's result
    /// 1: time-out, 2: the companion's end of the link closed).
    void warnCompanionNotReady(int waitResult);
    bool directCompanionIdle();
    bool watchdogIdle();
    /// Makes the worker proxies, the periodic task and what else only a worker uses; called once
    /// by the constructor (MultiProcessHandlerFork.cpp).
    void makeWorkerParts();

    // The worker (MultiProcessHandlerFork.cpp).
    bool initializeWorkerInternal(bool lazy);
    void stopCommandQueueing();
    void syncSubPathResourceAttributes();
    /// The queue now, read under the init mutex (a worker's initialisation replaces it).
    std::shared_ptr<CmdQueue> currentCommandQueue();
    /// "<text> pid(..) processType(..)" at debug level on the agent log while the switch is on.
    void handlerDebug(const util::RuntimeBooleanProperty& property, const char* text);
    /// The fork handlers' debug line (debugLogCompanionWorkerNative).
    void forkDebug(const char* handler);
    /// reinitializeOnFork is set and this process is the master.
    bool reinitializesOnFork() const;
    /// In a forked child: the locks another thread of the parent may have held.
    void resetLocksAfterFork();
    /// A sub-path sender over the worker's core and proxies, with the periodic task, in place
    /// of the agent's (which is let go); started. `inForkHandler`: called by a forked child's
    /// handling, which holds the fork handlers' lock already.
    void startWorkerSender(bool inForkHandler);
    /// The body of onPathStarted, once per process.
    void firstPathStarted(correlation::Correlation& correlation);
    /// The command queue's check at each send: when a new companion listens, the methods,
    /// instrumented methods and process-group technologies this worker announced go to it
    /// again, ahead of what waits (the one they went to is gone with its registry). True when
    /// the companion changed.
    bool reannounceToNewCompanion(CmdQueue& queue);
    /// The periodic task's once-per-second work: the core metrics as content, then the shared
    /// sub-path resource attributes.
    void reportWorkerCoreMetrics(
        const basics::logging::DebugLogger<util::RuntimeBooleanProperty>& logger);

    PathAgent* m_agent;
    std::shared_ptr<WorkerLifecycleManager> m_workerLifecycleManager;
    /// The handler's log, shared: the registry proxies, which outlive the handler where the
    /// agent and its tracing threads hold them, keep writing through it.
    std::shared_ptr<MphLogger> m_sharedLogger;
    MphLogger& m_logger;

    // The named objects of the shared segment, empty until initialize: the four configuration
    // records (behind the revision-handler interface), sampling counts, tag ids, common states.
    std::unique_ptr<UpdateSink> m_updateSink;
    std::unique_ptr<SharedConfigurationRecords> m_sharedConfiguration;
    correlation::SharedRootPathCounter* m_sharedSamplingData = nullptr;
    std::unique_ptr<correlation::SharedTagIdProvider> m_sharedTagIdProvider;
    std::unique_ptr<correlation::SharedCommonStates> m_sharedCommonStates;
    /// The companion's refresher over the shared sampling counts (60 s periods).
    std::unique_ptr<correlation::SamplingRefresher> m_samplingRefresher;

    /// "CompanionGeneration" of the segment: each companion adds one once it listens.
    std::atomic<std::uint64_t>* m_companionGeneration = nullptr;
    /// The generation this worker's announcements last went to (0: none listened yet).
    std::atomic<std::uint64_t> m_announcedGeneration{0};
    /// "CommunicationName" of the segment: a companion's fresh socket name, when it had to draw
    /// one.
    PublishedSocketName* m_publishedName = nullptr;
    /// This companion was made again by the watchdog after the previous one ended.
    bool m_replacementCompanion = false;
    /// The companion's receiver could not listen: it ends at its idle, never reported ready.
    bool m_companionStartFailed = false;
    /// The watchdog's warning of companions that ended or stalled before they were ready: it
    /// makes a new one at every pass, and one that cannot start fails again each time.
    static constexpr std::int64_t COMPANION_START_WARNING_INTERVAL_NANOS = 600'000'000'000;
    util::LogThrottle m_companionStartFailureThrottle{COMPANION_START_WARNING_INTERVAL_NANOS};
    std::int32_t m_forkCount = 0;
    std::atomic<bool> m_workerThreadsStarted{false};
    bool m_directCompanion;
    bool m_becomeCompanionInPlace;
    bool m_useMessageQueue = false;
    util::AtomicOnce m_startWorkerThreadsOnce;
    util::AtomicOnce m_pathStartedOnce;
    /// One line per hour about the forks made as a parent.
    util::LogThrottle m_forkLogThrottle;
    util::AprPool m_pool;
    /// Serialises the worker's initialisation between its threads.
    util::Mutex m_initMutex;

    util::Log* m_debugLog;
    util::RuntimeBooleanProperty m_debugGenericContent;
    util::RuntimeBooleanProperty m_debugLifecycle;
    util::RuntimeBooleanProperty m_debugWorker;
    util::RuntimeBooleanProperty m_debugPeriodicTask;
    util::RuntimeBooleanProperty m_debugCommunication;
    util::RuntimeBooleanProperty m_allowCompanionConsoleLog;
    util::RuntimeBooleanProperty m_companionLeaveStdoutOpen;
    util::RuntimeIntegerProperty m_socketTimeout;
    /// Read once per watchdog loop.
    util::RuntimeIntegerProperty m_companionRecreationTimeout;
    /// How long an ending worker waits for a companion to take its queued commands (ms).
    util::RuntimeIntegerProperty m_workerFinalFlushTimeout;
    /// Tests only: a companion the watchdog made again waits this long (ms) before it listens.
    util::RuntimeIntegerProperty m_replacementListenDelay;
    /// "debugCompanionAfterListenDelayNative" (ms, tests only): a companion that listens waits
    /// this long before its initialisation goes on, as a slow start would.
    util::RuntimeIntegerProperty m_afterListenDelay;
    util::RuntimeIntegerProperty m_partialFrameTimeout;

    std::string m_communicationName;
    /// The process that made the handler: its descendants may send the companion commands.
    /// The process that made the handler, whose descendants the companion takes commands from.
    ProcessIdentity m_master;
    std::unique_ptr<CommandTransportFactory> m_transports;
    CmdSendSerializedContent::CommandSender m_contentSender;

    // The companion's side: one receiver per worker command.
    std::shared_ptr<CmdSendSerializedContent::EventReceiver> m_contentReceiver;
    std::unique_ptr<CompanionReceiverBase> m_companionReceiver;
    std::shared_ptr<CmdRegisterInstrumentedMethod::EventReceiver>
        m_registerInstrumentedMethodReceiver;
    std::shared_ptr<CmdSendSubPath::EventReceiver> m_sendSubPathReceiver;
    std::shared_ptr<CmdAddMethod::EventReceiver> m_addMethodReceiver;
    std::shared_ptr<CmdAddProcessGroupTech::EventReceiver> m_addProcessGroupTechReceiver;
    std::shared_ptr<CmdWorkerLifecycle::EventReceiver> m_workerLifecycleReceiver;

    // The worker's side.
    std::unique_ptr<IWorkerEventSender> m_workerSender;
    /// A worker's tracing core never replaces strings by keys.
    std::shared_ptr<NoOpStringCache> m_stringCache;
    std::shared_ptr<WorkerProxySubPathMessageProcessor> m_subPathProcessor;
    std::shared_ptr<WorkerProxyMethodRegistry> m_methodRegistry;
    std::shared_ptr<WorkerProxyDeployedSensors> m_deployedSensors;
    /// Made anew at each worker initialisation.
    std::shared_ptr<CmdQueue> m_commandQueue;
    std::shared_ptr<WorkerPeriodicallyTask> m_periodicTask;
    std::unique_ptr<SubPathResourceAttributesSyncManager> m_subPathResourceAttributes;

    /// Master (parent side) to watchdog (child side).
    std::unique_ptr<Fork> m_controllerFork;
    /// Watchdog (parent side) to companion (child side).
    std::unique_ptr<Fork> m_companionFork;
    std::vector<ICommandSender*> m_commandSenders;
};

} // namespace agent::multiprocess
