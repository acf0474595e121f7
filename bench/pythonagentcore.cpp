// Method enter and exit, and path start and end, on the tracing core that the agent hands out,
// on an agent created as the exported creation does it and initialised with its sender thread
// sending to a loopback sink: the core's share of the exported calls.

#include "PathCore.h"
#include "PythonAgentBench.h"
#include "ThreadCpuReads.h"

#include <technology/python/PythonAgent.h>
#include <util/Environment.h>

#include <correlation/subpath/ExternalPathData.h>
#include <correlation/subpath/OptionalPathData.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace {

/// A root path as the exported start opens it (its optional data included), so that the
/// difference to the exported figures is the exports' own.
correlation::HTrelline startRootPath(correlation::Correlation& core)
{
    static const correlation::ExternalPathData external;
    static const correlation::OptionalPathData optional = [] {
        correlation::OptionalPathData data;
        data.parameterBits = 15;
        data.taggingMode = correlation::TaggingMode::ZQ_AND_TC;
        return data;
    }();
    return core.startPath(1, -1, correlation::INVALID_LINK, external, optional);
}

struct NativeAgent {
    benchsupport::DiscardingServer server;
    benchsupport::AgentEnvironment environment{server};
    technology::python::PythonAgent* agent = nullptr;
    bool tracing = false;

    NativeAgent()
    {
        // The library's start-up read the environment before the benchmark set the agent's.
        util::detail::resetEnvironmentForTesting();
        agent = technology::python::createAgent("", benchsupport::kBenchAbiTag,
                                                &benchsupport::ignoreRuntimeConfiguration, nullptr);
        if (!agent->initialize("CPython", "3.11")) {
            throw std::runtime_error("the agent did not start");
        }
        tracing = agent->getCorrelation() != nullptr && benchsupport::waitUntilTracing([this] {
                      correlation::Correlation& core = *agent->getCorrelation();
                      const correlation::HTrelline path = startRootPath(core);
                      core.endPath(path, -1);
                      return path != 0;
                  });
    }
    ~NativeAgent()
    {
        agent->shutdown();
        delete agent;
    }
};

std::unique_ptr<NativeAgent> g_nativeAgent;

NativeAgent& nativeAgent()
{
    if (g_nativeAgent == nullptr) {
        g_nativeAgent = std::make_unique<NativeAgent>();
    }
    return *g_nativeAgent;
}

void BM_MethodEnterExit(benchmark::State& state)
{
    NativeAgent& native = nativeAgent();
    if (!native.tracing) {
        state.SkipWithError("the agent opened no path");
        return;
    }
    correlation::Correlation& core = *native.agent->getCorrelation();
    benchsupport::RealPathStarter paths(
        core, [&core] { return startRootPath(core); },
        [&core](correlation::HTrelline path) { return core.isIgnoredPath(path); },
        [&core](correlation::HTrelline path) { core.endPath(path, -1); });
    correlation::HTrelline path = paths.next();
    std::int64_t n = 0;
    std::int64_t refused = 0;
    const benchsupport::ThreadCpuReads cpuReads(state.range(0) != 0);
    for (auto _ : state) {
        correlation::MethodNodeParameter p = benchsupport::enterParameter(core);
        const bool entered = core.methodEnter(path, p, true);
        refused += entered ? 0 : 1;
        p.methodValue = 0;
        p.methodId = 0;
        benchmark::DoNotOptimize(core.methodExitInternal(path, p, false));
        if ((++n & 255) == 0) {
            // A path of 256 nodes goes to the sender, which sends and returns its nodes.
            state.PauseTiming();
            core.endPath(path, -1);
            path = paths.next();
            state.ResumeTiming();
        }
    }
    core.endPath(path, -1);
    state.counters["refused"] =
        benchmark::Counter(static_cast<double>(refused) / static_cast<double>(state.iterations()));
    state.counters["cpuReads"] = cpuReads.perIteration(state);
    paths.addCounters(state);
}
// cpuStub:1 answers the thread CPU-time reads without their system call; Google Benchmark
// reads the same clock for its CPU column, so the figures are wall times.
BENCHMARK(BM_MethodEnterExit)->ArgName("cpuStub")->Arg(0)->Arg(1)->UseRealTime();

void BM_PathStartEnd(benchmark::State& state)
{
    NativeAgent& native = nativeAgent();
    if (!native.tracing) {
        state.SkipWithError("the agent opened no path");
        return;
    }
    correlation::Correlation& core = *native.agent->getCorrelation();
    benchsupport::PathStartEndCounts counts;
    benchsupport::PathStartPacer pacer(core, native.agent->getSubPathSender());
    const benchsupport::ThreadCpuReads cpuReads(state.range(0) != 0);
    for (auto _ : state) {
        const correlation::HTrelline path = startRootPath(core);
        counts.count(path);
        benchmark::DoNotOptimize(core.endPath(path, -1));
        pacer.pace(state);
    }
    counts.addCounters(state);
    pacer.addCounters(state);
    state.counters["cpuReads"] = cpuReads.perIteration(state);
}
// The core's half of the exported start and end, on the same agent.
BENCHMARK(BM_PathStartEnd)->ArgName("cpuStub")->Arg(0)->Arg(1)->UseRealTime();

// The first path of a thread that has never traced, as a server that runs each request on a
// thread of its own pays it (the thread's random generator, its start lane, counter cells and
// pooled nodes are made on first use): each iteration starts a thread, which starts a path
// with one method node and ends it; only that is timed (manual time, measured in the thread).
// `warm:1` runs the same on one thread that traced before, for the difference.
void BM_FirstPathOnFreshThread(benchmark::State& state)
{
    NativeAgent& native = nativeAgent();
    if (!native.tracing) {
        state.SkipWithError("the agent opened no path");
        return;
    }
    correlation::Correlation& core = *native.agent->getCorrelation();
    benchsupport::PathStartEndCounts counts;
    benchsupport::PathStartPacer pacer(core, native.agent->getSubPathSender());
    const bool warm = state.range(0) != 0;
    const auto onePath = [&core, &counts] {
        const auto started = std::chrono::steady_clock::now();
        const correlation::HTrelline path = startRootPath(core);
        correlation::MethodNodeParameter p = benchsupport::enterParameter(core);
        const bool entered = core.methodEnter(path, p, true);
        if (entered) {
            p.methodValue = 0;
            p.methodId = 0;
            benchmark::DoNotOptimize(core.methodExitInternal(path, p, false));
        }
        benchmark::DoNotOptimize(core.endPath(path, -1));
        const auto spent = std::chrono::steady_clock::now() - started;
        counts.count(path);
        return std::chrono::duration<double>(spent).count();
    };
    if (warm) {
        (void)onePath();
    }
    for (auto _ : state) {
        double seconds = 0;
        if (warm) {
            seconds = onePath();
        } else {
            std::thread([&] { seconds = onePath(); }).join();
        }
        state.SetIterationTime(seconds);
        pacer.pace(state);
    }
    counts.addCounters(state);
    pacer.addCounters(state);
}
BENCHMARK(BM_FirstPathOnFreshThread)->ArgName("warm")->Arg(0)->Arg(1)->UseManualTime();

} // namespace

int main(int argc, char** argv)
{
    return benchsupport::runBenchmarks(argc, argv, [] { g_nativeAgent.reset(); });
}
