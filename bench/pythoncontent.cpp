// Cost of the item form of Python content between the processes of a forking server: writing
// and reading one GC measurement, and one stack-sample capture of 50 threads with 100 frames
// each (with a thread info each), as a worker sends and the companion receives them.
#include <technology/python/PythonContentArchive.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

namespace {

namespace pca = technology::python::contentarchive;
namespace tpm = technology::python::metrics;
namespace tps = technology::python::sampling;

tpm::PythonGcMeasurement gcMeasurement()
{
    tpm::PythonGcMeasurement gc;
    gc.timePoint = util::IClockProvider::time_point(std::chrono::nanoseconds(1'700'000'000'000'000'000));
    gc.metrics.collectionCount = {120, 11, 2};
    gc.metrics.collectedObjects = {5400, 310, 90};
    gc.metrics.uncollectableObjects = {0, 0, 1};
    gc.metrics.collectionTimeMs = {40, 9, 3};
    gc.pid = 4242;
    return gc;
}

tps::IPCStackSamples stackSamples(std::size_t threads, std::size_t frames)
{
    tps::IPCStackSamples samples;
    samples.pid = 4242;
    samples.processCpuTimeMillis = 123456;
    samples.samples = std::make_shared<tps::CapturedInterpreterSample>();
    for (std::size_t t = 0; t < threads; ++t) {
        samples.samples->threads.push_back({1000 + t, t * frames, frames});
        for (std::size_t f = 0; f < frames; ++f) {
            samples.samples->frames.push_back(0x9e3779b97f4a7c15ULL * (t * frames + f + 1));
        }
        samples.threadInfos.push_back({static_cast<std::int64_t>(t * 7), "ThreadPoolExecutor-0_" + std::to_string(t), 1});
    }
    return samples;
}

template <typename T>
void write(benchmark::State& state, const T& value)
{
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto item = pca::writeItem(value);
        bytes = item->size();
        benchmark::DoNotOptimize(item);
    }
    state.counters["itemBytes"] = static_cast<double>(bytes);
}

template <typename T>
void read(benchmark::State& state, const T& value)
{
    const std::string item = *pca::writeItem(value);
    for (auto _ : state) {
        T back{};
        const util::Result result = pca::readItem(item, back);
        if (result.isError()) {
            state.SkipWithError(result.message().c_str());
            break;
        }
        benchmark::DoNotOptimize(back);
    }
    state.counters["itemBytes"] = static_cast<double>(item.size());
}

void BM_WriteGcItem(benchmark::State& state)
{
    write(state, gcMeasurement());
}
BENCHMARK(BM_WriteGcItem);

void BM_ReadGcItem(benchmark::State& state)
{
    read(state, gcMeasurement());
}
BENCHMARK(BM_ReadGcItem);

void BM_WriteStackSampleItem50x100(benchmark::State& state)
{
    write(state, stackSamples(50, 100));
}
BENCHMARK(BM_WriteStackSampleItem50x100);

void BM_ReadStackSampleItem50x100(benchmark::State& state)
{
    read(state, stackSamples(50, 100));
}
BENCHMARK(BM_ReadStackSampleItem50x100);

} // namespace
