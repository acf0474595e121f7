// The sampling module: the set-up decision, the sampler thread's life (configuration, forks,
// failures, the exit of the process) and one sampling cycle over a scripted capture.

#include <technology/python/PythonAgent.h>
#include <technology/python/PythonAgentFlags.h>
#include <technology/python/sampling/AmbientSampling.h>
#include <technology/python/sampling/SamplingModule.h>
#include <technology/python/sampling/ThreadDataRegistry.h>

#include "AutoSensorTestSupport.h"

#include <CorrelationTestSupport.h>
#include <LogTestSupport.h>

#include <agent/AgentCapability.h>
#include <agent/Configuration.h>
#include <agent/config/structured/ConfigHandles.h>
#include <agent/config/structured/ConfigHive.h>
#include <agent/multiprocess/IMultiProcessHandler.h>
#include <correlation/Correlation.h>
#include <util/AssertionErrorException.h>
#include <util/ForkableLog.h>
#include <util/IllegalStateException.h>
#include <util/NotSupportedException.h>
#include <util/RuntimeConfig.h>

#include "../../../shared/libagent/test/AgentTestSupport.h"
#include "WaitUntil.h"

#include <ForkedChildren.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace samplingmoduletest {

namespace tp = technology::python;
namespace tps = technology::python::sampling;
using namespace std::chrono_literals;

void ignoreText(const char*) {}

/// The agent requires a log whose rotation forked children share; this one keeps its lines.
class RecordingForkableLog final : public util::ForkableLog {
public:
    RecordingForkableLog() : ForkableLog(false)
    {
        setConsoleLogLevel(LEVEL_NONE);
        setFileLogLevel(LEVEL_FINEST);
    }

    void log(const char* message, int level, int /*category*/) override
    {
        const std::lock_guard lock(m_mutex);
        m_lines.push_back({message, level});
    }

    /// The texts of the lines that contain the part, at the level (any level with -1).
    std::vector<std::string> containing(const std::string& part, int level = -1) const
    {
        const std::lock_guard lock(m_mutex);
        std::vector<std::string> found;
        for (const auto& [text, lineLevel] : m_lines) {
            if (text.find(part) != std::string::npos && (level < 0 || level == lineLevel)) {
                found.push_back(text);
            }
        }
        return found;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::string, int>> m_lines;
};

/// An agent whose capabilities, cluster time and tracing core the test chooses.
class SamplingAgent : public tp::PythonAgent {
public:
    using PythonAgent::PythonAgent;
    ~SamplingAgent() override
    {
        try {
            shutdown();
        } catch (...) {
        }
    }

    std::uint16_t getAgentCapabilities() const override { return capabilities; }
    bool isClusterTimeAvailable() const override { return clusterTime.load(); }
    correlation::Correlation* getCorrelation() override
    {
        return core != nullptr ? core : PythonAgent::getCorrelation();
    }

    std::uint16_t capabilities =
        static_cast<std::uint16_t>(agent::capabilityBit(agent::AgentCapability::CpuSampling));
    std::atomic<bool> clusterTime{true};
    correlation::Correlation* core = nullptr;
};

/// A master's handler as far as the set-up reaches it: the agent's own method registry.
class MasterHandler final : public agent::multiprocess::IMultiProcessHandler {
public:
    void shutdown() override {}
    void atfork_prepare() override {}
    void atfork_parent() override {}
    void atfork_child() override {}
};

/// Set in a child that exits on purpose without shutting its agent down: what the agent
/// leaves behind there is no leak of the code under test.
std::atomic<bool> g_exitsWithoutShutdown{false};

} // namespace samplingmoduletest

// The leak checker's hook, asked once at the exit of the process.
extern "C" __attribute__((visibility("default"), used)) int __lsan_is_turned_off()
{
    return samplingmoduletest::g_exitsWithoutShutdown.load() ? 1 : 0;
}

