/*
 * Checks how garbage collection, heap and thread measurements from several Python processes become
 * booked time series. Most tests put measurements into a collector, then run a sampling cycle: the
 * module drains the collector, merges the values per process and books sums into series that a
 * dispatcher double keeps for inspection. Three times run side by side: the one a measurement
 * carries, the steady clock that ages processes out, and the dispatcher time that must advance for
 * a cycle to count. GC values are cumulative, so their total keeps processes that are gone, while
 * heap and thread gauges cover active processes. The last test drives the GC aggregator directly,
 * without module or collector.
 */
#include <technology/python/PythonAgentFlags.h>
#include <technology/python/metrics/PythonMetricsCollector.h>
#include <technology/python/metrics/PythonTimeseriesModule.h>

#include <agent/TimeseriesId.h>
#include <agent/metrics/IMetricsDispatcher.h>
#include <agent/metrics/TimeSeriesObject.h>
#include <osmetrics/Aggregator.h>
#include <osmetrics/Logging.h>
#include <util/RuntimeConfig.h>

#include <AgentDouble.h>
#include <ForkedChildren.h>
#include <LogTestSupport.h>
#include <ManualOsClock.h>
#include <PythonMeasurementTestSupport.h>
#include <WaitUntil.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace pythontimeseriesmoduletest {

namespace tp = technology::python;
namespace tpm = technology::python::metrics;
using agent::metrics::TimeSeriesObject;
using agent::metrics::TimeSeriesObjectHandle;
using pythonmeasurementtest::measurementOf;
using namespace std::chrono_literals;

/// Captures what the module asks of its dispatcher; the test runs the sampling calls.
class DispatcherDouble final : public agent::metrics::IMetricsDispatcher {
public:
    // Holds the clock by reference, so the clock has to outlive the double.
    explicit DispatcherDouble(const testsupport::ManualOsClock& clock) : m_clock(clock) {}

    const std::string& getName() const override { return m_name; }
    void setDebugProperty(const util::RuntimeBooleanProperty* property) override
    {
        // Keeps the pointer, not the current value, so a test can change the flag later and read
        // the new state through it.
        debugProperty = property;
    }
    void init(const agent::metrics::MetricsDispatcherOptions& /*options*/,
              agent::IAgentModule* agent) override
    {
        // Set by this init overload alone; the longer one below leaves it null, so the pointer
        // also shows which overload the module used.
        initAgent = agent;
    }
    void init(const agent::metrics::MetricsDispatcherOptions& /*options*/,
              util::RuntimeConfig& /*runtimeConfig*/, util::Log* /*log*/,
              agent::metrics::MeasuringClock& /*measuringClock*/,
              util::IClockProvider& /*clusterClock*/,
              agent::communication::PeriodicMessageCenter& /*center*/,
              std::uint64_t /*osiEntityId*/, std::uint64_t /*pgiId*/) override
    {
    }
    // No timer runs on these intervals: a sampling call happens when a test calls sample().
    std::uint64_t getSamplingInterval() const override { return 10000; }
    std::uint64_t getSendingInterval() const override { return 60000; }
    void startSampling(const MeasureFnPtr& measure) override { m_measure = measure; }
    TimeSeriesObjectHandle addTimeSeries(const TimeSeriesObject::Options& options) override
    {
        // Series are stored in the order they are requested, which lets a test compare them by
        // index. The shared handle keeps each one readable after the module has booked into it.
        series.push_back(std::make_shared<TimeSeriesObject>(options, nullptr));
        return series.back();
    }
    void removeTimeSeries(const TimeSeriesObjectHandle& /*handle*/) override {}
    osapi::IClock::time_point now() const override { return m_clock.now(); }

    bool started() const { return static_cast<bool>(m_measure); }
    /// One sampling call at the dispatcher's time t.
    void sample(std::int64_t t)
    {
        // Calls what startSampling stored, so the module must have been initialised first. The
        // time is the caller's t and not m_clock, so a test can repeat a time or move it on.
        m_measure(*this, osapi::IClock::time_point(osapi::IClock::duration(t)));
    }

