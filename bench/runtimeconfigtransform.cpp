// Transforming a runtime configuration of about 256 KB: time per transformation, and what one
// transformation allocates. The parse allocator should take its memory in few 64 KiB chunks,
// and the output should be reserved once (its capacity stays at the input length plus the
// slack: any regrowth would show as a larger capacity).

#include "CountingAllocator.h"

#include <agent/configuration/RuntimeConfigJsonTransformer.h>
#include <util/AgentLog.h>

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>

// The parse chunks come from malloc, not operator new: count malloc and realloc as well, where
// no sanitizer owns them, and not in bench_smoke, whose other files' allocations would pass
// through these too.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && \
    !defined(ZQ_BENCH_ALLOCATOR_ELSEWHERE)
#define ZQ_BENCH_COUNTS_MALLOC 1
extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* __libc_realloc(void* pointer, std::size_t size);

namespace {
std::atomic<bool> g_recording{false};
std::atomic<std::size_t> g_mallocs{0};
std::atomic<std::size_t> g_reallocs{0};
std::atomic<std::size_t> g_chunkMallocs{0};
std::atomic<std::size_t> g_otherLargeMallocs{0};
} // namespace

extern "C" ZQ_BENCH_EXPORT void* malloc(std::size_t size)
{
    if (g_recording.load(std::memory_order_relaxed)) {
        g_mallocs.fetch_add(1, std::memory_order_relaxed);
        // A pool chunk: the chunk size and the pool's small chunk header.
        constexpr std::size_t chunk =
            agent::configuration::detail::RuntimeConfigJsonTransformer::PARSE_CHUNK_SIZE;
        if (size >= chunk && size <= chunk + 64) {
            g_chunkMallocs.fetch_add(1, std::memory_order_relaxed);
        } else if (size > chunk) {
            g_otherLargeMallocs.fetch_add(1, std::memory_order_relaxed);
        }
    }
    return __libc_malloc(size);
}

extern "C" ZQ_BENCH_EXPORT void* realloc(void* pointer, std::size_t size)
{
    if (g_recording.load(std::memory_order_relaxed)) {
        g_reallocs.fetch_add(1, std::memory_order_relaxed);
    }
    return __libc_realloc(pointer, size);
}
#endif

namespace {

using agent::configuration::detail::RuntimeConfigJsonTransformer;

/// A runtime configuration as the server sends it: option maps and knowledge-sensor entries,
/// some of them overridden, pretty-printed, until it reaches the size.
std::string runtimeConfiguration(std::size_t size)
{
    std::string text = "{\n  \"booleanMap\": {\n";
    for (int i = 0; text.size() < size / 2; ++i) {
        text += fmt::format("    \"debugOptionNumber{}Native\": {},\n", i, i % 2 == 0);
    }
    text += "    \"last\": false\n  },\n  \"integerMap\": {\n";
    for (int i = 0; text.size() < size * 3 / 4; ++i) {
        text += fmt::format("    \"optionLimit{}Native\": {},\n", i, i * 37);
    }
    text += "    \"last\": 0\n  },\n  \"knowledgeSensorConfigurations\": {\n    \"entries\": [\n";
    const char* keys[] = {"Python.opentelemetry", "Python.django", "Go.OpenTelemetry",
                          "Python.flask"};
    for (int i = 0; text.size() < size; ++i) {
        text += fmt::format("      {{\"sensorKey\": \"{}\", \"capture\": {}, \"enabled\": true, "
                            "\"properties\": {{\"id\": {}, \"name\": \"sensor-{}\"}}}},\n",
                            keys[i % 4], i % 3 == 0, i, i);
    }
    text += "      {\"sensorKey\": \"Node.OpenTelemetry\"}\n    ]\n  }\n}\n";
    return text;
}

void BM_TransformRuntimeConfiguration(benchmark::State& state)
{
    const std::string input = runtimeConfiguration(256 * 1024);
    util::AgentLog log(false);
    log.setConsoleLogLevel(util::Log::LEVEL_NONE);
    log.setFileLogLevel(util::Log::LEVEL_NONE);
    const std::optional<bool> override =
        state.range(0) == 0 ? std::nullopt : std::optional<bool>(state.range(0) == 2);

    // One transformation on its own, for what it allocates.
    const std::size_t newsBefore = benchsupport::allocations();
#ifdef ZQ_BENCH_COUNTS_MALLOC
    g_mallocs = 0;
    g_reallocs = 0;
    g_chunkMallocs = 0;
    g_otherLargeMallocs = 0;
    g_recording = true;
#endif
    std::string output;
    {
        RuntimeConfigJsonTransformer transformer(&log, false, override);
        output = transformer.transform(input);
    }
    const std::size_t news = benchsupport::allocations() - newsBefore;
#ifdef ZQ_BENCH_COUNTS_MALLOC
    g_recording = false;
    state.counters["mallocs"] = static_cast<double>(g_mallocs.load());
    state.counters["reallocs"] = static_cast<double>(g_reallocs.load());
    state.counters["parse chunks"] = static_cast<double>(g_chunkMallocs.load());
    // The output's one reservation, and whatever else is large.
    state.counters["other large"] = static_cast<double>(g_otherLargeMallocs.load());
#endif
    state.counters["operator new"] = static_cast<double>(news);
    state.counters["input bytes"] = static_cast<double>(input.size());
    state.counters["output bytes"] = static_cast<double>(output.size());
    state.counters["output slack"] = static_cast<double>(output.capacity() - input.size());
    if (output.capacity() != input.size() + RuntimeConfigJsonTransformer::OUTPUT_RESERVE) {
        state.SkipWithError("the output was reserved more than once");
        return;
    }

    for (auto _ : state) {
        RuntimeConfigJsonTransformer transformer(&log, false, override);
        benchmark::DoNotOptimize(transformer.transform(input));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(input.size()));
}
// 0: no override (AUTO), 1: NO, 2: YES.
BENCHMARK(BM_TransformRuntimeConfiguration)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

} // namespace
