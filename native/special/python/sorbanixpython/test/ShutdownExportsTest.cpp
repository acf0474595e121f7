// The end of an agent's handle, called natively: the shutdown while other threads still call,
// the exports after it, a pointer that is no agent, and owners released twice. Run under the
// address sanitizer, a call that reached a freed agent or a second free fails the test.
#include <sorbanixpython/Cleanup.h>
#include <sorbanixpython/ExportFrame.h>
#include <sorbanixpython/SpanExports.h>
#include <sorbanixpython/TracingExports.h>

#include <technology/python/AgentHandle.h>
#include <technology/python/PythonAgent.h>
#include <technology/python/PythonAgentFlags.h>
#include <technology/python/tracing/PythonCorrelation.h>

#include <correlation/Handles.h>
#include <util/Log.h>

#include "ExportTestSupport.h"
#include "OneCpu.h"
#include "WaitUntil.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The life-cycle exports under test, as the interpreter sees them.
extern "C" {
bool kemu_initialize_agent(technology::python::PythonAgent*, const char*, const char*);
bool kemu_halt_agent(technology::python::PythonAgent*);
bool kemu_shutdown_agent(technology::python::PythonAgent*);
void kemu_on_fork(technology::python::PythonAgent*, int);
int kemu_get_agent_state(technology::python::PythonAgent*);
int kemu_get_process_type(technology::python::PythonAgent*);
std::size_t kemu_get_agent_capabilities(technology::python::PythonAgent*, char*, std::size_t);
std::size_t kemu_get_agent_runtime_str(technology::python::PythonAgent*, char*, std::size_t,
                                       const char*);
void kemu_log_message(technology::python::PythonAgent*, int, const char*);
int kemu_get_console_log_level(technology::python::PythonAgent*);
int kemu_get_file_log_level(technology::python::PythonAgent*);
int kemu_get_sampling_configstate(technology::python::PythonAgent*);
correlation::HTrelline kemu_start_path(technology::python::PythonAgent*, correlation::HLink,
                                       std::int32_t);
void kemu_run_cleanup(sorbanixpython::Cleanup*);
}

namespace shutdownexportstest {

namespace tp = technology::python;
using exporttestsupport::KeepingForkableLog;

class ShutdownExportsTest : public exporttestsupport::AgentFixture {
protected:
    void SetUp() override
    {
        AgentFixture::SetUp();
        // The refusal lines are once a process or a minute; each case counts its own.
        tp::AgentHandle::forgetGarbageLinesForTesting();
        sorbanixpython::forgetNoOwnerLineForTesting();
    }

    /// An agent that the test hands to kemu_shutdown_agent (which frees it).
    tp::PythonAgent* makeOwnedByTheExports() { return makeAgent().release(); }

    std::size_t linesContaining(const std::string& part) const
    {
        return log->containing(part).size();
    }
};

constexpr const char* kLateLine = "called after the agent was shut down: refused";

TEST_F(ShutdownExportsTest, EveryExportAfterTheShutdownAnswersItsNeutralValueWithOneLine)
{
    tp::PythonAgent* const agent = makeOwnedByTheExports();
    ASSERT_TRUE(kemu_shutdown_agent(agent));
    ASSERT_EQ(linesContaining(kLateLine), 0U);
    // The shutdown closed the log's file; a sink that still takes warnings (the console, or
    // this log opened again) gets the line.
    log->setFileLogLevel(util::Log::LEVEL_FINEST);

    char text[16] = "x";
    const struct {
        const char* name;
        std::function<bool()> neutral;
    } calls[] = {
        {"kemu_shutdown_agent", [&] { return !kemu_shutdown_agent(agent); }},
        {"kemu_get_agent_state", [&] { return kemu_get_agent_state(agent) == -2; }},
        {"kemu_get_process_type", [&] { return kemu_get_process_type(agent) == -1; }},
        {"kemu_get_console_log_level",
         [&] { return kemu_get_console_log_level(agent) == util::Log::LEVEL_NONE; }},
        {"kemu_get_file_log_level",
         [&] { return kemu_get_file_log_level(agent) == util::Log::LEVEL_NONE; }},
        {"kemu_halt_agent", [&] { return !kemu_halt_agent(agent); }},
        {"kemu_initialize_agent", [&] { return !kemu_initialize_agent(agent, "C", "3"); }},
        {"kemu_get_agent_capabilities",
         [&] { return kemu_get_agent_capabilities(agent, text, sizeof text) == 0; }},
        {"kemu_get_agent_runtime_str",
         [&] { return kemu_get_agent_runtime_str(agent, text, sizeof text, "n") == 0; }},
        {"kemu_get_sampling_configstate",
         [&] { return kemu_get_sampling_configstate(agent) == 0; }},
        {"kemu_start_path", [&] { return kemu_start_path(agent, 0, 1) == 0; }},
        {"kemu_register_method",
         [&] { return kemu_register_method(agent, "C", "m", "f.py", 0) == 0; }},
        {"kemu_create_span_event", [&] { return kemu_create_span_event(agent, "e") == nullptr; }},
        {"kemu_log_message",
         [&] {
             kemu_log_message(agent, util::Log::LEVEL_SEVERE, "after the end");
             return log->containing("after the end").empty();
         }},
        {"kemu_on_fork",
         [&] {
             kemu_on_fork(agent, 1);
             return true;
         }},
    };
    for (const auto& call : calls) {
        SCOPED_TRACE(call.name);
        EXPECT_TRUE(call.neutral());
    }
    EXPECT_STREQ(text, "x");
    // One line, naming the first late call; none for the rest.
    const auto lines = log->containing(kLateLine);
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].text.rfind("kemu_shutdown_agent called after", 0), 0U) << lines[0].text;
    EXPECT_EQ(lines[0].level, util::Log::LEVEL_WARNING);
    EXPECT_TRUE(severeLines().empty());
}

