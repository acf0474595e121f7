/*
 * Tests how the agent's periodic work is paced, sent and stopped. The PeriodicTaskState tests
 * count calls to shouldSkip, failure and success directly, with no timer running. The
 * DispatcherCenterTest cases run a DispatcherPeriodicMessageCenter on real timers with a 50 ms
 * period; its callbacks build messages and hand them to a RecordingDispatcher, whose record the
 * test thread reads under a mutex. Tests steer a running centre through atomics for the agent
 * state and the dispatcher's answers. A send is recorded before its outcome goes back to the
 * centre, so several tests wait for one more send than they need or shut the centre down before
 * checking.
 */
#include <agent/communication/DispatcherPeriodicMessageCenter.h>
#include <agent/communication/PeriodicTaskState.h>
#include <agent/communication/DispatchableUniqueMessage.h>
#include <agent/communication/Message.h>
#include <agent/communication/MessageAllocator.h>
#include <communication/detail/HttpTransportException.h>
#include <util/AprInitializer.h>
#include <util/Condition.h>
#include <util/IRuntime.h>
#include <util/MonotonicClockProvider.h>
#include <util/RuntimeConfig.h>
#include <util/consumption/Handler.h>
#include <util/timer/Timer.h>

#include <AgentLogTestSupport.h>
#include <NullDispatcher.h>
#include <WaitUntil.h>

#include <protocols/dispatching/Message.pb-c.h>
#include <protocols/messages/shared/AutosensorStatistics.pb-c.h>
#include <protocols/messages/shared/HeartbeatMessage.pb-c.h>
#include <protocols/messages/shared/PathStatistics.pb-c.h>
#include <protocols/dispatching/String.pb-c.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace periodiccentertest {

using agent::communication::DispatcherPeriodicMessageCenter;
using agent::communication::MessageAllocator;
using agent::communication::PeriodicMessageCenter;
using agent::communication::PeriodicTaskState;

// Registrations in these tests use this one type, so the identification that goes ahead of a host
// agent message can be told apart in the record.
constexpr auto PING = PROTOCOLS__DISPATCHING__CONTENT__TYPE__PING;
constexpr auto IDENTIFICATION = PROTOCOLS__DISPATCHING__CONTENT__TYPE__IDENTIFICATION;

// The caller's contract is to ask shouldSkip first and to report failure or success only after a
// real attempt. Below 30 failures no attempt is held back.
TEST(PeriodicTaskStateTest, AfterThirtyFailuresTheTaskRunsOnlyEverySeventhPeriod)
{
    logtest::KeepingAgentLog log;
    PeriodicTaskState state("t", &log, 10000, {});
    for (int i = 0; i < 30; ++i) {
        ASSERT_FALSE(state.shouldSkip());
        state.failure("boom");
    }
    // One attempt, six skips (each counted as a failure), then the next attempt.
    EXPECT_FALSE(state.shouldSkip());
    state.failure("boom");
    for (int i = 0; i < 6; ++i) {
        EXPECT_TRUE(state.shouldSkip()) << i;
    }
    // 30 failures, 1 failed attempt and 6 skips make 37, although failure was called only 31
    // times: shouldSkip adds to the count itself when it returns true.
    EXPECT_EQ(37U, state.getFailures());
    EXPECT_FALSE(state.shouldSkip());
    // One success clears the count, so the next call is not held back by the earlier failures.
    state.success();
    EXPECT_EQ(0U, state.getFailures());
    EXPECT_FALSE(state.shouldSkip());
}

TEST(PeriodicTaskStateTest, SkipPeriodsGrowWithTheFailuresUpToThirty)
{
    struct Case {
        int failures;
        int skipped;
    };
    // The expected skips fit one fifth of the failures with a ceiling of 30: 60 gives 12 and 150
    // gives 30, while 400 would give 80 but stays at 30. The ceiling keeps a long-broken task from
    // waiting ever longer between attempts.
    for (const Case& c : std::vector<Case>{{30, 6}, {60, 12}, {90, 18}, {150, 30}, {400, 30}}) {
        logtest::KeepingAgentLog log;
        PeriodicTaskState state("t", &log, 10000, {});
        for (int i = 0; i < c.failures; ++i) {
            state.failure("x");
        }
        // After enough failures the first call still allows an attempt, and the skips follow it.
        // Without this call the loop below would get that false at once and count no skips.
        EXPECT_FALSE(state.shouldSkip());
        int skipped = 0;
        while (state.shouldSkip()) {
            ++skipped;
        }
        EXPECT_EQ(c.skipped, skipped) << c.failures;
    }
}

