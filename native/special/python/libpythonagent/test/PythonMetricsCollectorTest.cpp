#include <technology/python/PythonAgentFlags.h>
#include <technology/python/metrics/PythonMetricsCollector.h>

#include <agent/AgentCapability.h>
#include <util/RuntimeConfig.h>

#include <AllocationTestSupport.h>
#include <ForkedChildren.h>
#include <LogTestSupport.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace pythonmetricscollectortest {

namespace tp = technology::python;
namespace tpm = technology::python::metrics;

constexpr std::uint16_t kTechMetrics =
    agent::capabilityBit(agent::AgentCapability::Metrics_TechSpecific);

/// The three kinds behind one interface, so that each test runs for every kind. The pid marks a
/// measurement.
template <typename M, void (tpm::PythonMetricsCollector::*Store)(M),
          std::vector<M> (tpm::PythonMetricsCollector::*Read)()>
struct Kind {
    using Measurement = M;
    static std::uint32_t value(const Measurement& m) { return m.pid; }
    static void store(tpm::PythonMetricsCollector& c, std::uint32_t v)
    {
        Measurement m;
        m.pid = v;
        (c.*Store)(m);
    }
    static std::vector<Measurement> read(tpm::PythonMetricsCollector& c) { return (c.*Read)(); }
};

using Collector = tpm::PythonMetricsCollector;
struct GcKind
    : Kind<tpm::PythonGcMeasurement, &Collector::storeGcMetrics, &Collector::getGcMetrics> {
    static constexpr const char* name = "Gc";
};
struct HeapKind
    : Kind<tpm::PythonHeapMeasurement, &Collector::storeHeapMetrics, &Collector::getHeapMetrics> {
    static constexpr const char* name = "Heap";
};
struct ThreadKind : Kind<tpm::PythonThreadMeasurement, &Collector::storeThreadMetrics,
                         &Collector::getThreadMetrics> {
    static constexpr const char* name = "Thread";
};

template <typename K>
std::string disableSwitchOf()
{
    return std::string("debugPythonDisable") + K::name + "Metrics";
}

template <typename Kind>
std::vector<std::uint32_t> valuesOf(const std::vector<typename Kind::Measurement>& measurements)
{
    std::vector<std::uint32_t> values;
    for (const auto& m : measurements) {
        values.push_back(Kind::value(m));
    }
    return values;
}

std::vector<std::uint32_t> range(std::uint32_t first, std::uint32_t end)
{
    std::vector<std::uint32_t> values;
    for (std::uint32_t v = first; v < end; ++v) {
        values.push_back(v);
    }
    return values;
}

class CollectorRig {
public:
    CollectorRig() : flags(tp::PythonAgentFlags::create(store)) {}

    /// A collector whose rule stores while the kind is not disabled and the capability bit is on.
    std::unique_ptr<tpm::PythonMetricsCollector> make(const std::string& name)
    {
        return std::make_unique<tpm::PythonMetricsCollector>(
            name, &log, flags,
            tpm::makeTimeSeriesV3Predicate(true, [this] { return capabilities.load(); }));
    }

    void set(const char* name, bool value)
    {
        store.setBoolean(name, value, util::RuntimeConfig::PRIORITY_SERVER_RUNTIME_CONFIG, false);
    }

    util::RuntimeConfig store;
    std::shared_ptr<tp::PythonAgentFlags> flags;
    logtest::RecordingLog log{util::Log::LEVEL_FINEST};
    std::atomic<std::uint16_t> capabilities{kTechMetrics};
};

template <typename Kind>
class PythonMetricsCollectorKinds : public ::testing::Test {
};
using Kinds = ::testing::Types<GcKind, HeapKind, ThreadKind>;
TYPED_TEST_SUITE(PythonMetricsCollectorKinds, Kinds);

TYPED_TEST(PythonMetricsCollectorKinds, KeepsTheNewestHundredOldestFirstAndEmptiesOnRead)
{
    CollectorRig rig;
    auto collector = rig.make("VornV2");
    EXPECT_TRUE(TypeParam::read(*collector).empty());

    for (std::uint32_t v = 0; v < 150; ++v) {
        TypeParam::store(*collector, v);
    }
    EXPECT_EQ(valuesOf<TypeParam>(TypeParam::read(*collector)), range(50, 150));
    EXPECT_TRUE(TypeParam::read(*collector).empty());

    // After a read the buffer fills from scratch; a measurement of zeros is kept like any other.
    TypeParam::store(*collector, 0);
    TypeParam::store(*collector, 7);
    EXPECT_EQ(valuesOf<TypeParam>(TypeParam::read(*collector)), (std::vector<std::uint32_t>{0, 7}));
}

