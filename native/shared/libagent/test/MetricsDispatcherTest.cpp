/*
 * Drives the plain and the managed metrics dispatcher without a real timer and checks the messages
 * they hand to the message centre. A test typically initialises a dispatcher with clocks set by
 * hand and a centre double, adds series, starts sampling with a measure function, then moves the
 * OS clock and runs the registered task. A run books samples and returns null or, when it closes a
 * period, a message that is decoded and compared. The order init, startSampling, run matters.
 * Messages come from a counting allocator that must be empty when a test ends.
 */
#include <agent/Configuration.h>
#include <agent/TimeseriesId.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/metrics/AggregationType.h>
#include <agent/metrics/ManagedMetricsDispatcher.h>
#include <agent/metrics/MetricsDispatcher.h>
#include <util/AssertionErrorException.h>
#include <util/BaseException.h>
#include <util/IllegalStateException.h>
#include <util/ProcessGroupIdResult.h>
#include <util/RuntimeConfig.h>

#include <AgentDouble.h>
#include <AgentLogTestSupport.h>
#include <LogTestSupport.h>
#include <ManualOsClock.h>
#include <ManualSynchronizedClock.h>
#include <ProtobufRoundTrip.h>
#include <WaitUntil.h>

#include <protocols/messages/timeseries/AgentMeasurementV3List.pb-c.h>
#include <protocols/messages/timeseries/AgentTimeseriesMessage3.pb-c.h>
#include <protocols/messages/timeseries/PluginMeasurementList.pb-c.h>
#include <protocols/messages/timeseries/PluginTimeseriesMessage.pb-c.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace metricsdispatchertest {

using agent::communication::MessageAllocator;
using agent::metrics::AggregationType;
using agent::metrics::IMetricsDispatcher;
using agent::metrics::ManagedMetricsDispatcher;
using agent::metrics::MetricsDispatcher;
using agent::metrics::MetricsDispatcherBehavior;
using agent::metrics::MetricsDispatcherOptions;
using agent::metrics::TimeSeriesObject;
using agent::metrics::TimeSeriesObjectHandle;
using TimePoint = osapi::IClock::time_point;
using AgentTimeseries = Protocols__Messages__Timeseries__AgentTimeseriesMessage3;
using PluginTimeseries = Protocols__Messages__Timeseries__PluginTimeseriesMessage;
using AgentMeasurements = Protocols__Messages__Timeseries__AgentMeasurementV3List;
using PluginMeasurements = Protocols__Messages__Timeseries__PluginMeasurementList;

constexpr std::int64_t SECOND = 1'000'000'000;
// OS times in nanoseconds are counted from here; starting at 1000 s leaves room for the schedule
// that goes back 100 s without turning negative.
constexpr std::int64_t T = 1000 * SECOND;
constexpr std::uint64_t OSI = 0xA1;
constexpr std::uint64_t PGI = 0xB2;
/// What the cluster clock adds to an OS time point.
constexpr std::int64_t CLUSTER_OFFSET = 1'765'000'000 * SECOND;

// The defaults make a series that reports in each period with an averaged value, so a test names
// just the part it looks at.
TimeSeriesObject::Options seriesOptions(std::int64_t id, std::uint64_t entity = 0x77,
                                        std::int32_t periods = 1,
                                        std::int32_t type = AggregationType::AVERAGE)
{
    TimeSeriesObject::Options o(id, entity);
    o.reportingPeriods = periods;
    o.aggregationType = type;
    return o;
}

std::string text(const Protocols__Dispatching__String* s)
{
    // A missing string is shown as a readable mark instead of being dereferenced; otherwise the
    // length bounds the bytes.
    return s == nullptr ? "<null>"
                        : std::string(reinterpret_cast<const char*>(s->value.data), s->value.len);
}

// Holds what a dispatcher is initialised with. The dispatchers are locals of the tests and so are
// destroyed before these members, while the centre still keeps their tasks. Many measure functions
// capture test locals by reference, so the centre must not be run after the test body.
class MetricsDispatcherTest : public ::testing::Test {
protected:
    void init(MetricsDispatcher& dispatcher, const MetricsDispatcherOptions& options = {})
    {
        dispatcher.init(options, runtime, &log, clock, cluster, center, OSI, PGI);
    }

    /// One sampling call at OS time T + offset, as the centre's timer makes it.
    ProtobufCMessage* callAt(std::int64_t offset, MessageAllocator& with)
    {
        // The clock has to be set before the run, as the sampling call takes its time from it.
        clock.set(T + offset);
        return center.run(0, with);
    }
    ProtobufCMessage* callAt(std::int64_t offset) { return callAt(offset, allocator); }

    template <class M>
    testsupport::UnpackedOnHeap<M> unpack(ProtobufCMessage* message)
    {
        // Decodes with the fixture's allocator, so a message built from another allocator must not
        // be passed here.
        return testsupport::roundTrip<M>(message, allocator);
    }

    testsupport::ManualOsClock clock{T};
    testsupport::ManualSynchronizedClock cluster{CLUSTER_OFFSET, true};
    agentdouble::PeriodicMessageCenterDouble center;
    util::RuntimeConfig runtime;
    logtest::RecordingLog log;
    MessageAllocator allocator{1 << 20};

    void SetUp() override { cluster.setOffset(CLUSTER_OFFSET); }
    // Runs after the test body; a message that was neither decoded nor freed shows up here as
    // bytes still in use.
    void TearDown() override { EXPECT_EQ(0U, allocator.getAllocatedSize()) << "message leaked"; }
};

