// A path started and ended through the exported functions of the built library, loaded as the
// interpreter loads it, on an agent that is created and initialised with its sender thread
// sending to a loopback sink; and the export frame alone, around the cheapest export.

#include "PythonAgentBench.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include <dlfcn.h>

namespace {

using CreateAgent = void* (*)(const char*, const char*, void (*)(const char*),
                              void (*)(const char*));
using InitializeAgent = bool (*)(void*, const char*, const char*);
using ShutdownAgent = bool (*)(void*);
using StartPath = std::uint64_t (*)(void*, std::int64_t, std::int32_t);
using EndPath = void (*)(void*, std::uint64_t);
using GetAgentState = int (*)(void*);
using GetProcessType = int (*)(void*);

template <class F>
F exported(void* library, const char* name)
{
    void* symbol = ::dlsym(library, name);
    if (symbol == nullptr) {
        throw std::runtime_error(std::string("missing export ") + name);
    }
    return reinterpret_cast<F>(symbol);
}

/// The library and one initialised agent for the whole run.
struct ApiAgent {
    benchsupport::DiscardingServer server;
    benchsupport::AgentEnvironment environment{server};
    void* library = nullptr;
    void* agent = nullptr;
    StartPath startPath = nullptr;
    EndPath endPath = nullptr;
    ShutdownAgent shutdownAgent = nullptr;
    GetAgentState getAgentState = nullptr;
    GetProcessType getProcessType = nullptr;
    bool tracing = false;

    ApiAgent()
    {
        library = ::dlopen(ZQ_SORBANIXPYTHON_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            throw std::runtime_error(::dlerror());
        }
        startPath = exported<StartPath>(library, "kemu_start_path");
        endPath = exported<EndPath>(library, "kemu_end_path");
        shutdownAgent = exported<ShutdownAgent>(library, "kemu_shutdown_agent");
        getAgentState = exported<GetAgentState>(library, "kemu_get_agent_state");
        getProcessType = exported<GetProcessType>(library, "kemu_get_process_type");
        agent = exported<CreateAgent>(library, "kemu_create_agent")(
            "", benchsupport::kBenchAbiTag, &benchsupport::ignoreRuntimeConfiguration, nullptr);
        if (agent == nullptr || !exported<InitializeAgent>(library, "kemu_initialize_agent")(
                                    agent, "CPython", "3.11")) {
            throw std::runtime_error("the agent did not start");
        }
        tracing = benchsupport::waitUntilTracing([this] {
            const std::uint64_t path = startPath(agent, 0, 1);
            endPath(agent, path);
            return path != 0;
        });
    }
    ~ApiAgent()
    {
        if (agent != nullptr && !shutdownAgent(agent)) {
            std::fprintf(stderr, "the agent's shutdown failed\n");
        }
        // The library stays loaded: its threads are gone, its exit handlers run at exit.
    }
};

std::unique_ptr<ApiAgent> g_apiAgent;

ApiAgent& apiAgent()
{
    if (g_apiAgent == nullptr) {
        g_apiAgent = std::make_unique<ApiAgent>();
    }
    return *g_apiAgent;
}

void BM_PathStartEndThroughApi(benchmark::State& state)
{
    ApiAgent& a = apiAgent();
    if (!a.tracing) {
        state.SkipWithError("the agent opened no path");
        return;
    }
    std::int64_t refused = 0;
    for (auto _ : state) {
        const std::uint64_t path = a.startPath(a.agent, 0, 1);
        refused += path == 0 ? 1 : 0;
        a.endPath(a.agent, path);
    }
    // A full pool refuses paths (handle 0); such an iteration is cheaper than a real one.
    state.counters["refused"] =
        benchmark::Counter(static_cast<double>(refused) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_PathStartEndThroughApi);
BENCHMARK(BM_PathStartEndThroughApi)->Threads(4)->UseRealTime();

// The frame's own cost: kemu_get_agent_state reads the halted flag and the state word; the
// process type passes the guard and the catch-all region around a trivial body.
void BM_AgentStateThroughApi(benchmark::State& state)
{
    ApiAgent& a = apiAgent();
    int sum = 0;
    for (auto _ : state) {
        sum += a.getAgentState(a.agent);
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_AgentStateThroughApi);
BENCHMARK(BM_AgentStateThroughApi)->Threads(4)->UseRealTime();

void BM_GuardedFrameThroughApi(benchmark::State& state)
{
    ApiAgent& a = apiAgent();
    int sum = 0;
    for (auto _ : state) {
        sum += a.getProcessType(a.agent);
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_GuardedFrameThroughApi);

// A null handle: the guard's refusal alone.
void BM_RefusedFrameThroughApi(benchmark::State& state)
{
    ApiAgent& a = apiAgent();
    int sum = 0;
    for (auto _ : state) {
        sum += a.getProcessType(nullptr);
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_RefusedFrameThroughApi);

} // namespace

int main(int argc, char** argv)
{
    return benchsupport::runBenchmarks(argc, argv, [] { g_apiAgent.reset(); });
}
