/*
 * Exercises the code module metrics pipeline from the bottom up: identifiers and registry, clock,
 * statistics and packed keys, bucket series, top-X selection, the subscription manager, the
 * protobuf report and at last the whole module. A subscription gives a metric a time series,
 * records fill buckets by index, collect hands over the buckets below the current index, and the
 * serializer ranks their entries and writes one message per index. Time comes from a manual clock,
 * so a test decides which minute is still open. Results are read back from a recording log, a
 * recording sink or sent messages that are unpacked again. Member order in the fixtures matters,
 * because later members use the addresses of earlier ones.
 */
#include <CodeModuleMetricRecorder.h>
#include <LogTestSupport.h>
#include <AgentDouble.h>
#include <NullDispatcher.h>
#include <ProtobufRoundTrip.h>

#include <agent/communication/BaseMessageContext.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/metrics2/CodeModuleMetricIdentifier.h>
#include <agent/metrics2/CodeModuleMetricRegistry.h>
#include <agent/metrics2/CodeModuleMetricsModule.h>
#include <agent/metrics2/detail/CodeModuleMetricSubscriptionManager.h>
#include <agent/metrics2/detail/CustomMetricsReportSerializer.h>
#include <agent/metrics2/detail/MetricsClock.h>
#include <agent/metrics2/detail/TypedTopXProcessor.h>

#include <protostream/detail/PackedFields.h>
#include <util/AssertionErrorException.h>
#include <util/IllegalArgumentException.h>
#include <util/ManualClockProvider.h>
#include <util/RuntimeConfig.h>

#include <protocols/dispatching/Message.pb-c.h>
#include <protocols/messages/metricbrowser/SorbanixSdkMetricBrowsingRequest.pb-c.h>
#include <protocols/messages/metricbrowser/SorbanixSdkMetricBrowsingResponse.pb-c.h>
#include <protocols/messages/metrics/CustomMetricsReport.pb-c.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cmmtest {

using namespace agent::metrics2;
using namespace agent::metrics2::detail;
using agent::configuration::CodeModuleMetricSubscriptionsData;
using metrics2test::packedKey;
using metrics2test::record;
using metrics2test::stats;
using Subscription = CodeModuleMetricSubscriptionsData::Subscription;

// Length of one bucket for clocks built with 60000 ms. A provider at 10 * MINUTE_NANOS is in
// bucket 10, which makes 9 the newest complete bucket.
constexpr std::int64_t MINUTE_NANOS = 60'000'000'000;

// Turns the outcome of a call into text, so one comparison checks the exception type as well as
// its message. An IllegalArgumentException gets the prefix "argument: ", an
// AssertionErrorException comes back bare, and a normal return gives a text that matches no
// expected message. Other exception types pass through to the caller.
std::string assertionText(const std::function<void()>& call)
{
    try {
        call();
    } catch (const util::AssertionErrorException& e) {
        return e.getMessage();
    } catch (const util::IllegalArgumentException& e) {
        return "argument: " + e.getMessage();
    }
    return "(no exception)";
}

// The provider is the last parameter here but the second member of the aggregate, so callers can
// leave it at its default. The defaults pass validation for a metric with dimensions. The type is
// the raw number: 1 is INTEGER_COUNTER, 3 is INTEGER_GAUGE and 4 is FLOATING_POINT_GAUGE.
Subscription subscription(std::string name, std::int8_t type, std::uint32_t dimensions,
                          std::uint64_t id, std::int8_t criterion = 2, std::int8_t direction = 1,
                          std::uint32_t limit = 10, std::int16_t provider = 1)
{
    return {std::move(name), provider, type, dimensions, id, criterion, direction, limit};
}

/// A clock whose cluster time is known from the start, at minute 10.
struct ClusterClock {
    // Must stay in front of clock, which is built from its address and keeps reading it. For the
    // same reason a copied ClusterClock would still look at the provider of the original.
    util::ManualClockProvider provider{10 * MINUTE_NANOS, true};
    MetricsClock clock{&provider, 60000};
};

} // namespace cmmtest

using namespace cmmtest;

TEST(CodeModuleMetricIdentifierTest, TextsChecksAndCutOffNames)
{
    EXPECT_EQ("SORBANIXSDK", toString(CodeModuleMetricsProvider::SORBANIXSDK));
    // A value without a name prints as the type name, an underscore and its number, so logs stay
    // readable for values this build does not know.
    EXPECT_EQ("CodeModuleMetricsProvider_7", toString(static_cast<CodeModuleMetricsProvider>(7)));
    EXPECT_EQ("INTEGER_GAUGE", toString(MetricType::INTEGER_GAUGE));
    EXPECT_EQ("MetricType_9", toString(static_cast<MetricType>(9)));
    EXPECT_EQ("AVG", toString(TopXCriterion::AVG));
    // The number is printed as a signed byte: 253 - 256 = -3.
    EXPECT_EQ("TopXDirection_-3", toString(static_cast<TopXDirection>(253)));

    // Of the 300 characters the text shows the first 256, and the plus after the closing quote
    // marks the cut. A name that fits, like "m" below, has no plus.
    const std::string longName(300, 'n');
    const CodeModuleMetricIdentifier id(longName, CodeModuleMetricsProvider::JAVAPMI,
                                        MetricType::FLOATING_POINT_COUNTER, 2);
    EXPECT_EQ("{prov=JAVAPMI,type=FLOATING_POINT_COUNTER,ndim=2,name=\"" + std::string(256, 'n') +
                  "\"+}",
              toString(id));
    // Subscription ids print as signed numbers, so an id with all 64 bits set shows up as -1.
    EXPECT_EQ("{id=-1,metric={prov=SORBANIXSDK,type=INTEGER_COUNTER,ndim=0,name=\"m\"},topx={crit="
              "MAX,dir=LOWER,limit=3}}",
              toString(CodeModuleMetricIdentifierView{"m", CodeModuleMetricsProvider::SORBANIXSDK,
                                                      MetricType::INTEGER_COUNTER, 0},
                       ~0ULL, {TopXCriterion::MAX, TopXDirection::LOWER, 3}));

    // Each row breaks one rule and gives the condition expected in the message. The texts read
    // like source expressions, so renaming a parameter in the checking code can make these rows
    // fail.
    const struct {
        CodeModuleMetricIdentifierView view;
        const char* text;
    } invalid[] = {
        {{"m", CodeModuleMetricsProvider::UNKNOWN, MetricType::INTEGER_GAUGE, 0},
         "isValidCodeModuleMetricsProvider(metricIdentifier.codeModuleMetricsProvider)"},
        {{"m", CodeModuleMetricsProvider::SORBANIXSDK, MetricType::UNKNOWN, 0},
         "isValidMetricType(metricIdentifier.metricType)"},
        {{"m", CodeModuleMetricsProvider::SORBANIXSDK, static_cast<MetricType>(7), 0},
         "isValidMetricType(metricIdentifier.metricType)"},
        {{"", CodeModuleMetricsProvider::SORBANIXSDK, MetricType::INTEGER_GAUGE, 0},
         "!metricIdentifier.metricName.empty()"},
    };
    for (const auto& c : invalid) {
        // A substring search leaves the rest of the message free to change. If nothing is thrown,
        // the text is "(no exception)", which contains none of the conditions, so that case fails
        // too.
        EXPECT_NE(std::string::npos,
                  assertionText([&] { checkMetricIdentifier(c.view); }).find(c.text))
            << c.text;
    }
    EXPECT_EQ("FLOATING_POINT_GAUGE is not a valid integer metric type.",
              assertionText([] { checkIntegerMetricType(MetricType::FLOATING_POINT_GAUGE); }));
    EXPECT_EQ("INTEGER_COUNTER is not a valid floating point metric type.",
              assertionText([] { checkFloatMetricType(MetricType::INTEGER_COUNTER); }));
}