TYPED_TEST(PythonMetricsCollectorKinds, TheKindsDisableSwitchRefusesOnlyThatKind)
{
    CollectorRig rig;
    auto collector = rig.make("VornV2");
    rig.set("debugPythonLogMetrics", true);
    rig.set(disableSwitchOf<TypeParam>().c_str(), true);

    GcKind::store(*collector, 1);
    HeapKind::store(*collector, 2);
    ThreadKind::store(*collector, 3);

    const auto expectedOf = [](bool refused, std::uint32_t v) {
        return refused ? std::vector<std::uint32_t>{} : std::vector<std::uint32_t>{v};
    };
    EXPECT_EQ(valuesOf<GcKind>(collector->getGcMetrics()),
              expectedOf(std::is_same_v<TypeParam, GcKind>, 1));
    EXPECT_EQ(valuesOf<HeapKind>(collector->getHeapMetrics()),
              expectedOf(std::is_same_v<TypeParam, HeapKind>, 2));
    EXPECT_EQ(valuesOf<ThreadKind>(collector->getThreadMetrics()),
              expectedOf(std::is_same_v<TypeParam, ThreadKind>, 3));

    const std::vector<std::string> refusals = rig.log.containing(": disabled");
    ASSERT_EQ(refusals.size(), 1U);
    EXPECT_EQ(refusals[0],
              std::string("technology::python::metrics::PythonMetricsCollector::store") +
                  TypeParam::name + "Metrics: disabled");
    EXPECT_TRUE(rig.log.contains(refusals[0], util::Log::LEVEL_DEBUG));

    // Switched back on by the server: the next store is kept.
    rig.set(disableSwitchOf<TypeParam>().c_str(), false);
    TypeParam::store(*collector, 9);
    EXPECT_EQ(valuesOf<TypeParam>(TypeParam::read(*collector)), (std::vector<std::uint32_t>{9}));
}

#ifdef ZQ_TEST_COUNTS_ALLOCATIONS
TYPED_TEST(PythonMetricsCollectorKinds, AReadGivesTheStorageBack)
{
    CollectorRig rig;
    auto collector = rig.make("TimeSeriesV3");
    for (std::uint32_t v = 0; v < 100; ++v) {
        TypeParam::store(*collector, v);
    }
    // A full buffer overwrites in place.
    EXPECT_EQ(allocationtest::countAllocations([&] { TypeParam::store(*collector, 100); }), 0U);
    ASSERT_EQ(TypeParam::read(*collector).size(), 100U);
    // Had the read kept the storage, this store would not allocate.
    EXPECT_GT(allocationtest::countAllocations([&] { TypeParam::store(*collector, 1); }), 0U);
}
#endif

TEST(PythonMetricsCollector, KindsAndCollectorsAreDrainedApart)
{
    CollectorRig rig;
    auto vornV2 = rig.make("VornV2");
    auto timeSeries = rig.make("TimeSeriesV3");
    for (auto* collector : {vornV2.get(), timeSeries.get()}) {
        GcKind::store(*collector, 1);
        HeapKind::store(*collector, 2);
        ThreadKind::store(*collector, 3);
    }

    EXPECT_EQ(valuesOf<GcKind>(vornV2->getGcMetrics()), (std::vector<std::uint32_t>{1}));
    EXPECT_EQ(valuesOf<HeapKind>(vornV2->getHeapMetrics()), (std::vector<std::uint32_t>{2}));
    EXPECT_EQ(valuesOf<GcKind>(timeSeries->getGcMetrics()), (std::vector<std::uint32_t>{1}));
    EXPECT_EQ(valuesOf<ThreadKind>(vornV2->getThreadMetrics()), (std::vector<std::uint32_t>{3}));
    EXPECT_EQ(valuesOf<HeapKind>(timeSeries->getHeapMetrics()), (std::vector<std::uint32_t>{2}));
    EXPECT_EQ(valuesOf<ThreadKind>(timeSeries->getThreadMetrics()),
              (std::vector<std::uint32_t>{3}));
}