    const util::RuntimeBooleanProperty* debugProperty = nullptr;
    agent::IAgentModule* initAgent = nullptr;
    std::vector<TimeSeriesObjectHandle> series;

private:
    const testsupport::ManualOsClock& m_clock;
    std::string m_name = "double";
    MeasureFnPtr m_measure;
};

/// The module with the dispatcher double in place of its dispatcher.
class ModuleUnderTest final : public tpm::PythonTimeseriesModule {
public:
    ModuleUnderTest(util::Log* log, const std::shared_ptr<tp::PythonAgentFlags>& flags,
                    tpm::PythonMetricsCollector* collector, Duration agingPeriod,
                    const testsupport::ManualOsClock& steady,
                    const testsupport::ManualOsClock& dispatcherClock)
        : PythonTimeseriesModule(log, flags, collector, agingPeriod, &steady),
          m_dispatcherClock(dispatcherClock)
    {
    }
    // A virtual call made while the base constructor runs would not reach this override, so
    // m_dispatcherClock is bound by the time it is used here.
    std::unique_ptr<agent::metrics::IMetricsDispatcher> createMetricsDispatcher() override
    {
        return std::make_unique<DispatcherDouble>(m_dispatcherClock);
    }
    DispatcherDouble& dispatcher()
    {
        // The unchecked cast relies on createMetricsDispatcher above, which makes nothing but a
        // DispatcherDouble. Call it after init.
        return static_cast<DispatcherDouble&>(*getMetricsDispatcher());
    }

private:
    const testsupport::ManualOsClock& m_dispatcherClock;
};

constexpr std::uint64_t PGI = 0x1234'5678'9abcULL;
// Nanoseconds in one second. Test times are plain nanosecond counts, so 5 * SECOND is
// 5'000'000'000.
constexpr std::int64_t SECOND = 1'000'000'000;

// Wires a module to a real collector and real flags, with doubles for agent, log, clocks and
// dispatcher. Every test builds its own rig, so no process or total carries over from one test to
// the next.
struct ModuleRig {
    explicit ModuleRig(std::chrono::nanoseconds agingPeriod = 10s)
    {
        // The agent must be filled in before init, which reads from it: the process group id, for
        // one, ends up in the options of the series.
        agent.log = &log;
        agent.runtime = &store;
        agent.processGroupInstanceId = PGI;
        module = std::make_unique<ModuleUnderTest>(&log, flags, &collector, agingPeriod, steady,
                                                   dispatcherClock);
        module->init(&agent);
    }

    void set(const char* name, bool value)
    {
        store.setBoolean(name, value, util::RuntimeConfig::PRIORITY_SERVER_RUNTIME_CONFIG, false);
    }
    void gc(std::uint32_t pid, std::int64_t nanos, std::uint64_t marker)
    {
        // Each field and generation carries the marker times its position, so that a sum shows
        // which measurements it holds and a booked value which field it came from.
        tpm::PythonGcMetrics gc;
        // Positions run from 1 to 12 across the three generations. With marker 10, generation 1
        // gets 50, 60, 70 and 80 for its four fields.
        for (std::uint64_t g = 0; g < 3; ++g) {
            gc.collectionCount[g] = marker * (4 * g + 1);
            gc.collectedObjects[g] = marker * (4 * g + 2);
            gc.uncollectableObjects[g] = marker * (4 * g + 3);
            gc.collectionTimeMs[g] = marker * (4 * g + 4);
        }
        collector.storeGcMetrics(measurementOf<tpm::PythonGcMeasurement>(pid, nanos, gc));
    }
    void heap(std::uint32_t pid, std::int64_t nanos, std::uint64_t blocks)
    {
        collector.storeHeapMetrics(
            measurementOf<tpm::PythonHeapMeasurement>(pid, nanos, tpm::PythonHeapMetrics{blocks}));
    }
    void threads(std::uint32_t pid, std::int64_t nanos, std::uint32_t active)
    {
        collector.storeThreadMetrics(measurementOf<tpm::PythonThreadMeasurement>(
            pid, nanos, tpm::PythonThreadMetrics{active}));
    }
    /// All three kinds of one process: marker for GC, marker for heap blocks and threads.
    void all(std::uint32_t pid, std::int64_t nanos, std::uint32_t marker)
    {
        gc(pid, nanos, marker);
        heap(pid, nanos, marker);
        threads(pid, nanos, marker);
    }
    /// One sampling call; the aggregators' clock reads steadyNanos.
    void cycle(std::int64_t steadyNanos)
    {
        // The steady clock is set before the sampling call because the aggregators read it during
        // that call to decide which processes are overdue.
        steady.set(steadyNanos);
        // Moves on by one second per cycle whatever steadyNanos is, since the module skips a cycle
        // whose dispatcher time has not advanced.
        dispatcherTime += SECOND;
        module->dispatcher().sample(dispatcherTime);
    }

