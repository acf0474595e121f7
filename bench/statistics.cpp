// Counting a started path in the shared statistics record: one atomic increment, on every
// path start, from every process of a forking server. Also the counting of a written message,
// which takes the record's process-shared mutex once per message on the sending thread.

#include <correlation/statistics/StatisticsCollector.h>

#include <benchmark/benchmark.h>

#include <sys/mman.h>

#include <new>

namespace {

// The record in shared memory, as the processes of a forking server map it.
struct SharedRecord {
    SharedRecord()
    {
        memory = ::mmap(nullptr, sizeof(correlation::StatisticsCollector::DataStore),
                        PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        data = new (memory) correlation::StatisticsCollector::DataStore(0);
    }
    ~SharedRecord()
    {
        data->~DataStore();
        ::munmap(memory, sizeof(correlation::StatisticsCollector::DataStore));
    }
    void* memory;
    correlation::StatisticsCollector::DataStore* data;
};

void BM_CountPathStart(benchmark::State& state)
{
    static SharedRecord record;
    correlation::StatisticsCollector collector(record.data);
    for (auto _ : state) {
        collector.signalRootPath(true, false);
    }
    benchmark::DoNotOptimize(record.data->rootPaths.load());
}
BENCHMARK(BM_CountPathStart);
BENCHMARK(BM_CountPathStart)->Threads(4);

void BM_CountPathMessage(benchmark::State& state)
{
    SharedRecord record;
    correlation::StatisticsCollector collector(record.data);
    correlation::StatisticsCollector::PathFacts facts;
    facts.serverId = 7;
    facts.messageSequenceNumber = 1;
    for (auto _ : state) {
        collector.countPathMessage(facts, 4000, true);
    }
}
BENCHMARK(BM_CountPathMessage);

} // namespace
