/*
 * Checks the counters of the correlation state, the texts and metrics made from them, and the
 * per-thread counter sets beneath them. Tests raise counters, move a fake nanosecond clock by
 * hand, and compare the resulting strings, log lines or reported metrics exactly. Snapshots are
 * first made consistent, and periodic figures are differences from the snapshot the same reader
 * took before, so texts and metrics each keep a period of their own. The last group uses
 * PerThreadCounters directly and checks that no count gets lost when threads run in parallel, end,
 * outnumber the cells or count in many sets.
 */
#include "AllocationTestSupport.h"
#include "TestLog.h"
#include "WaitUntil.h"

#include <correlation/CorrelationDebugFlags.h>
#include <correlation/core/CorrelationState.h>

#include <agent/communication/AgentId64.h>
#include <util/AssertionErrorException.h>
#include <util/ISelfMonitoring.h>
#include <util/RuntimeConfig.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace correlation {
namespace {

using correlationtest::LogLine;
using correlationtest::TestLog;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using S = CorrelationState;

// The fake clock runs in nanoseconds, so an hour is written as 3600 * SECOND.
constexpr std::int64_t SECOND = 1000000000;

// The time function takes no argument, so its value has to live outside the fixture, and it
// carries over from one test to the next unless it is set again. It is atomic because a reporter
// thread advances it in the concurrent test.
std::atomic<std::int64_t> g_now{0};
std::int64_t testNow() noexcept
{
    return g_now.load();
}

// Stores the providers instead of calling them, so a test decides when a metrics period ends by
// invoking the stored callback itself. It also makes visible whether a state removes its provider
// again.
class FakeSelfMonitoring : public util::ISelfMonitoring {
public:
    void registerProvider(std::uint64_t key, Provider provider) override
    {
        callbacks[key] = std::move(provider);
    }
    void unregisterProvider(std::uint64_t key) override { callbacks.erase(key); }

    std::map<std::uint64_t, Provider> callbacks;
};

// Keeps the reported values in the order of arrival, which the metrics test compares as well as
// the numbers. A sink used for several reports keeps adding entries, and valueOf() then returns
// the oldest one for the key.
class CollectingSink : public util::ISelfMonitoringDataSink {
public:
    void setValue(std::string_view key, double value) override
    {
        values.emplace_back(std::string(key), value);
    }
    // Reports made through this method are discarded, so a metric that moved here from setValue()
    // would be missing from the collected keys.
    void setCounter(std::string_view, const util::SelfMonitoringCounter&) override {}
    double valueOf(const std::string& key) const
    {
        for (const auto& [k, v] : values) {
            if (k == key) {
                return v;
            }
        }
        // Stands for "not reported". The metrics expected here are zero or above, so a missing key
        // can't be mistaken for a zero count.
        return -1;
    }
    std::vector<std::pair<std::string, double>> values;
};

class CorrelationStateTest : public ::testing::Test {
protected:
    // Adds to the shared value directly, without increment() or incrementPaths(). This also works
    // for counters that threads keep in their own cells, because reading such a counter takes in
    // both the shared value and the cells, and it allows a large number in one step.
    void add(S::Counter counter, std::int64_t count)
    {
        m_state.counters().values[counter].fetch_add(count);
    }

