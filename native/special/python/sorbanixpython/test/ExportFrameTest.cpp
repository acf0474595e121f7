// The exported interface's frame and the life-cycle exports, called natively on an agent that
// keeps its log lines in memory.
#include <sorbanixpython/Cleanup.h>
#include <sorbanixpython/ExportFrame.h>
#include <sorbanixpython/LogText.h>

#include <technology/python/PythonAgent.h>

#include <agent/AgentCapability.h>
#include <correlation/Handles.h>
#include <util/AgentLog.h>
#include <util/FaultInjection.h>
#include <util/ForkableLog.h>
#include <util/IllegalArgumentException.h>
#include <util/RuntimeConfig.h>

#include "../../../shared/libagent/test/AgentTestSupport.h"
#include "ExportTestSupport.h"

#include <boost/interprocess/exceptions.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// The exports under test, as the interpreter sees them.
extern "C" {
bool kemu_halt_agent(technology::python::PythonAgent*);
bool kemu_shutdown_agent(technology::python::PythonAgent*);
void kemu_on_fork(technology::python::PythonAgent*, int);
int kemu_get_agent_state(technology::python::PythonAgent*);
int kemu_get_process_type(technology::python::PythonAgent*);
std::size_t kemu_get_agent_capabilities(technology::python::PythonAgent*, char*, std::size_t);
std::size_t kemu_get_agent_runtime_config(technology::python::PythonAgent*, char*, std::size_t);
bool kemu_get_agent_runtime_bool(technology::python::PythonAgent*, const char*);
int kemu_get_agent_runtime_int(technology::python::PythonAgent*, const char*);
std::size_t kemu_get_agent_runtime_str(technology::python::PythonAgent*, char*, std::size_t,
                                       const char*);
void kemu_log_message(technology::python::PythonAgent*, int, const char*);
int kemu_get_console_log_level(technology::python::PythonAgent*);
int kemu_get_file_log_level(technology::python::PythonAgent*);
int kemu_get_faas_type(technology::python::PythonAgent*);
void kemu_add_process_group_tech(technology::python::PythonAgent*, unsigned, const char*,
                                 const char*);
correlation::HTrelline kemu_start_path(technology::python::PythonAgent*, correlation::HLink,
                                       std::int32_t);
void kemu_run_cleanup(sorbanixpython::Cleanup*);
}

