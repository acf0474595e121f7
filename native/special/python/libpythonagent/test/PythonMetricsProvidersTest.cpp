#include <technology/python/PythonAgentFlags.h>
#include <technology/python/metrics/PythonMetricsCollector.h>
#include <technology/python/metrics/PythonMetricsProviders.h>

#include <agent/vornv2/Interval.h>
#include <osapi/Info.h>
#include <util/RuntimeConfig.h>

#include <AgentDouble.h>
#include <LogTestSupport.h>
#include <PythonMeasurementTestSupport.h>
#include <VornV2LineReader.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pythonmetricsproviderstest {

namespace tp = technology::python;
namespace tpm = technology::python::metrics;

using pythonmeasurementtest::measurementOf;
using vornv2test::ReadLine;
using vornv2test::ReadValue;

/// The "VornV2" collector of an agent double, storing every kind, and the three providers over it.
struct ProviderRig {
    ProviderRig()
    {
        // The providers take the agent's log and runtime configuration when they are made.
        agent.log = &log;
        agent.runtime = &store;
        gc = tpm::createPythonGcMetricsProvider(&agent, flags, collector);
        thread = tpm::createPythonThreadMetricsProvider(&agent, flags, collector);
        heap = tpm::createPythonHeapMetricsProvider(&agent, flags, collector);
    }

    void set(const char* name, bool value)
    {
        store.setBoolean(name, value, util::RuntimeConfig::PRIORITY_SERVER_RUNTIME_CONFIG, false);
    }

    void storeGc(std::uint32_t pid, std::int64_t nanos, const tpm::PythonGcMetrics& gc)
    {
        collector.storeGcMetrics(measurementOf<tpm::PythonGcMeasurement>(pid, nanos, gc));
    }
    void storeHeap(std::uint32_t pid, std::int64_t nanos, std::uint64_t blocks)
    {
        collector.storeHeapMetrics(
            measurementOf<tpm::PythonHeapMeasurement>(pid, nanos, tpm::PythonHeapMetrics{blocks}));
    }
    void storeThreads(std::uint32_t pid, std::int64_t nanos, std::uint32_t active)
    {
        collector.storeThreadMetrics(measurementOf<tpm::PythonThreadMeasurement>(
            pid, nanos, tpm::PythonThreadMetrics{active}));
    }

    /// addPayloads, which must succeed.
    void sample(agent::vornv2::Provider& provider)
    {
        const util::Result result = provider.addPayloads(interval, osInfo);
        EXPECT_TRUE(result.isSuccess()) << result.toString();
    }

    static std::vector<ReadLine> parse(const std::string& text)
    {
        vornv2test::LineReader reader;
        auto lines = reader.read(text);
        EXPECT_TRUE(lines.has_value()) << reader.error() << "\n" << text;
        return lines.value_or(std::vector<ReadLine>{});
    }
    static std::vector<ReadLine> metricLines(const agent::vornv2::Provider& provider)
    {
        std::string text;
        provider.composeMetrics(std::back_inserter(text));
        return parse(text);
    }
    static std::vector<ReadLine> metadataLines(const agent::vornv2::Provider& provider)
    {
        std::string text;
        provider.composeMetadata(std::back_inserter(text));
        return parse(text);
    }

    util::RuntimeConfig store;
    std::shared_ptr<tp::PythonAgentFlags> flags = tp::PythonAgentFlags::create(store);
    logtest::RecordingLog log{util::Log::LEVEL_FINEST};
    agentdouble::AgentDouble agent;
    tpm::PythonMetricsCollector collector{"VornV2", &log, flags,
                                          [](bool disabled) { return !disabled; }};
    agent::vornv2::Interval interval;
    osapi::Info osInfo;
    std::unique_ptr<agent::vornv2::Provider> gc;
    std::unique_ptr<agent::vornv2::Provider> thread;
    std::unique_ptr<agent::vornv2::Provider> heap;
};