    DispatcherDouble& dispatcher() { return module->dispatcher(); }
    const TimeSeriesObject& gcSeries(std::size_t generation, std::size_t field)
    {
        // The module's own list is ordered generation first, four fields each: generation 1, field
        // 2 is index 6. The dispatcher's list is ordered field first, so the same index there can
        // mean another series.
        return *module->gcTimeseries()[generation * 4 + field];
    }
    const TimeSeriesObject& heapSeries() { return *module->heapTimeseries(); }
    const TimeSeriesObject& threadSeries() { return *module->threadTimeseries(); }

    // Declaration order matters from here on: flags are created from store, the collector takes
    // log and flags, and module comes last so that it is destroyed before the collector, log and
    // clocks it was given pointers or references to.
    util::RuntimeConfig store;
    std::shared_ptr<tp::PythonAgentFlags> flags = tp::PythonAgentFlags::create(store);
    logtest::RecordingLog log{util::Log::LEVEL_FINEST};
    agentdouble::AgentDouble agent;
    tpm::PythonMetricsCollector collector{"TimeSeriesV3", &log, flags,
                                          [](bool disabled) { return !disabled; }};
    testsupport::ManualOsClock steady{100 * SECOND};
    testsupport::ManualOsClock dispatcherClock{1000 * SECOND};
    // Starts at the value of dispatcherClock, which is what the module reads during init. The
    // first cycle therefore samples at 1001 s, and a sample at the untouched value counts as no
    // progress.
    std::int64_t dispatcherTime = 1000 * SECOND;
    std::unique_ptr<ModuleUnderTest> module;
};

TEST(PythonTimeseriesModule, InitCreatesTheFourteenTimeseriesWithTheirStatistics)
{
    ModuleRig rig;
    DispatcherDouble& dispatcher = rig.dispatcher();
    EXPECT_EQ(&rig.agent, dispatcher.initAgent);
    EXPECT_TRUE(dispatcher.started());
    ASSERT_NE(nullptr, dispatcher.debugProperty);
    // The property is a live view of the flag: it reads false, then true once the store changes,
    // with no second init.
    EXPECT_FALSE(dispatcher.debugProperty->get());
    rig.store.setBoolean("debugPythonLogMetrics", true,
                         util::RuntimeConfig::PRIORITY_SERVER_RUNTIME_CONFIG, false);
    EXPECT_TRUE(dispatcher.debugProperty->get());

    using agent::TimeseriesId;
    // Pairs of series id and aggregation type, in the order the module must request them: three
    // generations per GC field, then heap blocks, then threads.
    const std::vector<std::pair<std::int64_t, std::int32_t>> expected = {
        {TimeseriesId::PYTHON_GC_COLLECTION_GEN0, 2},
        {TimeseriesId::PYTHON_GC_COLLECTION_GEN1, 2},
        {TimeseriesId::PYTHON_GC_COLLECTION_GEN2, 2},
        {TimeseriesId::PYTHON_GC_COLLECTED_GEN0, 4},
        {TimeseriesId::PYTHON_GC_COLLECTED_GEN1, 4},
        {TimeseriesId::PYTHON_GC_COLLECTED_GEN2, 4},
        {TimeseriesId::PYTHON_GC_UNCOLLECTABLE_GEN0, 4},
        {TimeseriesId::PYTHON_GC_UNCOLLECTABLE_GEN1, 4},
        {TimeseriesId::PYTHON_GC_UNCOLLECTABLE_GEN2, 4},
        {TimeseriesId::PYTHON_GC_COLLECTION_TIME_GEN0, 1},
        {TimeseriesId::PYTHON_GC_COLLECTION_TIME_GEN1, 1},
        {TimeseriesId::PYTHON_GC_COLLECTION_TIME_GEN2, 1},
        {TimeseriesId::PYTHON_HEAP_ALLOCATED_BLOCKS, 4},
        {TimeseriesId::PYTHON_ACTIVE_THREADS, 1},
    };
    // Has to stop the test on a mismatch, because the loop below indexes dispatcher.series by the
    // expected size.
    ASSERT_EQ(expected.size(), dispatcher.series.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const TimeSeriesObject::Options& options = dispatcher.series[i]->getOptions();
        // Pins the numbers themselves, from 199001 for the first entry to 199014 for the last. A
        // renumbered constant fails here even though the next check would still pass.
        EXPECT_EQ(199001 + static_cast<std::int64_t>(i), options.timeseriesId);
        EXPECT_EQ(expected[i].first, options.timeseriesId);
        EXPECT_EQ(expected[i].second, options.aggregationType);
        EXPECT_EQ(PGI, options.monitoredEntityId);
        EXPECT_EQ(1, options.reportingPeriods);
        EXPECT_TRUE(options.name.empty());
        EXPECT_TRUE(options.dimensions.empty());
    }
}