TEST_F(MetricsDispatcherTest, IntervalsFollowTheCentresBasePeriod)
{
    struct Case {
        std::int64_t basePeriodMs;
        std::uint16_t multiplier;
        std::uint16_t calls;
        std::uint64_t sampling;
        std::uint64_t sending;
    };
    for (const Case& c : std::vector<Case>{{10000, 1, 6, 10000, 60000},
                                           {10000, 1, 1, 10000, 10000},
                                           {10000, 3, 6, 30000, 180000},
                                           {200, 1, 6, 200, 1200}}) {
        // Set before init so that the dispatcher meets a centre that already has this period.
        center.periodMs = c.basePeriodMs;
        MetricsDispatcherOptions options;
        options.samplingIntervalMultiplier = c.multiplier;
        options.samplingCallsPerPeriod = c.calls;
        MetricsDispatcher dispatcher("Intervals");
        init(dispatcher, options);
        // Sampling is the base period times the multiplier, and sending is sampling times the
        // calls: 10000 ms with 3 and 6 gives 30000 and 180000 ms. The overdue limit is in
        // nanoseconds, so 30000 ms becomes 30 s plus 10 s, which is 40 s.
        EXPECT_EQ(c.sampling, dispatcher.getSamplingInterval());
        EXPECT_EQ(c.sending, dispatcher.getSendingInterval());
        // The series' overdue limit is one sampling interval plus 10 s.
        EXPECT_EQ(static_cast<std::int64_t>(c.sampling) * 1'000'000 + 10 * SECOND,
                  dispatcher.addTimeSeries(seriesOptions(1))->getOverdueLimit());
    }
}

TEST_F(MetricsDispatcherTest, StartSamplingRegistersOneTaskOfTheChosenKind)
{
    struct Case {
        std::int32_t behavior;
        bool agentMessages;
        // Empty for a behaviour that is expected to register no task.
        std::optional<int> contentType;
        bool toHostAgent;
    };
    const std::vector<Case> cases{
        {MetricsDispatcherBehavior::SEND_TIME_SERIES, true, 94, false},
        {MetricsDispatcherBehavior::SEND_TIME_SERIES, false, 95, false},
        {MetricsDispatcherBehavior::SEND_MEASUREMENT_TO_OSAGENT, true, 102, true},
        {MetricsDispatcherBehavior::SEND_MEASUREMENT_TO_OSAGENT, false, 98, true},
        {2, true, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.behavior << "/" << c.agentMessages);
        // One centre per row, so events() holds nothing from the rows before.
        agentdouble::PeriodicMessageCenterDouble own;
        MetricsDispatcherOptions options;
        options.behavior = c.behavior;
        options.sendAgentMessages = c.agentMessages;
        options.samplingIntervalMultiplier = 3;
        // Tied to the same flag as the message kind so that the rows cover both timer settings;
        // the check of options.managed below relies on this.
        options.useManagedEventTimer = c.agentMessages;
        MetricsDispatcher dispatcher("KindDispatcher");
        dispatcher.init(options, runtime, &log, clock, cluster, own, OSI, PGI);
        dispatcher.startSampling([](IMetricsDispatcher&, TimePoint) { return std::nullopt; });
        const auto events = own.events();
        // A behaviour without a name, such as 2, is neither rejected nor registered: startSampling
        // returns and the centre has no task.
        if (!c.contentType) {
            EXPECT_TRUE(events.empty());
            continue;
        }
        ASSERT_EQ(1U, events.size());
        EXPECT_EQ(*c.contentType, static_cast<int>(events[0].contentType));
        EXPECT_EQ(c.toHostAgent, events[0].options.toHostAgent);
        EXPECT_EQ(c.agentMessages, events[0].options.managed);
        EXPECT_EQ("KindDispatcher", events[0].options.name);
        // The multiplier reaches the centre as a factor on its base period, so the centre does the
        // stretching.
        EXPECT_EQ(3, events[0].options.periodFactor);
        EXPECT_FALSE(events[0].options.runImmediately);
        EXPECT_FALSE(events[0].sync);
    }
}

TEST_F(MetricsDispatcherTest, StartingUninitialisedOrTwiceThrowsAfterAWarning)
{
    MetricsDispatcher dispatcher("Starter");
    const IMetricsDispatcher::MeasureFnPtr measure = [](IMetricsDispatcher&, TimePoint) {
        return std::optional<TimePoint>();
    };
    try {
        dispatcher.startSampling(measure);
        ADD_FAILURE() << "no exception";
    } catch (const util::BaseException& e) {
        EXPECT_EQ("MetricsDispatcher not initialized!", e.getMessage());
    }
    // Not initialised: the log is not known yet, so nothing was written anywhere.
    init(dispatcher);
    // The attempt before init must not count as a start, or this call would throw as already
    // started.
    dispatcher.startSampling(measure);
    try {
        dispatcher.startSampling(measure);
        ADD_FAILURE() << "no exception";
    } catch (const util::BaseException& e) {
        EXPECT_EQ("MetricsDispatcher already started!", e.getMessage());
    }
    EXPECT_TRUE(log.contains("agent::metrics::MetricsDispatcher::startSampling[Starter]: Attempt "
                             "to run already running MetricsDispatcher!",
                             util::Log::LEVEL_WARNING));
    // One task from the one successful start; both refused starts must leave the centre as it was.
    EXPECT_EQ(1U, center.events().size());
}

/// One step of a schedule: a sampling call at T + at seconds; the measure function books 1
/// at the call's time and may hand back another time.
struct Step {
    std::int64_t at;
    // Seconds from T. When set, the measure function returns this time in place of nullopt and the
    // close by time is judged by it; the sample is still booked at the call's time.
    std::optional<std::int64_t> measuredAt = std::nullopt;
    /// When the call sends: the start of the closed period (T + seconds) and its sample count.
    std::optional<std::int64_t> closedStart = std::nullopt;
    // Compared only for a step that has closedStart.
    std::int64_t samples = 0;
};

