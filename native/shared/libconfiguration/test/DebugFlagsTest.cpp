/*
 * Tests a store of debug flags and a map of options. A flag changed through set() shows up in a
 * boolean property of the shared RuntimeConfig, in calls to listeners and in log lines, and the
 * tests compare these with what set() returns. Readers use a separate published copy, which
 * follows the live flags only when publish() runs. The option tests read one map through paths
 * with a section in front, then attach that map to a ConfigHive to see which source answers first.
 */
#include "TestSupport.h"

#include <agent/DebugFlags.h>
#include <agent/OptionSet.h>
#include <agent/config/structured/ConfigHive.h>
#include <agent/config/structured/ConfigProvider.h>

#include <util/RuntimeConfig.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using configtest::RecordingLog;
using testing::ElementsAre;

class DebugFlagsTest : public testing::Test {
protected:
    std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
    std::shared_ptr<util::RuntimeConfig> runtime = std::make_shared<util::RuntimeConfig>();
    // Must stay below log and runtime: members are initialized in declaration order, and this one
    // takes both.
    agent::DebugFlags flags{log, runtime};

    // Registering a name that exists returns its current value, so this reads what the flags
    // wrote. A name that was absent also reads false, which is why the constructor test asks
    // hasBoolean() instead.
    bool property(const std::string& name) { return runtime->registerBoolean(name, false).get(); }
};

// The flags a technology of its own would define.
class SuffixedFlags final : public agent::DebugFlags {
public:
    using DebugFlags::DebugFlags;
    const char* getFlagSuffix() const override { return "Native"; }
};

TEST_F(DebugFlagsTest, ConstructorRegistersTheWellKnownFlags)
{
    // These names are registered even though the fixture's plain DebugFlags does not count
    // "debugHttpNative" as one of its flag names, as FlagNamesNeedPrefixAndSuffix shows.
    for (const char* name :
         {"debugTaggingADKNative", "debugBootstrapNative", "debugExtendedLogNative",
          "debugInstrumentationNative", "debugInstrumentationVerboseNative", "debugFilterNative",
          "debugDumpClassesNative", "debugCommunicationNative", "debugHttpNative",
          "debugOSIIDGenerationNative"}) {
        EXPECT_TRUE(runtime->hasBoolean(name)) << name;
    }
    EXPECT_TRUE(runtime->hasInteger("debugProtobufForContentTypeNative"));
    // The second registration offers 5 but gets 0, so the value from the constructor's
    // registration stands.
    EXPECT_EQ(runtime->registerInteger("debugProtobufForContentTypeNative", 5).get(), 0);
}

TEST_F(DebugFlagsTest, ChangesAreMirroredAnnouncedAndLogged)
{
    std::vector<std::tuple<std::string, bool, void*>> heard;
    std::vector<int> order;
    // Key 2 is added before key 1 on purpose: the order {1, 2} below can then come only from
    // sorting by key, not from the order of registration.
    flags.addListener(2, [&](const std::string& name, bool value, void* data) {
        heard.emplace_back(name, value, data);
        order.push_back(2);
    });
    flags.addListener(1, [&](const std::string&, bool, void*) { order.push_back(1); });
    int token = 0;

    EXPECT_TRUE(flags.set("debugHttpNative", true, &token, 20, false));
    EXPECT_TRUE(property("debugHttpNative"));
    EXPECT_THAT(heard, ElementsAre(std::make_tuple("debugHttpNative", true, &token)));
    EXPECT_THAT(order, ElementsAre(1, 2)); // key order
    EXPECT_THAT(log->lines(), ElementsAre(RecordingLog::Line{"enabled debug flag: debugHttpNative",
                                                             util::Log::LEVEL_INFO}));

    // The same value again does nothing at all, not even at a higher priority.
    EXPECT_FALSE(flags.set("debugHttpNative", true, nullptr, 10000, true));
    EXPECT_EQ(heard.size(), 1u);
    EXPECT_EQ(log->lines().size(), 1u);
    // Had it been written, the store would now hold priority 10000 and refuse this one.
    EXPECT_TRUE(flags.set("debugHttpNative", false, nullptr, 20, false));
    // The store held true at priority 20, and a write at the same priority replaced it.
    EXPECT_FALSE(property("debugHttpNative"));
    EXPECT_EQ(log->lines().back().text, "disabled debug flag: debugHttpNative");

    // A change below the store's priority changes the flag but not the property.
    EXPECT_TRUE(flags.set("debugCustom", true, nullptr, 20, false));
    // Returns true because the flag itself went from true to false. The property was written at
    // priority 20, so the write at priority 1 is refused there and it stays true.
    EXPECT_TRUE(flags.set("debugCustom", false, nullptr, 1, false));
    EXPECT_TRUE(property("debugCustom"));
    // debugHttpNative on and off, debugCustom on and off. The repeated value was not announced,
    // while the change that the store refused was.
    EXPECT_EQ(heard.size(), 4u);

    EXPECT_TRUE(flags.removeListener(2));
    EXPECT_FALSE(flags.removeListener(2));
    // The change still takes effect, but the removed listener no longer hears it, so the count
    // stays at 4.
    EXPECT_TRUE(flags.set("debugHttpNative", true, nullptr, 20, false));
    EXPECT_EQ(heard.size(), 4u);
}

