// The period's Top-X selection, the first exponents, the two adaptions and the result set.

#include "CorrelationFixture.h"

#include <correlation/sampling/TopXAdaption.h>
#include <correlation/sampling/TopXMap.h>
#include <correlation/sampling/TopXResultHandler.h>
#include <correlation/subpath/TraceCaptureReason.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace topxtest {

using namespace correlation;
using namespace correlation::sampling;
using correlationtest::CorrelationFixture;
using Record = RootPathStatistics::Record;

// This hash differs from the small numbers the other records use. An adaption therefore meets a
// resource entry only where a test adds a record under this very hash.
constexpr std::uint64_t RESOURCE = 0x5e5;

// The defaults give a plain key without a rule. With a rule kind, the tests below use behavior 1
// for a fixed rule, whose factor is the exponent itself, and behavior 0 for a reduction; a factor
// of -10000 marks a key to be ignored.
Record record(std::uint64_t hash, std::uint64_t count, AnalyzerType type = AnalyzerType::WebRequest,
              std::uint8_t ruleKind = SamplingKey::NONE, std::int32_t factor = 0,
              std::uint8_t behavior = 0)
{
    Record r;
    r.key.hash = hash;
    r.key.ruleKind = ruleKind;
    r.key.factor = factor;
    r.key.behavior = behavior;
    r.count = count;
    r.analyzerType = type;
    r.name = "/u" + std::to_string(hash);
    return r;
}

// The key and the analyzer type stay at their defaults. The tests put this record last in the
// list, after the keys, and its count is where the counts of unselected keys are added.
Record restRecord(std::uint64_t count)
{
    Record r;
    r.count = count;
    r.name = "Rest";
    return r;
}

class TopXTest : public ::testing::Test, public CorrelationFixture {
protected:
    void SetUp() override { build(); }

    // The records are taken by value, so a test can reuse its list. The selection runs on the
    // fixture's core, and that is why its computations show up in the counters read by counter().
    TopXMap select(std::vector<Record> records, std::uint32_t topXsize = 20,
                   SamplingSettings settings = {})
    {
        return buildTopXMap(*core, records, topXsize, settings);
    }

    // The tests compare these values with absolute numbers, which relies on SetUp() building a
    // core for each test rather than sharing one.
    std::int64_t counter(CorrelationState::Counter c)
    {
        return core->state().getData()->counters.values[c].load();
    }
};

// From 200 on, each doubling of the share opens the next band: 200 to 400 gives 1, 401 to 800
// gives 2, 801 to 1600 gives 3. The upper bound belongs to the lower band, and 200 itself already
// counts as 1. The factor is then added and the sum held within 0 to 15.
TEST(TopXExponentTest, BandsOfTheShare)
{
    // The extremes show that the limit applies after the addition. The band of MAX is 57, so a
    // factor of -10 still leaves 47, cut to 15; limiting first would give 5. MIN and 2^30 check
    // that the sum does not wrap round.
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    constexpr std::int32_t MIN = std::numeric_limits<std::int32_t>::min();
    struct Case {
        std::uint64_t share;
        std::int32_t factor;
        std::uint32_t exponent;
    } cases[] = {
        {0, 0, 0},     {199, 0, 0},    {200, 0, 1},   {400, 0, 1},
        {401, 0, 2},   {800, 0, 2},    {801, 0, 3},   {200, 3, 4},
        {300, 14, 15}, {1000, 14, 15}, {MAX, 0, 15},  {300, -5, 0},
        {3200, -3, 1}, {MAX, -10, 15}, {MAX, MIN, 0}, {MAX, 1 << 30, 15},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TopXMap::bandExponent(c.share, c.factor), c.exponent)
            << "share " << c.share << " factor " << c.factor;
    }
}

