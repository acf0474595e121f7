/*
 * Runs the measuring module with real timer threads and real OS readers and watches from outside
 * which rings it fills. Rig wires an agent double with a 50 ms interval, start creates and
 * initialises the module, and the tests then poll the module's getters until a tick has had its
 * effect. Because a timer thread works alongside the test, positive expectations wait through
 * eventually, while "nothing happens" is checked by sleeping for several intervals. The getters
 * hand out shared snapshots of the rings, so much of the checking compares pointers: the same
 * object means no new measurement. The last test forks a worker that measures itself and passes
 * its record through a pipe.
 */
#include "../../libosapi/test/CgroupTestSupport.h"
#include "AgentTestSupport.h"
#include "RecordingTimerFactory.h"

#include <agent/MetricsDelayer.h>
#include <agent/module/OsMeasurementSupplierModule.h>
#include <osmetrics/WorkerCoreProcessMetricsCollector.h>

#include <AgentDouble.h>
#include <AgentLogTestSupport.h>
#include <LogTestSupport.h>
#include <ThreadTestSupport.h>

#include <basics/serializer/Serializer.h>
#include <osapi/Info.h>
#include <osapi/clocks/StdChronoSteadyClock.h>
#include <util/AprInitializer.h>
#include <util/AprPool.h>
#include <util/RuntimeConfig.h>
#include <util/consumption/Handler.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace supplierModuleTest {

using namespace std::chrono_literals;
using agent::module::OsMeasurementSupplierModule;
using osmetrics::CollectingMode;

// Lets a test open and close the gate in front of the measurements while the timer is running. The
// flag is atomic because the test thread writes it while a timer thread may be reading it.
class SwitchableDelayer final : public agent::MetricsDelayer {
public:
    bool isReady(std::source_location) override { return ready.load(); }
    void markReady(bool value, std::source_location) override { ready.store(value); }
    std::atomic<bool> ready{true};
};

bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = threadtest::kGetsThrough)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the deadline, so it runs at least once even with a limit of
    // zero, and no further call follows once it has held. Conditions with a side effect, such as
    // the waitpid below, rely on that.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

template <typename Ring>
std::uint8_t countOf(const std::shared_ptr<const Ring>& ring)
{
    // A module that has not measured yet gives a null ring, which counts as 0 here, so callers can
    // poll from the moment the module starts.
    return ring != nullptr ? ring->count : 0;
}

/// An agent with a 50 ms metrics interval, the real OS readers, a steady time provider, a
/// switchable metrics delayer, a module registry (the timers' parent pool) and a timer factory
/// of real timers.
struct Rig {
    Rig()
    {
        // The agent takes plain pointers to the log, the registry, the configuration and the
        // clock. These members are declared before agent and are therefore destroyed after it.
        agent.log = &log;
        agent.aprPool = registry.get();
        agent.runtimeShared = runtime;
        agent.configuration = configuration.get();
        agent.timeProvider = &clock;
        agent.osInfo = std::make_shared<osapi::Info>();
        agent.osMetricsIntervalMs = 50;
        agent.metricsDelayer = delayer;
    }
    ~Rig()
    {
        // The shutdown runs before members are destroyed, so ticks have ended when the clock, the
        // log and the pools go away. It also comes before the dump below, which then includes
        // lines written while shutting down. A test may have shut the module down itself, so a
        // second shutdown has to be harmless.
        if (module != nullptr) {
            module->shutdown(&agent);
        }
        if (::testing::Test::HasFailure()) {
            for (const auto& line : log.lines()) {
                std::fprintf(stderr, "log %d: %s\n", line.level, line.text.c_str());
            }
        }
    }

    OsMeasurementSupplierModule& start(CollectingMode mode)
    {
        // The returned reference stays valid as long as the rig keeps this module. Settings that
        // must hold from the first tick have to be made before this call, since measuring can
        // begin right after init.
        module = std::make_shared<OsMeasurementSupplierModule>(mode, timers);
        module->init(&agent);
        return *module;
    }