TEST(PeriodicTaskStateTest, FailuresAreLoggedOnceThenAtSixtyAndThreeHundredSixty)
{
    logtest::KeepingAgentLog log;
    // The interval of 10000 ms turns the failure count into the seconds of the log text: 60
    // failures are 600 seconds and 360 are 3600.
    PeriodicTaskState state("task-a", &log, 10000, {});
    // 400 passes both thresholds, 60 and 360, and shows that nothing more is logged between or
    // after them. The first failure alone gives the "Exception handling" line.
    for (int i = 0; i < 400; ++i) {
        state.failure("broken");
    }
    EXPECT_EQ(1U, log.containing("Exception handling periodic task task-a: broken").size());
    const auto warnings = log.containing("Periodic task has been failing for");
    ASSERT_EQ(2U, warnings.size());
    EXPECT_EQ("Periodic task has been failing for 600 seconds: task-a: broken", warnings[0]);
    EXPECT_EQ("Periodic task has been failing for 3600 seconds: task-a: broken", warnings[1]);
    // The level rises with the duration: the line at 600 seconds is a warning, the one at 3600
    // seconds is severe.
    std::vector<int> levels;
    for (const auto& m : log.messages()) {
        if (m.text.find("has been failing") != std::string::npos) {
            levels.push_back(m.level);
        }
    }
    EXPECT_EQ((std::vector<int>{util::Log::LEVEL_WARNING, util::Log::LEVEL_SEVERE}), levels);
    state.success();
    // Only the success that ends a run of failures is logged. This second one has no failures
    // before it and must add no line.
    state.success();
    EXPECT_EQ(1U, log.containing("Successfully handled periodic task task-a").size());
    // A new run of failures is logged from the start again.
    state.failure("again");
    EXPECT_EQ(1U, log.containing("Exception handling periodic task task-a: again").size());
}

// The switch is the runtime configuration's: turned on while the task runs, it takes effect at
// the next run.
TEST(PeriodicTaskStateTest, DebugSwitchLogsEverySkipSuccessAndFailure)
{
    logtest::KeepingAgentLog log;
    util::RuntimeConfig config;
    // The state gets the registered setting rather than a plain bool, which is how the change made
    // further down reaches an object that already exists.
    PeriodicTaskState state("d", &log, 1000, config.registerBoolean("debugPeriodicTasks", false));
    state.failure("quiet");
    state.success();
    EXPECT_EQ(1U, log.containing("Successfully handled periodic task d").size());
    config.setBoolean("debugPeriodicTasks", true, util::RuntimeConfig::PRIORITY_OPTION, false);
    // The result of shouldSkip is ignored because it stays false here: the last round asks at 30
    // failures, gets the allowed attempt, and its failure makes 31. The next call is the first
    // skip and counts as the 32nd, the number in the expected text.
    for (int i = 0; i < 31; ++i) {
        state.shouldSkip();
        state.failure("e");
    }
    EXPECT_TRUE(state.shouldSkip());
    EXPECT_EQ(1U, log.containing("Skipping periodic task d: Was not successful for more than 32 "
                                 "tries")
                      .size());
    // One debug line for each of the 31 failures, plus the ordinary line that the first failure of
    // a run gets anyway. The skip adds none.
    EXPECT_EQ(31U + 1U, log.containing("Exception handling periodic task d: e").size());
    // The 1 in the sum below is the line from before the switch was turned on. This success ends a
    // run of failures and gives an info and a debug line, the next one only a debug line, which
    // makes the 3.
    state.success();
    state.success();
    // The info line after the failures, and one debug line for each success.
    EXPECT_EQ(1U + 3U, log.containing("Successfully handled periodic task d").size());
}

TEST(PeriodicMessageCenterTest, TheNoopCentreDoesNothingAndReportsAGoodHeartbeat)
{
    agent::communication::NoopPeriodicMessageCenter center;
    EXPECT_EQ(10000, center.getPeriodicTaskIntervalMs());
    EXPECT_TRUE(center.lastHeartbeatSucceeded());
    EXPECT_EQ(0, center.getLastRequestRunTime());
    // The loop holds for whatever number of entries the centre returns; an entry with nothing
    // running reads "(none)" rather than being empty.
    for (const std::string& task : center.getRunningTasks()) {
        EXPECT_EQ("(none)", task);
    }
}

/// Records what the centre sends; frees every message it is given.
class RecordingDispatcher final : public testsupport::NullDispatcher {
public:
    // One message as the dispatcher got it. The channel tells which method was called; values that
    // method does not record are 0 or false, such as the content type of "async".
    struct Sent {
        std::string channel;
        int contentType;
        bool sendWhenDeactivated;
        std::int64_t targetId;
        int priority;
    };