namespace samplingmoduletest {

/// Stands for what the process tears down at its exit (the interpreter, this library's
/// statics): a capture after its destruction ends the process with code 42.
std::atomic<bool> g_tornDown{false};
struct TeardownWitness {
    ~TeardownWitness() { g_tornDown = true; }
} g_teardownWitness;

/// Hands out the scripted capture; counts the captures and may throw instead.
struct ReaderScript {
    std::mutex mutex;
    tps::CapturedInterpreterSample capture;
    std::atomic<int> captures{0};
    std::atomic<bool> fail{false};
    /// Captures watch g_tornDown.
    std::atomic<bool> readTeardownState{false};
};

class ScriptedReader final : public tps::ISampleReader {
public:
    explicit ScriptedReader(std::shared_ptr<ReaderScript> script) : m_script(std::move(script)) {}
    void capture(tps::CapturedInterpreterSample& out) override
    {
        ++m_script->captures;
        if (m_script->fail.load()) {
            throw std::runtime_error("interpreter gone");
        }
        if (m_script->readTeardownState.load() && g_tornDown.load()) {
            ::_exit(42);
        }
        const std::lock_guard lock(m_script->mutex);
        out = m_script->capture;
    }

private:
    std::shared_ptr<ReaderScript> m_script;
};

/// What a master's module hands to the companion.
class RecordingModule final : public tps::SamplingModule {
public:
    using SamplingModule::SamplingModule;
    std::vector<tps::IPCStackSamples> samples;
    std::vector<std::int32_t> pauses;

protected:
    void propagate(const tps::IPCStackSamples& s) override
    {
        tps::IPCStackSamples copy = s;
        copy.samples = std::make_shared<tps::CapturedInterpreterSample>(*s.samples);
        samples.push_back(std::move(copy));
    }
    void propagate(const tps::IPCPauseAmbientSampling& p) override { pauses.push_back(p.pid); }
};

std::uint64_t ownTid()
{
    return static_cast<std::uint64_t>(::syscall(SYS_gettid));
}

/// A capture of {thread id, frames innermost first} per thread.
tps::CapturedInterpreterSample
captureOf(const std::vector<std::pair<std::uint64_t, std::vector<std::uint64_t>>>& threads)
{
    tps::CapturedInterpreterSample s;
    for (const auto& [tid, frames] : threads) {
        s.threads.push_back({tid, s.frames.size(), frames.size()});
        s.frames.insert(s.frames.end(), frames.begin(), frames.end());
    }
    return s;
}

class SamplingModuleTest : public ::testing::Test, public correlationtest::CorrelationCollaborators {
protected:
    std::shared_ptr<RecordingForkableLog> log = std::make_shared<RecordingForkableLog>();
    std::shared_ptr<ReaderScript> script = std::make_shared<ReaderScript>();

    std::unique_ptr<SamplingAgent> makeAgent(bool forkable = false)
    {
        auto configuration = agenttestsupport::makePythonConfiguration(log, "tenant1");
        configuration->detectedPaths.dataStoragePath = agenttestsupport::scratchLogDirectory();
        configuration->enableHostnameResolution = false;
        configuration->useSystemTime = true;
        return agent::makeAgent<SamplingAgent>(log, std::move(configuration),
                                               tp::PyAbiId::cpy312, &ignoreText, nullptr,
                                               forkable);
    }

    static void setFlag(tp::PythonAgent& agent, const char* name, bool value)
    {
        agent.getRuntimeConfig().setBoolean(name, value, 100, false);
    }
    static void setRate(tp::PythonAgent& agent, int millis)
    {
        agent.getRuntimeConfig().setInteger("optionPythonStackSamplingAmbientSampleRateMillis",
                                            millis, 100, false);
    }
    static void serverSwitches(tp::PythonAgent& agent, bool ambient, bool autoSensor)
    {
        agent.getConfiguration()
            ->hub.resolveHive(agent::config::structured::CONFIG_HIVE_1)
            .update(std::string(R"({"agentOptionMap":{"ambientSampling.enabled":)") +
                    (ambient ? "true" : "false") + R"(,"autoSensor.enabled":)" +
                    (autoSensor ? "true" : "false") + "}}");
    }

    std::unique_ptr<tps::ISampleReader> reader() { return std::make_unique<ScriptedReader>(script); }

