// The Python tracing layer on a bare tracing core (fake collaborators, no sender): what it adds
// to method enter and exit and to a path start from tag texts, the registration of a method the
// registry knows, and the allocations per call with the debug lines off and on.

#include "CountingAllocator.h"
#include "PathCore.h"

#include <technology/python/PythonAgentFlags.h>
#include <technology/python/tracing/PythonCorrelation.h>
#include <technology/python/tracing/PythonMethodDescriptor.h>

#include <AgentLogTestSupport.h>

#include <correlation/MethodNodeParameter.h>
#include <instrumentation/core/MethodRegistry.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using technology::python::tracing::PythonCorrelation;
using Text = basics::string::EncodedString;

struct Layer : benchsupport::CorrelationCore {
    Layer()
    {
        agentId.initialize();
        correlation::Correlation::InitializeArgs args;
        args.clusterId = 5;
        core->initialize(args);
        flags = technology::python::PythonAgentFlags::create(config);
        layer = std::make_unique<PythonCorrelation>(core.get(), &agentLog, flags.get());
    }
    void setDebug(bool on)
    {
        config.setBoolean("debugPythonLogCorrelation", on, util::RuntimeConfig::PRIORITY_OPTION,
                          false);
    }
    /// The sending cycle's part: ended paths go back to the pool.
    void recycle()
    {
        correlationtest::releaseFinishedPaths(*core, finished);
        agentLog.clear();
    }

    logtest::KeepingAgentLog agentLog;
    std::shared_ptr<technology::python::PythonAgentFlags> flags;
    std::unique_ptr<PythonCorrelation> layer;
    std::vector<correlation::SubPath*> finished;
};

void reportAllocations(benchmark::State& state, std::size_t before)
{
    state.counters["allocs/call"] =
        benchmark::Counter(static_cast<double>(benchsupport::allocations() - before) /
                           static_cast<double>(state.iterations()));
}

void BM_LayerMethodEnterExit(benchmark::State& state)
{
    Layer l;
    correlation::HTrelline path = l.layer->startPath(correlation::INVALID_LINK, 1);
    if (path == 0) {
        state.SkipWithError("no path");
        return;
    }
    std::int64_t n = 0;
    std::int64_t refused = 0;
    const std::size_t before = benchsupport::allocations();
    for (auto _ : state) {
        correlation::MethodNodeParameter exit;
        exit.serialNo = l.layer->methodEnter(path, 11, 0);
        refused += exit.serialNo == 0 ? 1 : 0;
        benchmark::DoNotOptimize(l.core->methodExitInternal(path, exit, false));
        if ((++n & 255) == 0) {
            state.PauseTiming();
            l.core->endPath(path, -1);
            l.recycle();
            path = l.layer->startPath(correlation::INVALID_LINK, 1);
            state.ResumeTiming();
        }
    }
    reportAllocations(state, before);
    state.counters["refused"] = benchmark::Counter(static_cast<double>(refused) /
                                                   static_cast<double>(state.iterations()));
    l.core->endPath(path, -1);
}
BENCHMARK(BM_LayerMethodEnterExit);

/// Arg: the debug lines off (0) or on (1). The difference of the allocation counts is what the
/// debug text costs; with the lines off none of it is formatted.
void BM_LayerStartPathWithTags(benchmark::State& state)
{
    Layer l;
    l.setDebug(state.range(0) != 0);
    const technology::python::tracing::TraceContextTags tags{
        Text("00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"), Text("other=1"),
        Text()};
    std::int64_t n = 0;
    std::int64_t refused = 0;
    const std::size_t before = benchsupport::allocations();
    for (auto _ : state) {
        const correlation::HTrelline path = l.layer->startPathWithTags(tags, 1);
        refused += path == 0 ? 1 : 0;
        l.core->endPath(path, -1);
        if ((++n & 255) == 0) {
            state.PauseTiming();
            l.recycle();
            state.ResumeTiming();
        }
    }
    reportAllocations(state, before);
    state.counters["refused"] = benchmark::Counter(static_cast<double>(refused) /
                                                   static_cast<double>(state.iterations()));
}
BENCHMARK(BM_LayerStartPathWithTags)->Arg(0)->Arg(1);

void BM_RegisterKnownMethod(benchmark::State& state)
{
    instrumentation::core::MethodRegistry registry;
    const char* cls = "myapp.views.OrderView";
    const char* method = "post";
    const char* file = "/srv/myapp/views/orders.py";
    const auto registerIt = [&] {
        return technology::python::tracing::registerMethod(registry, cls, std::strlen(cls), method,
                                                           std::strlen(method), 0, file,
                                                           std::strlen(file));
    };
    registerIt();
    const std::size_t before = benchsupport::allocations();
    for (auto _ : state) {
        benchmark::DoNotOptimize(registerIt());
    }
    reportAllocations(state, before);
}
BENCHMARK(BM_RegisterKnownMethod);

} // namespace
