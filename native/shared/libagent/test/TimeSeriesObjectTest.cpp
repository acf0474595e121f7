#include <agent/TimeseriesId.h>
#include <agent/metrics/AggregationType.h>
#include <agent/metrics/DeriveEntityId.h>
#include <agent/metrics/DimensionMap.h>
#include <agent/metrics/TimeSeriesObject.h>

#include <LogTestSupport.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace timeseriesobjecttest {

using agent::metrics::AggregationType;
using agent::metrics::DimensionKeyType;
using agent::metrics::DimensionMap;
using agent::metrics::TimeSeriesObject;
using Sample = TimeSeriesObject::Sample;

constexpr std::int64_t SECOND = 1'000'000'000;

osapi::IClock::time_point at(std::int64_t nanos)
{
    return osapi::IClock::time_point(osapi::IClock::duration(nanos));
}

Sample reading(std::int64_t nanos, double value)
{
    return Sample{at(nanos), value, value, value, true};
}

TimeSeriesObject::Options options()
{
    TimeSeriesObject::Options o(agent::TimeseriesId::PYTHON_ACTIVE_THREADS, 0x42);
    o.reportingPeriods = 1;
    o.aggregationType = AggregationType::AVERAGE;
    return o;
}

struct Booking {
    const char* name;
    std::int64_t samplingIntervalNs; // 0: no overdue check
    std::vector<Sample> samples;
    std::uint32_t count;
    double min;
    double max;
    double sum;
    double lastValue;
};

TEST(TimeSeriesObjectTest, BooksOnlyInStrictTimeOrderAndWithinTheOverdueLimit)
{
    const std::vector<Booking> cases{
        {"first sample sets min and max from its own", 0, {{at(5), 3, 1, 9, true}}, 1, 1, 9, 3, 3},
        {"same time twice: the second is not booked",
         0,
         {reading(100, 2), reading(100, 7)},
         1,
         2,
         2,
         2,
         7},
        {"one nanosecond later is booked", 0, {reading(100, 2), reading(101, 7)}, 2, 2, 7, 9, 7},
        {"earlier than the booked range is not booked",
         0,
         {reading(100, 2), reading(200, 4), reading(150, 1)},
         2,
         2,
         4,
         6,
         1},
        // Interval 10 s: the limit is 20 s.
        {"just inside the overdue limit",
         10 * SECOND,
         {reading(0, 1), reading(20 * SECOND - 1'000'000, 3)},
         2,
         1,
         3,
         4,
         3},
        {"at the overdue limit: not booked but remembered",
         10 * SECOND,
         {reading(0, 1), reading(20 * SECOND, 3), reading(21 * SECOND, 5)},
         2,
         1,
         5,
         6,
         5},
        {"no limit without a sampling interval",
         0,
         {reading(0, 1), reading(3600 * SECOND, 3)},
         2,
         1,
         3,
         4,
         3},
        {"an invalid sample books nothing and clears the history",
         10 * SECOND,
         {reading(0, 1), Sample{at(SECOND), 9, 9, 9, false}, reading(40 * SECOND, 4)},
         2,
         1,
         4,
         5,
         4},
        {"a value outside its own min and max widens the remembered sample",
         0,
         {Sample{at(1), 10, 2, 3, true}},
         1,
         2,
         3,
         10,
         10},
    };
    for (const Booking& c : cases) {
        SCOPED_TRACE(c.name);
        logtest::RecordingLog log;
        TimeSeriesObject series(options(), &log);
        series.setOverdueLimit(c.samplingIntervalNs);
        for (const Sample& sample : c.samples) {
            series.addSample(sample, true);
        }
        EXPECT_EQ(c.count, series.getAggregate().count);
        EXPECT_DOUBLE_EQ(c.min, series.getAggregate().min);
        EXPECT_DOUBLE_EQ(c.max, series.getAggregate().max);
        EXPECT_DOUBLE_EQ(c.sum, series.getAggregate().sum);
        EXPECT_TRUE(series.getLastSample().valid);
        EXPECT_DOUBLE_EQ(c.lastValue, series.getLastSample().value);
    }
}