    // The clock starts at 10 s before the state is built.
    int m_clockStart = (g_now = 10 * SECOND, 0);
    S::PoolData m_pools;
    // Has to be declared before m_state so that it is destroyed after it, since the state
    // unregisters its callback here on destruction.
    FakeSelfMonitoring m_selfMonitoring;
    SimpleCorrelationState m_state{&m_selfMonitoring, &m_pools, false, &testNow};
};

TEST_F(CorrelationStateTest, CounterTextOfASnapshot)
{
    add(S::PATHS, 1234567);
    add(S::PATHS_IGNORED, 1000);
    add(S::ROOT_PATHS, 1000);
    add(S::ROOT_PATHS_IGNORED, 10);
    add(S::CYCLES, 5);
    add(S::ALLOCS, 7);
    add(S::MAIN_PATHS, 2);
    add(S::SKIPPED_PATH_POOL, 3);
    add(S::SKIPPED_NODE_POOL, 1);
    add(S::START_LINKS, 4);
    add(S::START_LINKS_IGNORED, 1);
    add(S::SAMPLING_CYCLES, 9); // without a Top-X computation the sampler is inactive
    // The sampled figures are differences: 1'234'567 - 1'000 = 1'233'567 for all paths. Sub-paths
    // are all paths minus root paths, so their ignored count is 1'000 - 10 = 990. Skipped sums its
    // parts, 3 + 1 = 4. Optional parts whose counters are 0, such as Orphaned or TimeOut, are left
    // out.
    const S::Snapshot snapshot = S::Counters::takeSnapshot(*m_state.getData());
    EXPECT_EQ(S::getCounterString(snapshot),
              "ALL=(1'234'567,Ign=1'000,Smp=1'233'567) ROOT=(1'000,Ign=10,Smp=990) "
              "SUB=(1'233'567,Ign=990,Smp=1'232'577) Cycles=5, Allocs=7, Main=2, "
              "Skipped=(All=4,PP=3,NP=1,AP=0,AL=0,Acc=0), StartLnks(4, Ign=1), Sampler(inactive)");
}

TEST_F(CorrelationStateTest, CounterTextWithEveryOptionalPart)
{
    S::Snapshot s;
    // Setting each counter to 1 brings out the optional parts, and the few values changed
    // afterwards give the derived figures something to show: SmpPrgs is 5 - 3 = 2, SUB is 10 - 4 =
    // 6 with 1 - 1 = 0 ignored. The snapshot is filled by hand, so the two calls in progress are
    // not taken off the 10 paths.
    for (int i = 0; i < S::COUNTER_COUNT; ++i) {
        s.values[i] = 1;
    }
    s[S::PATHS] = 10;
    s[S::ROOT_PATHS] = 4;
    s[S::METHOD_ENTER_BEGUN] = 5;
    s[S::METHOD_ENTER_FINISHED] = 3;
    EXPECT_EQ(S::getCounterString(s),
              "ALL=(10,Ign=1,Smp=9) ROOT=(4,Ign=1,Smp=3) SUB=(6,Ign=0,Smp=6) Cycles=1, Allocs=1, "
              "SmpPrgs=2, Main=1, Orphaned=1, EmergencyFin=1, TimeOut=1, Stopped=1, "
              "Skipped=(All=5,PP=1,NP=1,AP=1,AL=1,Acc=1), Truncated=1, TooLong=1, EnfcdRoot=1, "
              "Dropped=1, Local=1, LocalStarts=1, DroppedLocal=1, SkippedLocal=(All=2,MR=1,LPP=1), "
              "StartLnks(1, Ign=1, IgnPathHdl=1, IgnPathCtx=1, IGN_LINK=1, IGN_ROOTPATH=1), "
              "Sampler(Cycles=1,TopX=1,Url=1,Rpc=1)");
}

TEST(CorrelationStateSnapshotTest, NormalisationKeepsThePathCountsConsistent)
{
    // Counters are raised one after another while others read them, so a snapshot may hold
    // combinations that can't be true together. Each case gives four raw counts and the four that
    // normalize() must turn them into.
    struct Case {
        std::int64_t all, allIgnored, root, rootIgnored;
        std::int64_t expAll, expAllIgnored, expRoot, expRootIgnored;
    };
    // Ignored paths can't exceed the sub-paths plus the ignored root paths. For 10 paths with 20
    // ignored and 4 roots with 2 ignored, there are 6 sub-paths, so the ignored count falls to 6 +
    // 2 = 8. With 5 paths and 8 roots, the roots fall to 5, no sub-path is left, and the ignored
    // count falls from 2 to 1. Ignored roots are held between 0 and the ignored count.
    for (const Case& c : {
             Case{0, 5, 5, 5, 0, 0, 0, 0},     // no paths: nothing else counts
             Case{-3, 1, 1, 1, 0, 0, 0, 0},    //
             Case{10, 0, -2, 0, 10, 0, 10, 0}, // a root count behind: root = all
             Case{5, 2, 8, 1, 5, 1, 5, 1},     // more roots than paths: root = all
             Case{10, 20, 4, 2, 10, 8, 4, 2},  // more ignored than paths; sub-paths bound it
             Case{10, 3, 4, 5, 10, 3, 4, 3},   // root ignored above all ignored
             Case{10, 3, 4, -1, 10, 3, 4, 0},  //
         }) {
        S::Snapshot s;
        s[S::PATHS] = c.all;
        s[S::PATHS_IGNORED] = c.allIgnored;
        s[S::ROOT_PATHS] = c.root;
        s[S::ROOT_PATHS_IGNORED] = c.rootIgnored;
        s.normalize();
        EXPECT_EQ(
            (std::vector<std::int64_t>{s[S::PATHS], s[S::PATHS_IGNORED], s[S::ROOT_PATHS],
                                       s[S::ROOT_PATHS_IGNORED]}),
            (std::vector<std::int64_t>{c.expAll, c.expAllIgnored, c.expRoot, c.expRootIgnored}))
            << c.all << "," << c.allIgnored << "," << c.root << "," << c.rootIgnored;
    }
}

TEST_F(CorrelationStateTest, SnapshotLeavesOutPathsOfCallsInProgress)
{
    add(S::PATHS, 10);
    add(S::ROOT_PATHS, 6);
    add(S::METHOD_ENTER_BEGUN, 7);
    add(S::METHOD_ENTER_FINISHED, 4);
    // Three calls have begun but not finished, 7 - 4, and each may have raised some of its
    // counters and not yet the rest. The snapshot therefore takes 3 off both counts: 10 becomes 7
    // and 6 becomes 3.
    const S::Snapshot s = S::Counters::takeSnapshot(*m_state.getData());
    EXPECT_EQ(s[S::PATHS], 7);
    EXPECT_EQ(s[S::ROOT_PATHS], 3);
}

TEST_F(CorrelationStateTest, DeltaIsThePeriodDifference)
{
    S::Snapshot previous;
    add(S::PATHS, 5);
    add(S::CYCLES, 2);
    add(S::METHOD_ENTER_BEGUN, 3);
    add(S::METHOD_ENTER_FINISHED, 3);
    S::Snapshot first = S::Counters::takeSnapshot(*m_state.getData());
    // delta() also moves previous on to the snapshot it was given, so the next call measures from
    // there. The second difference is thus 7 - 5 = 2 paths and 3 - 2 = 1 cycle, and previous ends
    // at 7.
    S::Snapshot d = S::Counters::delta(previous, first);
    EXPECT_EQ(d[S::PATHS], 5);
    EXPECT_FALSE(d.overflow);
    add(S::PATHS, 2);
    add(S::CYCLES, 1);
    d = S::Counters::delta(previous, S::Counters::takeSnapshot(*m_state.getData()));
    EXPECT_EQ(d[S::PATHS], 2);
    EXPECT_EQ(d[S::ROOT_PATHS], 0);
    EXPECT_EQ(d[S::CYCLES], 1);
    EXPECT_EQ(d[S::METHOD_ENTER_BEGUN], 3) << "taken as it is, not as a difference";
    EXPECT_EQ(previous[S::PATHS], 7);
}

TEST_F(CorrelationStateTest, PathStatisticsAtMostOncePerSecondAndAfterAReset)
{
    add(S::PATHS, 3);
    add(S::ROOT_PATHS, 3);
    add(S::CYCLES, 1);
    // The first text comes without any waiting, and its periodic part equals the overall part
    // because nothing was reported before.
    const std::string first = m_state.getPathStatisticsString();
    EXPECT_THAT(first, StartsWith("PATH[Periodic[ALL=(3,Ign=0,Smp=3) "));
    EXPECT_THAT(first, HasSubstr("] Overall[ALL=(3,Ign=0,Smp=3) "));
    // One nanosecond short of a second gives an empty string, and exactly one second is enough.
    // The refused call doesn't restart the wait, otherwise the single nanosecond added next
    // wouldn't bring a text.
    g_now += SECOND - 1;
    EXPECT_EQ(m_state.getPathStatisticsString(), "");
    g_now += 1;
    add(S::PATHS, 2);
    EXPECT_THAT(m_state.getPathStatisticsString(),
                AllOf(StartsWith("PATH[Periodic[ALL=(2,Ign=0,Smp=2) ROOT=(0,"),
                      HasSubstr("Overall[ALL=(5,Ign=0,Smp=5) ROOT=(3,")));

    // After a reset the old previous values are larger than the current ones, and plain
    // differences would be negative. The next text instead carries the reset prefix once and shows
    // zeros, and the one after it counts normally from there.
    m_state.resetCounters();
    g_now += SECOND;
    EXPECT_EQ(m_state.getPathStatisticsString(),
              "INTEGER_OVERFLOW => RESET PATH[Periodic[ALL=(0,Ign=0,Smp=0) ROOT=(0,Ign=0,Smp=0) "
              "SUB=(0,Ign=0,Smp=0) Cycles=0, Allocs=0, StartLnks(0), Sampler(inactive)] "
              "Overall[ALL=(0,Ign=0,Smp=0) ROOT=(0,Ign=0,Smp=0) SUB=(0,Ign=0,Smp=0) Cycles=0, "
              "Allocs=0, StartLnks(0), Sampler(inactive)]]");
    add(S::PATHS, 1);
    g_now += SECOND;
    EXPECT_THAT(m_state.getPathStatisticsString(), StartsWith("PATH[Periodic[ALL=(1,"));
}

// The counters that threads keep in cells of their own read, snapshot and reset like the
// shared ones, each apart from the others.
TEST_F(CorrelationStateTest, CountersKeptPerThreadReadAndResetLikeSharedOnes)
{
    // Each counter gets a different total so that a mix-up between cells would show. Counter k
    // receives k + 1 increments from this thread, one from a thread that has already ended and 10
    // in the shared value, which makes k + 12; for ALLOCS at k = 3 that is 4 + 1 + 10 = 15.
    const S::Counter kept[] = {S::METHOD_ENTER_BEGUN, S::METHOD_ENTER_FINISHED, S::ROOT_PATHS,
                               S::ALLOCS, S::MAIN_PATHS};
    for (std::size_t k = 0; k < std::size(kept); ++k) {
        SCOPED_TRACE(static_cast<int>(kept[k]));
        const S::Counter counter = kept[k];
        for (std::size_t i = 0; i <= k; ++i) {
            m_state.counters().increment(counter);
        }
        std::thread([&] { m_state.counters().increment(counter); }).join();
        add(counter, 10);
        EXPECT_EQ(m_state.counters().load(counter), static_cast<std::int64_t>(k) + 12);
    }
    EXPECT_EQ(m_state.counters().load(S::ROOT_PATHS_IGNORED), 0) << "shared ones stay apart";

    // The reset has to cover the shared values and the counts kept in cells, including what the
    // ended threads contributed. The increment afterwards must give 1, which shows that this
    // thread's cell doesn't bring its old count back.
    m_state.resetCounters();
    for (const S::Counter counter : kept) {
        EXPECT_EQ(m_state.counters().load(counter), 0) << counter;
    }
    m_state.counters().increment(S::ALLOCS);
    EXPECT_EQ(m_state.counters().load(S::ALLOCS), 1);
    EXPECT_EQ(m_state.counters().load(S::ROOT_PATHS), 0);
}

TEST_F(CorrelationStateTest, PathCounterAtItsLargestValueResetsEveryCounter)
{
    // Starts two below the largest value so that the second increment reaches it. That call still
    // returns the largest value, but the counters are already back at 0 afterwards, including
    // DROPPED, which had nothing to do with the limit; this keeps the counters consistent with
    // each other and avoids a signed overflow on the next path.
    add(S::PATHS, std::numeric_limits<std::int64_t>::max() - 2);
    add(S::DROPPED, 4);
    EXPECT_EQ(m_state.counters().incrementPaths(), std::numeric_limits<std::int64_t>::max() - 1);
    EXPECT_EQ(m_state.counters().incrementPaths(), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(m_state.counters().values[S::PATHS].load(), 0);
    EXPECT_EQ(m_state.counters().values[S::DROPPED].load(), 0);
}

TEST_F(CorrelationStateTest, LinkStatisticsResetTheLinkCounters)
{
    // Reading the link text sets the link counters back to 0, so the periodic figures need no
    // previous snapshot. There is no one-second wait as with the path text: the second call
    // follows at once and still returns a line.
    m_state.getData()->nodeLinks = 1234;
    m_state.getData()->localLinks = 2;
    m_state.getData()->reusedLocalLinks = 1;
    EXPECT_EQ(m_state.getLinkStatisticsString(),
              "LINKS[Periodic[NodeLinks=1'234, LocalLinks=2, ReusedLocalLinks=1]]");
    EXPECT_EQ(m_state.getLinkStatisticsString(),
              "LINKS[Periodic[NodeLinks=0, LocalLinks=0, ReusedLocalLinks=0]]");
}

TEST_F(CorrelationStateTest, SkippedPathsForWantOfRoom)
{
    EXPECT_FALSE(m_state.hasSkippedPaths());
    // These three count paths skipped for other reasons and must not make hasSkippedPaths() true,
    // even together.
    add(S::SKIPPED_AGENT_RESOURCE, 1);
    add(S::SKIPPED_ATTACHMENT_POOL, 1);
    add(S::LOCAL_SKIPPED_MAIN_REFUSED, 1);
    EXPECT_FALSE(m_state.hasSkippedPaths());
    for (const S::Counter counter : {S::SKIPPED_NODE_POOL, S::SKIPPED_PATH_POOL,
                                     S::SKIPPED_PATH_ACCESSOR, S::LOCAL_SKIPPED_PATH_POOL}) {
        // Without the reset, the counter of the previous round would still be set and the check
        // would pass whatever the current one does.
        m_state.resetCounters();
        add(counter, 1);
        EXPECT_TRUE(m_state.hasSkippedPaths()) << counter;
    }
}

TEST_F(CorrelationStateTest, MetricsArePeriodDifferencesAndPoolSizes)
{
    // The state registers exactly one provider in its constructor; the begin() calls below rely on
    // it.
    ASSERT_EQ(m_selfMonitoring.callbacks.size(), 1u);
    add(S::PATHS, 10);
    add(S::ROOT_PATHS, 4);
    add(S::SKIPPED_PATH_POOL, 2);
    add(S::SKIPPED_AGENT_RESOURCE, 1);
    add(S::LOCAL_SKIPPED_PATH_POOL, 3);
    add(S::LOCAL_STARTS, 6);
    m_pools.values[S::PoolData::SUBPATH_POOL_SIZE] = 100;
    m_pools.values[S::PoolData::NODE_POOL_SIZE] = 300;

    CollectingSink sink;
    m_selfMonitoring.callbacks.begin()->second(sink);
    std::vector<std::string> keys;
    for (const auto& [key, value] : sink.values) {
        keys.push_back(key);
    }
    const std::string p = "agent.correlation.";
    // Compares the complete key list in reporting order, so adding, renaming or moving a metric
    // has to be repeated here.
    EXPECT_EQ(keys, (std::vector<std::string>{p + "paths.count",
                                              p + "paths.ignored",
                                              p + "paths.count.root",
                                              p + "paths.ignored.root",
                                              p + "paths.main",
                                              p + "paths.local",
                                              p + "paths.timedout",
                                              p + "paths.stopped",
                                              p + "paths.dropped",
                                              p + "paths.enforcedrootpath",
                                              p + "paths.truncated",
                                              p + "paths.toolong",
                                              p + "paths.local.dropped",
                                              p + "paths.orphaned",
                                              p + "paths.emergencyfinalized",
                                              p + "paths.skipped",
                                              p + "paths.skipped.pathaccessor",
                                              p + "paths.skipped.agentresource",
                                              p + "paths.skipped.nodepool",
                                              p + "paths.skipped.pathpool",
                                              p + "paths.skipped.attachmentpool",
                                              p + "paths.sampling.cycles",
                                              p + "paths.sampling.topxcomputations",
                                              p + "paths.sampling.urlbasedcomputations",
                                              p + "paths.sampling.rpcbasedcomputations",
                                              p + "localpaths.starts",
                                              p + "localpaths.skipped",
                                              p + "localpaths.skipped.pathpool",
                                              p + "localpaths.skipped.localpathlimit",
                                              p + "pool.subpath.size",
                                              p + "pool.localpath.size",
                                              p + "pool.node.size",
                                              p + "pool.attachment.size"}));
    EXPECT_EQ(sink.valueOf(p + "paths.count"), 10);
    EXPECT_EQ(sink.valueOf(p + "paths.count.root"), 4);
    // A sum over the reasons: 2 for the path pool plus 1 for the agent resource. The skipped local
    // paths are reported under a key of their own and are not included.
    EXPECT_EQ(sink.valueOf(p + "paths.skipped"), 3);
    EXPECT_EQ(sink.valueOf(p + "localpaths.skipped"), 3);
    EXPECT_EQ(sink.valueOf(p + "localpaths.starts"), 6);
    EXPECT_EQ(sink.valueOf(p + "pool.subpath.size"), 100);
    EXPECT_EQ(sink.valueOf(p + "pool.node.size"), 300);

    // The next period counts only what came since; the pool sizes are current values.
    add(S::PATHS, 1);
    CollectingSink second;
    m_selfMonitoring.callbacks.begin()->second(second);
    EXPECT_EQ(second.valueOf(p + "paths.count"), 1);
    EXPECT_EQ(second.valueOf(p + "paths.skipped"), 0);
    EXPECT_EQ(second.valueOf(p + "pool.subpath.size"), 100);

    // Texts and metrics keep periods of their own.
    EXPECT_THAT(m_state.getPathStatisticsString(), StartsWith("PATH[Periodic[ALL=(11,"));
}

TEST(SimpleCorrelationStateTest, DeregistersItsCallbackAndChecksItsPoolData)
{
    FakeSelfMonitoring selfMonitoring;
    {
        // Pool data may be null at construction, and the provider is registered all the same. The
        // missing data is noticed only when the provider runs, which then throws. Leaving the
        // inner scope destroys the state, and that must remove the provider.
        SimpleCorrelationState state(&selfMonitoring, nullptr);
        ASSERT_EQ(selfMonitoring.callbacks.size(), 1u);
        CollectingSink sink;
        EXPECT_THROW(selfMonitoring.callbacks.begin()->second(sink), util::BaseException);
    }
    EXPECT_THAT(selfMonitoring.callbacks, IsEmpty());
    // Without self-monitoring there is nothing to register, and the texts still work. No clock is
    // passed either, so only the fixed start of the text is compared.
    SimpleCorrelationState withoutSelfMonitoring(nullptr, nullptr);
    EXPECT_EQ(withoutSelfMonitoring.getPathStatisticsString().substr(0, 5), "PATH[");
}

// Adds a configuration, the debug flags created from it and a log that accepts even the finest
// level, so a missing line means that the state didn't write it. Flags changed through setFlag()
// take effect without building the flags or the state again.
class StatisticsLinesTest : public CorrelationStateTest {
protected:
    void setFlag(const char* name, bool value)
    {
        m_config.setBoolean(name, value, util::RuntimeConfig::PRIORITY_OPTION, false);
    }

    // The pool text comes from a callback that returns a fixed string, which makes it easy to find
    // in the lines. A null agent id is allowed and appears as "AgentId(uninitialized)".
    S::StatisticsContext context(const agent::communication::AgentId64* agentId = nullptr)
    {
        return S::StatisticsContext{m_log, m_flags, [] { return std::string("POOL[...]"); },
                                    agentId};
    }

    util::RuntimeConfig m_config;
    CorrelationDebugFlags m_flags = createCorrelationDebugFlags(m_config);
    TestLog m_log{util::Log::LEVEL_FINEST};
};

TEST_F(StatisticsLinesTest, HourlyInfoLine)
{
    add(S::PATHS, 1);
    // This early call writes nothing and doesn't consume the period either: the path counted
    // before it is still in the periodic part an hour later. The debug switches are off here, so
    // the info line is the only output.
    m_state.logStatistics(context());
    EXPECT_THAT(m_log.lines(), IsEmpty()) << "less than an hour since construction";
    g_now += 3600 * SECOND;
    m_state.logStatistics(context());
    ASSERT_EQ(m_log.lines().size(), 1u);
    EXPECT_EQ(m_log.lines()[0].level, util::Log::LEVEL_INFO);
    EXPECT_THAT(m_log.lines()[0].text,
                AllOf(StartsWith("Correlation: (period=1h 0m 0s): PATH[Periodic[ALL=(1,"),
                      HasSubstr("]] POOL[...] AgentId(uninitialized)")));
}

TEST_F(StatisticsLinesTest, PeriodicDebugLinesFollowTheirSwitches)
{
    setFlag("debugLogHealthCorrelationNative", true);
    setFlag("debugLogCurrentStateCorrelationNative", true);
    setFlag("debugLogLinkCreationStatisticsNative", true);
    m_state.getData()->nodeLinks = 3;
    // The debug lines have a period of one minute: nothing at 59 seconds, and one line per switch
    // as soon as the 60th is reached. Their order is health, pools, links.
    g_now += 59 * SECOND;
    m_state.logStatistics(context());
    EXPECT_THAT(m_log.lines(), IsEmpty());
    g_now += SECOND;
    const agent::communication::AgentId64 agentId(false,
                                                  basics::random::VmGenerationCounter(nullptr));
    m_state.logStatistics(context(&agentId));
    const auto lines = m_log.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[0].text,
                AllOf(StartsWith("Correlation: PATH[Periodic["), HasSubstr("]] AgentId(0x")));
    EXPECT_EQ(lines[0].level, util::Log::LEVEL_DEBUG);
    EXPECT_EQ(lines[1], (LogLine{"Correlation: POOL[...]", util::Log::LEVEL_DEBUG}));
    EXPECT_EQ(lines[2], (LogLine{"Correlation: LINKS[Periodic[NodeLinks=3, LocalLinks=0, "
                                 "ReusedLocalLinks=0]]",
                                 util::Log::LEVEL_DEBUG}));

    m_log.clear();
    // With the three individual switches off, load testing alone brings the lines, and a single
    // second after the last ones is enough. The link line isn't part of it, hence two lines and
    // not three.
    setFlag("debugLogLoadTestingNative", true);
    setFlag("debugLogHealthCorrelationNative", false);
    setFlag("debugLogCurrentStateCorrelationNative", false);
    setFlag("debugLogLinkCreationStatisticsNative", false);
    g_now += SECOND;
    m_state.logStatistics(context());
    EXPECT_EQ(m_log.lines().size(), 2u) << "load testing: health and pool lines every second";
}

TEST_F(StatisticsLinesTest, ForcedStatisticsAndAnUninitialisedAgentId)
{
    // The third argument forces the statistics, so the line is written on the first call without
    // waiting for an hour or a minute to pass. The clock is the fixture's and still stands at its
    // start value.
    SimpleCorrelationState forced(nullptr, &m_pools, true, &testNow);
    // Passing true creates an id without a value yet. Asking it for its text throws while the log
    // line is being put together, unlike a null id, which has a text of its own.
    const agent::communication::AgentId64 deferred(true,
                                                   basics::random::VmGenerationCounter(nullptr));
    forced.logStatistics(context(&deferred));
    ASSERT_EQ(m_log.lines().size(), 1u);
    // The failed agent-id text replaces the line by the log's exception line.
    EXPECT_EQ(m_log.lines()[0].level, util::Log::LEVEL_WARNING);
    EXPECT_THAT(m_log.lines()[0].text,
                AllOf(StartsWith("LOG EXCEPTION"), HasSubstr("Agent ID not yet initialized")));
    m_log.clear();
    // The failed line had already fetched the path text, so the one-second gate is closed although
    // that text never reached the log. With an empty path text no line is written, even when
    // statistics are forced.
    forced.logStatistics(context());
    EXPECT_THAT(m_log.lines(), IsEmpty()) << "the path text keeps its own one-second gate";
    g_now += SECOND;
    forced.logStatistics(context());
    EXPECT_EQ(m_log.lines().size(), 1u);
}

TEST_F(CorrelationStateTest, ConcurrentCountingAndReporting)
{
    constexpr int THREADS = 3;
    constexpr int PATHS = 20000;
    std::atomic<bool> done{false};
    std::thread reporter([&] {
        CollectingSink sink;
        while (!done.load()) {
            // Moves the clock past the one-second gate on each turn, so the full text is built
            // again and again while the counters change. The reporter checks no numbers, as they
            // vary from run to run; the exact totals are compared after all threads have ended.
            g_now += SECOND;
            const std::string text = m_state.getPathStatisticsString();
            m_selfMonitoring.callbacks.begin()->second(sink);
            m_state.hasSkippedPaths();
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < PATHS; ++i) {
                // Counts in the order that snapshots rely on: BEGUN before the path counters and
                // FINISHED after them. A snapshot taken in between can then tell how many calls
                // are in progress and leave their paths out.
                m_state.counters().increment(S::METHOD_ENTER_BEGUN);
                m_state.counters().incrementPaths();
                m_state.counters().increment(S::ROOT_PATHS);
                if (i % 2 == 0) {
                    m_state.counters().increment(S::PATHS_IGNORED);
                    m_state.counters().increment(S::ROOT_PATHS_IGNORED);
                }
                m_state.counters().increment(S::METHOD_ENTER_FINISHED);
                m_state.getData()->nodeLinks.fetch_add(1);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    done = true;
    reporter.join();
    // With the threads joined, begun equals finished and nothing is taken off: 3 * 20000 = 60000
    // paths, of which the even loop indexes, 30000, are ignored.
    const S::Snapshot s = S::Counters::takeSnapshot(*m_state.getData());
    EXPECT_EQ(s[S::PATHS], THREADS * PATHS);
    EXPECT_EQ(s[S::ROOT_PATHS], THREADS * PATHS);
    EXPECT_EQ(s[S::PATHS_IGNORED], THREADS * PATHS / 2);
    EXPECT_EQ(s[S::ROOT_PATHS_IGNORED], THREADS * PATHS / 2);
}

} // namespace
} // namespace correlation

namespace perthreadcounterstest {

using correlation::PerThreadCounters;

// Counts from threads that are still running, threads that have ended, and the reading thread
// itself all reach the sum; two sets never share counts, also when one set takes the place of
// another that is gone (a thread's fast path remembers the last set it counted in).
TEST(PerThreadCountersTest, SumsLiveAndEndedThreadsAndKeepsSetsApart)
{
    constexpr int THREADS = 6;
    constexpr int COUNTS = 5000;
    PerThreadCounters counters;
    PerThreadCounters other;
    std::atomic<int> counted{0};
    std::atomic<bool> release{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            // Each thread counts 5000 times in counter 0 and 1000 times in counter 1 of both sets.
            // That makes 30000 and 6000 over six threads, while counter 0 of the other set has to
            // stay at 0.
            for (int i = 0; i < COUNTS; ++i) {
                counters.increment(0);
                if (i % 5 == 0) {
                    counters.increment(1);
                    other.increment(1);
                }
            }
            counted.fetch_add(1);
            // Half of the threads stay alive while the sums are read.
            if (t % 2 == 0) {
                while (!release.load()) {
                    std::this_thread::yield();
                }
            }
        });
    }
    // Not a fatal assertion: returning here would destroy threads that are still joinable, which
    // ends the whole program. The test has to go on to the release and the joins even if the wait
    // fails.
    EXPECT_TRUE(
        testsupport::waitUntil([&] { return counted.load() == THREADS; }, "every thread to count"));
    // The reading thread counts once itself, which gives the 30001 that is expected again after
    // the other threads have ended.
    counters.increment(0);
    EXPECT_EQ(counters.sum(0), THREADS * COUNTS + 1);
    EXPECT_EQ(counters.sum(1), THREADS * COUNTS / 5);
    EXPECT_EQ(other.sum(0), 0);
    EXPECT_EQ(other.sum(1), THREADS * COUNTS / 5);
    release = true;
    for (std::thread& thread : threads) {
        testsupport::joinWithin(thread, "a counting thread to end");
    }
    EXPECT_EQ(counters.sum(0), THREADS * COUNTS + 1) << "ended threads' counts stay";
    EXPECT_EQ(counters.sum(1), THREADS * COUNTS / 5);

    // Each round frees the set before the next is allocated, so the new one may well get the same
    // address. Recognizing a set by its address alone could then lead the thread into the cells of
    // the old one, and the sum would not be 2.
    for (int round = 0; round < 3; ++round) {
        auto replaced = std::make_unique<PerThreadCounters>();
        replaced->increment(0);
        replaced->increment(0);
        EXPECT_EQ(replaced->sum(0), 2) << "a new set starts from 0, round " << round;
        EXPECT_EQ(replaced->sum(1), 0);
    }
    EXPECT_EQ(counters.sum(0), THREADS * COUNTS + 1);
}

// More threads than the sets have cells for: the rest count in shared cells, nothing is lost.
TEST(PerThreadCountersTest, ThreadsBeyondTheCellsStillCount)
{
    constexpr int THREADS = 300;
    PerThreadCounters counters;
    std::atomic<int> started{0};
    std::atomic<bool> release{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&] {
            counters.increment(1);
            started.fetch_add(1);
            // Keeps the threads alive until all 300 have counted. A thread that ended early would
            // give its cells back to a later one, and the shared cells might never be needed.
            while (!release.load()) {
                std::this_thread::yield();
            }
            // The second count shows that a thread counting in a shared cell can go on doing so:
            // 300 after the first round, 600 at the end.
            counters.increment(1);
        });
    }
    EXPECT_TRUE(testsupport::waitUntil([&] { return started.load() == THREADS; },
                                       "every thread to count once"));
    EXPECT_EQ(counters.sum(1), THREADS);
    release = true;
    for (std::thread& thread : threads) {
        testsupport::joinWithin(thread, "a counting thread to end");
    }
    EXPECT_EQ(counters.sum(1), 2 * THREADS);
}