namespace exportframetest {

using exporttestsupport::KeepingForkableLog;

namespace tp = technology::python;
using util::Log;

using ExportFrameTest = exporttestsupport::AgentFixture;

TEST_F(ExportFrameTest, EachKindOfThrowLogsItsLineUnderTheExportsNameAndTheNextCallWorks)
{
    const auto agent = makeAgent();
    agent->getRuntimeConfig().registerBoolean("debugExportFrameTestFaultNative", true);
    const struct {
        const char* name;
        void (*thrower)(tp::PythonAgent&);
        std::string expected;
        std::string ending = {};
    } cases[] = {
        {"kemu_std", [](tp::PythonAgent&) { throw std::runtime_error("plain failure"); },
         "Exception in kemu_std: plain failure"},
        {"kemu_injected",
         [](tp::PythonAgent& a) {
             util::injectExceptionIfDebugFlag(nullptr, a.getRuntimeConfig(),
                                              {"debugExportFrameTestFaultNative", false});
         },
         "Exception in kemu_injected: ",
         "Injected fault for debug flag "
         "'debugExportFrameTestFaultNative'."},
        {"kemu_interprocess",
         [](tp::PythonAgent&) {
             throw boost::interprocess::interprocess_exception(
                 boost::interprocess::error_info(ENOENT));
         },
         "Exception (interprocess_exception) in kemu_interprocess: ",
         // The boost error code as unsigned, the system's error number as signed.
         " ec: " + std::to_string(static_cast<unsigned>(boost::interprocess::not_found_error)) +
             " ne: " + std::to_string(ENOENT)},
        {"kemu_unknown", [](tp::PythonAgent&) { throw 42; },
         "Exception of unknown type in kemu_unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log->clear();
        const int failed =
            sorbanixpython::runExport(c.name, agent.get(), -7, -9, [&c](tp::PythonAgent& a, Log*) {
                c.thrower(a);
                return 1;
            });
        EXPECT_EQ(failed, -9);
        const auto severe = severeLines();
        ASSERT_EQ(severe.size(), 1U);
        EXPECT_EQ(severe[0].text.rfind(c.expected, 0), 0U) << severe[0].text;
        EXPECT_NE(severe[0].text.find(c.ending), std::string::npos) << severe[0].text;
        // The body ran to its throw only; the same frame answers the next call normally.
        EXPECT_EQ(sorbanixpython::runExport(c.name, agent.get(), -7, -9,
                                            [](tp::PythonAgent&, Log*) { return 5; }),
                  5);
    }
}

TEST_F(ExportFrameTest, RealExportsLogTheirFailuresUnderTheirOwnNames)
{
    const auto agent = makeAgent();
    kemu_on_fork(agent.get(), 7);
    EXPECT_FALSE(kemu_get_agent_runtime_bool(agent.get(), nullptr));
    EXPECT_EQ(kemu_get_agent_runtime_int(agent.get(), nullptr), 0);
    char buffer[8] = "x";
    EXPECT_EQ(kemu_get_agent_runtime_str(agent.get(), buffer, sizeof buffer, nullptr), 0U);
    EXPECT_STREQ(buffer, "x");
    const auto severe = severeLines();
    ASSERT_EQ(severe.size(), 4U);
    EXPECT_EQ(severe[0].text.rfind("Exception in kemu_on_fork: ", 0), 0U);
    EXPECT_NE(severe[0].text.find("Unknown PyForkState"), std::string::npos);
    const char* getters[] = {"kemu_get_agent_runtime_bool", "kemu_get_agent_runtime_int",
                             "kemu_get_agent_runtime_str"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(severe[i + 1].text.rfind(std::string("Exception in ") + getters[i] + ": ", 0),
                  0U);
        EXPECT_NE(severe[i + 1].text.find("name != nullptr"), std::string::npos);
    }
    // The agent is unharmed.
    EXPECT_EQ(agent->pyForkDepth.load(), 0);
    EXPECT_EQ(kemu_get_process_type(agent.get()), 0);
}

/// A Python agent whose state cannot be read.
class StatelessAgent : public tp::PythonAgent {
public:
    using PythonAgent::PythonAgent;
    std::int32_t getAgentState() const override
    {
        throw std::runtime_error("state word unreadable");
    }
};

TEST_F(ExportFrameTest, AStateThatCannotBeReadIsLoggedUnderTheExportsName)
{
    auto configuration = agenttestsupport::makePythonConfiguration(log, "tenant1");
    const auto agent =
        agent::makeAgent<StatelessAgent>(log, std::move(configuration), tp::PyAbiId::cpy311,
                                         &exporttestsupport::ignoreText, nullptr, false);
    log->clear();
    EXPECT_EQ(kemu_get_agent_state(agent.get()), -1);
    const auto severe = severeLines();
    ASSERT_EQ(severe.size(), 1U);
    EXPECT_EQ(severe[0].text, "Exception in kemu_get_agent_state: state word unreadable");
    // A failure, not a halt: the agent still answers other exports.
    EXPECT_EQ(kemu_get_process_type(agent.get()), 0);
}

TEST_F(ExportFrameTest, GettersKeepTheirRefusalValuesForANullAndAHaltedAgent)
{
    const auto agent = makeAgent();
    const int consoleLevel = log->getConsoleLogLevel();
    const int fileLevel = log->getFileLogLevel();
    struct Reading {
        int state, processType, console, file, faas;
        std::size_t capabilities;
        bool runtimeBool;
        correlation::HTrelline path;
    };
    const auto read = [](tp::PythonAgent* a) {
        return Reading{kemu_get_agent_state(a),
                       kemu_get_process_type(a),
                       kemu_get_console_log_level(a),
                       kemu_get_file_log_level(a),
                       kemu_get_faas_type(a),
                       kemu_get_agent_capabilities(a, nullptr, 0),
                       kemu_get_agent_runtime_bool(a, "debugExportFrameTestBoolNative"),
                       kemu_start_path(a, 0, 1)};
    };

    const Reading refusedNull = read(nullptr);
    EXPECT_EQ(refusedNull.state, -1);
    EXPECT_EQ(refusedNull.processType, -1);
    EXPECT_EQ(refusedNull.console, Log::LEVEL_NONE);
    EXPECT_EQ(refusedNull.file, Log::LEVEL_NONE);
    EXPECT_EQ(refusedNull.capabilities, 0U);

    const Reading live = read(agent.get());
    EXPECT_GE(live.state, 0);
    EXPECT_LE(live.state, 3);
    EXPECT_EQ(live.processType, 0);
    EXPECT_EQ(live.console, consoleLevel);
    EXPECT_EQ(live.file, fileLevel);
    EXPECT_EQ(live.faas, 0);
    EXPECT_GT(live.capabilities, 1U);
    EXPECT_FALSE(live.runtimeBool);
    // Not initialised: no tracing layer, a silent refusal rather than a failure.
    EXPECT_EQ(live.path, 0U);

    EXPECT_TRUE(kemu_halt_agent(agent.get()));
    const Reading halted = read(agent.get());
    EXPECT_EQ(halted.state, -2);
    EXPECT_EQ(halted.processType, -1);
    EXPECT_EQ(halted.console, Log::LEVEL_NONE);
    EXPECT_EQ(halted.file, Log::LEVEL_NONE);
    EXPECT_EQ(halted.capabilities, 0U);
    EXPECT_FALSE(kemu_halt_agent(agent.get()));
    // A halted agent refuses its shutdown too: it stays allocated (its owner frees it here).
    EXPECT_FALSE(kemu_shutdown_agent(agent.get()));
    EXPECT_TRUE(severeLines().empty());
}

TEST_F(ExportFrameTest, ConcurrentCallersSeeTheHaltOnceAndForAll)
{
    const auto agent = makeAgent();
    std::atomic<bool> go{false};
    std::atomic<int> liveAfterHalt{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&agent, &go, &liveAfterHalt] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            bool halted = false;
            for (int i = 0; i < 20000; ++i) {
                const int state = kemu_get_agent_state(agent.get());
                const int type = kemu_get_process_type(agent.get());
                char text[32];
                kemu_get_agent_runtime_str(agent.get(), text, sizeof text,
                                           "debugExportFrameConcurrentNative");
                kemu_log_message(agent.get(), Log::LEVEL_FINEST, "concurrent");
                // Once a caller saw the halt, no later call of its own may pass the guard.
                if (halted && (state != -2 || type != -1)) {
                    liveAfterHalt.fetch_add(1);
                }
                halted = halted || state == -2;
            }
        });
    }
    go.store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(kemu_halt_agent(agent.get()));
    for (std::thread& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(liveAfterHalt.load(), 0);
    EXPECT_EQ(kemu_get_agent_state(agent.get()), -2);
    EXPECT_TRUE(severeLines().empty());
}

