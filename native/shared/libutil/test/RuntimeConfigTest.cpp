/*
 * Exercises the runtime property store from registration to fork. A property is registered with a
 * default and read through a handle; single writes and batches given to apply then compete by
 * priority, and the returned changes are compared with the expected names, values and kinds. JSON
 * documents pass through loadOptionMaps into the value maps that apply consumes, so the two are
 * also tested in sequence. The last tests share one store between threads and forked children,
 * where a failure shows as a mixed string, a missing entry or a child that does not end in time.
 */
#include "ThreadTestSupport.h"

#include <ForkedChildren.h>
#include <rapidjsonutil/RapidJson.h>
#include <util/ForkHeldLocks.h>
#include <util/RuntimeConfig.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <unistd.h>

namespace {

using util::RuntimeConfig;
using util::RuntimePropertyChange;
using Kind = util::RuntimePropertyChangeKind;
using Mode = RuntimeConfig::ApplyMode;

constexpr int SERVER = RuntimeConfig::PRIORITY_SERVER_RUNTIME_CONFIG;
constexpr int OPTION = RuntimeConfig::PRIORITY_OPTION;

template <typename T>
std::ostream& operator<<(std::ostream& out, const RuntimePropertyChange<T>& c)
{
    return out << "{" << c.name << ", " << c.value << ", " << static_cast<int>(c.kind) << "}";
}

// Which value a property returns to: a REPLACE application that names nothing else, at a
// priority high enough to reach it.
template <typename T>
RuntimeConfig::Changes resetAll(RuntimeConfig& config)
{
    // An entry with a recorded default returns to it and one without is removed, unless its stored
    // priority is above the one given. The highest priority therefore also reaches what the
    // callers wrote at OPTION.
    return config.apply({}, Mode::REPLACE, RuntimeConfig::PRIORITY_HIGHEST, false);
}

TEST(RuntimeConfigRegistration, FirstDefaultStaysAndAllShareOneCell)
{
    RuntimeConfig config;
    const auto& first = config.registerBoolean("debugTimerNative", false);
    const auto& second = config.registerBooleanProperty(
        util::RuntimePropertyDefinition<bool>{"debugTimerNative", true});
    EXPECT_EQ(&first, &second);
    // The handle's address and its cell are compared separately, because a copied handle has
    // another address but must still read the same cell.
    EXPECT_EQ(first.cell(), second.cell());
    EXPECT_FALSE(second.get());
    EXPECT_TRUE(config.hasBoolean("debugTimerNative"));
    EXPECT_FALSE(config.hasInteger("debugTimerNative")) << "tables are per type";

    const auto& level = config.registerIntegerProperty({"optionLevelNative", 6});
    EXPECT_EQ(config.registerInteger("optionLevelNative", 9).get(), 6);
    EXPECT_EQ(level.get(), 6);

    const auto& text = config.registerStringProperty({"tenantNative", "abc"});
    EXPECT_EQ(config.registerString("tenantNative", "other").get(), "abc");
    EXPECT_EQ(text.get(), "abc");

    // Names are case-sensitive.
    config.registerBoolean("DEBUGTIMERNATIVE", true);
    EXPECT_FALSE(first.get());
}

TEST(RuntimeConfigRegistration, ASetBeforeRegistrationKeepsItsValue)
{
    RuntimeConfig config;
    EXPECT_TRUE(config.setInteger("early", 7, SERVER, false));
    EXPECT_TRUE(config.hasInteger("early"));
    const auto& early = config.registerInteger("early", 3);
    EXPECT_EQ(early.get(), 7) << "registration does not overwrite a written value";

    // With the last argument true the write records 8 as value and default together, so the
    // registration's 4 below finds a default already present and changes nothing.
    EXPECT_TRUE(config.setInteger("earlyWithDefault", 8, SERVER, true));
    const auto& withDefault = config.registerInteger("earlyWithDefault", 4);
    EXPECT_EQ(withDefault.get(), 8);

    // The recorded defaults show when the properties are reset.
    config.setInteger("early", 100, SERVER, false);
    config.setInteger("earlyWithDefault", 100, SERVER, false);
    resetAll<int>(config);
    EXPECT_EQ(early.get(), 3) << "the registration's default was recorded";
    EXPECT_EQ(withDefault.get(), 8) << "the set had recorded its default first";
}

TEST(RuntimeConfigPriority, LowerIgnoredEqualAcceptedHigherStored)
{
    RuntimeConfig config;
    const auto& value = config.registerInteger("p", 0);

    // False is returned both for a write that was outranked, such as 20 at SERVER against a value
    // stored at OPTION, and for one that brings the value already there, such as 30 over 30. A
    // caller cannot tell the two apart from the result alone.
    EXPECT_TRUE(config.setInteger("p", 10, OPTION, false));
    EXPECT_FALSE(config.setInteger("p", 20, SERVER, true)) << "lower priority is ignored";
    EXPECT_EQ(value.get(), 10);
    EXPECT_TRUE(config.setInteger("p", 30, OPTION, false)) << "equal priority is accepted";
    EXPECT_EQ(value.get(), 30);

    // The same value at a higher priority: no change reported, but the priority is kept.
    EXPECT_FALSE(config.setInteger("p", 30, RuntimeConfig::PRIORITY_HIGHEST, false));
    EXPECT_FALSE(config.setInteger("p", 40, RuntimeConfig::PRIORITY_DEFAULT, false));
    EXPECT_EQ(value.get(), 30);

    // The ignored set with alsoDefault left the default alone.
    resetAll<int>(config);
    // The reset at the highest priority meets an entry stored at that same priority, and equal is
    // enough. The result is the registered 0; had the outranked write recorded its default, it
    // would be 20.
    EXPECT_EQ(value.get(), 0);
}

TEST(RuntimeConfigPriority, PlainBooleanSetUsesTheDefaultPriority)
{
    RuntimeConfig config;
    const auto& flag = config.registerBoolean("f", false);
    EXPECT_TRUE(config.setBooleanDefaultPriority("f", true));
    EXPECT_FALSE(config.setBoolean("f", false, RuntimeConfig::PRIORITY_DEFAULT - 1, false));
    EXPECT_TRUE(flag.get());
    EXPECT_TRUE(config.setBoolean(util::RuntimePropertyDefinition<bool>{"f", true}, false,
                                  RuntimeConfig::PRIORITY_DEFAULT, false));
    EXPECT_FALSE(flag.get());
    EXPECT_FALSE(config.setBooleanDefaultPriority("f", false)) << "unchanged value";
}

TEST(RuntimeConfigApply, MergeWritesOnlyWhatIsGivenAndReportsRealChanges)
{
    RuntimeConfig config;
    const auto& a = config.registerBoolean("a", false);
    const auto& n = config.registerInteger("n", 5);
    const auto& s = config.registerString("s", "x");
    config.registerBoolean("untouched", true);

    RuntimeConfig::PropertyValues values;
    // The names are given out of order and held in unordered maps, so the sorted result a, m, zeta
    // is the work of apply and not of the input.
    values.booleanMap = {{"zeta", true}, {"a", true}, {"m", false}};
    values.longMap = {{"n", 5}, {"k", -1}};
    values.stringMap = {{"s", "y"}};
    const auto changes = config.apply(values, Mode::MERGE, SERVER, false);

    using B = RuntimePropertyChange<bool>;
    using I = RuntimePropertyChange<int>;
    using S = RuntimePropertyChange<std::string>;
    // The property m did not exist before, so writing it counts as a change even though its value
    // is false. The integer n was 5 and receives 5, so it is left out, while the new k is
    // reported.
    EXPECT_THAT(changes.booleans,
                testing::ElementsAre(B{"a", true, Kind::SET}, B{"m", false, Kind::SET},
                                     B{"zeta", true, Kind::SET}));
    EXPECT_THAT(changes.integers, testing::ElementsAre(I{"k", -1, Kind::SET}))
        << "n kept its value: no change";
    EXPECT_THAT(changes.strings, testing::ElementsAre(S{"s", "y", Kind::SET}));
    EXPECT_TRUE(a.get());
    EXPECT_EQ(n.get(), 5);
    EXPECT_EQ(s.get(), "y");
    EXPECT_TRUE(config.hasBoolean("untouched"));
}

TEST(RuntimeConfigApply, ReplaceResetsOrRemovesWhatItDoesNotName)
{
    RuntimeConfig config;
    const auto& registered = config.registerBoolean("registered", true);
    const auto& alreadyDefault = config.registerBoolean("alreadyDefault", false);
    config.setBoolean("registered", false, SERVER, false);
    config.setBoolean("loose", true, SERVER, false); // never registered: no default
    const auto& protectedValue = config.registerInteger("protected", 0);
    config.setInteger("protected", 9, OPTION, true);
    config.setInteger("looseInt", 4, OPTION, false); // no default, but above the reset
    const auto& stringValue = config.registerString("str", "def");
    config.setString("str", "cur", SERVER, false);
    config.setString("looseStr", "gone", SERVER, false);

    RuntimeConfig::PropertyValues keep;
    keep.booleanMap = {{"kept", true}};
    // Several fates meet in this one call: kept is named and set, registered returns to its
    // default, loose has no default and is removed, and the integers written at OPTION outrank the
    // batch and stay.
    const auto changes = config.apply(keep, Mode::REPLACE, SERVER, false);

    using B = RuntimePropertyChange<bool>;
    using S = RuntimePropertyChange<std::string>;
    // Changes are sorted by name across their kinds, so the new entry, the removal and the reset
    // stand in the order kept, loose, registered. A removal carries the type's empty value: false
    // here, an empty string for looseStr.
    EXPECT_THAT(changes.booleans,
                testing::ElementsAre(B{"kept", true, Kind::SET}, B{"loose", false, Kind::UNSET},
                                     B{"registered", true, Kind::RESET}))
        << "alreadyDefault did not change and is not reported";
    EXPECT_TRUE(changes.integers.empty()) << "priority 5 is above 1";
    EXPECT_THAT(changes.strings,
                testing::ElementsAre(S{"looseStr", "", Kind::UNSET}, S{"str", "def", Kind::RESET}));
    EXPECT_EQ(RuntimeConfig::describeStringChange(changes.strings[0]),
              "Resetting string property 'looseStr' to '<not set>'");

    EXPECT_TRUE(registered.get());
    EXPECT_FALSE(alreadyDefault.get());
    EXPECT_EQ(protectedValue.get(), 9);
    EXPECT_EQ(stringValue.get(), "def");
    EXPECT_FALSE(config.hasBoolean("loose"));
    EXPECT_TRUE(config.hasInteger("looseInt"));
    EXPECT_TRUE(config.hasBoolean("registered"));
    EXPECT_TRUE(config.hasBoolean("kept"));

    // A removed name comes back as a new entry with the registration's default.
    EXPECT_FALSE(config.registerBoolean("loose", false).get());
}

TEST(RuntimeConfigApply, ResetKeepsTheStoredPriority)
{
    RuntimeConfig config;
    const auto& value = config.registerInteger("r", 1);
    // The value is stored at priority 2, reset from 3, then left alone by a reset from 1. The
    // level of a reset decides whether it applies but is not itself stored, so the entry stays at
    // 2 throughout.
    config.setInteger("r", 50, 2, false);
    const auto changes = config.apply({}, Mode::REPLACE, 3, false);
    ASSERT_EQ(changes.integers.size(), 1u);
    EXPECT_EQ(value.get(), 1);
    // Had the reset stored 3, this write at 2 would be ignored.
    EXPECT_TRUE(config.setInteger("r", 60, 2, false));
    EXPECT_EQ(value.get(), 60);
    // A reset below the stored priority does nothing.
    EXPECT_TRUE(config.apply({}, Mode::REPLACE, 1, false).integers.empty());
    EXPECT_EQ(value.get(), 60);
}

TEST(RuntimeConfigApply, AlsoDefaultMakesTheBatchTheNewDefault)
{
    RuntimeConfig config;
    const auto& value = config.registerString("d", "compiled");
    RuntimeConfig::PropertyValues values;
    values.stringMap = {{"d", "configured"}};
    // The batch writes configured both as the value and as the default, replacing the compiled
    // one. With false here, the reset after the server's write would land on compiled instead.
    config.apply(values, Mode::MERGE, OPTION, true);
    config.setString("d", "server", OPTION, false);
    config.apply({}, Mode::REPLACE, OPTION, false);
    EXPECT_EQ(value.get(), "configured");
}

TEST(RuntimeConfigHandles, LiveValuesAndLifeBeyondTheStore)
{
    util::RuntimeBooleanProperty copy;
    EXPECT_FALSE(copy.get()) << "a default handle reads false";
    util::RuntimeProperty<std::string> text;
    {
        auto config = std::make_unique<RuntimeConfig>();
        copy = config->registerBoolean("live", false);
        text = config->registerString("name", "");
        config->setBoolean("live", true, SERVER, false);
        config->setString("name", "seen", SERVER, false);
        EXPECT_TRUE(copy.get());
        EXPECT_EQ(text.get(), "seen");
    }
    // The store is gone at this point, yet the handles still read the last values written. A
    // handle must keep its cell alive on its own, or these reads would touch freed memory.
    EXPECT_TRUE(copy.get());
    EXPECT_EQ(text.get(), "seen");
}

TEST(RuntimeConfigText, DescribesChanges)
{
    EXPECT_EQ(RuntimeConfig::describeBooleanChange({"a.b", true, Kind::SET}),
              "Setting boolean property 'a.b' to true");
    EXPECT_EQ(RuntimeConfig::describeBooleanChange({"a.b", false, Kind::RESET}),
              "Resetting boolean property 'a.b' to false");
    EXPECT_EQ(RuntimeConfig::describeIntegerChange({"c", 10, Kind::RESET}),
              "Resetting integer property 'c' to 10");
    EXPECT_EQ(RuntimeConfig::describeIntegerChange({"c", -3, Kind::SET}),
              "Setting integer property 'c' to -3");
    EXPECT_EQ(RuntimeConfig::describeStringChange({"d", "", Kind::UNSET}),
              "Resetting string property 'd' to '<not set>'");
    EXPECT_EQ(RuntimeConfig::describeStringChange({"x", "v w", Kind::SET}),
              "Setting string property 'x' to 'v w'");
}

TEST(RuntimeConfigText, ValuesOfSecretStringPropertiesAreHidden)
{
    // Each name contains a telling word: Token, Password, Secret or Key. The value is withheld
    // whether it was set or came back as a default, since a default may be a secret as well.
    for (const char* name : {"tenantToken", "proxyPassword", "aws.SecretAccess", "apiKey"}) {
        EXPECT_EQ(RuntimeConfig::describeStringChange({name, "s3cr3t", Kind::SET}),
                  std::string("Setting string property '") + name + "' to '<hidden>'");
        EXPECT_EQ(RuntimeConfig::describeStringChange({name, "default", Kind::RESET}),
                  std::string("Resetting string property '") + name + "' to '<hidden>'");
    }
    EXPECT_EQ(RuntimeConfig::describeStringChange({"apiKey", "", Kind::UNSET}),
              "Resetting string property 'apiKey' to '<not set>'");
    EXPECT_EQ(RuntimeConfig::describeStringChange({"proxyHost", "h:1", Kind::SET}),
              "Setting string property 'proxyHost' to 'h:1'");
}

// Reads the maps of a document; the lines the reader logged are kept.
struct LoadedMaps {
    // The parse check does not abort, because a constructor cannot use the ASSERT macros, which
    // return from the function they stand in.
    explicit LoadedMaps(const char* json, bool withLog = true)
    {
        rapidjson::Document document;
        document.Parse(json);
        EXPECT_FALSE(document.HasParseError()) << json;
        values = RuntimeConfig::loadOptionMaps(document, withLog ? &log : nullptr);
        for (const threadtest::LogLine& line : log.lines()) {
            lines.push_back(line.text);
        }
    }
    threadtest::CapturingLog log;
    RuntimeConfig::PropertyValues values;
    std::vector<std::string> lines;
};

TEST(RuntimeConfigOptionMaps, EachSectionTakesItsOwnTypeAndReportsTheRest)
{
    const LoadedMaps loaded(R"({
        "booleanMap": {"t": true, "f": false, "yes": "Yes ", "off": "OFF", "b": 1, "n": null,
                       "w": "maybe", "o": {}},
        "longMap": {"i": 7, "s": "42", "min": "-2147483648", "neg": -5, "big": "2147483648",
                    "plus": "+5", "trail": "5a", "lead": " 5", "frac": 1.5, "huge": 3000000000,
                    "empty": "", "minus": "-", "bool": true, "exp": 1e2},
        "stringMap": {"a": "x", "e": "", "num": 5, "q": ["\"x\""], "dup": "1", "dup": "2"},
        "other": {"ignored": 1}
    })");
    EXPECT_EQ(loaded.values.booleanMap,
              (std::unordered_map<std::string, bool>{
                  {"t", true}, {"f", false}, {"yes", true}, {"off", false}}));
    // A text must be a whole decimal number that fits an int: -2147483648 is the lowest and
    // passes, while 2147483648 is one above the highest and fails. A plus sign, a leading space or
    // trailing letters fail as well. The minimum is written as a subtraction because 2147483648 is
    // too large for an int literal.
    EXPECT_EQ(loaded.values.longMap,
              (std::unordered_map<std::string, int>{
                  {"i", 7}, {"s", 42}, {"min", -2147483647 - 1}, {"neg", -5}}));
    EXPECT_EQ(loaded.values.stringMap,
              (std::unordered_map<std::string, std::string>{{"a", "x"}, {"e", ""}, {"dup", "2"}}));
    // Reports follow the order of the sections boolean, long, string and the members' order within
    // each. The rejected value is written back as JSON, so the array's inner quotes are escaped
    // and 1e2, parsed as a double, reads 100.0.
    EXPECT_THAT(
        loaded.lines,
        ::testing::ElementsAre(
            "'b': 1 parse error in booleanMap", "'n': null parse error in booleanMap",
            "'w': \"maybe\" parse error in booleanMap", "'o': {} parse error in booleanMap",
            "'big': \"2147483648\" parse error in longMap", "'plus': \"+5\" parse error in longMap",
            "'trail': \"5a\" parse error in longMap", "'lead': \" 5\" parse error in longMap",
            "'frac': 1.5 parse error in longMap", "'huge': 3000000000 parse error in longMap",
            "'empty': \"\" parse error in longMap", "'minus': \"-\" parse error in longMap",
            "'bool': true parse error in longMap", "'exp': 100.0 parse error in longMap",
            "'num': 5 parse error in stringMap", "'q': [\"\\\"x\\\"\"] parse error in stringMap"));
}