TEST_F(TopXTest, SelectionKeepsTheLargestKeysOfEachKind)
{
    // The counts run from 300 down to 271 under the hashes 100 to 129. With 20 places the hashes
    // 100 to 119 stay, and 120, with a count of 280, is the first to go.
    std::vector<Record> records;
    for (std::uint64_t i = 0; i < 30; ++i) {
        records.push_back(record(100 + i, 300 - i)); // already sorted, largest first
    }
    records.push_back(restRecord(7));
    const TopXMap map = select(records, 20);
    ASSERT_EQ(map.entries.size(), 20u);
    EXPECT_TRUE(map.entries.contains(100));
    EXPECT_TRUE(map.entries.contains(119));
    EXPECT_FALSE(map.entries.contains(120));
    // The rest starts with its own 7 and takes in the ten keys left out, 280 down to 271, which
    // makes 2762. No path may get lost between the entries and the rest.
    std::uint64_t rest = 7;
    for (std::uint64_t i = 20; i < 30; ++i) {
        rest += 300 - i;
    }
    EXPECT_EQ(map.restPtr->count(), rest);
    EXPECT_EQ(map.restPtr->name(), "Rest");
    // Selecting does not divide the rest yet. The bucket count is set later, by
    // assignInitialExponents() or applyFixedExponent().
    EXPECT_EQ(map.restBuckets, 0u);
    EXPECT_EQ(map.entries.at(100)->captureReason(), TraceCaptureReason::ATM);
    // No rule key took part, so the rule counter must not move.
    EXPECT_EQ(counter(CorrelationState::URL_SAMPLING_COMPUTATIONS), 0);
}

// Beyond 25 entries a rule key competes for its analyzer type's places like any other key.
TEST_F(TopXTest, RuleKeysBeyondTwentyFiveCompeteAsPlainKeys)
{
    // The 26 URL rule keys have counts 100 down to 75. The first 25 are kept outright, and hash 26
    // with count 75 needs an ordinary place: with 0 places it goes to the rest, with 1 it gets in.
    for (const std::uint32_t topXsize : {0u, 1u}) {
        std::vector<Record> records;
        for (std::uint64_t i = 0; i < 26; ++i) {
            records.push_back(
                record(1 + i, 100 - i, AnalyzerType::WebRequest, SamplingKey::URL_RULE, 1));
        }
        // The RPC rule key has the smallest count of all and is still kept, because the 25 places
        // are counted for each rule kind separately. That gives 25 + 1 entries even when there are
        // no ordinary places.
        records.push_back(record(50, 10, AnalyzerType::RemoteCall, SamplingKey::RPC_RULE, 1));
        const TopXMap map = select(records, topXsize);
        EXPECT_EQ(map.entries.size(), 26u + topXsize) << topXsize;
        EXPECT_EQ(map.entries.contains(26), topXsize == 1);
        // No rest record was passed in, yet the map has a rest entry: its count is 0 or just the
        // 75 of hash 26.
        EXPECT_EQ(map.restPtr->count(), topXsize == 1 ? 0u : 75u);
    }
    // Two selections ran, each with many URL rule keys and one RPC rule key. The counters show 2
    // apiece, so they count selections and not keys.
    EXPECT_EQ(counter(CorrelationState::URL_SAMPLING_COMPUTATIONS), 2);
    EXPECT_EQ(counter(CorrelationState::RPC_SAMPLING_COMPUTATIONS), 2);
}

// One key of count 1000 alone: the load T * 100 / H against an average of T decides.
TEST_F(TopXTest, FirstExponentFollowsTheLoad)
{
    // Traced with T = 1000: threshold 500 gives a load of 200 and exponent 1, 501 gives 199 and 0,
    // 250 gives 400 and 1, 249 gives 401 and 2. Threshold 1 gives 100000, which lies between 200 *
    // 2^8 and 200 * 2^9, hence 9. Threshold 0 must not be divided by and leaves the exponent at 0.
    struct Case {
        std::uint64_t threshold;
        std::uint32_t exponent;
    } cases[] = {{500, 1}, {501, 0}, {250, 1}, {249, 2}, {0, 0}, {1, 9}};
    for (const Case& c : cases) {
        // Every case needs its own map, since assigning exponents changes the entries in place.
        TopXMap map = select({record(1, 1000), restRecord(0)});
        map.assignInitialExponents(1000, 5, 20, c.threshold);
        EXPECT_EQ(map.entries.at(1)->exponent(), c.exponent) << "threshold " << c.threshold;
        // The rest is empty here, but the bucket count never drops below one in these cases.
        EXPECT_EQ(map.restBuckets, 1u);
    }
}