    void setBoolean(const char* name, bool value)
    {
        runtime->setBoolean(name, value, util::RuntimeConfig::PRIORITY_SERVER_RUNTIME_CONFIG,
                            false);
    }

    util::AprInitializer apr; // the timer threads' pools
    // Outlives the module, whose timer's pool is its child.
    util::AprPool registry;
    logtest::RecordingLog log;
    std::shared_ptr<util::RuntimeConfig> runtime = std::make_shared<util::RuntimeConfig>();
    std::shared_ptr<agent::Configuration> configuration =
        agenttestsupport::makeBareConfiguration(std::make_shared<logtest::KeepingAgentLog>());
    osapi::clocks::StdChronoSteadyClock clock;
    std::shared_ptr<SwitchableDelayer> delayer = std::make_shared<SwitchableDelayer>();
    agentdouble::AgentDouble agent;
    util::RuntimeConfig handlerConfig;
    std::shared_ptr<agenttimertest::RecordingTimerFactory> timers =
        std::make_shared<agenttimertest::RecordingTimerFactory>(
            agent, std::make_shared<util::consumption::Handler>(handlerConfig, nullptr));
    // Declared last and so destroyed first, while the timer factory, the agent and the parent pool
    // still exist.
    std::shared_ptr<OsMeasurementSupplierModule> module;
};

TEST(OsMeasurementSupplierModule, TheModeDecidesWhichRingsFill)
{
    struct Case {
        const char* name;
        CollectingMode mode;
        bool inContainer;
        bool host;
        bool container;
    };
    // The minimal case runs inside a container on purpose: it shows that the mode, and not a
    // missing container, keeps the container ring empty.
    for (const Case& c : {Case{"minimal", CollectingMode::Minimal, true, false, false},
                          Case{"all outside a container", CollectingMode::All, false, true, false},
                          Case{"all inside a container", CollectingMode::All, true, true, true}}) {
        SCOPED_TRACE(c.name);
        // The tree and its state are created before the rig and so outlive it; the agent keeps a
        // plain pointer to the state, and the module is shut down in the rig's destructor.
        cgrouptest::CgroupTree tree(cgrouptest::Layout::v2);
        tree.write("memory.current", "4096\n");
        const auto state = tree.state();
        Rig rig;
        if (c.inContainer) {
            rig.agent.containerState = state.get();
        }
        OsMeasurementSupplierModule& module = rig.start(c.mode);
        EXPECT_EQ(c.mode, module.getCollectingMode());
        ASSERT_TRUE(eventually([&] { return countOf(module.getCoreProcessMeasurements()) == 3; }));
        // Every task runs at every tick, so by now each kind that runs has stored too.
        EXPECT_EQ(c.host, countOf(module.getHostMeasurements()) > 0);
        EXPECT_EQ(c.container, countOf(module.getContainerMeasurements()) > 0);
        // One snapshot is held for the comparisons below. Calling the getter again could return a
        // newer ring between two of them.
        const auto core = module.getCoreProcessMeasurements();
        EXPECT_GT(core->newest()->metrics.aggregated.workingSetSize.get(), 0);
        EXPECT_LT(core->at(0).timePoint, core->at(1).timePoint);
        if (c.container) {
            const auto container = module.getContainerMeasurements();
            ASSERT_TRUE(container->newest()->metrics.memoryStats.has_value());
            EXPECT_EQ(osapi::Bytes(4096), container->newest()->metrics.memoryStats->current);
        }
        EXPECT_EQ(1u, rig.log
                          .containing("agent::module::OsMeasurementSupplierModule::init: "
                                      "Collecting OS metrics is based on CollectingMode::" +
                                      fmt::format("{}", c.mode))
                          .size());
    }
}