TEST_F(ExportFrameTest, AForkableAgentNotYetForkedReportsItselfAsTheMaster)
{
    const auto agent = makeAgent(true);
    EXPECT_EQ(kemu_get_process_type(agent.get()), 1);
}

TEST_F(ExportFrameTest, TextsFollowTheOutputConventionInEveryExport)
{
    const auto agent = makeAgent();
    agent->getRuntimeConfig().registerString("debugExportFrameTestTextNative", "runtime text");
    const std::string capabilities = agent::capabilitiesToString(agent->getAgentCapabilities());
    ASSERT_FALSE(capabilities.empty());
    const struct {
        const char* name;
        std::string text;
        std::function<std::size_t(char*, std::size_t)> call;
    } exports[] = {
        {"copyOutText", "abc",
         [](char* b, std::size_t c) { return sorbanixpython::copyOutText("abc", b, c); }},
        {"empty text", "",
         [](char* b, std::size_t c) { return sorbanixpython::copyOutText("", b, c); }},
        {"kemu_get_agent_capabilities", capabilities,
         [&agent](char* b, std::size_t c) {
             return kemu_get_agent_capabilities(agent.get(), b, c);
         }},
        {"kemu_get_agent_runtime_str", "runtime text",
         [&agent](char* b, std::size_t c) {
             return kemu_get_agent_runtime_str(agent.get(), b, c, "debugExportFrameTestTextNative");
         }},
    };
    for (const auto& e : exports) {
        SCOPED_TRACE(e.name);
        const std::size_t size = e.text.size() + 1;
        EXPECT_EQ(e.call(nullptr, 100), size);
        // Capacity 0 and a too small buffer: the size still; nothing, or an empty text.
        std::vector<char> buffer(size + 4, '#');
        EXPECT_EQ(e.call(buffer.data(), 0), size);
        EXPECT_EQ(buffer[0], '#');
        if (size > 1) {
            EXPECT_EQ(e.call(buffer.data(), size - 1), size);
            EXPECT_EQ(buffer[0], '\0');
            EXPECT_EQ(buffer[1], '#');
        }
        std::fill(buffer.begin(), buffer.end(), '#');
        EXPECT_EQ(e.call(buffer.data(), size), size);
        EXPECT_EQ(std::string(buffer.data()), e.text);
        EXPECT_EQ(buffer[size], '#');
    }
    // Before the agent's set-up there is no holder of the server's configuration: a failure
    // (0), never an empty text.
    EXPECT_EQ(kemu_get_agent_runtime_config(agent.get(), nullptr, 0), 0U);
}