TEST(RuntimeConfigOptionMaps, MissingOrMisshapenPartsGiveEmptyMaps)
{
    // Two documents lack the sections, one of them by being an array, and two have sections that
    // are not objects. Each gives empty maps rather than an error, which REPLACE then treats as
    // naming nothing.
    for (const char* json :
         {"{}", "[]", R"({"booleanMap": [true], "longMap": 3})", R"({"stringMap": "x"})"}) {
        const LoadedMaps loaded(json);
        EXPECT_TRUE(loaded.values.booleanMap.empty()) << json;
        EXPECT_TRUE(loaded.values.longMap.empty()) << json;
        EXPECT_TRUE(loaded.values.stringMap.empty()) << json;
    }
    // Without a log, rejected members are skipped silently.
    const LoadedMaps quiet(R"({"longMap": {"x": "y", "z": 1}})", false);
    EXPECT_EQ(quiet.values.longMap, (std::unordered_map<std::string, int>{{"z", 1}}));
}

TEST(RuntimeConfigOptionMaps, AnEmptyDocumentReplacesTheServersValuesWithDefaults)
{
    RuntimeConfig config;
    const auto& flag = config.registerBoolean("flag", false);
    const auto& local = config.registerInteger("local", 1);
    config.setInteger("local", 5, OPTION, false);
    const LoadedMaps first(R"({"booleanMap": {"flag": "on"}, "longMap": {"local": 9}})");
    config.apply(first.values, Mode::REPLACE, SERVER, false);
    EXPECT_TRUE(flag.get());
    EXPECT_EQ(local.get(), 5) << "an option outranks the server";

    const LoadedMaps empty("{}");
    // An empty batch is a real instruction in REPLACE mode: it withdraws what the server had set,
    // so flag returns to false. The property local outranks the batch and keeps its 5.
    const RuntimeConfig::Changes changes = config.apply(empty.values, Mode::REPLACE, SERVER, false);
    EXPECT_FALSE(flag.get());
    EXPECT_EQ(local.get(), 5);
    EXPECT_THAT(changes.booleans,
                ::testing::ElementsAre(RuntimePropertyChange<bool>{"flag", false, Kind::RESET}));
}

