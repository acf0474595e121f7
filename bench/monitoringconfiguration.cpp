// Reading the agent monitoring configuration holder: its mode and revision, alone and while
// another thread keeps replacing them. A read must not allocate.

#include "CountingAllocator.h"

#include <agent/configuration/AgentMonitoringConfiguration.h>

#include <protocols/messages/configuration/AgentMonitoringConfiguration.pb-c.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

namespace {

using agent::configuration::AgentMonitoringConfiguration;

void readBoth(benchmark::State& state, AgentMonitoringConfiguration& holder)
{
    const std::size_t before = benchsupport::allocations();
    for (auto _ : state) {
        benchmark::DoNotOptimize(holder.getAgentMonitoringMode());
        benchmark::DoNotOptimize(holder.getRevision());
    }
    const std::size_t allocations = benchsupport::allocations() - before;
    state.counters["allocs/iter"] = benchmark::Counter(static_cast<double>(allocations) /
                                                       static_cast<double>(state.iterations()));
    if (allocations != 0) {
        state.SkipWithError("reading the monitoring configuration allocated");
    }
}

void BM_ReadModeAndRevision(benchmark::State& state)
{
    AgentMonitoringConfiguration holder(42, agent::AgentMonitoringMode::FULL);
    readBoth(state, holder);
}
BENCHMARK(BM_ReadModeAndRevision);

void BM_ReadModeAndRevisionWhileUpdated(benchmark::State& state)
{
    AgentMonitoringConfiguration holder(42, agent::AgentMonitoringMode::FULL);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        auto message = Protocols__Messages__Configuration__AgentMonitoringConfiguration(
            PROTOCOLS__MESSAGES__CONFIGURATION__AGENT_MONITORING_CONFIGURATION__INIT);
        message.has_revision = 1;
        message.has_agentmonitoringmode = 1;
        while (!stop.load(std::memory_order_relaxed)) {
            ++message.revision;
            holder.update(message);
        }
    });
    readBoth(state, holder);
    stop = true;
    writer.join();
}
BENCHMARK(BM_ReadModeAndRevisionWhileUpdated)->UseRealTime();

} // namespace
