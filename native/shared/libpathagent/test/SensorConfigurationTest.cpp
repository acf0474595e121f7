/*
 * Feeds JSON texts and runtime switches to SensorConfiguration and checks the sensor sets,
 * property records and log lines that come out. The tests go through updateFromRuntimeConfig(),
 * mostly by way of the fixture's update(), and read the result back through the getters. Several
 * tests run updates in sequence on one object, because what survives from the previous update is
 * part of what they check. The last-reported cloud-event texts outlive the fixture, so the test on
 * them first brings them to a known state.
 */
#include <agent/SensorConfiguration.h>

#include <util/Log.h>
#include <util/RuntimeConfig.h>

#include <LogTestSupport.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using agent::AgentCapability;
using agent::SensorConfiguration;
using logtest::RecordingLog;
using util::Log;
using Set = std::set<std::string>;

constexpr agent::AgentCapabilities kAll = 0xFFFF;
constexpr agent::AgentCapabilities kNoBizEvents =
    kAll & ~agent::capabilityBit(AgentCapability::BizEvents);

// The entries are pasted in unchecked, so the caller supplies the commas between them: config("")
// gives an empty array, and {"sensorKey":"b"} becomes its one element.
std::string config(const std::string& entries)
{
    return R"({"knowledgeSensorConfigurations":{"entries":[)" + entries + "]}}";
}

// GoogleTest builds a new fixture for each test, so log, runtime switches and sensor state start
// fresh. The log takes levels down to FINEST, which lets an empty log prove that nothing was
// written rather than that it was filtered.
struct SensorConfigurationTest : ::testing::Test {
    RecordingLog log{Log::LEVEL_FINEST};
    util::RuntimeConfig runtime;
    SensorConfiguration sensors;

    // Returns the result instead of asserting on it, since some updates are expected to fail.
    // Tests that need another log or none call updateFromRuntimeConfig() themselves.
    util::Result update(const std::string& json, agent::AgentCapabilities allowed = kAll)
    {
        return sensors.updateFromRuntimeConfig(&log, runtime, json, allowed);
    }
    void setBoolean(const char* name, bool value)
    {
        runtime.setBoolean(name, value, util::RuntimeConfig::PRIORITY_HIGHEST, false);
    }
    void setInteger(const char* name, int value)
    {
        runtime.setInteger(name, value, util::RuntimeConfig::PRIORITY_HIGHEST, false);
    }
};

TEST_F(SensorConfigurationTest, FailedUpdatesChangeNothing)
{
    // The values that the failures must not disturb differ from a fresh state: sensor a is in two
    // sets, and capture is turned off for web requests, where an entry that omits it would give
    // true. A reset to defaults would therefore show.
    const std::string good =
        config(R"({"sensorKey":"a","enabled":true,"capture":true,"entrypoint":true},)"
               R"({"sensorKey":"com.brantexor.apm.knowledgesensor.webrequest","capture":false})");
    ASSERT_TRUE(update(good).isSuccess());
    // 4000 characters of well-formed, balanced JSON, so the nesting depth is the sole reason to
    // reject it.
    const std::string deep = std::string(2000, '[') + std::string(2000, ']');
    // The cases go from text that does not parse to JSON that parses but lacks the expected shape.
    // An array as the root or as the parent gives the same missing-member message as an empty
    // object; an entries member of the wrong type gets its own text.
    const struct {
        std::string json;
        std::string error;
    } cases[] = {
        {"", "rapidjsonutil: JSON parse error at offset 0: The document is empty. (RapidJSON:1)"},
        {"{\"a\":", "rapidjsonutil: JSON parse error at offset 5: Invalid value. (RapidJSON:3)"},
        {deep, "rapidjsonutil: JSON max depth limit 1024 reached while parsing at offset 1025"},
        {"{}", "SensorConfiguration: Missing the member `/knowledgeSensorConfigurations/entries`."},
        {"[]", "SensorConfiguration: Missing the member `/knowledgeSensorConfigurations/entries`."},
        {R"({"knowledgeSensorConfigurations":[]})",
         "SensorConfiguration: Missing the member `/knowledgeSensorConfigurations/entries`."},
        {R"({"knowledgeSensorConfigurations":{"entries":{}}})",
         "SensorConfiguration: `entries` is not an array."},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.json.substr(0, 40));
        const util::Result result = update(test.json);
        ASSERT_TRUE(result.isError());
        EXPECT_EQ(result.message(), test.error);
        EXPECT_EQ(sensors.getEnabledSensors(), Set{"a"});
        EXPECT_EQ(sensors.getCaptureSensors(), Set{"a"});
        EXPECT_FALSE(sensors.getWebRequestProperties().capture);
    }
}

