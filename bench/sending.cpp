// Costs of the sending cycle: writing one finished path of 100 nodes into the reused output
// buffer and its single reversed copy, and a whole cycle over 1,000 finished paths, as sub-path
// messages and as the span export of the span protocol, with the allocations a cycle makes.

#include "CountingAllocator.h"

#include <CorrelationTestSupport.h>

#include <correlation/ISubPathMessageVisitor.h>
#include <correlation/MethodNodeParameter.h>
#include <correlation/PathAccessGuard.h>
#include <correlation/linking/TraceId.h>
#include <correlation/subpath/LocalPathControlContext.h>
#include <correlation/subpath/SubPath.h>
#include <correlation/subpath/SubPathAccessor.h>

#include <agent/communication/MessageAllocator.h>
#include <agent/communication/SendContext.h>
#include <protostream/OutputBuffer.h>
#include <util/NoLog.h>
#include <util/RuntimeConfig.h>

#include <benchmark/benchmark.h>

#include <vector>

namespace {

using correlation::HTrelline;
using correlation::SubPath;

class DroppingVisitor final : public correlation::ISubPathMessageVisitor {
public:
    std::uint64_t bytes = 0;
    void visit(const agent::communication::SendContext&,
               correlation::SubPathMessage& message) override
    {
        bytes += message.size();
    }
    void onMessagesNotSent(std::uint32_t) override {}
    void wakeUp() override {}
};

struct Core {
    util::RuntimeConfig config;
    correlation::CorrelationStartupConfig startup;
    util::NoLog log;
    correlationtest::CorrelationCollaborators collaborators;
    std::unique_ptr<correlation::Correlation> core;

    /// protocol 1: the span export.
    explicit Core(std::uint32_t protocol = 0)
    {
        startup.protocol = protocol;
        core = collaborators.build(config, startup, log);
    }

    /// A finished path: nodes method nodes, nested ten deep in turns.
    SubPath* finishedPath(int nodes)
    {
        correlation::SubPathUniquePtr owned = core->allocateSubPath();
        owned->setTagId(core->nextTagId());
        SubPath::StartData data;
        data.sensorId = 7;
        owned->start(*core, SubPath::Type::PATH, data);
        SubPath* path = owned.get();
        path->setTraceId(std::make_shared<correlation::TraceId>(correlation::TraceId::random()));
        path->setPathInfo(*core, 0x105);
        const HTrelline h = core->accessor().startPathProcessing(*core, 0, owned, false);
        std::vector<std::uint32_t> open;
        for (int i = 0; i < nodes; ++i) {
            correlation::MethodNodeParameter p;
            p.serialNo = core->nextNodeSerialNo();
            p.methodId = 1000 + i;
            core->methodEnter(h, p, false);
            open.push_back(p.serialNo);
            if (open.size() == 10 || i + 1 == nodes) {
                while (!open.empty()) {
                    correlation::MethodNodeParameter q;
                    q.serialNo = open.back();
                    open.pop_back();
                    core->methodExitInternal(h, q, false);
                }
            }
        }
        correlation::PathAccessGuard guard;
        auto [slot, ended] = core->accessor().endPath(*core, h, guard);
        guard.release();
        ended->end(*core, std::chrono::nanoseconds(1000));
        ended->setCompleted();
        static_cast<void>(slot);
        return path;
    }
};

void BM_SerializeFinishedPathOf100Nodes(benchmark::State& state)
{
    Core c;
    agent::communication::MessageAllocator allocator(64u << 20);
    DroppingVisitor visitor;
    protostream::OutputBuffer buffer(65536);
    std::vector<std::uint8_t> destination(65536);
    std::vector<correlation::Node*> nodes;
    std::size_t size = 0;
    for (auto _ : state) {
        // A path is written once: each round writes a new one and lets it go untimed.
        state.PauseTiming();
        SubPath* path = c.finishedPath(100);
        nodes.clear();
        state.ResumeTiming();
        correlation::LocalPathControlContext context;
        context.nodes = &nodes;
        agent::communication::SendContext sendContext;
        path->toProtobufOutputStream(*c.core, buffer, context, sendContext, false);
        size = buffer.size();
        buffer.copyReversedTo(destination.data(), 262144);
        benchmark::DoNotOptimize(destination.data());
        state.PauseTiming();
        c.core->sendPaths(allocator, visitor,
                          correlation::SendState{correlation::SendState::FINISHED});
        state.ResumeTiming();
    }
    state.counters["bytes"] = static_cast<double>(size);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_SerializeFinishedPathOf100Nodes);

void BM_SendingCycleOver1000FinishedPaths(benchmark::State& state)
{
    Core c(static_cast<std::uint32_t>(state.range(0)));
    agent::communication::MessageAllocator allocator(256u << 20);
    DroppingVisitor visitor;
    std::size_t allocations = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < 1000; ++i) {
            c.finishedPath(3);
        }
        state.ResumeTiming();
        const std::size_t before = benchsupport::threadAllocations();
        c.core->sendPaths(allocator, visitor,
                          correlation::SendState{correlation::SendState::FINISHED});
        allocations += benchsupport::threadAllocations() - before;
        state.PauseTiming();
        c.core->serializer().releasePaths(*c.core);
        state.ResumeTiming();
    }
    state.counters["bytes/cycle"] =
        static_cast<double>(visitor.bytes) / static_cast<double>(state.iterations());
    // Per span: three per path, the paths' release included.
    state.counters["allocs/span"] =
        static_cast<double>(allocations) / (3000.0 * static_cast<double>(state.iterations()));
}
// Argument 0: sub-path messages; 1: the span protocol (one export of 1,000 trace groups).
BENCHMARK(BM_SendingCycleOver1000FinishedPaths)
    ->ArgName("spanProtocol")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);

} // namespace