TEST_F(DebugFlagsTest, PublishTakesASnapshot)
{
    bool value = false;
    flags.set("debugA", true, nullptr, 20, false);
    // The flag is already set, but nothing has been published yet, so the lookup fails.
    EXPECT_FALSE(flags.tryGetPublished("debugA", value));
    flags.publish();
    // Both changes come after publish(): the snapshot keeps debugA as true and does not know
    // debugB.
    flags.set("debugA", false, nullptr, 20, false);
    flags.set("debugB", true, nullptr, 20, false);
    EXPECT_TRUE(flags.tryGetPublished("debugA", value));
    EXPECT_TRUE(value);
    EXPECT_FALSE(flags.tryGetPublished("debugB", value));
}

TEST_F(DebugFlagsTest, FlagNamesNeedPrefixAndSuffix)
{
    SuffixedFlags suffixed(log, runtime);
    struct Case {
        std::string name;
        bool base;
        bool native;
    };
    // A name needs the prefix "debug", case included, and the suffix of the object asked. Nothing
    // has to stand between them: "debugUndefined" passes for the base class. "debug" lacks the
    // suffix and "Native" the prefix.
    const Case cases[] = {
        {"debugHttpNative", false, true},   {"debugHttpUndefined", true, false},
        {"debugUndefined", true, false},    {"DebugHttpNative", false, false},
        {"optionHttpNative", false, false}, {"debug", false, false},
        {"Native", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(flags.isDebugFlagName(c.name), c.base) << c.name;
        EXPECT_EQ(suffixed.isDebugFlagName(c.name), c.native) << c.name;
    }
}

// Option application and the runtime configuration handling change flags while other threads
// read the published ones and register listeners: the maps are guarded.
TEST_F(DebugFlagsTest, ConcurrentSettersReadersAndListeners)
{
    std::atomic<int> notifications{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // The two threads write opposite values for the same i: at i = 3 thread 0 sets
                // debugFlag3 to false and thread 1 sets it to true. As 7 is odd, each thread also
                // flips a flag on its next visit, at i = 10, so real changes keep happening.
                flags.set("debugFlag" + std::to_string(i % 7), (i + t) % 2 == 0, nullptr, 20,
                          false);
                flags.publish();
            }
        });
    }
    threads.emplace_back([&] {
        bool value = false;
        for (int i = 0; i < 400; ++i) {
            flags.tryGetPublished("debugFlag" + std::to_string(i % 7), value);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 100; ++i) {
            // Adding key i % 3 and removing the next one keeps the listener map changing during
            // notifications: i = 2 adds key 2 and removes key 0, which i = 3 adds again.
            flags.addListener(i % 3, [&](const std::string&, bool, void*) { ++notifications; });
            flags.removeListener((i + 1) % 3);
        }
    });
    // The threads use locals by reference, and destroying a std::thread that is still joinable
    // ends the process, so all are joined before anything is checked.
    for (auto& thread : threads) {
        thread.join();
    }
    // Map and runtime property agree on every flag after the race.
    for (int i = 0; i < 7; ++i) {
        const std::string name = "debugFlag" + std::to_string(i);
        flags.publish();
        bool published = false;
        ASSERT_TRUE(flags.tryGetPublished(name, published));
        // Every write used priority 20, so the store had no reason to refuse one. A mismatch would
        // mean that two setters updated the map and the property in different orders.
        EXPECT_EQ(published, property(name)) << name;
    }
}

