#pragma once

#include <technology/python/sampling/IPCStackSamples.h>
#include <technology/python/sampling/SampleReader.h>
#include <technology/python/sampling/SamplingConfigstate.h>

#include <agent/ProcessType.h>
#include <agent/config/structured/ConfigListener.h>
#include <agent/config/structured/ConfigProvider.h>
#include <basics/logging/DebugLogger.h>
#include <util/RuntimeProperty.h>

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace agent::config::structured {
class ConfigHive;
} // namespace agent::config::structured

namespace correlation {
class Correlation;
} // namespace correlation

namespace osapi {
class Info;
} // namespace osapi

namespace util {
class IAgentStateProvider;
} // namespace util

namespace util::thread {
template <class R>
class ThreadWithResult;
} // namespace util::thread

namespace technology::python {
class PythonAgent;
} // namespace technology::python

namespace technology::python::sampling {

class AmbientSampling;
class ThreadDataRegistry;

/// The native stack sampler of the hosting interpreter: its thread captures the stacks of all
/// interpreter threads periodically and hands each capture to the autosensor (frames of a
/// thread inside a traced path go to that path) and to ambient sampling (all stacks go into
/// a call tree for the server; in the master of a forking server and its workers the capture
/// goes to the companion instead). The server switches both consumers through the structured
/// configuration; the thread starts at the first update that enables one of them.
///
/// Threads: the sampler thread runs every cycle; configuration updates, the interpreter's fork
/// notifications, the process's fork handlers and the destructor come from other threads.
class SamplingModule : public agent::config::structured::ConfigProvider,
                       public agent::config::structured::ConfigListener {
public:
    using DebugLog = basics::logging::DebugLogger<util::RuntimeProperty<bool>>;
    /// A 64-bit random draw; the process generator by default.
    using RandomSource = std::uint64_t (*)() noexcept;

    static constexpr std::string_view THREAD_NAME = "sorbanixautosensor";
    static constexpr std::string_view AMBIENT_ENABLED_KEY = "agentOptionMap/ambientSampling.enabled";
    static constexpr std::string_view AUTOSENSOR_ENABLED_KEY = "agentOptionMap/autoSensor.enabled";
    static constexpr std::string_view AUTOSENSOR_OVERHEAD_KEY =
        "agentOptionMap/autoSensor.overheadPercentage";
    /// The whole width of the period's jitter: ±2.5 %.
    static constexpr float JITTER = 0.05F;

    /// For a DEFAULT or MASTER process only (util::AssertionErrorException otherwise, and for a
    /// DEFAULT process that uses a companion worker): the set-up decision and, with NATIVE
    /// only, the module, which has caught up with the configuration the hive holds (its thread
    /// starts when that enables a consumer). The factory may be null (no reader for this
    /// interpreter). A factory that throws util::NotSupportedException gives DISABLED; other
    /// exceptions pass.
    static std::pair<SamplingConfigstate, std::unique_ptr<SamplingModule>>
    createAndLaunchIfEnabled(PythonAgent* agent, SampleReaderCreatorFunc factory);

    /// Registers with the agent's configuration hive (provider, then listener); starts no
    /// thread.
    SamplingModule(PythonAgent* agent, bool ambientAllowed, bool ambientMultiProcess,
                   bool autoSensorAllowed, agent::ProcessType processType,
                   std::unique_ptr<ISampleReader> reader);
    /// Stops and joins the sampler thread and leaves the hive.
    ~SamplingModule() override;

    SamplingModule(const SamplingModule&) = delete;
    SamplingModule& operator=(const SamplingModule&) = delete;

    /// The interpreter announced a fork (on the forking thread): the sampler thread ends
    /// before it.
    virtual void stopForFork();
    /// After an announced fork, in parent and child: in the child the registry keeps only the
    /// forking thread, under its new id; the thread starts again when a consumer is enabled.
    virtual void restartAfterFork();

    // Every fork of the process, announced or not, from the agent's fork handlers: the
    // module's lock is held across the fork, and a child forked while the sampler thread ran
    // forgets that thread (it does not exist there) and the wake-up its waits used.
    void lockForFork();
    void unlockAfterForkInParent();
    void afterForkInChild();

    // The configuration hive.
    void provideConfig(agent::config::structured::ConfigMapper& mapper,
                       const agent::config::structured::ConfigNodeReference& source) override;
    std::string getConfigProviderName() override;
    void onConfigChanged(const agent::config::structured::ConfigNodeReference& config) override;
    std::string getConfigListenerName() override;

    /// The period after one cycle: the low 32 bits of the draw, as a signed number, give a
    /// factor in [0.975, 1.025] of the rate (single precision, truncated to whole
    /// milliseconds). A rate below 1 ms counts as the default 1000 ms.
    static std::int64_t jitteredPeriodMillis(std::uint64_t draw, std::int32_t rateMillis) noexcept;
    /// Replaces the draws of the periods; set before the thread starts.
    void setRandomSource(RandomSource source) noexcept { m_randomSource = source; }

    bool isAmbientEnabled() const;
    bool isAutoSensorEnabled() const;
    /// Whether a sampler thread exists and has not finished.
    bool isSamplerRunning();
    /// For tests that run the cycles themselves: a running sampler thread is joined and no
    /// new one starts (until a fork restarts it).
    void takeCyclesOverForTesting();
    /// One cycle as the sampler thread runs it (ambient state, then the work when due).
    /// Refused with util::IllegalStateException while a sampler thread runs: the cycle's state
    /// belongs to that thread alone.
    void runCycleForTesting();

protected:
    /// An inert module for doubles that stand in for it: no agent, no hive, no thread.
    SamplingModule();

    // The master and its workers hand their captures and pauses to the companion; the results
    // are not examined.
    virtual void propagate(const IPCStackSamples& samples);
    virtual void propagate(const IPCPauseAmbientSampling& pause);

private:
    bool shouldSample() const;
    void updateAmbientState();
    /// The caller holds m_mutex.
    void startSamplerThreadIfNeeded();
    void samplerLoop();
    void sampleOnce();
    /// registry: the thread registry, its lock held by the caller; or null.
    void processCapturedSample(ThreadDataRegistry* registry);
    void drawNextDeadline();
    /// Sets the stop request and joins the thread outside the lock.
    void stopSamplerThread();
    /// The process exits: the thread ends its cycle (waited for a bounded time) and no new one
    /// starts.
    void stopAtExit() noexcept;
    friend class SamplingModuleExit;

    DebugLog log;
    DebugLog verboseLog;
    PythonAgent* agent = nullptr;
    std::shared_ptr<osapi::Info> osInfo;
    AmbientSampling* ambientSampling = nullptr;
    ThreadDataRegistry* threadDataRegistry = nullptr;
    correlation::Correlation* correlation = nullptr;
    std::shared_ptr<CapturedInterpreterSample> sample;
    IPCStackSamples ipcSamples;
    std::unique_ptr<ISampleReader> reader;
    util::RuntimeProperty<int> sampleRateMillis;
    util::RuntimeProperty<bool> threadMonitoring;
    util::RuntimeProperty<bool> autoSensorDebug;
    util::RuntimeProperty<bool> ambientOption;
    bool ambientMultiProcess = false;
    util::RuntimeProperty<bool> autoSensorOption;
    std::atomic<bool> ambientServerEnabled{false};
    bool ambientActive = false;
    std::atomic<bool> autoSensorServerEnabled{false};
    bool multiProcessMode = false;
    std::mutex mutex;
    /// Re-made in a forked child, where no thread waits on it any more.
    std::condition_variable wakeUp;
    bool stopRequested = false;
    const util::IAgentStateProvider* stateProvider = nullptr;
    agent::config::structured::ConfigHive* configHive = nullptr;
    std::unique_ptr<util::thread::ThreadWithResult<void>> samplerThread;
    pid_t forkingThreadId = 0;
    std::int64_t nextDeadline = 0;
    RandomSource m_randomSource;
    /// The fork handler holds `mutex` (set and cleared by the forking thread only).
    bool heldForFork = false;
};

} // namespace technology::python::sampling
