// Ambient sampling: one 50-frame stack into a call tree of 8000 nodes (the child search is
// linear), the allocations that costs once the sampler is built, and the build and encoding
// of a full packet.

#include "CountingAllocator.h"

#include <AgentDouble.h>
#include <NullDispatcher.h>

#include <technology/python/PythonAgentFlags.h>
#include <technology/python/sampling/AmbientSampling.h>

#include <agent/communication/DispatchableUniqueMessage.h>
#include <agent/serveridlogic/ServerIdLogic.h>
#include <util/ManualClockProvider.h>
#include <util/RuntimeConfig.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace {

namespace tp = technology::python;

class OneServer final : public agent::serveridlogic::ServerIdLogic {
public:
    std::int32_t getRandomServerId() const override { return 1; }
};

/// Packs every packet into a buffer, as the sender would, and drops it.
class EncodingDispatcher final : public testsupport::NullDispatcher {
public:
    using NullDispatcher::NullDispatcher;
    using NullDispatcher::sendAsync;
    void sendAsync(agent::communication::DispatchableUniqueMessage&& message, const SendContext&,
                   std::uint32_t) override
    {
        buffer.resize(message.getPackedSize());
        message.packTo(buffer.data());
        bytes = buffer.size();
    }
    std::vector<std::uint8_t> buffer;
    std::size_t bytes = 0;
};

constexpr int FRAMES = 50;
constexpr int STACKS = 160; // 160 stacks of 50 distinct frames: 8000 nodes

struct Sampler {
    util::RuntimeConfig runtime;
    std::shared_ptr<tp::PythonAgentFlags> flags = tp::PythonAgentFlags::create(runtime);
    util::ManualClockProvider clock{1'700'000'000'000'000'000, true};
    EncodingDispatcher dispatcher{std::uint64_t{256} << 20};
    OneServer serverIds;
    agentdouble::AgentDouble agent;
    std::unique_ptr<tp::sampling::AmbientSampling> sampling;

    explicit Sampler(int sendIntervalMillis)
    {
        runtime.setBoolean("optionPythonStackSamplingEnableThreadMonitoring", true, 1, false);
        runtime.setInteger("optionPythonStackSamplingAmbientDurationBetweenPacketSendMillis",
                           sendIntervalMillis, 1, false);
        // Room for the measured stack on top of a full tree.
        runtime.setInteger("optionPythonStackSamplingAmbientTreeNodeLimit",
                           STACKS * FRAMES + FRAMES, 1, false);
        agent.clockProvider = &clock;
        agent.dispatcher = &dispatcher;
        agent.agentId = agent::communication::AgentId64::fromValue(42);
        agent.osInfo = std::make_shared<osapi::Info>();
        sampling = std::make_unique<tp::sampling::AmbientSampling>(agent, &serverIds, flags);
    }

    /// The stack whose first frame is the oldest child of the root: the longest search there.
    static std::vector<std::uint64_t> stack(int index)
    {
        std::vector<std::uint64_t> frames(FRAMES);
        for (int i = 0; i < FRAMES; ++i) {
            frames[static_cast<std::size_t>(i)] = static_cast<std::uint64_t>(index) * 1000 + i + 1;
        }
        return frames;
    }

    void fill()
    {
        for (int s = 0; s < STACKS; ++s) {
            sampling->addSample(static_cast<std::uint64_t>(100 + s % 8), 0, s, "worker",
                                stacks[static_cast<std::size_t>(s)].data(), FRAMES);
        }
    }

    /// Made once, so that filling the tree allocates nothing of its own.
    std::vector<std::vector<std::uint64_t>> stacks = [] {
        std::vector<std::vector<std::uint64_t>> all;
        for (int s = 0; s < STACKS; ++s) {
            all.push_back(stack(s));
        }
        return all;
    }();
};

void BM_AddSample50FramesAt8000Nodes(benchmark::State& state)
{
    Sampler sampler(60000);
    sampler.fill();
    const std::vector<std::uint64_t> frames = Sampler::stack(0);
    const std::size_t before = benchsupport::allocations();
    for (auto _ : state) {
        sampler.sampling->addSample(100, 0, 1, "worker", frames.data(), FRAMES);
    }
    state.counters["nodes"] = sampler.sampling->getTree().nodesUsed();
    state.counters["allocations"] =
        benchmark::Counter(static_cast<double>(benchsupport::allocations() - before),
                           benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_AddSample50FramesAt8000Nodes);

void BM_FillAFullTreeAfterConstruction(benchmark::State& state)
{
    Sampler sampler(60000);
    std::size_t allocations = 0;
    for (auto _ : state) {
        state.PauseTiming();
        sampler.sampling->pause();
        state.ResumeTiming();
        const std::size_t before = benchsupport::allocations();
        sampler.fill();
        allocations += benchsupport::allocations() - before;
    }
    // The thread monitor learns its eight threads once per window; the tree never allocates.
    state.counters["allocations/window"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FillAFullTreeAfterConstruction);

void BM_BuildAndEncodeFullPacket(benchmark::State& state)
{
    Sampler sampler(0);
    for (auto _ : state) {
        state.PauseTiming();
        sampler.fill();
        state.ResumeTiming();
        sampler.sampling->endRun();
    }
    state.counters["packetBytes"] = static_cast<double>(sampler.dispatcher.bytes);
    state.counters["nodes"] = STACKS * FRAMES;
}
BENCHMARK(BM_BuildAndEncodeFullPacket)->Unit(benchmark::kMillisecond);

} // namespace
