#include "TestSupport.h"
#include "WaitUntil.h"

#include <agent/config/ConfigException.h>
#include <agent/config/structured/ConfigHive.h>
#include <agent/config/structured/ConfigHub.h>
#include <agent/config/structured/ConfigListener.h>
#include <agent/config/structured/ConfigNodeReference.h>
#include <agent/config/structured/ConfigProvider.h>
#include <agent/config/structured/detail/ValueNode.h>

#include <util/AssertionErrorException.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using agent::config::ConfigException;
using namespace agent::config::structured;
using configtest::RecordingLog;
using configtest::thrownText;
using testing::ElementsAre;
using testing::HasSubstr;

// A provider or listener made of a function; counts its calls.
class Callee final : public ConfigProvider, public ConfigListener {
public:
    using Provide = std::function<void(ConfigMapper&, const ConfigNodeReference&)>;
    using Changed = std::function<void(const ConfigNodeReference&)>;

    explicit Callee(std::string name, Provide provide = {}, Changed changed = {})
        : m_name(std::move(name)), m_provide(std::move(provide)), m_changed(std::move(changed))
    {
    }

    void provideConfig(ConfigMapper& mapper, const ConfigNodeReference& source) override
    {
        ++provided;
        if (m_provide) {
            m_provide(mapper, source);
        }
    }
    std::string getConfigProviderName() override { return m_name; }
    void onConfigChanged(const ConfigNodeReference& config) override
    {
        ++told;
        if (m_changed) {
            m_changed(config);
        }
    }
    std::string getConfigListenerName() override { return m_name; }

    int provided = 0;
    int told = 0;

private:
    std::string m_name;
    Provide m_provide;
    Changed m_changed;
};

// A fixed answer for one path, standing for another configuration store.
class FixedAccessor final : public ConfigAccessor {
public:
    bool tryGetNumber(const std::string& path, std::int64_t& out) override
    {
        return path == "longMap/extra" && (out = 77, true);
    }
    bool tryGetBool(const std::string& path, bool& out) override
    {
        return path == "booleanMap/extra" && (out = true, true);
    }
    bool tryGetString(const std::string& path, std::string& out) override
    {
        return path == "stringMap/extra" && (out = "from accessor", true);
    }
};

TEST(ConfigHive, UpdateMapsFromSourceAccessorsAndDefaults)
{
    RecordingLog log;
    ConfigHive hive(&log);
    FixedAccessor accessor;
    hive.addAccessor(&accessor);
    struct Mapped {
        std::int64_t number = 0;
        bool flag = false;
        std::string text;
    } seen;
    Callee provider("values", [&](ConfigMapper& mapper, const ConfigNodeReference&) {
        seen.number = mapper.mapNumberWithDefault("longMap/limit", "longMap/limit", 5);
        seen.flag = mapper.mapBoolWithDefault("booleanMap/on", "booleanMap/on", false);
        seen.text = mapper.mapStringWithDefault("stringMap/s", "stringMap/extra", "d");
        mapper.mapNumberWithDefault("longMap/extra", "longMap/extra", 1);
        mapper.mapBoolWithDefault("booleanMap/missing", "booleanMap/missing", true);
    });
    hive.registerProvider(&provider);
    hive.update(R"({"longMap":{"limit":"250"},"booleanMap":{"on":"true"}})");

    EXPECT_EQ(seen.number, 250);
    EXPECT_TRUE(seen.flag); // the JSON string true
    EXPECT_EQ(seen.text, "from accessor");
    EXPECT_EQ(hive.getNumberAt(CONFIG_NODE_CURRENT_CONFIG, "longMap/limit"), 250);
    EXPECT_EQ(hive.getNumberAt(CONFIG_NODE_CURRENT_CONFIG, "longMap/extra"), 77);
    EXPECT_TRUE(hive.getBoolAt(CONFIG_NODE_CURRENT_CONFIG, "booleanMap/missing"));
    EXPECT_EQ(hive.getValueTypeAt(CONFIG_NODE_CURRENT_CONFIG, "stringMap/s"), VALUE_STRING);
    EXPECT_EQ(hive.getChildCountAt(CONFIG_NODE_CURRENT_CONFIG, ""), 3u);
    EXPECT_EQ(hive.getChildNameAt(CONFIG_NODE_CURRENT_CONFIG, "", 0), "longMap");
    // The source stays readable as JSON.
    EXPECT_EQ(hive.getStringAt(CONFIG_NODE_CURRENT_SOURCE, "longMap/limit"), "250");
    EXPECT_TRUE(log.lines().empty());
}

