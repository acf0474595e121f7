// The node records of a 1000-node path with debug text off: one update pass of running nodes
// (header, identity and entry) followed by their final pass (header and end data), encoded
// into one buffer. The identity and entry are written once, no debug text is formatted, and
// the counters report the bytes per pass and the allocations per iteration.

#include "PathCore.h"

#include <CorrelationTestSupport.h>
#include <correlation/Correlation.h>
#include <correlation/node/Node.h>
#include <correlation/node/NodeProcessor.h>

#include <agent/communication/SendContext.h>
#include <protostream/OutputBuffer.h>
#include <protostream/subpath/SubPathProtocol.proto.h>
#include <util/NoLog.h>
#include <util/RuntimeConfig.h>

#include <benchmark/benchmark.h>

#include "CountingAllocator.h"

#include <memory>
#include <vector>

namespace {

constexpr int NODES = 1000;

using Core = benchsupport::CorrelationCore;

void prepare(std::vector<correlation::Node>& nodes)
{
    for (int i = 0; i < NODES; ++i) {
        correlation::Node& node = nodes[static_cast<std::size_t>(i)];
        node.type = correlation::Node::Method;
        node.indexNo = i;
        node.depth = static_cast<std::uint16_t>(i == 0 ? 0 : 1 + i % 8);
        node.parent = i == 0 ? nullptr : &nodes[0];
        node.entryTime = 1000L * i;
        node.methodId = 100U + static_cast<unsigned>(i % 50);
        node.hasSpanId = true;
        node.spanId = {1, 2, 3, 4, 5, 6, 7, static_cast<std::uint8_t>(i)};
        node.entryWritten = false;
        node.headerWritten = false;
        node.duration = -1;
    }
}

void BM_NodeRecordsUpdateAndFinalPass(benchmark::State& state)
{
    Core c;
    std::vector<correlation::Node> nodes(NODES);
    protostream::OutputBuffer buffer(1 << 20);
    agent::communication::SendContext send;
    correlation::NodeProcessingContext processing;
    std::size_t bytes = 0;
    std::size_t allocations = 0;
    for (auto _ : state) {
        state.PauseTiming();
        prepare(nodes);
        buffer.reset(1 << 20);
        state.ResumeTiming();
        const std::size_t before = benchsupport::allocations();
        {
            protostream::protocols::messages::SubPathMessageEncoder message(buffer);
            for (const bool final : {false, true}) {
                for (correlation::Node& node : nodes) {
                    if (final) {
                        node.duration = 5000;
                        node.cpuTime = 2000;
                    }
                    auto encoder = message.startNodes();
                    node.toProtobufOutputStream(*c.core, processing, &encoder, send, nullptr,
                                                final);
                    encoder.close();
                }
            }
            message.close();
        }
        allocations += benchsupport::allocations() - before;
        bytes = buffer.size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["allocs/iter"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed(state.iterations() * NODES * 2);
}
BENCHMARK(BM_NodeRecordsUpdateAndFinalPass)->Unit(benchmark::kMicrosecond);

} // namespace