TEST_F(MetricsDispatcherTest, PeriodsStayOnTheirGridThroughEveryCloseRule)
{
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // The periods are 60 s long, six calls of 10 s. In the overdue row the call at 75 closes [0,
    // 60) before measuring, so that message has 1 sample; the sample from 75 falls into [60, 120)
    // and is sent at 120 with those from 80 and 120, which makes 3. In the gap row the call at 130
    // skips the empty period: the next start is 120, not 60 or 130, and the samples from 130, 140
    // and 180 give 3.
    const std::vector<Case> cases{
        {"closed by call count, the next period starts at T + 60 s",
         {{0},
          {10},
          {20},
          {30},
          {40},
          {50, {}, 0, 6},
          {60},
          {70},
          {80},
          {90},
          {100},
          {110, {}, 60, 6}}},
        {"missed calls: closed by time at the first call at or after the end",
         {{0}, {10}, {20}, {60, {}, 0, 4}, {70}, {80}, {90}, {100}, {110}, {120, {}, 60, 6}}},
        {"overdue: closed before measuring, and only once",
         {{0}, {75, {}, 0, 1}, {80}, {120, {}, 60, 3}}},
        {"a gap advances by whole periods", {{0}, {130, {}, 0, 1}, {140}, {180, {}, 120, 3}}},
        {"a measured time at the end closes by time",
         {{0}, {10, 60, 0, 2}, {70}, {120, {}, 60, 2}}},
        {"a clock that goes back restarts the period and drops what was booked",
         {{0}, {10}, {-100}, {-90}, {-80}, {-70}, {-60}, {-50, {}, -100, 6}}},
        {"an early close leaves the next start in the future; a call before it restarts there",
         {{0}, {1}, {2}, {3}, {4}, {5, {}, 0, 6}, {6}, {7}, {8}, {9}, {10}, {11, {}, 6, 6}}},
    };
    // A call before the current start restarts the period at its own time. With calls at 0, 10 and
    // -100 the first two samples are dropped, and the six from -100 to -50 are sent. After six
    // calls within 5 s the next start is 60, so the call at 6 lies before it; the period restarts
    // at 6, and its sixth call, at 11, closes it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        agentdouble::PeriodicMessageCenterDouble own;
        MetricsDispatcher dispatcher("Grid");
        dispatcher.init({}, runtime, &log, clock, cluster, own, OSI, PGI);
        TimeSeriesObjectHandle series = dispatcher.addTimeSeries(seriesOptions(1));
        std::optional<std::int64_t> measuredAt;
        // measuredAt is captured by reference, so the value set for a step below is what the next
        // run returns.
        dispatcher.startSampling([&](IMetricsDispatcher&, TimePoint t) -> std::optional<TimePoint> {
            series->addSample(t, std::uint64_t{1}, false);
            if (measuredAt) {
                return TimePoint(osapi::IClock::duration(T + *measuredAt * SECOND));
            }
            return std::nullopt;
        });
        for (const Step& step : c.steps) {
            SCOPED_TRACE(testing::Message() << "call at T + " << step.at << " s");
            measuredAt = step.measuredAt;
            clock.set(T + step.at * SECOND);
            // The helper is given the run's result directly, so a call that sends nothing has to
            // come through it as null.
            auto message =
                testsupport::roundTrip<AgentTimeseries>(own.run(0, allocator), allocator);
            if (!step.closedStart) {
                EXPECT_EQ(nullptr, message);
                continue;
            }
            ASSERT_NE(nullptr, message);
            ASSERT_EQ(1U, message->n_metriclist);
            // The list's time is the middle of the closed period in cluster time.
            const auto* list = message->metriclist[0];
            // Half of the 60 s period is 30 s. For closedStart 60 this is 1,765,000,000 + 1000 +
            // 90 s, hence 1,765,001,090,000 ms.
            EXPECT_EQ((CLUSTER_OFFSET + T + *step.closedStart * SECOND + 30 * SECOND) / 1'000'000,
                      static_cast<std::int64_t>(list->timestamp));
            ASSERT_EQ(1U, list->n_metricitems);
            EXPECT_EQ(step.samples, list->metricitems[0]->statcounter->count);
        }
    }
}