// The measuring timer is asked for in microseconds and in the agent's module registry, by a given
// factory and by the agent's standard one alike.
TEST(OsMeasurementSupplierModule, TheTimerComesFromTheFactoryInTheAgentsModuleRegistry)
{
    {
        Rig rig;
        OsMeasurementSupplierModule& module = rig.start(CollectingMode::Minimal);
        ASSERT_EQ(rig.timers->calls.size(), 1U);
        // The agent's interval is in milliseconds and the factory's period in microseconds: 50 ms
        // becomes 50'000.
        EXPECT_EQ(rig.timers->calls[0].periodMicros, 50'000);
        EXPECT_EQ(rig.timers->calls[0].name, "sorbanixmetrics");
        EXPECT_EQ(rig.timers->calls[0].parentPool, rig.registry.get());
        EXPECT_TRUE(eventually([&] { return countOf(module.getCoreProcessMeasurements()) > 0; }));
    }
    {
        Rig rig;
        rig.agent.consumptionHandler =
            std::make_shared<util::consumption::Handler>(rig.handlerConfig, nullptr);
        rig.module = std::make_shared<OsMeasurementSupplierModule>(CollectingMode::Minimal);
        rig.module->init(&rig.agent);
        EXPECT_TRUE(
            eventually([&] { return countOf(rig.module->getCoreProcessMeasurements()) > 0; }));
    }
}

TEST(OsMeasurementSupplierModule, AnIdleModuleMeasuresNothing)
{
    {
        Rig rig;
        OsMeasurementSupplierModule& module = rig.start(CollectingMode::Disabled);
        module.contribute({}); // dropped: there is no aggregator
        // 200 ms cover four intervals of 50 ms, so a timer that was running by mistake would have
        // stored something by now.
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(nullptr, module.getCoreProcessMeasurements());
        EXPECT_EQ(nullptr, module.getHostMeasurements());
    }
    {
        Rig rig;
        // The mode asks for everything here, so the missing time provider alone is what keeps the
        // module idle.
        rig.agent.timeProvider = nullptr;
        OsMeasurementSupplierModule& module = rig.start(CollectingMode::All);
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(nullptr, module.getCoreProcessMeasurements());
        EXPECT_TRUE(rig.log.contains(
            "agent::module::OsMeasurementSupplierModule::init: OS metrics measuring is disabled, "
            "because agent time provider wasn't detected",
            util::Log::LEVEL_WARNING));
    }
    {
        // No consumption handler for the agent's own timer factory: no timer, no measurement.
        Rig rig;
        rig.setBoolean("debugLogOsMetricsNative", true);
        rig.module = std::make_shared<OsMeasurementSupplierModule>(CollectingMode::All);
        rig.module->init(&rig.agent);
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(nullptr, rig.module->getCoreProcessMeasurements());
        EXPECT_EQ(1u, rig.log
                          .containing("Failed to create metrics collecting timer thread! No OS "
                                      "metrics will be collected!")
                          .size());
    }
}

TEST(OsMeasurementSupplierModule, InitRefusesAMissingAgentOrConfiguration)
{
    OsMeasurementSupplierModule module(CollectingMode::All);
    try {
        module.init(nullptr);
        // Reached only when init returns normally. The catch blocks then compare the exact text,
        // which tells the two refusals apart although both are std::invalid_argument.
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ("agent::module::OsMeasurementSupplierModule::init: No agent instance "
                     "provided!",
                     e.what());
    }
    agentdouble::AgentDouble agent;
    try {
        module.init(&agent);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ("agent::module::OsMeasurementSupplierModule::init: Agent configuration "
                     "missing!",
                     e.what());
    }
    EXPECT_EQ("agent::module::OsMeasurementSupplierModule", module.getName());
}

TEST(OsMeasurementSupplierModule, CopiesOnlyWhenANewerMeasurementExistsAndHonoursTheDelayer)
{
    Rig rig;
    rig.setBoolean("debugLogOsMetricsNative", true);
    // The gate has to be closed before start; otherwise a first tick could fill the rings before
    // the checks for null below.
    rig.delayer->ready.store(false);
    OsMeasurementSupplierModule& module = rig.start(CollectingMode::All);
    // Waiting for the log line proves that ticks do arrive and are turned away. Without it the
    // null rings could simply mean that the timer had not fired yet.
    ASSERT_TRUE(
        eventually([&] { return !rig.log.containing("MetricsDelayer not ready yet").empty(); }));
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(nullptr, module.getHostMeasurements()) << "nothing measured while not ready";
    EXPECT_EQ(nullptr, module.getCoreProcessMeasurements());

    rig.delayer->ready.store(true);
    // The count stands at 2 for about one interval of 50 ms, and the 5 ms polling has to catch it
    // there.
    ASSERT_TRUE(eventually([&] { return countOf(module.getHostMeasurements()) == 2; }));
    rig.delayer->ready.store(false); // no more measurements: the rings stand still
    // A tick that passed the gate just before it closed may still be storing. The pause lets it
    // finish, so the snapshot taken next is the final one.
    std::this_thread::sleep_for(150ms);
    const auto first = module.getHostMeasurements();
    EXPECT_EQ(first, module.getHostMeasurements()) << "the same object between ticks";
    const auto firstNewest = first->newest()->timePoint;
    const std::uint8_t firstCount = first->count;

    rig.delayer->ready.store(true);
    // Comparing addresses is reliable because first is still held: its object stays alive, so a
    // new copy cannot be given the same address.
    ASSERT_TRUE(eventually([&] { return module.getHostMeasurements() != first; }));
    const auto second = module.getHostMeasurements();
    EXPECT_LT(firstNewest, second->newest()->timePoint);
    EXPECT_EQ(firstNewest, first->newest()->timePoint) << "a copy handed out never changes";
    EXPECT_EQ(firstCount, first->count);
    EXPECT_FALSE(rig.log.containing("HOST-MEASUREMENT: ").empty());
    EXPECT_FALSE(rig.log.containing("Stored host measurements: {\"timestamps\": [").empty());
}

TEST(OsMeasurementSupplierModule, ASuspendedKindKeepsItsRingAndResumes)
{
    Rig rig;
    OsMeasurementSupplierModule& module = rig.start(CollectingMode::All);
    ASSERT_TRUE(eventually([&] { return countOf(module.getHostMeasurements()) > 0; }));

    rig.setBoolean("debugDisableHostMetricsNative", true);
    // The snapshot is taken only after this message has appeared, because a tick under way when
    // the flag was set could still add a host entry.
    const std::string disabled = "agent::module::OsMeasurementSupplierModule::measureHostMetrics: "
                                 "disabled (debugDisableHostMetricsNative = true)";
    ASSERT_TRUE(eventually([&] { return rig.log.contains(disabled, util::Log::LEVEL_INFO); }));
    const auto suspended = module.getHostMeasurements();
    // The core ring must move on while the host ring stands still. This shows that the timer keeps
    // running and that just one kind is suspended.
    const auto core = module.getCoreProcessMeasurements()->newest()->timePoint;
    ASSERT_TRUE(eventually(
        [&] { return module.getCoreProcessMeasurements()->newest()->timePoint > core; }));
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(suspended, module.getHostMeasurements()) << "the host ring stands still";
    EXPECT_EQ(1u, rig.log.containing(disabled).size()) << "logged once";

    rig.setBoolean("debugDisableHostMetricsNative", false);
    ASSERT_TRUE(eventually([&] { return module.getHostMeasurements() != suspended; }));
    EXPECT_LT(suspended->newest()->timePoint, module.getHostMeasurements()->newest()->timePoint);
}

TEST(OsMeasurementSupplierModule, TheRingsOutliveShutdown)
{
    Rig rig;
    OsMeasurementSupplierModule& module = rig.start(CollectingMode::Minimal);
    ASSERT_TRUE(eventually([&] { return countOf(module.getCoreProcessMeasurements()) > 0; }));
    module.shutdown(&rig.agent);
    const auto after = module.getCoreProcessMeasurements();
    ASSERT_NE(nullptr, after);
    // Three intervals pass; an unchanged pointer then means that no tick stored anything after the
    // shutdown. The rig's destructor calls shutdown a second time.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(after, module.getCoreProcessMeasurements()) << "no tick after the shutdown";
}

TEST(OsMeasurementSupplierModule, AggregatesAForkedWorkerThatMeasuredItself)
{
    int pipeFds[2];
    ASSERT_EQ(0, ::pipe(pipeFds));
    // The fork comes before a Rig exists. A forked child contains just the calling thread, so
    // locks held by timer threads at that moment would stay locked in it.
    const pid_t child = ::fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
        ::close(pipeFds[0]);
        // Burn a little CPU so that the worker has a CPU time of its own.
        volatile std::uint64_t spin = 0;
        for (std::uint64_t i = 0; i < 20'000'000; ++i) {
            spin = spin + i;
        }
        osmetrics::WorkerCoreProcessMetricsCollector collector(osmetrics::silentLogger(),
                                                               std::make_shared<osapi::Info>());
        osmetrics::WorkerMeasurementEnvelope envelope;
        envelope.metrics = collector.snapshot();
        envelope.pid = static_cast<std::uint32_t>(::getpid());
        envelope.timePoint = util::IClockProvider::time_point(1s);
        const auto bytes = basics::serializer::serialize(envelope);
        // The exit status is success only if the envelope was serialized and written in full. The
        // parent checks it, so a failure in the child is not mistaken for a short record.
        int status = 1;
        if (bytes.has_value() && ::write(pipeFds[1], bytes->data(), bytes->size()) ==
                                     static_cast<ssize_t>(bytes->size())) {
            status = 0;
        }
        ::_exit(status);
    }
    ::close(pipeFds[1]);
    std::string bytes;
    char buffer[4096];
    // read returns 0 once no write end is open any more. The parent therefore has to close its own
    // copy first, or this loop would wait forever.
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = -1;
    // WNOHANG makes waitpid return at once while the child is running, so a child that does not
    // exit fails the test after 10 s instead of blocking it.
    ASSERT_TRUE(eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 10s));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    osmetrics::WorkerMeasurementEnvelope envelope;
    ASSERT_FALSE(basics::serializer::deserialize(bytes, envelope).isError());
    EXPECT_EQ(static_cast<std::uint32_t>(child), envelope.pid);
    EXPECT_GT(envelope.metrics.cpuTimeTotal, 0ns);
    EXPECT_GT(envelope.metrics.workingSetSize.get(), 0);

    Rig rig;
    OsMeasurementSupplierModule& module = rig.start(CollectingMode::Minimal);
    // The worker has already ended and been reaped, so its row below can come only from this
    // envelope and not from reading the process again.
    module.contribute(envelope);
    ASSERT_TRUE(eventually([&] {
        const auto ring = module.getCoreProcessMeasurements();
        // The ring is null until the first tick has stored, and earlier ticks may have run before
        // the envelope arrived, hence both conditions.
        return ring != nullptr && ring->newest()->metrics.aggregated.processCountWorker == 1;
    }));
    const auto ring = module.getCoreProcessMeasurements();
    // This is a reference into the ring, and it stays valid because the shared pointer above keeps
    // the snapshot alive.
    const auto& measured = ring->newest()->metrics;
    ASSERT_EQ(2u, measured.perProcess.size());
    // The measuring process comes first in the list and the contributed worker after it.
    EXPECT_EQ(static_cast<std::int32_t>(::getpid()), measured.perProcess[0].pid);
    EXPECT_EQ(static_cast<std::int32_t>(child), measured.perProcess[1].pid);
    EXPECT_EQ(envelope.metrics.workingSetSize, measured.perProcess[1].workingSetSize);
    EXPECT_GE(measured.aggregated.workingSetSize.get(),
              envelope.metrics.workingSetSize.get() + measured.perProcess[0].workingSetSize.get());
}

} // namespace supplierModuleTest