ReadValue bare(std::string text)
{
    return ReadValue{ReadValue::Kind::bare, std::move(text), {}};
}
ReadValue quoted(std::string text)
{
    return ReadValue{ReadValue::Kind::quoted, std::move(text), {}};
}

/// The line of the key whose dimensions are exactly these, or null.
const ReadLine* lineOf(const std::vector<ReadLine>& lines, const std::string& key,
                       const std::vector<std::pair<std::string, ReadValue>>& dimensions)
{
    for (const ReadLine& line : lines) {
        if (line.kind != '#' && line.key == key && line.dimensions == dimensions) {
            return &line;
        }
    }
    return nullptr;
}

std::vector<std::pair<std::string, ReadValue>> pidOnly(std::int64_t pid)
{
    return {{"process.pid", bare(std::to_string(pid))}};
}
std::vector<std::pair<std::string, ReadValue>> pidAndGeneration(std::int64_t pid, int generation)
{
    return {{"process.pid", bare(std::to_string(pid))},
            {"python.gc.generation", quoted("gen" + std::to_string(generation))}};
}

TEST(PythonMetricsProviders, NamesRealmsKeysDimensionsUnitsAndDisplayNamesAsTabled)
{
    ProviderRig rig;
    // Every counter distinct, so that each value shows the field and generation it came from.
    tpm::PythonGcMetrics gc;
    gc.collectionCount = {1, 2, 3};
    gc.collectedObjects = {4, 5, 6};
    gc.uncollectableObjects = {7, 8, 9};
    gc.collectionTimeMs = {10, 11, 12};
    rig.storeGc(4711, 5'000'000'000, gc);
    rig.storeHeap(4711, 5'000'000'000, 13);
    rig.storeThreads(4711, 5'000'000'000, 14);

    struct Row {
        agent::vornv2::Provider* provider;
        const char* name;
        const char* key;
        std::optional<int> generation;
        const char* value;
        const char* displayName;
        const char* unit;
    };
    const std::vector<Row> rows = {
        {rig.gc.get(), "technology::python::metrics::PythonGcMetricsProvider",
         "zq.runtime.python.gc.collection_count", 0, "1", "Python GC collections number", ""},
        {rig.gc.get(), "", "zq.runtime.python.gc.collection_count", 1, "2", "", ""},
        {rig.gc.get(), "", "zq.runtime.python.gc.collection_count", 2, "3", "", ""},
        {rig.gc.get(), "", "zq.runtime.python.gc.collected_objects", 0, "4",
         "Python GC collected items", ""},
        {rig.gc.get(), "", "zq.runtime.python.gc.collected_objects", 1, "5", "", ""},
        {rig.gc.get(), "", "zq.runtime.python.gc.collected_objects", 2, "6", "", ""},
        {rig.gc.get(), "", "zq.runtime.python.gc.uncollectable_objects", 0, "7",
         "Python GC uncollectable items", ""},
        {rig.gc.get(), "", "zq.runtime.python.gc.uncollectable_objects", 1, "8", "", ""},
        {rig.gc.get(), "", "zq.runtime.python.gc.uncollectable_objects", 2, "9", "", ""},
        // The collection time goes out exactly as reported, labelled in microseconds.
        {rig.gc.get(), "", "zq.runtime.python.gc.collection_time", 0, "10", "Python GC time", "us"},
        {rig.gc.get(), "", "zq.runtime.python.gc.collection_time", 1, "11", "", ""},
        {rig.gc.get(), "", "zq.runtime.python.gc.collection_time", 2, "12", "", ""},
        {rig.heap.get(), "technology::python::metrics::PythonHeapMetricsProvider",
         "zq.runtime.python.heap.allocated_blocks", std::nullopt, "13",
         "Number of memory blocks allocated by Python", ""},
        {rig.thread.get(), "technology::python::metrics::PythonThreadMetricsProvider",
         "zq.runtime.python.threads", std::nullopt, "14", "Number of active Python threads", ""},
    };

    std::vector<std::pair<agent::vornv2::Provider*, std::vector<ReadLine>>> metrics;
    std::vector<std::pair<agent::vornv2::Provider*, std::vector<ReadLine>>> metadata;
    for (agent::vornv2::Provider* provider : {rig.gc.get(), rig.heap.get(), rig.thread.get()}) {
        EXPECT_EQ(::resourceattributes::Realm::Technology, provider->realm());
        rig.sample(*provider);
        metrics.emplace_back(provider, ProviderRig::metricLines(*provider));
        metadata.emplace_back(provider, ProviderRig::metadataLines(*provider));
    }
    const auto linesOf = [](const auto& all, agent::vornv2::Provider* provider) {
        for (const auto& [p, lines] : all) {
            if (p == provider) {
                return lines;
            }
        }
        return std::vector<ReadLine>{};
    };

    std::vector<std::string> metadataKeys[3];
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.key) + " gen " + std::to_string(row.generation.value_or(-1)));
        if (*row.name != '\0') {
            EXPECT_EQ(row.name, row.provider->name());
        }
        const auto dimensions =
            row.generation ? pidAndGeneration(4711, *row.generation) : pidOnly(4711);
        const std::vector<ReadLine> lines = linesOf(metrics, row.provider);
        const ReadLine* line = lineOf(lines, row.key, dimensions);
        ASSERT_NE(nullptr, line);
        EXPECT_EQ(std::string("gauge,") + row.value + " 5000", line->payload);
        if (*row.displayName == '\0') {
            continue;
        }
        const std::string expectedMetadata = std::string("gauge zq.meta.displayName=\"") +
                                             row.displayName + "\",zq.meta.unit=\"" + row.unit +
                                             "\"";
        bool found = false;
        for (const ReadLine& meta : linesOf(metadata, row.provider)) {
            if (meta.key == row.key) {
                EXPECT_EQ(expectedMetadata, meta.payload);
                found = true;
            }
        }
        EXPECT_TRUE(found);
    }
    // One line per series and one metadata line per metric, nothing besides, metrics in
    // table order.
    EXPECT_EQ(12U, linesOf(metrics, rig.gc.get()).size());
    const std::vector<ReadLine> gcMetadata = linesOf(metadata, rig.gc.get());
    ASSERT_EQ(4U, gcMetadata.size());
    EXPECT_EQ("zq.runtime.python.gc.collection_count", gcMetadata[0].key);
    EXPECT_EQ("zq.runtime.python.gc.collected_objects", gcMetadata[1].key);
    EXPECT_EQ("zq.runtime.python.gc.uncollectable_objects", gcMetadata[2].key);
    EXPECT_EQ("zq.runtime.python.gc.collection_time", gcMetadata[3].key);
    EXPECT_EQ(1U, linesOf(metadata, rig.heap.get()).size());
    EXPECT_EQ(1U, linesOf(metadata, rig.thread.get()).size());
}