TEST_F(ExportFrameTest, RuntimeGettersRegisterUnknownNamesWithTheTypesDefault)
{
    const auto agent = makeAgent();
    util::RuntimeConfig& config = agent->getRuntimeConfig();
    EXPECT_FALSE(kemu_get_agent_runtime_bool(agent.get(), "debugExportFrameNewBoolNative"));
    EXPECT_EQ(kemu_get_agent_runtime_int(agent.get(), "debugExportFrameNewIntNative"), 0);
    // Registered now: a later registration with another default keeps the first one.
    EXPECT_FALSE(config.registerBoolean("debugExportFrameNewBoolNative", true).get());
    EXPECT_EQ(config.registerInteger("debugExportFrameNewIntNative", 9).get(), 0);
    config.registerInteger("debugExportFrameKnownIntNative", 17);
    EXPECT_EQ(kemu_get_agent_runtime_int(agent.get(), "debugExportFrameKnownIntNative"), 17);
}

TEST_F(ExportFrameTest, LoggedMessagesGoToThePythonCategoryWithControlCharactersEscaped)
{
    const auto agent = makeAgent();
    log->setLevel(Log::LEVEL_INFO);
    kemu_log_message(agent.get(), Log::LEVEL_FINE, "below the level");
    kemu_log_message(agent.get(), Log::LEVEL_WARNING, "user {} said\r\n2026-01-01 SEVERE forged");
    kemu_log_message(agent.get(), Log::LEVEL_INFO, nullptr);
    const auto lines = log->lines();
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0].text, "user {} said\\r\\n2026-01-01 SEVERE forged");
    EXPECT_EQ(lines[0].level, Log::LEVEL_WARNING);
    EXPECT_EQ(lines[0].category, util::AgentLog::CATEGORY_PYTHON);
    EXPECT_EQ(lines[1].text, "");

    const struct {
        std::string in;
        std::string out;
    } escapes[] = {
        {"plain text, {braces} and \xc3\xa9", "plain text, {braces} and \xc3\xa9"},
        {"a\tb\nc\rd", "a\\tb\\nc\\rd"},
        {std::string("nul\0bell\x07"
                     "esc\x1b"
                     "del\x7f",
                     17),
         "nul\\x00bell\\x07esc\\x1bdel\\x7f"},
    };
    for (const auto& e : escapes) {
        EXPECT_EQ(sorbanixpython::escapeControlCharacters(e.in), e.out);
    }
}

