/*
 * Samples the stacks of the interpreter's threads on a background thread and passes each capture
 * to the autosensor, the ambient call tree or the companion process. Set-up picks a state, builds
 * the module and joins it to the configuration hive; updates from there flip two atomic switches
 * and start the thread once a consumer is on. Each cycle waits for a jittered deadline, refreshes
 * the ambient state, captures and distributes. The mutex guards the stop request and the thread
 * holder, while the capture buffers, the deadline and the ambient state belong to whichever thread
 * runs the cycles. Forks, destruction and process exit each end the thread in their own way, and
 * the joins happen outside the mutex because the loop needs it to see the stop request.
 */
#include <technology/python/sampling/SamplingModule.h>

#include <agent/PropagateContent.h>
#include <technology/python/PythonContentArchive.h>

#include <technology/python/PythonAgent.h>
#include <technology/python/PythonAgentFlags.h>
#include <technology/python/sampling/AmbientSampling.h>
#include <technology/python/sampling/AutoSensor.h>
#include <technology/python/sampling/SamplingLog.h>
#include <technology/python/sampling/ThreadDataRegistry.h>

#include <agent/AgentCapability.h>
#include <agent/Configuration.h>
#include <agent/config/structured/ConfigHandles.h>
#include <agent/config/structured/ConfigHive.h>
#include <agent/config/structured/ConfigMapper.h>
#include <agent/config/structured/ConfigNodeReference.h>
#include <basics/random/Random.h>
#include <osapi/Info.h>
#include <util/BaseException.h>
#include <util/IllegalStateException.h>
#include <util/NotSupportedException.h>
#include <util/Preconditions.h>
#include <util/Result.h>
#include <util/thread/ThreadWithResult.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <vector>

namespace technology::python::sampling {

namespace {

// Stands in for a configured rate below 1 ms.
constexpr std::int32_t DEFAULT_RATE_MILLIS = 1000;
/// How long the exit of the process waits for a sampler thread to end its cycle.
constexpr std::chrono::seconds EXIT_JOIN_LIMIT{2};

// The steady clock keeps changes of the wall clock from moving a deadline that is already drawn.
std::int64_t monotonicNanos() noexcept
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Default for m_randosource draws: a plain noexcept function, so that its address fits
// RandomSource.
std::uint64_t processRandom() noexcept
{
    return basics::random::nextUint64();
}

/// The modules of the process, for the exit handler. Never freed: the handler may run after
/// static destructors of this library's users.
struct LiveModules {
    std::mutex mutex;
    std::vector<SamplingModule*> modules;
};

// The function-local static is built on first use, so a module created during static
// initialisation still finds the list ready.
LiveModules& liveModules()
{
    static LiveModules* const live = new LiveModules();
    return *live;
}

bool isCapable(PythonAgent& agent)
{
    return (agent.getAgentCapabilities() & agent::capabilityBit(agent::AgentCapability::CpuSampling)) != 0;
}

} // namespace

// A process that exits while the sampler runs (without the agent's shutdown) must not have the
// thread read the interpreter or this library's objects while they are torn down: the exit
// stops every sampler first.
class SamplingModuleExit {
public:
    // Called at the end of the module's constructor, so the exit handler meets only modules whose
    // members are set up.
    static void add(SamplingModule* module)
    {
        // The static's initialiser runs once per process, so stopAll is registered a single time
        // however many modules are created.
        static const bool registered = [] { return std::atexit(&stopAll) == 0; }();
        static_cast<void>(registered);
        LiveModules& live = liveModules();
        const std::lock_guard lock(live.mutex);
        live.modules.push_back(module);
    }