    std::optional<agent::communication::BaseMessageContext>
    sendSync0(ProtobufCMessage* message, ContentType contentType,
              const ProtobufCMessageDescriptor*, const SendContext& context,
              ISyncConnection*) override
    {
        // Ownership came with the call, so the message is freed before any way out. If it were
        // freed after the throw below, each failing send would leave memory allocated.
        MessageAllocator::freeMessage(message, allocator);
        // Recorded before the outcome is chosen, so failed and unanswered sends count in waitFor
        // too.
        record({"sync", contentType, context.sendWhenDeactivated, context.target.id,
                context.priority});
        if (failSync) {
            throw std::runtime_error("server gone");
        }
        // An empty optional stands for a server that gave no answer, which the centre treats
        // differently from the exception above.
        if (!answerSync) {
            return std::nullopt;
        }
        Protocols__Dispatching__Message header = PROTOCOLS__DISPATCHING__MESSAGE__INIT;
        return agent::communication::BaseMessageContext(
            &agent::communication::MessageBase::createString(allocator, "a", 1, 1209)->base,
            &allocator, &header);
    }
    void sendAsync(agent::communication::DispatchableUniqueMessage&& message,
                   const SendContext& context, std::uint32_t) override
    {
        // An rvalue reference alone takes nothing over. Moving the message into a local makes it
        // end with this call, so the caller is not left holding it.
        agent::communication::DispatchableUniqueMessage taken(std::move(message));
        record({"async", 0, context.sendWhenDeactivated, context.target.id, context.priority});
    }
    // Takes the heartbeats. Each request is inspected, freed and recorded before a failure is
    // thrown, so a failing heartbeat leaks nothing and can still be waited for.
    SyncMultiResult sendSyncMulti(std::vector<SyncRequest> requests) override
    {
        SyncMultiResult result;
        for (SyncRequest& request : requests) {
            if (request.contentType == PROTOCOLS__DISPATCHING__CONTENT__TYPE__HEARTBEAT) {
                const auto* heartbeat =
                    reinterpret_cast<const Protocols__Messages__Shared__HeartbeatMessage*>(
                        request.message);
                // Must be read before the message is freed below. A heartbeat with both records
                // adds 2, one with neither adds 0.
                statisticsRecords += (heartbeat->pathstatistics != nullptr ? 1 : 0) +
                                     (heartbeat->autosensorstatistics != nullptr ? 1 : 0);
            }
            MessageAllocator::freeMessage(request.message, allocator);
            record({"multi", request.contentType, request.context.sendWhenDeactivated,
                    request.context.target.id, request.context.priority});
        }
        // Only 403 and 404 carry a status to the centre. Any other value but 0, such as the 1 used
        // in a test, becomes a plain exception, as when no server can be reached.
        if (heartbeatStatus.load() == 404 || heartbeatStatus.load() == 403) {
            throw communication::detail::HttpTransportException("http status", heartbeatStatus);
        }
        if (heartbeatStatus.load() != 0) {
            throw std::runtime_error("connection refused");
        }
        return result;
    }
    void setHeartbeatSucceeded(bool succeeded) override { heartbeatOk = succeeded; }
    void sendToOsAgent(ProtobufCMessage* message, ContentType contentType, std::int64_t,
                       std::int32_t) override
    {
        MessageAllocator::freeMessage(message, allocator);
        record({"os", contentType, false, 0, 0});
    }

    void record(Sent sent)
    {
        std::lock_guard lock(mutex);
        sent_.push_back(std::move(sent));
    }
    // Returns a copy, so a test can index and loop over it while the centre goes on sending.
    // Entries are only appended: an index taken earlier keeps its message, and the size before a
    // step is the index of the first message after it.
    std::vector<Sent> sent() const
    {
        std::lock_guard lock(mutex);
        return sent_;
    }
    // The count is the total since the dispatcher was made, not the number of new messages. To
    // wait for new ones, add the size read beforehand.
    bool waitFor(std::size_t count) const
    {
        return testsupport::waitUntil([&] { return sent().size() >= count; }, "messages sent");
    }

    // These switches are atomic because a test changes them while the centre's timers are calling
    // the dispatcher.
    std::atomic<bool> failSync{false};
    /// 0: heartbeats succeed; 403 or 404: an HTTP status; else a connection failure.
    std::atomic<int> heartbeatStatus{0};
    std::atomic<bool> heartbeatOk{false};
    std::atomic<bool> answerSync{true};
    /// Path and autosensor statistics records seen in heartbeats.
    std::atomic<int> statisticsRecords{0};

private:
    // Mutable so that the const readers can lock it.
    mutable std::mutex mutex;
    std::vector<Sent> sent_;
};

