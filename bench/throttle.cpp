// Cost of a throttle test that lets nothing through. Such a test sits in front of repeated
// log lines on hot paths, so it must stay a few arithmetic operations and a clock read: each
// benchmark fails if the loop allocated or if anything reached the log.

#include <basics/logging/ThrottledLog.h>
#include <basics/logging/ThrottledLogStream.h>
#include <util/Log.h>
#include <util/LogRateLimiter.h>
#include <util/TimedTrigger.h>

#include <benchmark/benchmark.h>

#include "CountingAllocator.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

namespace {

using util::Log;

constexpr std::int64_t HOUR = std::chrono::nanoseconds(std::chrono::hours(1)).count();

// Counts what reaches the pipeline and writes nowhere.
class CountingLog : public Log {
public:
    CountingLog() : Log(LEVEL_INFO) {}
    void log(const char*, int, int) override { ++written; }
    long written = 0;
};

// Run the loop between two readings of the allocation counter.
class AllocationCheck {
public:
    AllocationCheck() : m_before(benchsupport::allocations()) {}
    void verify(benchmark::State& state, bool allSuppressed) const
    {
        if (benchsupport::allocations() != m_before) {
            state.SkipWithError("a suppressed throttle test allocated");
        } else if (!allSuppressed) {
            state.SkipWithError("a line that should be suppressed got through");
        }
    }

private:
    std::size_t m_before;
};

void BM_ThrottleLogSuppressed(benchmark::State& state)
{
    CountingLog log;
    basics::logging::ThrottledLogState site;
    // The first line passes; every later one within the hour is suppressed.
    benchmark::DoNotOptimize(basics::logging::throttleLog(&site, &log, Log::LEVEL_WARNING, HOUR));
    const AllocationCheck check;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            basics::logging::throttleLog(&site, &log, Log::LEVEL_WARNING, HOUR));
    }
    check.verify(state, log.written == 0);
}
BENCHMARK(BM_ThrottleLogSuppressed);

void throttledStatement(Log* log, const std::string& text)
{
    ZQ_LOG_THROTTLED(log, Log::LEVEL_WARNING, HOUR) << "repeated complaint: " << text;
}

void BM_ThrottledStatementSuppressed(benchmark::State& state)
{
    CountingLog log;
    const std::string text = "payload";
    throttledStatement(&log, text); // the one line of the hour
    const long first = log.written;
    const AllocationCheck check;
    for (auto _ : state) {
        benchmark::DoNotOptimize(&log);
        throttledStatement(&log, text);
    }
    check.verify(state, log.written == first);
}
BENCHMARK(BM_ThrottledStatementSuppressed);

void BM_TimedTriggerSuppressed(benchmark::State& state)
{
    util::TimedTrigger trigger(HOUR);
    trigger.trigger();
    const AllocationCheck check;
    for (auto _ : state) {
        benchmark::DoNotOptimize(trigger.trigger());
    }
    check.verify(state, trigger.count == static_cast<std::uint64_t>(state.iterations()));
}
BENCHMARK(BM_TimedTriggerSuppressed);

void BM_LogRateLimiterRefused(benchmark::State& state)
{
    util::LogRateLimiter limiter({1, std::chrono::microseconds(std::chrono::hours(1)).count()});
    limiter.shouldLogNow();
    const AllocationCheck check;
    for (auto _ : state) {
        benchmark::DoNotOptimize(limiter.shouldLogNow());
    }
    check.verify(state, limiter.getCount() == static_cast<std::uint64_t>(state.iterations()));
}
BENCHMARK(BM_LogRateLimiterRefused);

} // namespace
