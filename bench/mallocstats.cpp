// The allocator statistics of self-monitoring: the totals from mallinfo2 against the same
// totals from the malloc_info report (written as XML into memory and parsed), and one read of
// the machine's file-handle counts.
#include <osapi/Info.h>
#include <osapi/MallocInfo.h>

#include <benchmark/benchmark.h>

namespace {

void BM_MallocTotalsMallinfo2(benchmark::State& state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(osapi::mallocTotals());
    }
}
BENCHMARK(BM_MallocTotalsMallinfo2);

void BM_MallocTotalsFromReport(benchmark::State& state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(osapi::detail::mallocTotals(nullptr));
    }
}
BENCHMARK(BM_MallocTotalsFromReport);

void BM_SystemFileDescriptors(benchmark::State& state)
{
    const osapi::Info info;
    osapi::info::SystemFileDescriptors out;
    for (auto _ : state) {
        benchmark::DoNotOptimize(info.systemFileDescriptors(out));
    }
}
BENCHMARK(BM_SystemFileDescriptors);

} // namespace