// The least runtime the timers need. The log is borrowed and must outlive this object.
class TestRuntime final : public util::IRuntime {
public:
    explicit TestRuntime(util::Log* log) : m_log(log) {}
    util::Log* getLog() override { return m_log; }
    util::RuntimeConfig& getRuntimeConfig() override { return m_config; }

private:
    util::Log* m_log;
    util::RuntimeConfig m_config;
};

/// A centre over real timers with a 50 ms period.
class DispatcherCenterTest : public ::testing::Test {
protected:
    std::unique_ptr<DispatcherPeriodicMessageCenter> makeCenter(bool osAgentChannel = true,
                                                                bool managedTimer = false)
    {
        DispatcherPeriodicMessageCenter::Settings s;
        s.log = &m_log;
        s.dispatcher = &m_dispatcher;
        // Read at each call, not copied, so a test can change the state under a running centre.
        // Like the other lambdas here it captures the fixture, which the centre must therefore not
        // outlive.
        s.agentState = [this] { return m_state.load(); };
        s.periodicTaskIntervalMs = 50;
        s.clock = &m_clock;
        s.usesOsAgentChannel = osAgentChannel;
        s.identificationFactory = [](MessageAllocator& allocator) {
            return &agent::communication::MessageBase::createString(allocator, "id", 2, 1209)
                        ->base;
        };
        // Ten minutes against a period of 50 ms, so this interval does not run out during a test.
        s.switchUrlIntervalMs = 600000;
        s.setRejected = [this](bool rejected) { m_rejected = rejected; };
        s.timerFactory = [this, managedTimer](DispatcherPeriodicMessageCenter::TimerRole role,
                                              const char* name, std::int64_t period)
            -> std::unique_ptr<util::timer::Timer> {
            // Returning null for this role is how a centre without a managed timer is set up; the
            // other roles always get a real one.
            if (role == DispatcherPeriodicMessageCenter::TimerRole::MANAGED_EVENTS &&
                !managedTimer) {
                return nullptr;
            }
            return std::make_unique<util::timer::Timer>(
                m_runtime, m_clock, m_handler, period, true, name, nullptr,
                util::timer::Timer::ScheduleMode::RELATIVE, nullptr, nullptr);
        };
        return std::make_unique<DispatcherPeriodicMessageCenter>(std::move(s));
    }

    // Makes a small message from the allocator passed in. The caller hands it on, and the
    // dispatcher frees it with its own allocator.
    ProtobufCMessage* text(MessageAllocator& allocator)
    {
        return &agent::communication::MessageBase::createString(allocator, "x", 1, 1209)->base;
    }

    // The order of these members matters: each is built after those it uses, the runtime after the
    // log and the handler after the runtime, and destruction goes the other way round.
    util::AprInitializer m_apr;
    logtest::KeepingAgentLog m_log;
    TestRuntime m_runtime{&m_log};
    util::MonotonicClockProvider m_clock;
    std::shared_ptr<util::consumption::Handler> m_handler =
        std::make_shared<util::consumption::Handler>(m_runtime.getRuntimeConfig(), nullptr);
    RecordingDispatcher m_dispatcher;
    std::atomic<std::int32_t> m_state{0};
    std::atomic<bool> m_rejected{false};
};

TEST_F(DispatcherCenterTest, RequestsRunAtTheIntervalAndHandTheirAnswersBack)
{
    auto center = makeCenter();
    std::atomic<int> answers{0};
    std::atomic<int> failures{0};
    PeriodicMessageCenter::RequestOptions options;
    options.name = "config";
    options.highPriority = true;
    options.runImmediately = true;
    center->registerPeriodicRequest(
        PING, [this](MessageAllocator& a) { return text(a); },
        [&](const agent::communication::BaseMessageContext&) { ++answers; }, nullptr, options,
        [&] { ++failures; });
    ASSERT_TRUE(m_dispatcher.waitFor(3));
    // The third send may be recorded while its answer is still on the way, so three sends prove
    // only two answers.
    EXPECT_GE(answers.load(), 2);
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(PROTOCOLS__DISPATCHING__PRIORITY__HIGH, m_dispatcher.sent()[0].priority);
    EXPECT_GT(center->getLastRequestRunTime(), 0);

    // Without an answer the failure function runs, but nothing is logged as failing.
    m_dispatcher.answerSync = false;
    // Read after the switch, so the sends counted from here on get no answer. Two are awaited
    // because the second shows that the first has been fully handled, failure function included.
    const std::size_t n = m_dispatcher.sent().size();
    ASSERT_TRUE(m_dispatcher.waitFor(n + 2));
    EXPECT_GE(failures.load(), 1);
    EXPECT_TRUE(m_log.containing("Exception handling periodic task").empty());

    // A throwing send is a counted failure, and the failure function runs too.
    m_dispatcher.failSync = true;
    ASSERT_TRUE(m_dispatcher.waitFor(m_dispatcher.sent().size() + 2));
    center->shutdown();
    // At least two sends were awaited after the switch, yet one line is expected: only the first
    // failure of a run is logged.
    EXPECT_EQ(1U, m_log.containing("Exception handling periodic task config: server gone").size());
}

