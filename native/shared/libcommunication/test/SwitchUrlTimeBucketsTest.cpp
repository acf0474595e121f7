/*
 * Checks the throttling of switches between communication URLs, whose waits grow with the length
 * of an outage. A text such as "{10;60;300}" is parsed into buckets; the manager picks the current
 * bucket by the time since the last reset and measures intervals against it; the facade reads the
 * runtime configuration, blocks the caller in short sleeps and logs. A hand-driven clock replaces
 * real time, and the facade's sleep function is usually swapped for one that advances this clock.
 * The number of sleeps then gives the exact waiting time.
 */
#include <agent/communication/dispatcher/SwitchUrlTimeBucketManagerFacade.h>
#include <util/RuntimeConfig.h>
#include <zarudazuzidavazir/pg/AgentPaths.h>

#include <LogTestSupport.h>
#include <ManualOsClock.h>
#include <PathTestSupport.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

namespace switchurltimebuckets {

using agent::communication::dispatcher::SwitchUrlReason;
using agent::communication::dispatcher::SwitchUrlTimeBucketManager;
using agent::communication::dispatcher::SwitchUrlTimeBucketManagerFacade;
using agent::communication::dispatcher::WaitForOsAgentConnection;
using Kind = SwitchUrlTimeBucketManager::IntervalKind;
using namespace std::chrono_literals;

// Nanoseconds in a second: the manual clock and the bucket fields count in nanoseconds, the texts
// in seconds.
constexpr std::int64_t S = 1'000'000'000;

// Turns the parser's exception into a plain string, so accepted and rejected texts can be compared
// in the same way.
std::string parseFault(const std::string& text)
{
    try {
        SwitchUrlTimeBucketManager::parse(text);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "no fault";
}

TEST(SwitchUrlTimeBucketParseTest, ReadsBucketsInSecondsAndDescribesThem)
{
    // The fields are the interval between single URLs, the interval between passes over the URL
    // list, and how long the bucket lasts. Blanks are accepted around braces and numbers.
    const auto buckets = SwitchUrlTimeBucketManager::parse(" {10;60;300} { 30 ; 600 ; 0 }\n");
    ASSERT_EQ(buckets.size(), 2u);
    EXPECT_EQ(buckets[0], (SwitchUrlTimeBucketManager::Bucket{10 * S, 60 * S, 300 * S}));
    EXPECT_EQ(buckets[1], (SwitchUrlTimeBucketManager::Bucket{30 * S, 600 * S, 0}));
    EXPECT_EQ(SwitchUrlTimeBucketManager::describe(buckets), "{10; 60; 300}{30; 600; 0}");
    EXPECT_TRUE(SwitchUrlTimeBucketManager::parse("   ").empty());
}

TEST(SwitchUrlTimeBucketParseTest, MalformedTextsNameTheirFault)
{
    // Parsing stops at the first fault. After a closing brace only blanks or another '{' may
    // follow, so the comma in the first text is refused. In the last one, 9223372037 s are
    // 9223372037000000000 ns, just above the 64-bit maximum of 9223372036854775807; one second
    // less would still fit.
    const struct {
        std::string text;
        std::string fault;
    } cases[] = {
        {"{10;60;300},{30;600;0}", "expected '{'"},
        {"{10;60}", "expected second semicolon"},
        {"{10 60;300}", "expected first semicolon"},
        {"{1;2;3", "expected '}'"},
        {"x", "expected '{'"},
        // Seconds whose nanoseconds do not fit in 64 bits would wrap into a wrong interval.
        {"{9223372037;1;1}", "value out of range"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseFault(c.text),
                  "Invalid input format for buckets: \"" + c.text + "\" - " + c.fault)
            << c.text;
    }
    // The length limit applies to the raw text, blanks included: 1025 spaces are refused, while
    // 1024 pass and give an empty list.
    EXPECT_EQ(parseFault(std::string(1025, ' ')), "Input too long - exceeds 1024 characters.");
    EXPECT_EQ(parseFault(std::string(1024, ' ')), "no fault");
}

TEST(SwitchUrlTimeBucketManagerTest, BucketsFollowEachOtherAsTheirDurationsPass)
{
    testsupport::ManualOsClock clock(1000 * S);
    SwitchUrlTimeBucketManager manager(&clock);
    manager.setBuckets(SwitchUrlTimeBucketManager::parse("{10;60;300}{30;600;0}"));
    manager.resetTimes();
    // No interval runs after a reset, and that counts as not elapsed.
    EXPECT_FALSE(manager.intervalElapsed(Kind::URL_LIST));
    // Returns the length of the started interval together with the index of the bucket it was
    // taken from.
    EXPECT_EQ(manager.startInterval(Kind::URL_LIST), std::make_pair(60 * S, std::size_t{0}));
    clock.advance(59s);
    EXPECT_FALSE(manager.intervalElapsed(Kind::URL_LIST));
    EXPECT_EQ(manager.remaining(Kind::URL_LIST), 1 * S);
    clock.advance(1s);
    // The end is inclusive: at exactly 60 s the interval has elapsed.
    EXPECT_TRUE(manager.intervalElapsed(Kind::URL_LIST));
    // 59 + 1 + 240 = 300 s since the reset, which is the whole duration of the first bucket.
    clock.advance(240s); // 300 s into the outage: the second bucket
    // The running interval is measured against the current bucket: 600 s now.
    EXPECT_FALSE(manager.intervalElapsed(Kind::URL_LIST));
    // The two kinds of interval run independently; this one starts with the 30 s of the second
    // bucket.
    EXPECT_EQ(manager.startInterval(Kind::SINGLE_URL), std::make_pair(30 * S, std::size_t{1}));
    clock.advance(100000s); // the last bucket lasts until the reset
    manager.advance();
    EXPECT_EQ(manager.bucketIndex(), 1u);
    manager.resetTimes();
    EXPECT_EQ(manager.startInterval(Kind::URL_LIST), std::make_pair(60 * S, std::size_t{0}));

    // False means nothing changed: the list equals the one already in force.
    EXPECT_FALSE(manager.setBuckets(SwitchUrlTimeBucketManager::parse("{10;60;300}{30;600;0}")));
    EXPECT_THROW(SwitchUrlTimeBucketManager(nullptr), std::invalid_argument);
}

// Gives each test a fresh configuration with the feature and its debug log switched on, a manual
// clock and a recording log. The facades get pointers to the clock and the log, so the fixture has
// to outlive them.
class SwitchUrlTimeBucketFacadeTest : public ::testing::Test {
protected:
    SwitchUrlTimeBucketFacadeTest()
    {
        enabled().cell()->set(true);
        runtime.registerBoolean("debugLogSwitchUrlTimeBucketsNative", false).cell()->set(true);
    }

    // Registers the property on every call; the tests count on reaching the same value each time,
    // so that a change made here is seen by a facade.
    const util::RuntimeBooleanProperty& enabled()
    {
        return runtime.registerBoolean("debugEnableSwitchUrlTimeBucketsNative", false);
    }
    void setBuckets(const std::string& text)
    {
        runtime.registerString("communication.switchUrl.timebuckets", "").cell()->set(text);
    }
    /// A facade whose sleeps move the fake clock and count.
    SwitchUrlTimeBucketManagerFacade facade(bool waitForOsAgent = false,
                                            SwitchUrlTimeBucketManagerFacade::OsAgentTest test = {})
    {
        SwitchUrlTimeBucketManagerFacade f(
            &clock, &log, runtime, WaitForOsAgentConnection(waitForOsAgent), std::move(test));
        // Captures the fixture and not the local facade, so the function stays valid when the
        // facade is returned by value.
        f.setSleepFunction([this] {
            ++sleeps;
            // The waiting loop ends by this clock, so a sleep that did not advance it would never
            // let the wait finish. Ten sleeps make one second.
            clock.advance(100ms);
        });
        return f;
    }

    testsupport::ManualOsClock clock{5000 * S};
    logtest::RecordingLog log;
    util::RuntimeConfig runtime;
    // Atomic because one test sets it from a second thread while the facade is waiting.
    std::atomic<bool> stop{false};
    int sleeps = 0;
};

TEST_F(SwitchUrlTimeBucketFacadeTest, SecondSwitchWaitsForTheUrlListInterval)
{
    setBuckets("{1;2;300}");
    SwitchUrlTimeBucketManagerFacade f = facade();
    // With no interval running, the first pass goes through at once and starts the 2 s interval at
    // time 0.
    f.waitForUrlList(SwitchUrlReason::PERIODIC_SWITCH, stop);
    EXPECT_EQ(sleeps, 0);
    // The first single URL also passes at once and starts 1 s; the second waits that out. The
    // clock is then at 1 s, so the next pass over the list has 1 s of its 2 s left, which is
    // another ten sleeps.
    f.waitForSingleUrl("https://a", stop);
    f.waitForSingleUrl("https://b", stop);
    EXPECT_EQ(sleeps, 10); // 1 s in 100 ms steps
    f.waitForUrlList(SwitchUrlReason::HEARTBEAT_FAILED, stop);
    EXPECT_EQ(sleeps, 20); // the rest of the 2 s since the first pass
    EXPECT_TRUE(log.contains("SwitchUrlTimeBuckets: HEARTBEAT_FAILED starting new "
                             "urlListInterval 2s in bucket 0",
                             util::Log::LEVEL_DEBUG));
    EXPECT_TRUE(log.contains("SwitchUrlTimeBuckets: initialized SwitchUrlTimeBucketManager with "
                             "buckets: {1; 2; 300}",
                             util::Log::LEVEL_DEBUG));

    // A success starts over: the next pass does not wait.
    f.reset();
    f.waitForUrlList(SwitchUrlReason::PERIODIC_SWITCH, stop);
    EXPECT_EQ(sleeps, 20);
}

TEST_F(SwitchUrlTimeBucketFacadeTest, NothingWaitsWhenOffOrFaultyOrEmpty)
{
    setBuckets("{1;2;300}");
    // The list is valid here; the switch alone keeps both passes from waiting.
    enabled().cell()->set(false);
    SwitchUrlTimeBucketManagerFacade off = facade();
    off.waitForUrlList(SwitchUrlReason::PERIODIC_SWITCH, stop);
    off.waitForUrlList(SwitchUrlReason::PERIODIC_SWITCH, stop);
    EXPECT_EQ(sleeps, 0);

    enabled().cell()->set(true);
    // The bucket lacks its duration. The facade catches the parser's exception, logs it and lets
    // the passes through, so a bad setting does not hold up communication.
    setBuckets("{1;2}");
    SwitchUrlTimeBucketManagerFacade faulty = facade();
    faulty.waitForUrlList(SwitchUrlReason::PERIODIC_SWITCH, stop);
    faulty.waitForUrlList(SwitchUrlReason::PERIODIC_SWITCH, stop);
    EXPECT_EQ(sleeps, 0);
    EXPECT_EQ(log.containing("Error setting switch-url time buckets: Invalid input format for "
                             "buckets: \"{1;2}\" - expected second semicolon => not enabling "
                             "switchUrlTimeBuckets")
                  .size(),
              3u); // construction and both passes
}

TEST_F(SwitchUrlTimeBucketFacadeTest, EmptyingTheListLogsOnceAndEndsWaiting)
{
    setBuckets("{1;60;300}");
    SwitchUrlTimeBucketManagerFacade f = facade();
    f.waitForUrlList(SwitchUrlReason::PERIODIC_SWITCH, stop);
    // The configuration is read again on a pass, so the change reaches a facade that already
    // exists and has a 60 s interval running.
    setBuckets("");
    // An interval started under the old list has nothing left to wait for.
    f.waitForUrlList(SwitchUrlReason::PERIODIC_SWITCH, stop);
    f.waitForUrlList(SwitchUrlReason::PERIODIC_SWITCH, stop);
    EXPECT_EQ(sleeps, 0);
    // One entry for two passes, unlike a faulty text, which is reported on each.
    EXPECT_EQ(log.containing("no time buckets are specified").size(), 1u);
}

TEST_F(SwitchUrlTimeBucketFacadeTest, ConnectedOsAgentEndsTheUrlListWait)
{
    setBuckets("{1;600;3000}");
    // The checks are limited by the same manual clock as the waiting, so their times are exact.
    runtime.registerInteger("optionOsAgentConnectedCheckIntervalNative", 0).cell()->set(5);
    int checks = 0;
    SwitchUrlTimeBucketManagerFacade f = facade(true, [&] {
        // The first pass does not wait and so does not ask. The second asks at 0, 5 and 10 s, and
        // the third answer is yes.
        ++checks;
        return checks == 3;
    });
    f.waitForUrlList(SwitchUrlReason::PERIODIC_SWITCH, stop);
    f.waitForUrlList(SwitchUrlReason::PERIODIC_SWITCH, stop);
    // Checks at most every 5 s: the third, 10 s in, finds the OS agent.
    EXPECT_EQ(checks, 3);
    // 100 sleeps of 100 ms are 10 s; without the connected agent it would be 6000 for the full 600
    // s.
    EXPECT_EQ(sleeps, 100);
}

TEST_F(SwitchUrlTimeBucketFacadeTest, StopEndsARealWaitWithinAboutAStep)
{
    setBuckets("{1;600;3000}");
    // Built without the fixture's sleep function, so it sleeps in real time. The manual clock
    // stands still, the 600 s interval can therefore never run out, and only the stop flag ends
    // the wait.
    SwitchUrlTimeBucketManagerFacade f(&clock, &log, runtime, WaitForOsAgentConnection(false), {});
    f.waitForUrlList(SwitchUrlReason::PERIODIC_SWITCH, stop);
    std::thread stopper([this] {
        std::this_thread::sleep_for(150ms);
        stop.store(true);
    });
    const auto start = std::chrono::steady_clock::now();
    f.waitForUrlList(SwitchUrlReason::PERIODIC_SWITCH, stop);
    const auto waited = std::chrono::steady_clock::now() - start;
    // Joined before leaving the scope: destroying a thread object that is still joinable
    // terminates the process.
    stopper.join();
    EXPECT_GE(waited, 150ms);
    EXPECT_LT(waited, 2s); // loose: one 100 ms step after the stop
}

TEST_F(SwitchUrlTimeBucketFacadeTest, WithoutATestTheOsAgentsProcessConfigurationDecides)
{
    setBuckets("{1;600;3000}");
    runtime.registerInteger("optionOsAgentConnectedCheckIntervalNative", 0).cell()->set(5);
    pathtest::ScratchDirectory dir;
    const std::string processConfiguration = dir / "zemboagentproc.conf";
    pg_setAgentProcConfPathForTesting(processConfiguration.c_str());
    // The path is a process-wide setting. Declared after the directory and the string, this object
    // is destroyed first, so the setting is withdrawn before the string and the file go away.
    struct Reset {
        ~Reset() { pg_setAgentProcConfPathForTesting(nullptr); }
    } reset;
    struct Case {
        const char* text; // null: no file
        bool wait;
        int sleeps; // of the second pass
    };
    // A full wait of 600 s in steps of 100 ms is 6000 sleeps. A list without a star, a missing
    // entry and a missing file all count as not connected.
    const Case cases[] = {
        // A preferred (starred) address: the OS agent is connected, the wait ends at once.
        {"[general]\nserverAddress = *https://a:443;https://b:443\n", true, 0},
        {"[general]\nserverAddress = https://a:443;https://b:443\n", true, 6000},
        {"[general]\ntenant = x\n", true, 6000},
        {nullptr, true, 6000},
        // A facade not built to wait for the OS agent never asks.
        {"[general]\nserverAddress = *https://a:443\n", false, 6000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "no file");
        // Removes the previous case's file, since the case with null text needs none to exist.
        std::filesystem::remove(processConfiguration);
        if (c.text != nullptr) {
            pathtest::writeFile(processConfiguration, c.text);
        }
        sleeps = 0;
        // A new facade per case has no interval running, so its first pass is free and the count
        // belongs to the second. Leaving out the test argument selects the check of the process
        // configuration.
        SwitchUrlTimeBucketManagerFacade f(&clock, &log, runtime, WaitForOsAgentConnection(c.wait));
        f.setSleepFunction([this] {
            ++sleeps;
            clock.advance(100ms);
        });
        f.waitForUrlList(SwitchUrlReason::PERIODIC_SWITCH, stop);
        f.waitForUrlList(SwitchUrlReason::PERIODIC_SWITCH, stop);
        EXPECT_EQ(sleeps, c.sleeps);
    }
}

} // namespace switchurltimebuckets
