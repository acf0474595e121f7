// W3C trace-context texts: parsing an incoming traceparent, writing one into a buffer, and
// building the outgoing tracestate by putting the agent's entry first in a full (32-entry)
// incoming list.

#include <correlation/linking/TraceParent.h>
#include <util/tracecontext/TraceContext.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <string>

namespace {

void parseTraceParent(benchmark::State& state)
{
    const std::string text = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
    std::uint8_t version = 0;
    std::uint8_t flags = 0;
    std::array<std::uint8_t, 16> traceId{};
    std::array<std::uint8_t, 8> parentId{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            util::tracecontext::parseTraceParent(text, version, traceId, parentId, flags));
        benchmark::DoNotOptimize(traceId);
    }
}

// The ids of the parsed traceparent above.
const correlation::TraceId kTraceId({0x0a, 0xf7, 0x65, 0x19, 0x16, 0xcd, 0x43, 0xdd, 0x84, 0x48,
                                     0xeb, 0x21, 0x1c, 0x80, 0x31, 0x9c});
const correlation::SpanId kSpanId = {0xb7, 0xad, 0x6b, 0x71, 0x69, 0x20, 0x33, 0x31};

void writeTraceParent(benchmark::State& state)
{
    correlation::TraceId traceId = kTraceId;
    std::array<char, correlation::TRACE_PARENT_LENGTH> text{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(traceId);
        correlation::writeTraceParent(text, traceId, kSpanId, 1);
        benchmark::DoNotOptimize(text);
    }
}

// The same as a string, as the tag writers take it.
void formatTraceParent(benchmark::State& state)
{
    correlation::TraceId traceId = kTraceId;
    for (auto _ : state) {
        benchmark::DoNotOptimize(traceId);
        std::string text = correlation::formatTraceParent(traceId, kSpanId, 1);
        benchmark::DoNotOptimize(text.data());
    }
}

// A list of 32 foreign entries; with range(0) set, the agent's entry is already in it (the
// usual case further down a trace), else it is new and pushes the last entry out.
void putTraceStateEntryFirst(benchmark::State& state)
{
    std::string list;
    for (int i = 0; i < 32; ++i) {
        if (i == 16 && state.range(0) != 0) {
            list += ",7f3a9c21-5be0@zq=fw4;0;1;2;3;0;0;1f2";
            continue;
        }
        list += (i == 0 ? "vendor" : ",vendor") + std::to_string(i) + "=00f067aa0ba902b7";
    }
    const std::string key = "7f3a9c21-5be0@zq";
    const std::string value = "fw4;0;1;2;3;0;0;2a7";
    for (auto _ : state) {
        std::string result = util::tracecontext::putTraceStateEntryFirst(list, key, value);
        benchmark::DoNotOptimize(result.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(list.size()));
}

} // namespace

BENCHMARK(parseTraceParent);
BENCHMARK(writeTraceParent);
BENCHMARK(formatTraceParent);
BENCHMARK(putTraceStateEntryFirst)->ArgName("present")->Arg(0)->Arg(1);