TEST_F(DispatcherCenterTest, RequestsAreNotSentWhileTheAgentIsDeactivated)
{
    auto center = makeCenter();
    m_state = 2;
    PeriodicMessageCenter::RequestOptions options;
    options.name = "r";
    options.runImmediately = true;
    std::atomic<int> built{0};
    center->registerPeriodicRequest(
        PING,
        [&](MessageAllocator& a) {
            ++built;
            return text(a);
        },
        {}, nullptr, options, {});
    // Four periods of 50 ms. The factory count stays at 0 too, so the state is checked before a
    // message is built, not just before it is sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(0, built.load());
    EXPECT_TRUE(m_dispatcher.sent().empty());
    // The same registration starts sending without being made again, since the state is looked at
    // on each run.
    m_state = 0;
    EXPECT_TRUE(m_dispatcher.waitFor(1));
}

TEST_F(DispatcherCenterTest, EventsFollowTheirOptionsAndTheAgentState)
{
    struct Case {
        std::int32_t state;
        bool runWhenInactive;
        bool runWhenDeactivated;
        bool runs;
    };
    // State 0 runs events whatever the options, 1 needs runWhenInactive, 2 needs
    // runWhenDeactivated, and 3 runs none even with both set.
    const std::vector<Case> cases{{0, false, false, true},  {1, false, false, false},
                                  {1, true, false, true},   {2, false, false, false},
                                  {2, false, true, true},   {3, true, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.state << c.runWhenInactive << c.runWhenDeactivated);
        m_state = c.state;
        auto center = makeCenter();
        PeriodicMessageCenter::EventOptions options;
        options.name = "e";
        options.runImmediately = true;
        options.toAllServers = true;
        options.runWhenInactive = c.runWhenInactive;
        options.runWhenDeactivated = c.runWhenDeactivated;
        std::atomic<int> after{0};
        options.afterSend = [&] { ++after; };
        // The dispatcher is shared by all cases, and the previous centre is already shut down.
        // This size is therefore the index of the first message sent by the present one.
        const std::size_t before = m_dispatcher.sent().size();
        center->registerPeriodicEvent(PING, [this](MessageAllocator& a) { return text(a); },
                                      options);
        if (c.runs) {
            ASSERT_TRUE(m_dispatcher.waitFor(before + 1));
            const auto sent = m_dispatcher.sent()[before];
            EXPECT_EQ("async", sent.channel);
            // The option toAllServers shows up as target -1.
            EXPECT_EQ(-1, sent.targetId);
            EXPECT_EQ(c.runWhenDeactivated, sent.sendWhenDeactivated);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            EXPECT_EQ(before, m_dispatcher.sent().size());
        }
        // The send is recorded before afterSend is called. Shutting down first lets a run in
        // progress finish, so the count below is final.
        center->shutdown();
        EXPECT_EQ(c.runs, after.load() > 0);
    }
}

