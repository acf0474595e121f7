// Self-monitoring scopes: what one measured execution costs. At level 0 (self-monitoring off)
// it should cost next to nothing; levels 2 and 3 add the clock and thread-CPU reads.
#include <util/RuntimeConfig.h>
#include <util/consumption/Handler.h>

#include <benchmark/benchmark.h>

namespace {

const char kScopeName[] = "bench scope";

void BM_ConsumptionScope(benchmark::State& state)
{
    util::RuntimeConfig config;
    config.setInteger("optionSelfMonitoringConsumptionLevelNative",
                      static_cast<int>(state.range(0)), util::RuntimeConfig::PRIORITY_HIGHEST,
                      false);
    util::consumption::Handler handler(config, nullptr);
    for (auto _ : state) {
        auto scope = handler.createScope(kScopeName);
        benchmark::DoNotOptimize(scope);
    }
}
BENCHMARK(BM_ConsumptionScope)->ArgName("level")->Arg(0)->Arg(1)->Arg(2)->Arg(3);

} // namespace