    template <class M = RecordingModule>
    std::unique_ptr<M> module(SamplingAgent& agent, bool ambient, bool multiProcess,
                              bool autoSensor,
                              agent::ProcessType type = agent::ProcessType::DEFAULT)
    {
        return std::make_unique<M>(&agent, ambient, multiProcess, autoSensor, type, reader());
    }

    static bool eventually(const std::function<bool()>& condition)
    {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
};

// The reader factories the decision meets.
std::unique_ptr<tps::ISampleReader> workingFactory(util::Log*, const tp::PythonAgentFlags&,
                                                   instrumentation::core::IMethodRegistry&)
{
    return std::make_unique<ScriptedReader>(std::make_shared<ReaderScript>());
}
std::unique_ptr<tps::ISampleReader> unsupportedFactory(util::Log*, const tp::PythonAgentFlags&,
                                                       instrumentation::core::IMethodRegistry&)
{
    throw util::NotSupportedException("no frames in this build");
}

TEST_F(SamplingModuleTest, TheSetUpDecisionFollowsCapabilityOptionsProcessTypeAndReader)
{
    using State = tps::SamplingConfigstate;
    using agent::ProcessType;
    const struct {
        const char* name;
        bool capability;
        ProcessType type;
        bool ambient, autoSensor, multiProcess, managed;
        tps::SampleReaderCreatorFunc factory;
        State expected;
        const char* line; // a line the decision logs, or null
    } rows[] = {
        {"ambient only", true, ProcessType::DEFAULT, true, false, false, false, &workingFactory,
         State::NATIVE, "Sampling module created, threadMonitoring=false, ambient allowed=true, "
                        "auto allowed=false"},
        {"autosensor only", true, ProcessType::DEFAULT, false, true, false, false,
         &workingFactory, State::NATIVE, "ambient allowed=false, auto allowed=true"},
        {"no consumer", true, ProcessType::DEFAULT, false, false, true, false, &workingFactory,
         State::DISABLED, "Stacksampling disabled: featureAllowed=true, proctype=DEFAULT, option "
                          "enabled: ambient=false auto=false ambient_multiprocess=true"},
        {"no capability", false, ProcessType::DEFAULT, true, true, true, true, &workingFactory,
         State::DISABLED, "Stacksampling disabled: featureAllowed=false, proctype=DEFAULT"},
        {"master without multi-process ambient", true, ProcessType::MASTER, true, false, false,
         false, &workingFactory, State::DISABLED, "proctype=MASTER"},
        {"master with multi-process ambient", true, ProcessType::MASTER, true, false, true, false,
         &workingFactory, State::NATIVE, "ambient allowed=true"},
        {"master autosensor", true, ProcessType::MASTER, false, true, false, false,
         &workingFactory, State::NATIVE, nullptr},
        {"managed", true, ProcessType::DEFAULT, true, false, false, true, &workingFactory,
         State::MANAGED, "Native stack sampling disabled because managed switch is set"},
        {"managed without consumer", true, ProcessType::DEFAULT, false, false, false, true,
         &workingFactory, State::DISABLED, "Stacksampling disabled"},
        {"no reader", true, ProcessType::DEFAULT, true, true, false, false, nullptr,
         State::DISABLED,
         "Stack sampling unavailable: no sample reader available for this platform"},
        {"unsupported interpreter", true, ProcessType::DEFAULT, false, true, false, false,
         &unsupportedFactory, State::DISABLED, "Stack sampling not supported: no frames in this build"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        log = std::make_shared<RecordingForkableLog>();
        const auto agent = makeAgent();
        agent->capabilities = row.capability ? agent->capabilities : 0;
        agent->setProcessType(row.type);
        if (row.type == ProcessType::MASTER) {
            agent->setMultiProcessHandler(std::make_unique<MasterHandler>());
        }
        setFlag(*agent, "optionPythonStackSamplingAmbientEnabled", row.ambient);
        setFlag(*agent, "optionPythonStackSamplingAutoSensorEnabled", row.autoSensor);
        setFlag(*agent, "optionPythonStackSamplingAmbientAllowMultiprocess", row.multiProcess);
        setFlag(*agent, "optionPythonStackSamplingManagedEnabled", row.managed);
        setFlag(*agent, "debugPythonLogStackSampling", true);

        auto [state, module] = tps::SamplingModule::createAndLaunchIfEnabled(agent.get(), row.factory);
        EXPECT_EQ(state, row.expected);
        EXPECT_EQ(module != nullptr, row.expected == State::NATIVE);
        if (row.line != nullptr) {
            EXPECT_EQ(log->containing(row.line).size(), 1u);
        }
        // A created module starts no thread before the server enables a consumer.
        if (module != nullptr) {
            EXPECT_FALSE(module->isSamplerRunning());
        }
    }
}

TEST_F(SamplingModuleTest, OnlyADefaultProcessWithoutCompanionOrAMasterMayAsk)
{
    const struct {
        const char* name;
        agent::ProcessType type;
        bool forkable;
    } rows[] = {
        {"companion", agent::ProcessType::COMPANION, false},
        {"worker", agent::ProcessType::WORKER, false},
        {"default with a companion worker", agent::ProcessType::DEFAULT, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto agent = makeAgent(row.forkable);
        agent->setProcessType(row.type);
        setFlag(*agent, "optionPythonStackSamplingAutoSensorEnabled", true);
        EXPECT_THROW(tps::SamplingModule::createAndLaunchIfEnabled(agent.get(), &workingFactory),
                     util::AssertionErrorException);
    }
}

TEST(SamplingModulePeriod, TheDrawJittersTheRateByTwoAndAHalfPercent)
{
    const struct {
        std::uint64_t draw;
        std::int32_t rate;
        std::int64_t period;
    } rows[] = {
        // The low 32 bits as a signed number: 0 is the middle, the most negative the lowest.
        {0x0, 1000, 1000},
        {0xFFFFFFFF00000000, 1000, 1000},
        {0x80000000, 1000, 975},
        {0xC0000000, 1000, 987},
        {0x40000000, 1000, 1012},
        // The highest draws round u to 1 in single precision.
        {0x7FFFFFFF, 1000, 1025},
        {0x0, 10, 10},
        {0x80000000, 10, 9},
        {0xC0000000, 10, 9},
        {0x7FFFFFFF, 10, 10},
        // No rate gives a spinning thread: it counts as the default.
        {0x0, 0, 1000},
        {0x80000000, -5, 975},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.draw) + " @ " + std::to_string(row.rate));
        EXPECT_EQ(tps::SamplingModule::jitteredPeriodMillis(row.draw, row.rate), row.period);
    }
    // Every draw stays within the bounds.
    for (std::uint64_t draw = 0; draw < (1ULL << 32); draw += 0x10000001ULL) {
        const std::int64_t slow = tps::SamplingModule::jitteredPeriodMillis(draw, 1000);
        const std::int64_t fast = tps::SamplingModule::jitteredPeriodMillis(draw, 10);
        EXPECT_TRUE(slow >= 975 && slow <= 1025) << draw;
        EXPECT_TRUE(fast == 9 || fast == 10) << draw;
    }
}

TEST_F(SamplingModuleTest, TheServerStartsTheThreadAndForksStopAndRestartIt)
{
    const auto agent = makeAgent();
    setFlag(*agent, "optionPythonStackSamplingAutoSensorEnabled", true);
    setRate(*agent, 10);
    script->capture = captureOf({{1, {1, 2}}});
    auto owned = module(*agent, false, false, true);
    tps::SamplingModule& sampler = *owned;
    agent->samplingModule = std::move(owned);

    // Without the server's switch nothing starts.
    serverSwitches(*agent, false, false);
    EXPECT_FALSE(sampler.isSamplerRunning());
    serverSwitches(*agent, false, true);
    EXPECT_TRUE(sampler.isSamplerRunning());
    ASSERT_TRUE(eventually([&] { return script->captures.load() >= 3; }));
    EXPECT_EQ(log->containing("Starting sampler thread, jitter=5%, initial rate=10 ms, initial "
                              "enabled=true (ambient=false, auto=true time=true)")
                  .size(),
              1u);

    // The forking thread is registered with a path; the child knows it by another id.
    const std::uint64_t parentTid = 4242424;
    std::uint64_t forkingTid = 0;
    {
        std::thread forking([&] {
            forkingTid = ownTid();
            agent->getThreadDataRegistry()->lock()->registerThread(forkingTid, 1, 0, "forker");
            agent->getThreadDataRegistry()->lock()->setActivePath(forkingTid, 77);
            agent->getThreadDataRegistry()->lock()->registerThread(parentTid, 0, 0, "other");
            sampler.stopForFork();
        });
        forking.join();
    }
    EXPECT_FALSE(sampler.isSamplerRunning());
    const int stoppedAt = script->captures.load();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(script->captures.load(), stoppedAt);

    // Restarted on another thread, as in the child.
    sampler.restartAfterFork();
    EXPECT_TRUE(sampler.isSamplerRunning());
    {
        auto registry = agent->getThreadDataRegistry()->lock();
        EXPECT_EQ(registry->size(), 1u);
        EXPECT_FALSE(registry->find(forkingTid).has_value());
        const auto entry = registry->find(ownTid());
        ASSERT_TRUE(entry.has_value());
        EXPECT_EQ(entry->name, "forker");
        EXPECT_EQ(entry->activePath, 0u);
    }
    EXPECT_TRUE(eventually([&] { return script->captures.load() > stoppedAt; }));

    // Both consumers off: the thread keeps cycling without work.
    serverSwitches(*agent, false, false);
    EXPECT_TRUE(sampler.isSamplerRunning());
}

TEST_F(SamplingModuleTest, AnExceptionEndingTheThreadIsLoggedOnceAndAnUpdateStartsANewOne)
{
    const auto agent = makeAgent();
    setFlag(*agent, "optionPythonStackSamplingAutoSensorEnabled", true);
    setRate(*agent, 10);
    agent->samplingConfigstate = tps::SamplingConfigstate::NATIVE;
    script->fail = true;
    auto owned = module(*agent, false, false, true);
    tps::SamplingModule& sampler = *owned;
    agent->samplingModule = std::move(owned);

    serverSwitches(*agent, false, true);
    ASSERT_TRUE(eventually([&] { return !sampler.isSamplerRunning(); }));
    EXPECT_EQ(log->containing("Sampler thread ended by an exception: interpreter gone",
                              util::Log::LEVEL_WARNING)
                  .size(),
              1u);
    EXPECT_EQ(agent->samplingConfigstate, tps::SamplingConfigstate::NATIVE);

    script->fail = false;
    const int before = script->captures.load();
    serverSwitches(*agent, false, true);
    EXPECT_TRUE(eventually([&] { return script->captures.load() > before + 2; }));
    EXPECT_TRUE(sampler.isSamplerRunning());
}

TEST_F(SamplingModuleTest, ATestRunsCyclesOnlyWhereNoSamplerThreadRuns)
{
    const auto agent = makeAgent();
    setFlag(*agent, "optionPythonStackSamplingAutoSensorEnabled", true);
    setRate(*agent, 10);
    script->capture = captureOf({{1, {1, 2}}});
    auto sampler = module(*agent, false, false, true);
    serverSwitches(*agent, false, true);
    ASSERT_TRUE(sampler->isSamplerRunning());
    // The cycle's state belongs to the thread.
    EXPECT_THROW(sampler->runCycleForTesting(), util::IllegalStateException);

    sampler->takeCyclesOverForTesting();
    EXPECT_FALSE(sampler->isSamplerRunning());
    serverSwitches(*agent, false, false);
    serverSwitches(*agent, false, true);
    EXPECT_FALSE(sampler->isSamplerRunning());
    const int before = script->captures.load();
    sampler->runCycleForTesting();
    EXPECT_EQ(script->captures.load(), before + 1);
}

class SamplingCycleTest : public SamplingModuleTest {
protected:
    util::RuntimeConfig coreConfig;
    correlation::CorrelationStartupConfig startup;
    logtest::RecordingLog coreLog{util::Log::LEVEL_INFO};
    std::unique_ptr<correlation::Correlation> core;