TEST_F(ShutdownExportsTest, ThreadsCallingThroughTheShutdownNeverReachTheFreedAgent)
{
    // Each round: callers that keep going while the main thread shuts the agent down. Under
    // the address sanitizer a call that read the freed agent fails the case. Many callers on
    // the shutdown's one CPU are a crowded machine: at almost every moment one of them is
    // caught between entering a refused call and leaving it, and still the shutdown ends.
    const struct {
        int threads;
        bool oneCpu;
    } rounds[] = {{1, false}, {8, false}, {16, true}};
    for (const auto& [threads, oneCpu] : rounds) {
        SCOPED_TRACE(threads);
        tp::PythonAgent* const agent = makeOwnedByTheExports();
        // The callers share the shutdown's CPU (the agent's threads, made already, do not).
        std::optional<testsupport::OneCpu> crowded;
        if (oneCpu) {
            ASSERT_TRUE(crowded.emplace().pinned());
        }
        std::atomic<int> calls{0};
        std::atomic<bool> shutdownReturned{false};
        std::atomic<int> passedAfterShutdown{0};
        std::vector<std::thread> callers;
        for (int t = 0; t < threads; ++t) {
            callers.emplace_back([&, t] {
                const std::string method = "m" + std::to_string(t);
                for (;;) {
                    const bool after = shutdownReturned.load();
                    char value[32];
                    const bool passed =
                        (kemu_register_method(agent, "Caller", method.c_str(), "f.py", 0) != 0) |
                        (kemu_get_agent_runtime_str(agent, value, sizeof value,
                                                    "debugShutdownRaceNative") != 0) |
                        (kemu_get_agent_state(agent) >= 0);
                    calls.fetch_add(1);
                    if (after) {
                        passedAfterShutdown.fetch_add(passed ? 1 : 0);
                        return;
                    }
                }
            });
        }
        // The shutdown comes while every caller is busy.
        EXPECT_TRUE(testsupport::waitUntil([&] { return calls.load() >= 200 * threads; },
                                           "every caller to be busy"));
        EXPECT_TRUE(kemu_shutdown_agent(agent));
        shutdownReturned.store(true);
        for (std::thread& caller : callers) {
            testsupport::joinWithin(caller, "a caller to see the shutdown and end");
        }
        EXPECT_EQ(passedAfterShutdown.load(), 0);
        EXPECT_TRUE(severeLines().empty());
        log->clear();
    }
}