TEST(ExportCleanup, OwnersHandOutStableMemoryAndFreeIt)
{
    auto strings = std::make_unique<sorbanixpython::StringsBuffer>();
    for (int i = 0; i < 40; ++i) {
        strings->add("text number " + std::to_string(i) + " long enough to live on the heap");
    }
    const char* const* pointers = strings->finish();
    ASSERT_EQ(strings->size(), 40U);
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(std::string(pointers[i]).rfind("text number " + std::to_string(i) + " ", 0), 0U);
    }
    EXPECT_EQ(sorbanixpython::StringsBuffer().finish(), nullptr);
    kemu_run_cleanup(strings.release());

    auto map = std::make_unique<sorbanixpython::StringMultiMapBuffer>();
    map->add("accept", {"text/html", "application/json"});
    map->add("empty", {});
    ASSERT_EQ(map->count(), 2U);
    char*** entries = map->entries();
    EXPECT_STREQ(entries[0][0], "accept");
    EXPECT_STREQ(entries[0][1], "text/html");
    EXPECT_STREQ(entries[0][2], "application/json");
    EXPECT_EQ(entries[0][3], nullptr);
    EXPECT_STREQ(entries[1][0], "empty");
    EXPECT_EQ(entries[1][1], nullptr);
    kemu_run_cleanup(map.release());

    auto tag = std::make_unique<sorbanixpython::PythonBinaryTagResult>();
    tag->bytes.assign(16, '\x7f');
    kemu_run_cleanup(tag.release());
    kemu_run_cleanup(new sorbanixpython::ValueCleanup<std::vector<int>>(3, 7));
    kemu_run_cleanup(nullptr);
}

// The merged-tags owner: a thread that releases it before it asks for the next gets it back
// live with its string's capacity (nothing allocated); an owner still out, one released twice
// or on another thread, or one whose string grew long is never handed out twice at once.
TEST(ExportCleanup, JoinedTextsOwnerIsKeptForTheThreadsNextCall)
{
    using sorbanixpython::JoinedStringsBuffer;
    const auto fill = [](JoinedStringsBuffer& owner, std::size_t size) {
        std::string bytes = owner.takeBytes();
        EXPECT_TRUE(bytes.empty());
        bytes.assign(size, 'x');
        bytes += '\0';
        const std::size_t starts[] = {0, size};
        return owner.adopt(std::move(bytes), starts, 2);
    };
    // Whatever this thread kept before is used up first.
    kemu_run_cleanup(JoinedStringsBuffer::obtain().release());
    (void)JoinedStringsBuffer::obtain();

    std::unique_ptr<JoinedStringsBuffer> first = JoinedStringsBuffer::obtain();
    const char* const* texts = fill(*first, 300);
    const char* const storage = texts[0];
    JoinedStringsBuffer* const kept = first.get();
    kemu_run_cleanup(first.release());
    EXPECT_FALSE(sorbanixpython::isLiveCleanup(kept));
    // A second release of the kept owner is refused (kemu_run_cleanup asks this first) and
    // leaves it kept.
    EXPECT_FALSE(sorbanixpython::takeCleanup(kept));

    std::unique_ptr<JoinedStringsBuffer> again = JoinedStringsBuffer::obtain();
    ASSERT_EQ(again.get(), kept);
    EXPECT_TRUE(sorbanixpython::isLiveCleanup(kept));
    EXPECT_EQ(fill(*again, 200)[0], storage);
    // While it is out, the next call gets an owner of its own.
    std::unique_ptr<JoinedStringsBuffer> other = JoinedStringsBuffer::obtain();
    EXPECT_NE(other.get(), kept);
    EXPECT_STREQ(fill(*other, 5)[1], "");
    kemu_run_cleanup(other.release());
    // The thread keeps one: the second released goes.
    kemu_run_cleanup(again.release());
    EXPECT_FALSE(sorbanixpython::isLiveCleanup(kept));

    // Released on another thread: kept there and freed when that thread ends (the leak check
    // sees one that is not); this thread's next owner is a new one.
    std::unique_ptr<JoinedStringsBuffer> travelling = JoinedStringsBuffer::obtain();
    fill(*travelling, 100);
    JoinedStringsBuffer* const away = travelling.get();
    std::thread([owner = travelling.release()] { kemu_run_cleanup(owner); }).join();
    EXPECT_FALSE(sorbanixpython::isLiveCleanup(away));
    std::unique_ptr<JoinedStringsBuffer> fresh = JoinedStringsBuffer::obtain();
    EXPECT_LT(fresh->takeBytes().capacity(), 100u);

    // A string grown past the kept size is freed with its owner.
    fill(*fresh, JoinedStringsBuffer::MAX_KEPT_CAPACITY + 1);
    kemu_run_cleanup(fresh.release());
    std::unique_ptr<JoinedStringsBuffer> small = JoinedStringsBuffer::obtain();
    EXPECT_LT(small->takeBytes().capacity(), 100u);
    kemu_run_cleanup(small.release());
}

