// The protocol writer: a message of 1000 nodes encoded into one reused buffer (and handed over
// into allocator memory), the loop-free varint size against a loop, and the message
// allocator's alloc/free.

#include <protostream/OutputBuffer.h>
#include <protostream/Protostream.h>
#include <protostream/subpath/SubPathProtocol.proto.h>

#include <agent/communication/MessageAllocator.h>
#include <util/HashableString.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using protostream::OutputBuffer;
using protostream::protocols::messages::NodeMessageEncoder;

/// A root message that holds nodes under field 5.
class PathEncoder : public protostream::ProtobufMessageEncoder {
public:
    using ProtobufMessageEncoder::ProtobufMessageEncoder;
    NodeMessageEncoder startNode() { return NodeMessageEncoder(startChild(5)); }
};

struct Nodes {
    std::vector<std::string> spanIds;
    util::HashableString hashedKey;
    util::HashableString value{"GET /api/v1/orders"};

    Nodes()
    {
        for (int i = 0; i < 1000; ++i) {
            spanIds.emplace_back(8, static_cast<char>(i));
        }
        hashedKey.setHash(0x1234567890abcdefULL);
    }
};

void writeNodes(OutputBuffer& buffer, const Nodes& nodes)
{
    PathEncoder path(buffer);
    for (auto it = nodes.spanIds.rbegin(); it != nodes.spanIds.rend(); ++it) {
        auto node = path.startNode();
        auto attribute = node.startSpanAttributes();
        attribute.writeStringContent(nodes.value).writeAttributeKey(nodes.hashedKey);
        attribute.close();
        node.writeTraceContextSpanId(*it);
    }
}

void encode1000Nodes(benchmark::State& state)
{
    const Nodes nodes;
    OutputBuffer buffer(64 * 1024);
    buffer.reset(64 * 1024);
    for (auto _ : state) {
        writeNodes(buffer, nodes);
        benchmark::DoNotOptimize(buffer.data());
        state.counters["bytes"] = static_cast<double>(buffer.size());
        buffer.reset(64 * 1024);
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}

void encode1000NodesAndHandOver(benchmark::State& state)
{
    const Nodes nodes;
    OutputBuffer buffer(64 * 1024);
    agent::communication::MessageAllocator allocator(16 * 1024 * 1024);
    for (auto _ : state) {
        writeNodes(buffer, nodes);
        auto message = protostream::makeSerializedUniqueMessage(buffer, allocator, 1);
        benchmark::DoNotOptimize(message.getData());
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}

std::vector<std::uint64_t> varintInputs()
{
    std::mt19937_64 random(42);
    std::vector<std::uint64_t> values(4096);
    for (auto& v : values) {
        v = random() >> (random() % 64); // every byte count about equally often
    }
    return values;
}

void varintSizeLoopFree(benchmark::State& state)
{
    const auto values = varintInputs();
    for (auto _ : state) {
        std::uint64_t total = 0;
        for (std::uint64_t v : values) {
            total += OutputBuffer::varintSize(v);
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(values.size()));
}

void varintSizeLoop(benchmark::State& state)
{
    const auto values = varintInputs();
    for (auto _ : state) {
        std::uint64_t total = 0;
        for (std::uint64_t v : values) {
            std::uint32_t n = 1;
            for (std::uint64_t rest = v >> 7; rest != 0; rest >>= 7) {
                ++n;
            }
            total += n;
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(values.size()));
}

void allocatorAllocFree(benchmark::State& state)
{
    static agent::communication::MessageAllocator allocator(1ULL << 30);
    const auto size = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        void* block = allocator.alloc(size);
        benchmark::DoNotOptimize(block);
        allocator.free(block);
    }
    state.SetItemsProcessed(state.iterations());
}

void mallocFree(benchmark::State& state)
{
    const auto size = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        void* block = std::malloc(size);
        benchmark::DoNotOptimize(block);
        std::free(block);
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(encode1000Nodes);
BENCHMARK(encode1000NodesAndHandOver);
BENCHMARK(varintSizeLoopFree);
BENCHMARK(varintSizeLoop);
BENCHMARK(allocatorAllocFree)->Arg(64)->Arg(4096);
BENCHMARK(allocatorAllocFree)->Arg(64)->Threads(4);
BENCHMARK(mallocFree)->Arg(64)->Arg(4096);