    void SetUp() override { core = build(coreConfig, startup, coreLog); }

    correlation::HTrelline pathWithOpenNode() { return autosensortest::pathWithOpenNode(*core); }

    /// A module whose cycles the test runs: the server's switches start no thread beside them.
    std::unique_ptr<RecordingModule>
    cycledModule(SamplingAgent& agent, bool ambient, bool multiProcess, bool autoSensor,
                 agent::ProcessType type = agent::ProcessType::DEFAULT)
    {
        auto made = module(agent, ambient, multiProcess, autoSensor, type);
        made->takeCyclesOverForTesting();
        return made;
    }

    /// The frames of the autosensor samples on the path's current node.
    std::vector<std::vector<std::uint64_t>> samplesOn(correlation::HTrelline h)
    {
        std::vector<std::vector<std::uint64_t>> out;
        const auto attachment = autosensortest::currentNodeSamples(*core, h);
        if (attachment == nullptr) {
            return out;
        }
        for (const auto& sample : attachment->samples()) {
            std::vector<std::uint64_t> frames;
            for (const auto& frame : sample.frames) {
                frames.push_back(frame.methodId);
            }
            out.push_back(std::move(frames));
        }
        return out;
    }
};

TEST_F(SamplingCycleTest, ThreadsInsideTracedPathsGetTheirFramesAndTheCycleIsSummed)
{
    const auto agent = makeAgent();
    agent->core = core.get();
    setFlag(*agent, "optionPythonStackSamplingAutoSensorEnabled", true);
    setFlag(*agent, "debugPythonLogAutoSensor", true);
    const correlation::HTrelline traced = pathWithOpenNode();
    const correlation::HTrelline ended = pathWithOpenNode();
    correlationtest::endPlainPath(*core, ended);
    {
        auto registry = agent->getThreadDataRegistry()->lock();
        registry->registerThread(11, 0, 0, "traced");
        registry->setActivePath(11, traced);
        registry->registerThread(12, 0, 0, "idle"); // no active path
        registry->registerThread(14, 0, 0, "empty");
        registry->setActivePath(14, traced);
        registry->registerThread(15, 0, 0, "late");
        registry->setActivePath(15, ended);
    }
    // 13 is not registered; 14 has no frames.
    script->capture = captureOf({{11, {3, 2, 1}}, {12, {9}}, {13, {8}}, {14, {}}, {15, {7}}});
    auto sampler = cycledModule(*agent, false, false, true);
    serverSwitches(*agent, false, true);
    sampler->runCycleForTesting();

    EXPECT_EQ(samplesOn(traced), (std::vector<std::vector<std::uint64_t>>{{3, 2, 1}}));
    // The failure shows in the plain log; a success only in the verbose one, which is off.
    EXPECT_EQ(log->containing("Attaching 1 autosensor frames on hpath=" +
                              fmt::format("{:x}", ended) + " (TID 15) failed")
                  .size(),
              1u);
    EXPECT_TRUE(log->containing("(TID 11) ok").empty());
    EXPECT_EQ(log->containing("Got stack sample with zero stack size (TID 14)").size(), 0u);
    EXPECT_EQ(
        log->containing("Autosensor on: attached to 1 threads/paths, 1 failed  (5 threads in sample)")
            .size(),
        1u);

    setFlag(*agent, "debugPythonLogAmbientSamplingVerbose", true);
    sampler->runCycleForTesting();
    EXPECT_EQ(log->containing("Attaching 3 autosensor frames on hpath=" +
                              fmt::format("{:x}", traced) + " (TID 11) ok")
                  .size(),
              1u);
    EXPECT_EQ(samplesOn(traced).size(), 2u);
}

TEST_F(SamplingCycleTest, ADeepStackKeepsItsOutermostFramesAndTheLineCountsThemAll)
{
    const auto agent = makeAgent();
    agent->core = core.get();
    setFlag(*agent, "optionPythonStackSamplingAutoSensorEnabled", true);
    setFlag(*agent, "debugPythonLogAutoSensor", true);
    setFlag(*agent, "debugPythonLogAmbientSamplingVerbose", true);
    const correlation::HTrelline traced = pathWithOpenNode();
    {
        auto registry = agent->getThreadDataRegistry()->lock();
        registry->registerThread(11, 0, 0, "deep");
        registry->setActivePath(11, traced);
    }
    std::vector<std::uint64_t> deep(3000);
    std::iota(deep.begin(), deep.end(), 1); // 1 innermost
    script->capture = captureOf({{11, deep}});
    auto sampler = cycledModule(*agent, false, false, true);
    serverSwitches(*agent, false, true);
    sampler->runCycleForTesting();
    const auto samples = samplesOn(traced);
    ASSERT_EQ(samples.size(), 1u);
    ASSERT_EQ(samples[0].size(), 2048u);
    EXPECT_EQ(samples[0].front(), 3000u - 2048u + 1);
    EXPECT_EQ(samples[0].back(), 3000u);
    EXPECT_EQ(log->containing("Attaching 3000 autosensor frames").size(), 1u);
}

TEST_F(SamplingCycleTest, WithTheAutosensorOffAmbientSamplingTakesTheStacksOutermostFirst)
{
    const auto agent = makeAgent();
    agent->core = core.get();
    setFlag(*agent, "optionPythonStackSamplingAmbientEnabled", true);
    setFlag(*agent, "optionPythonStackSamplingAutoSensorEnabled", true);
    setFlag(*agent, "optionPythonStackSamplingEnableThreadMonitoring", true);
    setFlag(*agent, "debugPythonLogAutoSensor", true);
    const correlation::HTrelline traced = pathWithOpenNode();
    {
        auto registry = agent->getThreadDataRegistry()->lock();
        registry->registerThread(11, 1, 0, "worker-1");
        registry->setActivePath(11, traced);
    }
    script->capture = captureOf({{11, {3, 2, 1}}, {12, {}}, {13, {5}}});
    auto sampler = cycledModule(*agent, true, false, true);
    // The server allows ambient sampling, not the autosensor.
    serverSwitches(*agent, true, false);
    sampler->runCycleForTesting();

    EXPECT_TRUE(samplesOn(traced).empty());
    EXPECT_EQ(
        log->containing("Autosensor off: attached to 0 threads/paths, 0 failed  (3 threads in sample)")
            .size(),
        1u);
    tps::AmbientSampling& ambient = *agent->getAmbientSampling();
    const auto nodes = ambient.getTree().nodes();
    std::vector<std::uint64_t> methods;
    for (const auto& node : nodes) {
        methods.push_back(node.methodId);
    }
    // Thread 11 outermost first, then thread 13; the empty stack adds nothing.
    EXPECT_EQ(methods, (std::vector<std::uint64_t>{1, 2, 3, 5}));
    EXPECT_EQ(ambient.getRunCount(), 1);

    // Switched off by the server: the sampler pauses once, not at every cycle.
    serverSwitches(*agent, false, false);
    sampler->runCycleForTesting();
    sampler->runCycleForTesting();
    EXPECT_EQ(log->containing("AmbientSampling paused").size(), 1u);
    EXPECT_EQ(ambient.getTree().nodesUsed(), 0);
}

TEST_F(SamplingCycleTest, AMastersCaptureGoesToTheCompanionWithOneThreadInfoPerThread)
{
    const auto agent = makeAgent();
    agent->setProcessType(agent::ProcessType::MASTER);
    setFlag(*agent, "optionPythonStackSamplingAmbientEnabled", true);
    setFlag(*agent, "optionPythonStackSamplingEnableThreadMonitoring", true);
    {
        auto registry = agent->getThreadDataRegistry()->lock();
        registry->registerThread(13, 2, 0, "agent-thread");
    }
    script->capture = captureOf({{11, {3, 2, 1}}, {12, {}}, {13, {5}}});
    auto sampler = cycledModule(*agent, true, true, false, agent::ProcessType::MASTER);
    serverSwitches(*agent, true, false);
    sampler->runCycleForTesting();

    ASSERT_EQ(sampler->samples.size(), 1u);
    const tps::IPCStackSamples& sent = sampler->samples[0];
    EXPECT_EQ(sent.pid, static_cast<std::int32_t>(::getpid()));
    ASSERT_EQ(sent.threadInfos.size(), 3u);
    EXPECT_EQ(sent.threadInfos[0].name, "");
    EXPECT_EQ(sent.threadInfos[1].name, "");
    EXPECT_EQ(sent.threadInfos[2].name, "agent-thread");
    EXPECT_EQ(sent.threadInfos[2].kind, 2);
    // Frames stay innermost first: the companion turns them round.
    EXPECT_EQ(sent.samples->frames, (std::vector<std::uint64_t>{3, 2, 1, 5}));
    // No ambient sampler of its own in a master.
    EXPECT_EQ(agent->ambientSampling, nullptr);

    serverSwitches(*agent, false, false);
    sampler->runCycleForTesting();
    sampler->runCycleForTesting();
    EXPECT_EQ(sampler->pauses, (std::vector<std::int32_t>{static_cast<std::int32_t>(::getpid())}));
    EXPECT_EQ(sampler->samples.size(), 1u);
}

TEST_F(SamplingCycleTest, NoClusterTimeNoCapture)
{
    const auto agent = makeAgent();
    agent->clusterTime = false;
    setFlag(*agent, "optionPythonStackSamplingAmbientEnabled", true);
    auto sampler = cycledModule(*agent, true, false, false);
    serverSwitches(*agent, true, false);
    sampler->runCycleForTesting();
    EXPECT_EQ(script->captures.load(), 0);
    agent->clusterTime = true;
    sampler->runCycleForTesting();
    EXPECT_EQ(script->captures.load(), 1);
}

TEST_F(SamplingModuleTest, ARawForkWhileTheSamplerRunsLeavesAChildThatExits)
{
    const auto agent = makeAgent();
    setFlag(*agent, "optionPythonStackSamplingAutoSensorEnabled", true);
    setFlag(*agent, "optionPythonStackSamplingEnableThreadMonitoring", true);
    setRate(*agent, 1);
    script->capture = captureOf({{1, {1, 2, 3}}});
    agent->samplingModule = module(*agent, false, false, true);
    serverSwitches(*agent, false, true);
    ASSERT_TRUE(eventually([&] { return script->captures.load() > 2; }));

    int stuck = 0;
    for (int i = 0; i < 30; ++i) {
        // No notification: the process's fork handlers alone see this fork.
        const pid_t child = ::fork();
        if (child == 0) {
            // Registrations and the module's own teardown must not meet a lock held for ever
            // (which would end the child by the alarm).
            ::alarm(8);
            agent->getThreadDataRegistry()->lock()->registerThread(99, 0, 0, "child");
            agent->samplingModule.reset();
            ::_exit(0);
        }
        stuck += testsupport::exitCodeOf(child, std::chrono::seconds(10)) == 0 ? 0 : 1;
    }
    EXPECT_EQ(stuck, 0);
    EXPECT_TRUE(agent->samplingModule->isSamplerRunning());
}

TEST_F(SamplingModuleTest, AProcessThatExitsWhileSamplingEndsCleanly)
{
    // The child exits through exit() with the sampler running at a fast rate and no shutdown:
    // the exit handlers and static destructors run while it would still sample.
#if defined(__SANITIZE_THREAD__)
    // The child starts threads, which the thread sanitizer refuses after a threaded fork.
    GTEST_SKIP() << "threads in a forked child";
#endif
    const pid_t child = ::fork();
    if (child == 0) {
        g_exitsWithoutShutdown = true;
        SamplingAgent* agent = makeAgent().release();
        setFlag(*agent, "optionPythonStackSamplingAutoSensorEnabled", true);
        setRate(*agent, 1);
        script->readTeardownState = true;
        script->capture = captureOf({{1, {1, 2, 3}}});
        agent->samplingModule = module(*agent, false, false, true);
        serverSwitches(*agent, false, true);
        // Bounded below the parent's wait, so that the child's own line says what it missed.
        std::exit(testsupport::waitUntil([&] { return script->captures.load() >= 5; },
                                         std::chrono::seconds(15), "five captures in the child")
                      ? 0
                      : 3);
    }
    EXPECT_EQ(testsupport::exitCodeOf(child, std::chrono::seconds(20)), 0);
}

} // namespace samplingmoduletest
