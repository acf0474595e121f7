/*
 * Runs SelfMonitoringModule through its registered task and checks the sets it produces. Providers
 * write values and counters into a sink, and the module turns these into entries of a message that
 * also carries a timeframe. The end of that frame comes from cluster time and its length from the
 * agent's OS clock, which is why runAt() sets both clocks separately. Messages are copied out of
 * the allocator before they are inspected, so TearDown can demand that it is empty. Further tests
 * cover failing providers, lack of memory, missing clocks and providers changing while a
 * collection runs.
 */
#include <agent/communication/MessageAllocator.h>
#include <agent/communication/OutOfMessageBuffersException.h>
#include <agent/module/SelfMonitoringDataSink.h>
#include <agent/module/SelfMonitoringModule.h>
#include <util/AssertionErrorException.h>
#include <util/RuntimeConfig.h>

#include <AgentDouble.h>
#include <LogTestSupport.h>
#include <ManualOsClock.h>
#include <ManualSynchronizedClock.h>
#include <ProtobufRoundTrip.h>

#include <protocols/messages/shared/SelfMonitoringEntry.pb-c.h>
#include <protocols/messages/shared/SelfMonitoringSet.pb-c.h>
#include <protocols/messages/shared/StatsRecord.pb-c.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

namespace selfmonitoringmoduletest {

using agent::communication::MessageAllocator;
using agent::module::SelfMonitoringDataSink;
using agent::module::SelfMonitoringModule;
using Set = Protocols__Messages__Shared__SelfMonitoringSet;
using Stats = Protocols__Messages__Shared__StatsRecord;

// Nanoseconds in a millisecond. The clocks count nanoseconds and the timeframes milliseconds,
// hence the divisions by MS in the expectations.
constexpr std::int64_t MS = 1'000'000;
constexpr std::int64_t OS_START = 5'000 * MS;
// Far away from OS_START, so a frame bound taken from the wrong clock cannot match by accident.
constexpr std::int64_t CLUSTER = 1'765'000'000'000 * MS;

std::string text(const Protocols__Dispatching__String* s)
{
    return s == nullptr ? "<null>"
                        : std::string(reinterpret_cast<const char*>(s->value.data), s->value.len);
}

/// The entries of a set by key.
std::map<std::string, const Protocols__Messages__Shared__SelfMonitoringEntry*> byKey(const Set& set)
{
    // The pointers lead into the set, which must outlive the map. If two entries share a key, the
    // later one wins, so n_entries gives the true number of entries and the map's size the number
    // of distinct keys.
    std::map<std::string, const Protocols__Messages__Shared__SelfMonitoringEntry*> out;
    for (std::size_t i = 0; i < set.n_entries; ++i) {
        out[text(set.entries[i]->key)] = set.entries[i];
    }
    return out;
}

class SelfMonitoringModuleTest : public ::testing::Test {
protected:
    // The module is not initialised here, because tests first register providers or swap a clock
    // of the agent.
    void SetUp() override
    {
        agent.log = &log;
        agent.runtime = &runtime;
        agent.center = &center;
        agent.timeProvider = &clock;
        agent.clockProvider = &cluster;
        agent.ccsid = 1209;
    }
    void TearDown() override { EXPECT_EQ(0U, allocator.getAllocatedSize()) << "message leaked"; }

    /// One run of the task registered last, at OS time OS_START + osMs and cluster time
    /// CLUSTER + clusterMs.
    testsupport::UnpackedOnHeap<Set> runAt(std::int64_t osMs, std::int64_t clusterMs)
    {
        // Both times are absolute offsets from the start values, not steps from the previous run.
        clock.set(OS_START + osMs * MS);
        cluster.set(CLUSTER + clusterMs * MS);
        // Needs at least one registered task, as the index would otherwise wrap below zero. Taking
        // the last one matters where a test initialises a second module with the same center.
        return testsupport::roundTrip<Set>(center.run(center.events().size() - 1, allocator),
                                           allocator);
    }

    std::size_t failureLines() const
    {
        return log.containing("Self monitoring provider threw exception boom").size();
    }