TEST_F(ShutdownExportsTest, TheShutdownWaitsForTheCallInsideAndRefusesLaterOnes)
{
    tp::PythonAgent* const agent = makeOwnedByTheExports();
    tp::AgentHandle* const handle = tp::AgentHandle::of(agent);
    ASSERT_NE(handle, nullptr);
    std::atomic<bool> inside{false};
    std::atomic<bool> leave{false};
    std::atomic<bool> shutdownReturned{false};
    bool shutdownDoneWhileInside = true;
    bool laterCallRefused = false;
    std::thread call([&] {
        (void)sorbanixpython::runExport(
            "kemu_test_long_call", agent, 0, 0, [&](tp::PythonAgent& a, util::Log*) {
                inside.store(true);
                // Until the shutdown has closed the handle.
                EXPECT_TRUE(testsupport::waitUntil([&] { return !handle->isOpen(); },
                                                   "the shutdown to close the handle"));
                // The agent is still whole: the shutdown waits.
                shutdownDoneWhileInside = shutdownReturned.load();
                laterCallRefused = kemu_get_process_type(&a) == -1;
                EXPECT_TRUE(testsupport::waitUntil([&] { return leave.load(); },
                                                   "the test to let the call leave"));
                return a.getRuntimeConfig().registerBoolean("debugInsideNative", true).get() ? 1
                                                                                             : 0;
            });
    });
    EXPECT_TRUE(
        testsupport::waitUntil([&] { return inside.load(); }, "the long call to be inside"));
    std::thread shutdown([&] {
        EXPECT_TRUE(kemu_shutdown_agent(agent));
        shutdownReturned.store(true);
    });
    EXPECT_TRUE(testsupport::waitUntil([&] { return !handle->isOpen(); },
                                       "the shutdown to close the handle"));
    EXPECT_FALSE(shutdownReturned.load());
    leave.store(true);
    testsupport::joinWithin(call, "the long call to leave");
    testsupport::joinWithin(shutdown, "the shutdown to return once the call left");
    EXPECT_FALSE(shutdownDoneWhileInside);
    // A call that began after the handle closed was refused, even on the thread inside, with
    // one line (the log was still open).
    EXPECT_TRUE(laterCallRefused);
    const auto lines = log->containing(kLateLine);
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].text.rfind("kemu_get_process_type called after", 0), 0U) << lines[0].text;
    EXPECT_EQ(kemu_get_process_type(agent), -1);
}

TEST_F(ShutdownExportsTest, ADrainGivesUpAfterItsLimitWhileACallStaysInside)
{
    const auto agent = makeAgent();
    std::atomic<bool> inside{false};
    std::atomic<bool> leave{false};
    std::thread call([&] {
        sorbanixpython::runVoidExport("kemu_test_stuck_call", agent.get(),
                                      [&](tp::PythonAgent&, util::Log*) {
                                          inside.store(true);
                                          while (!leave.load()) {
                                              std::this_thread::yield();
                                          }
                                      });
    });
    EXPECT_TRUE(
        testsupport::waitUntil([&] { return inside.load(); }, "the stuck call to be inside"));
    EXPECT_FALSE(agent->closeExports(std::chrono::milliseconds(20)));
    EXPECT_EQ(log->containing("Export calls still inside the agent after 20 ms").size(), 1U);
    // New calls are refused at once meanwhile.
    EXPECT_EQ(kemu_get_process_type(agent.get()), -1);
    leave.store(true);
    call.join();
    EXPECT_TRUE(agent->closeExports(std::chrono::milliseconds(20)));
}

TEST_F(ShutdownExportsTest, ADrainWaitsForAForkPreparationPastItsLimitUpToTheForkBound)
{
    // A fork's preparation inside (it waits for the sub-path sender's cycle, which a busy
    // machine makes long): the drain goes on past its limit until the preparation left, or
    // up to the fork bound.
    const auto agent = makeAgent();
    std::atomic<bool> inside{false};
    std::atomic<bool> leave{false};
    const auto preparing = [&] {
        sorbanixpython::runVoidExport("kemu_test_fork_preparation", agent.get(),
                                      [&](tp::PythonAgent& a, util::Log*) {
                                          const tp::PythonAgent::ForkPreparation counted(a);
                                          inside.store(true);
                                          while (!leave.load()) {
                                              std::this_thread::yield();
                                          }
                                      });
    };
    std::thread call(preparing);
    ASSERT_TRUE(testsupport::waitUntil([&] { return inside.load(); },
                                       "the fork preparation to be inside"));
    EXPECT_FALSE(agent->closeExports(std::chrono::milliseconds(20), std::chrono::milliseconds(60)));
    EXPECT_EQ(log->containing("Export calls still inside the agent after 20 ms").size(), 1U);

    std::atomic<bool> returned{false};
    std::atomic<bool> drained{false};
    std::thread shutdown([&] {
        drained.store(agent->closeExports(std::chrono::milliseconds(20)));
        returned.store(true);
    });
    // Well past the drain's limit, the shutdown still waits for the preparation.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(returned.load());
    leave.store(true);
    call.join();
    testsupport::joinWithin(shutdown, "the drain to return once the preparation left");
    EXPECT_TRUE(drained.load());
    EXPECT_EQ(log->containing("Export calls still inside the agent").size(), 1U);
}