TEST_F(TopXTest, RestBucketsAndAverage)
{
    // Rest share 50 % at 5 % buckets: 10 buckets; average 2000 / (20 + 10) = 66.
    TopXMap map = select({record(1, 1000), restRecord(1000)});
    // The arguments are the total, the percentage of one rest bucket, the number of places and the
    // threshold. The total has to match the counts of the records, because both the rest share and
    // the average are taken from it.
    map.assignInitialExponents(2000, 5, 20, 100);
    EXPECT_EQ(map.restBuckets, 10u);
    // V = (2000 * 100 / 100) * 1000 / 66 = 30303: 200 * 2^7 < V <= 400 * 2^7.
    EXPECT_EQ(map.entries.at(1)->exponent(), 8u);
    // The rest: V = 2000 * 1000 / 66 / 10 = 3030 -> exponent 4.
    EXPECT_EQ(map.restPtr->exponent(), 4u);

    // A total below topXsize + buckets makes the average 0: everything stays at 0.
    TopXMap small = select({record(1, 8), restRecord(2)});
    // The rest holds 2 of 10, which is 20 % or 4 buckets, and 10 / (20 + 4) is 0 in integers. The
    // average is a divisor, so this case needs its own way out.
    small.assignInitialExponents(10, 5, 20, 1);
    EXPECT_EQ(small.entries.at(1)->exponent(), 0u);
    EXPECT_EQ(small.restPtr->exponent(), 0u);

    // Total 0: rest share 0, one bucket.
    TopXMap empty = select({restRecord(0)});
    // The rest share is a fraction of the total, so a total of 0 has to be handled before the
    // division.
    empty.assignInitialExponents(0, 5, 20, 1000);
    EXPECT_EQ(empty.restBuckets, 1u);
}

TEST_F(TopXTest, RuleKeysTakeTheirOwnExponents)
{
    SamplingSettings settings;
    settings.enableFixedUrlBasedSampling = true;
    TopXMap map = select({record(1, 1000, AnalyzerType::WebRequest, SamplingKey::URL_RULE, -10000),
                          record(2, 1000, AnalyzerType::WebRequest, SamplingKey::URL_RULE, 4, 1),
                          record(3, 1000, AnalyzerType::RemoteCall, SamplingKey::RPC_RULE, 3),
                          record(4, 1000, AnalyzerType::WebRequest, SamplingKey::URL_RULE, -2, 1),
                          restRecord(0)},
                         20, settings);
    // The load is only 4000 * 100 / 100000 = 4, far too little to reach the first band at 200. Any
    // exponent above 0 that follows therefore comes from a rule's factor.
    map.assignInitialExponents(4000, 5, 20, 100000);
    const Entry& ignored = *map.entries.at(1);
    EXPECT_TRUE(ignored.isIgnored());
    // An ignored entry carries the largest exponent in addition to its flag.
    EXPECT_EQ(ignored.exponent(), 15u);
    EXPECT_EQ(map.entries.at(2)->exponent(), 4u);
    EXPECT_TRUE(map.entries.at(2)->isFixed());
    EXPECT_EQ(map.entries.at(2)->captureReason(), TraceCaptureReason::FIXED);
    EXPECT_EQ(map.entries.at(3)->exponent(), 3u) << "a reduction, whatever the load";
    EXPECT_EQ(map.entries.at(4)->exponent(), 0u) << "a negative fixed factor counts as 0";

    // What counts is the number captured, the count divided by 2^exponent. The fixed part is 1000
    // / 16 = 62 plus 1000 for the entry at exponent 0, the adaptive part is 1000 / 8 = 125 for the
    // reduction. The ignored entry is reported with its whole count instead.
    const TopXMap::Counts counts = map.resultCounts();
    EXPECT_EQ(counts.enforcedIgnored, 1000u);
    EXPECT_EQ(counts.fixed, 1000u / 16 + 1000u);
    EXPECT_EQ(counts.adaptive, 1000u / 8);
}

