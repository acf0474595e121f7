// A path started and ended through the exported functions of the built library, loaded as the
// interpreter loads it, on an agent that is created and initialised with its sender thread
// sending to a loopback sink; and the export frame alone, around the cheapest export.

#include "PythonAgentBench.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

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
using IsIgnoredPath = bool (*)(void*, std::uint64_t);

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
    IsIgnoredPath isIgnoredPath = nullptr;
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
        isIgnoredPath = exported<IsIgnoredPath>(library, "kemu_is_ignored_path");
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

// Every start as the caller makes it. A loop that starts paths far faster than the sender
// sends them runs the path pool to its limit, and the starts beyond it come back ignored
// (cheaper or dearer than a recorded path): their share is the "ignored" counter.
void BM_PathStartEndThroughApi(benchmark::State& state)
{
    ApiAgent& a = apiAgent();
    if (!a.tracing) {
        state.SkipWithError("the agent opened no path");
        return;
    }
    std::int64_t refused = 0;
    std::int64_t ignored = 0;
    for (auto _ : state) {
        const std::uint64_t path = a.startPath(a.agent, 0, 1);
        refused += path == 0 ? 1 : 0;
        ignored += (path >> 31 & 1) != 0 ? 1 : 0;
        a.endPath(a.agent, path);
    }
    // A full pool refuses paths (handle 0); such an iteration is cheaper than a real one.
    const auto share = [](std::int64_t n) {
        return benchmark::Counter(static_cast<double>(n), benchmark::Counter::kAvgIterations);
    };
    state.counters["refused"] = share(refused);
    state.counters["ignored"] = share(ignored);
}
BENCHMARK(BM_PathStartEndThroughApi);
BENCHMARK(BM_PathStartEndThroughApi)->Threads(4)->UseRealTime();

// Recorded paths only: when a start comes back ignored (the pool is full), the clock stops
// until the sender has given paths back and a start is recorded again.
void BM_RecordedPathStartEndThroughApi(benchmark::State& state)
{
    ApiAgent& a = apiAgent();
    if (!a.tracing) {
        state.SkipWithError("the agent opened no path");
        return;
    }
    std::int64_t waits = 0;
    for (auto _ : state) {
        std::uint64_t path = a.startPath(a.agent, 0, 1);
        if (path == 0 || (path >> 31 & 1) != 0) {
            state.PauseTiming();
            ++waits;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (path == 0 || (path >> 31 & 1) != 0) {
                a.endPath(a.agent, path);
                if (std::chrono::steady_clock::now() > deadline) {
                    state.SkipWithError("the pool stayed full for 10 s");
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                path = a.startPath(a.agent, 0, 1);
            }
            state.ResumeTiming();
        }
        a.endPath(a.agent, path);
    }
    state.counters["waits"] =
        benchmark::Counter(static_cast<double>(waits), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RecordedPathStartEndThroughApi);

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
