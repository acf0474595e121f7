// The server's sampling rules on the tracing threads: RPC and URL rule matching and the
// sampling keys of web requests. Matching must not allocate: each benchmark reports the
// allocations per iteration.

#include "CountingAllocator.h"

#include <correlation/sampling/SamplingRpcMatcher.h>
#include <correlation/sampling/SamplingUrlMatcher.h>
#include <correlation/sampling/WebRequestKeyBuilder.h>

#include <util/NoLog.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

namespace {

using correlation::sampling::AnalyzerType;
using correlation::sampling::SamplingKey;

// 100 rules; only the last one takes the benchmark's calls, so every match scans them all.
std::string rpcRules()
{
    std::string text = R"({"rpcsampling":{"rules":[)";
    for (int i = 0; i < 100; ++i) {
        text += fmt::format(
            R"({}{{"remoteOperationName":{{"comparison":"endsWith","needle":"op{}","inverse":false}},)"
            R"("remoteServiceName":{{"comparison":"startsWith","needle":"svc","inverse":false}},)"
            R"("endpointName":{{"comparison":"ignore","needle":"","inverse":false}},)"
            R"("wireProtocolType":{{"comparison":"equals","needle":{},"inverse":false}},)"
            R"("factor":{}}})",
            i == 0 ? "" : ",", i, i % 2 == 0 ? 6 : 8, i + 1);
    }
    return text + "]}}";
}

std::string urlRules(bool withParams)
{
    std::string text = R"({"urlmatch":{"rules":[)";
    for (int i = 0; i < 20; ++i) {
        text += fmt::format(R"({}{{"methods":["get","post"],"path":{{"needle":"/api/v{}/**/items",)"
                            R"("comparison":"equals","inverse":false}},"params":{},"factor":{}}})",
                            i == 0 ? "" : ",", i, withParams ? R"({"page":null,"q":"a b"})" : "{}",
                            i + 1);
    }
    return text + "]}}";
}

template <typename Body>
void countAllocations(benchmark::State& state, Body&& body)
{
    const std::size_t before = benchsupport::allocations();
    for (auto _ : state) {
        body();
    }
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(benchsupport::allocations() - before),
                           benchmark::Counter::kAvgIterations);
}

void BM_RpcMatch100Rules(benchmark::State& state)
{
    util::NoLog log;
    correlation::sampling::SamplingRpcMatcher matcher;
    matcher.updateFromJson(log, rpcRules());
    countAllocations(state, [&] {
        const SamplingKey key = matcher.match("com.example.op99", "svc.orders", "ep", 9);
        benchmark::DoNotOptimize(key);
    });
}
BENCHMARK(BM_RpcMatch100Rules);
BENCHMARK(BM_RpcMatch100Rules)->Threads(4);

void BM_UrlMatch(benchmark::State& state)
{
    const bool withParams = state.range(0) != 0;
    util::NoLog log;
    correlation::sampling::SamplingUrlMatcher matcher;
    matcher.updateFromJson(log, urlRules(withParams));
    countAllocations(state, [&] {
        const SamplingKey key = matcher.match(AnalyzerType::WebRequest,
                                              "/api/v19/%41bc/items?x=1&page&q=a+b&y=%20z", "GET");
        benchmark::DoNotOptimize(key);
    });
}
BENCHMARK(BM_UrlMatch)->ArgName("params")->Arg(0)->Arg(1);

void BM_WebRequestKey(benchmark::State& state)
{
    util::NoLog log;
    correlation::sampling::SamplingUrlMatcher matcher;
    matcher.updateFromJson(log, urlRules(true));
    const char* paths[] = {"/users/123e4567-e89b-12d3-a456-426614174000/profile",
                           "/static/img/logo.png", "/api/v3/x/items"};
    const char* path = paths[state.range(0)];
    countAllocations(state, [&] {
        const SamplingKey key = correlation::sampling::buildKey(
            AnalyzerType::WebRequest, state.range(1) != 0 ? &matcher : nullptr, path, "page&q=a+b",
            "GET");
        benchmark::DoNotOptimize(key);
    });
}
BENCHMARK(BM_WebRequestKey)
    ->ArgNames({"path", "rules"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({2, 1});

} // namespace