    // Takes the same lock that stopAll holds through its whole walk, so a module being destroyed
    // during the exit waits here until the handler is done with it. A module that was never added
    // is simply not found.
    static void remove(SamplingModule* module) noexcept
    {
        LiveModules& live = liveModules();
        const std::lock_guard lock(live.mutex);
        std::erase(live.modules, module);
    }

private:
    static void stopAll() noexcept
    {
        LiveModules& live = liveModules();
        const std::lock_guard lock(live.mutex);
        for (SamplingModule* module : live.modules) {
            module->stopAtExit();
        }
    }
};

// The checks run in a fixed order: first whether a consumer is allowed at all, then the managed
// switch, then the reader. MANAGED is therefore reported only when sampling would be allowed, and
// it wins even when the factory is null.
std::pair<SamplingConfigstate, std::unique_ptr<SamplingModule>>
SamplingModule::createAndLaunchIfEnabled(PythonAgent* agent, SampleReaderCreatorFunc factory)
{
    UTIL_ASSERT(agent != nullptr);
    const agent::ProcessType procType = agent->getProcessType();
    UTIL_ASSERT_TEXT(procType == agent::ProcessType::DEFAULT ||
                         procType == agent::ProcessType::MASTER,
                     "procType == agent::Agent::DEFAULT || procType == agent::Agent::MASTER");
    UTIL_ASSERT_TEXT(procType != agent::ProcessType::DEFAULT ||
                         !agent->getAgentSettings().useCompanionWorker,
                     "procType != agent::Agent::DEFAULT || "
                     "!agent->getAgentSettings().useCompanionWorker");

    const PythonAgentFlags& flags = *agent->flags;
    util::Log* const log = agent->getLog();
    const bool featureAllowed = isCapable(*agent);
    const bool ambientOption = flags.optionPythonStackSamplingAmbientEnabled.get();
    const bool multiProcessOption = flags.optionPythonStackSamplingAmbientAllowMultiprocess.get();
    const bool autoSensorOption = flags.optionPythonStackSamplingAutoSensorEnabled.get();
    // A master needs the multi-process option as well. With ambient on, multi-process off and the
    // autosensor off, a DEFAULT process goes on, while a MASTER ends as DISABLED.
    const bool ambientAllowed =
        ambientOption && (procType == agent::ProcessType::DEFAULT || multiProcessOption);

    if (!featureAllowed || (!autoSensorOption && !ambientAllowed)) {
        if (flags.debugPythonLogStackSampling.get()) {
            logIfLoggable(log, util::Log::LEVEL_DEBUG,
                          "Stacksampling disabled: featureAllowed={}, proctype={}, option "
                          "enabled: ambient={} auto={} ambient_multiprocess={}",
                          featureAllowed, agent::getProcessTypeName(procType), ambientOption,
                          autoSensorOption, multiProcessOption);
        }
        return {SamplingConfigstate::DISABLED, nullptr};
    }
    if (flags.optionPythonStackSamplingManagedEnabled.get()) {
        logIfLoggable(log, util::Log::LEVEL_INFO,
                      "Native stack sampling disabled because managed switch is set");
        return {SamplingConfigstate::MANAGED, nullptr};
    }
    if (factory == nullptr) {
        logIfLoggable(log, util::Log::LEVEL_INFO,
                      "Stack sampling unavailable: no sample reader available for this platform");
        return {SamplingConfigstate::DISABLED, nullptr};
    }
    std::unique_ptr<ISampleReader> reader;
    try {
        // Only NotSupportedException is turned into a state; anything else the factory throws
        // leaves this method before a module exists.
        reader = factory(log, flags, agent->getMethodRegistry());
    } catch (const util::NotSupportedException& e) {
        logIfLoggable(log, util::Log::LEVEL_INFO, "Stack sampling not supported: {}",
                      e.getMessage());
        if (flags.debugPythonLogStackSampling.get()) {
            logIfLoggable(log, util::Log::LEVEL_DEBUG,
                          "Stack sampling not supported full exception info: {}", e.what());
        }
        return {SamplingConfigstate::DISABLED, nullptr};
    }
    auto module = std::make_unique<SamplingModule>(
        agent, ambientAllowed, multiProcessOption && procType == agent::ProcessType::MASTER,
        autoSensorOption, procType, std::move(reader));
    // The server's switches usually came with the initial setup, before the module listened:
    // the hive tells the module alone what it holds.
    if (module->configHive != nullptr) {
        module->configHive->catchUp(module.get());
    }
    return {SamplingConfigstate::NATIVE, std::move(module)};
}

// The null reader makes startSamplerThreadIfNeeded return at once and the null state provider
// makes shouldSample false, so even a forced cycle does nothing beyond the ambient state.
SamplingModule::SamplingModule()
    : log(nullptr, util::RuntimeProperty<bool>()), verboseLog(nullptr, util::RuntimeProperty<bool>()),
      m_randomSource(&processRandom)
{
}

// A consumer that is not allowed gets a default-made property in place of the agent's flag. The
// reader must not be null, and the owner is used through raw pointers, so it has to outlive the
// module.
SamplingModule::SamplingModule(PythonAgent* owner, bool ambientAllowed, bool ambientMultiProcessIn,
                               bool autoSensorAllowed, agent::ProcessType processType,
                               std::unique_ptr<ISampleReader> readerIn)
    : log(UTIL_REQUIRE_NOT_NULL(owner)->getLog(), owner->flags->debugPythonLogStackSampling),
      verboseLog(owner->getLog(), owner->flags->debugPythonLogAmbientSamplingVerbose),
      agent(owner), osInfo(owner->getOsInfoShared()),
      sample(std::make_shared<CapturedInterpreterSample>()), reader(std::move(readerIn)),
      sampleRateMillis(owner->flags->optionPythonStackSamplingAmbientSampleRateMillis),
      threadMonitoring(owner->flags->optionPythonStackSamplingEnableThreadMonitoring),
      autoSensorDebug(owner->flags->debugPythonLogAutoSensor),
      ambientOption(ambientAllowed ? owner->flags->optionPythonStackSamplingAmbientEnabled
                                   : util::RuntimeProperty<bool>()),
      ambientMultiProcess(ambientMultiProcessIn),
      autoSensorOption(autoSensorAllowed ? owner->flags->optionPythonStackSamplingAutoSensorEnabled
                                         : util::RuntimeProperty<bool>()),
      multiProcessMode(processType == agent::ProcessType::MASTER), stateProvider(owner),
      m_randomSource(&processRandom)
{
    UTIL_ASSERT(reader != nullptr);
    // Set in a DEFAULT process only; a master keeps it null and sends its captures to the
    // companion. The cycle code relies on this by testing the pointer.
    if (ambientAllowed && processType == agent::ProcessType::DEFAULT) {
        ambientSampling = owner->getAmbientSampling();
    }
    // The registry serves both consumers: the autosensor receives a thread's entry, and monitoring
    // takes name, kind and CPU clock from it. The choice is made once, here.
    if (threadMonitoring.get() || autoSensorAllowed) {
        threadDataRegistry = owner->getThreadDataRegistry();
    }
    if (autoSensorAllowed) {
        try {
            correlation = owner->getCorrelation();
        } catch (const std::exception&) {
            // No tracing core: the autosensor has nothing to attach to.
            correlation = nullptr;
        }
    }
    ipcSamples.pid = static_cast<std::int32_t>(::getpid());
    // Shares the buffer that every capture refills, so propagate sends the current stacks without
    // another assignment.
    ipcSamples.samples = sample;

    if (agent::Configuration* configuration = owner->getConfiguration()) {
        agent::config::structured::ConfigHive& hive =
            configuration->hub.resolveHive(agent::config::structured::CONFIG_HIVE_1);
        // From here on the hive holds a pointer to this object. If the listener cannot be
        // registered, the provider is taken back by hand, because the destructor does not run for
        // an object whose constructor throws.
        hive.registerProvider(this);
        try {
            hive.registerListener(this);
        } catch (...) {
            hive.unregisterProvider(this);
            throw;
        }
        // Set only after both registrations succeeded; the destructor takes a non-null pointer as
        // the sign that there are two to undo.
        configHive = &hive;
    }
    SamplingModuleExit::add(this);
    logIfLoggable(log.getUngatedLog(), util::Log::LEVEL_INFO,
                  "Sampling module created, threadMonitoring={}, ambient allowed={}, auto "
                  "allowed={}",
                  threadMonitoring.get(), ambientAllowed, autoSensorAllowed);
}

// The order matters. Leaving the exit list comes first, so the handler cannot reach a dying
// module; the stop request comes before leaving the hive, so an update arriving in between cannot
// start a thread; the holder is taken last and joined without the mutex.
SamplingModule::~SamplingModule()
{
    SamplingModuleExit::remove(this);
    {
        const std::lock_guard lock(mutex);
        stopRequested = true;
    }
    wakeUp.notify_all();
    if (configHive != nullptr) {
        try {
            configHive->unregisterListener(this);
            configHive->unregisterProvider(this);
        } catch (...) {
            logIfLoggable(log.getUngatedLog(), util::Log::LEVEL_WARNING,
                          "Sampling module could not leave the configuration");
        }
    }
    std::unique_ptr<util::thread::ThreadWithResult<void>> thread;
    {
        const std::lock_guard lock(mutex);
        thread = std::move(samplerThread);
    }
    // Destroying the holder joins the thread.
    thread.reset();
}

void SamplingModule::stopForFork()
{
    // Kept so that restartAfterFork can tell parent from child: in the parent the same thread
    // still has this id, in the child it has another.
    forkingThreadId = ::gettid();
    stopSamplerThread();
}

// Runs on both sides of the fork, on the thread that called stopForFork. The registry is corrected
// before the sampler can start, so the first cycle in the child does not look up threads under ids
// from the parent.
void SamplingModule::restartAfterFork()
{
    const pid_t self = ::gettid();
    if (threadDataRegistry != nullptr && self != forkingThreadId) {
        // Only in the child: the forking thread has a new kernel id there.
        threadDataRegistry->afterFork(static_cast<std::uint64_t>(forkingThreadId),
                                      static_cast<std::uint64_t>(self));
    }
    forkingThreadId = 0;
    // The child has its own process id, and captures sent from it must carry that one.
    ipcSamples.pid = static_cast<std::int32_t>(::getpid());
    const std::lock_guard lock(mutex);
    // Undoes the stop request of stopForFork; until then each attempt to start a thread is
    // refused.
    stopRequested = false;
    startSamplerThreadIfNeeded();
}

// Holding the mutex across the fork means no other thread can be halfway through changing the
// guarded state when the child's copy is made. The flag lets the unlocking side do nothing when
// this was not called.
void SamplingModule::lockForFork()
{
    mutex.lock();
    heldForFork = true;
}

void SamplingModule::unlockAfterForkInParent()
{
    if (heldForFork) {
        heldForFork = false;
        mutex.unlock();
    }
}

// Starts no thread itself. With the holder now null, the next configuration update or
// restartAfterFork can start one, provided no stop is requested.
void SamplingModule::afterForkInChild()
{
    // A thread that ran at the fork does not exist here: its holder would wait for it for
    // ever, so it is left unfreed; the wake-up may still count that thread as its waiter.
    static_cast<void>(samplerThread.release());
    // Built over the old object without destroying it, since destroying a condition variable may
    // wait for waiters, and those do not exist in the child.
    new (&wakeUp) std::condition_variable();
    if (heldForFork) {
        heldForFork = false;
        mutex.unlock();
    }
}

// Both switches default to false, so neither consumer runs until the configuration turns it on.
void SamplingModule::provideConfig(agent::config::structured::ConfigMapper& mapper,
                                   const agent::config::structured::ConfigNodeReference&)
{
    const std::string ambientKey(AMBIENT_ENABLED_KEY);
    const std::string autoSensorKey(AUTOSENSOR_ENABLED_KEY);
    const std::string overheadKey(AUTOSENSOR_OVERHEAD_KEY);
    mapper.mapBoolWithDefault(ambientKey, ambientKey, false);
    mapper.mapBoolWithDefault(autoSensorKey, autoSensorKey, false);
    // Declared for the server's sake; the sampler does not read it.
    mapper.mapNumberWithDefault(overheadKey, overheadKey, 1);
}

std::string SamplingModule::getConfigProviderName()
{
    return "technology::python::sampling::SamplingModule";
}

// The switches are stored before the start is tried, because that decision reads them. Switching
// off does not end a running thread: it keeps its rhythm, finds nothing due and stays ready for
// the next update. The wait is not cut short, so a change shows at the next cycle.
void SamplingModule::onConfigChanged(const agent::config::structured::ConfigNodeReference& config)
{
    ambientServerEnabled.exchange(config.getBool(std::string(AMBIENT_ENABLED_KEY)));
    autoSensorServerEnabled.exchange(config.getBool(std::string(AUTOSENSOR_ENABLED_KEY)));
    const std::lock_guard lock(mutex);
    startSamplerThreadIfNeeded();
}

std::string SamplingModule::getConfigListenerName()
{
    return "technology::python::sampling::SamplingModule";
}

std::int64_t SamplingModule::jitteredPeriodMillis(std::uint64_t draw,
                                                  std::int32_t rateMillis) noexcept
{
    // A rate of 0 would make the thread spin.
    const std::int32_t rate = rateMillis >= 1 ? rateMillis : DEFAULT_RATE_MILLIS;
    // Reading the low 32 bits as signed and adding 0.5 gives u from 0 to 1. At a rate of 1000, the
    // bits 0x80000000 give u = 0 and 975 ms, 0 gives u = 0.5 and 1000 ms, and 0x7FFFFFFF rounds to
    // u = 1 and 1025 ms.
    const auto r = static_cast<std::int32_t>(static_cast<std::uint32_t>(draw));
    const float u = static_cast<float>(r) * 0x1p-32F + 0.5F;
    const float factor = 0.975F + u * (1.025F - 0.975F);
    return static_cast<std::int64_t>(factor * static_cast<float>(rate));
}

bool SamplingModule::isAmbientEnabled() const
{
    if (!ambientServerEnabled.load()) {
        return false;
    }
    const bool option = ambientOption.get();
    // The condition groups as (option && multiProcessMode). With the option on, a master follows
    // ambientMultiProcess and a DEFAULT process gets true; with the option off the result is false
    // in both.
    return option && multiProcessMode ? ambientMultiProcess : option;
}

bool SamplingModule::isAutoSensorEnabled() const
{
    return autoSensorServerEnabled.load() && autoSensorOption.get();
}

bool SamplingModule::isSamplerRunning()
{
    const std::lock_guard lock(mutex);
    // A thread that ended by itself leaves its holder in place until the next start, so a non-null
    // holder alone does not mean that it runs.
    return samplerThread != nullptr && !samplerThread->thread().isDone();
}

void SamplingModule::takeCyclesOverForTesting()
{
    stopSamplerThread();
}

void SamplingModule::runCycleForTesting()
{
    // The capture buffers and ambientActive are not guarded by the mutex, so two cycles at once
    // would race on them.
    if (isSamplerRunning()) {
        UTIL_THROW(util::IllegalStateException("runCycleForTesting while the sampler thread runs"));
    }
    updateAmbientState();
    if (shouldSample()) {
        sampleOnce();
    }
}

void SamplingModule::propagate(const IPCStackSamples& samples)
{
    // The result is not examined: a capture the companion does not get is simply lost.
    if (agent != nullptr) {
        static_cast<void>(agent->propagateContent(::agent::ContentDomain::Python, samples));
    }
}

void SamplingModule::propagate(const IPCPauseAmbientSampling& pause)
{
    if (agent != nullptr) {
        static_cast<void>(agent->propagateContent(::agent::ContentDomain::Python, pause));
    }
}

// Uses ambientActive, the state fixed at the start of the cycle, so updateAmbientState must run
// first; the autosensor switch is read live.
bool SamplingModule::shouldSample() const
{
    return stateProvider != nullptr && stateProvider->isClusterTimeAvailable() &&
           (ambientActive || isAutoSensorEnabled());
}

void SamplingModule::updateAmbientState()
{
    const bool enabled = isAmbientEnabled();
    // Acts on the change from on to off only. Once ambientActive is false, later cycles with
    // ambient still off skip this block, so one switch-off gives one pause.
    if (!enabled && ambientActive) {
        // Switched off since the last cycle: the window so far is dropped, once.
        if (ambientSampling != nullptr) {
            ambientSampling->pause();
        }
        if (multiProcessMode) {
            propagate(IPCPauseAmbientSampling{static_cast<std::int32_t>(::getpid())});
        }
    }
    ambientActive = enabled;
}

// Safe to call on every update: it returns when a stop is requested, a thread is still running or
// no consumer is on.
void SamplingModule::startSamplerThreadIfNeeded()
{
    if (stopRequested || reader == nullptr) {
        return;
    }
    if (samplerThread != nullptr && !samplerThread->thread().isDone()) {
        return;
    }
    if (!isAmbientEnabled() && !isAutoSensorEnabled()) {
        return;
    }
    // The finished holder, if any, is joined as it goes.
    samplerThread.reset();
    // The thread works on this module directly, so the module must not go away before the thread
    // is joined.
    samplerThread = std::make_unique<util::thread::ThreadWithResult<void>>(
        util::thread::AgentThreadAttributes{log.getUngatedLog(), THREAD_NAME, 0},
        [this] { samplerLoop(); });
}

void SamplingModule::samplerLoop()
{
    try {
        updateAmbientState();
        logIfLoggable(log.getUngatedLog(), util::Log::LEVEL_INFO,
                      "Starting sampler thread, jitter={}%, initial rate={} ms, initial "
                      "enabled={} (ambient={}, auto={} time={})",
                      100 * JITTER, sampleRateMillis.get(), shouldSample(), ambientActive,
                      isAutoSensorEnabled(),
                      stateProvider != nullptr && stateProvider->isClusterTimeAvailable());
        // Drawn only for the first thread. One started after a fork keeps the former deadline and,
        // if that has passed, runs its first cycle at once.
        if (nextDeadline == 0) {
            drawNextDeadline();
        }
        for (;;) {
            {
                std::unique_lock lock(mutex);
                // A wake-up may be spurious, so the stop request and the remaining time are looked
                // at again after each one. Only a timeout or a passed deadline leads to a cycle.
                while (!stopRequested) {
                    const std::int64_t remaining = nextDeadline - monotonicNanos();
                    if (remaining <= 0 ||
                        wakeUp.wait_for(lock, std::chrono::nanoseconds(remaining)) ==
                            std::cv_status::timeout) {
                        break;
                    }
                }
                // Checked again after the wait, since a stop can arrive just as the time runs out.
                if (stopRequested) {
                    return;
                }
            }
            // The mutex is free during the cycle, so updates and stop requests are not held up by
            // a capture; a stop takes effect once the cycle is over.
            updateAmbientState();
            if (shouldSample()) {
                sampleOnce();
            }
            // Counted from the end of the cycle, so missed periods are not made up: a 300 ms cycle
            // with a drawn period of 1000 ms puts the starts about 1300 ms apart.
            drawNextDeadline();
        }
    } catch (const std::exception& e) {
        // The thread ends here; the next update or fork that finds a consumer on starts one.
        logIfLoggable(log.getUngatedLog(), util::Log::LEVEL_WARNING,
                      "Sampler thread ended by an exception: {}", util::getExceptionMessage(e));
        throw;
    } catch (...) {
        logIfLoggable(log.getUngatedLog(), util::Log::LEVEL_WARNING,
                      "Sampler thread ended by an exception: {}", "unknown exception");
        throw;
    }
}

void SamplingModule::drawNextDeadline()
{
    // Milliseconds times 1000000 gives the nanoseconds of monotonicNanos.
    nextDeadline = monotonicNanos() +
                   jitteredPeriodMillis(m_randomSource(), sampleRateMillis.get()) * 1000000;
}

void SamplingModule::sampleOnce()
{
    if (threadDataRegistry != nullptr && (isAutoSensorEnabled() || threadMonitoring.get())) {
        // Registrations wait for the cycle: the entries read stay those of the capture.
        const ThreadDataRegistry::Locked locked = threadDataRegistry->lock();
        processCapturedSample(&*locked);
    } else {
        processCapturedSample(nullptr);
    }
    // Closes the run once per cycle, after all threads were added and the registry lock was
    // released.
    if (ambientActive && ambientSampling != nullptr) {
        ambientSampling->endRun();
    }
}

// Goes through one capture thread by thread. The switches are read into locals first, so a change
// in the middle does not treat threads of the same capture differently.
void SamplingModule::processCapturedSample(ThreadDataRegistry* registry)
{
    const bool autoSensorOn = isAutoSensorEnabled();
    const bool monitoring = threadMonitoring.get();
    const bool autoSensorLogs = autoSensorDebug.get();
    util::Log* const plainLog = log.getUngatedLog();
    AutoSensorCycle autoSensor(autoSensorOn, correlation, autoSensorLogs ? plainLog : nullptr,
                               autoSensorLogs ? verboseLog.getLog() : nullptr);

    reader->capture(*sample);
    const bool toCompanion = multiProcessMode && ambientActive;
    if (toCompanion) {
        ipcSamples.threadInfos.clear();
        ipcSamples.threadInfos.reserve(sample->threads.size());
        osapi::info::CpuTimes times;
        // The sum is divided by 1000000 to get milliseconds: 30000000 user and 12500000 system
        // give 42. Without the OS information, or when the query fails, 0 is sent.
        ipcSamples.processCpuTimeMillis =
            osInfo != nullptr && !osInfo->processCpuTimes(times).isError()
                ? (times.user + times.system) / 1000000
                : 0;
    }

    for (const CapturedThreadSample& thread : sample->threads) {
        if (thread.frameCount == 0) {
            // An empty record keeps the list in step with the capture: threadInfos[i] belongs to
            // sample->threads[i].
            if (toCompanion) {
                ipcSamples.threadInfos.emplace_back();
            }
            logIfLoggable(log.getLog(), util::Log::LEVEL_DEBUG,
                          "Got stack sample with zero stack size (TID {})", thread.threadId);
            continue;
        }
        // A view into the shared frame array, not a copy, so whatever changes it changes the
        // capture. With firstFrame 10 and frameCount 3 it covers the elements 10 to 12.
        const std::span<correlation::MethodId> frames(sample->frames.data() + thread.firstFrame,
                                                      thread.frameCount);
        std::optional<ThreadData> entry;
        if (registry != nullptr) {
            entry = registry->find(thread.threadId);
        }
        // Before ambient sampling turns the frames round.
        autoSensor.offer(thread.threadId, frames, entry);

        if (!ambientActive) {
            continue;
        }
        // The entry may have been looked up for the autosensor alone. With monitoring off, ambient
        // sampling gets no name, kind or CPU time from it.
        if (!monitoring) {
            entry.reset();
        }
        std::int64_t cpuMillis = 0;
        if (entry.has_value() && entry->cpuClockId != 0) {
            timespec now{};
            // Seconds and nanoseconds are joined before the division: 2 s and 345678901 ns give
            // 2345 ms. A clock id of 0 is not read, and a failed read leaves 0.
            if (::clock_gettime(static_cast<clockid_t>(entry->cpuClockId), &now) == 0) {
                cpuMillis = (static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec) /
                            1000000;
            } else {
                // Saved at once, because the logging calls that follow may overwrite errno.
                const int error = errno;
                // A clock that cannot be read fails on every sample: no text while debug is off.
                if (util::Log::isLoggable(log.getLog(), util::Log::LEVEL_DEBUG)) {
                    util::Log::logFormatted(log.getLog(), util::Log::LEVEL_DEBUG,
                                            "Cannot get thread CPU time: {}: {}", error,
                                            util::errorNumberText(error));
                }
            }
        }
        if (multiProcessMode) {
            // Added for every thread that has frames, even without a registry entry; its fields
            // then keep their defaults. The frames stay in capture order on this path.
            IPCStackSampleThreadInfo& info = ipcSamples.threadInfos.emplace_back();
            if (entry.has_value()) {
                info.cpuTimeMillis = cpuMillis;
                info.name = entry->name;
                info.kind = entry->kind;
            }
            continue;
        }
        if (ambientSampling != nullptr) {
            // Turned round in place, in the capture buffer itself, which the next capture fills
            // anew.
            std::reverse(frames.begin(), frames.end());
            ambientSampling->addSample(thread.threadId, entry.has_value() ? entry->kind : 0,
                                       cpuMillis,
                                       entry.has_value() ? std::string_view(entry->name)
                                                         : std::string_view(),
                                       frames.data(), static_cast<std::int32_t>(frames.size()));
        }
    }
    if (toCompanion) {
        propagate(ipcSamples);
    }
    // Gets the number of all captured threads, including those without frames that were never
    // offered.
    autoSensor.finish(sample->threads.size());
}

// The stop request stays set after the join, so no update can start a new thread until
// restartAfterFork clears it.
void SamplingModule::stopSamplerThread()
{
    std::unique_ptr<util::thread::ThreadWithResult<void>> thread;
    {
        const std::lock_guard lock(mutex);
        stopRequested = true;
        // Moved out under the lock but destroyed after it: the loop needs the mutex to see the
        // stop request, so joining while holding it would deadlock.
        thread = std::move(samplerThread);
    }
    wakeUp.notify_all();
    // Destroying the holder joins the thread.
    thread.reset();
}

// Works like stopSamplerThread, but with a bounded wait. Nothing here clears the stop request, so
// a late configuration update cannot start another thread.
void SamplingModule::stopAtExit() noexcept
{
    std::unique_ptr<util::thread::ThreadWithResult<void>> thread;
    {
        const std::lock_guard lock(mutex);
        stopRequested = true;
        thread = std::move(samplerThread);
    }
    wakeUp.notify_all();
    if (thread == nullptr) {
        return;
    }
    // On a timeout the holder has to be given up, since its destructor would join without a limit.
    if (!thread->thread().tryJoin(EXIT_JOIN_LIMIT)) {
        // A cycle that does not end in time is left running rather than hang the exit.
        static_cast<void>(thread.release());
    }
}

} // namespace technology::python::sampling
