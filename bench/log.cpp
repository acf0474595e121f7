// Cost of a log statement whose level is disabled: a level test and nothing else. Each
// benchmark fails if anything reached the log's pipeline.

#include <util/DebugLog.h>
#include <util/Log.h>
#include <util/RuntimeConfig.h>
#include <util/detail/LogStream.h>

#include <benchmark/benchmark.h>

#include <string>

namespace {

using util::Log;

// Counts what reaches the pipeline and writes nowhere.
class CountingLog : public Log {
public:
    explicit CountingLog(int level) : Log(level) {}
    std::string format(const char* message, int, int) override
    {
        ++formatted;
        return message;
    }
    long formatted = 0;
};

void checkNothingFormatted(benchmark::State& state, const CountingLog& log)
{
    if (log.formatted != 0) {
        state.SkipWithError("a disabled log statement reached the pipeline");
    }
}

void BM_DisabledLogFormatted(benchmark::State& state)
{
    CountingLog log(Log::LEVEL_SEVERE);
    const std::string text = "payload";
    int value = 42;
    for (auto _ : state) {
        benchmark::DoNotOptimize(&log);
        if (Log::isLoggable(&log, Log::LEVEL_INFO)) {
            Log::logFormatted(&log, Log::LEVEL_INFO, "value {} text {}", value, text);
        }
    }
    checkNothingFormatted(state, log);
}
BENCHMARK(BM_DisabledLogFormatted);

void BM_DisabledLogPrintf(benchmark::State& state)
{
    CountingLog log(Log::LEVEL_SEVERE);
    for (auto _ : state) {
        benchmark::DoNotOptimize(&log);
        Log::logPrintf(&log, Log::LEVEL_INFO, "value %d text %s", 42, "payload");
    }
    checkNothingFormatted(state, log);
}
BENCHMARK(BM_DisabledLogPrintf);

void BM_DisabledLogStream(benchmark::State& state)
{
    CountingLog log(Log::LEVEL_SEVERE);
    for (auto _ : state) {
        benchmark::DoNotOptimize(&log);
        ZQ_LOG_STREAM(&log, Log::LEVEL_INFO) << "value " << 42 << " text payload";
    }
    checkNothingFormatted(state, log);
}
BENCHMARK(BM_DisabledLogStream);

void BM_DisabledDebugLog(benchmark::State& state)
{
    util::RuntimeConfig config;
    CountingLog log(Log::LEVEL_FINEST);
    const util::DebugLog debug(&log, config.registerBoolean("debugBenchNative", false));
    for (auto _ : state) {
        benchmark::DoNotOptimize(&debug);
        if (util::DebugLog::isEnabled(&debug, Log::LEVEL_DEBUG)) {
            util::DebugLog::logFormatted(&debug, Log::LEVEL_DEBUG, "value {}", 42);
        }
    }
    checkNothingFormatted(state, log);
}
BENCHMARK(BM_DisabledDebugLog);

// For comparison: the same statement when it is written (into a log that discards the line).
void BM_EnabledLogFormatted(benchmark::State& state)
{
    CountingLog log(Log::LEVEL_FINEST);
    const std::string text = "payload";
    int value = 42;
    for (auto _ : state) {
        if (Log::isLoggable(&log, Log::LEVEL_INFO)) {
            Log::logFormatted(&log, Log::LEVEL_INFO, "value {} text {}", value, text);
        }
    }
    benchmark::DoNotOptimize(log.formatted);
}
BENCHMARK(BM_EnabledLogFormatted);

} // namespace