TEST_F(ShutdownExportsTest, CallsStillInsideWhenAForkPreparationEndsGetAWholeLimitOfTheirOwn)
{
    // The drain waits in windows of its limit while a preparation is inside. The preparation
    // ends in the middle of a window, and its call takes the rest of that window and half the
    // next to leave: the drain still sees it leave (a slow exit, not a stuck call). In the
    // first window and in a later one; each margin is half a window.
    constexpr auto LIMIT = std::chrono::milliseconds(400);
    struct Case {
        int window; // the preparation ends in the middle of this window, from 1
    };
    for (const Case c : {Case{1}, Case{2}}) {
        SCOPED_TRACE("the preparation ends in window " + std::to_string(c.window));
        log->clear();
        const auto agent = makeAgent();
        std::atomic<bool> inside{false};
        std::atomic<bool> endPreparation{false};
        std::atomic<bool> leave{false};
        const auto waitFor = [](const std::atomic<bool>& flag) {
            while (!flag.load()) {
                std::this_thread::yield();
            }
        };
        std::thread call([&] {
            sorbanixpython::runVoidExport("kemu_test_fork_preparation", agent.get(),
                                          [&](tp::PythonAgent& a, util::Log*) {
                                              {
                                                  const tp::PythonAgent::ForkPreparation
                                                      counted(a);
                                                  inside.store(true);
                                                  waitFor(endPreparation);
                                              }
                                              waitFor(leave);
                                          });
        });
        ASSERT_TRUE(testsupport::waitUntil([&] { return inside.load(); },
                                           "the fork preparation to be inside"));
        std::atomic<bool> drained{false};
        const auto start = std::chrono::steady_clock::now();
        std::thread shutdown([&] { drained.store(agent->closeExports(LIMIT)); });
        std::this_thread::sleep_until(start + LIMIT * (2 * c.window - 1) / 2);
        endPreparation.store(true);
        std::this_thread::sleep_until(start + LIMIT * (2 * c.window + 1) / 2);
        leave.store(true);
        call.join();
        testsupport::joinWithin(shutdown, "the drain to return once the call left");
        EXPECT_TRUE(drained.load());
        EXPECT_TRUE(log->containing("Export calls still inside the agent").empty());
    }
}

TEST_F(ShutdownExportsTest, ThreadsThatEndGiveTheirCallRecordsBack)
{
    // A server that runs each request on a thread of its own: the threads' records are reused,
    // and a thread that ended counts as inside no more.
    const auto agent = makeAgent();
    ASSERT_GE(kemu_get_process_type(agent.get()), 0);
    std::thread first([&] { (void)kemu_get_process_type(agent.get()); });
    first.join();
    const std::size_t records = tp::exportcall::recordsForTesting();
    for (int i = 0; i < 50; ++i) {
        std::thread request([&] {
            (void)kemu_get_process_type(agent.get());
            (void)kemu_get_process_type(agent.get());
        });
        request.join();
    }
    EXPECT_EQ(tp::exportcall::recordsForTesting(), records);
    EXPECT_TRUE(agent->closeExports(std::chrono::milliseconds(0)));
}

TEST_F(ShutdownExportsTest, APointerThatIsNoAgentIsRefusedWithoutReadingIt)
{
    const auto agent = makeAgent(); // its log gets the line
    alignas(64) std::array<unsigned char, 256> memory{};
    const auto at = [](std::uintptr_t address) {
        return reinterpret_cast<tp::PythonAgent*>(address);
    };
    const auto agentAddress = reinterpret_cast<std::uintptr_t>(agent.get());
    // Zeroed memory, unmapped addresses, addresses near a live agent: none is read.
    for (tp::PythonAgent* const garbage :
         {at(reinterpret_cast<std::uintptr_t>(memory.data()) + 128), at(0xdeadbeef), at(1), at(64),
          at(~std::uintptr_t{0}), at(agentAddress - tp::AgentHandle::SPACE),
          at(agentAddress + 8)}) {
        EXPECT_EQ(tp::AgentHandle::of(garbage), nullptr);
        EXPECT_EQ(kemu_get_agent_state(garbage), -1);
        EXPECT_EQ(kemu_get_process_type(garbage), -1);
        EXPECT_EQ(kemu_start_path(garbage, 0, 1), 0U);
        EXPECT_FALSE(kemu_initialize_agent(garbage, "CPython", "3"));
        EXPECT_FALSE(kemu_shutdown_agent(garbage));
    }
    // One line within the minute, naming the first export and pointer.
    const auto lines = log->containing("called with a pointer that is no agent: refused");
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].text.rfind("kemu_get_agent_state called with", 0), 0U) << lines[0].text;
    // The live agent is untouched.
    EXPECT_EQ(tp::AgentHandle::of(agent.get()), agent->handle());
    EXPECT_GE(kemu_get_agent_state(agent.get()), 0);
}

