// Cost of the monotonic clock that every timed operation of the tracing path reads: one
// clock read, no lock. The raw clock reads are the yardsticks.

#include <basics/time/Clocks.h>
#include <util/BootTimeClock.h>

#include <benchmark/benchmark.h>

#include <ctime>

namespace {

void BM_MonotonicNanos(benchmark::State& state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(basics::time::monotonicNanos());
    }
}
BENCHMARK(BM_MonotonicNanos);
BENCHMARK(BM_MonotonicNanos)->Threads(4);

void BM_ClockGettime(benchmark::State& state, clockid_t clock)
{
    timespec now{};
    for (auto _ : state) {
        ::clock_gettime(clock, &now);
        benchmark::DoNotOptimize(now);
    }
}
BENCHMARK_CAPTURE(BM_ClockGettime, monotonic_coarse, CLOCK_MONOTONIC_COARSE);
BENCHMARK_CAPTURE(BM_ClockGettime, monotonic, CLOCK_MONOTONIC);

void BM_SystemMicros(benchmark::State& state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(basics::time::systemMicros());
    }
}
BENCHMARK(BM_SystemMicros);

void BM_BootTimeClockNow(benchmark::State& state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(util::BootTimeClock::now());
    }
}
BENCHMARK(BM_BootTimeClockNow);

} // namespace
