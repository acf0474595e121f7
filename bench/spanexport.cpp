// The span export of one sending cycle: N ended spans (a name and six attributes each, eight
// spans per trace group) written into as many span export messages as the byte budget of a
// message (262,144 bytes, or 65,536 for the small agent) asks. Every nested part (span
// container, cluster envelope) is written in place into the message; each cycle's builder
// reuses the storage of the last one, as the path serializer's do. allocs_per_span counts the
// operator-new allocations of a steady cycle (the message blocks come from the message
// allocator, one per message).

#include "CountingAllocator.h"

#include <agent/communication/MessageAllocator.h>
#include <correlation/linking/TraceId.h>
#include <correlation/spanprotocol/CSEGroupingKey.h>
#include <correlation/spanprotocol/Span.h>
#include <correlation/spanprotocol/SpanExportBuilder.h>
#include <protostream/OutputBuffer.h>
#include <util/NoLog.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using correlation::span::CSEGroupingKey;
using correlation::span::Span;
using correlation::span::SpanExportBuilder;

constexpr std::size_t SPANS_PER_TRACE = 8;

std::vector<std::shared_ptr<Span>> makeSpans(std::size_t count)
{
    std::vector<std::shared_ptr<Span>> spans;
    spans.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        auto span = std::make_shared<Span>(1'700'000'000'000'000'000LL + static_cast<std::int64_t>(i));
        const std::size_t trace = i / SPANS_PER_TRACE;
        for (std::size_t b = 0; b < span->traceId.size(); ++b) {
            span->traceId[b] = static_cast<std::uint8_t>((trace >> (8 * (b % 4))) + b + 1);
        }
        for (std::size_t b = 0; b < span->spanId.size(); ++b) {
            span->spanId[b] = static_cast<std::uint8_t>((i >> (8 * (b % 4))) + 1);
        }
        span->parentSpanId = span->spanId;
        span->parentSpanId[7] ^= 0x5a;
        span->endTime = span->startTime + 1'000'000;
        span->kind = 2;
        span->sendReason = correlation::span::SendReason::Ended;
        span->name = "GET /api/v1/orders/{id}";
        for (int a = 0; a < 6; ++a) {
            span->addAttribute(util::HashableString("attribute.key." + std::to_string(a)),
                               correlation::CaptureValue(util::HashableString(
                                   "a value of moderate length " + std::to_string(i))));
        }
        spans.push_back(std::move(span));
    }
    return spans;
}

void BM_SpanExport(benchmark::State& state)
{
    const auto count = static_cast<std::size_t>(state.range(0));
    const auto budget = static_cast<std::size_t>(state.range(1));
    const std::vector<std::shared_ptr<Span>> spans = makeSpans(count);
    util::NoLog log;
    agent::communication::MessageAllocator allocator(64 << 20);
    protostream::OutputBuffer stream(budget);
    correlation::span::SpanExportStorage storage;
    std::size_t messages = 0;
    std::size_t bytes = 0;
    std::size_t allocations = 0;
    bool warm = false;
    for (auto _ : state) {
        const std::size_t before = benchsupport::allocations();
        SpanExportBuilder builder(log, false, false, &storage);
        builder.setTenantUUID("3f2a9c1e-5b7d-4e8f-9a0b-1c2d3e4f5a6b");
        builder.setAgentId(0x1234567890abcdefLL);
        for (std::size_t i = 0; i < spans.size(); ++i) {
            const correlation::TraceId traceId(spans[i]->traceId);
            builder.addSpan(CSEGroupingKey(traceId, 0x105), spans[i]);
        }
        messages = 0;
        bytes = 0;
        while (builder.hasSpans()) {
            stream.reset(budget);
            const auto message = builder.createSpanExportMessage(allocator, stream);
            if (message.data() == nullptr) {
                state.SkipWithError("a span export message could not be built");
                return;
            }
            // The budget bounds the nested parts; the envelope fields around them add a little.
            if (message.size() > budget + budget / 16) {
                state.SkipWithError("a span export message exceeds its budget");
                return;
            }
            ++messages;
            bytes += message.size();
            benchmark::DoNotOptimize(message.data());
        }
        // The first cycle fills the storage.
        allocations += warm ? benchsupport::allocations() - before : 0;
        warm = true;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
    state.counters["messages"] = static_cast<double>(messages);
    state.counters["bytes_per_span"] = static_cast<double>(bytes) / static_cast<double>(count);
    if (state.iterations() > 1) {
        state.counters["allocs_per_span"] = static_cast<double>(allocations) /
                                            static_cast<double>((state.iterations() - 1) * count);
    }
}
BENCHMARK(BM_SpanExport)
    ->ArgsProduct({{64, 1024, 8192}, {65536, 262144}})
    ->ArgNames({"spans", "budget"})
    ->Unit(benchmark::kMicrosecond);

} // namespace
