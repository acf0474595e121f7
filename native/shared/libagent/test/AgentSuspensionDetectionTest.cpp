/*
 * Checks the module that notices when the agent was stopped for a while, by comparing the time
 * between two periodic runs with the configured interval. Rig joins the module to doubles for the
 * agent, the periodic message center and the clocks; a test sets the boot clock and then runs the
 * registered event by hand. A run at least 20 seconds overdue calls the listeners, logs a warning
 * and, if cluster time is known, returns an event for the server. The tests also cover failed
 * allocations, throwing listeners, shutdown and missing preconditions.
 */
#include <agent/Configuration.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/module/AgentSuspensionDetectionModule.h>
#include <util/AssertionErrorException.h>
#include <util/IllegalStateException.h>
#include <util/RuntimeConfig.h>

#include <AgentDouble.h>
#include <AgentLogTestSupport.h>
#include <AgentTestSupport.h>
#include <LogTestSupport.h>
#include <ManualSynchronizedClock.h>
#include <ProtobufRoundTrip.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace suspensiontest {

using agent::module::AgentSuspensionDetectionModule;
using Event = Protocols__Messages__Events__AgentSuspensionEvent;
using logtest::RecordingLog;
using util::Log;

constexpr std::int64_t SECOND_NANOS = 1'000'000'000;
// Boot time measures the gap between runs, while this cluster time stamps the event. It is a whole
// number of milliseconds, so dividing by 1'000'000 in the checks loses nothing.
constexpr std::int64_t CLUSTER_NOW_NANOS = 1'700'000'000'000 * 1'000'000;

/// An agent with a periodic centre, a configuration (interval 10 s), a cluster clock and a
/// boot clock that the test sets.
struct Rig {
    // The agent double receives pointers to the rig's own members and the clock callback captures
    // this, so a rig has to stay where it was built. Its atomic member already rules out copying
    // and moving.
    explicit Rig(bool clusterTime, std::size_t allocatorBytes = 1 << 12) : allocator(allocatorBytes)
    {
        agent.log = &log;
        agent.center = &center;
        agent.configuration = &configuration;
        agent.clockProvider = &cluster;
        cluster.set(CLUSTER_NOW_NANOS);
        // The time is set in both cases; without this call the clock has a value but does not
        // offer it, as before a server has answered.
        if (clusterTime) {
            cluster.makeAvailable();
        }
        module =
            std::make_unique<AgentSuspensionDetectionModule>([this] { return bootNanos.load(); });
    }

    /// One run of the registered periodic event at the boot time in seconds.
    Event* runAt(std::int64_t seconds) { return runAtMs(seconds * 1000); }
    // Sets the boot clock first, because the handler reads it during the run. Returns null when
    // the run has nothing to send; otherwise the event lives in the rig's allocator. The cast
    // works because base is the first member of the generated struct.
    Event* runAtMs(std::int64_t milliseconds)
    {
        bootNanos.store(milliseconds * 1'000'000);
        return reinterpret_cast<Event*>(center.run(0, allocator));
    }

    RecordingLog log{Log::LEVEL_FINEST};
    agentdouble::PeriodicMessageCenterDouble center;
    agentdouble::AgentDouble agent;
    std::shared_ptr<agent::Configuration> configurationHolder =
        agenttestsupport::makeBareConfiguration(std::make_shared<logtest::KeepingAgentLog>());
    agent::Configuration& configuration = *configurationHolder;
    testsupport::ManualSynchronizedClock cluster;
    agent::communication::MessageAllocator allocator;
    std::atomic<std::int64_t> bootNanos{0};
    // Declared last and so destroyed first, while the agent, the log and the clocks it uses still
    // exist.
    std::unique_ptr<AgentSuspensionDetectionModule> module;
};

