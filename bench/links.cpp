// Costs of the link API: a lookup in the link table, reading an incoming tag into a link (the
// agent's own tags and W3C trace context) and writing the tags of an outgoing call; below, the
// parse and the write of each tag form by itself, without the correlation core.

#include "PathCore.h"

#include <CorrelationTestSupport.h>
#include <correlation/Correlation.h>
#include <correlation/LinkAccessor.h>
#include <correlation/linking/CustomLink.h>
#include <correlation/linking/IncomingTags.h>
#include <correlation/linking/MobileV3.h>
#include <correlation/linking/TagOutput.h>
#include <correlation/linking/TraceContextLink.h>
#include <correlation/linking/ZemboLink.h>
#include <correlation/linking/ZemboV3Link.h>
#include <correlation/linking/ZemboV4Link.h>

#include <util/NoLog.h>
#include <util/RuntimeConfig.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace correlation;

constexpr std::int32_t TENANT = 7;
constexpr std::int32_t CLUSTER = 0x2b;
constexpr const char* TRACE_PARENT = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";

struct Core : benchsupport::CorrelationCore {
    Core()
    {
        Correlation::InitializeArgs args;
        args.clusterId = CLUSTER;
        core->initialize(args);
    }
};

ZemboLinkBase::OutgoingTagIds ids()
{
    return {5, 9, 0x1234, CLUSTER, TENANT};
}

std::unique_ptr<ZemboV4Link> ra4()
{
    const TraceId traceId = TraceId::random();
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

// The three tags of an outgoing call into one string, as the merged-tags export writes them:
// into the string of the owner its thread kept from the call before, so a steady caller
// allocates nothing.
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
    Link::TagTexts texts;
    for (auto _ : state) {
        core.core->linkToString(h, nullptr, texts, false);
        benchmark::DoNotOptimize(texts.bytes.data());
    }
}
BENCHMARK(BM_WriteOutgoingW3CTags);

// ----- Each tag form by itself: parse (text or bytes to link) and write (link to text or bytes).

const std::uint8_t* bytesOf(const std::string& text)
{
    return reinterpret_cast<const std::uint8_t*>(text.data());
}

template <typename Parse>
void parseLoop(benchmark::State& state, Parse parse)
{
    for (auto _ : state) {
        auto link = parse();
        benchmark::DoNotOptimize(link);
    }
}

std::string entryValue(const Link& link)
{
    const std::string entry = link.toTagText(0, Link::TAG_TEXT_ENTRY);
    return entry.substr(entry.find('=') + 1);
}

std::unique_ptr<Link> ownTag(int version)
{
    if (version == 2) {
        return ZemboLink::create(ids(), 17);
    }
    if (version == 3) {
        return ZemboV3Link::create(ids(), 17, 7);
    }
    return ra4();
}

void BM_ParseFw3Header(benchmark::State& state)
{
    const std::string text = ZemboV3Link::create(ids(), 17, 7)->toString().text();
    parseLoop(state, [&] { return ZemboV3Link::fromHeaderText(TENANT, CLUSTER, text.c_str()); });
}
BENCHMARK(BM_ParseFw3Header);

void BM_ParseTraceStateValue(benchmark::State& state, int version)
{
    const std::string value = entryValue(*ownTag(version));
    parseLoop(state, [&]() -> std::unique_ptr<Link> {
        switch (version) {
        case 2:
            return ZemboLink::fromTraceStateValue(TENANT, CLUSTER, value);
        case 3:
            return ZemboV3Link::fromTraceStateValue(TENANT, CLUSTER, value);
        default:
            return ZemboV4Link::fromTraceStateValue(TENANT, CLUSTER, value);
        }
    });
}
BENCHMARK_CAPTURE(BM_ParseTraceStateValue, fw2, 2);
BENCHMARK_CAPTURE(BM_ParseTraceStateValue, fw3, 3);
BENCHMARK_CAPTURE(BM_ParseTraceStateValue, ra4, 4);

void BM_ParseBinaryTag(benchmark::State& state, int version)
{
    const std::string bytes = ownTag(version)->toBlob(16384).bytes;
    parseLoop(state, [&] { return Link::fromBlob(TENANT, CLUSTER, bytesOf(bytes), bytes.size()); });
}
BENCHMARK_CAPTURE(BM_ParseBinaryTag, fw2, 2);
BENCHMARK_CAPTURE(BM_ParseBinaryTag, fw3, 3);
BENCHMARK_CAPTURE(BM_ParseBinaryTag, ra4, 4);

void BM_ParseMobileTag(benchmark::State& state)
{
    const std::string text = "MT_3_123_appid_visit-0123456789_1";
    parseLoop(state, [&] { return MobileV3::create(text, 1209); });
}
BENCHMARK(BM_ParseMobileTag);