// Counts that a thread makes while it exits, after it gave its cells back (thread-exit work of
// other thread-local objects), still reach the sum, and the cells that a later thread takes
// start from zero.
struct CountsAtThreadExit {
    // Null until the thread sets it, in which case the destructor counts nothing.
    PerThreadCounters* counters = nullptr;
    ~CountsAtThreadExit()
    {
        if (counters != nullptr) {
            counters->increment(0);
            counters->increment(0);
        }
    }
};

TEST(PerThreadCountersTest, CountsMadeWhileAThreadExitsAreKept)
{
    PerThreadCounters counters;
    for (int round = 0; round < 3; ++round) {
        std::thread([&counters] {
            // Constructed before the thread's cells, so destroyed after they were given back.
            static thread_local CountsAtThreadExit atExit;
            atExit.counters = &counters;
            counters.increment(0);
        }).join();
        // join() returns after the thread-local destructors have run, so both late counts are
        // already in. Each round adds one normal and two late counts: 3, 6, then 9.
        EXPECT_EQ(counters.sum(0), 3 * (round + 1)) << "round " << round;
    }
    // This thread may take cells used by the earlier ones. Counter 1 has to read 1, and counter 0
    // has to stay at 9, so the old contents are neither taken over nor added a second time.
    std::thread([&counters] { counters.increment(1); }).join();
    EXPECT_EQ(counters.sum(1), 1);
    EXPECT_EQ(counters.sum(0), 9);
}