// A writer that stores its texts in place gets the kept owner's string as the last call left
// it, at its size (a string grown again from empty would be filled before it is written over).
TEST(ExportCleanup, JoinedTextsOwnerHandsItsStringOnAsLeft)
{
    using sorbanixpython::JoinedStringsBuffer;
    kemu_run_cleanup(JoinedStringsBuffer::obtain().release());
    (void)JoinedStringsBuffer::obtain();

    std::unique_ptr<JoinedStringsBuffer> first = JoinedStringsBuffer::obtain();
    std::string bytes(300, 'x');
    bytes[10] = '\0';
    const std::size_t starts[] = {0, 11};
    const char* const storage = first->adopt(std::move(bytes), starts, 2)[0];
    JoinedStringsBuffer* const kept = first.get();
    kemu_run_cleanup(first.release());

    std::unique_ptr<JoinedStringsBuffer> again = JoinedStringsBuffer::obtain();
    ASSERT_EQ(again.get(), kept);
    const std::string left = again->takeBytesAsLeft();
    EXPECT_EQ(left.size(), 300u);
    EXPECT_EQ(left.data(), storage);
    kemu_run_cleanup(again.release());
}

TEST(ExportCleanup, TheOutArgumentIsWrittenOnlyOnSuccess)
{
    sorbanixpython::Cleanup* untouched = reinterpret_cast<sorbanixpython::Cleanup*>(0x1);
    const auto failing = [](sorbanixpython::StringsBuffer& owner) -> const char* const* {
        owner.add("partly filled");
        throw std::runtime_error("fill failed");
    };
    EXPECT_THROW(
        sorbanixpython::handOutCleanup<sorbanixpython::StringsBuffer>(&untouched, nullptr, failing),
        std::runtime_error);
    EXPECT_EQ(untouched, reinterpret_cast<sorbanixpython::Cleanup*>(0x1));

    try {
        sorbanixpython::handOutCleanup<sorbanixpython::StringsBuffer>(
            nullptr, nullptr, [](sorbanixpython::StringsBuffer& owner) { return owner.finish(); });
        ADD_FAILURE() << "a null out-argument was accepted";
    } catch (const util::IllegalArgumentException& e) {
        EXPECT_NE(std::string(e.what()).find("cleanup != nullptr"), std::string::npos);
    }

    sorbanixpython::Cleanup* owner = nullptr;
    const char* const* texts = sorbanixpython::handOutCleanup<sorbanixpython::StringsBuffer>(
        &owner, nullptr, [](sorbanixpython::StringsBuffer& buffer) {
            buffer.add("one");
            buffer.add("two");
            return buffer.finish();
        });
    ASSERT_NE(owner, nullptr);
    EXPECT_STREQ(texts[1], "two");
    kemu_run_cleanup(owner);
}

} // namespace exportframetest