TEST(PythonTimeseriesModule, OneCycleBooksEachKindAtTheLatestMeasurementTime)
{
    // The two processes report at 5 s and 6 s, and the sum is booked at the later time, 6 s.
    // Markers 1 and 10 add up to 11 only if both are included.
    ModuleRig rig;
    rig.all(7, 5 * SECOND, 1);
    rig.all(8, 6 * SECOND, 10);
    rig.cycle(200 * SECOND);

    // GC: booked generation by generation from the total; each value is marker sum 11 times
    // the field's position.
    for (std::size_t g = 0; g < 3; ++g) {
        for (std::size_t f = 0; f < 4; ++f) {
            SCOPED_TRACE("generation " + std::to_string(g) + " field " + std::to_string(f));
            const TimeSeriesObject& series = rig.gcSeries(g, f);
            // One cycle books one sample per series, not one per process, so the count is 1 and
            // minimum, maximum and value agree. For generation 1, field 2 the value is 11 * 7 =
            // 77.
            EXPECT_EQ(1U, series.getAggregate().count);
            EXPECT_EQ(6 * SECOND, series.getLastSample().time.time_since_epoch().count());
            EXPECT_DOUBLE_EQ(11.0 * static_cast<double>(4 * g + f + 1),
                             series.getLastSample().value);
            EXPECT_DOUBLE_EQ(series.getLastSample().value, series.getLastSample().min);
            EXPECT_DOUBLE_EQ(series.getLastSample().value, series.getLastSample().max);
        }
    }
    EXPECT_DOUBLE_EQ(11.0, rig.heapSeries().getLastSample().value);
    EXPECT_DOUBLE_EQ(11.0, rig.threadSeries().getLastSample().value);
    EXPECT_EQ(6 * SECOND, rig.threadSeries().getLastSample().time.time_since_epoch().count());

    // A cycle without measurements books nothing.
    rig.cycle(201 * SECOND);
    // Counts still at 1 show that the empty cycle did not book the old sums again or add a zero.
    EXPECT_EQ(1U, rig.threadSeries().getAggregate().count);
    EXPECT_EQ(1U, rig.gcSeries(0, 0).getAggregate().count);
}

TEST(PythonTimeseriesModule, DispatcherTimeThatDoesNotMoveSkipsTheCycle)
{
    ModuleRig rig;
    rig.threads(7, 5 * SECOND, 3);
    // Calls the double directly because cycle() would advance the time first. At 1000 s the module
    // logs the message and leaves before draining the collector.
    rig.dispatcher().sample(rig.dispatcherTime); // the time init read
    EXPECT_FALSE(rig.log.containing("Metrics dispatcher time didn't move forward").empty());
    EXPECT_FALSE(rig.threadSeries().getLastSample().valid);
    // The measurement waits in the collector for the next cycle.
    rig.cycle(200 * SECOND);
    EXPECT_DOUBLE_EQ(3.0, rig.threadSeries().getLastSample().value);
}