TEST_F(MetricsDispatcherTest, TimeseriesMessagesCarryEachSeriesOncePerReportingPeriod)
{
    MetricsDispatcher dispatcher("Compose");
    MetricsDispatcherOptions options;
    // Three calls close a period, so the six values further down fill exactly two.
    options.samplingCallsPerPeriod = 3;
    init(dispatcher, options);
    TimeSeriesObject::Options withDimension = seriesOptions(agent::TimeseriesId::HOST_UPTIME, 0x55);
    // Added first but expected second in the message, after region; its value 31 is expected as
    // the hexadecimal text 1F.
    withDimension.dimensions.add(agent::metrics::DimensionKeyType::PID, 31);
    withDimension.dimensions.add("region", "eu", 1209);
    auto every = dispatcher.addTimeSeries(withDimension);
    // Reports once in two periods: it is left out of the first message, and its samples must be
    // kept for the second.
    auto everyOther = dispatcher.addTimeSeries(
        seriesOptions(agent::TimeseriesId::PYTHON_ACTIVE_THREADS, 0x66, 2));
    // Gets no sample, so it must appear in neither message.
    auto idle =
        dispatcher.addTimeSeries(seriesOptions(agent::TimeseriesId::PYTHON_GC_COLLECTION_GEN0));
    // 1, 5 and 3 give min 1, max 5 and sum 9; the three 2s give sum 6, which also shows that
    // nothing of the first period is carried over.
    std::vector<double> values{1, 5, 3, 2, 2, 2};
    std::size_t call = 0;
    dispatcher.startSampling([&](IMetricsDispatcher&, TimePoint t) -> std::optional<TimePoint> {
        every->addSample(
            TimeSeriesObject::Sample{t, values[call], values[call], values[call], true}, true);
        everyOther->addSample(t, std::uint64_t{10}, true);
        ++call;
        return std::nullopt;
    });
    EXPECT_EQ(nullptr, callAt(0));
    EXPECT_EQ(nullptr, callAt(10 * SECOND));
    auto first = unpack<AgentTimeseries>(callAt(20 * SECOND));
    ASSERT_NE(nullptr, first);
    EXPECT_TRUE(first->has_osientityid);
    EXPECT_EQ(OSI, first->osientityid);
    // The has flag is off while the field reads as the V3 type: the sender left it out and the
    // decoder filled in the declared default.
    EXPECT_FALSE(first->has_contenttype);
    EXPECT_EQ(PROTOCOLS__DISPATCHING__CONTENT__TYPE__AGENT_TIMESERIES_V3, first->contenttype);
    EXPECT_TRUE(first->has_vornv2copysent);
    EXPECT_FALSE(first->vornv2copysent);
    ASSERT_EQ(1U, first->n_metriclist);
    // Only the series of reporting period 1; the idle one is left out.
    ASSERT_EQ(1U, first->metriclist[0]->n_metricitems);
    const auto* item = first->metriclist[0]->metricitems[0];
    EXPECT_TRUE(item->has_monitoredentityid);
    EXPECT_EQ(0x55U, item->monitoredentityid);
    EXPECT_EQ(agent::TimeseriesId::HOST_UPTIME, item->tsidentifier);
    ASSERT_NE(nullptr, item->statcounter);
    EXPECT_DOUBLE_EQ(1, item->statcounter->min);
    EXPECT_DOUBLE_EQ(5, item->statcounter->max);
    EXPECT_DOUBLE_EQ(9, item->statcounter->sum);
    EXPECT_EQ(3, item->statcounter->count);
    EXPECT_EQ(nullptr, item->p2quantiles);
    ASSERT_EQ(2U, item->n_dimensions);
    // Keys always carry 367; values their own CCSID unless it is 1209.
    EXPECT_EQ("region", text(item->dimensions[0]->key));
    EXPECT_TRUE(item->dimensions[0]->key->has_ccsid);
    EXPECT_EQ(367, item->dimensions[0]->key->ccsid);
    EXPECT_EQ("eu", text(item->dimensions[0]->value));
    EXPECT_FALSE(item->dimensions[0]->value->has_ccsid);
    EXPECT_EQ("zb_pid", text(item->dimensions[1]->key));
    EXPECT_EQ("1F", text(item->dimensions[1]->value));
    EXPECT_EQ(367, item->dimensions[1]->value->ccsid);
    // Sending clears a series. The one that waits for its second period keeps its 3 samples, and
    // the one without samples has not advanced its period counter.
    EXPECT_EQ(0U, every->getAggregate().count);
    EXPECT_EQ(3U, everyOther->getAggregate().count);
    EXPECT_EQ(0, idle->getPeriodCounter());

    // Changed between two periods on a running dispatcher: the first message said false, the next
    // one must say true.
    runtime.setBoolean("optionEnableVornV2ModuleNative", true, 100, false);
    EXPECT_EQ(nullptr, callAt(30 * SECOND));
    EXPECT_EQ(nullptr, callAt(40 * SECOND));
    auto second = unpack<AgentTimeseries>(callAt(50 * SECOND));
    ASSERT_NE(nullptr, second);
    EXPECT_TRUE(second->vornv2copysent);
    ASSERT_EQ(2U, second->metriclist[0]->n_metricitems);
    // The items are told apart by their id, so the test does not depend on their order.
    for (std::size_t i = 0; i < 2; ++i) {
        const auto* each = second->metriclist[0]->metricitems[i];
        if (each->tsidentifier == agent::TimeseriesId::PYTHON_ACTIVE_THREADS) {
            // Both periods' samples in one item.
            EXPECT_EQ(6, each->statcounter->count);
            EXPECT_DOUBLE_EQ(60, each->statcounter->sum);
        } else {
            EXPECT_EQ(3, each->statcounter->count);
            EXPECT_DOUBLE_EQ(6, each->statcounter->sum);
        }
    }
}

TEST_F(MetricsDispatcherTest, PluginKindsNameTheirSeriesInTheConfiguredCharacterSet)
{
    // 1209 is the CCSID that is left out of the message while 367 is written, so the two values
    // cover both forms of the name.
    for (const std::uint16_t ccsid : {std::uint16_t{367}, std::uint16_t{1209}}) {
        SCOPED_TRACE(ccsid);
        agentdouble::PeriodicMessageCenterDouble own;
        MetricsDispatcher dispatcher("Plugin");
        MetricsDispatcherOptions options;
        options.sendAgentMessages = false;
        // With one call per period the first run already closes and sends.
        options.samplingCallsPerPeriod = 1;
        options.stringCharacterSetId = ccsid;
        dispatcher.init(options, runtime, &log, clock, cluster, own, OSI, PGI);
        TimeSeriesObject::Options named = seriesOptions(0);
        named.name = "plugin.metric";
        auto series = dispatcher.addTimeSeries(named);
        dispatcher.startSampling([&](IMetricsDispatcher&, TimePoint t) -> std::optional<TimePoint> {
            series->addSample(t, std::uint64_t{4}, true);
            return std::nullopt;
        });
        clock.set(T);
        auto message = testsupport::roundTrip<PluginTimeseries>(own.run(0, allocator), allocator);
        ASSERT_NE(nullptr, message);
        const auto* item = message->metriclist[0]->metricitems[0];
        EXPECT_EQ("plugin.metric", text(item->tsidentifier));
        EXPECT_EQ(ccsid != 1209, static_cast<bool>(item->tsidentifier->has_ccsid));
        EXPECT_EQ(1, item->statcounter->count);
    }
}

