// The root-path gate on the path start, the sampling decision of a path's first node, and the
// adaptive controller: notify per root path, the period statistics, one adaption pass.

#include <CorrelationTestSupport.h>

#include <correlation/RootPathGate.h>
#include <correlation/attachments/AttachmentKindTable.h>
#include <correlation/attachments/WebRequestAttachment.h>
#include <correlation/sampling/Entry.h>
#include <correlation/sampling/FirstNodeSampler.h>
#include <correlation/sampling/RootPathStatistics.h>
#include <correlation/sampling/SamplingController.h>
#include <correlation/sampling/TopXAdaption.h>
#include <correlation/sampling/TopXMap.h>
#include <correlation/subpath/SubPath.h>
#include <correlation/subpath/TraceCaptureReason.h>

#include <correlation/AttachmentValue.h>

#include <util/NoLog.h>
#include <util/RuntimeConfig.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

using namespace correlation;

// One gate shared by all threads, as the tracing core has it.
RootPathGate& sharedGate(std::uint32_t exponent)
{
    static RootPathGate gate;
    static const bool configured = (gate.configure(exponent), true);
    (void)configured;
    return gate;
}

void BM_RootPathGateOff(benchmark::State& state)
{
    RootPathGate gate;
    for (auto _ : state) {
        benchmark::DoNotOptimize(gate.allow());
    }
}
BENCHMARK(BM_RootPathGateOff);