TEST(PythonMetricsProviders, ZeroCountersAreSkippedExceptTheThreadCount)
{
    ProviderRig rig;
    rig.set("debugPythonLogMetrics", true);
    tpm::PythonGcMetrics allZero;
    tpm::PythonGcMetrics someZero;
    someZero.collectionCount = {5, 0, 2};
    rig.storeGc(1, 1'000'000, allZero);
    rig.storeGc(4711, 2'000'000, someZero);
    rig.storeHeap(1, 1'000'000, 0);
    rig.storeThreads(1, 1'000'000, 0);
    for (agent::vornv2::Provider* provider : {rig.gc.get(), rig.heap.get(), rig.thread.get()}) {
        rig.sample(*provider);
    }

    const std::vector<ReadLine> gcLines = ProviderRig::metricLines(*rig.gc);
    ASSERT_EQ(2U, gcLines.size());
    const std::string count = "zq.runtime.python.gc.collection_count";
    ASSERT_NE(nullptr, lineOf(gcLines, count, pidAndGeneration(4711, 0)));
    EXPECT_EQ("gauge,5 2", lineOf(gcLines, count, pidAndGeneration(4711, 0))->payload);
    EXPECT_EQ(nullptr, lineOf(gcLines, count, pidAndGeneration(4711, 1)));
    ASSERT_NE(nullptr, lineOf(gcLines, count, pidAndGeneration(4711, 2)));
    // The all-zero measurement was taken and logged as booked, but made no series.
    const auto& gcProvider = static_cast<const tpm::PythonGcMetricsProvider&>(*rig.gc);
    EXPECT_EQ(2U, gcProvider.collectionCount().seriesCount());
    EXPECT_EQ(0U, gcProvider.collectedObjects().seriesCount());
    EXPECT_EQ(2U,
              rig.log.containing("PythonGcMetricsProvider::addPayloads: Booking metric").size());
    EXPECT_TRUE(rig.log.contains(
        "technology::python::metrics::PythonGcMetricsProvider::addPayloads: Writing 2 metrics",
        util::Log::LEVEL_DEBUG));

    EXPECT_TRUE(ProviderRig::metricLines(*rig.heap).empty());
    const std::vector<ReadLine> threadLines = ProviderRig::metricLines(*rig.thread);
    ASSERT_EQ(1U, threadLines.size());
    EXPECT_EQ("gauge,0 1", threadLines[0].payload);
}

