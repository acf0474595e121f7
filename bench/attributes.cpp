// Attribute sets and the span-attribute writer: add (replacing a key) and find in a full
// 64-entry set, and writing an attribute that fits its limits, which must not copy (no
// allocation per write).

#include "CountingAllocator.h"

#include <correlation/node/AttributeWriter.h>
#include <correlation/node/Attributes.h>

#include <protostream/OutputBuffer.h>
#include <protostream/attachment/SpanAttribute.proto.h>
#include <util/HashableString.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using correlation::Attribute;
using correlation::CaptureValue;
using correlation::SpanAttributes;
using util::HashableString;

std::vector<HashableString> keys()
{
    std::vector<HashableString> out;
    for (int i = 0; i < 64; ++i) {
        out.emplace_back("http.request.header.x-custom-" + std::to_string(i));
    }
    return out;
}

SpanAttributes fullSet(const std::vector<HashableString>& names)
{
    SpanAttributes set;
    for (std::size_t i = 0; i < 63; ++i) {
        benchmark::DoNotOptimize(set.add(names[i], CaptureValue(static_cast<std::int64_t>(i))));
    }
    return set;
}

/// The last free slot is taken and given back each round: 63 -> 64 entries -> 63.
void BM_AddToAnAlmostFullSet(benchmark::State& state)
{
    const std::vector<HashableString> names = keys();
    SpanAttributes set = fullSet(names);
    const Attribute last(names[63], CaptureValue(std::int64_t{63}));
    for (auto _ : state) {
        benchmark::DoNotOptimize(set.add(last));
        set.erase(names[63]);
    }
}
BENCHMARK(BM_AddToAnAlmostFullSet);

/// A full set refuses at once.
void BM_AddToAFullSet(benchmark::State& state)
{
    const std::vector<HashableString> names = keys();
    SpanAttributes set = fullSet(names);
    benchmark::DoNotOptimize(set.add(names[63], CaptureValue(std::int64_t{63})));
    const Attribute another(HashableString("refused"), CaptureValue(std::int64_t{1}));
    for (auto _ : state) {
        benchmark::DoNotOptimize(set.add(another));
    }
}
BENCHMARK(BM_AddToAFullSet);

void BM_FindInAFullSet(benchmark::State& state)
{
    const std::vector<HashableString> names = keys();
    SpanAttributes set = fullSet(names);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(set.find(names[i]));
        i = (i + 1) & 63;
    }
}
BENCHMARK(BM_FindInAFullSet);

/// A text attribute within its limits, into a reused buffer: no allocation per write.
void BM_WriteSpanAttributeWithoutTruncation(benchmark::State& state)
{
    const Attribute attribute(HashableString("http.route"),
                              CaptureValue(HashableString("/api/v1/orders/{id}/items")));
    protostream::OutputBuffer buffer(64 * 1024);
    const std::size_t before = benchsupport::allocations();
    for (auto _ : state) {
        {
            protostream::protocols::messages::attachment::SpanAttributeMessageEncoder encoder(
                buffer);
            correlation::AttributeWriter::writeSpanAttribute(encoder, attribute, 256, 1024);
        }
        benchmark::DoNotOptimize(buffer.data());
        buffer.clear();
    }
    const std::size_t allocations = benchsupport::allocations() - before;
    state.counters["allocs/iter"] = benchmark::Counter(static_cast<double>(allocations) /
                                                       static_cast<double>(state.iterations()));
    if (allocations != 0) {
        state.SkipWithError("writing an attribute within its limits allocated");
    }
}
BENCHMARK(BM_WriteSpanAttributeWithoutTruncation);

} // namespace