/// What the last samples show after a scenario: the GC value of collection count gen 0 (the
/// sum of GC markers in the total), heap blocks and threads (the sums over active processes).
struct Booked {
    double gcTotal;
    double heapActive;
    double threadsActive;
};

Booked lastBooked(ModuleRig& rig)
{
    // Generation 0, field 0 has position 1, so its value is the plain sum of markers and can be
    // compared with the heap and thread sums.
    return {rig.gcSeries(0, 0).getLastSample().value, rig.heapSeries().getLastSample().value,
            rig.threadSeries().getLastSample().value};
}

void expectBooked(ModuleRig& rig, const Booked& expected)
{
    const Booked booked = lastBooked(rig);
    EXPECT_DOUBLE_EQ(expected.gcTotal, booked.gcTotal);
    EXPECT_DOUBLE_EQ(expected.heapActive, booked.heapActive);
    EXPECT_DOUBLE_EQ(expected.threadsActive, booked.threadsActive);
}

TEST(PythonTimeseriesModule, TwoProcessesAddUp)
{
    ModuleRig rig;
    rig.all(7, 5 * SECOND, 3);
    rig.all(8, 5 * SECOND, 4);
    rig.cycle(200 * SECOND);
    expectBooked(rig, {7, 7, 7});
}

TEST(PythonTimeseriesModule, ALaterMeasurementOfTheSameProcessReplacesTheEarlierOne)
{
    ModuleRig rig;
    // Both measurements are merged in the same cycle. With the same pid and a later time the
    // second replaces the first, giving 4 and not 7, because the GC counters are cumulative.
    rig.all(7, 5 * SECOND, 3);
    rig.all(7, 6 * SECOND, 4);
    rig.cycle(200 * SECOND);
    expectBooked(rig, {4, 4, 4});
}

TEST(PythonTimeseriesModule, AnEarlierMeasurementOfTheSameProcessCountsAsANewProcess)
{
    ModuleRig rig;
    rig.set("debugPythonLogMetrics", true);
    // The order of the two calls matters: the time falls from 6 s to 5 s, which is the decrease of
    // 1000000000 ns in the message below. A falling time marks a new process on the same pid, so
    // the GC total is 3 + 4 = 7.
    rig.all(7, 6 * SECOND, 3);
    rig.all(7, 5 * SECOND, 4);
    rig.cycle(200 * SECOND);
    // The pushed-out one stays in the GC total; the gauges show only the newer process.
    expectBooked(rig, {7, 4, 4});
    EXPECT_FALSE(rig.log
                     .containing("in current contribution reused! KeepAliveToken has "
                                 "decreased by 1000000000ns!")
                     .empty());
}

TEST(PythonTimeseriesModule, AProcessThatStopsReportingLeavesTheGaugesAfterTheAgingPeriod)
{
    ModuleRig rig(10s);
    rig.all(7, 5 * SECOND, 3);
    rig.all(8, 5 * SECOND, 4);
    rig.cycle(200 * SECOND);
    expectBooked(rig, {7, 7, 7});

    // Only process 8 goes on. At exactly last seen + aging period process 7 is still active...
    rig.all(8, 15 * SECOND, 5);
    // Process 7 is exactly 10 s old here, and only an age above the period drops it. All three
    // sums are 3 + 5 = 8.
    rig.cycle(210 * SECOND);
    expectBooked(rig, {8, 8, 8});
    // ...and one nanosecond past it, it is gone from the gauges but not from the GC total.
    // (It was last seen at 200 s: its last contribution was merged then.)
    rig.all(8, 16 * SECOND, 6);
    rig.cycle(210 * SECOND + 1);
    expectBooked(rig, {9, 6, 6});
    rig.all(8, 17 * SECOND, 6);
    // Almost 90 s have passed since process 8 was last merged, yet it stays active because its new
    // report is merged in this same cycle. The GC total is still process 7's last 3 plus 6.
    rig.cycle(300 * SECOND);
    expectBooked(rig, {9, 6, 6});
}