void BM_ParseCustomTag(benchmark::State& state)
{
    const std::string bytes(64, '\x5a');
    parseLoop(state, [&] { return CustomLink::create(1, bytesOf(bytes), bytes.size()); });
}
BENCHMARK(BM_ParseCustomTag);

// An incoming traceparent with a full tracestate (32 entries, the own ra4 entry among them),
// and the same with a binary own tag.
std::string fullTraceState()
{
    std::string text;
    for (int i = 0; i < 31; ++i) {
        text += "vendor" + std::to_string(i) + "=value" + std::to_string(i) + ",";
    }
    return text + ra4()->toTagText(0, Link::TAG_TEXT_ENTRY);
}

void BM_ParseTraceContextTexts(benchmark::State& state)
{
    const std::string traceState = fullTraceState();
    parseLoop(state, [&] {
        IncomingTags tags;
        tags.traceParent = TRACE_PARENT;
        tags.traceState = traceState.c_str();
        return TraceContextLink::fromTexts(TENANT, CLUSTER, tags);
    });
}
BENCHMARK(BM_ParseTraceContextTexts);

void BM_ParseTraceContextBlob(benchmark::State& state)
{
    const std::string bytes = ra4()->toBlob(16384).bytes;
    parseLoop(state, [&] {
        IncomingBlob blob;
        blob.data = bytesOf(bytes);
        blob.size = static_cast<std::uint32_t>(bytes.size());
        blob.traceParent = TRACE_PARENT;
        blob.traceState = "a=1,b=2";
        return TraceContextLink::fromBlob(TENANT, CLUSTER, blob);
    });
}
BENCHMARK(BM_ParseTraceContextBlob);

void BM_WriteHeaderForm(benchmark::State& state, int version)
{
    const std::unique_ptr<Link> link = ownTag(version);
    for (auto _ : state) {
        benchmark::DoNotOptimize(link->toString());
    }
}
BENCHMARK_CAPTURE(BM_WriteHeaderForm, fw2, 2);
BENCHMARK_CAPTURE(BM_WriteHeaderForm, fw3, 3);

void BM_WriteTraceStateEntry(benchmark::State& state, int version)
{
    const std::unique_ptr<Link> link = ownTag(version);
    for (auto _ : state) {
        benchmark::DoNotOptimize(link->toTagText(0, Link::TAG_TEXT_ENTRY));
    }
}
BENCHMARK_CAPTURE(BM_WriteTraceStateEntry, fw2, 2);
BENCHMARK_CAPTURE(BM_WriteTraceStateEntry, fw3, 3);
BENCHMARK_CAPTURE(BM_WriteTraceStateEntry, ra4, 4);

void BM_WriteBinaryTag(benchmark::State& state, int version)
{
    const std::unique_ptr<Link> link = ownTag(version);
    for (auto _ : state) {
        benchmark::DoNotOptimize(link->toBlob(60));
    }
}
BENCHMARK_CAPTURE(BM_WriteBinaryTag, fw2, 2);
BENCHMARK_CAPTURE(BM_WriteBinaryTag, fw3, 3);
BENCHMARK_CAPTURE(BM_WriteBinaryTag, ra4_fitted, 4);

// Every outgoing header of a W3C child link whose parent brought a full tracestate.
void BM_WriteOutgoingHeadersFromLink(benchmark::State& state)
{
    const std::string traceState = fullTraceState();
    IncomingTags incoming;
    incoming.traceParent = TRACE_PARENT;
    incoming.traceState = traceState.c_str();
    std::shared_ptr<Link> parent = Link::fromIncomingTags(TENANT, CLUSTER, incoming);
    TraceContextLink::CreationOptions options;
    const std::shared_ptr<Link> link = TraceContextLink::create(parent.get(), ra4(), options);
    for (auto _ : state) {
        basics::string::EncodedString vendor, traceParent, traceStateOut;
        Link::SerializedBlobData blob;
        Link::SerializationData data;
        data.vendorTag = &vendor;
        data.traceParent = &traceParent;
        data.traceState = &traceStateOut;
        data.blob = &blob;
        benchmark::DoNotOptimize(tagoutput::fillOutgoingTags(*link, nullptr, data, false, false));
    }
}
BENCHMARK(BM_WriteOutgoingHeadersFromLink);

void BM_CreateResponseTaggingHeaders(benchmark::State& state)
{
    const TraceId traceId = TraceId::random();
    const SpanId spanId = generateRandomSpanId();
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            tagoutput::createResponseTaggingHeaders(TENANT, CLUSTER, traceId, spanId, 1));
    }
}
BENCHMARK(BM_CreateResponseTaggingHeaders);

} // namespace