TEST(CodeModuleMetricRegistryTest, ReusesLiveMetricsAndBoundsEachProviderAndValueKind)
{
    logtest::RecordingLog log;
    // The 2 bounds one provider and one value kind, not the registry as a whole. Gauges and
    // counters of the same kind share that bound.
    CodeModuleMetricRegistry registry(&log, 2);
    const CodeModuleMetricIdentifierView a{"a", CodeModuleMetricsProvider::SORBANIXSDK,
                                           MetricType::INTEGER_GAUGE, 1};
    auto first = registry.getOrCreateIntegerMetric(a);
    ASSERT_TRUE(first);
    EXPECT_EQ(first, registry.getOrCreateIntegerMetric(a));
    EXPECT_EQ(1U, registry.getMetricCount());
    Metric<std::int64_t>* old = first.get();
    // The registry does not keep a metric alive. This was the last handle, so the count goes from
    // 1 to 0, and whoever wants to find the same metric again has to hold on to its shared_ptr.
    first.reset();
    EXPECT_EQ(0U, registry.getMetricCount()) << "the last handle took the metric out";
    auto again = registry.getOrCreateIntegerMetric(a);
    ASSERT_TRUE(again);
    EXPECT_EQ(1U, registry.getMetricCount());
    (void)old;

    auto b = registry.getOrCreateIntegerMetric({"b", CodeModuleMetricsProvider::SORBANIXSDK,
                                                MetricType::INTEGER_COUNTER, 0});
    ASSERT_TRUE(b);
    const CodeModuleMetricIdentifierView c{"c", CodeModuleMetricsProvider::SORBANIXSDK,
                                           MetricType::INTEGER_GAUGE, 0};
    // "a" and "b" are both alive and fill the two integer places of SORBANIXSDK, so "c" gets a
    // null handle and no exception. Callers have to test the result before they use it.
    EXPECT_FALSE(registry.getOrCreateIntegerMetric(c));
    EXPECT_FALSE(registry.getOrCreateIntegerMetric(c)) << "refused again, logged once";
    EXPECT_EQ(1U, log.containing("Refusing to create new code module metric because max count has "
                                 "been reached (max count 2, metric {prov=SORBANIXSDK,type="
                                 "INTEGER_GAUGE,ndim=0,name=\"c\"})")
                      .size());
    // Other value kind and other provider have maps of their own.
    EXPECT_TRUE(registry.getOrCreateFloatingPointMetric(
        {"c", CodeModuleMetricsProvider::SORBANIXSDK, MetricType::FLOATING_POINT_GAUGE, 0}));
    auto java = registry.getOrCreateIntegerMetric(
        {"c", CodeModuleMetricsProvider::JAVAPMI, MetricType::INTEGER_GAUGE, 0});
    EXPECT_TRUE(java);
    // Counted are "a", "b" and the JAVAPMI "c". The floating-point "c" is gone again, because its
    // temporary handle died within the EXPECT_TRUE statement.
    EXPECT_EQ(3U, registry.getMetricCount());

    // Each accessor serves one value kind. A metric type of the other kind is a programming error
    // and throws, unlike a full registry, which returns null.
    EXPECT_EQ("FLOATING_POINT_GAUGE is not a valid integer metric type.",
              assertionText([&] {
                  registry.getOrCreateIntegerMetric({"x", CodeModuleMetricsProvider::SORBANIXSDK,
                                                     MetricType::FLOATING_POINT_GAUGE, 0});
              }));
}

TEST(CodeModuleMetricRegistryTest, MetricsOutliveTheirRegistry)
{
    // Declared outside the block, so the handle is still there when the registry has been
    // destroyed. The registry also gets no log here.
    std::shared_ptr<Metric<double>> kept;
    {
        CodeModuleMetricRegistry registry(nullptr, 10);
        kept = registry.getOrCreateFloatingPointMetric(
            {"m", CodeModuleMetricsProvider::SORBANIXSDK, MetricType::FLOATING_POINT_COUNTER, 0});
    }
    ASSERT_TRUE(kept);
    kept.reset(); // the deleter finds no map and only deletes
}