TEST_F(MetricsDispatcherTest, MeasurementListsReportOneAggregatedValuePerSeries)
{
    MetricsDispatcher dispatcher("Measure");
    MetricsDispatcherOptions options;
    options.behavior = MetricsDispatcherBehavior::SEND_MEASUREMENT_TO_OSAGENT;
    options.samplingCallsPerPeriod = 1;
    init(dispatcher, options);
    // The average of 2 and 4 is 3, and the maximum of a single 7 is 7; the ids 11 and 12 tell the
    // two apart in the list below.
    auto average = dispatcher.addTimeSeries(seriesOptions(11, 1, 1, AggregationType::AVERAGE));
    auto maximum = dispatcher.addTimeSeries(seriesOptions(12, 2, 1, AggregationType::MAX));
    dispatcher.startSampling([&](IMetricsDispatcher&, TimePoint t) -> std::optional<TimePoint> {
        average->addSample(t, std::uint64_t{2}, false);
        average->addSample(t + std::chrono::nanoseconds(1), std::uint64_t{4}, false);
        maximum->addSample(t, std::uint64_t{7}, false);
        return std::nullopt;
    });
    // Measurement lists carry the cluster time of sending rather than the middle of a period, cut
    // to whole milliseconds: the trailing 123,456,789 ns count as 123 ms.
    cluster.set(CLUSTER_OFFSET + 5 * SECOND + 123'456'789);
    auto list = unpack<AgentMeasurements>(callAt(0));
    ASSERT_NE(nullptr, list);
    EXPECT_TRUE(list->has_timestamp);
    EXPECT_EQ(static_cast<std::uint64_t>((CLUSTER_OFFSET + 5 * SECOND + 123'456'789) / 1'000'000),
              list->timestamp);
    ASSERT_EQ(2U, list->n_measurements);
    for (std::size_t i = 0; i < 2; ++i) {
        const auto* m = list->measurements[i];
        EXPECT_TRUE(m->has_value);
        EXPECT_TRUE(m->has_aggregation);
        EXPECT_TRUE(m->has_monitoredentityid);
        if (m->tsidentifier == 11) {
            EXPECT_DOUBLE_EQ(3, m->value);
            EXPECT_EQ(1, m->aggregation);
        } else {
            EXPECT_EQ(12, m->tsidentifier);
            EXPECT_DOUBLE_EQ(7, m->value);
            EXPECT_EQ(2, m->aggregation);
        }
    }
    // Every call closes a period.
    auto next = unpack<AgentMeasurements>(callAt(10 * SECOND));
    ASSERT_NE(nullptr, next);
    EXPECT_EQ(2U, next->n_measurements);
}

TEST_F(MetricsDispatcherTest, WithoutClusterTimeNothingIsSentAndTheSeriesStartAfresh)
{
    for (const bool measurements : {false, true}) {
        SCOPED_TRACE(measurements);
        // Has no cluster time to give until makeAvailable() is called.
        testsupport::ManualSynchronizedClock unsynchronised(0, false);
        agentdouble::PeriodicMessageCenterDouble own;
        MetricsDispatcher dispatcher("NoClusterTime");
        MetricsDispatcherOptions options;
        options.samplingCallsPerPeriod = 1;
        if (measurements) {
            options.behavior = MetricsDispatcherBehavior::SEND_MEASUREMENT_TO_OSAGENT;
        }
        dispatcher.init(options, runtime, &log, clock, unsynchronised, own, OSI, PGI);
        auto series = dispatcher.addTimeSeries(seriesOptions(1));
        std::uint64_t value = 5;
        dispatcher.startSampling([&](IMetricsDispatcher&, TimePoint t) -> std::optional<TimePoint> {
            series->addSample(t, value, false);
            return std::nullopt;
        });
        clock.set(T);
        // The period closes without a message, and its samples are dropped, not kept until the
        // cluster time is known.
        EXPECT_EQ(nullptr, own.run(0, allocator));
        EXPECT_EQ(0U, series->getAggregate().count);
        unsynchronised.makeAvailable();
        // A different value shows which samples were sent: 9 with a count of 1, whereas a kept 5
        // would give a sum of 14 and a count of 2.
        value = 9;
        clock.set(T + 10 * SECOND);
        ProtobufCMessage* sent = own.run(0, allocator);
        ASSERT_NE(nullptr, sent);
        if (measurements) {
            auto list = testsupport::roundTrip<AgentMeasurements>(sent, allocator);
            EXPECT_DOUBLE_EQ(9, list->measurements[0]->value);
        } else {
            auto message = testsupport::roundTrip<AgentTimeseries>(sent, allocator);
            EXPECT_EQ(1, message->metriclist[0]->metricitems[0]->statcounter->count);
            EXPECT_DOUBLE_EQ(9, message->metriclist[0]->metricitems[0]->statcounter->sum);
        }
    }
}

TEST_F(MetricsDispatcherTest, AnExhaustedAllocatorDropsThePeriodAndTheNextIsSentWhole)
{
    MetricsDispatcher dispatcher("Exhausted");
    MetricsDispatcherOptions options;
    options.samplingCallsPerPeriod = 2;
    init(dispatcher, options);
    std::vector<TimeSeriesObjectHandle> series;
    // Twenty series make the message larger than the 400 bytes the small allocator allows.
    for (std::int64_t id = 1; id <= 20; ++id) {
        series.push_back(dispatcher.addTimeSeries(seriesOptions(id)));
    }
    std::uint64_t value = 1;
    dispatcher.startSampling([&](IMetricsDispatcher&, TimePoint t) -> std::optional<TimePoint> {
        for (auto& each : series) {
            each->addSample(t, value, false);
        }
        return std::nullopt;
    });
    MessageAllocator small(400);
    EXPECT_EQ(nullptr, callAt(0, small));
    // The second call closes the period. The message cannot be completed, so null is returned, and
    // the parts already taken from the small allocator must be given back.
    EXPECT_EQ(nullptr, callAt(10 * SECOND, small));
    EXPECT_EQ(0U, small.getAllocatedSize());
    for (const auto& each : series) {
        EXPECT_EQ(0U, each->getAggregate().count);
        EXPECT_EQ(0, each->getPeriodCounter());
    }
    // The next period keeps the grid and carries only its own samples, for every series.
    value = 3;
    // This period starts at T + 20 s and lasts 20 s, so its middle is T + 30 s. Two samples of 3
    // per series give a count of 2 and a sum of 6; anything kept from the lost period would raise
    // both.
    EXPECT_EQ(nullptr, callAt(20 * SECOND));
    auto message = unpack<AgentTimeseries>(callAt(30 * SECOND));
    ASSERT_NE(nullptr, message);
    EXPECT_EQ(
        static_cast<std::uint64_t>((CLUSTER_OFFSET + T + 20 * SECOND + 10 * SECOND) / 1'000'000),
        message->metriclist[0]->timestamp);
    ASSERT_EQ(20U, message->metriclist[0]->n_metricitems);
    for (std::size_t i = 0; i < 20; ++i) {
        EXPECT_EQ(2, message->metriclist[0]->metricitems[i]->statcounter->count);
        EXPECT_DOUBLE_EQ(6, message->metriclist[0]->metricitems[i]->statcounter->sum);
    }
}