// A thread that counts in more sets at once than it keeps cells for counts the others in their
// shared cells: every count reaches its own set's sum, before and after the thread ends, and a
// set made after some are gone gets cells again.
TEST(PerThreadCountersTest, AThreadCountingInManySetsAtOnceLosesNoCount)
{
    constexpr int SETS = 10;
    std::vector<std::unique_ptr<PerThreadCounters>> sets;
    for (int i = 0; i < SETS; ++i) {
        sets.push_back(std::make_unique<PerThreadCounters>());
    }
    std::thread([&] {
        for (int round = 0; round < 3; ++round) {
            for (int i = 0; i < SETS; ++i) {
                // Set i receives i + 1 counts per round, so after three rounds the totals run from
                // 3 to 30 and no two are equal. A count that landed in the wrong set would change
                // two sums.
                for (int n = 0; n <= i; ++n) {
                    sets[i]->increment(2);
                }
            }
        }
        for (int i = 0; i < SETS; ++i) {
            EXPECT_EQ(sets[i]->sum(2), 3 * (i + 1)) << "set " << i << " while the thread runs";
        }
        // With most sets gone, a new one takes cells in the room they leave.
        sets.resize(2);
        auto later = std::make_unique<PerThreadCounters>();
        later->increment(0);
        EXPECT_EQ(later->sum(0), 1);
        later.reset();
    }).join();
    // The two sets that are left keep their sums after the thread has ended: 3 * 1 and 3 * 2. The
    // next thread adds one to the second, which makes 7.
    EXPECT_EQ(sets[0]->sum(2), 3);
    EXPECT_EQ(sets[1]->sum(2), 6);
    // The ended thread's cells went back: another thread counts from zero in them.
    std::thread([&] { sets[1]->increment(2); }).join();
    EXPECT_EQ(sets[1]->sum(2), 7);
}

// A server that serves each request on a thread of its own makes a thread's first count once
// a request: it takes no heap block.
TEST(PerThreadCountersTest, AThreadsFirstCountTakesNoHeapBlock)
{
#ifdef ZQ_TEST_COUNTS_ALLOCATIONS
    PerThreadCounters counters;
    // Starts at a value other than 0, so the check can't pass if the measurement didn't take
    // place.
    std::size_t allocations = 99;
    std::thread([&] {
        // Measured inside the new thread and around the increment only, so the blocks needed to
        // start the thread are not counted. It must be the thread's first count, because that is
        // the one that takes the cells.
        allocations = allocationtest::countAllocations([&] { counters.increment(0); });
    }).join();
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(counters.sum(0), 1);
#else
    GTEST_SKIP() << "counts allocations under the sanitizers only";
#endif
}

} // namespace perthreadcounterstest
