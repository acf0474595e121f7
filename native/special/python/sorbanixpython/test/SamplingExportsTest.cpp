// The sampling, thread-registry, metric and software-component exports called natively on
// created (not initialised) agents: what they hand to the registry and the ambient sampler, the
// arguments they refuse, and their silent refusals. What reaches the server from a running
// interpreter is the Python harness's part (test_sampling_agent.py).
#include <sorbanixpython/SamplingExports.h>

#include <technology/python/PythonAgent.h>
#include <technology/python/PythonContentHandlers.h>
#include <technology/python/metrics/PythonMetrics.h>
#include <technology/python/sampling/AmbientSampling.h>
#include <technology/python/sampling/SamplingConfigstate.h>
#include <technology/python/sampling/ThreadDataRegistry.h>

#include "ExportTestSupport.h"

#include <util/RuntimeConfig.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

extern "C" bool kemu_halt_agent(technology::python::PythonAgent*);

namespace samplingexportstest {

namespace tp = technology::python;
using tp::sampling::SamplingConfigstate;

using SamplingExportsTest = exporttestsupport::AgentFixture;

constexpr std::uint64_t kMaxId = std::numeric_limits<std::uint64_t>::max();

std::optional<tp::sampling::ThreadData> registered(tp::PythonAgent& agent, std::uint64_t id)
{
    return agent.getThreadDataRegistry()->lock()->find(id);
}

TEST_F(SamplingExportsTest, ThreadsAreRegisteredTrackedAndUnregisteredWhateverTheirIds)
{
    const auto agent = makeAgent();
    // Garbage the interpreter may pass: id 0 and the largest id, a kind beyond one byte, any
    // clock id. The kind keeps its low byte.
    kemu_register_thread_for_monitoring(agent.get(), 0, 0x1ff, -5, "zero");
    kemu_register_thread_for_monitoring(agent.get(), kMaxId, 3, 17, "worker-1");
    ASSERT_TRUE(registered(*agent, 0).has_value());
    EXPECT_EQ(registered(*agent, 0)->kind, 0xff);
    EXPECT_EQ(registered(*agent, kMaxId), (tp::sampling::ThreadData{3, "worker-1", 17, 0}));

    const struct {
        std::uint64_t thread;
        correlation::HTrelline path;
        int result;
    } tracks[] = {
        {kMaxId, 0x1234, 1},
        {kMaxId, kMaxId, 1}, // a stale path is the caller's business
        {0, 0, 1},
        {42, 0x1234, 0}, // never registered
    };
    for (const auto& t : tracks) {
        SCOPED_TRACE(t.thread);
        EXPECT_EQ(kemu_track_thread_active_path(agent.get(), t.thread, t.path), t.result);
    }
    EXPECT_EQ(registered(*agent, kMaxId)->activePath, kMaxId);
    EXPECT_FALSE(registered(*agent, 42).has_value());

    kemu_unregister_thread_from_monitoring(agent.get(), kMaxId);
    kemu_unregister_thread_from_monitoring(agent.get(), 99); // unknown: nothing happens
    EXPECT_EQ(kemu_track_thread_active_path(agent.get(), kMaxId, 1), 0);
    EXPECT_EQ(agent->getThreadDataRegistry()->lock()->size(), 1U);
    EXPECT_TRUE(severeLines().empty());
}

TEST_F(SamplingExportsTest, ANullThreadNameIsLoggedAndRegistersNothing)
{
    const auto agent = makeAgent();
    kemu_register_thread_for_monitoring(agent.get(), 7, 1, 0, nullptr);

    EXPECT_FALSE(registered(*agent, 7).has_value());
    const auto lines = severeLines();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_NE(lines[0].text.find("Exception in kemu_register_thread_for_monitoring: "),
              std::string::npos)
        << lines[0].text;
    EXPECT_NE(lines[0].text.find("threadName != nullptr"), std::string::npos) << lines[0].text;
    // The registry still serves: its lock was released on the way out.
    EXPECT_EQ(kemu_track_thread_active_path(agent.get(), 7, 1), 0);
}

TEST_F(SamplingExportsTest, TheAmbientExportsServeOnlyWhileSamplingIsLeftToThePythonSide)
{
    const std::uint64_t frames[] = {11, 12, 13};
    for (const SamplingConfigstate state :
         {SamplingConfigstate::DISABLED, SamplingConfigstate::NATIVE}) {
        SCOPED_TRACE(static_cast<int>(state));
        log->clear();
        const auto agent = makeAgent();
        agent->samplingConfigstate = state;
        kemu_store_ambient_sampling_stacksample(agent.get(), 5, 1, 10, "main", frames, 3, true);
        kemu_pause_ambient_sampling(agent.get());
        kemu_store_ambient_sampling_stacksample(agent.get(), 5, 1, 10, "main", frames, 3, true);

        // Refused before the sampler is made, and said once.
        EXPECT_EQ(agent->ambientSampling, nullptr);
        const auto refusals = log->containing("refused, the sampling state is");
        ASSERT_EQ(refusals.size(), 1U);
        EXPECT_EQ(refusals[0].text,
                  "kemu_store_ambient_sampling_stacksample: refused, the sampling state is " +
                      std::to_string(static_cast<int>(state)) + ", not 2 (managed)");
        EXPECT_EQ(refusals[0].level, util::Log::LEVEL_WARNING);
    }

    log->clear();
    const auto agent = makeAgent();
    agent->samplingConfigstate = SamplingConfigstate::MANAGED;
    // The agent set its configured levels; the sampler's lines are asked for first.
    log->setFileLogLevel(util::Log::LEVEL_FINEST);
    // The sampler takes the stack; without cluster time it drops it, which it says.
    kemu_store_ambient_sampling_stacksample(agent.get(), 0, 1, 10, "main", frames, 3, true);
    kemu_pause_ambient_sampling(agent.get());
    EXPECT_NE(agent->ambientSampling, nullptr);
    EXPECT_EQ(log->containing("Dropping stack sample because no cluster time").size(), 1U);
    EXPECT_EQ(log->containing("AmbientSampling paused").size(), 1U);
    EXPECT_TRUE(log->containing("refused").empty());
    EXPECT_TRUE(severeLines().empty());
}

TEST_F(SamplingExportsTest, BadStackSampleArgumentsAreLoggedUnderTheExportsName)
{
    const std::uint64_t frames[] = {11};
    const struct {
        const char* name;
        const char* threadName;
        const std::uint64_t* ids;
        int count;
        const char* condition;
    } cases[] = {
        {"null name", nullptr, frames, 1, "threadName != nullptr"},
        {"negative count", "main", frames, -1, "frameCount >= 0"},
        {"null ids", "main", nullptr, 2, "frameCount == 0 || methodIds != nullptr"},
    };
    const auto agent = makeAgent();
    agent->samplingConfigstate = SamplingConfigstate::MANAGED;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log->clear();
        kemu_store_ambient_sampling_stacksample(agent.get(), 5, 1, 10, c.threadName, c.ids, c.count,
                                                true);
        const auto lines = severeLines();
        ASSERT_EQ(lines.size(), 1U);
        EXPECT_NE(lines[0].text.find("Exception in kemu_store_ambient_sampling_stacksample: "),
                  std::string::npos)
            << lines[0].text;
        EXPECT_NE(lines[0].text.find(c.condition), std::string::npos) << lines[0].text;
        // Nothing reached the sampler.
        EXPECT_TRUE(log->containing("Dropping stack sample").empty());
    }
    // An empty stack with null ids is a stack all the same.
    log->clear();
    kemu_store_ambient_sampling_stacksample(agent.get(), 5, 1, 10, "main", nullptr, 0, false);
    EXPECT_TRUE(severeLines().empty());
}