TEST(SuspensionDetectionTest, ARunTwentySecondsOverdueIsASuspension)
{
    // Overdue means the gap less the interval. From 100 s to 135 s is 35 s, so 25 s overdue; 130
    // gives exactly 20 s and counts, 129 gives 19 s and does not. A clock that went back, from 100
    // to 90, is no suspension either.
    struct Case {
        std::int64_t first;
        std::int64_t second;
        bool clusterTime;
        std::int64_t overdueMs; // 0: no detection
        const char* warning;
    };
    // The interval is 10 s.
    for (const Case& c :
         {Case{100, 135, true, 25000,
               "Potential suspension detected. It is now 25 seconds later than we expected - "
               "sending message to server."},
          Case{100, 129, true, 0, nullptr}, Case{100, 130, true, 20000, "It is now 20 seconds"},
          Case{100, 135, false, 25000,
               "Potential suspension detected. It is now 25 seconds later than we expected - "
               "not sending message to server."},
          Case{100, 90, true, 0, nullptr}}) {
        SCOPED_TRACE(testing::Message()
                     << c.first << " s then " << c.second << " s, cluster time " << c.clusterTime);
        Rig rig(c.clusterTime);
        rig.module->init(&rig.agent);
        ASSERT_EQ(rig.center.events().size(), 1u);
        EXPECT_EQ(rig.center.events()[0].contentType,
                  PROTOCOLS__DISPATCHING__CONTENT__TYPE__AGENT_SUSPENSION);
        std::vector<std::int64_t> heard;
        rig.module->addSuspensionListener(&heard, [&](std::int64_t ms) { heard.push_back(ms); });
        EXPECT_EQ(rig.runAt(c.first), nullptr) << "the first run only records the time";
        Event* event = rig.runAt(c.second);
        if (c.overdueMs == 0) {
            EXPECT_EQ(event, nullptr);
            EXPECT_TRUE(heard.empty());
            EXPECT_TRUE(rig.log.containing("Potential suspension").empty());
            continue;
        }
        // Listeners hear of the suspension with or without cluster time; only the event depends on
        // it.
        EXPECT_EQ(heard, std::vector<std::int64_t>{c.overdueMs});
        ASSERT_EQ(rig.log.containing(c.warning).size(), 1u);
        EXPECT_TRUE(rig.log.contains(rig.log.containing(c.warning)[0], Log::LEVEL_WARNING));
        // The event needs a cluster timestamp, so without one the run ends with the warning.
        if (!c.clusterTime) {
            EXPECT_EQ(event, nullptr);
            continue;
        }
        ASSERT_NE(event, nullptr);
        EXPECT_EQ(event->timestamp, CLUSTER_NOW_NANOS / 1'000'000);
        EXPECT_TRUE(event->has_duration);
        EXPECT_EQ(event->duration, c.overdueMs);
        EXPECT_FALSE(event->has_contenttype) << "the content type keeps its default";
        // The test stands in for the sender here and has to return the event to the allocator it
        // came from.
        agent::communication::MessageAllocator::freeMessage(&event->base, rig.allocator);
    }
}

TEST(SuspensionDetectionTest, AFailedAllocationDoesNotReportTheSameSuspensionAgain)
{
    // With 8 bytes the allocator refuses the event after the listener has been called, so the run
    // fails halfway.
    Rig rig(true, 8); // too small for the event
    rig.module->init(&rig.agent);
    int heard = 0;
    rig.module->addSuspensionListener(&heard, [&](std::int64_t) { ++heard; });
    EXPECT_EQ(rig.runAt(100), nullptr);
    EXPECT_THROW(rig.runAt(135), agent::communication::OutOfMessageBuffersException);
    EXPECT_EQ(heard, 1);
    // The next run on time measures from the failed run, not from the one before it.
    EXPECT_EQ(rig.runAt(145), nullptr);
    EXPECT_EQ(heard, 1);
    EXPECT_EQ(rig.log.containing("Potential suspension").size(), 1u);
}

TEST(SuspensionDetectionTest, ListenersRunInKeyOrderAndTheFirstOfAKeyStays)
{
    Rig rig(false);
    rig.module->init(&rig.agent);
    // Only the addresses matter as keys. Elements of one array have a defined order, so &keys[0]
    // sorts before &keys[1] although it is registered later.
    int keys[2] = {};
    std::vector<int> calls;
    rig.module->addSuspensionListener(&keys[1], [&](std::int64_t) { calls.push_back(1); });
    rig.module->addSuspensionListener(&keys[0], [&](std::int64_t) { calls.push_back(0); });
    // The key is already taken, so this listener is dropped and 9 does not appear among the calls.
    rig.module->addSuspensionListener(&keys[1], [&](std::int64_t) { calls.push_back(9); });
    rig.runAt(100);
    rig.runAt(200);
    EXPECT_EQ(calls, (std::vector<int>{0, 1}));
}

TEST(SuspensionDetectionTest, AfterShutdownTheHandlerProducesNothing)
{
    Rig rig(true);
    rig.module->init(&rig.agent);
    int heard = 0;
    rig.module->addSuspensionListener(&heard, [&](std::int64_t) { ++heard; });
    EXPECT_EQ(rig.runAt(100), nullptr);
    // The run at 200 s would be 90 s overdue, so silence afterwards comes from the shutdown and
    // not from the timing.
    rig.module->shutdown(&rig.agent);
    EXPECT_EQ(rig.runAt(200), nullptr);
    EXPECT_EQ(heard, 0);
}

TEST(SuspensionDetectionTest, TheModuleNeedsTheProtocolAnAgentAndAnInterval)
{
    {
        Rig rig(true);
        rig.agent.protocol = false;
        // The protocol is checked before the registration, so a failed init leaves no event
        // behind.
        EXPECT_THROW(rig.module->init(&rig.agent), util::AssertionErrorException);
        EXPECT_TRUE(rig.center.events().empty());
    }
    {
        Rig rig(true);
        agent::communication::MessageAllocator allocator(1 << 10);
        // Without init the module has no agent, and the handler refuses to run.
        EXPECT_THROW(rig.module->handler(allocator), util::IllegalStateException);
    }
    {
        Rig rig(true);
        rig.configuration.periodicTaskIntervalMs = std::chrono::milliseconds(0);
        // An interval of zero passes init and is rejected at the first run, before there is any
        // gap to measure.
        rig.module->init(&rig.agent);
        EXPECT_THROW(rig.runAt(100), util::IllegalStateException);
    }
}