TEST(OptionSet, ReadsTheOneMapUnderAnyOfTheThreeSectionsTable)
{
    agent::OptionSet set;
    set.put("opt1", "5");
    set.put("flag", "maybe");
    set.put("on", " Yes ");
    set.put("text", "12abc");
    set.put("opt1", "5"); // replaced, same value
    struct Case {
        std::string path;
        bool found;
        /// None where the entry is missing or is not wholly a number.
        std::optional<std::int64_t> number;
        bool boolean;
        std::string text;
    };
    // The section does not select a type: "5" is found under all three, and extra slashes are
    // ignored. Text that is no yes-value reads as false but still counts as found, whereas a
    // number must parse whole, so "12abc" gives none. " Yes " is true, yet its string keeps the
    // blanks.
    const Case cases[] = {
        {"longMap/opt1", true, 5, false, "5"},
        {"stringMap/opt1", true, 5, false, "5"},
        {"/booleanMap//opt1/", true, 5, false, "5"},
        {"booleanMap/flag", true, std::nullopt, false, "maybe"},
        {"booleanMap/on", true, std::nullopt, true, " Yes "},
        {"longMap/text", true, std::nullopt, false, "12abc"},
        {"longMap/section/opt1", true, 5, false, "5"}, // only the last segment names the entry
        {"other/opt1", false, std::nullopt, true, "untouched"},
        {"opt1", false, std::nullopt, true, "untouched"},
        {"", false, std::nullopt, true, "untouched"},
        {"longMap/missing", false, std::nullopt, true, "untouched"},
    };
    for (const auto& c : cases) {
        // Start values that show whether a call wrote its output: a failed lookup must leave -1,
        // true and "untouched" in place.
        std::int64_t number = -1;
        bool boolean = true;
        std::string text = "untouched";
        EXPECT_EQ(set.tryGetNumber(c.path, number), c.number.has_value()) << c.path;
        EXPECT_EQ(set.tryGetBool(c.path, boolean), c.found) << c.path;
        EXPECT_EQ(set.tryGetString(c.path, text), c.found) << c.path;
        EXPECT_EQ(number, c.number.value_or(-1)) << c.path;
        EXPECT_EQ(boolean, c.boolean) << c.path;
        EXPECT_EQ(text, c.text) << c.path;
    }
}

TEST(OptionSet, AnswersTheHiveAfterItsOwnSource)
{
    agent::OptionSet set;
    set.put("debugSampling", "true");
    set.put("limit", "9");
    agent::config::structured::ConfigHive hive(nullptr);
    // The hive gets a pointer, so set is declared first and outlives it.
    hive.addAccessor(&set);
    struct Provider final : agent::config::structured::ConfigProvider {
        void provideConfig(agent::config::structured::ConfigMapper& mapper,
                           const agent::config::structured::ConfigNodeReference&) override
        {
            sampling = mapper.mapBoolWithDefault("booleanMap/debugSampling",
                                                 "booleanMap/debugSampling", false);
            // Field 0, default 1, option "9" and the update's 3 all differ, so the final value
            // tells which source answered.
            limit = mapper.mapNumberWithDefault("longMap/limit", "longMap/limit", 1);
        }
        std::string getConfigProviderName() override { return "p"; }
        bool sampling = false;
        std::int64_t limit = 0;
    } provider;
    hive.registerProvider(&provider);
    // The update has no debugSampling, so that lookup falls through to the OptionSet, whose "true"
    // beats the default false.
    hive.update(R"({"longMap":{"limit":3}})");
    EXPECT_TRUE(provider.sampling);
    EXPECT_EQ(provider.limit, 3); // the server's value comes first
}

} // namespace