// An event's last message is built once at the first shutdown, after its timer has run its
// last tick, and goes the way the event's messages go; not while the agent state stops the
// event, and not when the centre is only destroyed (the dispatcher may be gone by then).
TEST_F(DispatcherCenterTest, ShutdownSendsEachEventsLastMessageOnceAfterItsLastRun)
{
    struct Case {
        const char* name;
        std::int32_t state;
        bool shutdownCalled;
        int lastMessages;
    };
    const std::vector<Case> cases{{"clean shutdown", 0, true, 1},
                                  {"deactivated agent", 2, true, 0},
                                  {"destroyed only", 0, false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto center = makeCenter();
        std::atomic<int> running{0};
        std::atomic<int> runs{0};
        std::atomic<int> built{0};
        std::atomic<bool> overlapped{false};
        PeriodicMessageCenter::EventOptions options;
        options.name = "e";
        options.runImmediately = true;
        options.atShutdown = [&](MessageAllocator& a) -> ProtobufCMessage* {
            // Together with the check in the event's factory this looks both ways: a last message
            // built during a run, and a run that starts after the last message was built.
            overlapped = overlapped || running.load() != 0;
            ++built;
            return text(a);
        };
        center->registerPeriodicEvent(
            PING,
            [&](MessageAllocator&) -> ProtobufCMessage* {
                ++running;
                overlapped = overlapped || built.load() != 0;
                // Makes each run last long enough for an overlap with the shutdown to be noticed.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                ++runs;
                --running;
                // A null message means nothing to send, so the record grows only by the message
                // built at shutdown.
                return nullptr;
            },
            options);
        ASSERT_TRUE(testsupport::waitUntil([&] { return runs.load() >= 2; }, "event runs"));
        // Changed only after two runs: the event has to run first, and it would not in state 2.
        // For the same reason the state goes back to 0 before the next case.
        m_state = c.state;
        const std::size_t before = m_dispatcher.sent().size();
        if (c.shutdownCalled) {
            center->shutdown();
            // The second call must not build or send the last message again.
            center->shutdown();
        }
        center.reset();
        m_state = 0;
        EXPECT_FALSE(overlapped.load());
        EXPECT_EQ(c.lastMessages, built.load());
        const auto sent = m_dispatcher.sent();
        ASSERT_EQ(before + static_cast<std::size_t>(c.lastMessages), sent.size());
        if (c.lastMessages > 0) {
            EXPECT_EQ("async", sent.back().channel);
        }
    }
}

TEST_F(DispatcherCenterTest, HostAgentEventsGoAsIdentificationThenMessage)
{
    auto center = makeCenter();
    PeriodicMessageCenter::EventOptions options;
    options.name = "host";
    options.toHostAgent = true;
    options.runImmediately = true;
    center->registerPeriodicEvent(PING, [this](MessageAllocator& a) { return text(a); }, options);
    ASSERT_TRUE(m_dispatcher.waitFor(2));
    center->shutdown();
    const auto sent = m_dispatcher.sent();
    // Goes through the record in pairs, 0 and 1, then 2 and 3. The bound i + 1 keeps the second
    // index inside the vector.
    for (std::size_t i = 0; i + 1 < sent.size(); i += 2) {
        EXPECT_EQ("os", sent[i].channel);
        EXPECT_EQ(IDENTIFICATION, sent[i].contentType);
        EXPECT_EQ(PING, sent[i + 1].contentType);
    }
}

// The agent's own upkeep runs whatever the agent's state, sends nothing, keeps its turns after
// a run that threw, and runs no more once the centre is shut down.
TEST_F(DispatcherCenterTest, PeriodicTasksRunInEveryAgentStateAndOutliveAFailedRun)
{
    for (const std::int32_t state : {0, 1, 2, 3}) {
        SCOPED_TRACE(state);
        m_state = state;
        auto center = makeCenter();
        std::atomic<int> runs{0};
        PeriodicMessageCenter::TaskOptions options;
        options.name = "upkeep";
        center->addPeriodicTask(
            [&] {
                if (++runs == 1) {
                    throw std::runtime_error("first run fails");
                }
            },
            options);
        // The run that throws is counted as well, so three runs mean two good ones after the
        // failure.
        ASSERT_TRUE(testsupport::waitUntil([&] { return runs.load() >= 3; }, "three runs"));
        center->shutdown();
        const int atShutdown = runs.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        EXPECT_EQ(atShutdown, runs.load());
    }
    EXPECT_TRUE(m_dispatcher.sent().empty());
    // One line for each of the four states, as only the first run of each centre throws.
    EXPECT_EQ(4U, m_log.containing("[Task upkeep] failed: first run fails").size());
}

TEST_F(DispatcherCenterTest, WithoutTheOsAgentChannelHostEventsAreDroppedAndLoggedOncePerProcess)
{
    // The line is logged once per process, so an earlier test could have used it up. Clearing that
    // memory makes the result independent of the test order.
    DispatcherPeriodicMessageCenter::forgetStandaloneLineForTesting();
    for (int round = 0; round < 2; ++round) {
        auto center = makeCenter(false);
        PeriodicMessageCenter::EventOptions options;
        options.name = "standalone";
        options.toHostAgent = true;
        options.runImmediately = true;
        std::atomic<int> built{0};
        center->registerPeriodicEvent(
            PING,
            [&](MessageAllocator& a) {
                ++built;
                return text(a);
            },
            options);
        // Messages are still built in this mode and dropped afterwards, which is why the test
        // waits for builds and not for sends.
        EXPECT_TRUE(testsupport::waitUntil([&] { return built.load() >= 2; }, "two builds"));
        center->shutdown();
    }
    EXPECT_TRUE(m_dispatcher.sent().empty());
    EXPECT_EQ(1U, m_log.containing("[Task standalone] Agent is in standalone mode - discarding "
                                   "message (Content Type: ")
                      .size());
    // Dropped messages must be freed by the centre, since no dispatcher method ever receives them.
    EXPECT_EQ(0U, m_dispatcher.getMessageAllocator().getAllocatedSize());
}

TEST_F(DispatcherCenterTest, ManagedRegistrationsWithoutTheirTimerAreDropped)
{
    auto center = makeCenter(true, false);
    PeriodicMessageCenter::EventOptions options;
    options.name = "managed";
    options.managed = true;
    options.runImmediately = true;
    center->registerPeriodicEvent(PING, [this](MessageAllocator& a) { return text(a); }, options);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_TRUE(m_dispatcher.sent().empty());
    const auto running = center->getRunningTasks();
    EXPECT_EQ("(none)", running[4]);
}

// Counts heartbeats apart from other traffic; each comparison adds 0 or 1.
std::size_t heartbeats(const RecordingDispatcher& dispatcher)
{
    std::size_t n = 0;
    for (const auto& sent : dispatcher.sent()) {
        n += sent.channel == "multi" && sent.contentType == PROTOCOLS__DISPATCHING__CONTENT__TYPE__HEARTBEAT;
    }
    return n;
}

bool waitForHeartbeats(const RecordingDispatcher& dispatcher, std::size_t n)
{
    return testsupport::waitUntil([&] { return heartbeats(dispatcher) >= n; }, "heartbeats");
}

TEST_F(DispatcherCenterTest, HeartbeatsGoAtTheIntervalAsLowPriorityMultiRequests)
{
    auto center = makeCenter();
    // Before the first heartbeat the centre reports no success, unlike the noop centre.
    EXPECT_FALSE(center->lastHeartbeatSucceeded());
    center->start();
    // With a third heartbeat recorded, the result of an earlier one has already been stored, so
    // the success flags below can be relied on.
    ASSERT_TRUE(waitForHeartbeats(m_dispatcher, 3));
    EXPECT_TRUE(center->lastHeartbeatSucceeded());
    EXPECT_TRUE(m_dispatcher.heartbeatOk.load());
    const auto first = m_dispatcher.sent()[0];
    EXPECT_EQ(PROTOCOLS__DISPATCHING__PRIORITY__LOW, first.priority);
    EXPECT_EQ(-1, first.targetId);
    center->shutdown();
    const std::size_t after = heartbeats(m_dispatcher);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(after, heartbeats(m_dispatcher));
}

TEST_F(DispatcherCenterTest, AFailedHeartbeatAsksForAnotherServerUnlessDeactivated)
{
    struct Case {
        int status;
        std::int32_t state;
        bool rejected;
        bool reconnect;
    };
    // Each failure counts as a reason to reconnect, but only 403 marks the agent as rejected. In
    // state 2 the 403 is still reported as rejected while no reconnect is asked for. The rejected
    // flag is not reset between cases, so those expecting false come first.
    const std::vector<Case> cases{{1, 0, false, true},
                                  {404, 0, false, true},
                                  {403, 0, true, true},
                                  {403, 2, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.status << " state " << c.state);
        // Log and dispatcher keep their contents from case to case, so both are compared with
        // their sizes before the centre was made.
        const std::size_t lines =
            m_log.containing("Heartbeat failed: requesting reconnect...").size();
        m_dispatcher.heartbeatStatus = c.status;
        m_state = c.state;
        const std::size_t before = heartbeats(m_dispatcher);
        auto center = makeCenter();
        center->start();
        ASSERT_TRUE(waitForHeartbeats(m_dispatcher, before + 1));
        // The heartbeat is recorded before the dispatcher throws. This pause gives the centre time
        // to handle the failure and is shorter than one period.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        center->shutdown();
        EXPECT_FALSE(center->lastHeartbeatSucceeded());
        EXPECT_FALSE(m_dispatcher.heartbeatOk.load());
        EXPECT_EQ(c.rejected, m_rejected.load());
        EXPECT_EQ(c.reconnect,
                  m_log.containing("Heartbeat failed: requesting reconnect...").size() > lines);
    }
}

/// Statistics factories that make a record at every heartbeat.
class PathRecords final : public agent::communication::PathStatisticsMessageFactory {
public:
    agent::communication::DispatchableUniqueMessage
    createPathStatistics(MessageAllocator& allocator) override
    {
        // Pairs an empty record with the allocator it came from, so that whoever ends up owning it
        // can free it there.
        return {agent::communication::Message<
                    Protocols__Messages__Shared__PathStatistics,
                    protocols__messages__shared__path_statistics__init>::create(allocator),
                allocator};
    }
};
class AutosensorRecords final : public agent::communication::AutosensorStatisticsMessageFactory {
public:
    agent::communication::DispatchableUniqueMessage
    createAutosensorStatistics(MessageAllocator& allocator) override
    {
        return {agent::communication::Message<
                    Protocols__Messages__Shared__AutosensorStatistics,
                    protocols__messages__shared__autosensor_statistics__init>::create(allocator),
                allocator};
    }
};

TEST_F(DispatcherCenterTest, HeartbeatsCarryTheStatisticsRecordsAndTheFirstRunChecksTheStack)
{
    DispatcherPeriodicMessageCenter::Settings s;
    s.log = &m_log;
    s.dispatcher = &m_dispatcher;
    s.periodicTaskIntervalMs = 50;
    s.clock = &m_clock;
    s.pathStatistics = std::make_unique<PathRecords>();
    s.autosensorStatistics = std::make_unique<AutosensorRecords>();
    // Declared before the centre, whose settings hold a lambda that refers to it, and so destroyed
    // after it.
    std::atomic<int> stackChecks{0};
    s.hasStackSpace = [&](std::size_t bytes) {
        // 0x60000 is 393216 bytes, or 384 KiB, asked for before the first heartbeat.
        EXPECT_EQ(0x60000U, bytes);
        ++stackChecks;
        // Too little stack is only logged: the heartbeats awaited below still go out, and the
        // check is not repeated.
        return false;
    };
    s.timerFactory = [this](DispatcherPeriodicMessageCenter::TimerRole, const char* name,
                            std::int64_t period) {
        return std::make_unique<util::timer::Timer>(
            m_runtime, m_clock, m_handler, period, true, name, nullptr,
            util::timer::Timer::ScheduleMode::RELATIVE, nullptr, nullptr);
    };
    DispatcherPeriodicMessageCenter center(std::move(s));
    center.start();
    ASSERT_TRUE(waitForHeartbeats(m_dispatcher, 3));
    center.shutdown();
    // Two factories give two records per heartbeat, so 3 heartbeats give 6. Both numbers are read
    // after shutdown, when no send can fall between them.
    EXPECT_EQ(2 * static_cast<int>(heartbeats(m_dispatcher)), m_dispatcher.statisticsRecords.load());
    EXPECT_EQ(1, stackChecks.load());
    EXPECT_EQ(1U, m_log.containing("Low stack space for sending heartbeat detected.").size());
    // Every record went back to the allocator with its heartbeat.
    EXPECT_EQ(0U, m_dispatcher.getMessageAllocator().getAllocatedSize());
}

TEST_F(DispatcherCenterTest, StatusQueriesRunSafelyWhileTheCentreShutsDown)
{
    for (int round = 0; round < 5; ++round) {
        // With the managed timer as well, so that the shutdown has every kind of timer to take
        // down while the reader looks on.
        auto center = makeCenter(true, true);
        PeriodicMessageCenter::EventOptions options;
        options.name = "busy";
        options.runImmediately = true;
        center->registerPeriodicEvent(PING, [this](MessageAllocator& a) { return text(a); },
                                      options);
        center->start();
        std::atomic<bool> started{false};
        std::atomic<bool> done{false};
        std::thread reader([&] {
            while (!done.load()) {
                const auto running = center->getRunningTasks();
                for (const std::string& task : running) {
                    EXPECT_FALSE(task.empty());
                }
                started.store(true);
            }
        });
        // Makes sure the reader is already in its loop when the shutdown begins. EXPECT and not
        // ASSERT, because leaving the test here would destroy a thread not yet joined, which ends
        // the process.
        EXPECT_TRUE(testsupport::waitUntil([&] { return started.load(); },
                                           "the reader's first look at the running tasks"));
        center->shutdown();
        // After shutdown every part is gone and says so.
        for (const std::string& task : center->getRunningTasks()) {
            EXPECT_EQ("(none)", task);
        }
        done.store(true);
        // The reader uses the centre and both flags by reference, so it must have ended before
        // this round's variables go.
        reader.join();
    }
}

} // namespace periodiccentertest