    logtest::RecordingLog log;
    util::RuntimeConfig runtime;
    agentdouble::PeriodicMessageCenterDouble center;
    testsupport::ManualOsClock clock{OS_START};
    testsupport::ManualSynchronizedClock cluster{CLUSTER, true};
    agentdouble::AgentDouble agent;
    MessageAllocator allocator{1 << 20};
    // Declared last and so destroyed first, while the agent, clocks and log it was given still
    // exist.
    SelfMonitoringModule module;
};

TEST_F(SelfMonitoringModuleTest, InitRegistersOneTaskEveryThirtyBasePeriods)
{
    module.init(&agent);
    const auto events = center.events();
    ASSERT_EQ(1U, events.size());
    EXPECT_EQ(PROTOCOLS__DISPATCHING__CONTENT__TYPE__SELF_MONITORING_SET,
              static_cast<int>(events[0].contentType));
    const auto& options = events[0].options;
    EXPECT_EQ("agent::module::SelfMonitoringModule", options.name);
    // At a base period of ten seconds this makes one set every 300 s, the spacing that several
    // tests below use.
    EXPECT_EQ(30, options.periodFactor);
    EXPECT_FALSE(options.toHostAgent);
    EXPECT_FALSE(options.managed);
    EXPECT_TRUE(options.toAllServers);
    EXPECT_TRUE(options.runWhenInactive);
    EXPECT_FALSE(options.runImmediately);
    EXPECT_FALSE(events[0].sync);
    EXPECT_EQ("agent::module::SelfMonitoringModule", module.getName());

    agentdouble::AgentDouble withoutProtocol;
    // An agent without a protocol is refused at init with an assertion error.
    withoutProtocol.protocol = false;
    SelfMonitoringModule other;
    EXPECT_THROW(other.init(&withoutProtocol), util::AssertionErrorException);
}

TEST_F(SelfMonitoringModuleTest, ValuesAndCountersMapToTheirStatsFieldsInTheTimeframe)
{
    for (const std::int32_t ccsid : {1209, 367}) {
        SCOPED_TRACE(ccsid);
        agent.ccsid = ccsid;
        // The previous pass left the clock at OS_START + 360 s. It goes back before the new module
        // is made, because the first timeframe is measured from there.
        clock.set(OS_START);
        SelfMonitoringModule fresh;
        fresh.registerProvider(1, [](util::ISelfMonitoringDataSink& sink) {
            sink.setValue("value", 1.0);
            sink.setValue("value", 3.5); // replaces the first write
            // Minimum 1, maximum 5 and sum 10 come first and the count of 3 comes last. The 4 is
            // in none of the four fields compared below.
            sink.setCounter("counter", util::SelfMonitoringCounter{1, 5, 10, 4, 3});
            // The explicit length of 8 keeps the zero byte and the tail inside the view. A plain
            // literal would end at "cut" and test nothing.
            sink.setValue(std::string_view("cut\0tail", 8), 7.0);
        });
        fresh.init(&agent);
        // 300 s of the agent's clock have passed when cluster time reads CLUSTER + 1 s.
        auto set = runAt(300'000, 1'000);
        ASSERT_NE(nullptr, set);
        EXPECT_FALSE(set->has_contenttype);
        EXPECT_TRUE(set->has_timeframestart);
        EXPECT_TRUE(set->has_timeframeend);
        EXPECT_EQ(CLUSTER / MS + 1'000, set->timeframeend);
        // The start lies 299 s before CLUSTER: the end is CLUSTER + 1 s and the agent's clock
        // measured 300 s.
        EXPECT_EQ(CLUSTER / MS + 1'000 - 300'000, set->timeframestart);
        auto entries = byKey(*set);
        ASSERT_EQ(3U, entries.size());
        const Stats* value = entries.at("value")->value;
        ASSERT_NE(nullptr, value);
        EXPECT_TRUE(value->has_sum);
        EXPECT_DOUBLE_EQ(3.5, value->sum);
        // A plain value fills the sum alone, so a receiver can tell it from a counter by the
        // absent fields.
        EXPECT_FALSE(value->has_min || value->has_max || value->has_count);
        const Stats* counter = entries.at("counter")->value;
        ASSERT_NE(nullptr, counter);
        EXPECT_TRUE(counter->has_min && counter->has_max && counter->has_sum && counter->has_count);
        EXPECT_DOUBLE_EQ(1, counter->min);
        EXPECT_DOUBLE_EQ(5, counter->max);
        EXPECT_DOUBLE_EQ(10, counter->sum);
        EXPECT_EQ(3U, counter->count);
        EXPECT_EQ(1U, entries.count("cut")) << "a key ends at its first zero byte";
        for (const auto& [key, entry] : entries) {
            EXPECT_EQ(nullptr, entry->aggregationkey);
            // 1209 is left out of the key, while another character set such as 367 is written
            // explicitly.
            EXPECT_EQ(ccsid != 1209, entry->key->has_ccsid) << key;
            if (entry->key->has_ccsid) {
                EXPECT_EQ(ccsid, entry->key->ccsid);
            }
        }

        // The next timeframe starts where this one ended, measured on the agent's clock.
        auto next = runAt(360'000, 50'000);
        ASSERT_NE(nullptr, next);
        EXPECT_EQ(CLUSTER / MS + 50'000, next->timeframeend);
        EXPECT_EQ(CLUSTER / MS + 50'000 - 60'000, next->timeframestart);
    }
}

TEST_F(SelfMonitoringModuleTest, ProvidersAreReplacedByKeyAndAnEmptyCollectionStillSends)
{
    module.init(&agent);
    auto empty = runAt(10'000, 10'000);
    ASSERT_NE(nullptr, empty);
    EXPECT_EQ(0U, empty->n_entries) << "no provider: the timeframe alone";
    EXPECT_TRUE(empty->has_timeframestart);

    module.registerProvider(7, [](util::ISelfMonitoringDataSink& sink) { sink.setValue("a", 1); });
    // The same key again replaces the first provider, so "a" must not appear any more.
    module.registerProvider(7, [](util::ISelfMonitoringDataSink& sink) { sink.setValue("b", 2); });
    // Removing a key that was never registered has no effect on the others.
    module.unregisterProvider(99);
    auto replaced = runAt(20'000, 20'000);
    ASSERT_NE(nullptr, replaced);
    auto entries = byKey(*replaced);
    EXPECT_EQ(1U, entries.size());
    EXPECT_EQ(1U, entries.count("b"));

    module.unregisterProvider(7);
    auto none = runAt(30'000, 30'000);
    ASSERT_NE(nullptr, none);
    EXPECT_EQ(0U, none->n_entries);
}

TEST_F(SelfMonitoringModuleTest, NothingGoesBeforeClusterTimeAndTheFirstSetCoversTheWait)
{
    // A cluster clock that has a value but is not yet available. The agent must point to it before
    // init.
    testsupport::ManualSynchronizedClock pending{CLUSTER + 2'000 * MS, false};
    agent.clockProvider = &pending;
    module.registerProvider(1, [](util::ISelfMonitoringDataSink& sink) { sink.setValue("v", 1); });
    module.init(&agent);
    clock.set(OS_START + 300'000 * MS);
    EXPECT_EQ(nullptr, center.run(0, allocator));
    clock.set(OS_START + 600'000 * MS);
    EXPECT_EQ(nullptr, center.run(0, allocator));
    pending.makeAvailable();
    clock.set(OS_START + 900'000 * MS);
    auto first = testsupport::roundTrip<Set>(center.run(0, allocator), allocator);
    ASSERT_NE(nullptr, first);
    // The two runs without a message did not move the start of the frame, so it reaches back the
    // full 900 s to init.
    EXPECT_EQ(CLUSTER / MS + 2'000 - 900'000, first->timeframestart);

    module.shutdown(&agent);
    clock.set(OS_START + 1'200'000 * MS);
    EXPECT_EQ(nullptr, center.run(0, allocator)) << "shut down: the task stays but sends nothing";
}

TEST_F(SelfMonitoringModuleTest, AThrowingProviderLosesOnlyItsOwnPartAndIsLoggedThrottled)
{
    module.registerProvider(1, [](util::ISelfMonitoringDataSink& sink) {
        sink.setValue("before", 1);
        // Thrown after a write, so the test can tell a lost provider from one that merely stopped
        // early.
        throw std::runtime_error("boom");
    });
    module.registerProvider(2, [](util::ISelfMonitoringDataSink& sink) {
        sink.setCounter("after", util::SelfMonitoringCounter{0, 0, 0, 0, 0});
    });
    module.init(&agent);
    for (int i = 1; i <= 3; ++i) {
        auto set = runAt(i * 300'000, i * 300'000);
        ASSERT_NE(nullptr, set);
        auto entries = byKey(*set);
        EXPECT_EQ(1U, entries.count("before")) << "written before the throw: kept";
        EXPECT_EQ(1U, entries.count("after")) << "the next provider still ran";
    }
    EXPECT_EQ(1U, failureLines()) << "once per 10 minutes outside debugging";

    runtime.setBoolean("debugPrintSelfMonitoringNative", true, util::RuntimeConfig::PRIORITY_OPTION,
                       false);
    // Two runs one millisecond apart add a line each, bringing the total from 1 to 3.
    runAt(1'000'000, 1'000'000);
    runAt(1'000'001, 1'000'001);
    EXPECT_EQ(3U, failureLines()) << "every collection while debugging";
    EXPECT_TRUE(log.contains("before (double): 1", util::Log::LEVEL_DEBUG));
    // With a count of zero the average is printed as 0 and is not computed as a division by zero.
    EXPECT_TRUE(log.contains("after (counter): { min=0 max=0 sum=0 cnt=0 avg=0 last=0 }",
                             util::Log::LEVEL_DEBUG));
}

TEST_F(SelfMonitoringModuleTest, AnEntryWithoutMemoryIsLeftOutAndASetWithoutMemoryWaits)
{
    const std::string huge(20'000, 'k');
    // The provider holds huge by reference, so it may run only while this test body is active.
    module.registerProvider(1, [&huge](util::ISelfMonitoringDataSink& sink) {
        for (int i = 0; i < 12; ++i) {
            sink.setValue("small" + std::to_string(i), i);
        }
        sink.setValue(huge, 1);
    });
    module.init(&agent);
    {
        // 8 KiB hold the twelve small entries but not a key of 20,000 bytes.
        MessageAllocator small(8 * 1024);
        clock.set(OS_START + 300'000 * MS);
        auto set = testsupport::roundTrip<Set>(center.run(0, small), small);
        ASSERT_NE(nullptr, set);
        EXPECT_EQ(12U, set->n_entries) << "only the entry that did not fit is missing";
        EXPECT_EQ(0U, byKey(*set).count(huge));
        // The set is still in use here, yet the allocator is empty, because roundTrip returned a
        // copy on the heap.
        EXPECT_EQ(0U, small.getAllocatedSize());
    }
    {
        // 16 bytes are too few even for the set itself. That failure leaves the task as an
        // exception, unlike a single entry that does not fit.
        MessageAllocator none(16);
        clock.set(OS_START + 600'000 * MS);
        EXPECT_THROW(center.run(0, none), agent::communication::OutOfMessageBuffersException);
    }
    // The set that could not be made leaves its timeframe to the next one.
    auto next = runAt(900'000, 0);
    ASSERT_NE(nullptr, next);
    // The last set that was made ended at 300 s, so this one covers 900 s - 300 s = 600 s. The
    // failed run at 600 s did not advance the start.
    EXPECT_EQ(CLUSTER / MS - 600'000, next->timeframestart);
}

TEST_F(SelfMonitoringModuleTest, WithoutATimeProviderNothingIsSentAndThatIsLoggedOnce)
{
    agent.timeProvider = nullptr;
    module.init(&agent);
    EXPECT_EQ(nullptr, center.run(0, allocator));
    EXPECT_EQ(nullptr, center.run(0, allocator));
    EXPECT_EQ(1U, log.containing("no time provider").size());
}

TEST_F(SelfMonitoringModuleTest, ProvidersComeAndGoWhileTheTaskCollects)
{
    module.init(&agent);
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    std::thread churn([&] {
        for (std::uint64_t i = 0; !stop.load(); ++i) {
            // Step i registers key i % 4 and removes the one registered two steps earlier. Step 2,
            // for example, adds key 2 and drops key 0, so the set of providers keeps changing
            // while collections run.
            module.registerProvider(i % 4, [&calls](util::ISelfMonitoringDataSink& sink) {
                calls.fetch_add(1);
                sink.setValue("x", 1);
            });
            module.unregisterProvider((i + 2) % 4);
        }
    });
    std::thread shutter([&] {
        // The delay lets shutdown fall among the collections if they are still running by then.
        // Both outcomes are valid, so the loop below accepts a message as well as null.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        module.shutdown(&agent);
    });
    for (int i = 0; i < 200; ++i) {
        // A separate allocator for each run shows a leak in the very collection that caused it.
        MessageAllocator own(1 << 16);
        ProtobufCMessage* message = center.run(0, own);
        if (message != nullptr) {
            MessageAllocator::freeMessage(message, own);
        }
        // EXPECT and not ASSERT: an early return would destroy threads that are still joinable,
        // and that ends the process.
        EXPECT_EQ(0U, own.getAllocatedSize());
    }
    stop.store(true);
    // churn has to be finished before the keys are removed, or it could register one of them
    // again.
    churn.join();
    shutter.join();
    module.unregisterProvider(0);
    module.unregisterProvider(1);
    module.unregisterProvider(2);
    module.unregisterProvider(3);
    const int before = calls.load();
    SelfMonitoringDataSink sink;
    // collect() is called directly because the task sends nothing after shutdown. With all four
    // keys removed, the call counter must stand still.
    module.collect(sink, nullptr);
    EXPECT_EQ(before, calls.load()) << "no provider runs after it was unregistered";
}

} // namespace selfmonitoringmoduletest
