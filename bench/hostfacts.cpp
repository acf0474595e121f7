// Host facts on the metric paths: a CPU-usage sample (one open, one line, a stack buffer, no
// allocation; the unit tests count the allocations under the sanitizers), the percentages of
// two samples, and a reading of /proc/meminfo and /proc/vmstat with the values taken from it.
#include <osapi/Info.h>
#include <osapi/ReaderRoutines.h>

#include <benchmark/benchmark.h>

namespace {

void BM_CpuUsageSample(benchmark::State& state)
{
    const osapi::Info info;
    osapi::info::CpuUsageTimePoint sample;
    for (auto _ : state) {
        benchmark::DoNotOptimize(info.systemCpuUsageNow(sample));
    }
}
BENCHMARK(BM_CpuUsageSample);

void BM_CpuUsagePercent(benchmark::State& state)
{
    const osapi::Info info;
    osapi::info::CpuUsageTimePoint begin;
    osapi::info::CpuUsageTimePoint end;
    (void)info.systemCpuUsageNow(begin);
    end = begin;
    end.measuredTimePoint += std::chrono::seconds(1);
    end.user += 10;
    end.idle += 90;
    osapi::info::CpuUsagePercent percent;
    for (auto _ : state) {
        benchmark::DoNotOptimize(info.systemCpuUsagePercent(begin, end, percent));
    }
}
BENCHMARK(BM_CpuUsagePercent);

void BM_SystemMemoryRead(benchmark::State& state)
{
    const osapi::Info info;
    osapi::info::SystemMemory memory;
    for (auto _ : state) {
        benchmark::DoNotOptimize(info.systemMemory(memory));
    }
}
BENCHMARK(BM_SystemMemoryRead);

// The two files alone, for comparison: what the kernel costs of a reading.
void BM_MeminfoVmstatFilesOnly(benchmark::State& state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(osapi::readWholeFile("/proc/meminfo"));
        benchmark::DoNotOptimize(osapi::readWholeFile("/proc/vmstat"));
    }
}
BENCHMARK(BM_MeminfoVmstatFilesOnly);

void BM_SystemMemoryValues(benchmark::State& state)
{
    const osapi::Info info;
    osapi::info::SystemMemory memory;
    (void)info.systemMemory(memory);
    osapi::info::MemoryUsage physical;
    osapi::info::MemoryUsage swap;
    for (auto _ : state) {
        benchmark::DoNotOptimize(info.systemMemoryAvailableAndReclaimable(memory, physical));
        benchmark::DoNotOptimize(info.systemMemorySwap(memory, swap));
    }
}
BENCHMARK(BM_SystemMemoryValues);

} // namespace