/// An agent that knows cluster time at once (the system clock) with the content handlers of
/// its initialisation: what the store exports propagate reaches this process's handlers.
std::unique_ptr<tp::PythonAgent> makeReceivingAgent(std::shared_ptr<util::ForkableLog> log)
{
    auto configuration = agenttestsupport::makePythonConfiguration(log, "tenant1");
    configuration->detectedPaths.dataStoragePath = agenttestsupport::scratchLogDirectory();
    configuration->enableHostnameResolution = false;
    configuration->useSystemTime = true;
    auto agent =
        agent::makeAgent<tp::PythonAgent>(log, std::move(configuration), tp::PyAbiId::cpy312,
                                          &exporttestsupport::ignoreText, nullptr, false);
    tp::registerPythonContentHandlers(*agent);
    return agent;
}

TEST_F(SamplingExportsTest, StoredMeasurementsReachBothCollectorsAsTheRecordsLayThemOut)
{
    const auto agent = makeReceivingAgent(log);
    ASSERT_TRUE(agent->isClusterTimeAvailable());
    agent->getRuntimeConfig().setBoolean(
        "debugPythonLogMetrics", true, util::RuntimeConfig::PRIORITY_SERVER_RUNTIME_CONFIG, false);
    log->setFileLogLevel(util::Log::LEVEL_FINEST);
    // Generation by generation (collections, collected, uncollectable), then the three times.
    kemu_store_gc_metrics(agent.get(), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12);
    kemu_store_heap_metrics(agent.get(), 0xffffffffffULL);
    kemu_store_thread_metrics(agent.get(), 4294967297ULL); // only the low 32 bits: 1

    // "TimeSeriesV3", which the timeseries module reads, keeps them.
    const auto gc = agent->timeSeriesMetrics.getGcMetrics();
    ASSERT_EQ(gc.size(), 1U);
    EXPECT_EQ(gc[0].metrics.collectionCount, (std::array<std::uint64_t, 3>{1, 4, 7}));
    EXPECT_EQ(gc[0].metrics.collectedObjects, (std::array<std::uint64_t, 3>{2, 5, 8}));
    EXPECT_EQ(gc[0].metrics.uncollectableObjects, (std::array<std::uint64_t, 3>{3, 6, 9}));
    EXPECT_EQ(gc[0].metrics.collectionTimeMs, (std::array<std::uint64_t, 3>{10, 11, 12}));
    EXPECT_EQ(gc[0].pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_GT(gc[0].timePoint.time_since_epoch().count(), 0);
    const auto heap = agent->timeSeriesMetrics.getHeapMetrics();
    ASSERT_EQ(heap.size(), 1U);
    EXPECT_EQ(heap[0].metrics.allocatedBlocks, 0xffffffffffULL);
    const auto threads = agent->timeSeriesMetrics.getThreadMetrics();
    ASSERT_EQ(threads.size(), 1U);
    EXPECT_EQ(threads[0].metrics.active, 1U);
    // "VornV2" is offered each one too; without its module (made at initialisation) it keeps
    // none.
    for (const char* store : {"storeGcMetrics: disabled", "storeHeapMetrics: disabled",
                              "storeThreadMetrics: disabled"}) {
        EXPECT_EQ(log->containing(store).size(), 1U) << store;
    }
    EXPECT_TRUE(agent->vornV2Metrics.getGcMetrics().empty());
    EXPECT_TRUE(severeLines().empty());
}

TEST_F(SamplingExportsTest, ASoftwareComponentWithANullTextIsLoggedAndStoresNothing)
{
    const auto agent = makeReceivingAgent(log);
    agent->getRuntimeConfig().setBoolean("debugLogSoftwareComponentExtractionNative", true,
                                         util::RuntimeConfig::PRIORITY_SERVER_RUNTIME_CONFIG,
                                         false);
    const struct {
        const char* name;
        const char* version;
        const char* location;
        const char* condition;
    } cases[] = {
        {nullptr, "3.0", "/site", "name != nullptr"},
        {"flask", nullptr, "/site", "version != nullptr"},
        {"flask", "3.0", nullptr, "location != nullptr"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.condition);
        log->clear();
        kemu_store_software_component(agent.get(), c.name, c.version, c.location);
        const auto lines = severeLines();
        ASSERT_EQ(lines.size(), 1U);
        EXPECT_NE(lines[0].text.find("Exception in kemu_store_software_component: "),
                  std::string::npos);
        EXPECT_NE(lines[0].text.find(c.condition), std::string::npos) << lines[0].text;
        EXPECT_TRUE(log->containing("Try to propagate content").empty());
    }
    // A whole component travels (and, without a reporter, is dropped by its handler).
    log->clear();
    kemu_store_software_component(agent.get(), "flask", "3.0", "/site");
    EXPECT_EQ(log->containing("propagatePythonContent: Try to propagate content: {\"name\": "
                              "\"flask\", \"version\": \"3.0\", \"location\": \"/site\"}")
                  .size(),
              1U);
    EXPECT_TRUE(log->containing("Failed to propagate").empty());
    EXPECT_TRUE(severeLines().empty());
}

/// Every export of the family with arguments that would change something on a live agent, and
/// whether it answered its neutral value.
std::vector<std::pair<const char*, std::function<bool(tp::PythonAgent*)>>> everyExport()
{
    static const std::uint64_t frames[] = {1, 2};
    const auto done = [](auto&& call) {
        return [call](tp::PythonAgent* a) {
            call(a);
            return true;
        };
    };
    return {
        {"kemu_store_gc_metrics", done([](tp::PythonAgent* a) {
             kemu_store_gc_metrics(a, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12);
         })},
        {"kemu_store_heap_metrics",
         done([](tp::PythonAgent* a) { kemu_store_heap_metrics(a, 5); })},
        {"kemu_store_thread_metrics",
         done([](tp::PythonAgent* a) { kemu_store_thread_metrics(a, 5); })},
        {"kemu_store_software_component",
         done([](tp::PythonAgent* a) { kemu_store_software_component(a, "n", "v", "l"); })},
        {"kemu_get_sampling_configstate",
         [](tp::PythonAgent* a) { return kemu_get_sampling_configstate(a) == 0; }},
        {"kemu_register_thread_for_monitoring",
         done([](tp::PythonAgent* a) { kemu_register_thread_for_monitoring(a, 1, 1, 0, "t"); })},
        {"kemu_unregister_thread_from_monitoring",
         done([](tp::PythonAgent* a) { kemu_unregister_thread_from_monitoring(a, 1); })},
        {"kemu_track_thread_active_path",
         [](tp::PythonAgent* a) { return kemu_track_thread_active_path(a, 1, 1) == 0; }},
        {"kemu_pause_ambient_sampling",
         done([](tp::PythonAgent* a) { kemu_pause_ambient_sampling(a); })},
        {"kemu_store_ambient_sampling_stacksample", done([](tp::PythonAgent* a) {
             kemu_store_ambient_sampling_stacksample(a, 1, 1, 1, "t", frames, 2, true);
         })},
    };
}

TEST_F(SamplingExportsTest, ANullHandleOrAHaltedAgentIsRefusedSilently)
{
    const auto agent = makeAgent();
    agent->samplingConfigstate = SamplingConfigstate::MANAGED;
    ASSERT_TRUE(kemu_halt_agent(agent.get()));
    log->clear();
    for (const auto& [name, call] : everyExport()) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(call(nullptr));
        EXPECT_TRUE(call(agent.get()));
    }
    EXPECT_TRUE(log->lines().empty());
    // Nothing was made on the halted agent's behalf.
    EXPECT_EQ(agent->threadDataRegistry, nullptr);
    EXPECT_EQ(agent->ambientSampling, nullptr);
}

} // namespace samplingexportstest