TEST_F(TopXTest, FixedAgentExponentForEveryEntry)
{
    SamplingSettings settings;
    settings.fixedAgentExponent = 3;
    settings.enableFixedUrlBasedSampling = true;
    TopXMap map = select({record(1, 100, AnalyzerType::WebRequest, SamplingKey::URL_RULE, -10000),
                          record(2, 100, AnalyzerType::WebRequest, SamplingKey::URL_RULE, 5, 1),
                          record(3, 100), restRecord(80)},
                         20, settings);
    // This call takes the place of assignInitialExponents(). Only entries without an exponent of
    // their own get the agent's 3: the ignored entry stays at 15 and the fixed rule keeps its 5.
    map.applyFixedExponent();
    EXPECT_EQ(map.entries.at(1)->exponent(), 15u);
    EXPECT_TRUE(map.entries.at(1)->isIgnored());
    EXPECT_EQ(map.entries.at(2)->exponent(), 5u);
    EXPECT_EQ(map.entries.at(3)->exponent(), 3u);
    // The reason is the same for all three, whether the exponent came from the agent, from a fixed
    // rule or from being ignored.
    for (std::uint64_t hash : {1, 2, 3}) {
        EXPECT_EQ(map.entries.at(hash)->captureReason(), TraceCaptureReason::FIXED);
    }
    EXPECT_TRUE(map.restPtr->isFixed());
    EXPECT_EQ(map.restPtr->exponent(), 3u);
    EXPECT_EQ(map.restBuckets, 1u);
    const TopXMap::Counts counts = map.resultCounts();
    // 3 + 12 + 10 = 25 in integers. The ignored entry with hash 1 adds nothing here, and the rest
    // is counted as fixed along with the others.
    EXPECT_EQ(counts.fixed, 100u / 32 + 100u / 8 + 80u / 8);
}

TEST_F(TopXTest, CorrectExponentAtTheEnds)
{
    // 1600 is below 2^15, so at exponent 15 the entry captures nothing and the estimate starts at
    // 0.
    TopXMap map = select({record(1, 1600), restRecord(0)});
    map.entries.at(1)->setExponent(15);
    TopXAdaption adaption(map, RESOURCE, 0, "p");
    EntrySharedPtr entry = map.entries.at(1);
    // DECREASE is about the estimate, not the exponent: it raises the exponent by one and so
    // captures less. INCREASE lowers the exponent.
    TopXAdaption::CorrectResult result = adaption.correctExponent(TopXAdaption::DECREASE, entry);
    EXPECT_EQ(entry->exponent(), 15u) << "15 is the largest";
    EXPECT_EQ(result.estimate, 0u);
    EXPECT_TRUE(result.reached) << "threshold 0: the first decrease succeeds";
    // Fifteen steps lead from 15 to 0. The sixteenth runs at 0 and must neither go below it nor
    // change the estimate.
    for (int i = 0; i < 16; ++i) {
        result = adaption.correctExponent(TopXAdaption::INCREASE, entry);
        EXPECT_FALSE(result.reached) << "threshold 0: an increase never succeeds";
    }
    EXPECT_EQ(entry->exponent(), 0u);
    EXPECT_EQ(result.estimate, 1600u);
    EntrySharedPtr none;
    // An empty entry pointer is refused with an exception rather than skipped.
    EXPECT_ANY_THROW(adaption.correctExponent(TopXAdaption::INCREASE, none));
}

// A correction reaches the target at exactly 100 % of the threshold, in either direction.
TEST_F(TopXTest, CorrectionsReachTheTargetExactlyAtTheThreshold)
{
    using Mode = TopXAdaptionBase::AdjustMode;
    struct Case {
        Mode mode;
        std::uint64_t count;
        std::uint32_t exponent; // before the correction
        std::uint64_t threshold;
        bool reached;
    } cases[] = {
        {TopXAdaptionBase::INCREASE, 1000, 1, 1000, true},  // 1000 of 1000
        {TopXAdaptionBase::INCREASE, 1000, 1, 1001, false}, // 99 %
        {TopXAdaptionBase::DECREASE, 2000, 0, 1000, true},  // 1000 of 1000
        {TopXAdaptionBase::DECREASE, 2000, 0, 990, false},  // 101 %
    };
    for (const Case& c : cases) {
        // Both adaptions have their own correctExponent(), and the same numbers must come out of
        // either.
        for (const bool sorted : {false, true}) {
            TopXMap map = select({record(1, c.count), restRecord(0)});
            EntrySharedPtr entry = map.entries.at(1);
            // At exponent 1 the entry captures 500 of 1000, and INCREASE brings it to 1000. At
            // exponent 0 it captures 2000 of 2000, and DECREASE halves that to 1000. Each case
            // thus ends at the same estimate and differs only in the threshold.
            entry->setExponent(c.exponent);
            TopXAdaptionBase::CorrectResult result;
            if (sorted) {
                TopXsortedVector adaption(map, RESOURCE, c.threshold, "p", nullptr);
                result = adaption.correctExponent(*core, c.mode, entry);
            } else {
                TopXAdaption adaption(map, RESOURCE, c.threshold, "p");
                result = adaption.correctExponent(c.mode, entry);
            }
            EXPECT_EQ(result.reached, c.reached)
                << "mode " << c.mode << " threshold " << c.threshold << " sorted " << sorted;
            EXPECT_EQ(result.estimate, 1000u);
        }
    }
}