void BM_RootPathGate(benchmark::State& state)
{
    RootPathGate& gate = sharedGate(3);
    std::int64_t allowed = 0;
    for (auto _ : state) {
        allowed += gate.allow() ? 1 : 0;
    }
    state.counters["allowed"] =
        benchmark::Counter(static_cast<double>(allowed), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RootPathGate);
BENCHMARK(BM_RootPathGate)->Threads(4);

void BM_RootPathGateByPathInfo(benchmark::State& state)
{
    RootPathGate& gate = sharedGate(3);
    for (auto _ : state) {
        benchmark::DoNotOptimize(gate.allow(5 << 16));
    }
}
BENCHMARK(BM_RootPathGateByPathInfo);

void BM_EntryShouldSample(benchmark::State& state)
{
    sampling::Entry entry(sampling::SamplingKey{}, 0, sampling::AnalyzerType::None,
                          TraceCaptureReason::ATM, std::nullopt);
    entry.setExponent(3);
    for (auto _ : state) {
        benchmark::DoNotOptimize(entry.shouldSample(-1));
    }
}
BENCHMARK(BM_EntryShouldSample);

// A tracing core on the test collaborators, for what the controller reads of it.
struct BenchCore {
    util::RuntimeConfig config;
    util::NoLog log;
    correlationtest::CorrelationCollaborators collaborators;
    std::unique_ptr<Correlation> core = collaborators.build(config, CorrelationStartupConfig{}, log);
};

// Notifies the controller of root paths over 64 keys and asks each path's entry.
void notifyLoop(benchmark::State& state, Correlation& core,
                sampling::SamplingController& controller, std::uint64_t hash)
{
    for (auto _ : state) {
        sampling::SamplingKey key;
        key.hash = (hash++ & 63) + 1;
        const sampling::NotifyResult result =
            controller.notify(core, key, sampling::AnalyzerType::MethodOnly, nullptr);
        benchmark::DoNotOptimize(result.entry->shouldSample(-1));
    }
}

// One root path's adaptive decision: notify the controller and ask its entry.
void BM_ControllerNotify(benchmark::State& state)
{
    BenchCore bench;
    sampling::SamplingController controller(std::make_shared<sampling::SamplingControllerKey>(1));
    notifyLoop(state, *bench.core, controller, 0);
}
BENCHMARK(BM_ControllerNotify);

// The same from several threads on one controller: the spin locks of the counters, the
// statistics and the result set are shared.
void BM_ControllerNotifyShared(benchmark::State& state)
{
    static BenchCore bench;
    static sampling::SamplingController controller(
        std::make_shared<sampling::SamplingControllerKey>(1));
    notifyLoop(state, *bench.core, controller, static_cast<std::uint64_t>(state.thread_index()) * 7);
}
BENCHMARK(BM_ControllerNotifyShared)->Threads(4);

// The analysis of a root path's first node with a staged web request: the request's URL key
// (path normalised, no rules) and the controller's entry for it. Arg 1 stages a messaging
// attachment before the request, which the analyzer passes over.
void BM_FirstNodeWebRequest(benchmark::State& state)
{
    BenchCore bench;
    Correlation& core = *bench.core;
    sampling::SamplingController controller(std::make_shared<sampling::SamplingControllerKey>(1));
    SubPathUniquePtr path = core.allocateSubPath();
    path->setTagId(core.nextTagId());
    path->start(core, SubPath::Type::PATH, {});
    if (state.range(0) == 1) {
        path->setNextEventAttachment(core.allocateAttachment(attachmenttype::MESSAGING_SERVER),
                                     attachmenttype::MESSAGING_SERVER, false);
    }
    std::shared_ptr<Attachment> request = core.allocateAttachment(attachmenttype::WEB_REQUEST);
    request->setField(core, WebRequestAttachment::URI,
                      AttachmentValue::string(util::HashableString("/shop/orders/123456/items")));
    request->setField(core, WebRequestAttachment::REQUEST_METHOD,
                      AttachmentValue::string(util::HashableString("GET")));
    path->setNextEventAttachment(request, attachmenttype::WEB_REQUEST, false);
    for (auto _ : state) {
        const sampling::NotifyResult result =
            sampling::FirstNodeSampler::analyzeFirstNode(core, *path, 77, controller);
        benchmark::DoNotOptimize(result.entry->shouldSample(-1));
    }
}
BENCHMARK(BM_FirstNodeWebRequest)->Arg(0)->Arg(1);

// A key the period has not seen yet: its record (with the name's copy) is made outside the
// statistics' lock. The statistics are emptied before the key limit is reached.
void BM_StatisticsNewKey(benchmark::State& state)
{
    sampling::RootPathStatistics statistics;
    std::uint64_t hash = 0;
    for (auto _ : state) {
        if ((hash % 1999) == 0) {
            state.PauseTiming();
            benchmark::DoNotOptimize(statistics.takeAndReset());
            state.ResumeTiming();
        }
        sampling::SamplingKey key;
        key.hash = ++hash;
        statistics.add(key, sampling::AnalyzerType::WebRequest, "/some/url/path", 2000);
    }
}
BENCHMARK(BM_StatisticsNewKey);

// One period's Top-X computation at the largest key count: 25 URL-rule, 25 RPC-rule and 100
// keys of each of the 12 analyzer types, counts falling with the rank. Arg 0: the adaption
// of reduction rules, 1: the other one.
void BM_TopXAdaptionAtMaxKeys(benchmark::State& state)
{
    BenchCore bench;
    Correlation& core = *bench.core;
    std::vector<sampling::RootPathStatistics::Record> records;
    std::uint64_t total = 0;
    std::uint64_t hash = 1;
    const auto add = [&](sampling::AnalyzerType type, std::uint8_t ruleKind, std::uint64_t rank) {
        sampling::RootPathStatistics::Record record;
        record.key.hash = hash++;
        record.key.ruleKind = ruleKind;
        record.key.factor = ruleKind == sampling::SamplingKey::NONE ? 0 : -1;
        record.count = 600000 / rank;
        record.analyzerType = type;
        total += record.count;
        records.push_back(std::move(record));
    };
    for (std::uint64_t rank = 1; rank <= 25; ++rank) {
        add(sampling::AnalyzerType::WebRequest, sampling::SamplingKey::URL_RULE, rank);
        add(sampling::AnalyzerType::RemoteCall, sampling::SamplingKey::RPC_RULE, rank);
    }
    for (std::uint8_t type = 0; type < 12; ++type) {
        for (std::uint64_t rank = 1; rank <= 110; ++rank) {
            add(static_cast<sampling::AnalyzerType>(type), sampling::SamplingKey::NONE, rank);
        }
    }
    std::stable_sort(records.begin(), records.end(),
                     [](const auto& a, const auto& b) { return a.count > b.count; });
    sampling::SamplingSettings settings;
    settings.enableFixedReductionRuleBasedSampling = state.range(0) == 0;
    std::uint64_t estimate = 0;
    std::size_t entries = 0;
    for (auto _ : state) {
        sampling::TopXMap map = sampling::buildTopXMap(core, records, 100, settings);
        map.assignInitialExponents(total, 5, 100, 1000);
        if (settings.enableFixedReductionRuleBasedSampling) {
            sampling::TopXAdaption adaption(map, 0, 1000, "bench");
            estimate = adaption.adapt(1000);
        } else {
            sampling::TopXsortedVector adaption(map, 0, 1000, "bench", nullptr);
            estimate = adaption.adapt(core, 1000);
        }
        entries = map.entries.size();
        benchmark::DoNotOptimize(estimate);
    }
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["estimate"] = static_cast<double>(estimate);
}
BENCHMARK(BM_TopXAdaptionAtMaxKeys)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace
