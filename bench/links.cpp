// Costs of the link API: a lookup in the link table, reading an incoming tag into a link (the
// agent's own tags and W3C trace context) and writing the tags of an outgoing call.

#include <CorrelationTestSupport.h>
#include <correlation/Correlation.h>
#include <correlation/LinkAccessor.h>
#include <correlation/linking/IncomingTags.h>
#include <correlation/linking/TraceContextLink.h>
#include <correlation/linking/ZemboLink.h>
#include <correlation/linking/ZemboV4Link.h>

#include <util/NoLog.h>
#include <util/RuntimeConfig.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

using namespace correlation;

constexpr std::int32_t TENANT = 7;
constexpr std::int32_t CLUSTER = 0x2b;
constexpr const char* TRACE_PARENT = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";

struct Core : correlationtest::CorrelationCollaborators {
    Core()
    {
        core = build(config, CorrelationStartupConfig{}, log);
        Correlation::InitializeArgs args;
        args.clusterId = CLUSTER;
        core->initialize(args);
    }
    util::RuntimeConfig config;
    util::NoLog log;
    std::unique_ptr<Correlation> core;
};

ZemboLinkBase::OutgoingTagIds ids()
{
    return {5, 9, 0x1234, CLUSTER, TENANT};
}

std::unique_ptr<ZemboV4Link> ra4()
{
    auto traceId = std::make_shared<TraceId>(TraceId::random());
    return ZemboV4Link::create(ids(), 17, 7, {2, 0xabc, 4}, 0, nullptr, traceId,
                               generateRandomSpanId(), {});
}

void BM_LinkTableLookup(benchmark::State& state)
{
    LinkAccessor table;
    std::vector<HLink> handles;
    for (int i = 0; i < 1000; ++i) {
        handles.push_back(table.store(ZemboLink::create(ids(), i)));
    }
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(table.get(handles[i++ % handles.size()]));
    }
}
BENCHMARK(BM_LinkTableLookup);
BENCHMARK(BM_LinkTableLookup)->Threads(4);

void BM_LinkTableStoreAndDelete(benchmark::State& state)
{
    static Core core;
    for (auto _ : state) {
        const HLink h = core.core->linkAccessor().store(ZemboLink::create(ids(), 1));
        core.core->deleteLink(h);
    }
}
BENCHMARK(BM_LinkTableStoreAndDelete);

void readTags(benchmark::State& state, const std::string& vendor, const char* traceParent,
              const char* traceState)
{
    static Core core;
    for (auto _ : state) {
        IncomingTags tags;
        tags.vendorTag = vendor.empty() ? nullptr : vendor.c_str();
        tags.traceParent = traceParent;
        tags.traceState = traceState;
        const HLink h = core.core->deserializeLinkFromString(tags, LinkStorage::TLS, true);
        benchmark::DoNotOptimize(h);
    }
    Correlation::threadLinkSlot().reset();
}

void BM_ReadIncomingFw2Tag(benchmark::State& state)
{
    readTags(state, ZemboLink::create(ids(), 17)->toString().text(), nullptr, nullptr);
}
BENCHMARK(BM_ReadIncomingFw2Tag);

void BM_ReadIncomingRa4TagWithPayload(benchmark::State& state)
{
    readTags(state, ra4()->toString().text(), nullptr, nullptr);
}
BENCHMARK(BM_ReadIncomingRa4TagWithPayload);

void BM_ReadIncomingW3CTraceContext(benchmark::State& state)
{
    const std::string traceState = "a=1," + ra4()->toTagText(0, Link::TAG_TEXT_ENTRY) + ",b=2";
    readTags(state, "", TRACE_PARENT, traceState.c_str());
}
BENCHMARK(BM_ReadIncomingW3CTraceContext);

void BM_ReadIncomingRa4Blob(benchmark::State& state)
{
    static Core core;
    const std::string bytes = ra4()->toBlob(16384).bytes;
    for (auto _ : state) {
        IncomingBlob blob;
        blob.data = reinterpret_cast<const std::uint8_t*>(bytes.data());
        blob.size = static_cast<std::uint32_t>(bytes.size());
        benchmark::DoNotOptimize(core.core->deserializeLinkFromBlob(blob, LinkStorage::TLS, true));
    }
    Correlation::threadLinkSlot().reset();
}
BENCHMARK(BM_ReadIncomingRa4Blob);

void BM_WriteOutgoingRa4Tag(benchmark::State& state)
{
    static Core core;
    const HLink h = core.core->linkAccessor().store(ra4());
    for (auto _ : state) {
        basics::string::EncodedString vendor;
        core.core->linkToString(h, &vendor, nullptr, TagKind::VOSTRELAN, true);
        benchmark::DoNotOptimize(vendor);
    }
}
BENCHMARK(BM_WriteOutgoingRa4Tag);

void BM_WriteOutgoingRa4Blob(benchmark::State& state)
{
    static Core core;
    const HLink h = core.core->linkAccessor().store(ra4());
    for (auto _ : state) {
        benchmark::DoNotOptimize(core.core->linkToBlobData(h, 16384));
    }
}
BENCHMARK(BM_WriteOutgoingRa4Blob);

void BM_WriteOutgoingW3CTags(benchmark::State& state)
{
    static Core core;
    IncomingTags incoming;
    incoming.traceParent = TRACE_PARENT;
    incoming.traceState = "a=1,b=2";
    std::shared_ptr<Link> parent = Link::fromIncomingTags(TENANT, CLUSTER, incoming);
    TraceContextLink::CreationOptions options;
    options.traceId = parent->getTraceId();
    const HLink h =
        core.core->linkAccessor().store(TraceContextLink::create(parent.get(), ra4(), options));
    for (auto _ : state) {
        basics::string::EncodedString vendor, traceParent, traceState;
        core.core->linkToString(h, nullptr, &vendor, &traceParent, &traceState, false);
        benchmark::DoNotOptimize(traceState);
    }
}
BENCHMARK(BM_WriteOutgoingW3CTags);

} // namespace
