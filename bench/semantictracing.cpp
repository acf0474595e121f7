// Semantic tracing: events per second through the message writer into a dispatcher that
// discards what it is handed (building and freeing the message is the whole cost), alone and
// behind a channel with its writing node (the event record and its values included).

#include <NullDispatcher.h>

#include <agent/configuration/SemanticTracingMessageWriter.h>
#include <util/sto/Channel.h>
#include <util/sto/distribution/MultiTargetNode.h>
#include <util/sto/distribution/WritingNode.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using util::sto::PropertyType;

std::shared_ptr<const util::sto::EventType> sampleType()
{
    return std::make_shared<util::sto::EventType>(
        util::sto::EventType{12,
                             "ThreadSample",
                             {{PropertyType::STRING, "thread"},
                              {PropertyType::INT32, "depth"},
                              {PropertyType::INT64, "monoTime"},
                              {PropertyType::UINT64, "threadId"},
                              {PropertyType::BOOL, "idle"}}});
}

void BM_MessageWriterEvent(benchmark::State& state)
{
    testsupport::NullDispatcher dispatcher(16 << 20);
    agent::configuration::SemanticTracingMessageWriter writer(dispatcher);
    const util::sto::ChannelInfo channel{3, "agent.sampling"};
    const auto type = sampleType();
    const std::int32_t depth = 42;
    std::int64_t time = 1'765'000'000'000'000'000;
    const std::uint64_t thread = 140'000'000'000;
    for (auto _ : state) {
        writer.beginEvent(&channel, *type);
        writer.writeString(0, "MainThread");
        writer.writeInt32(1, &depth);
        writer.writeInt64(2, &time);
        writer.writeUInt64(3, &thread);
        writer.writeBool(4, false);
        writer.endEvent();
        ++time;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MessageWriterEvent);

void BM_ChannelEmitToMessageWriter(benchmark::State& state)
{
    testsupport::NullDispatcher dispatcher(16 << 20);
    auto writer = std::make_shared<agent::configuration::SemanticTracingMessageWriter>(dispatcher);
    util::sto::Channel channel(3, "agent.sampling");
    channel.setTarget(std::make_shared<util::sto::distribution::MultiTargetNode>(
        std::vector<std::shared_ptr<util::sto::distribution::Node>>{
            std::make_shared<util::sto::distribution::WritingNode>(writer)}));
    const auto type = sampleType();
    std::int64_t time = 1'765'000'000'000'000'000;
    for (auto _ : state) {
        channel.emitValues(type, std::string("MainThread"), std::int32_t{42}, time++,
                           std::uint64_t{140'000'000'000}, false);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChannelEmitToMessageWriter);

} // namespace