TEST_F(MetricsDispatcherTest, ManagedDispatchersShareOneSeriesForEqualOptions)
{
    MetricsDispatcher plain("Plain");
    ManagedMetricsDispatcher managed("Managed");
    init(plain);
    init(managed);
    TimeSeriesObject::Options a = seriesOptions(7);
    a.dimensions.add("k", "v", 367);
    a.dimensions.add("j", "w", 367);
    // Same id, entity and dimensions as a, but the dimensions come in another order, and the
    // reporting periods and the aggregation type differ; the managed dispatcher must still treat
    // both as one series.
    TimeSeriesObject::Options b = seriesOptions(7, 0x77, 4, AggregationType::SUM);
    b.dimensions.add("j", "w", 367);
    b.dimensions.add("k", "v", 367);
    // The plain dispatcher does not merge equal options: a and b become two entries.
    EXPECT_NE(plain.addTimeSeries(a), plain.addTimeSeries(b));
    auto first = managed.addTimeSeries(a);
    EXPECT_EQ(first, managed.addTimeSeries(b));
    EXPECT_NE(first, managed.addTimeSeries(seriesOptions(8)));
    EXPECT_NE(std::string::npos, managed.toString().find("metricsCount:2"));
    EXPECT_NE(std::string::npos, plain.toString().find("metricsCount:2"));

    // A handle registered elsewhere, or whose options are not in the map, removes nothing.
    managed.removeTimeSeries(plain.addTimeSeries(seriesOptions(99)));
    EXPECT_NE(std::string::npos, managed.toString().find("metricsCount:2"));
    // The local handle keeps the removed series alive, so the new series created afterwards can be
    // compared with it.
    managed.removeTimeSeries(first);
    EXPECT_NE(std::string::npos, managed.toString().find("metricsCount:1"));
    // A new series for the same options after removal.
    EXPECT_NE(first, managed.addTimeSeries(a));
    // This handle came from the managed dispatcher, so the plain one keeps its three: a, b and the
    // series with id 99.
    plain.removeTimeSeries(first);
    EXPECT_NE(std::string::npos, plain.toString().find("metricsCount:3"));
}

TEST_F(MetricsDispatcherTest, ASlowMeasurementDoesNotHoldUpAddingSeries)
{
    MetricsDispatcher dispatcher("Slow");
    init(dispatcher);
    // entered tells the test that the measure function is running, and release lets it go on. A
    // promise can be set once, so this dispatcher must be run once.
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    dispatcher.startSampling([&](IMetricsDispatcher&, TimePoint) -> std::optional<TimePoint> {
        entered.set_value();
        released.wait();
        return std::nullopt;
    });
    auto sampling = std::async(std::launch::async, [&] { return center.run(0, allocator); });
    // Without this wait the adding thread could finish before the measure function starts, and the
    // test would prove nothing.
    testsupport::readyOrAbort(entered.get_future(),
                              "the timer thread to call the measure function");
    // The measure function holds the timer thread; another thread still adds and removes.
    auto adding = std::async(std::launch::async, [&] {
        auto handle = dispatcher.addTimeSeries(seriesOptions(5));
        dispatcher.removeTimeSeries(handle);
        return dispatcher.addTimeSeries(seriesOptions(6)) != nullptr;
    });
    // The result is stored and the measure function released before anything is checked. If adding
    // were blocked by the sampling, this order would still let both threads finish; a future from
    // std::async waits for its thread when destroyed.
    const bool finished = adding.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    release.set_value();
    EXPECT_TRUE(finished);
    testsupport::readyOrAbort(adding, "the adding thread to add and remove the series");
    EXPECT_TRUE(adding.get());
    testsupport::readyOrAbort(sampling, "the released run to return");
    EXPECT_EQ(nullptr, sampling.get());
}