TEST(PythonTimeseriesModule, AProcessBackAfterTheAgingPeriodCountsOnceInTheGcTotal)
{
    ModuleRig rig(10s);
    rig.all(7, 5 * SECOND, 3);
    rig.all(8, 5 * SECOND, 4);
    rig.cycle(200 * SECOND);
    rig.all(8, 16 * SECOND, 6);
    rig.cycle(210 * SECOND + 1);
    expectBooked(rig, {9, 6, 6});
    // Process 7 was only silent: its newer cumulative counters replace its last ones.
    rig.all(7, 20 * SECOND, 4);
    rig.all(8, 20 * SECOND, 6);
    rig.cycle(215 * SECOND);
    expectBooked(rig, {10, 10, 10});
}

TEST(PythonTimeseriesModule, WithoutMeasurementsOfAKindOverdueProcessesStay)
{
    ModuleRig rig(10s);
    rig.all(7, 5 * SECOND, 3);
    rig.all(8, 5 * SECOND, 4);
    rig.cycle(200 * SECOND);
    // Only threads arrive, long after the aging period: the heap aggregation does not run, so
    // process 7 still counts there when heap measurements come back.
    rig.threads(8, 50 * SECOND, 4);
    rig.cycle(250 * SECOND);
    EXPECT_DOUBLE_EQ(4.0, rig.threadSeries().getLastSample().value);
    // Still the sample booked at 200 s, 3 + 4, since no heap measurement arrived in this cycle.
    EXPECT_DOUBLE_EQ(7.0, rig.heapSeries().getLastSample().value);
    rig.heap(8, 51 * SECOND, 4);
    rig.cycle(251 * SECOND);
    // This is the first heap aggregation since 200 s. It finds process 7 51 s old, drops it, and
    // books process 8's 4 alone.
    EXPECT_DOUBLE_EQ(4.0, rig.heapSeries().getLastSample().value);
}