TEST_F(SensorConfigurationTest, SensorSetsAndFamilies)
{
    // Mixes usable entries with ones that are passed over without failing the update: an empty
    // key, no key, and the bare number 7. Sensor b gives entrypoint as 1, which does not count as
    // true and keeps it out of the entrypoint set.
    const std::string json = config(
        R"({"sensorKey":"a","enabled":true},)"
        R"({"sensorKey":"b","capture":true,"entrypoint":1},)"
        R"({"sensorKey":"","enabled":true},{"enabled":true,"capture":true},7,)"
        R"({"sensorKey":"bizevents.http.incoming","enabled":true,"capture":true,"entrypoint":true,)"
        R"("sensorProperties":[{}]},)"
        R"({"sensorKey":"com.brantexor.apm.knowledgesensor.webrequest","enabled":true,)"
        R"("sensorProperties":[{"requestHeadersToCapture":["h"]}]},)"
        R"({"sensorKey":"com.brantexor.apm.knowledgesensor.opentracingnative.opentracing",)"
        R"("enabled":false,"sensorProperties":[{"opentracingSensorPropertyType":"ENVOY",)"
        R"("envoyIstioSidecarMonitoringEnabled":true}]},)"
        R"({"sensorKey":"Go.OpenTelemetry","enabled":true,"sensorProperties":[{}]},)"
        R"({"sensorKey":"com.brantexor.apm.knowledgesensor.php.opentelemetry","capture":true,)"
        R"("sensorProperties":[{}]},)"
        R"({"sensorKey":"wextor.cics.mq","sensorProperties":[{"includedQueueIds":["Q"]}]})");
    ASSERT_TRUE(update(json, kNoBizEvents).isSuccess());
    // Without the capability the business-event sensor is not enabled, but still captures.
    EXPECT_EQ(sensors.getEnabledSensors(),
              (Set{"Go.OpenTelemetry", "a", "com.brantexor.apm.knowledgesensor.webrequest"}));
    EXPECT_EQ(sensors.getCaptureSensors(),
              (Set{"b", "bizevents.http.incoming",
                   "com.brantexor.apm.knowledgesensor.php.opentelemetry"}));
    EXPECT_EQ(sensors.getEntrypointSensors(), Set{"bizevents.http.incoming"});
    ASSERT_NE(sensors.getIncomingCloudEventsConfig(), nullptr);
    EXPECT_EQ(sensors.getIncomingCloudEventsConfig()->sensorKey, "bizevents.http.incoming");
    EXPECT_EQ(sensors.getOutgoingCloudEventsConfig(), nullptr);

    EXPECT_EQ(sensors.getWebRequestProperties().requestHeadersToCapture,
              std::vector<std::string>{"h"});
    // The entry says nothing of capture, and the property record then reports true, while the
    // capture set above lists sensors whose entry says so outright. The two views use different
    // defaults.
    const auto openTracing = sensors.getOpenTracingProperties();
    EXPECT_FALSE(openTracing.enabled);
    EXPECT_TRUE(openTracing.capture);
    EXPECT_TRUE(openTracing.envoyIstioSidecarMonitoringEnabled);
    EXPECT_FALSE(openTracing.clientServerDetectionEnabled);
    const auto rules = sensors.getOpenTelemetryRules();
    ASSERT_EQ(rules.size(), 2U);
    EXPECT_TRUE(rules.at(SensorConfiguration::AGENT_TYPE_GO).enabled);
    EXPECT_TRUE(rules.at(SensorConfiguration::AGENT_TYPE_PHP).capture);
    EXPECT_EQ(sensors.getMainframeProperties().cicsMq.includedIds, std::vector<std::string>{"Q"});

    ASSERT_TRUE(update(json, kAll).isSuccess());
    EXPECT_TRUE(sensors.getEnabledSensors().contains("bizevents.http.incoming"));

    // A family absent from the next update returns to its defaults; mainframe sub-records and
    // cloud-event configurations keep their last value.
    ASSERT_TRUE(
        update(config(R"({"sensorKey":"wextor.nodelimit","sensorProperties":[{"nodeLimit":3}]})"))
            .isSuccess());
    EXPECT_TRUE(sensors.getEnabledSensors().empty());
    EXPECT_TRUE(sensors.getWebRequestProperties().requestHeadersToCapture.empty());
    EXPECT_TRUE(sensors.getOpenTracingProperties().enabled);
    EXPECT_FALSE(sensors.getOpenTracingProperties().envoyIstioSidecarMonitoringEnabled);
    EXPECT_TRUE(sensors.getOpenTelemetryRules().empty());
    EXPECT_EQ(sensors.getMainframeProperties().cicsMq.includedIds, std::vector<std::string>{"Q"});
    EXPECT_EQ(sensors.getMainframeProperties().nodeLimit, 3);
    EXPECT_NE(sensors.getIncomingCloudEventsConfig(), nullptr);

    // An entry without properties puts its own sub-record back to defaults, so queue Q is gone,
    // and leaves the node limit from the earlier update alone.
    ASSERT_TRUE(update(config(R"({"sensorKey":"wextor.cics.mq","capture":true})")).isSuccess());
    EXPECT_EQ(sensors.getMainframeProperties().cicsMq, agent::QueueSensorSettings{});
    EXPECT_EQ(sensors.getMainframeProperties().nodeLimit, 3);
}