TEST(TimeSeriesObjectTest, TheLastSampleKeepsItsValueWithinItsMinimumAndMaximum)
{
    TimeSeriesObject series(options(), nullptr);
    series.addSample(Sample{at(1), 10, 2, 3, true}, true);
    EXPECT_DOUBLE_EQ(2, series.getLastSample().min);
    EXPECT_DOUBLE_EQ(10, series.getLastSample().max);
    series.addSample(at(2), std::uint64_t{7}, false);
    EXPECT_EQ(2U, series.getAggregate().count);
    EXPECT_DOUBLE_EQ(17, series.getAggregate().sum);
}

TEST(TimeSeriesObjectTest, TheOverdueLimitAddsTenSecondsToTheSamplingInterval)
{
    TimeSeriesObject series(options(), nullptr);
    series.setOverdueLimit(10 * SECOND);
    EXPECT_EQ(20 * SECOND, series.getOverdueLimit());
    series.setOverdueLimit(0);
    EXPECT_EQ(0, series.getOverdueLimit());
}

TEST(TimeSeriesObjectTest, SkippedSamplesAreLoggedOnlyToTheDebugLog)
{
    logtest::RecordingLog log;
    TimeSeriesObject series(options(), &log);
    series.setOverdueLimit(10 * SECOND);
    series.addSample(reading(SECOND, 1), true);
    series.addSample(reading(SECOND, 1), true);
    series.addSample(reading(40 * SECOND, 1), true);
    series.addSample(Sample{}, true);
    const auto lines = log.lines();
    ASSERT_EQ(3U, lines.size());
    EXPECT_EQ("{ PYTHON_ACTIVE_THREADS(199014), 66, [] }: Sample ( (osapi::IClock 1000000000ns), "
              "1, 1, 1 ) not booked due to timestamp being outside of sample interval "
              "[(osapi::IClock 1000ms) - (osapi::IClock 1000ms)]",
              lines[0].text);
    EXPECT_EQ("{ PYTHON_ACTIVE_THREADS(199014), 66, [] }: Observation time frame of 39000ms "
              "exceeds overdue limit of 20s.",
              lines[1].text);
    EXPECT_EQ("{ PYTHON_ACTIVE_THREADS(199014), 66, [] }: Current sample ( <invalid-sample> ) "
              "is marked invalid. Resetting sample history.",
              lines[2].text);
    for (const auto& line : lines) {
        EXPECT_EQ(util::Log::LEVEL_DEBUG, line.level);
    }
    // Without a debug log nothing is written, and booking works the same.
    TimeSeriesObject quiet(options(), nullptr);
    quiet.addSample(reading(SECOND, 1), true);
    quiet.addSample(reading(SECOND, 1), true);
    EXPECT_EQ(1U, quiet.getAggregate().count);
}

struct Rate {
    const char* name;
    std::vector<Sample> readings;
    std::int64_t unit;
    std::uint32_t count;
    double sum;
};

