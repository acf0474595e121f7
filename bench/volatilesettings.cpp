// Rebuilding the UEM volatile settings model from a large document, as every change the server
// sends does. Reports what the model takes from the memory below it per rebuild: blocks only,
// none given back until the next rebuild releases them all.

#include "CountingAllocator.h"

#include <agent/configuration/UemVolatileSettingsModel.h>

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <string>

namespace {

/// Counts the upstream blocks of the model's memory.
class UpstreamCounter : public std::pmr::memory_resource {
public:
    std::size_t blocks = 0;
    std::size_t bytes = 0;
    std::size_t released = 0;

private:
    void* do_allocate(std::size_t size, std::size_t alignment) override
    {
        ++blocks;
        bytes += size;
        return std::pmr::new_delete_resource()->allocate(size, alignment);
    }
    void do_deallocate(void* p, std::size_t size, std::size_t alignment) override
    {
        ++released;
        std::pmr::new_delete_resource()->deallocate(p, size, alignment);
    }
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override
    {
        return this == &other;
    }
};

/// Applications with a few resource keys each, as many mobile applications, and a tenant-wide
/// sampling map.
std::string volatileDocument(int applications)
{
    std::string json = R"({"applicationConfigurations":{)";
    for (int i = 0; i < applications; ++i) {
        json += (i == 0 ? "\"" : ",\"") + std::string("APPLICATION-00000000") + std::to_string(i) +
                R"(":{"adaptiveVisitPercentage":)" + std::to_string(i % 100000) +
                R"(,"resourceCaptureSamplingMilliperc":{)";
        for (int k = 0; k < 8; ++k) {
            json += (k == 0 ? "\"" : ",\"") + std::string("https://cdn.example.test/resource/") +
                    std::to_string(k) + "\":" + std::to_string(k * 1000);
        }
        json += "}}";
    }
    json += R"(},"mobileRUMConfigs":{)";
    for (int i = 0; i < applications; ++i) {
        json += (i == 0 ? "\"" : ",\"") + std::string("MOBILE-0000000000") + std::to_string(i) +
                R"(":{"adaptiveVisitPercentage":50000})";
    }
    json += R"(},"resourceCaptureConfiguration":{"resourceCaptureSamplingMilliperc":{)";
    for (int k = 0; k < 64; ++k) {
        json += (k == 0 ? "\"" : ",\"") + std::string("tenant-wide-resource-key-") +
                std::to_string(k) + "\":" + std::to_string(k);
    }
    return json + "}}}";
}

void BM_RebuildVolatileSettings(benchmark::State& state)
{
    const std::string json = volatileDocument(static_cast<int>(state.range(0)));
    UpstreamCounter upstream;
    agent::configuration::UemVolatileSettingsModel model(&upstream);
    // One rebuild first: each measured rebuild then also releases its predecessor.
    agent::configuration::rebuildVolatileSettings(json, model);
    upstream.blocks = upstream.bytes = upstream.released = 0;
    const std::size_t before = benchsupport::allocations();
    for (auto _ : state) {
        agent::configuration::rebuildVolatileSettings(json, model);
        benchmark::DoNotOptimize(model.applications.size());
    }
    const auto perRebuild = [&](std::size_t n) {
        return benchmark::Counter(static_cast<double>(n) / static_cast<double>(state.iterations()));
    };
    state.counters["upstreamBlocks/rebuild"] = perRebuild(upstream.blocks);
    state.counters["upstreamKiB/rebuild"] = perRebuild(upstream.bytes / 1024);
    state.counters["upstreamReleases/rebuild"] = perRebuild(upstream.released);
    // Outside the model: the parsed document's own buffers and the path of an error, if any.
    state.counters["otherAllocs/rebuild"] = perRebuild(benchsupport::allocations() - before);
    state.counters["entries"] =
        static_cast<double>(model.applications.size() + model.mobileApplications.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(json.size()));
    if (upstream.blocks != upstream.released) {
        state.SkipWithError("a rebuild did not give back what its predecessor took");
    }
}
BENCHMARK(BM_RebuildVolatileSettings)->Arg(100)->Arg(5000)->Unit(benchmark::kMicrosecond);

} // namespace