// The centre may outlive a module and its dispatcher: the task the dispatcher left behind
// sends nothing and touches nothing of it.
// The centre's shutdown asks once more for what was sampled since the last closing: nothing
// before the first call or right after a closing, else the open period as a normal closing
// sends it (same message, grid advanced), and never the same period twice.
TEST_F(MetricsDispatcherTest, TheLastMessageAtShutdownIsTheOpenPeriodOnly)
{
    MetricsDispatcher dispatcher("Flush");
    MetricsDispatcherOptions options;
    options.samplingCallsPerPeriod = 3;
    init(dispatcher, options); // base period 10 s: periods of 30 s
    const TimeSeriesObjectHandle series = dispatcher.addTimeSeries(seriesOptions(5));
    int value = 0;
    // The values count up 1, 2, 3 over the calls, so a sum tells which calls are in a message.
    dispatcher.startSampling([&](IMetricsDispatcher&, TimePoint t) -> std::optional<TimePoint> {
        series->addSample(t, static_cast<std::uint64_t>(++value), false);
        return std::nullopt;
    });
    // Calls the registered task's shutdown callback as the centre does at its end; the message
    // comes from the allocator the test decodes with.
    const auto last = [&] { return center.events().at(0).options.atShutdown(allocator); };
    ASSERT_TRUE(center.events().at(0).options.atShutdown);
    EXPECT_EQ(nullptr, last()) << "before the first sampling call";

    EXPECT_EQ(nullptr, callAt(0));
    EXPECT_EQ(nullptr, callAt(10 * SECOND));
    // The clock moves but no sampling call is made, so the open period holds the values 1 and 2:
    // count 2, sum 3.
    clock.set(T + 15 * SECOND);
    auto open = unpack<AgentTimeseries>(last());
    ASSERT_EQ(1U, open->n_metriclist);
    ASSERT_EQ(1U, open->metriclist[0]->n_metricitems);
    EXPECT_EQ(2, open->metriclist[0]->metricitems[0]->statcounter->count);
    EXPECT_DOUBLE_EQ(3, open->metriclist[0]->metricitems[0]->statcounter->sum);
    // The middle of the period [T, T + 30 s) in cluster milliseconds.
    EXPECT_EQ(static_cast<std::uint64_t>((CLUSTER_OFFSET + T + 15 * SECOND) / 1'000'000),
              open->metriclist[0]->timestamp);
    // The question before closed the period, so a second one finds nothing open.
    EXPECT_EQ(nullptr, last()) << "the same period twice";

    // The next period starts at T + 30 s; the call count closes it, leaving nothing open.
    EXPECT_EQ(nullptr, callAt(30 * SECOND));
    EXPECT_EQ(nullptr, callAt(40 * SECOND));
    auto closed = unpack<AgentTimeseries>(callAt(50 * SECOND));
    EXPECT_EQ(3, closed->metriclist[0]->metricitems[0]->statcounter->count);
    EXPECT_EQ(nullptr, last()) << "a period closed by its call count";
}

TEST_F(MetricsDispatcherTest, ATaskThatOutlivesItsDispatcherSendsNothing)
{
    const struct {
        const char* name;
        // Both kinds are owned through the base type so that the loop can treat them alike.
        std::function<std::unique_ptr<MetricsDispatcher>()> make;
    } kinds[] = {
        {"plain", [] { return std::make_unique<MetricsDispatcher>("Gone"); }},
        {"managed", [] { return std::make_unique<ManagedMetricsDispatcher>("Gone"); }},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        agentdouble::PeriodicMessageCenterDouble own;
        std::unique_ptr<MetricsDispatcher> dispatcher = kind.make();
        dispatcher->init({}, runtime, &log, clock, cluster, own, OSI, PGI);
        const TimeSeriesObjectHandle series = dispatcher->addTimeSeries(seriesOptions(5));
        int measured = 0;
        dispatcher->startSampling(
            [&](IMetricsDispatcher& d, TimePoint) -> std::optional<TimePoint> {
                ++measured;
                // A measure function may add series through the dispatcher it is given while the
                // sampling call is still under way.
                d.addTimeSeries(seriesOptions(6));
                return std::nullopt;
            });
        EXPECT_EQ(nullptr, own.run(0, allocator));
        EXPECT_EQ(1, measured);
        // The centre still holds the task after this. The second run has to notice that the
        // dispatcher is gone: it returns null, and measured stays at 1 because the measure
        // function is not called.
        dispatcher.reset();
        clock.set(T + 60 * SECOND);
        EXPECT_EQ(nullptr, own.run(0, allocator));
        EXPECT_EQ(1, measured);
        // The module's handle keeps its series.
        EXPECT_EQ(5, series->getOptions().timeseriesId);
    }
}