TEST(PythonMetricsProviders, AnEmptyCollectorBooksNothingAndSaysSoOnlyWhileLogging)
{
    ProviderRig rig;
    rig.sample(*rig.heap);
    EXPECT_TRUE(rig.log.containing("No metrics collected").empty());

    rig.set("debugPythonLogMetrics", true);
    for (agent::vornv2::Provider* provider : {rig.gc.get(), rig.heap.get(), rig.thread.get()}) {
        rig.sample(*provider);
        EXPECT_TRUE(ProviderRig::metricLines(*provider).empty());
        EXPECT_TRUE(
            rig.log.contains(std::string(provider->name()) + "::addPayloads: No metrics collected",
                             util::Log::LEVEL_DEBUG));
    }
}

TEST(PythonMetricsProviders, SeriesPerProcessOutliveTheProcessWithoutLines)
{
    ProviderRig rig;
    const auto& threads = static_cast<const tpm::PythonThreadMetricsProvider&>(*rig.thread);
    rig.storeThreads(100, 1'000'000, 3);
    rig.storeThreads(100, 2'000'000, 4);
    rig.storeThreads(200, 1'000'000, 5);
    rig.sample(*rig.thread);
    EXPECT_EQ(2U, threads.threads().seriesCount());
    // Two measurements of one process in one interval: two payloads of one series.
    ASSERT_NE(nullptr, threads.threads().find({100}));
    EXPECT_EQ(2U, threads.threads().find({100})->gaugeEntries().size());
    EXPECT_EQ(2U, ProviderRig::metricLines(*rig.thread).size());

    // The module clears after every report; process 200 has ended.
    rig.thread->clearPayloads();
    rig.storeThreads(100, 3'000'000, 6);
    rig.sample(*rig.thread);
    const std::vector<ReadLine> lines = ProviderRig::metricLines(*rig.thread);
    ASSERT_EQ(1U, lines.size());
    EXPECT_EQ(pidOnly(100), lines[0].dimensions);
    EXPECT_EQ(2U, threads.threads().seriesCount());
    EXPECT_TRUE(threads.threads().find({200})->gaugeEntries().empty());

    // A measurement is consumed by the call that drained it.
    rig.thread->clearPayloads();
    rig.sample(*rig.thread);
    EXPECT_TRUE(ProviderRig::metricLines(*rig.thread).empty());
}

} // namespace pythonmetricsproviderstest