TEST(RuntimeConfigConcurrency, RegistrationsWritesAndReadsFromManyThreads)
{
    RuntimeConfig config;
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 2000;
    std::vector<const util::RuntimeIntegerProperty*> handles(THREADS);
    std::atomic<bool> torn{false};

    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // The index is captured by value because the loop variable moves on while the thread runs.
        // Each worker writes only its own slot of handles, so the vector needs no lock.
        threads.emplace_back([&, t] {
            handles[t] = &config.registerInteger("shared", t);
            const auto& text = config.registerString("text", "aaaa");
            for (int i = 0; i < ROUNDS; ++i) {
                // The index doubles as the priority, so thread 7 outranks the rest. Once its first
                // write is in, the others' writes to shared are ignored, and the end value does
                // not depend on how the threads interleave.
                config.setInteger("shared", i, t, false);
                config.setString("text", i % 2 ? "bbbb" : "aaaa", SERVER, false);
                const std::string seen = text.get();
                if (seen != "aaaa" && seen != "bbbb") {
                    torn = true;
                }
                if (i % 100 == 0) {
                    RuntimeConfig::PropertyValues values;
                    values.longMap = {{"batch" + std::to_string(t), i}};
                    config.apply(values, Mode::MERGE, SERVER, false);
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (int t = 1; t < THREADS; ++t) {
        EXPECT_EQ(handles[t], handles[0]) << "one entry, one handle";
    }
    EXPECT_FALSE(torn);
    // The highest priority was THREADS - 1; its last write was ROUNDS - 1, and every later
    // write of a lower priority was ignored.
    EXPECT_EQ(handles[0]->get(), ROUNDS - 1);
    for (int t = 0; t < THREADS; ++t) {
        EXPECT_TRUE(config.hasInteger("batch" + std::to_string(t)));
    }
}

// A forking server forks while agent threads read and write settings: the child must find
// every table and string whole, and every word free, though no agent resets anything here.
TEST(RuntimeConfigFork, ChildrenForkedAmidWritesFindTablesAndStringsWholeAndFree)
{
    RuntimeConfig config;
    // Texts of 64 KiB take long enough to copy that a fork can fall into the middle of one, and
    // their differing letters expose a mixture of the two.
    const std::string as(64 * 1024, 'a');
    const std::string bs(64 * 1024, 'b');
    const util::RuntimeStringProperty& text = config.registerString("text", as);
    (void)config.registerInteger("before", 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; !stop; ++i) {
            config.setString("text", i % 2 ? bs : as, SERVER, false);
            std::this_thread::yield();
        }
    });
    threads.emplace_back([&] {
        while (!stop) {
            (void)text.get();
            std::this_thread::yield();
        }
    });
    threads.emplace_back([&] {
        // New names: the table grows and rehashes.
        for (int i = 0; !stop; ++i) {
            (void)config.registerInteger("grown" + std::to_string(i % 5000), i);
        }
    });
    int failures = 0;
    for (int round = 0; round < 100 && failures == 0; ++round) {
        const pid_t pid = ::fork();
        // The child has only the thread that forked. A word held by one of the other three at that
        // moment would have no owner left to release it, and the calls below would wait on it
        // without end.
        if (pid == 0) {
            const std::string seen = text.get();
            const bool whole = seen == as || seen == bs;
            (void)config.registerInteger("child", 1);
            // The child has added an entry as well as read one, so the table must be usable for
            // writing too. It leaves through _exit, which runs no destructors or exit handlers on
            // the copied state.
            const bool found = config.hasInteger("child") && config.hasInteger("before");
            ::_exit(whole && found ? 0 : 10);
        }
        ASSERT_GT(pid, 0);
        const int code = testsupport::exitCodeOf(pid, std::chrono::seconds(20));
        EXPECT_EQ(code, 0) << "round " << round
                           << (code < 0 ? ": the child spun on a word held at the fork"
                                        : ": the child read a half-written value");
        failures += code != 0 ? 1 : 0;
    }
    stop = true;
    for (auto& thread : threads) {
        thread.join();
    }
}

namespace forkorder {

// Handlers given to pthread_atfork stay for the life of the process and run at other tests' forks
// too. While this is false they record nothing, so only the fork under test leaves steps.
std::atomic<bool> recording{false};
std::vector<std::string> steps;

void record(void* name) noexcept
{
    if (recording) {
        steps.emplace_back(static_cast<const char*>(name));
    }
}

} // namespace forkorder

// The words are taken after every other fork handler prepared, whenever it was registered,
// and given back before any other handler finishes, in the reverse order in both processes.
TEST(RuntimeConfigFork, ParticipantsLockLastAndUnlockFirstInReverseOrder)
{
    // The static makes the registration happen once per process, even when the test is repeated,
    // because there is no call to take such handlers back.
    static const bool registered =
        ::pthread_atfork([] { forkorder::record(const_cast<char*>("other prepare")); },
                         [] { forkorder::record(const_cast<char*>("other parent")); },
                         [] { forkorder::record(const_cast<char*>("other child")); }) == 0;
    ASSERT_TRUE(registered);
    static char first[] = "first";
    static char second[] = "second";
    const auto lock = [](void* name) noexcept { forkorder::record(name); };
    const auto unlock = [](void* name) noexcept {
        if (forkorder::recording) {
            forkorder::steps.push_back(std::string("~") + static_cast<const char*>(name));
        }
    };
    const util::ForkHeldLocks a(lock, unlock, first);
    const util::ForkHeldLocks b(lock, unlock, second);
    forkorder::steps.clear();
    // Each process ends up with six steps, so room for 16 keeps the vector from growing inside a
    // fork handler.
    forkorder::steps.reserve(16);
    forkorder::recording = true;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        forkorder::recording = false;
        std::string joined;
        for (const std::string& step : forkorder::steps) {
            joined += step + ";";
        }
        (void)!::write(fds[1], joined.data(), joined.size());
        ::_exit(0);
    }
    forkorder::recording = false;
    ASSERT_GT(pid, 0);
    ::close(fds[1]);
    std::string child;
    char buffer[256];
    // End of input comes when no process holds the write end. The parent closed its own just above
    // and the child's goes with its exit, so the loop ends; with the parent's left open it would
    // wait forever.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
        child.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    EXPECT_EQ(testsupport::exitCodeOf(pid), 0);
    // The first three steps are recorded before the process splits and appear in the child by
    // inheritance. Each process then releases for itself and ends with its own foreign handler.
    EXPECT_EQ(forkorder::steps, (std::vector<std::string>{"other prepare", "first", "second",
                                                          "~second", "~first", "other parent"}));
    EXPECT_EQ(child, "other prepare;first;second;~second;~first;other child;");
}

} // namespace
