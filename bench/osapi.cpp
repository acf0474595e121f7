// Readings of the OS interface on the tracing and metric paths: the calling thread's CPU time
// (every traced method reads it twice) by each method, and one read of /proc/self/stat.
// Reading /proc here allocates nothing: the stat reader and the /proc thread reading keep
// their text on the stack (the unit tests count the allocations under the sanitizers).
#include <osapi/CurrentThreadCpuTime.h>
#include <osapi/Info.h>
#include <osapi/ProcStatReader.h>

#include <benchmark/benchmark.h>

#include <cstdint>

namespace {

void BM_CurrentThreadCpuTimePosix(benchmark::State& state)
{
    const osapi::CurrentThreadCpuTime cpuTime(nullptr);
    for (auto _ : state) {
        benchmark::DoNotOptimize(cpuTime.currentThreadCpuTime());
    }
    state.counters["callOverhead_ns"] = static_cast<double>(cpuTime.callOverhead());
}
BENCHMARK(BM_CurrentThreadCpuTimePosix);

void BM_CurrentThreadCpuTimeProc(benchmark::State& state)
{
    const osapi::CurrentThreadCpuTime cpuTime(nullptr, {false, "/proc/"});
    for (auto _ : state) {
        benchmark::DoNotOptimize(cpuTime.currentThreadCpuTime());
    }
}
BENCHMARK(BM_CurrentThreadCpuTimeProc);

void BM_ThreadCpuTimesRusage(benchmark::State& state)
{
    const osapi::Info info;
    osapi::info::CpuTimes times;
    for (auto _ : state) {
        benchmark::DoNotOptimize(info.threadCpuTimes(times));
    }
}
BENCHMARK(BM_ThreadCpuTimesRusage);

void BM_ProcSelfStatRead(benchmark::State& state)
{
    std::uint64_t startTime = 0;
    for (auto _ : state) {
        const osapi::ProcStatReader reader;
        benchmark::DoNotOptimize(reader.parse(22, startTime));
    }
}
BENCHMARK(BM_ProcSelfStatRead);

void BM_ProcessMajorPageFaults(benchmark::State& state)
{
    const osapi::Info info;
    std::uint64_t faults = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(info.processMajorPageFaults(faults));
    }
}
BENCHMARK(BM_ProcessMajorPageFaults);

} // namespace