// An ignored entry captures nothing: its paths do not count towards the threshold.
TEST_F(TopXTest, IgnoredEntriesStayOutOfTheEstimate)
{
    for (const bool sorted : {false, true}) {
        TopXMap map =
            select({record(1, 1 << 20, AnalyzerType::WebRequest, SamplingKey::URL_RULE, -10000),
                    record(2, 100), restRecord(50)});
        // The huge threshold makes the load 0 in integers, so the plain entry and the rest stay at
        // exponent 0 and are counted in full, 100 + 50.
        map.assignInitialExponents((1 << 20) + 150, 5, 20, 1'000'000'000);
        ASSERT_TRUE(map.entries.at(1)->isIgnored());
        // captured() itself does not look at the ignored flag. The 32 paths must be left out by
        // the sum; otherwise the estimate below would be 182.
        ASSERT_EQ(map.entries.at(1)->captured(), 32u) << "2^20 at exponent 15";
        const std::uint64_t estimate =
            sorted ? TopXsortedVector(map, RESOURCE, 1000, "p", nullptr).estimate()
                   : TopXAdaption(map, RESOURCE, 1000, "p").estimate();
        EXPECT_EQ(estimate, 150u) << "sorted " << sorted;
    }
}

// Above the threshold the sorted adaption raises exponents only for the sake of rule entries
// whose rules are in force; otherwise the first exponents stay.
TEST_F(TopXTest, SortedAdaptionDecreasesOnlyWithRuleEntries)
{
    // The rule is here so that the core has RPC rules in force. The entry does not have to match
    // it, since its rule kind is set directly in the record.
    const std::string rpcRules =
        R"({"rpcBasedSamplingConfiguration":{"rpcsampling":{"rules":[{"remoteOperationName":)"
        R"({"comparison":"ignore","needle":"","inverse":false},"remoteServiceName":)"
        R"({"comparison":"ignore","needle":"","inverse":false},"endpointName":)"
        R"({"comparison":"ignore","needle":"","inverse":false},"wireProtocolType":)"
        R"({"comparison":"equals","needle":1,"inverse":false},"factor":3}]}}})";
    struct Case {
        std::uint8_t ruleKind;
        bool rulesInForce;
        std::uint32_t exponent;
        std::uint64_t estimate;
    } cases[] = {
        {SamplingKey::NONE, false, 1, 2500},
        {SamplingKey::RPC_RULE, false, 1, 2500},
        // Raised to 3 (625) and lowered back to the first exponent at or above the threshold.
        {SamplingKey::RPC_RULE, true, 2, 1250},
    };
    for (const Case& c : cases) {
        // Loaded rules stay on the core for the cases that follow, so the case that needs them has
        // to come last.
        if (c.rulesInForce) {
            core->onRuntimeConfigUpdate(rpcRules);
            ASSERT_TRUE(core->hasRpcMatcherRules());
        }
        TopXMap map =
            select({record(1, 5000, AnalyzerType::RemoteCall, c.ruleKind), restRecord(0)});
        map.entries.at(1)->setExponent(1);
        TopXsortedVector adaption(map, RESOURCE, 1000, "p", nullptr);
        // With the rules in force the captured count goes from 2500 to 1250 to 625, the first
        // value below 1000, and then back to 1250. Without them 2500 stays, although it is above
        // the threshold.
        EXPECT_EQ(adaption.adapt(*core, 1000), c.estimate) << c.rulesInForce;
        EXPECT_EQ(map.entries.at(1)->exponent(), c.exponent) << c.rulesInForce;
    }
}

// The sorted adaption holds the resource entry below its share only when some other entry was
// raised too.
TEST_F(TopXTest, SortedResourceLimitOnlyBesideRaisedEntries)
{
    // In the first case no entry is raised and the resource entry keeps its full 1000. In the
    // second the other entry starts at exponent 1, and the resource entry goes up to 4, where it
    // captures 1000 / 16 = 62.
    struct Case {
        std::uint32_t otherExponent;
        std::uint32_t resourceExponent;
    } cases[] = {{0, 0}, {1, 4}};
    for (const Case& c : cases) {
        TopXMap map = select({record(RESOURCE, 1000), record(2, 1000), restRecord(0)});
        map.entries.at(2)->setExponent(c.otherExponent);
        TopXsortedVector adaption(map, RESOURCE, 100, "p", nullptr);
        const std::uint64_t estimate = adaption.adapt(*core, 100);
        EXPECT_EQ(map.entries.at(RESOURCE)->exponent(), c.resourceExponent) << c.otherExponent;
        // adapt() keeps its total up to date while it changes entries. Summing again must give the
        // same number, or a step was counted wrongly.
        EXPECT_EQ(estimate, adaption.estimate());
    }
}

// Skewed counts: the adaption ends at the first estimate at or above the threshold, and the
// estimate it keeps step by step is the one a fresh sum gives.
TEST_F(TopXTest, AdaptionsMeetTheThreshold)
{
    for (const bool reductionRules : {true, false}) {
        std::vector<Record> records;
        std::uint64_t total = 0;
        for (std::uint64_t i = 1; i <= 60; ++i) {
            // The counts fall from 60000 to 1000. The hashes are spread evenly over three analyzer
            // types, 20 each, so every key finds a place and the rest keeps its 5000.
            const std::uint64_t count = 60000 / i;
            records.push_back(record(i, count, static_cast<AnalyzerType>(i % 3)));
            total += count;
        }
        records.push_back(restRecord(5000));
        total += 5000;
        SamplingSettings settings;
        // The setting goes into the map, and the test picks the adaption that belongs to it by
        // hand further down.
        settings.enableFixedReductionRuleBasedSampling = reductionRules;
        TopXMap map = select(records, 20, settings);
        map.assignInitialExponents(total, 5, 20, 1000);
        std::uint64_t estimate = 0;
        std::uint64_t fresh = 0;
        if (reductionRules) {
            TopXAdaption adaption(map, RESOURCE, 1000, "p");
            estimate = adaption.adapt(1000);
            fresh = adaption.estimate();
        } else {
            TopXsortedVector adaption(map, RESOURCE, 1000, "p", nullptr);
            estimate = adaption.adapt(*core, 1000);
            fresh = adaption.estimate();
        }
        EXPECT_EQ(estimate, fresh);
        EXPECT_GE(estimate, 1000u) << reductionRules;
        if (reductionRules) {
            // The other adaption raises no exponent without rule entries.
            EXPECT_LE(estimate, 1300u);
        }
        // There is no fixed or ignored entry, so all that is captured, the rest included, has to
        // appear as adaptive.
        EXPECT_EQ(map.resultCounts().adaptive, estimate);
    }
}

// Only a resource entry capturing 10 or more paths is raised, and only up to its share; after
// the first step its share is measured against the threshold, not against the estimate.
TEST_F(TopXTest, ResourceLimit)
{
    // In the first case the limit is 10 % of 1000. At exponent 6 the entry captures 8000 / 64 =
    // 125, which is 12 %; at 7 it captures 62, which is 6 %, and stops there. With 9 paths it is
    // left alone, however large its share.
    struct Case {
        std::uint64_t resourceCount;
        std::uint32_t exponent;
        std::uint64_t otherCount = 20000;
        std::uint32_t otherExponent = 0;
        std::uint64_t threshold = 1000;
        std::int32_t limitPercent = 10;
    } cases[] = {
        {8000, 7},
        {9, 0},
        // Exactly 10 captured: one step (to 5). The other entry, lowered again, ends the
        // adaption before the resource entry would be.
        {10, 1, 180, 1, 100, 5},
        // 100 of an estimate of 600: one step; 50 of the threshold of 1000 is 5 % (of the
        // estimate 550 it would still be 9 %).
        {100, 1, 8000, 4, 1000, 5},
    };
    for (const Case& c : cases) {
        TopXMap map =
            select({record(RESOURCE, c.resourceCount), record(2, c.otherCount), restRecord(0)});
        // In the third case this gives 90 + 10 = 100. One step takes the resource entry to 5 and
        // the total to 95, below the threshold of 100; lowering the other entry to exponent 0 then
        // gives 185.
        map.entries.at(2)->setExponent(c.otherExponent);
        // The adaption receives no settings of its own, so the limit has to be set in the map
        // before the adaption runs.
        map.settings.resourceRequestLimitPercent = c.limitPercent;
        TopXAdaption adaption(map, RESOURCE, c.threshold, "p");
        const std::uint64_t estimate = adaption.adapt(c.threshold);
        EXPECT_EQ(map.entries.at(RESOURCE)->exponent(), c.exponent) << c.resourceCount;
        EXPECT_EQ(estimate, adaption.estimate());
    }
}

TEST_F(TopXTest, ResultHandlerAnswersAndReplaces)
{
    TopXResultHandler handler;
    // No entry exists for hash 5, so the answer is the rest entry. It is there from the start, and
    // a caller gets an entry even before the first result.
    const EntrySharedPtr firstRest = handler.getNotifyResult(5).entry;
    ASSERT_NE(firstRest, nullptr);
    EXPECT_EQ(firstRest->exponent(), 0u);

    handler.setRestExponent(0, TraceCaptureReason::ATM);
    EXPECT_EQ(handler.getNotifyResult(5).entry, firstRest) << "same exponent and reason: kept";
    // 20 is cut to 15. A changed exponent brings a new entry object instead of altering the old
    // one, so a caller still holding firstRest keeps seeing exponent 0.
    handler.setRestExponent(20, TraceCaptureReason::ATM);
    const EntrySharedPtr warmup = handler.getNotifyResult(5).entry;
    EXPECT_NE(warmup, firstRest);
    EXPECT_EQ(warmup->exponent(), 15u);
    EXPECT_EQ(warmup->name(), "Warmup");
    EXPECT_EQ(handler.restExponent(), 15u);

    SamplingKey fixedKey = SamplingKey::forRule(7, 3, SamplingKey::URL_RULE, 1);
    EXPECT_TRUE(handler.addFixed(fixedKey));
    const NotifyResult fixed = handler.getNotifyResult(7);
    EXPECT_EQ(fixed.entry->exponent(), 3u);
    EXPECT_EQ(fixed.entry->captureReason(), TraceCaptureReason::FIXED);
    EXPECT_EQ(fixed.entry->name(), "Fixed");
    EXPECT_EQ(fixed.hash, 7u);
    // The second call reports success although it changes nothing: hash 7 keeps its first entry
    // with exponent 3 and does not take the 5.
    fixedKey.factor = 5;
    EXPECT_TRUE(handler.addFixed(fixedKey));
    EXPECT_EQ(handler.getNotifyResult(7).entry, fixed.entry) << "the first entry stays";

    // A fixed key with a negative factor gets no entry; in warm-up the rest follows the fixed
    // agent exponent instead.
    const SamplingKey negative = SamplingKey::forRule(8, -1, SamplingKey::URL_RULE, 1);
    EXPECT_FALSE(handler.addFixed(negative));
    // Hash 8 has no entry, so both checks that follow read the rest entry, now at exponent 2 and
    // marked as fixed.
    handler.warmupFixed(2, negative);
    EXPECT_EQ(handler.getNotifyResult(8).entry->exponent(), 2u);
    EXPECT_EQ(handler.getNotifyResult(8).entry->captureReason(), TraceCaptureReason::FIXED);

    handler.addReduction(SamplingKey::forRule(9, 4, SamplingKey::RPC_RULE, 0));
    EXPECT_EQ(handler.getNotifyResult(9).entry->name(), "Reduction");
    EXPECT_EQ(handler.getNotifyResult(9).entry->exponent(), 4u);
    // The two are hash 7 (fixed) and hash 9 (reduction). The negative key 8 left nothing behind.
    EXPECT_EQ(handler.getEntries().first.size(), 2u);

    TopXMap map = select({record(1, 100), record(2, 50), restRecord(10)});
    map.entries.at(1)->setExponent(6);
    map.restPtr->setExponent(2);
    // The map replaces the warm-up state as a whole. The largest exponent is then taken over 6, 0
    // and the rest's 2, and hash 7, which is not in the map, falls back to the rest.
    handler.setTopX(map);
    EXPECT_EQ(handler.maxExponent(), 6u);
    EXPECT_EQ(handler.restExponent(), 2u);
    EXPECT_EQ(handler.getNotifyResult(7).entry, map.restPtr) << "rule entries live until then";
    EXPECT_EQ(handler.getNotifyResult(1).entry, map.entries.at(1));

    // After a reset the handler answers as at the start: no entries, and a rest at exponent 0 for
    // every hash asked.
    handler.reset();
    EXPECT_TRUE(handler.getEntries().first.empty());
    EXPECT_EQ(handler.getNotifyResult(1).entry->exponent(), 0u);
    EXPECT_EQ(handler.maxExponent(), 0u);
}

} // namespace topxtest
