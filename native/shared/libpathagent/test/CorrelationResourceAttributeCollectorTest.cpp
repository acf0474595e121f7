#include <agent/CorrelationResourceAttributeCollector.h>
#include <correlation/CaptureValue.h>
#include <resourceattributes/ResourceAttributeStorage.h>
#include <util/HashableString.h>
#include <util/RuntimeConfig.h>

#include <AgentLogTestSupport.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace collectortest {

using agent::CorrelationResourceAttributeCollector;
using Realm = ::resourceattributes::Realm;
using Storage = ::resourceattributes::ResourceAttributeStorage;

/// Each attribute as "text" or "#number", by key.
std::map<std::string, std::string> flatten(const correlation::ResourceAttributes& attributes)
{
    std::map<std::string, std::string> out;
    for (const auto& [key, attribute] : attributes) {
        const correlation::CaptureValue& value = attribute.getValue();
        out[key.text()] = value.getType() == instrumentation::core::CAPTURE_TYPE_STRING
                              ? value.getString().text()
                              : "#" + std::to_string(value.getInt64());
    }
    return out;
}

void put(Storage& storage, const std::string& key, const std::string& value,
         Realm realm = Realm::General)
{
    ASSERT_TRUE(storage.add(::resourceattributes::Domain::predefined, key, realm, value, 0,
                            ::resourceattributes::Source::unknown));
}

class CollectorTest : public ::testing::Test {
protected:
    CorrelationResourceAttributeCollector collector()
    {
        return CorrelationResourceAttributeCollector(
            &m_log, "Python", "1.2.3",
            m_runtime.registerBoolean("debugDisablePrimaryQuarnFieldsAndTagsNative", false),
            m_runtime.registerBoolean("debugDisableVarnholdexEnrichmentNative", false));
    }
    void setSwitch(const char* name, bool on)
    {
        m_runtime.setBoolean(name, on, util::RuntimeConfig::PRIORITY_SERVER_RUNTIME_CONFIG, false);
    }

    logtest::KeepingAgentLog m_log;
    util::RuntimeConfig m_runtime;
};

TEST_F(CollectorTest, TheSdkAndProcessAttributesComeFirstAndSecondaryValuesOfProcessKeysWin)
{
    Storage primary;
    put(primary, "process.executable.name", "python3", Realm::Process);
    put(primary, "process.executable.path", "/usr/bin/python3", Realm::Process);
    // Only the process realm counts for the executable keys.
    put(primary, "process.executable.name", "ignored", Realm::Host);
    put(primary, "os.name", "Linux");
    put(primary, "cloud.provider", "aws");
    Storage secondary;
    put(secondary, "process.executable.name", "python3.12", Realm::Process);
    put(secondary, "os.name", "other");
    put(secondary, "unlisted.key", "x");

    const auto collected = flatten(collector().collect(primary, &secondary));
    const std::map<std::string, std::string> expected = {
        {"telemetry.sdk.language", "Python"},
        {"telemetry.sdk.name", "sorbanix"},
        {"telemetry.sdk.version", "1.2.3"},
        {"process.executable.name", "python3.12"},
        {"process.executable.path", "/usr/bin/python3"},
        // A listed text key takes the primary table's value.
        {"os.name", "Linux"},
        {"cloud.provider", "aws"},
    };
    EXPECT_EQ(collected, expected);
}