TEST(PythonMetricsCollector, WithdrawnCapabilityRefusesNewButHandsOutBufferedMeasurements)
{
    CollectorRig rig;
    auto collector = rig.make("TimeSeriesV3");
    GcKind::store(*collector, 1);
    rig.capabilities = static_cast<std::uint16_t>(0xffff & ~kTechMetrics);
    GcKind::store(*collector, 2);
    HeapKind::store(*collector, 3);
    EXPECT_EQ(valuesOf<GcKind>(collector->getGcMetrics()), (std::vector<std::uint32_t>{1}));
    EXPECT_TRUE(collector->getHeapMetrics().empty());
    // Nothing is logged while debugPythonLogMetrics is off.
    EXPECT_TRUE(rig.log.lines().empty());
}

TEST(PythonMetricsCollector, LogsMeasurementsAndBuffersInTheirTextForm)
{
    CollectorRig rig;
    auto collector = rig.make("VornV2");
    rig.set("debugPythonLogMetrics", true);

    tpm::PythonGcMeasurement gc;
    gc.timePoint = util::IClockProvider::time_point(std::chrono::nanoseconds(1700000000123456789));
    gc.pid = 4242;
    gc.metrics.collectionCount = {10, 2, 1};
    gc.metrics.collectedObjects = {300, 40, 5};
    gc.metrics.uncollectableObjects = {0, 0, 1};
    gc.metrics.collectionTimeMs = {12, 3, 0};
    collector->storeGcMetrics(gc);
    collector->getGcMetrics();
    collector->getHeapMetrics();
    for (std::uint32_t pid : {5, 6}) {
        tpm::PythonThreadMeasurement thread;
        thread.pid = pid;
        thread.metrics.active = pid - 2;
        collector->storeThreadMetrics(thread);
    }
    collector->getThreadMetrics();

    const std::string prefix = "technology::python::metrics::PythonMetricsCollector::";
    const std::string gcText =
        R"({pid: 4242, {"timestamp": "1700000000123456789ns", "metrics": {"collectionCount": )"
        R"([10, 2, 1], "collectedObjects": [300, 40, 5], "uncollectableObjects": [0, 0, 1], )"
        R"("collectionTimeMs": [12, 3, 0]}}})";
    const std::vector<logtest::RecordingLog::Line> expected = {
        {prefix + "storeGcMetrics[VornV2]: " + gcText, util::Log::LEVEL_DEBUG},
        {prefix + "getGcMetrics[VornV2]: [" + gcText + "]", util::Log::LEVEL_DEBUG},
        {prefix + "getHeapMetrics[VornV2]: []", util::Log::LEVEL_DEBUG},
        {prefix + R"(storeThreadMetrics[VornV2]: {pid: 5, {"timestamp": "0ns", "metrics": )"
                  R"({"active": 3}}})",
         util::Log::LEVEL_DEBUG},
        {prefix + R"(storeThreadMetrics[VornV2]: {pid: 6, {"timestamp": "0ns", "metrics": )"
                  R"({"active": 4}}})",
         util::Log::LEVEL_DEBUG},
        {prefix + R"(getThreadMetrics[VornV2]: [{pid: 5, {"timestamp": "0ns", "metrics": )"
                  R"({"active": 3}}}, {pid: 6, {"timestamp": "0ns", "metrics": {"active": 4}}}])",
         util::Log::LEVEL_DEBUG},
    };
    EXPECT_EQ(rig.log.lines(), expected);

    tpm::PythonHeapMeasurement heap;
    heap.pid = 77;
    heap.metrics.allocatedBlocks = 123456789012;
    collector->storeHeapMetrics(heap);
    EXPECT_EQ(rig.log.lines().back().text,
              prefix + R"(storeHeapMetrics[VornV2]: {pid: 77, {"timestamp": "0ns", "metrics": )"
                       R"({"allocatedBlocks": 123456789012}}})");
}

TEST(PythonMetricsCollector, TheStoreRulesOfBothCollectors)
{
    util::RuntimeConfig store;
    const auto flags = tp::PythonAgentFlags::create(store);
    const struct {
        bool hasModule;
        bool vornV2Enabled;
        bool usesProtocol;
        bool disabled;
        std::uint16_t capabilities;
        bool vornV2Stores;
        bool timeSeriesStores;
    } cases[] = {
        {true, true, true, false, kTechMetrics, true, true},
        {true, true, true, false, 0xffff, true, true},
        {false, true, true, false, kTechMetrics, false, true},
        {true, false, true, false, kTechMetrics, false, true},
        {true, true, false, false, kTechMetrics, true, false},
        {true, true, true, true, kTechMetrics, false, false},
        {true, true, true, false, static_cast<std::uint16_t>(0xffff & ~kTechMetrics), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.hasModule << c.vornV2Enabled << c.usesProtocol
                                          << c.disabled << " caps " << c.capabilities);
        store.setBoolean("optionEnableVornV2ModuleNative", c.vornV2Enabled,
                         util::RuntimeConfig::PRIORITY_HIGHEST, false);
        const auto vornV2 = tpm::makeVornV2Predicate([&] { return c.hasModule; },
                                                     flags->optionEnableVornV2ModuleNative,
                                                     [&] { return c.capabilities; });
        const auto timeSeries =
            tpm::makeTimeSeriesV3Predicate(c.usesProtocol, [&] { return c.capabilities; });
        EXPECT_EQ(vornV2(c.disabled), c.vornV2Stores);
        EXPECT_EQ(timeSeries(c.disabled), c.timeSeriesStores);
    }
}

