// The vorn v2 module composing one report for 10 providers of 20 gauge metrics each (four of
// the host realm, four of the process realm, two of the technology realm), through its
// periodic task as the centre runs it, with the message freed into the allocator afterwards.
// Reported per report: the time, the heap allocations ("allocs_per_report") and the size of the
// report text ("bytes_per_report").
//   BM_ComposeReport: every tick sends (one reading per metric and report).
//   BM_SendCycle: the agent's intervals, six ticks per iteration, the sixth sends (six readings
//   per metric and report).

#include "CountingAllocator.h"

#include <agent/AgentCapability.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/vornv2/VornV2ModuleImpl.h>

#include <AgentDouble.h>
#include <AgentLogTestSupport.h>
#include <ManualOsClock.h>
#include <VornV2ModuleTestSupport.h>

#include <osapi/Info.h>
#include <util/Log.h>
#include <util/ManualClockProvider.h>
#include <util/RuntimeConfig.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

namespace {

using Realm = ::resourceattributes::Realm;

constexpr int PROVIDERS = 10;
constexpr int METRICS_PER_PROVIDER = 20;

/// The module with resources of three realms and the ten providers, on the agent of the module
/// tests.
class Rig : private vornv2moduletest::ModuleRig {
public:
    explicit Rig(std::uint16_t sendInterval)
        : m_module(0, 1, sendInterval, std::chrono::seconds(10))
    {
        log.setFileLogLevel(util::Log::LEVEL_WARNING);
        runtime.setBoolean("optionEnableVornV2ModuleNative", true, 100, false);
        using vornv2moduletest::Dimensions;
        m_module.add(std::make_unique<vornv2moduletest::FakeResource>(
            runtime, "general", Realm::General,
            Dimensions{{"zq.source_entity", "PROCESS_GROUP_INSTANCE-00000000DEADBEEF"},
                       {"zq.metrics.source", "vostrelan_codemodule"}}));
        m_module.add(std::make_unique<vornv2moduletest::FakeResource>(
            runtime, "host", Realm::Host,
            Dimensions{{"zq.entity.host", "HOST-0000000012345678"},
                       {"host.name", "worker-node-17.example.internal"}},
            Dimensions{{"team", "payments"}, {"env", "prod"}}));
        m_module.add(std::make_unique<vornv2moduletest::FakeResource>(
            runtime, "process", Realm::Process,
            Dimensions{{"zq.entity.process_group", "PROCESS_GROUP-00000000CAFEBABE"},
                       {"process.pid", "4242"}}));
        for (int p = 0; p < PROVIDERS; ++p) {
            const Realm realm = p < 4 ? Realm::Host : p < 8 ? Realm::Process : Realm::Technology;
            m_module.add(std::make_unique<vornv2moduletest::FakeProvider>(
                runtime, "provider" + std::to_string(p), realm,
                Dimensions{{"provider.kind", "bench"}}, METRICS_PER_PROVIDER));
        }
        m_module.init(&agent);
    }

    /// One run of the task ten seconds after the previous one; the size of the report's text,
    /// 0 for none.
    std::size_t tick()
    {
        ProtobufCMessage* message = runTask(m_allocator, std::chrono::seconds(10));
        if (message == nullptr) {
            return 0;
        }
        const std::size_t size =
            reinterpret_cast<agent::vornv2::VornV2ModuleImpl::Report*>(message)->data.len;
        agent::communication::MessageAllocator::freeMessage(message, m_allocator);
        return size;
    }

private:
    agent::communication::MessageAllocator m_allocator{16 << 20};
    agent::vornv2::VornV2ModuleImpl m_module;
};

void reportCounters(benchmark::State& state, std::size_t allocations, std::size_t bytes)
{
    state.counters["allocs_per_report"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations());
    state.counters["bytes_per_report"] = static_cast<double>(bytes);
}

void BM_ComposeReport(benchmark::State& state)
{
    Rig rig(1);
    std::size_t bytes = rig.tick(); // the first report also brings the scratch buffers up
    const std::size_t before = benchsupport::allocations();
    for (auto _ : state) {
        bytes = rig.tick();
        benchmark::DoNotOptimize(bytes);
    }
    reportCounters(state, benchsupport::allocations() - before, bytes);
    if (bytes == 0) {
        state.SkipWithError("no report");
    }
}
BENCHMARK(BM_ComposeReport);

void BM_SendCycle(benchmark::State& state)
{
    Rig rig(6);
    std::size_t bytes = 0;
    for (int i = 0; i < 6; ++i) {
        bytes = rig.tick();
    }
    const std::size_t before = benchsupport::allocations();
    for (auto _ : state) {
        for (int i = 0; i < 6; ++i) {
            const std::size_t size = rig.tick();
            bytes = size != 0 ? size : bytes;
        }
        benchmark::DoNotOptimize(bytes);
    }
    reportCounters(state, benchsupport::allocations() - before, bytes);
    if (bytes == 0) {
        state.SkipWithError("no report");
    }
}
BENCHMARK(BM_SendCycle);

} // namespace