TEST_F(MetricsDispatcherTest, InitFromTheAgentChecksItsParts)
{
    auto agentLog = std::make_shared<logtest::KeepingAgentLog>();
    agent::BootstrapSettings bootstrap{agentLog, {}};
    bootstrap.inputs.processGroupIdResult = util::makeProcessGroupIdResult();
    auto sharedRuntime = std::make_shared<util::RuntimeConfig>();
    agent::Configuration configuration(bootstrap, sharedRuntime, nullptr);

    // The parts are supplied one at a time, so each init gets past the check before and fails at
    // the next one: agent, configuration, protocol, centre, clocks.
    MetricsDispatcher dispatcher("FromAgent");
    try {
        dispatcher.init({}, nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ("agent::metrics::MetricsDispatcher::init: No agent instance provided!",
                     e.what());
    }
    agentdouble::AgentDouble agent;
    agent.log = &log;
    agent.runtimeShared = sharedRuntime;
    try {
        dispatcher.init({}, &agent);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ("agent::metrics::MetricsDispatcher::init: Agent configuration missing!",
                     e.what());
    }
    agent.configuration = &configuration;
    agent.protocol = false;
    EXPECT_THROW(dispatcher.init({}, &agent), util::AssertionErrorException);
    agent.protocol = true;
    EXPECT_THROW(dispatcher.init({}, &agent), util::IllegalStateException);
    center.periodMs = 500;
    agent.center = &center;
    EXPECT_THROW(dispatcher.init({}, &agent), std::invalid_argument) << "no clocks";
    agent.timeProvider = &clock;
    agent.clockProvider = &cluster;
    agent.osiId = 0xC3;
    // The same object must still initialise after the five failed attempts above.
    dispatcher.init({}, &agent);
    // A base period of 500 ms with the default multiplier 1 and six calls gives 500 and 3000 ms.
    EXPECT_EQ(500U, dispatcher.getSamplingInterval());
    EXPECT_EQ(3000U, dispatcher.getSendingInterval());
    EXPECT_EQ(T, dispatcher.now().time_since_epoch().count());
    auto series = dispatcher.addTimeSeries(seriesOptions(1));
    dispatcher.startSampling([&](IMetricsDispatcher&, TimePoint t) -> std::optional<TimePoint> {
        series->addSample(t, std::uint64_t{1}, false);
        return std::nullopt;
    });
    // The calls at 0, 0.5, 1, 1.5 and 2 s send nothing; the sixth, at 2.5 s, closes the period.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(nullptr, callAt(i * 500'000'000));
    }
    auto message = unpack<AgentTimeseries>(callAt(2'500'000'000));
    ASSERT_NE(nullptr, message);
    EXPECT_EQ(0xC3U, message->osientityid);
}

TEST_F(MetricsDispatcherTest, DefaultOptionsFollowWhereTheAgentSendsMeasurements)
{
    struct Case {
        bool osAgent;
        // Empty leaves the switch unset in the configuration, which has to behave like true.
        std::optional<bool> switchToCluster;
        std::int32_t behavior;
        std::uint16_t calls;
    };
    // Measurements go to the OS agent just when its channel is in use and the switch is explicitly
    // off; one call per period then replaces six.
    const std::vector<Case> cases{
        {false, std::nullopt, MetricsDispatcherBehavior::SEND_TIME_SERIES, 6},
        {false, false, MetricsDispatcherBehavior::SEND_TIME_SERIES, 6},
        {true, std::nullopt, MetricsDispatcherBehavior::SEND_TIME_SERIES, 6},
        {true, true, MetricsDispatcherBehavior::SEND_TIME_SERIES, 6},
        {true, false, MetricsDispatcherBehavior::SEND_MEASUREMENT_TO_OSAGENT, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.osAgent << "/" << c.switchToCluster.value_or(true));
        util::RuntimeConfig own;
        if (c.switchToCluster) {
            own.setBoolean("optionSwitchTimeSeriesSendingFromOsAgentToClusterNative",
                           *c.switchToCluster, 100, false);
        }
        agentdouble::AgentDouble agent;
        agent.runtime = &own;
        agent.osAgentChannel = c.osAgent;
        const MetricsDispatcherOptions options =
            agent::metrics::makeMetricsDispatcherOptions(agent);
        EXPECT_EQ(c.behavior, options.behavior);
        EXPECT_EQ(c.calls, options.samplingCallsPerPeriod);
        EXPECT_TRUE(options.sendAgentMessages);
        EXPECT_FALSE(options.useManagedEventTimer);
        EXPECT_EQ(1, options.samplingIntervalMultiplier);
        EXPECT_EQ(367, options.stringCharacterSetId);
    }
    EXPECT_EQ(
        "{false, true, agent::metrics::MetricsDispatcherBehavior::SEND_TIME_SERIES, 1, 6, 367}",
        MetricsDispatcherOptions{}.toString());
    // A number without a name is printed as Enum with the number in brackets.
    EXPECT_EQ("agent::metrics::MetricsDispatcherBehavior::Enum(2)",
              MetricsDispatcherBehavior::toString(2));
}

TEST_F(MetricsDispatcherTest, DebugLinesFollowTheDebugProperty)
{
    MetricsDispatcher dispatcher("Debugged");
    const util::RuntimeBooleanProperty& debug = runtime.registerBoolean("debugTestMetrics", false);
    dispatcher.setDebugProperty(&debug);
    // Null must not undo the property set just before, since switching debugTestMetrics on further
    // down still has to produce a line.
    dispatcher.setDebugProperty(nullptr);
    init(dispatcher);
    dispatcher.addTimeSeries(seriesOptions(1));
    EXPECT_TRUE(log.containing("[Debugged]").empty());
    runtime.setBoolean("debugTestMetrics", true, 100, false);
    dispatcher.addTimeSeries(seriesOptions(agent::TimeseriesId::PYTHON_ACTIVE_THREADS, 3));
    EXPECT_TRUE(log.contains("agent::metrics::MetricsDispatcher::addTimeSeriesNoLock[Debugged]: "
                             "{ PYTHON_ACTIVE_THREADS(199014), 3, [] }",
                             util::Log::LEVEL_DEBUG));
}

TEST(UpdateIfTimeProgressedTest, RunsOnlyWhenTimeMovedForwardAndAlwaysRemembers)
{
    logtest::RecordingLog log;
    TimePoint last(osapi::IClock::duration(100));
    std::vector<std::int64_t> elapsed;
    auto body = [&](TimePoint, osapi::IClock::duration d) { elapsed.push_back(d.count()); };
    // The remembered time goes 100, 150, 150, 120, 130. The first call runs the body with 50; the
    // second sees no progress; the third goes back and skips the body but still stores 120, which
    // is why the fourth runs with 10 instead of being skipped against 150.
    agent::metrics::updateIfTimeProgressed(last, TimePoint(osapi::IClock::duration(150)), &log,
                                           body);
    agent::metrics::updateIfTimeProgressed(last, TimePoint(osapi::IClock::duration(150)), &log,
                                           body);
    agent::metrics::updateIfTimeProgressed(last, TimePoint(osapi::IClock::duration(120)), &log,
                                           body);
    // This call passes no log: time moves forward, so there is no message to write.
    agent::metrics::updateIfTimeProgressed(last, TimePoint(osapi::IClock::duration(130)), nullptr,
                                           body);
    EXPECT_EQ((std::vector<std::int64_t>{50, 10}), elapsed);
    EXPECT_EQ(130, last.time_since_epoch().count());
    EXPECT_TRUE(log.contains("Metrics dispatcher time didn't move forward since last update. Not "
                             "sending metric. ((osapi::IClock 150ns) vs. (osapi::IClock 150ns))",
                             util::Log::LEVEL_INFO));
    // One line each for the second and the third call.
    EXPECT_EQ(2U, log.lines().size());
}

} // namespace metricsdispatchertest
