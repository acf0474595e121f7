#include "TestSupport.h"

#include <agent/DebugFlags.h>
#include <agent/RuntimeConfigurationJson.h>
#include <util/RuntimeConfig.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using configtest::RecordingLog;
using util::RuntimeConfig;

class NativeDebugFlags : public agent::DebugFlags {
public:
    explicit NativeDebugFlags(std::shared_ptr<RuntimeConfig> config)
        : DebugFlags(nullptr, std::move(config))
    {
    }
    const char* getFlagSuffix() const override { return "Native"; }
};

// A store with a few properties, its debug flags, and the lines each application logged.
class RuntimeConfigurationJsonTest : public ::testing::Test {
protected:
    RuntimeConfigurationJsonTest()
    {
        m_config->registerBoolean("debugFooNative", false);
        m_config->registerBoolean("x.flag", false);
        m_config->registerInteger("n", 1);
        m_config->registerString("tenantToken", "");
        m_config->registerString("plain", "");
    }

    std::vector<std::string> apply(const std::string& text)
    {
        RecordingLog log;
        agent::applyRuntimeConfigurationJson(text, *m_config, &m_flags, &log, true,
                                             RuntimeConfig::PRIORITY_SERVER_RUNTIME_CONFIG, false);
        std::vector<std::string> lines;
        for (const RecordingLog::Line& line : log.lines()) {
            lines.push_back(line.text);
        }
        return lines;
    }

    bool published(const std::string& flag)
    {
        m_flags.publish();
        bool value = false;
        return m_flags.tryGetPublished(flag, value) && value;
    }

    std::shared_ptr<RuntimeConfig> m_config = std::make_shared<RuntimeConfig>();
    NativeDebugFlags m_flags{m_config};
};

TEST_F(RuntimeConfigurationJsonTest, ChangesAreAppliedLoggedAndDebugFlagsForwarded)
{
    EXPECT_THAT(apply(R"({"booleanMap": {"debugFooNative": true, "x.flag": "on"},
                         "longMap": {"n": "5"},
                         "stringMap": {"tenantToken": "abc", "plain": "v"}})"),
                ::testing::ElementsAre("Setting boolean property 'debugFooNative' to true",
                                       "Setting boolean property 'x.flag' to true",
                                       "Setting integer property 'n' to 5",
                                       "Setting string property 'plain' to 'v'",
                                       "Setting string property 'tenantToken' to '<hidden>'"));
    EXPECT_TRUE(published("debugFooNative"));
    bool value = false;
    EXPECT_FALSE(m_flags.tryGetPublished("x.flag", value)) << "not a debug flag name";

    // What the next document no longer names returns to its default.
    EXPECT_THAT(apply("{}"),
                ::testing::ElementsAre("Resetting boolean property 'debugFooNative' to false",
                                       "Resetting boolean property 'x.flag' to false",
                                       "Resetting integer property 'n' to 1",
                                       "Resetting string property 'plain' to ''",
                                       "Resetting string property 'tenantToken' to '<hidden>'"));
    EXPECT_FALSE(published("debugFooNative"));
}

TEST_F(RuntimeConfigurationJsonTest, EmptyOrBrokenTextsChangeNothing)
{
    m_config->setInteger("n", 7, RuntimeConfig::PRIORITY_SERVER_RUNTIME_CONFIG, false);
    EXPECT_THAT(apply(""), ::testing::IsEmpty());
    EXPECT_THAT(apply(R"({"longMap": {"n": 3})"),
                ::testing::ElementsAre("Configuration::readFromJSON parse error"));
    EXPECT_EQ(m_config->registerInteger("n", 1).get(), 7);
}

TEST_F(RuntimeConfigurationJsonTest, TheDumpOfTheDocumentHidesSecrets)
{
    const std::vector<std::string> lines =
        apply(R"({"booleanMap": {"debugDumpRuntimeConfigJsonNative": true},
                 "stringMap": {"tenantToken": "abc123", "proxyPassword": "pw9"}})");
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), ::testing::HasSubstr(R"("tenantToken":"<hidden>")"));
    for (const std::string& line : lines) {
        EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("abc123")));
        EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("pw9")));
    }
}

TEST_F(RuntimeConfigurationJsonTest, TheDumpHidesSecretsWhateverTheirKeysLookLike)
{
    // Keys written with escapes, repeated, or nested name a secret all the same.
    const std::vector<std::string> lines = apply(
        R"({"booleanMap": {"debugDumpRuntimeConfigJsonNative": true},
            "stringMap": {"tenant\u0054oken": "abc123", "pass\u0077ord": "pw9",
                          "tenantToken": "x", "tenantToken": "dup77"},
            "extra": {"deep": [{"proxy\u0050assword": "nest5"}]}})");
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), ::testing::HasSubstr("<hidden>"));
    for (const std::string& line : lines) {
        for (const char* secret : {"abc123", "pw9", "dup77", "nest5"}) {
            EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr(secret))) << line;
        }
    }
}

TEST_F(RuntimeConfigurationJsonTest, HostileDocumentsAreReadOrRefusedWhole)
{
    // Nesting beyond the reader's limit is refused without touching the store.
    std::string deep(5000, '[');
    deep += std::string(5000, ']');
    EXPECT_THAT(apply(R"({"longMap": {"n": 3}, "x": )" + deep + "}"),
                ::testing::ElementsAre("Configuration::readFromJSON parse error"));
    EXPECT_EQ(m_config->registerInteger("n", 1).get(), 1);

    // Megabytes of a value that does not convert: reported, but not echoed whole.
    const std::vector<std::string> big =
        apply(R"({"longMap": {"n": ")" + std::string(4 << 20, '7') + R"(x"}})");
    ASSERT_EQ(big.size(), 1u);
    EXPECT_THAT(big[0], ::testing::StartsWith("'n': \"7777"));
    EXPECT_THAT(big[0], ::testing::EndsWith("parse error in longMap"));
    EXPECT_LT(big[0].size(), 1000u);

    // Invalid UTF-8 and duplicate keys: the last value of a key wins.
    EXPECT_THAT(apply("{\"stringMap\": {\"plain\": \"a\xff\xfe\", \"plain\": \"b\xc3\"}, "
                      "\"longMap\": {\"n\": 4, \"n\": 5}}"),
                ::testing::ElementsAre("Setting integer property 'n' to 5",
                                       "Setting string property 'plain' to 'b\xc3'"));
}

} // namespace