TEST(ConfigHive, MappingTheSamePathTwiceKeepsTheFirstValue)
{
    ConfigHive hive(nullptr);
    std::vector<std::int64_t> returned;
    Callee provider("twice", [&](ConfigMapper& mapper, const ConfigNodeReference&) {
        returned.push_back(mapper.mapNumberWithDefault("a/n", "x/first", 1));
        returned.push_back(mapper.mapNumberWithDefault("a/n", "x/second", 2));
    });
    hive.registerProvider(&provider);
    hive.update(R"({"x":{"second":9}})");
    EXPECT_THAT(returned, ElementsAre(1, 9));
    EXPECT_EQ(hive.getNumberAt(CONFIG_NODE_CURRENT_CONFIG, "a/n"), 1);
}

TEST(ConfigHive, ALateListenerCatchesUpAloneWithItsProvidersPart)
{
    ConfigHive hive(nullptr);
    Callee early("early", [](ConfigMapper& mapper, const ConfigNodeReference&) {
        mapper.mapNumberWithDefault("longMap/early", "longMap/early", 1);
    });
    hive.registerProvider(&early);
    hive.registerListener(&early);
    std::int64_t lateSaw = 0;
    Callee late(
        "late",
        [](ConfigMapper& mapper, const ConfigNodeReference&) {
            mapper.mapNumberWithDefault("longMap/late", "longMap/late", 2);
        },
        [&](const ConfigNodeReference& config) { lateSaw = config.getNumber("longMap/late"); });

    // Before any update there is nothing to catch up with.
    hive.registerProvider(&late);
    hive.registerListener(&late);
    hive.catchUp(&late);
    EXPECT_EQ(late.told, 0);
    hive.unregisterListener(&late);
    hive.unregisterProvider(&late);

    hive.update(R"({"longMap":{"early":"5","late":"7"}})");
    EXPECT_EQ(early.told, 1);
    hive.registerProvider(&late);
    hive.registerListener(&late);
    hive.catchUp(&late);
    EXPECT_EQ(late.told, 1);
    EXPECT_EQ(lateSaw, 7);
    EXPECT_EQ(early.told, 1);
    EXPECT_EQ(hive.getNumberAt(CONFIG_NODE_CURRENT_CONFIG, "longMap/early"), 5);
    EXPECT_EQ(hive.getNumberAt(CONFIG_NODE_CURRENT_CONFIG, "longMap/late"), 7);

    // A listener that is not registered hears nothing; the next update tells everyone once.
    Callee stranger("stranger");
    hive.catchUp(&stranger);
    EXPECT_EQ(stranger.told, 0);
    hive.update(R"({"longMap":{"late":"8"}})");
    EXPECT_EQ(early.told, 2);
    EXPECT_EQ(late.told, 2);
    EXPECT_EQ(lateSaw, 8);
    EXPECT_THROW(hive.catchUp(nullptr), util::AssertionErrorException);
}

// Each text is a whole update: the source it leaves and the line logged.
TEST(ConfigHive, SourcesThatAreNoContainerStillUpdateTable)
{
    struct Case {
        std::string json;
        std::vector<RecordingLog::Line> lines;
        int sourceType;
    };
    const std::vector<Case> cases = {
        {"", {{"ConfigHive: JSON config empty", util::Log::LEVEL_INFO}}, VALUE_NULL},
        {"{\"a\":", {{"ConfigHive: JSON parse error!", util::Log::LEVEL_INFO}}, VALUE_NULL},
        {"42", {{"ConfigHive: JSON parse error!", util::Log::LEVEL_INFO}}, VALUE_NUMBER},
        {"{}", {}, VALUE_NONE},
        {"[1]", {}, VALUE_NONE},
    };
    for (const auto& c : cases) {
        RecordingLog log;
        ConfigHive hive(&log);
        Callee callee("c", [](ConfigMapper& mapper, const ConfigNodeReference&) {
            EXPECT_EQ(mapper.mapNumberWithDefault("n", "a", 3), 3);
        });
        hive.registerProvider(&callee);
        hive.registerListener(&callee);
        hive.update(c.json);
        EXPECT_EQ(log.lines(), c.lines) << c.json;
        EXPECT_EQ(callee.provided, 1) << c.json;
        EXPECT_EQ(callee.told, 1) << c.json;
        EXPECT_EQ(hive.resolveNodeHandle(CONFIG_NODE_CURRENT_SOURCE)->getValueType(), c.sourceType);
        EXPECT_EQ(hive.getNumberAt(CONFIG_NODE_CURRENT_CONFIG, "n"), 3) << c.json;
    }
}