TEST(PythonMetricsCollector, ConcurrentStoresAndReadsKeepEachProducersOrder)
{
    // Four producers, each storing its own increasing numbers, and a reader draining all the
    // time: every measurement read comes from a producer, in that producer's order, only once.
    CollectorRig rig;
    auto collector = rig.make("VornV2");
    constexpr std::uint32_t kProducers = 4;
    constexpr std::uint32_t kPerProducer = 1000;
    std::atomic<bool> producing{true};
    std::vector<std::uint32_t> lastSeen(kProducers, 0);
    std::size_t received = 0;
    bool ordered = true;
    const auto take = [&](const std::vector<tpm::PythonHeapMeasurement>& batch) {
        for (const auto& m : batch) {
            const std::uint32_t producer = m.pid;
            const auto sequence = static_cast<std::uint32_t>(m.metrics.allocatedBlocks);
            ordered = ordered && producer < kProducers && sequence > lastSeen[producer];
            if (producer < kProducers) {
                lastSeen[producer] = sequence;
            }
            ++received;
        }
    };
    std::thread reader([&] {
        while (producing.load()) {
            take(collector->getHeapMetrics());
            collector->getGcMetrics();
        }
    });
    std::vector<std::thread> producers;
    for (std::uint32_t p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (std::uint32_t i = 1; i <= kPerProducer; ++i) {
                tpm::PythonHeapMeasurement m;
                m.pid = p;
                m.metrics.allocatedBlocks = i;
                collector->storeHeapMetrics(m);
                if (i % 16 == 0) {
                    GcKind::store(*collector, i);
                }
            }
        });
    }
    for (auto& t : producers) {
        t.join();
    }
    producing = false;
    reader.join();
    // After the race the buffer is whole: a last store comes out last, behind at most 99 others.
    tpm::PythonHeapMeasurement last;
    last.pid = kProducers;
    collector->storeHeapMetrics(last);
    const auto rest = collector->getHeapMetrics();
    ASSERT_FALSE(rest.empty());
    EXPECT_LE(rest.size(), tpm::PythonMetricsCollector::CAPACITY);
    EXPECT_EQ(rest.back().pid, kProducers);
    take({rest.begin(), rest.end() - 1});

    EXPECT_TRUE(ordered);
    EXPECT_GT(received, 0U);
    EXPECT_LE(received, std::size_t{kProducers} * kPerProducer);
}

TEST(PythonMetricsCollector, AForkWhileOtherThreadsStoreLeavesTheChildAWorkingCollector)
{
    CollectorRig rig;
    auto collector = rig.make("VornV2");
    std::atomic<bool> running{true};
    std::vector<std::thread> storers;
    for (int t = 0; t < 2; ++t) {
        storers.emplace_back([&] {
            std::uint32_t v = 0;
            while (running.load()) {
                HeapKind::store(*collector, ++v);
                collector->getHeapMetrics();
            }
        });
    }
    int failures = 0;
    for (int round = 0; round < 15; ++round) {
        collector->prepareFork();
        const pid_t child = ::fork();
        if (child == 0) {
            collector->afterForkInChild();
            collector->getHeapMetrics();
            GcKind::store(*collector, 42);
            const auto taken = collector->getGcMetrics();
            ::_exit(taken.size() == 1 && GcKind::value(taken[0]) == 42 ? 0 : 3);
        }
        collector->afterForkInParent();
        ASSERT_GT(child, 0);
        if (testsupport::exitCodeOf(child, std::chrono::seconds(20)) != 0) {
            ++failures;
        }
    }
    running = false;
    for (auto& t : storers) {
        t.join();
    }
    EXPECT_EQ(failures, 0);
}

} // namespace pythonmetricscollectortest