TEST_F(SensorConfigurationTest, LaterEntryOfTheSameKeyReplacesTheEarlier)
{
    // For Go.OpenTelemetry the second entry replaces the first whole, so the first one's enabled
    // is lost, not merged. The web request sensor treats entries without properties differently:
    // the later one still replaces the earlier, and its missing capture goes back to true.
    ASSERT_TRUE(
        update(
            config(
                R"({"sensorKey":"Go.OpenTelemetry","enabled":true,"sensorProperties":[{"captureRules":[]}]},)"
                R"({"sensorKey":"Go.OpenTelemetry","capture":true,"sensorProperties":[{}]},)"
                R"({"sensorKey":"Go.OpenTelemetry","entrypoint":true},)"
                R"({"sensorKey":"com.brantexor.apm.knowledgesensor.webrequest","capture":false},)"
                R"({"sensorKey":"com.brantexor.apm.knowledgesensor.webrequest","entrypoint":false})"))
            .isSuccess());
    const auto rules = sensors.getOpenTelemetryRules().at(SensorConfiguration::AGENT_TYPE_GO);
    EXPECT_FALSE(rules.enabled);
    EXPECT_TRUE(rules.capture);
    EXPECT_FALSE(rules.entrypoint); // the third entry has no properties and changes nothing
    EXPECT_TRUE(sensors.getWebRequestProperties().capture);
    EXPECT_FALSE(sensors.getWebRequestProperties().entrypoint);
}

TEST_F(SensorConfigurationTest, DebugLinesFollowTheSwitch)
{
    const std::string json =
        config(R"({"sensorKey":"a","enabled":true,"entrypoint":true},{"sensorKey":"b"})");
    ASSERT_TRUE(update(json).isSuccess());
    EXPECT_TRUE(log.lines().empty());

    setBoolean("debugSensorConfigNative", true);
    ASSERT_TRUE(update(json).isSuccess());
    EXPECT_EQ(log.lines(),
              (std::vector<RecordingLog::Line>{
                  {"Sensor configuration:", Log::LEVEL_DEBUG},
                  {"  Sensor[enabled=1, capture=0, entrypoint=1, a]", Log::LEVEL_DEBUG},
                  {"  Sensor[enabled=0, capture=0, entrypoint=0, b]", Log::LEVEL_DEBUG}}));

    // The debug switch is still on here, so the silence comes from the log's level. The last call
    // shows that a null log is accepted too.
    RecordingLog quiet(Log::LEVEL_NONE);
    ASSERT_TRUE(sensors.updateFromRuntimeConfig(&quiet, runtime, json, kAll).isSuccess());
    EXPECT_TRUE(quiet.lines().empty());
    EXPECT_TRUE(sensors.updateFromRuntimeConfig(nullptr, runtime, json, kAll).isSuccess());
}