TEST(PythonTimeseriesModule, AnAgingPeriodOfZeroOrLessNeverDrops)
{
    for (const auto period : {0ns, -5ns}) {
        SCOPED_TRACE(period.count());
        ModuleRig rig(period);
        rig.all(7, 5 * SECOND, 3);
        rig.all(8, 5 * SECOND, 4);
        rig.cycle(200 * SECOND);
        rig.all(8, 6 * SECOND, 4);
        // Process 7 has been silent for 99'800 s and still counts, so the sums stay 3 + 4 = 7. A
        // period of zero or below switches ageing off instead of making every process overdue at
        // once.
        rig.cycle(100'000 * SECOND);
        expectBooked(rig, {7, 7, 7});
    }
}

// Values from the Python side and from worker processes are untrusted.
TEST(PythonTimeseriesModule, UntrustedValuesNeverWrapIntoHugeSums)
{
    {
        SCOPED_TRACE("a counter that goes backwards is booked as the smaller value");
        ModuleRig rig;
        rig.all(7, 5 * SECOND, 9);
        rig.cycle(200 * SECOND);
        // The counters fall from 9 to 2, but the time moves forward and the process is still
        // active, so this is a replacement: the result is 2, neither 11 nor a wrapped difference.
        rig.all(7, 6 * SECOND, 2);
        rig.cycle(201 * SECOND);
        expectBooked(rig, {2, 2, 2});
    }
    {
        SCOPED_TRACE("a pid that comes back with earlier time points is a new process");
        ModuleRig rig;
        rig.all(7, 50 * SECOND, 9);
        rig.cycle(200 * SECOND);
        // Here the time falls from 50 s to 6 s, so the 9 is kept in the GC total and 9 + 2 = 11 is
        // booked. The next report, at 7 s, replaces only the new process's share: 9 + 3 = 12.
        rig.all(7, 6 * SECOND, 2);
        rig.cycle(201 * SECOND);
        // The restarted process's counters start again; the old ones stay in the GC total.
        expectBooked(rig, {11, 2, 2});
        rig.all(7, 7 * SECOND, 3);
        rig.cycle(202 * SECOND);
        expectBooked(rig, {12, 3, 3});
    }
    {
        SCOPED_TRACE("time points of zero are booked at zero");
        ModuleRig rig;
        // Zero is an ordinary time, not a sign that a measurement is absent, and two processes may
        // share it.
        rig.all(7, 0, 3);
        rig.all(8, 0, 4);
        rig.cycle(200 * SECOND);
        expectBooked(rig, {7, 7, 7});
        EXPECT_EQ(0, rig.threadSeries().getLastSample().time.time_since_epoch().count());
    }
    {
        SCOPED_TRACE("counters near the top stop there instead of wrapping");
        ModuleRig rig;
        const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
        rig.gc(7, 5 * SECOND, 1);
        // In 64 bits, top - 1 plus 5 would wrap to 3. The thread counts below would wrap to 1 in
        // 32 bits, so their sum has to stop at the 32-bit maximum.
        rig.heap(7, 5 * SECOND, top - 1);
        rig.heap(8, 5 * SECOND, 5);
        rig.threads(7, 5 * SECOND, std::numeric_limits<std::uint32_t>::max());
        rig.threads(8, 5 * SECOND, 2);
        rig.cycle(200 * SECOND);
        EXPECT_DOUBLE_EQ(static_cast<double>(top), rig.heapSeries().getLastSample().value);
        EXPECT_DOUBLE_EQ(static_cast<double>(std::numeric_limits<std::uint32_t>::max()),
                         rig.threadSeries().getLastSample().value);
    }
}

TEST(PythonTimeseriesModule, AForkWhileTheMetricThreadAggregatesLeavesTheChildWorkingLocks)
{
    ModuleRig rig;
    std::atomic<bool> running{true};
    std::atomic<int> cycles{0};
    // The metric thread's work without its dispatcher: drain, contribute, aggregate and book in
    // a loop.
    std::thread metricThread([&] {
        std::int64_t t = 0;
        while (running.load()) {
            // A growing time makes each measurement replace process 7's previous one, so its
            // contribution stays at 1 however many cycles have run.
            ++t;
            rig.threads(7, t, 1);
            rig.heap(7, t, 1);
            rig.module->measure({}, {});
            ++cycles;
        }
    });
    // Process 7 must have been merged once before the first fork, because the child expects to
    // find its thread count.
    EXPECT_TRUE(testsupport::waitUntil([&] { return cycles.load() != 0; },
                                       "the measuring thread's first cycle"));
    // Failed children are counted, so one bad round does not end the remaining ones.
    int failures = 0;
    for (int round = 0; round < 15; ++round) {
        // In the agent's order: the module's locks, then the collector's.
        rig.module->prepareFork();
        rig.collector.prepareFork();
        // Only the forking thread exists in the child. A lock held by the metric thread at this
        // moment would stay locked there for good, so the forking thread takes the locks itself
        // beforehand.
        const pid_t child = ::fork();
        if (child == 0) {
            // Both sides release in the reverse of the order taken: the collector first, then the
            // module.
            rig.collector.afterForkInChild();
            rig.module->afterForkInChild();
            // Storing and measuring use the collector's and the module's locks again. The steady
            // clock stands still in this test, so process 7 is not aged out and the sum is 1 + 5 =
            // 6. A child stuck on a lock does not reach the exit with 0.
            rig.threads(9, 1, 5);
            rig.module->measure({}, {});
            // Process 7's last thread count (1) and process 9's.
            ::_exit(rig.threadSeries().getLastSample().value == 6.0 ? 0 : 3);
        }
        rig.collector.afterForkInParent();
        rig.module->afterForkInParent();
        ASSERT_GT(child, 0);
        if (testsupport::exitCodeOf(child, std::chrono::seconds(20)) != 0) {
            ++failures;
        }
    }
    running = false;
    // The thread uses rig, running and cycles by reference, so it must have ended before they go
    // out of scope.
    metricThread.join();
    EXPECT_EQ(0, failures);
}

/// The GC aggregator on its own, fed as the module feeds it: report times as keep-alive tokens
/// (they grow across processes too) and the test's own clock as now, in seconds.
struct GcReport {
    unsigned int pid;
    std::int64_t atSeconds;
    std::uint64_t gen0;
};
// A clock reading for one aggregation and the result expected from it. total counts processes
// including those timed out, active only the current ones, and gen0Total sums the collections over
// total.
struct GcAggregate {
    std::int64_t nowSeconds;
    std::uint64_t total;
    std::uint64_t active;
    std::uint64_t gen0Total;
};
using GcStep = std::variant<GcReport, GcAggregate>;

// Steps run in order on one aggregator, so each expected result depends on all the steps before
// it.
struct GcCase {
    const char* name;
    std::vector<GcStep> steps;
};

/// Seven interpreters with 77 gen-0 collections each, all reporting at `atSeconds`.
std::vector<GcStep> sevenReport(std::int64_t atSeconds, unsigned int firstPid = 1,
                                unsigned int lastPid = 7)
{
    std::vector<GcStep> steps;
    // Both ends are included: sevenReport(11, 1, 2) gives reports for processes 1 and 2 only.
    for (unsigned int pid = firstPid; pid <= lastPid; ++pid) {
        steps.emplace_back(GcReport{pid, atSeconds, 77});
    }
    return steps;
}

std::vector<GcStep> join(std::initializer_list<std::vector<GcStep>> parts)
{
    std::vector<GcStep> steps;
    for (const auto& part : parts) {
        steps.insert(steps.end(), part.begin(), part.end());
    }
    return steps;
}

TEST(PythonGcAggregator, ProcessesThatPauseEndOrReuseAPid)
{
    using GcAggregator = osmetrics::Aggregator<tpm::PythonGcMetrics, std::chrono::nanoseconds>;
    // Case one: at 111 s five processes are 11 s old and leave the active count, but 7 * 77 = 539
    // stays; coming back with 77 adds nothing. Case two: the ended process keeps its 5, so the
    // total goes 5 + 7, 5 + 9, 5 + 20. Case three: after the timeout the pid returns with 3, below
    // 77, so it counts as a second process: 77 + 3 = 80, then 77 + 4 = 81.
    const std::vector<GcCase> cases = {
        // Two go on reporting, five pause past the aging period and come back unchanged:
        // still seven processes with 77 each.
        {"paused processes that come back count once", join({sevenReport(1),
                                                             {GcAggregate{100, 7, 7, 539}},
                                                             sevenReport(11, 1, 2),
                                                             {GcAggregate{111, 7, 2, 539}},
                                                             sevenReport(20),
                                                             {GcAggregate{115, 7, 7, 539}},
                                                             sevenReport(30),
                                                             {GcAggregate{120, 7, 7, 539}}})},
        {"a process that ends for good stays in the total",
         {GcReport{1, 1, 5}, GcReport{2, 1, 7}, GcAggregate{100, 2, 2, 12}, GcReport{2, 11, 9},
          GcAggregate{111, 2, 1, 14}, GcReport{2, 60, 20}, GcAggregate{160, 2, 1, 25}}},
        // A later report whose counters fell comes from a new interpreter on the same pid.
        {"a pid reused by a new process after the old one timed out adds the new one",
         {GcReport{1, 1, 77}, GcAggregate{100, 1, 1, 77}, GcAggregate{111, 1, 0, 77},
          GcReport{1, 50, 3}, GcAggregate{120, 2, 1, 80}, GcReport{1, 51, 4},
          GcAggregate{121, 2, 1, 81}}},
    };
    for (const GcCase& c : cases) {
        SCOPED_TRACE(c.name);
        GcAggregator aggregator(osmetrics::silentLogger(), 10s);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            if (const auto* report = std::get_if<GcReport>(&c.steps[i])) {
                tpm::PythonGcMetrics gc;
                gc.collectionCount[0] = report->gen0;
                // A contribution carries its report time but no clock reading. Age counts from the
                // aggregation that merges it: reported at 1 s and merged at 100 s, a process is 11
                // s old at 111 s.
                aggregator.contribute(report->pid, std::chrono::seconds(report->atSeconds), gc);
                continue;
            }
            const auto& expected = std::get<GcAggregate>(c.steps[i]);
            const auto result = aggregator.aggregate(std::chrono::seconds(expected.nowSeconds));
            // Checked first because the lines below dereference the result. A value is expected
            // even when no process is active, as at 111 s in the last case.
            ASSERT_TRUE(result.has_value());
            EXPECT_EQ(expected.total, result->total());
            EXPECT_EQ(expected.active, result->active());
            EXPECT_EQ(expected.gen0Total, result->metricTotal().collectionCount[0]);
        }
    }
}

} // namespace pythontimeseriesmoduletest