TEST(SuspensionDetectionTest, RegisteredAsAnEventTaskOfOneTickThatAlsoRunsWhileInactive)
{
    Rig rig(true);
    rig.module->init(&rig.agent);
    const auto events = rig.center.events();
    ASSERT_EQ(events.size(), 1u);
    const agentdouble::PeriodicMessageCenterDouble::Event& event = events[0];
    EXPECT_FALSE(event.sync);
    EXPECT_EQ(event.contentType, PROTOCOLS__DISPATCHING__CONTENT__TYPE__AGENT_SUSPENSION);
    EXPECT_EQ(event.options.name, "protocols.messages.events.AgentSuspensionEvent");
    EXPECT_EQ(event.options.periodFactor, 1);
    // An inactive agent still runs the task, but a deactivated one does not, as the last check
    // shows.
    EXPECT_TRUE(event.options.runWhenInactive);
    EXPECT_FALSE(event.options.managed);
    EXPECT_FALSE(event.options.toHostAgent);
    EXPECT_FALSE(event.options.toAllServers);
    EXPECT_FALSE(event.options.runWhenDeactivated);
}

TEST(SuspensionDetectionTest, TheThresholdCountsToTheMillisecondAndTheEventDecodes)
{
    struct Case {
        std::int64_t lateMs;
        bool detected;
        const char* seconds;
    };
    // The interval is 10 s; the warning truncates to whole seconds, the event keeps them.
    for (const Case& c : {Case{19999, false, nullptr}, Case{20000, true, "It is now 20 seconds"},
                          Case{20999, true, "It is now 20 seconds"}}) {
        SCOPED_TRACE(c.lateMs);
        Rig rig(true);
        rig.module->init(&rig.agent);
        std::vector<std::int64_t> heard;
        rig.module->addSuspensionListener(&heard, [&](std::int64_t ms) { heard.push_back(ms); });
        EXPECT_EQ(rig.runAtMs(100'000), nullptr);
        // Adding the 10'000 ms interval makes lateMs exactly the overdue part: 19999 stays one
        // millisecond below the threshold, 20000 reaches it.
        Event* event = rig.runAtMs(100'000 + 10'000 + c.lateMs);
        if (!c.detected) {
            EXPECT_EQ(event, nullptr);
            EXPECT_TRUE(heard.empty());
            continue;
        }
        // The listener gets the full 20999 ms, although the warning for that case says 20 seconds.
        EXPECT_EQ(heard, std::vector<std::int64_t>{c.lateMs});
        EXPECT_EQ(rig.log.containing(c.seconds).size(), 1u);
        // What the server reads: no content type on the wire (it keeps its default), both
        // numbers present.
        ASSERT_NE(event, nullptr);
        const auto decoded = testsupport::roundTrip<Event>(&event->base, rig.allocator);
        ASSERT_NE(decoded, nullptr);
        EXPECT_FALSE(decoded->has_contenttype);
        // The field is absent from the bytes, yet reads as the suspension type, because decoding
        // fills in the default from the message definition.
        EXPECT_EQ(decoded->contenttype, PROTOCOLS__DISPATCHING__CONTENT__TYPE__AGENT_SUSPENSION);
        EXPECT_EQ(decoded->timestamp, CLUSTER_NOW_NANOS / 1'000'000);
        EXPECT_TRUE(decoded->has_duration);
        EXPECT_EQ(decoded->duration, c.lateMs);
    }
}

TEST(SuspensionDetectionTest, AThrowingListenerLeavesTheRunAndReleasesTheLock)
{
    Rig rig(false);
    rig.module->init(&rig.agent);
    int calls = 0;
    rig.module->addSuspensionListener(&calls, [&](std::int64_t) {
        // Fails on the first late run only, so the later one can show that the module still works.
        if (++calls == 1) {
            throw std::runtime_error("listener failed");
        }
    });
    EXPECT_EQ(rig.runAt(100), nullptr);
    EXPECT_THROW(rig.runAt(200), std::runtime_error);
    // Listeners are called before the warning is written, so the exception leaves no line in the
    // log.
    EXPECT_TRUE(rig.log.containing("Potential suspension").empty()) << "the run was left";
    // The lock is free again: registration and the next late run go through.
    int other = 0;
    // If the throw had left the lock held, this registration could not go through.
    rig.module->addSuspensionListener(&other, [&](std::int64_t) { ++other; });
    EXPECT_EQ(rig.runAt(300), nullptr);
    // The first listener stays registered after its exception and is called again, while the new
    // one has seen just the last run.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(other, 1);
}

} // namespace suspensiontest