TEST_F(SensorConfigurationTest, OpenTracingTruncationLimits)
{
    // No entries are needed: the limits and the debug flag come from the runtime switches, not
    // from the JSON.
    const std::string json = config("");
    setBoolean("debugOpenTracingNative", true);
    ASSERT_TRUE(update(json).isSuccess());
    // The flag alone writes no line while both limits stand at 250.
    EXPECT_TRUE(log.containing("Using standardStringTruncationLimit").empty());
    EXPECT_TRUE(sensors.getOpenTracingProperties().debugOpenTracing);
    EXPECT_EQ(sensors.getOpenTracingProperties().standardStringTruncationLimit, 250);

    setInteger("sensor.stringTruncationLimit", 500);
    ASSERT_TRUE(update(json).isSuccess());
    EXPECT_EQ(log.containing("Using standardStringTruncationLimit"),
              std::vector<std::string>{"Using standardStringTruncationLimit limit 500 and "
                                       "webrequestStringTruncationLimit limit 250"});

    // A negative limit is raised to 0. The web request limit is a setting of its own: it stayed at
    // 250 when the general one went to 500, and becomes 80 here.
    setInteger("sensor.stringTruncationLimit", -5);
    setInteger("sensor.stringTruncationLimit.webrequest", 80);
    setBoolean("debugOpenTracingNative", false);
    ASSERT_TRUE(update(json).isSuccess());
    // Still the one line from the update before, since the debug flag is now off.
    EXPECT_EQ(log.containing("Using standardStringTruncationLimit").size(), 1U);
    const auto properties = sensors.getOpenTracingProperties();
    EXPECT_FALSE(properties.debugOpenTracing);
    EXPECT_EQ(properties.standardStringTruncationLimit, 0);
    EXPECT_EQ(properties.webrequestStringTruncationLimit, 80);
}

TEST_F(SensorConfigurationTest, CloudEventsResultIsReportedOncePerDistinctText)
{
    const std::string incomingLine =
        "incoming cloudvents: parseRuntimeConfig: 'sensorProperties' parse error (suppressing "
        "message until it changes)";
    // Lacks sensorProperties, which makes the cloud-event parse fail while the update as a whole
    // still succeeds.
    const std::string failing =
        config(R"({"sensorKey":"bizevents.http.incoming","enabled":true,"capture":true})");
    const std::string good =
        config(R"({"sensorKey":"bizevents.http.incoming","sensorProperties":[{}]},)"
               R"({"sensorKey":"bizevents.http.outgoing","sensorProperties":[{}]})");
    // The last-reported values are process-wide: start from a known outgoing failure, and a
    // new record knows the incoming success again.
    ASSERT_TRUE(sensors
                    .updateFromRuntimeConfig(nullptr, runtime,
                                             config(R"({"sensorKey":"bizevents.http.outgoing"})"),
                                             kAll)
                    .isSuccess());
    SensorConfiguration fresh;

    // Incoming success is already the last known text and stays silent; outgoing changes from
    // failure to success and is logged.
    ASSERT_TRUE(update(good).isSuccess());
    EXPECT_EQ(log.containing("cloudvents"),
              std::vector<std::string>{"outgoing cloudvents: parseRuntimeConfig: Success "
                                       "(suppressing message until it changes)"});

    // Two equal failures in a row give one line, because the text is compared with the last one
    // reported.
    ASSERT_TRUE(update(failing).isSuccess());
    ASSERT_TRUE(update(failing).isSuccess());
    EXPECT_EQ(log.containing("incoming cloudvents"), std::vector<std::string>{incomingLine});
    // A failed parse still stores a record with its key and JSON, but enabled stays false although
    // the entry says true.
    const auto stored = sensors.getIncomingCloudEventsConfig();
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->sensorKey, "bizevents.http.incoming");
    EXPECT_FALSE(stored->enabled);
    EXPECT_TRUE(stored->processedJson.has_value());

    ASSERT_TRUE(update(good).isSuccess());
    EXPECT_EQ(log.containing("incoming cloudvents").size(), 2U);
    EXPECT_TRUE(sensors.getIncomingCloudEventsConfig()->capture == false);
    EXPECT_EQ(sensors.getIncomingCloudEventsConfig()->contentLength, 65536);
}

TEST_F(SensorConfigurationTest, ReadersSeeWholeUpdates)
{
    const std::string first =
        config(R"({"sensorKey":"a","enabled":true},{"sensorKey":"b","enabled":true})");
    const std::string second = config(R"({"sensorKey":"c","enabled":true})");
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load()) {
            const Set enabled = sensors.getEnabledSensors();
            // Empty is allowed because the reader may run before the first update. A set with a
            // and c together would mean that it saw half of one update and half of the next.
            EXPECT_TRUE(enabled.empty() || enabled == (Set{"a", "b"}) || enabled == Set{"c"});
            (void)sensors.getWebRequestProperties();
            (void)sensors.getIncomingCloudEventsConfig();
        }
    });
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(sensors.updateFromRuntimeConfig(nullptr, runtime, i % 2 ? first : second, kAll)
                        .isSuccess());
    }
    // The reader uses sensors and stop by reference, so it has to be joined before they go away.
    stop = true;
    reader.join();
}

} // namespace