TEST(ConfigHive, FailingCalleesAreContainedOneByOne)
{
    RecordingLog log;
    ConfigHive hive(&log);
    Callee first("first", [](ConfigMapper& mapper, const ConfigNodeReference&) {
        mapper.mapNumberWithDefault("one", "one", 1);
        throw std::runtime_error("bad source");
    });
    Callee second("second", [](ConfigMapper&, const ConfigNodeReference&) { throw 42; });
    Callee third("third", [](ConfigMapper& mapper, const ConfigNodeReference&) {
        mapper.mapNumberWithDefault("three", "three", 3);
    });
    std::vector<std::int64_t> seenByListener;
    Callee listener1("l1", {},
                     [](const ConfigNodeReference& config) { config.getNumber("missing/path"); });
    Callee listener2("l2", {}, [&](const ConfigNodeReference& config) {
        seenByListener.push_back(config.getNumber("one"));
        seenByListener.push_back(config.getNumber("three"));
    });
    for (Callee* callee : {&first, &second, &third}) {
        hive.registerProvider(callee);
    }
    hive.registerListener(&listener1);
    hive.registerListener(&listener2);
    hive.update("{}");

    EXPECT_EQ(third.provided, 1);
    EXPECT_EQ(listener2.told, 1);
    EXPECT_THAT(seenByListener, ElementsAre(1, 3)); // what the thrower mapped before it threw stays
    EXPECT_THAT(log.lines(),
                ElementsAre(RecordingLog::Line{"Config Provider 'first' signaled: bad source",
                                               util::Log::LEVEL_INFO},
                            RecordingLog::Line{"Config Provider 'second' threw unknown exception",
                                               util::Log::LEVEL_WARNING},
                            RecordingLog::Line{"Config Listener 'l1' signaled: Config path not "
                                               "found: missing/path",
                                               util::Log::LEVEL_INFO}));
}

TEST(ConfigHive, RegistrationAndPreconditions)
{
    ConfigHive hive(nullptr);
    Callee a("a");
    Callee b("b");
    hive.registerListener(&a);
    hive.registerListener(&b);
    hive.registerListener(&a);
    hive.update("{}");
    EXPECT_EQ(a.told, 2);
    EXPECT_TRUE(hive.unregisterListener(&a));
    EXPECT_TRUE(hive.unregisterListener(&a));
    EXPECT_FALSE(hive.unregisterListener(&a));
    EXPECT_FALSE(hive.unregisterProvider(&a));
    hive.update("{}");
    EXPECT_EQ(a.told, 2);
    EXPECT_EQ(b.told, 2);

    // A listener that leaves during the notification and one that joins: the running update
    // calls the ones registered when it began.
    Callee late("late");
    Callee leaving("leaving", {}, [&](const ConfigNodeReference&) {
        hive.unregisterListener(&leaving);
        hive.registerListener(&late);
    });
    hive.registerListener(&leaving);
    hive.update("{}");
    EXPECT_EQ(leaving.told, 1);
    EXPECT_EQ(late.told, 0);
    EXPECT_EQ(b.told, 3);
    hive.update("{}");
    EXPECT_EQ(leaving.told, 1);
    EXPECT_EQ(late.told, 1);

    struct Case {
        std::function<void()> call;
        std::string text;
    };
    ConfigHive fresh(nullptr);
    const std::vector<Case> cases = {
        {[&] { fresh.registerProvider(nullptr); },
         "Assertion \"provider != nullptr\" failed. provider is NULL"},
        {[&] { fresh.unregisterProvider(nullptr); },
         "Assertion \"provider != nullptr\" failed. provider is NULL"},
        {[&] { fresh.registerListener(nullptr); },
         "Assertion \"listener != nullptr\" failed. listener is NULL"},
        {[&] { fresh.resolveNodeHandle(CONFIG_NODE_CURRENT_CONFIG); },
         "Assertion \"currentConfig != nullptr\" failed. No current config available"},
        {[&] { fresh.resolveNodeHandle(CONFIG_NODE_CURRENT_SOURCE); },
         "Assertion \"currentSource != nullptr\" failed. Not in mapping phase"},
        {[&] { fresh.mapBoolWithDefault("a", "a", true); },
         "Assertion \"newConfig != nullptr\" failed. Not in mapping phase"},
        {[&] { fresh.setRaw("a", nullptr); },
         "Assertion \"newConfig != nullptr\" failed. Not in mapping phase"},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << "no throw: " << c.text;
        } catch (const util::AssertionErrorException& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.text));
        }
    }
    EXPECT_EQ(thrownText([&] { fresh.resolveNodeHandle(static_cast<ConfigNodeHandle>(3)); }),
              "invalid node handle");
    ConfigHub hub(nullptr);
    EXPECT_EQ(&hub.resolveHive(CONFIG_HIVE_1), &hub.resolveHive(CONFIG_HIVE_1));
    EXPECT_NE(&hub.resolveHive(CONFIG_HIVE_1), &hub.resolveHive(CONFIG_HIVE_2));
    EXPECT_EQ(thrownText([&] { hub.resolveHive(static_cast<ConfigHiveHandle>(3)); }),
              "invalid config handle");
}

