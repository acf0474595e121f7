// W3C trace-context texts: parsing an incoming traceparent, writing one into a buffer, and
// building the outgoing tracestate by putting the agent's entry first in a full (32-entry)
// incoming list. Then the two W3C calls of a request as the exports make them, with their heap
// allocations counted: reading the incoming traceparent and tracestate into a link, and writing
// the merged tags of an outgoing call.

#include "CountingAllocator.h"
#include "PathCore.h"

#include <correlation/LinkAccessor.h>
#include <correlation/linking/IncomingTags.h>
#include <correlation/linking/TraceContextLink.h>
#include <correlation/linking/TraceParent.h>
#include <correlation/linking/ZemboV4Link.h>
#include <util/tracecontext/TraceContext.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <memory>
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

// ----- Through the correlation core, as the exports call it.

constexpr std::int32_t TENANT = 7; // the test collaborators' tenant
constexpr std::int32_t CLUSTER = 0x2b;
constexpr const char* INCOMING_TRACE_PARENT =
    "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
constexpr std::size_t INCOMING_TRACE_PARENT_LENGTH =
    std::char_traits<char>::length(INCOMING_TRACE_PARENT);

struct Core : benchsupport::CorrelationCore {
    Core()
    {
        correlation::Correlation::InitializeArgs args;
        args.clusterId = CLUSTER;
        core->initialize(args);
    }
};

// The ra4 tag an upstream service of the same environment sent, in the incoming trace.
std::unique_ptr<correlation::ZemboV4Link> upstreamTag()
{
    return correlation::ZemboV4Link::create({5, 9, 0x1234, CLUSTER, TENANT}, 17, 7, {2, 0xabc, 4},
                                            0, nullptr, kTraceId, kSpanId, {});
}

// Four other vendors' entries around the agent's own one, as a request crosses a few of them.
std::string incomingTraceState()
{
    return "congo=t61rcWkgMzE," + upstreamTag()->toTagText(0, correlation::Link::TAG_TEXT_ENTRY) +
           ",rojo=00f067aa0ba902b7,vendor@tenant2=bWFueS1ieXRlcw,elastic=dj0xO2E9MQ";
}

// The list check of a read alone, on the tracestate above.
void checkIncomingTraceState(benchmark::State& state)
{
    const std::string traceState = incomingTraceState();
    for (auto _ : state) {
        util::tracecontext::TraceStateLayout layout;
        benchmark::DoNotOptimize(util::tracecontext::isValidTraceStateList(traceState, layout));
        benchmark::DoNotOptimize(layout.count);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(traceState.size()));
}

void allocationsPerCall(benchmark::State& state, std::size_t before)
{
    state.counters["allocations"] =
        benchmark::Counter(static_cast<double>(benchsupport::allocations() - before),
                           benchmark::Counter::kAvgIterations);
}

// kemu_start_path_with_tags up to the path start: the texts read into a link in the thread's
// link slot, which the path start empties again (here the link is released at once).
void readIncomingW3CTags(benchmark::State& state)
{
    static Core core;
    const std::string traceState = incomingTraceState();
    const std::size_t before = benchsupport::allocations();
    for (auto _ : state) {
        correlation::IncomingTags tags;
        tags.vendorTag = "";
        tags.traceParent = INCOMING_TRACE_PARENT;
        tags.traceState = traceState.c_str();
        // With their lengths, as the Python layer hands them in (it has them as strings).
        tags.traceParentLength = INCOMING_TRACE_PARENT_LENGTH;
        tags.traceStateLength = traceState.size();
        tags.customLinkType = 255;
        benchmark::DoNotOptimize(
            core.core->deserializeLinkFromString(tags, correlation::LinkStorage::TLS, false));
        correlation::Correlation::threadLinkSlot().reset();
    }
    allocationsPerCall(state, before);
}

// An outgoing link of a request read with the tracestate above, stored as the exports store it.
correlation::HLink storeOutgoingLink(Core& core, const std::string& traceState)
{
    correlation::IncomingTags incoming;
    incoming.traceParent = INCOMING_TRACE_PARENT;
    incoming.traceState = traceState.c_str();
    const std::shared_ptr<correlation::Link> parent =
        correlation::Link::fromIncomingTags(TENANT, CLUSTER, incoming);
    correlation::TraceContextLink::CreationOptions options;
    options.traceId = parent->getTraceId();
    return core.core->linkAccessor().store(correlation::TraceContextLink::create(
        parent.get(),
        correlation::ZemboV4Link::create({6, 9, 0x1234, CLUSTER, TENANT}, 18, 7, {3, 0xabc, 4}, 0,
                                         parent.get(), options.traceId,
                                         correlation::generateRandomSpanId(), {}),
        options));
}

// kemu_create_merged_trace_tags: the incoming texts checked, then the vendor tag, the
// traceparent and the tracestate with the own entry first of an outgoing link of the request,
// written one after the other into the one string the export hands out (the string of the
// owner its thread kept: no allocation in the steady state).
void writeMergedW3CTags(benchmark::State& state)
{
    static Core core;
    const std::string traceState = incomingTraceState();
    const correlation::HLink link = storeOutgoingLink(core, traceState);
    // The string of the owner the export's thread kept from its call before.
    correlation::Link::TagTexts texts;
    const std::size_t before = benchsupport::allocations();
    for (auto _ : state) {
        const correlation::Link::ExternalTraceContextData external =
            correlation::Link::ExternalTraceContextData::fromTexts(INCOMING_TRACE_PARENT,
                                                                   traceState.c_str());
        benchmark::DoNotOptimize(core.core->linkToString(link, &external, texts, false));
        benchmark::DoNotOptimize(texts.bytes.data());
    }
    allocationsPerCall(state, before);
}

// The same into three strings of their own, as the other tag writers of the core return them.
void writeMergedW3CTagsThreeStrings(benchmark::State& state)
{
    static Core core;
    const std::string traceState = incomingTraceState();
    const correlation::HLink link = storeOutgoingLink(core, traceState);
    const std::size_t before = benchsupport::allocations();
    for (auto _ : state) {
        const correlation::Link::ExternalTraceContextData external =
            correlation::Link::ExternalTraceContextData::fromTexts(INCOMING_TRACE_PARENT,
                                                                   traceState.c_str());
        basics::string::EncodedString vendorTag, traceParent, traceStateOut;
        benchmark::DoNotOptimize(core.core->linkToString(link, &external, &vendorTag,
                                                         &traceParent, &traceStateOut, false));
        benchmark::DoNotOptimize(traceStateOut);
    }
    allocationsPerCall(state, before);
}

} // namespace

BENCHMARK(parseTraceParent);
BENCHMARK(writeTraceParent);
BENCHMARK(formatTraceParent);
BENCHMARK(putTraceStateEntryFirst)->ArgName("present")->Arg(0)->Arg(1);
BENCHMARK(checkIncomingTraceState);
BENCHMARK(readIncomingW3CTags);
BENCHMARK(writeMergedW3CTags);
BENCHMARK(writeMergedW3CTagsThreeStrings);