TEST_F(CollectorTest, IntegerAttributesParseStrictlyAndWarnAboutTheRest)
{
    struct Case {
        const char* text;
        const char* expected; // null: skipped with the warning
    };
    const Case cases[] = {
        {"1234", "#1234"},
        {"-9223372036854775808", "#-9223372036854775808"},
        {"9223372036854775807", "#9223372036854775807"},
        {"+5", nullptr},
        {" 5", nullptr},
        {"5a", nullptr},
        {"9223372036854775808", nullptr},
        {"-", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        m_log.clear();
        Storage storage;
        put(storage, "process.pid", c.text);
        const auto collected = flatten(collector().collect(storage));
        const auto found = collected.find("process.pid");
        const std::string warning = std::string("Skipping resource attribute [process.pid: '") +
                                    c.text + "'] (int parse failed)";
        if (c.expected != nullptr) {
            ASSERT_NE(found, collected.end());
            EXPECT_EQ(found->second, c.expected);
            EXPECT_TRUE(m_log.containing("int parse failed").empty());
        } else {
            EXPECT_EQ(found, collected.end());
            EXPECT_EQ(m_log.containing(warning).size(), 1U);
        }
    }
}

TEST_F(CollectorTest, TheSwitchesLeaveOutPrimaryFieldsTagsAndTopologyAttributes)
{
    Storage storage;
    put(storage, "azure.location", "westeurope");
    put(storage, "k8s.cluster.name", "prod");
    put(storage, "primary_tags.team", "payments");
    put(storage, "zq.varnholdex.host", "HOST-1");
    put(storage, "cloud.region", "eu");

    struct Case {
        bool primaryOff;
        bool topologyOff;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {false,
         false,
         {"azure.location", "k8s.cluster.name", "primary_tags.team", "zq.varnholdex.host",
          "cloud.region"},
         {}},
        // azure.location is also a listed text key: the switch keeps it out all the same.
        {true,
         false,
         {"zq.varnholdex.host", "cloud.region"},
         {"azure.location", "k8s.cluster.name", "primary_tags.team"}},
        {false,
         true,
         {"azure.location", "primary_tags.team", "cloud.region"},
         {"zq.varnholdex.host"}},
    };
    const auto made = collector();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.primaryOff) + " " + std::to_string(c.topologyOff));
        // The switches are read at each collection: one collector serves all cases.
        setSwitch("debugDisablePrimaryQuarnFieldsAndTagsNative", c.primaryOff);
        setSwitch("debugDisableVarnholdexEnrichmentNative", c.topologyOff);
        const auto collected = flatten(made.collect(storage));
        for (const std::string& key : c.present) {
            EXPECT_EQ(collected.count(key), 1U) << key;
        }
        for (const std::string& key : c.absent) {
            EXPECT_EQ(collected.count(key), 0U) << key;
        }
    }
}

TEST_F(CollectorTest, OpenTelemetryPairsNeedKeyAndValueAndAreLoggedAtDebug)
{
    EXPECT_TRUE(collector().collectFromOpenTelemetry(nullptr).empty());
    const agent::OpenTelemetryPairs pairs = {
        {util::HashableString("service.name"), util::HashableString("")},
        {util::HashableString(""), util::HashableString("orphan")},
        {util::HashableString("deployment.environment"), util::HashableString("prod")},
    };
    const auto collected = flatten(collector().collectFromOpenTelemetry(&pairs));
    const std::map<std::string, std::string> expected = {{"deployment.environment", "prod"}};
    EXPECT_EQ(collected, expected);
    EXPECT_EQ(m_log
                  .containing("CorrelationResourceAttributeCollector: Got Resource Attribute "
                              "from OTEL Env Vars [deployment.environment:prod]")
                  .size(),
              1U);
    EXPECT_TRUE(m_log.containing("service.name").empty());
}

TEST_F(CollectorTest, AttributesBeyondTheContainerLimitAreDroppedSilently)
{
    Storage storage;
    for (int i = 0; i < 80; ++i) {
        put(storage, "zq.varnholdex.k" + std::to_string(100 + i), "v");
    }
    const auto collected = collector().collect(storage);
    EXPECT_EQ(collected.size(), correlation::MAX_ATTRIBUTES_PER_NODE);
    // The three SDK attributes came first and stay.
    EXPECT_EQ(flatten(collected).count("telemetry.sdk.name"), 1U);
    EXPECT_TRUE(m_log.containing("maximum number of attributes").empty());
}

} // namespace collectortest