TEST_F(ShutdownExportsTest, AShutdownInsideAnotherExportOfTheThreadWaitsForItsEnd)
{
    tp::PythonAgent* const agent = makeOwnedByTheExports();
    tp::AgentHandle* const handle = agent->handle();
    ASSERT_NE(handle, nullptr);
    // Released when the agent is destroyed.
    const std::weak_ptr<tp::PythonAgentFlags> flags = agent->flags;
    bool nestedAnswer = false;
    bool aliveAfterNested = false;
    int stateInside = 0;
    // As the configuration callback does inside kemu_initialize_agent.
    const int outer = sorbanixpython::runExport(
        "kemu_test_outer", agent, 0, -1, [&](tp::PythonAgent& a, util::Log*) {
            nestedAnswer = kemu_shutdown_agent(&a);
            // Still whole: the outer export works on.
            aliveAfterNested = !flags.expired() && !a.isShuttingDown();
            stateInside = kemu_get_agent_state(&a); // refused: the handle is closed
            return a.getRuntimeConfig().registerBoolean("debugOuterNative", true).get() ? 7 : 0;
        });
    EXPECT_TRUE(nestedAnswer);
    EXPECT_TRUE(aliveAfterNested);
    EXPECT_EQ(stateInside, -2);
    EXPECT_EQ(outer, 7);
    // Gone once the outer export returned.
    EXPECT_FALSE(handle->isOpen());
    EXPECT_TRUE(flags.expired());
    EXPECT_EQ(log->containing("Shutting down at the end of kemu_test_outer").size(), 1U);
    EXPECT_EQ(log->containing("kemu_shutdown_agent called inside another export").size(), 1U);
    EXPECT_FALSE(kemu_shutdown_agent(agent));
    EXPECT_TRUE(severeLines().empty());
}

TEST_F(ShutdownExportsTest, AnOwnerReleasedTwiceOrNeverHandedOutIsRefused)
{
    const auto agent = makeAgent();
    // A tracing layer over no core: the owners are made without one.
    agent->correlation =
        std::make_unique<tp::tracing::PythonCorrelation>(nullptr, log.get(), agent->flags.get());
    sorbanixpython::Cleanup* const event = kemu_create_span_event(agent.get(), "event");
    ASSERT_NE(event, nullptr);
    EXPECT_TRUE(sorbanixpython::isLiveCleanup(event));
    kemu_run_cleanup(event);
    EXPECT_FALSE(sorbanixpython::isLiveCleanup(event));
    kemu_run_cleanup(event); // freed already: refused, not freed again
    alignas(64) std::array<unsigned char, 64> notAnOwner{};
    kemu_run_cleanup(reinterpret_cast<sorbanixpython::Cleanup*>(notAnOwner.data()));
    EXPECT_EQ(log->containing("kemu_run_cleanup called with a pointer that is no live owner: "
                              "refused")
                  .size(),
              1U);

    // An attaching export consumes its owner: the same owner given again is refused by the
    // attaching export and by the attribute exports alike.
    sorbanixpython::Cleanup* const attached = kemu_create_span_event(agent.get(), "attached");
    ASSERT_NE(attached, nullptr);
    kemu_attach_span_event(agent.get(), 1, attached); // consumed (the core is missing)
    log->clear();
    kemu_attach_span_event(agent.get(), 1, attached);
    kemu_span_event_add_int_attribute(agent.get(), attached, "k", 1);
    const auto severe = severeLines();
    ASSERT_EQ(severe.size(), 2U);
    for (const auto& line : severe) {
        EXPECT_NE(line.text.find("not a live owner"), std::string::npos) << line.text;
    }
}

} // namespace shutdownexportstest