TEST(ConfigHive, RawAndComplexPlacement)
{
    ConfigHub hub(nullptr);
    ConfigHive& hive = hub.resolveHive(CONFIG_HIVE_1);
    ConfigHive& other = hub.resolveHive(CONFIG_HIVE_2);
    other.update(R"({"x":1})");
    std::vector<std::string> errors;
    Callee provider("p", [&](ConfigMapper& mapper, const ConfigNodeReference& source) {
        mapper.setComplex("semantic/components", source.getChild("components"));
        mapper.setRaw("raw/value", std::make_shared<detail::ValueNode>("r"));
        for (const auto& call : std::vector<std::function<void()>>{
                 [&] { mapper.setRaw("", std::make_shared<detail::ValueNode>("r")); },
                 [&] {
                     mapper.setRaw("raw/value/below", std::make_shared<detail::ValueNode>("r"));
                 },
                 [&] {
                     mapper.setComplex(
                         "o", ConfigNodeReference(&other, CONFIG_NODE_CURRENT_SOURCE, "x"));
                 },
                 [&] { mapper.setComplex("m", source.getChild("missing")); },
             }) {
            errors.push_back(thrownText(call));
        }
    });
    hive.registerProvider(&provider);
    hive.update(R"({"components":[{"name":"c1"},{"name":"c2"}]})");
    EXPECT_THAT(errors, ElementsAre("no parent path", "Config node not found: below",
                                    "owner mismatch", "Config path not found: missing"));

    const ConfigNodeReference config(&hive, CONFIG_NODE_CURRENT_CONFIG, "");
    EXPECT_EQ(config.getString("raw/value"), "r");
    std::vector<std::string> names;
    for (const auto& child : config.getChildren("semantic/components")) {
        names.push_back(child.getString("name"));
        EXPECT_THAT(child.getPath(), testing::StartsWith("/semantic/components/"));
    }
    EXPECT_THAT(names, ElementsAre("c1", "c2"));
    // The subtree is the source's own, not a copy.
    EXPECT_EQ(hive.getValueTypeAt(CONFIG_NODE_CURRENT_CONFIG, "semantic/components/1/name"),
              VALUE_STRING);
}