TEST(TimeSeriesObjectTest, RateSamplesNeedTwoValidReadingsAndTreatADecreaseAsACounterReset)
{
    const std::vector<Rate> cases{
        {"3000 over 1.5 s per second",
         {reading(0, 1000), reading(1'500'000'000, 4000)},
         SECOND,
         1,
         2000},
        {"per millisecond", {reading(0, 0), reading(2 * SECOND, 4000)}, 1'000'000, 1, 2},
        {"an unchanged counter books rate 0", {reading(0, 5), reading(SECOND, 5)}, SECOND, 1, 0},
        {"unit 0 books rate 0", {reading(0, 5), reading(SECOND, 9)}, 0, 1, 0},
        {"the first reading only remembers", {reading(0, 5)}, SECOND, 0, 0},
        {"a reading after an invalid one only remembers",
         {reading(0, 5), Sample{at(SECOND), 6, 6, 6, false}, reading(2 * SECOND, 7)},
         SECOND,
         0,
         0},
        {"a gap at the overdue limit only remembers",
         {reading(0, 5), reading(20 * SECOND, 100)},
         SECOND,
         0,
         0},
        // A counter that goes down was reset: no negative rate, the reading is the new base.
        {"a decrease books nothing",
         {reading(0, 1000), reading(SECOND, 10), reading(2 * SECOND, 40)},
         SECOND,
         1,
         30},
        {"a decrease to zero books nothing", {reading(0, 1000), reading(SECOND, 0)}, SECOND, 0, 0},
        // Time that went back gives no rate of the wrong sign; the reading is the new base.
        {"a reading older than the last one books nothing",
         {reading(10 * SECOND, 100), reading(9 * SECOND, 200), reading(10 * SECOND, 300)},
         SECOND,
         1,
         100},
    };
    for (const Rate& c : cases) {
        SCOPED_TRACE(c.name);
        TimeSeriesObject series(options(), nullptr);
        series.setOverdueLimit(10 * SECOND);
        for (const Sample& r : c.readings) {
            series.addRateSample(r, c.unit);
        }
        EXPECT_EQ(c.count, series.getAggregate().count);
        EXPECT_DOUBLE_EQ(c.sum, series.getAggregate().sum);
        EXPECT_GE(series.getAggregate().min, 0.0);
    }
}

TEST(TimeSeriesObjectTest, AggregatedValuesByType)
{
    struct Case {
        std::vector<double> values;
        std::int32_t type;
        double expected;
    };
    const std::vector<Case> cases{
        {{}, AggregationType::AVERAGE, 0},
        {{5}, AggregationType::AVERAGE, 5},
        {{2, 4}, AggregationType::AVERAGE, 3},
        {{2, 4, 9}, AggregationType::MAX, 9},
        {{2, 4, 9}, AggregationType::MIN, 2},
        {{2, 4, 9}, AggregationType::SUM, 15},
        {{}, AggregationType::SUM, 0},
        {{7}, AggregationType::MIN, 7},
        {{2, 4}, 9, 0},
        {{2, 4}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "type " << c.type << ", " << c.values.size() << " samples");
        TimeSeriesObject series(options(), nullptr);
        std::int64_t t = 0;
        for (double v : c.values) {
            series.addSample(reading(++t, v), true);
        }
        EXPECT_DOUBLE_EQ(c.expected, series.aggregatedValue(c.type));
    }
}

TEST(TimeSeriesObjectTest, ResetIntervalClearsThePeriodButKeepsTheLastSampleAndLimit)
{
    TimeSeriesObject series(options(), nullptr);
    series.setOverdueLimit(SECOND);
    series.addSample(reading(100, 2), true);
    series.addSample(reading(200, 4), true);
    series.countPeriod();
    series.resetInterval();
    EXPECT_EQ(0U, series.getAggregate().count);
    EXPECT_EQ(0, series.getPeriodCounter());
    EXPECT_FALSE(series.getRange().isSet());
    EXPECT_TRUE(series.getLastSample().valid);
    EXPECT_EQ(11 * SECOND, series.getOverdueLimit());
    // The next sample opens a fresh range even before the old end.
    series.addSample(reading(150, 1), false);
    EXPECT_EQ(1U, series.getAggregate().count);
    EXPECT_EQ(150, series.getRange().start);
}

TEST(TimeSeriesObjectTest, CatalogueTexts)
{
    EXPECT_EQ("PYTHON_ACTIVE_THREADS", agent::TimeseriesId::toString(199014));
    EXPECT_EQ("JVM_MEMORY_POOL_USED", agent::TimeseriesId::toString(166));
    EXPECT_EQ("RUBY_MANAGED_THREADS", agent::TimeseriesId::toString(199509));
    EXPECT_EQ("HOST_PERFORMANCE_CPU_IDLE", agent::TimeseriesId::toString(50000));
    EXPECT_EQ("agent::TimeseriesId::Enum(1)", agent::TimeseriesId::toString(1));
    EXPECT_EQ("agent::TimeseriesId::Enum(2008)", agent::TimeseriesId::toString(2008));
    EXPECT_EQ("agent::TimeseriesId::Enum(-5)", agent::TimeseriesId::toString(-5));
    EXPECT_EQ(199014, agent::TimeseriesId::PYTHON_ACTIVE_THREADS);
    EXPECT_EQ(2295, agent::TimeseriesId::HOST_UPTIME);
    EXPECT_EQ(396U, agent::TimeseriesId::entries().size());
    for (const auto& entry : agent::TimeseriesId::entries()) {
        EXPECT_EQ(entry.name, agent::TimeseriesId::name(entry.value));
    }

    EXPECT_EQ("AVERAGE", AggregationType::toString(1));
    EXPECT_EQ("SUM", AggregationType::toString(4));
    EXPECT_EQ("agent::metrics::AggregationType::Enum(9)", AggregationType::toString(9));

    const std::vector<std::pair<std::int32_t, std::string>> keys{
        {0, "zb_pid"},    {1, "zb_host"},   {2, "zb_pgi"}, {3, "zb_nic"},
        {4, "zb_disk"},   {5, "zb_server"}, {6, "zb_az"},  {7, "zb_hv_disk"},
        {8, "zb_geoloc"}, {9, ""},          {-1, ""},
    };
    for (const auto& [type, key] : keys) {
        EXPECT_EQ(key, agent::metrics::dimensionKeyText(static_cast<DimensionKeyType>(type)))
            << type;
    }
}

TEST(TimeSeriesObjectTest, DimensionMapsKeepTheFirstValueAndCompareByContent)
{
    DimensionMap map;
    EXPECT_EQ("[]", map.toString());
    EXPECT_TRUE(map.add(DimensionKeyType::PID, 0));
    EXPECT_TRUE(map.add("zb_host", 255));
    EXPECT_TRUE(map.add("big", 0xFFFFFFFFFFFFFFFFULL));
    EXPECT_FALSE(map.add("zb_host", "other", 1209));
    EXPECT_EQ("[ { 'big', { 'FFFFFFFFFFFFFFFF', 367 }}, { 'zb_host', { 'FF', 367 }}, "
              "{ 'zb_pid', { '0', 367 }} ]",
              map.toString());

    DimensionMap a;
    a.add("x", "1", 367);
    a.add("y", "2", 1209);
    DimensionMap b;
    b.add("y", "2", 1209);
    b.add("x", "1", 367);
    EXPECT_EQ(0, DimensionMap::compare(a, b));
    DimensionMap c;
    c.add("x", "1", 367);
    EXPECT_LT(DimensionMap::compare(c, a), 0);
    DimensionMap d;
    d.add("x", "1", 367);
    d.add("y", "2", 367);
    EXPECT_NE(0, DimensionMap::compare(a, d));

    // Options: name first (when set), else id; then entity; then dimensions. Reporting
    // periods and aggregation type take no part.
    TimeSeriesObject::Options left(5, 1, a);
    TimeSeriesObject::Options right(5, 1, b);
    right.reportingPeriods = 3;
    right.aggregationType = AggregationType::MAX;
    EXPECT_EQ(0, TimeSeriesObject::Options::compare(left, right));
    EXPECT_LT(TimeSeriesObject::Options::compare(TimeSeriesObject::Options(4, 9),
                                                 TimeSeriesObject::Options(5, 1)),
              0);
    EXPECT_LT(TimeSeriesObject::Options::compare(TimeSeriesObject::Options(5, 1),
                                                 TimeSeriesObject::Options(5, 2)),
              0);
    TimeSeriesObject::Options named(9, 1);
    named.name = "a.metric";
    TimeSeriesObject::Options namedToo(1, 1);
    namedToo.name = "a.metric";
    EXPECT_EQ(0, TimeSeriesObject::Options::compare(named, namedToo));
    EXPECT_EQ("{ a.metric, 1, [] }", named.toString());
}

TEST(TimeSeriesObjectTest, DerivedEntityIdsFoldTheMd5Digest)
{
    // Digests of the MD5 test suite (RFC 1321), written out independently of the code.
    struct Case {
        const char* text;
        std::uint64_t high;
        std::uint64_t low;
    };
    const std::vector<Case> cases{
        {"", 0xd41d8cd98f00b204ULL, 0xe9800998ecf8427eULL},
        {"a", 0x0cc175b9c0f1b6a8ULL, 0x31c399e269772661ULL},
        {"abc", 0x900150983cd24fb0ULL, 0xd6963f7d28e17f72ULL},
        {"message digest", 0xf96b697d7cb7938dULL, 0x525a2f31aaf161d0ULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.high ^ c.low, agent::metrics::deriveEntityId(0, std::string_view(c.text)));
        EXPECT_EQ(c.high ^ c.low ^ 0x1234567890ABCDEFULL,
                  agent::metrics::deriveEntityId(0x1234567890ABCDEFULL, std::string(c.text)));
    }
}

} // namespace timeseriesobjecttest