TEST(MetricsClockTest, BucketIndexAndStartFollowTheClusterClock)
{
    // 125 seconds are 125000 ms, and 125000 / 60000 rounded down is 2. Bucket 2 starts at 2 *
    // 60000 = 120000 ms. With the 1000 ms buckets further down, 5.5 seconds fall in bucket 5.
    util::ManualClockProvider provider(125'000'000'000, true);
    MetricsClock minute(&provider, 60000);
    EXPECT_TRUE(minute.isAvailable());
    EXPECT_EQ(2, minute.currentBucketIndex());
    EXPECT_EQ(120000, minute.bucketStartMillis(2));
    provider.setNanos(5'500'000'000);
    MetricsClock second(&provider, 1000);
    EXPECT_EQ(5, second.currentBucketIndex());
    // The clock asks its provider at each call, so a loss of synchronization after construction
    // shows at once.
    provider.setSynchronized(false);
    EXPECT_FALSE(second.isAvailable());

    EXPECT_EQ("argument: clusterTimeProvider != nullptr",
              assertionText([] { MetricsClock(nullptr, 60000); }));
    EXPECT_EQ("argument: timeBucketDuration > 0", assertionText([&] { MetricsClock(&provider, 0); }));
}

TEST(SummaryStatisticsTest, InvalidRecordsAndOverflowingSumsInvalidate)
{
    // The numbers are count, min, max and sum, followed by an optional valid flag. Merging the
    // invalid record adds its count, 2 + 3 = 5, but the minimum stays 1 although the record
    // carries -1.
    auto s = stats<std::int64_t>(2, 1, 5, 6);
    s.merge(stats<std::int64_t>(3, -1, 9, 20, false));
    EXPECT_FALSE(s.valid);
    EXPECT_EQ(5U, s.count) << "an invalid record still counts";
    EXPECT_EQ(1, s.min) << "but its values are not merged";

    SummaryStatistics<double> empty;
    EXPECT_EQ("empty", empty.toString());
    // Each value is finite, but 1e308 + 1e308 lies above the largest double, about 1.8e308. The
    // sum becomes infinite, and merge answers that by clearing valid.
    auto big = stats<double>(1, 1e308, 1e308, 1e308);
    big.merge(stats<double>(1, 1e308, 1e308, 1e308));
    EXPECT_FALSE(big.valid);
    // The format is min<max#count=sum, with an exclamation mark in front when the record is
    // invalid. Values 1 and 2 give minimum 1, maximum 2, count 2 and sum 3. The debug dump of the
    // serializer uses the same format.
    EXPECT_EQ("!1.000000<2.000000#2=3.000000",
              [] {
                  auto x = stats<double>(1, 1, 1, 1);
                  x.merge(stats<double>(1, 2, 2, 2));
                  x.valid = false;
                  return x.toString();
              }());
}

TEST(PackedFieldsTest, ATruncatedLastItemYieldsOnlyTheCompleteItemsBefore)
{
    std::string list = packedKey({"eu", "prod"});
    list += list.substr(0, 10); // a header claiming two bytes more than remain
    // One of the two claimed bytes is now present, so the reader has to compare the claimed length
    // with what remains. Checking for the end of the string would not be enough.
    list += "x";
    std::size_t position = 0;
    protostream::detail::PackedField field;
    std::vector<std::string> read;
    // readNextField moves position forward and reuses field for each item, so the text is copied
    // into read before the next call. It returns false at the end of the list and also at an
    // incomplete item.
    while (protostream::detail::readNextField(list, position, field)) {
        read.emplace_back(field.text);
    }
    EXPECT_EQ((std::vector<std::string>{"eu", "prod"}), read);
    EXPECT_EQ(0, field.ccsid);
}

namespace cmmtest {

/// One attached metric on a store with the given retired-bucket limit.
struct SeriesFixture {
    // The initializer of store uses log and clock, which works because both are declared, and so
    // constructed, before it.
    explicit SeriesFixture(std::size_t maxRetired)
        : store(std::make_shared<TimeBucketStore>(&log, clock.clock, maxRetired))
    {
        // A metric accepts records only while it is attached. Without a store, record returns
        // false, as the first test shows after detach.
        metric.attach(store, 0);
    }
    // Members are destroyed in reverse order, so the metric goes first, then the store, and the
    // clock and the log that the store was given go last.
    logtest::RecordingLog log;
    ClusterClock clock;
    std::shared_ptr<TimeBucketStore> store;
    Metric<std::int64_t> metric{0};
};

// Reduces a list of buckets to their indices in list order, so one comparison checks both the
// content and the order.
std::vector<std::int64_t> indices(const TimeBucketList<std::int64_t>& buckets)
{
    std::vector<std::int64_t> out;
    for (const auto& b : buckets) {
        out.push_back(b->getBucketIndex());
    }
    return out;
}

} // namespace cmmtest

TEST(MetricTimeSeriesTest, CollectsCompleteBucketsOnceAndKeepsTheRest)
{
    SeriesFixture f(4);
    // The arguments are metric, bucket index, key and statistics. The key is empty because the
    // metric has no dimensions. Recording into a later index retires the bucket that was current
    // before.
    ASSERT_TRUE(record(f.metric, 5, "", stats<std::int64_t>(1, 1, 1, 1)));
    ASSERT_TRUE(record(f.metric, 6, "", stats<std::int64_t>(1, 2, 2, 2)));
    ASSERT_TRUE(record(f.metric, 7, "", stats<std::int64_t>(1, 3, 3, 3)));
    TimeBucketList<std::int64_t> out;
    // The first argument is the index of the open bucket and is exclusive: 7 hands over 5 and 6,
    // and bucket 7 follows once 8 is passed in.
    f.metric.collect(7, out);
    EXPECT_EQ((std::vector<std::int64_t>{5, 6}), indices(out)) << "bucket 7 is not complete";
    // The list still holds 5 and 6 from the call before. That it ends up empty shows that collect
    // replaces the content of the list and does not append to it.
    f.metric.collect(7, out);
    EXPECT_TRUE(out.empty()) << "nothing twice";
    f.metric.collect(8, out);
    EXPECT_EQ((std::vector<std::int64_t>{7}), indices(out));
    EXPECT_EQ(1U, f.store->getTimeSeriesCount());
    // Detaching gives the series back to the store, so its count falls to 0 and later records are
    // refused.
    f.metric.detach();
    EXPECT_EQ(0U, f.store->getTimeSeriesCount());
    EXPECT_FALSE(record(f.metric, 9, "", stats<std::int64_t>(1, 1, 1, 1)));
}

TEST(MetricTimeSeriesTest, RotationDropsTheOldestRetiredBucketAtTheLimit)
{
    SeriesFixture f(2);
    // Two retired buckets that are not complete yet, and a current one.
    record(f.metric, 20, "", stats<std::int64_t>(1, 1, 1, 1));
    // Bucket 21 takes the place of 20 as the current one, and 20 becomes the first retired bucket.
    record(f.metric, 21, "", stats<std::int64_t>(1, 1, 1, 1));
    f.metric.withTimeSeries([](MetricTimeSeries<std::int64_t>* s) {
        EXPECT_EQ(1U, s->retired().size());
    });
    // Now 20 and 21 are retired, which is the limit of 2, and 22 is current. Nothing has to be
    // dropped yet.
    record(f.metric, 22, "", stats<std::int64_t>(1, 1, 1, 1));
    TimeBucketList<std::int64_t> out;
    // Index 10 completes none of these buckets, but collect also retires the current one. With 22
    // there would be three retired buckets, so the oldest, 20, is dropped, and 21 and 22 stay for
    // a later call.
    f.metric.collect(10, out);
    EXPECT_TRUE(out.empty());
    f.metric.withTimeSeries([](MetricTimeSeries<std::int64_t>* s) {
        // On failure ASSERT_EQ leaves just the lambda, which is enough to keep the two index reads
        // from going past the end of the list.
        ASSERT_EQ(2U, s->retired().size());
        EXPECT_EQ(21, s->retired()[0]->getBucketIndex());
        EXPECT_EQ(22, s->retired()[1]->getBucketIndex());
        EXPECT_FALSE(s->currentBucket());
    });
    EXPECT_EQ(1U, f.store->getDroppedBucketCount());
    EXPECT_EQ(1U, f.log.containing("code module metric time buckets dropped to limit memory "
                                   "consumption")
                      .size());
}

TEST(TopXProcessorTest, KeepsTheTopEntriesInOrderAndFoldsTheRest)
{
    TimeBucket<std::int64_t> bucket(1);
    bucket.entries()[packedKey({"a"})] = stats<std::int64_t>(1, 7, 7, 7);
    bucket.entries()[packedKey({"b"})] = stats<std::int64_t>(1, 3, 3, 3);
    bucket.entries()[packedKey({"c"})] = stats<std::int64_t>(2, 1, 3, 4);
    bucket.entries()[packedKey({"d"})] = stats<std::int64_t>(1, 9, 9, 9);
    bucket.entries()[packedKey({"e"})] = SummaryStatistics<std::int64_t>{};
    // These are pointers to the entries inside the bucket, not copies. The bucket has to outlive
    // both this list and the selected one, and its entries must stay in place meanwhile.
    std::vector<const TimeBucketEntry<std::int64_t>*> all;
    for (const auto& entry : bucket.entries()) {
        all.push_back(&entry);
    }
    // The first type is that of the recorded values, the second that of the sort key. A maximum of
    // integers is itself an integer, so here they are the same.
    TypedTopXProcessor<std::int64_t, std::int64_t> processor;
    std::vector<const TimeBucketEntry<std::int64_t>*> selected;
    SummaryStatistics<std::int64_t> remainder;
    // The maxima are d 9, a 7, b 3 and c 3. With limit 2, d and a are selected, and b and c are
    // merged into the remainder: count 1 + 2 = 3, sum 3 + 4 = 7. Entry e has count 0, so it is
    // counted as empty and does not take a place.
    const TopXCounters counters =
        processor.process(all, {TopXCriterion::MAX, TopXDirection::UPPER, 2}, selected, remainder);
    ASSERT_EQ(2U, selected.size());
    EXPECT_EQ(9, selected[0]->second.max);
    EXPECT_EQ(7, selected[1]->second.max);
    EXPECT_EQ(3U, remainder.count);
    EXPECT_EQ(7, remainder.sum);
    EXPECT_EQ(1U, counters.emptyEntries);

    // The output arguments still hold the earlier result, so the sizes below also show that
    // process resets them. LOWER puts the smallest first: minimum 1 from c, then 3, 7 and 9. With
    // limit 10 nothing is left for the remainder.
    processor.process(all, {TopXCriterion::MIN, TopXDirection::LOWER, 10}, selected, remainder);
    ASSERT_EQ(4U, selected.size());
    EXPECT_EQ(1, selected[0]->second.min);
    EXPECT_EQ(9, selected[3]->second.min);
    EXPECT_EQ(0U, remainder.count);

    EXPECT_EQ("invalid top X direction UNKNOWN", assertionText([&] {
                  processor.process(all, {TopXCriterion::MAX, TopXDirection::UNKNOWN, 1}, selected,
                                    remainder);
              }));
    EXPECT_EQ("invalid top X criterion UNKNOWN", assertionText([&] {
                  processor.process(all, {TopXCriterion::UNKNOWN, TopXDirection::UPPER, 1},
                                    selected, remainder);
              }));
}

TEST(TopXProcessorTest, AveragesRankAsDoublesAndBadKeysAreDropped)
{
    TimeBucket<std::int64_t> ints(1);
    ints.entries()["x"] = stats<std::int64_t>(2, 1, 2, 3); // average 1.5
    ints.entries()["y"] = stats<std::int64_t>(1, 1, 1, 1); // average 1
    std::vector<const TimeBucketEntry<std::int64_t>*> all;
    for (const auto& e : ints.entries()) {
        all.push_back(&e);
    }
    // The sort key is a double, which keeps the fraction of an average. As integers both 3 / 2 and
    // 1 / 1 would be 1, and the order of x and y would be open.
    TypedTopXProcessor<std::int64_t, double> byAverage;
    std::vector<const TimeBucketEntry<std::int64_t>*> selected;
    SummaryStatistics<std::int64_t> rest;
    byAverage.process(all, {TopXCriterion::AVG, TopXDirection::UPPER, 1}, selected, rest);
    ASSERT_EQ(1U, selected.size());
    EXPECT_EQ("x", selected[0]->first);

    TimeBucket<double> doubles(1);
    // This record is marked valid, but its sum cannot be ordered against other numbers, so it
    // counts as an invalid sort key. The next one has its valid flag cleared and counts as an
    // invalid entry. Letting NaN into the comparison would break the ordering a sort relies on.
    doubles.entries()["nan"] = stats<double>(1, NAN, NAN, NAN);
    doubles.entries()["over"] = stats<double>(2, 1, 1, INFINITY, false);
    doubles.entries()["ok"] = stats<double>(1, 2, 2, 2);
    std::vector<const TimeBucketEntry<double>*> dAll;
    for (const auto& e : doubles.entries()) {
        dAll.push_back(&e);
    }
    TypedTopXProcessor<double, double> processor;
    std::vector<const TimeBucketEntry<double>*> dSelected;
    SummaryStatistics<double> dRest;
    const auto counters =
        processor.process(dAll, {TopXCriterion::SUM, TopXDirection::UPPER, 5}, dSelected, dRest);
    // Limit 5 has room for all three entries, so the other two are missing because they were
    // rejected and not because of the limit.
    ASSERT_EQ(1U, dSelected.size());
    EXPECT_EQ("ok", dSelected[0]->first);
    EXPECT_EQ(1U, counters.invalidEntries);
    EXPECT_EQ(1U, counters.invalidSortKeys);
}

namespace cmmtest {

/// Records what the manager hands out.
struct SinkDouble : ISubscriptionDataSink {
    struct Call {
        MetricType type;
        std::uint32_t dimensions;
        std::vector<std::int64_t> buckets;
        std::vector<SubscriptionId> subscriptions;
    };
    // Shared body of both overrides. It keeps plain indices and ids, so a Call stays usable after
    // the list has been cleared and the storage behind the span is gone. The caller gets its
    // bucket list back empty.
    template <class T>
    void add(MetricType type, std::uint32_t dimensions, TimeBucketList<T>& buckets,
             std::span<const SubscriptionSettings> subs)
    {
        Call call{type, dimensions, {}, {}};
        for (auto& b : buckets) {
            call.buckets.push_back(b->getBucketIndex());
        }
        for (const auto& s : subs) {
            call.subscriptions.push_back(s.subscriptionId);
        }
        calls.push_back(call);
        buckets.clear();
    }
    void addIntegerBuckets(MetricType type, std::uint32_t dimensions,
                           TimeBucketList<std::int64_t>& buckets,
                           std::span<const SubscriptionSettings> subs) override
    {
        add(type, dimensions, buckets, subs);
    }
    void addFloatingPointBuckets(MetricType type, std::uint32_t dimensions,
                                 TimeBucketList<double>& buckets,
                                 std::span<const SubscriptionSettings> subs) override
    {
        add(type, dimensions, buckets, subs);
    }
    std::vector<Call> calls;
};

// The manager is declared last because it uses the log, the registry and the clock. It is
// therefore destroyed first, while the registry is still there to take back the metrics it held.
struct ManagerFixture {
    logtest::RecordingLog log;
    util::ManualClockProvider provider{10 * MINUTE_NANOS, true};
    MetricsClock clock{&provider, 60000};
    CodeModuleMetricRegistry registry{&log, 100};
    CodeModuleMetricSubscriptionManager manager{&log, registry, clock, 2};
};

} // namespace cmmtest

TEST(CodeModuleMetricSubscriptionManagerTest, ValidationOrderAndWarnings)
{
    // Some rows break more than one rule, and the warning shows which check comes first: the
    // second row lacks both a provider and a name and is reported for the provider. With zero
    // dimensions the top-X values are not checked, so criterion, direction and limit may be 0
    // there.
    const struct {
        Subscription subscription;
        bool valid;
        const char* warning;
    } cases[] = {
        {subscription("m", 9, 1, 1), false, "invalid type"},
        {subscription("", 1, 1, 1, 2, 1, 10, 0), false, "invalid provider"},
        {subscription("", 1, 1, 1), false, "invalid name"},
        {subscription("m", 1, 1, 0), false, "invalid subscription ID"},
        {subscription("m", 1, 0, 1, 0, 0, 0), true, nullptr},
        {subscription("m", 1, 2, 1, 6), false, "invalid top X criterion"},
        {subscription("m", 1, 2, 1, 2, 3), false, "invalid top X direction"},
        {subscription("m", 1, 2, 1, 2, 1, 0), false, "invalid top X limit"},
        {subscription("m", 4, 2, 1), true, nullptr},
    };
    for (const auto& c : cases) {
        // Each row needs its own manager, since update ignores a revision it already has and each
        // row uses revision 1. The fresh log also keeps warnings of earlier rows out of the count.
        ManagerFixture f;
        f.manager.update({&c.subscription, 1}, 1);
        const auto warnings = f.log.containing("Code module metric subscription has");
        if (c.valid) {
            EXPECT_TRUE(warnings.empty()) << c.subscription.metricName;
            EXPECT_EQ(1U, f.manager.getStats().activeEntries);
        } else {
            // Exactly one warning is expected, because checking a subscription stops at the first
            // broken rule.
            ASSERT_EQ(1U, warnings.size()) << c.warning;
            EXPECT_NE(std::string::npos, warnings[0].find(c.warning)) << warnings[0];
            EXPECT_EQ(0U, f.manager.getStats().subscriptionCount);
        }
    }
}

TEST(CodeModuleMetricSubscriptionManagerTest, RevisionsGroupingAndLimits)
{
    ManagerFixture f;
    // Subscriptions 11 and 12 name the same metric and share one entry, although their top-X
    // settings differ. 13 has its own entry, and 14 is dropped for its empty name. That makes 3
    // subscriptions in 2 active entries.
    const std::vector<Subscription> list = {
        subscription("requests", 3, 1, 11, 2, 1, 5),
        subscription("requests", 3, 1, 12, 5, 2, 20),
        subscription("latency", 4, 0, 13),
        subscription("", 3, 1, 14),
    };
    f.manager.update(list, 7);
    EXPECT_EQ(1U, f.log.containing("invalid name").size());
    auto stats0 = f.manager.getStats();
    EXPECT_EQ(7, stats0.revision.value_or(-1));
    EXPECT_EQ(3U, stats0.subscriptionCount);
    EXPECT_EQ(2U, stats0.activeEntries);
    // Same revision: nothing happens, not even a warning.
    f.manager.update(list, 7);
    EXPECT_EQ(1U, f.log.containing("invalid name").size());

    // The identifier equals the one the manager built from the subscriptions, so this returns the
    // metric the manager already holds, with its series attached.
    auto requests = f.registry.getOrCreateIntegerMetric(
        {"requests", CodeModuleMetricsProvider::SORBANIXSDK, MetricType::INTEGER_GAUGE, 1});
    requests->withTimeSeries([](MetricTimeSeries<std::int64_t>* s) {
        ASSERT_NE(nullptr, s);
        EXPECT_EQ(40U, s->getMaxEntries()) << "twice the larger limit";
    });
    // The clock is in minute 10, so bucket 9 is complete and the next collect may hand it over.
    record(*requests, 9, packedKey({"a"}), stats<std::int64_t>(1, 1, 1, 1));
    SinkDouble sink;
    f.manager.collect(sink);
    // Each active entry leads to one call, even without any buckets: the second call is the
    // latency metric, which has recorded nothing. Integer metrics come before floating-point ones.
    ASSERT_EQ(2U, sink.calls.size());
    EXPECT_EQ(MetricType::INTEGER_GAUGE, sink.calls[0].type);
    EXPECT_EQ((std::vector<std::int64_t>{9}), sink.calls[0].buckets);
    EXPECT_EQ((std::vector<SubscriptionId>{11, 12}), sink.calls[0].subscriptions);
    EXPECT_TRUE(sink.calls[1].buckets.empty());

    // An integer-only list also moves the floating-point side on and empties it.
    f.manager.update({&list[0], 1}, 8);
    auto stats1 = f.manager.getStats();
    EXPECT_EQ(8, stats1.revision.value_or(-1));
    EXPECT_EQ(1U, stats1.activeEntries);
    // What remains is the requests metric, held by the manager and by the local handle. Nobody
    // else held the latency metric, so it left the registry with its entry.
    EXPECT_EQ(1U, f.registry.getMetricCount()) << "the latency metric was released";
}

TEST(CodeModuleMetricSubscriptionManagerTest, EntriesWaitForClusterTime)
{
    ManagerFixture f;
    // Without cluster time there is no bucket index to start a series with, so update keeps the
    // entry as pending, and collect passes nothing to the sink.
    f.provider.setSynchronized(false);
    const auto s = subscription("m", 1, 0, 5);
    f.manager.update({&s, 1}, 1);
    EXPECT_EQ(1U, f.manager.getStats().pendingEntries);
    SinkDouble sink;
    f.manager.collect(sink);
    EXPECT_TRUE(sink.calls.empty());
    f.provider.setSynchronized(true);
    // Turns entries that were waiting for the cluster time into active ones. The subscription list
    // does not have to be sent again for that.
    f.manager.createPendingMetrics();
    EXPECT_EQ(1U, f.manager.getStats().activeEntries);
    f.manager.collect(sink);
    EXPECT_EQ(1U, sink.calls.size());
}

namespace cmmtest {

using ReportPtr = testsupport::UnpackedOnHeap<Protocols__Messages__Metrics__CustomMetricsReport>;

// The null allocator makes protobuf-c allocate the result on the heap, and ReportPtr takes it
// over. Bytes that do not parse give a null pointer, so callers check the result before reading
// from it.
ReportPtr unpackReport(const agent::communication::SerializedUniqueMessage& message)
{
    // packTo gets a bare pointer without a length, so the buffer must have its full size
    // beforehand.
    std::vector<std::uint8_t> bytes(message.getPackedSize());
    message.packTo(bytes.data());
    return ReportPtr(protocols__messages__metrics__custom_metrics_report__unpack(
        nullptr, bytes.size(), bytes.data()));
}

struct SerializerFixture {
    ClusterClock clock;
    util::RuntimeBooleanProperty debug;
    logtest::RecordingLog log;
    // The three numbers come back in each report as entity type, entity id and pid. The serializer
    // also uses log, debug and clock, so these are declared above it.
    CustomMetricsReportSerializer::Impl serializer{&log, debug, clock.clock, {2, 0xABC, 42}};
    agent::communication::MessageAllocator allocator{1 << 20};

    // Takes its lists by value, because the serializer wants a list it can modify. Tests move
    // their buckets in and do not look at them again.
    template <class T>
    void add(MetricType type, std::uint32_t dimensions,
             std::vector<std::unique_ptr<TimeBucket<T>>> buckets,
             std::vector<SubscriptionSettings> subscriptions)
    {
        // The branch that does not fit T is discarded at compile time. With a plain if, both calls
        // would have to compile for either bucket type, and one of them could not.
        if constexpr (std::is_same_v<T, std::int64_t>) {
            serializer.addIntegerBuckets(type, dimensions, buckets, subscriptions);
        } else {
            serializer.addFloatingPointBuckets(type, dimensions, buckets, subscriptions);
        }
    }
};

// Builds a finished bucket without going through a metric or a clock. A key given twice keeps the
// later statistics, and the overflow stays empty unless it is passed in.
template <class T>
std::unique_ptr<TimeBucket<T>> bucket(std::int64_t index,
                                      std::vector<std::pair<std::string, SummaryStatistics<T>>> entries,
                                      SummaryStatistics<T> overflow = {})
{
    auto b = std::make_unique<TimeBucket<T>>(index);
    for (auto& [key, s] : entries) {
        b->entries()[key] = s;
    }
    b->overflow() = overflow;
    return b;
}

} // namespace cmmtest

TEST(CustomMetricsReportSerializerTest, NothingCompleteGivesNoMessage)
{
    SerializerFixture f;
    EXPECT_TRUE(f.serializer.serialize(f.allocator).empty());
}

TEST(CustomMetricsReportSerializerTest, OneMessagePerBucketIndexWithTopXAndRemainder)
{
    SerializerFixture f;
    std::vector<std::unique_ptr<TimeBucket<std::int64_t>>> gauge;
    // Index 3 goes in before index 2, so the ascending timestamps checked below come from the
    // ordering in the serializer.
    gauge.push_back(bucket<std::int64_t>(
        3, {{packedKey({"a"}), stats<std::int64_t>(2, 3, 8, 11)},
            {packedKey({"b"}), stats<std::int64_t>(1, 1, 1, 1)},
            {packedKey({"c"}), stats<std::int64_t>(3, 0, 2, 3)}}));
    gauge.push_back(bucket<std::int64_t>(2, {{packedKey({"a"}), stats<std::int64_t>(1, 4, 4, 4)}}));
    f.add(MetricType::INTEGER_GAUGE, 1, std::move(gauge),
          {{77, {TopXCriterion::MAX, TopXDirection::UPPER, 1}}});
    std::vector<std::unique_ptr<TimeBucket<double>>> counter;
    // Entries and overflow of a metric without dimensions end up in one total, whatever the key
    // says: 2.5 + 1 = 3.5.
    counter.push_back(bucket<double>(3, {{"ignored", stats<double>(1, 2.5, 2.5, 2.5)}},
                                     stats<double>(1, 1, 1, 1)));
    // Top-X selection throws for an unknown criterion, so this setting also shows that metrics
    // without dimensions do not go through it.
    f.add(MetricType::FLOATING_POINT_COUNTER, 0, std::move(counter),
          {{78, {TopXCriterion::UNKNOWN, TopXDirection::UNKNOWN, 0}}});
    auto messages = f.serializer.serialize(f.allocator);
    // Three buckets were added but they have two distinct indices. Bucket 3 of the gauge and
    // bucket 3 of the counter travel in the same message.
    ASSERT_EQ(2U, messages.size());
    auto first = unpackReport(messages[0]);
    auto second = unpackReport(messages[1]);
    ASSERT_TRUE(first && second);
    // The timestamp is the start of the bucket in milliseconds: 2 * 60000 = 120000 for the first
    // message and 3 * 60000 = 180000 for the second.
    EXPECT_EQ(120000U, first->timestamp) << "ascending bucket index";
    EXPECT_EQ(180000U, second->timestamp);

    ASSERT_EQ(1U, second->n_custommetricsbulk);
    const auto* bulk = second->custommetricsbulk[0];
    ASSERT_NE(nullptr, bulk->entity);
    EXPECT_EQ(2, bulk->entity->entitytype);
    EXPECT_EQ(0xABCU, bulk->entity->entityid);
    EXPECT_EQ(42U, bulk->entity->pid);
    // Top-1 by max is "a"; the rest is one remainder element after it.
    ASSERT_EQ(2U, bulk->n_intgauge);
    const auto* top = bulk->intgauge[0];
    EXPECT_EQ(77U, top->subscriptionid);
    ASSERT_EQ(1U, top->n_dimension);
    EXPECT_EQ("a", std::string(reinterpret_cast<const char*>(top->dimension[0]->value.data),
                               top->dimension[0]->value.len));
    EXPECT_FALSE(top->remainder);
    EXPECT_EQ(2U, top->stats->count);
    EXPECT_EQ(3, top->stats->min);
    EXPECT_TRUE(top->stats->has_max);
    EXPECT_EQ(8, top->stats->max);
    // With exactly two values the sum is min + max, here 3 + 8 = 11, so a reader can work it out.
    EXPECT_FALSE(top->stats->has_sum) << "a count of 2 leaves the sum out";
    const auto* rest = bulk->intgauge[1];
    EXPECT_TRUE(rest->remainder);
    EXPECT_EQ(0U, rest->n_dimension);
    // The remainder merges b and c: count 1 + 3 = 4 and sum 1 + 3 = 4. At this count min and max
    // no longer determine the sum, so it is written.
    EXPECT_EQ(4U, rest->stats->count);
    EXPECT_EQ(4, rest->stats->sum);
    // The dimensionless counter: entries and overflow in one element, no remainder flag.
    ASSERT_EQ(1U, bulk->n_fpcounter);
    EXPECT_EQ(78U, bulk->fpcounter[0]->subscriptionid);
    EXPECT_FALSE(bulk->fpcounter[0]->remainder);
    EXPECT_DOUBLE_EQ(3.5, bulk->fpcounter[0]->counter);

    const auto s = f.serializer.getStats();
    // Bucket 3 has the top gauge, its remainder and the counter, and bucket 2 has one gauge, which
    // makes 4. Remainders are included in that number and counted once more on their own.
    EXPECT_EQ(4U, s.reportsWritten);
    EXPECT_EQ(1U, s.remaindersWritten);
}

TEST(CustomMetricsReportSerializerTest, MissingDimensionsInvalidRemaindersAndTheDebugDump)
{
    SerializerFixture f;
    util::RuntimeConfig config;
    config.registerBoolean("debugCodeModuleMetricReportsNative", false);
    config.setBoolean("debugCodeModuleMetricReportsNative", true, util::RuntimeConfig::PRIORITY_OPTION,
                      false);
    // Registering a known name again returns the existing property with its current value, so the
    // serializer sees true although the default passed here is false. The serializer of the
    // fixture has debug output off.
    CustomMetricsReportSerializer::Impl serializer(
        &f.log, config.registerBoolean("debugCodeModuleMetricReportsNative", false), f.clock.clock,
        {7, 1, 42});
    TimeBucketList<std::int64_t> buckets;
    // By sum, 5 beats 1, so the first entry is selected and the second goes to the remainder. The
    // overflow is merged in as well, and because it is invalid, the whole remainder becomes
    // invalid and is not written.
    buckets.push_back(bucket<std::int64_t>(
        4, {{packedKey({"only-one"}), stats<std::int64_t>(1, 5, 5, 5)},
            {packedKey({"x", "y"}), stats<std::int64_t>(1, 1, 1, 1)}},
        stats<std::int64_t>(1, 0, 0, 0, false)));
    const std::vector<SubscriptionSettings> subscriptions = {
        {5, {TopXCriterion::SUM, TopXDirection::UPPER, 1}}};
    serializer.addIntegerBuckets(MetricType::INTEGER_SUMMARY_STATISTICS, 2, buckets, subscriptions);
    auto messages = serializer.serialize(f.allocator);
    ASSERT_EQ(1U, messages.size());
    auto report = unpackReport(messages[0]);
    ASSERT_TRUE(report);
    const auto* bulk = report->custommetricsbulk[0];
    EXPECT_FALSE(bulk->entity->has_pid) << "a pid only for process-group instances";
    ASSERT_EQ(1U, bulk->n_intsummarystat) << "the invalid remainder is dropped";
    const auto* element = bulk->intsummarystat[0];
    ASSERT_EQ(2U, element->n_dimension);
    EXPECT_EQ("only-one", std::string(reinterpret_cast<const char*>(element->dimension[0]->value.data),
                                      element->dimension[0]->value.len));
    // The metric has two dimensions but the key holds one value, so the element is padded to two.
    // The unavailable flag tells a missing value from one that was recorded as empty.
    EXPECT_TRUE(element->dimension[1]->unavailable) << "the missing second value";
    EXPECT_EQ(0U, element->dimension[1]->value.len);
    EXPECT_EQ(1U, serializer.getStats().invalidRemaindersDropped);
    // The part after R= is the remainder: invalid, minimum 1, maximum 1, count 2 and sum 1. The
    // overflow adds 1 to the count but not its value 0, or the minimum would be 0.
    EXPECT_TRUE(f.log.contains("SUB-5: INTEGER_SUMMARY_STATISTICS, 1 entries, R=!1<1#2=1",
                               util::Log::LEVEL_DEBUG));
    // Nothing separates the id from the statistics, so this reads as subscription 5, then 5<5#1=5,
    // then the key values, each followed by an at sign.
    EXPECT_TRUE(f.log.contains("SUB-55<5#1=5@only-one@", util::Log::LEVEL_DEBUG));
    serializer.reset();
    EXPECT_EQ(0U, serializer.getStats().invalidRemaindersDropped);
}

namespace cmmtest {

/// Keeps what the module sends and the request handler it registers.
class RecordingDispatcher : public testsupport::NullDispatcher {
public:
    void sendAsync(agent::communication::SerializedUniqueMessage&& message,
                   const agent::communication::SendContext& context, std::uint32_t requestId) override
    {
        // Report cycles and browsing answers can send from different threads, so the vector is
        // guarded. Tests take the same mutex when other threads may be running.
        std::lock_guard lock(mutex);
        sent.push_back({std::move(message), context, requestId});
    }
    void registerRequestHandlerAsync(agent::communication::ContentType contentType,
                                     AsyncRequestHandler handler, bool,
                                     const ProtobufCMessageDescriptor* descriptor) override
    {
        // No lock is taken here. Registration happens during init, before a test starts its
        // threads, and a second handler for the same content type replaces the first.
        handlers[contentType] = {std::move(handler), descriptor};
    }
    struct Sent {
        agent::communication::SerializedUniqueMessage message;
        agent::communication::SendContext context;
        std::uint32_t requestId;
    };
    std::mutex mutex;
    std::vector<Sent> sent;
    std::map<int, std::pair<AsyncRequestHandler, const ProtobufCMessageDescriptor*>> handlers;
};

struct ModuleFixture {
    ModuleFixture() { config.registerBoolean("debugCodeModuleMetricsNative", false); }

    // Kept apart from the constructor, so a test can set subscriptions or configuration first, or
    // call it twice. The last two numbers come back in the reports as entity id and pid.
    void init()
    {
        module.init0(&log, 55000, &config, &clock, &dispatcher, &center, {2, 0x77, 1234});
    }
    void debug()
    {
        config.setBoolean("debugCodeModuleMetricsNative", true, util::RuntimeConfig::PRIORITY_OPTION,
                          false);
    }
    static std::shared_ptr<const CodeModuleMetricSubscriptionsData>
    subscriptions(std::int64_t revision, std::vector<Subscription> list)
    {
        auto data = std::make_shared<CodeModuleMetricSubscriptionsData>();
        data->revision = revision;
        data->subscriptions = std::move(list);
        return data;
    }
    /// A browsing request as the dispatcher hands it over.
    agent::communication::BaseMessageContext browsingRequest(std::optional<std::uint32_t> maxMetrics)
    {
        Protocols__Messages__Metricbrowser__SorbanixSdkMetricBrowsingRequest request =
            PROTOCOLS__MESSAGES__METRICBROWSER__SORBANIX_SDK_METRIC_BROWSING_REQUEST__INIT;
        // An absent limit and a limit of 0 are different requests: without the field the whole
        // list is returned, while 0 leaves no room for a single metric.
        if (maxMetrics) {
            request.has_maxmetrics = 1;
            request.maxmetrics = *maxMetrics;
        }
        const auto bytes = testsupport::packed(request.base);
        // The content is packed and unpacked again so that its memory comes from the allocator
        // that is handed to the message context together with it.
        ProtobufCMessage* content = protobuf_c_message_unpack(
            &protocols__messages__metricbrowser__sorbanix_sdk_metric_browsing_request__descriptor,
            allocator.getProtobufCAllocator(), bytes.size(), bytes.data());
        Protocols__Dispatching__Message header = PROTOCOLS__DISPATCHING__MESSAGE__INIT;
        header.messageid = 99;
        header.has_sender = 1;
        header.sender = static_cast<Protocols__Dispatching__ENTITYTYPE>(3);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        header.has_senderid = 1;
        header.senderid = 0x5E;
#pragma GCC diagnostic pop
        header.has_target = 1;
        header.has_targetid64 = 1;
        // The answer swaps the two sides: this id becomes its sender id, and the sender set above
        // becomes its target.
        header.targetid64 = 0x7A;
        header.has_messageid = 1;
        return agent::communication::BaseMessageContext(content, &allocator, &header);
    }
    using ResponsePtr =
        testsupport::UnpackedOnHeap<Protocols__Messages__Metricbrowser__SorbanixSdkMetricBrowsingResponse>;
    // Needs at least one sent message, since back() on an empty vector is undefined. The lock is
    // held until the end, because message refers to an element of that vector.
    ResponsePtr lastResponse()
    {
        std::lock_guard lock(dispatcher.mutex);
        const auto& message = dispatcher.sent.back().message;
        std::vector<std::uint8_t> bytes(message.getPackedSize());
        message.packTo(bytes.data());
        return ResponsePtr(protocols__messages__metricbrowser__sorbanix_sdk_metric_browsing_response__unpack(
            nullptr, bytes.size(), bytes.data()));
    }

    logtest::RecordingLog log;
    util::RuntimeConfig config;
    util::ManualClockProvider clock{10 * MINUTE_NANOS, true};
    agent::communication::MessageAllocator allocator{1 << 20};
    RecordingDispatcher dispatcher;
    agentdouble::PeriodicMessageCenterDouble center;
    // Declared last so that it is destroyed first, while the log, configuration, clock, dispatcher
    // and message center it got in init still exist.
    CodeModuleMetricsModule module;
};

} // namespace cmmtest

TEST(CodeModuleMetricsModuleTest, SubscriptionsFromBeforeInitReportEachCompleteBucket)
{
    ModuleFixture f;
    // The module has no registry yet at this point, so it keeps the list and applies it during
    // init. The metric is therefore subscribed when the first record arrives.
    f.module.setSubscriptions(ModuleFixture::subscriptions(3, {subscription("hits", 1, 0, 21)}));
    f.init();
    ASSERT_EQ(1U, f.center.events().size());
    EXPECT_EQ("sendCustomMetricsReportMessage", f.center.events()[0].options.name);
    EXPECT_EQ(191, f.center.events()[0].contentType);
    auto hits = f.module.getRegistry()->getOrCreateIntegerMetric(
        {"hits", CodeModuleMetricsProvider::SORBANIXSDK, MetricType::INTEGER_COUNTER, 0});
    ASSERT_TRUE(record(*hits, 9, "", stats<std::int64_t>(4, 1, 5, 12)));
    ASSERT_TRUE(record(*hits, 10, "", stats<std::int64_t>(1, 1, 1, 1)));
    // The event returns no message of its own, because the module sends its reports through the
    // dispatcher.
    EXPECT_EQ(nullptr, f.center.run(0, f.allocator));
    {
        std::lock_guard lock(f.dispatcher.mutex);
        ASSERT_EQ(1U, f.dispatcher.sent.size()) << "bucket 10 is still open";
        EXPECT_EQ(191, f.dispatcher.sent[0].message.getMessageType());
        EXPECT_EQ(0U, f.dispatcher.sent[0].requestId);
        auto report = unpackReport(f.dispatcher.sent[0].message);
        ASSERT_TRUE(report);
        // Bucket 9 starts at 9 * 60000 = 540000 ms.
        EXPECT_EQ(540000U, report->timestamp);
        const auto* bulk = report->custommetricsbulk[0];
        EXPECT_EQ(0x77U, bulk->entity->entityid);
        EXPECT_EQ(1234U, bulk->entity->pid);
        ASSERT_EQ(1U, bulk->n_intcounter);
        EXPECT_EQ(21U, bulk->intcounter[0]->subscriptionid);
        // A counter reports the sum of the recorded values, 12, and not the number of records,
        // which is 4.
        EXPECT_EQ(12, bulk->intcounter[0]->counter);
    }
    // Without problems and debug output, a cycle writes nothing to the log.
    EXPECT_TRUE(f.log.lines().empty());
    // Throws from an assertion and not from an argument check, so the text has no prefix.
    EXPECT_EQ("init must only be called once", assertionText([&] { f.init(); }));
}

TEST(CodeModuleMetricsModuleTest, DisabledSubscriptionsStayDisabled)
{
    ModuleFixture f;
    f.init();
    f.module.setSubscriptions(ModuleFixture::subscriptions(1, {subscription("hits", 1, 0, 21)}));
    EXPECT_EQ(1U, f.module.getRegistry()->getMetricCount());
    f.module.disableSubscriptions();
    EXPECT_EQ(0U, f.module.getRegistry()->getMetricCount());
    // Revision 2 is newer than 1, so the revision check would let it through. It is the disabled
    // state that keeps the subscription out, and there is no metric left for the cycle to report.
    f.module.setSubscriptions(ModuleFixture::subscriptions(2, {subscription("hits", 1, 0, 21)}));
    EXPECT_EQ(0U, f.module.getRegistry()->getMetricCount());
    f.center.run(0, f.allocator);
    EXPECT_TRUE(f.dispatcher.sent.empty());
}

TEST(CodeModuleMetricsModuleTest, BrowsingAnswersWithTheListUpToTheLimit)
{
    ModuleFixture f;
    f.init();
    auto& handler = f.dispatcher.handlers.at(211);
    EXPECT_EQ(&protocols__messages__metricbrowser__sorbanix_sdk_metric_browsing_request__descriptor,
              handler.second);
    handler.first(f.browsingRequest(0), f.allocator);
    auto empty = f.lastResponse();
    ASSERT_TRUE(empty);
    EXPECT_EQ(0, empty->errorcodeenum) << "an empty list is complete even at limit 0";
    EXPECT_EQ(0U, empty->n_availablemetric);
    {
        std::lock_guard lock(f.dispatcher.mutex);
        const auto& sent = f.dispatcher.sent.back();
        // The message id of the request, 99, returns as the request id, so the caller can match
        // the answer to its question.
        EXPECT_EQ(99U, sent.requestId);
        EXPECT_EQ(3, sent.context.target.type);
        EXPECT_EQ(0x5E, sent.context.target.id);
        EXPECT_EQ(0x7AU, sent.context.senderId);
        EXPECT_EQ(PROTOCOLS__DISPATCHING__ENTITY__TYPE__AGENT, sent.context.sender);
    }

    SdkMetricBrowsingList::Hints hints;
    hints.suggestedUnit = "ms";
    protostream::detail::appendField(hints.suggestedDimensionNames, 1209, "region");
    protostream::detail::appendField(hints.suggestedDimensionNames, 367, "zone");
    f.module.getBrowsingList()->put(
        {"latency", CodeModuleMetricsProvider::SORBANIXSDK, MetricType::FLOATING_POINT_GAUGE, 2},
        hints);
    handler.first(f.browsingRequest(0), f.allocator);
    auto limited = f.lastResponse();
    // One metric is available but the limit is 0. The request is still answered, with an empty
    // list and code 4, which sets it apart from a list that is really empty.
    EXPECT_EQ(4, limited->errorcodeenum);
    EXPECT_EQ(0U, limited->n_availablemetric);

    handler.first(f.browsingRequest(std::nullopt), f.allocator);
    auto full = f.lastResponse();
    EXPECT_EQ(0, full->errorcodeenum);
    ASSERT_EQ(1U, full->n_availablemetric);
    const auto* metric = full->availablemetric[0];
    EXPECT_STREQ("latency", metric->identifier->name);
    EXPECT_EQ(4, metric->identifier->type);
    EXPECT_EQ(2U, metric->identifier->dimensioncount);
    EXPECT_EQ(1, metric->identifier->provider);
    EXPECT_FALSE(metric->metrichints->suggestedunit->has_ccsid) << "UTF-8 is the default";
    ASSERT_EQ(2U, metric->metrichints->n_suggesteddimensionname);
    const auto* region = metric->metrichints->suggesteddimensionname[0];
    EXPECT_EQ("region", std::string(reinterpret_cast<const char*>(region->value.data), region->value.len));
    EXPECT_EQ(367, metric->metrichints->suggesteddimensionname[1]->ccsid);

    // The dispatcher still holds the handler after shutdown, so a late request can reach it. It
    // has to return without sending anything.
    f.module.shutdown(nullptr);
    const auto before = f.dispatcher.sent.size();
    handler.first(f.browsingRequest(5), f.allocator);
    EXPECT_EQ(before, f.dispatcher.sent.size()) << "no answers after shutdown";
}

TEST(CodeModuleMetricsModuleTest, SettingsAreReadOnceAndOddValuesAreReported)
{
    ModuleFixture f;
    f.debug();
    // The limit is used as an unsigned 64-bit number, so -1 becomes 2^64 - 1 =
    // 18446744073709551615, which in practice is no limit.
    f.config.setInteger("metrics.codeModule.poolSizeLimit", -1, util::RuntimeConfig::PRIORITY_OPTION,
                        false);
    f.config.setInteger("metrics.codeModule.timeBucketDurationMs", 1000,
                        util::RuntimeConfig::PRIORITY_OPTION, false);
    // A count of 0 is rejected and replaced by the default 2. The unusual bucket duration above is
    // different: it is accepted and only leads to a warning.
    f.config.setInteger("metrics.codeModule.maxRetiredTimeBucketCount", 0,
                        util::RuntimeConfig::PRIORITY_OPTION, false);
    f.init();
    EXPECT_TRUE(f.log.contains("Initializing code module metric module, max metric count is "
                               "18446744073709551615...",
                               util::Log::LEVEL_DEBUG));
    EXPECT_TRUE(f.log.contains("Code module metric module using non-standard time bucket duration "
                               "(1000 ms).",
                               util::Log::LEVEL_WARNING));
    EXPECT_TRUE(f.log.contains("Invalid metrics.codeModule.maxRetiredTimeBucketCount value (0) "
                               "ignored, using default 2.",
                               util::Log::LEVEL_WARNING));
    EXPECT_TRUE(f.log.contains("Code module metric module initialized successfully.",
                               util::Log::LEVEL_DEBUG));
}

TEST(CodeModuleMetricsModuleTest, AModuleWithoutClockProviderStaysWithoutImplementation)
{
    ModuleFixture f;
    // The check in the MetricsClock constructor throws through init0 before a registry is
    // published or an event is registered. The module then looks as if init had not been called.
    EXPECT_EQ("argument: clusterTimeProvider != nullptr", assertionText([&] {
                  f.module.init0(&f.log, 55000, &f.config, nullptr, &f.dispatcher, &f.center, {});
              }));
    EXPECT_EQ(nullptr, f.module.getRegistry());
    EXPECT_TRUE(f.center.events().empty());
}

// Four threads update subscriptions, send reports, answer requests and record values for 300 ms.
// There are no checks while they run, so a broken lock order or a data race shows up as a hang, a
// crash or a sanitizer report. The state is checked after the threads have ended.
TEST(CodeModuleMetricsModuleTest, ReportCyclesUpdatesRecordingAndRequestsRunTogether)
{
    ModuleFixture f;
    f.init();
    auto& handler = f.dispatcher.handlers.at(211).first;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        // The revision has to change in each round, since the manager skips an update with the
        // revision it already has.
        for (int revision = 1; !stop.load(); ++revision) {
            f.module.setSubscriptions(ModuleFixture::subscriptions(
                revision, {subscription("hits", 1, 0, 21), subscription("load", 4, 1, 22)}));
        }
    });
    threads.emplace_back([&] {
        while (!stop.load()) {
            f.module.sendCustomMetricsReportMessage(f.allocator);
            // Locked after the send has returned, because sendAsync takes the same mutex, and
            // locking it twice in one thread would deadlock. Clearing the list keeps the memory
            // use of the loop small.
            std::lock_guard lock(f.dispatcher.mutex);
            f.dispatcher.sent.clear();
        }
    });
    threads.emplace_back([&] {
        while (!stop.load()) {
            handler(f.browsingRequest(3), f.allocator);
        }
    });
    threads.emplace_back([&] {
        std::int64_t index = 1;
        while (!stop.load()) {
            // The registry may return null, so the handle is tested first. While hits is in scope
            // the metric stays alive, even if an update releases it in another thread.
            if (auto hits = f.module.getRegistry()->getOrCreateIntegerMetric(
                    {"hits", CodeModuleMetricsProvider::SORBANIXSDK, MetricType::INTEGER_COUNTER, 0})) {
                // The index runs from 1 to 9, then 0, and starts again. It stays below the open
                // minute 10, and after each wrap records arrive for buckets older than the current
                // one. The result is ignored, because the metric may not be attached at that
                // moment.
                record(*hits, index++ % 10, "", stats<std::int64_t>(1, 1, 1, 1));
            }
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Each loop ends only when it sees this flag, so it must be set before the joins below.
    stop.store(true);
    for (auto& thread : threads) {
        thread.join();
    }
    // The handles of the recording thread are gone by now, and this releases those of the module.
    // A count above 0 would mean that some handle was left behind during the run.
    f.module.disableSubscriptions();
    EXPECT_EQ(0U, f.module.getRegistry()->getMetricCount());
}