TEST(ConfigNodeReference, JoinsRelativePathsWithOneSlash)
{
    struct Case {
        std::string base;
        std::string relative;
        std::string joined;
    };
    const Case cases[] = {
        {"a", "b", "a/b"},   {"a", "/b", "a/b"}, {"a/", "b", "a/b"},
        {"a/", "/b", "a/b"}, {"", "b", "/b"},    {"", "/b", "/b"},
        {"a", "", "a/"},     {"a/", "", "a/"},   {"a", "//b", "a//b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ConfigNodeReference::joinPath(c.base, c.relative), c.joined)
            << c.base << " + " << c.relative;
    }

    ConfigHive hive(nullptr);
    hive.update(R"({"a":{"b":7,"c":{"d":true}}})");
    const ConfigNodeReference a(&hive, CONFIG_NODE_CURRENT_SOURCE, "a");
    EXPECT_EQ(a.getNumber("/b"), 7);
    EXPECT_EQ(a.getNumber("b"), 7);
    EXPECT_EQ(a.getChild("b").getNumber(), 7);
    EXPECT_TRUE(a.getChild("c").getBool("d"));
    EXPECT_EQ(a.getValueType(), VALUE_NONE);
    EXPECT_FALSE(a.exists("missing"));
    EXPECT_TRUE(a.exists("c/d"));
    EXPECT_EQ(thrownText([&] { a.getNumber("missing"); }), "Config path not found: a/missing");

    // A reference resolves anew on every read: it sees the next update.
    hive.update(R"({"a":{"b":8}})");
    EXPECT_EQ(a.getNumber("b"), 8);
    EXPECT_FALSE(a.exists("c"));
}

// The hive's accessor face reads the current source with the JSON conversions.
TEST(ConfigHive, AccessorFaceTable)
{
    ConfigHive hive(nullptr);
    std::int64_t number = -1;
    bool flag = true;
    std::string text = "untouched";
    EXPECT_FALSE(hive.tryGetNumber("a", number)); // before any update
    hive.update(R"({"n":"12x","b":"true","s":"v","arr":[1,2],"nul":null})");
    EXPECT_TRUE(hive.tryGetNumber("n", number));
    EXPECT_EQ(number, 12);
    EXPECT_TRUE(hive.tryGetBool("b", flag));
    EXPECT_TRUE(flag);
    EXPECT_TRUE(hive.tryGetBool("s", flag));
    EXPECT_FALSE(flag);
    EXPECT_TRUE(hive.tryGetString("/s/", text));
    EXPECT_EQ(text, "v");
    EXPECT_TRUE(hive.tryGetNumber("arr/1", number));
    EXPECT_EQ(number, 2);
    text = "untouched";
    EXPECT_FALSE(hive.tryGetString("arr/2", text));
    EXPECT_FALSE(hive.tryGetString("s/deeper", text));
    EXPECT_EQ(text, "untouched");
    EXPECT_TRUE(hive.tryGetString("nul", text));
    EXPECT_EQ(text, "");
}

// Readers copy the current trees while updates replace them; under ThreadSanitizer a plain
// shared pointer here is a reported race (and can free a tree a reader is taking).
TEST(ConfigHiveConcurrency, ReadersSeeWholeTreesWhileUpdatesReplaceThem)
{
    ConfigHive hive(nullptr);
    Callee provider("copy", [](ConfigMapper& mapper, const ConfigNodeReference&) {
        const auto value = mapper.mapNumberWithDefault("v", "v", -1);
        mapper.mapNumberWithDefault("w", "w", -1);
        EXPECT_GE(value, 0);
    });
    hive.registerProvider(&provider);
    hive.update(R"({"v":0,"w":0})");

    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            const ConfigNodeReference config(&hive, CONFIG_NODE_CURRENT_CONFIG, "");
            while (!stop.load()) {
                // One tree at a time: both values come from the same update.
                const ConfigNodePtr tree = hive.resolveNodeHandle(CONFIG_NODE_CURRENT_CONFIG);
                const auto v = tree->getChild("v")->getValueNumber();
                const auto w = tree->getChild("w")->getValueNumber();
                EXPECT_EQ(v, w);
                std::int64_t fromSource = -1;
                EXPECT_TRUE(hive.tryGetNumber("v", fromSource));
                EXPECT_GE(fromSource, 0);
                EXPECT_GE(config.getNumber("v"), 0);
                ++reads;
            }
        });
    }
    for (int i = 1; i <= 300; ++i) {
        hive.update(R"({"v":)" + std::to_string(i) + R"(,"w":)" + std::to_string(i) + "}");
    }
    EXPECT_TRUE(
        testsupport::waitUntil([&] { return reads.load() >= 30; }, "the readers to read 30 times"));
    stop = true;
    for (auto& reader : readers) {
        testsupport::joinWithin(reader, "a reader to end");
    }
    EXPECT_EQ(hive.getNumberAt(CONFIG_NODE_CURRENT_CONFIG, "v"), 300);
}

} // namespace
