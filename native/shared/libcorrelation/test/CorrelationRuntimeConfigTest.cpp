/*
 * Checks how a CorrelationRuntimeConfig turns a util::RuntimeConfig, extern defaults and startup
 * limits into the effective settings returned by current(). Most tests follow one path: write
 * properties into the configuration, construct the object or call update(), then compare the
 * settings and the captured log lines. Corrections are covered along that path: clamping, scaling
 * by lane count, fallbacks and precedence between keys. Other tests push values in directly, such
 * as the agent threshold, the fixed exponent and the sampling documents, and check what a later
 * re-read or a refused document leaves behind. One test copies the masking settings while updates
 * run, and the last shows debug flags that need no update() call.
 */
#include "ConcurrentReads.h"
#include "TestLog.h"

#include <correlation/CorrelationDebugFlags.h>
#include <correlation/CorrelationRuntimeConfig.h>

#include <rapidjsonutil/Error.h>
#include <util/Log.h>
#include <util/RuntimeConfig.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace correlation {
namespace {

using correlationtest::LogLine;
using correlationtest::TestLog;
using Values = CorrelationRuntimeConfig::Values;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Each property in these tests is written at this one priority, so a later write to the same key
// replaces the earlier one.
constexpr int PRIORITY = util::RuntimeConfig::PRIORITY_OPTION;

// Fixture whose members are the inputs of one CorrelationRuntimeConfig. The object keeps using
// m_config after construction, because properties set later are picked up by update(). The fixture
// members outlive the pointer that make() returns, which each test holds in a local variable.
class CorrelationRuntimeConfigTest : public ::testing::Test {
protected:
    // Construction already reads the configuration once, so properties that should count from the
    // start, and changes to m_extern or m_startup, have to be in place before this call.
    std::unique_ptr<CorrelationRuntimeConfig> make()
    {
        return std::make_unique<CorrelationRuntimeConfig>(m_config, m_extern, m_startup, m_log);
    }

    // Changes only m_config. Settings that were already read keep their old values until the
    // object under test reads the configuration again, usually through update().
    void setInteger(std::string_view key, int value)
    {
        m_config.setInteger(key, value, PRIORITY, false);
    }
    void setBoolean(std::string_view key, bool value)
    {
        m_config.setBoolean(key, value, PRIORITY, false);
    }

    util::RuntimeConfig m_config;
    // The flag becomes the default of sqlNormalization and the number the default of
    // stringTruncationLimit. The unusual 777 makes it visible in the key table that the value
    // really comes from here.
    CorrelationRuntimeConfig::ExternDefaults m_extern{true, 777};
    CorrelationStartupConfig m_startup;
    // Collects lines from construction and from later calls alike, so a test that checks several
    // steps has to clear it in between or it would see the earlier lines again.
    TestLog m_log{util::Log::LEVEL_FINEST};
};

// Tells which kind of property a key is and whether it belongs to traffic control. MILLIS keys are
// written and looked up as integers, just like INTEGER keys; the TRAFFIC_ kinds differ in that
// construction does not register them.
enum class Reader { INTEGER, MILLIS, BOOLEAN, TRAFFIC_INTEGER, TRAFFIC_BOOLEAN };

// One row of the key table. Booleans are stored as 0 or 1, so a single row type serves all
// readers.
struct KeyCase {
    const char* key;
    Reader reader;
    // Picks the setting out of the values, so the loops can compare any field without knowing its
    // name or type.
    std::function<std::int64_t(const Values&)> field;
    std::int64_t defaultValue;
    // For boolean readers any nonzero number is written as true.
    int setTo;           // written into the runtime configuration
    std::int64_t result; // the setting after a re-read
};

// Makes a lambda without captures for one member of Values. The cast to a signed 64-bit type lets
// bool, signed and unsigned fields be compared alike: a timeout of -1 stays -1, and large unsigned
// limits do not turn negative.
#define FIELD(name) [](const Values& v) { return static_cast<std::int64_t>(v.name.get()); }

// Every key read by update(): its default, a configured value and what becomes of it
// (bounds included).
const std::vector<KeyCase>& keyCases()
{
    // Built on the first call and kept, so the returned reference stays valid for all loops. The
    // rows take effect together in one update and must not disturb each other: the minimum root
    // path threshold of 60, for example, stays below the configured 2000, or the latter would be
    // raised. In most rows the result equals the written value. The exceptions show a correction:
    // 51 is capped to 50, 100 becomes 200, 259 becomes 3, response mode 3 becomes 0 and -5 becomes
    // 0.
    static const std::vector<KeyCase> cases = {
        {"stringTruncationLimit", Reader::INTEGER, FIELD(stringTruncationLimit), 777, 100, 100},
        {"sensor.stringTruncationLimit.spanattribute.value", Reader::INTEGER,
         FIELD(spanAttributeValueTruncationLimit), 4096, 10, 10},
        {"sensor.stringTruncationLimit.database", Reader::INTEGER,
         FIELD(databaseStringTruncationLimit), 4096, 11, 11},
        {"correlation.spanStringTruncationLimit", Reader::INTEGER, FIELD(spanStringTruncationLimit),
         65536, 12, 12},
        {"correlation.maximumUnresolvedHostNameDelayRounds", Reader::INTEGER,
         FIELD(unresolvedHostNameDelayRounds), 30, 51, 50},
        {"subPathSamplingExponent", Reader::TRAFFIC_INTEGER, FIELD(subPathSamplingExponent), 0, 3,
         3},
        {"adaptiveSamplingMinimumRootPathThreshold", Reader::TRAFFIC_INTEGER,
         FIELD(adaptiveSamplingMinimumRootPathThreshold), 50, 60, 60},
        {"adaptiveSamplingRootPathThreshold", Reader::TRAFFIC_INTEGER,
         FIELD(adaptiveSamplingRootPathThreshold), 1000, 2000, 2000},
        {"adaptiveSamplingTopXLimit", Reader::TRAFFIC_INTEGER, FIELD(adaptiveSamplingTopXLimit), 20,
         21, 21},
        {"adaptiveSamplingBucketSizePercent", Reader::TRAFFIC_INTEGER,
         FIELD(adaptiveSamplingBucketSizePercent), 5, 6, 6},
        {"adaptiveSamplingEnableBurstChecking", Reader::TRAFFIC_BOOLEAN,
         FIELD(adaptiveSamplingBurstChecking), 1, 0, 0},
        {"correlation.trafficControlResourceRequestLimitPercent", Reader::INTEGER,
         FIELD(trafficControlResourceRequestLimitPercent), 10, 100, 100},
        {"correlation.requireSpecificServerIds", Reader::BOOLEAN, FIELD(requireSpecificServerIds),
         1, 0, 0},
        {"correlation.enableSubPathSampling", Reader::BOOLEAN, FIELD(subPathSampling), 0, 1, 1},
        {"correlation.enablePathInfoFromTraceId", Reader::BOOLEAN, FIELD(pathInfoFromTraceId), 0, 1,
         1},
        {"correlation.disableSettingTraceParent", Reader::BOOLEAN,
         FIELD(settingTraceParentDisabled), 0, 1, 1},
        {"correlation.disableTraceContext", Reader::BOOLEAN, FIELD(traceContextDisabled), 0, 1, 1},
        {"correlation.subPathAccessorLaneCnt", Reader::INTEGER, FIELD(subPathAccessorLaneCount), 4,
         2, 2}, // more than 4 lanes would scale the limits below
        {"correlation.experimental.enableAutoPoolAdapting", Reader::BOOLEAN,
         FIELD(autoPoolAdapting), 0, 1, 1},
        {"correlation.absoluteSubPathLimit", Reader::INTEGER, FIELD(absoluteSubPathLimit), 10000,
         123, 123},
        {"correlation.absoluteLocalPathLimit", Reader::INTEGER, FIELD(absoluteLocalPathLimit),
         10000, 124, 124},
        {"correlation.absoluteNodeLimit", Reader::INTEGER, FIELD(absoluteNodeLimit), 100000, 125,
         125},
        {"correlation.absoluteAttachmentLimit", Reader::INTEGER, FIELD(absoluteAttachmentLimit),
         200000, 126, 126},
        {"correlation.additionalIgnoredSubPaths", Reader::INTEGER, FIELD(additionalIgnoredSubPaths),
         20000, 100, 200},
        {"correlation.linkNodeVersion", Reader::INTEGER, FIELD(linkNodeVersion), 1, 2, 2},
        {"correlation.maxNodesPerPath", Reader::INTEGER, FIELD(maxNodesPerPath), 10000, 5, 5},
        {"correlation.maxLongRunningPaths", Reader::INTEGER, FIELD(maxLongRunningPaths), 100, 5, 5},
        {"correlation.longRunningPathTimeoutMs", Reader::MILLIS, FIELD(longRunningPathTimeoutMs),
         5400000, -1, -1},
        {"correlation.pathTimeoutMs", Reader::MILLIS, FIELD(pathTimeoutMs), 600000, 1000, 1000},
        {"correlation.maxSerializedSubPathMessageSize", Reader::INTEGER,
         FIELD(maxSerializedSubPathMessageSize), 4194304, 1024, 1024},
        {"debugEnableSubPathDroppingNative", Reader::BOOLEAN, FIELD(subPathDropping), 1, 0, 0},
        {"correlation.maxPathLifeTimeMs", Reader::MILLIS, FIELD(maxPathLifeTimeMs), 0, 60000,
         60000},
        {"correlation.enableDelayNodeSending", Reader::BOOLEAN, FIELD(delayedNodeSending), 1, 0, 0},
        {"correlation.minRootNodeAgeMs", Reader::MILLIS, FIELD(minRootNodeAgeMs), 3000, 1, 1},
        {"correlation.nodesPerPathThreshold", Reader::INTEGER, FIELD(nodesPerPathThreshold), 1000,
         2, 2},
        {"correlation.localPathsPerPathThreshold", Reader::INTEGER,
         FIELD(localPathsPerPathThreshold), 100, 2, 2},
        {"correlation.pathPoolPercentageThreshold", Reader::INTEGER,
         FIELD(pathPoolPercentageThreshold), 80, 70, 70},
        {"correlation.nodePoolPercentageThreshold", Reader::INTEGER,
         FIELD(nodePoolPercentageThreshold), 80, 70, 70},
        {"correlation.v1UpdatingTimeMs", Reader::MILLIS, FIELD(v1UpdatingTimeMs), 3000, 1, 1},
        {"correlation.v2UpdatingTimeMs", Reader::MILLIS, FIELD(v2UpdatingTimeMs), 200, 1, 1},
        {"correlation.maxMainPathPercentage", Reader::INTEGER, FIELD(maxMainPathPercentage), 90, 1,
         1},
        {"correlation.maxEmergencyFinalizablePaths", Reader::INTEGER,
         FIELD(maxEmergencyFinalizablePaths), 1, 2, 2},
        {"correlation.maxLocalPathsPerMainPath", Reader::INTEGER, FIELD(maxLocalPathsPerMainPath),
         100000, 2, 2},
        {"correlation.finalizingMainPathTimeoutMs", Reader::MILLIS,
         FIELD(finalizingMainPathTimeoutMs), 5000, 2, 2},
        {"correlation.enableLocalPathNodeAggregation", Reader::BOOLEAN,
         FIELD(localPathNodeAggregation), 1, 0, 0},
        {"debugEnableLocalPathDroppingNative", Reader::BOOLEAN, FIELD(localPathDropping), 1, 0, 0},
        {"correlation.enableLocalLinkReusage", Reader::BOOLEAN, FIELD(localLinkReusage), 1, 0, 0},
        {"correlation.experimental.enableOrphaningAllLocalPathFails", Reader::BOOLEAN,
         FIELD(orphaningAllLocalPathFails), 0, 1, 1},
        {"correlation.experimental.enableOrphanedLocalPathTraceIdSpanId", Reader::BOOLEAN,
         FIELD(orphanedLocalPathTraceIdSpanId), 0, 1, 1},
        {"correlation.enableSpanSensorDropping", Reader::BOOLEAN, FIELD(spanSensorDropping), 0, 1,
         1},
        {"correlation.enableDroppingLocalPathBeneathDbNode", Reader::BOOLEAN,
         FIELD(droppingLocalPathBeneathDbNode), 0, 1, 1},
        {"correlation.enableCustomTagRootPathSampling", Reader::BOOLEAN,
         FIELD(customTagRootPathSampling), 0, 1, 1},
        {"correlation.enableResourceAttributes", Reader::BOOLEAN, FIELD(resourceAttributes), 1, 0,
         0},
        {"correlation.enableSpanAttributes", Reader::BOOLEAN, FIELD(spanAttributes), 1, 0, 0},
        {"correlation.experimental.subPathResourceAttributesMaxCount", Reader::INTEGER,
         FIELD(subPathResourceAttributesMaxCount), 100, 3, 3},
        {"sqlNormalizationCacheSize", Reader::INTEGER, FIELD(sqlNormalizationCacheSize), 4096, 3,
         3},
        {"debugEnableSqlNormalizationNative", Reader::BOOLEAN, FIELD(sqlNormalization), 1, 0, 0},
        {"maximumAggregationsPerNodeSequence", Reader::INTEGER,
         FIELD(maxAggregationsPerNodeSequence), 512, 3, 3},
        {"maximumAggregatedBindValueEntriesPerNode", Reader::INTEGER,
         FIELD(maxAggregatedBindValueEntriesPerNode), 128, 3, 3},
        {"correlation.maximumAggregationDurationReservoirSize", Reader::INTEGER,
         FIELD(aggregationDurationReservoirSize), 10, 3, 3},
        {"correlation.enableSpanAttributeAggregation", Reader::BOOLEAN,
         FIELD(spanAttributeAggregation), 1, 0, 0},
        {"correlation.respectDynamoDbSpanAttributes", Reader::BOOLEAN,
         FIELD(respectDynamoDbSpanAttributes), 0, 1, 1},
        {"correlation.enableMethodNodeAggregation", Reader::BOOLEAN, FIELD(methodNodeAggregation),
         0, 1, 1},
        {"correlation.maximumExceptionStackFrames", Reader::INTEGER, FIELD(maxExceptionStackFrames),
         100, 3, 3},
        {"debugEnableStopAggregationBySerializationNative", Reader::BOOLEAN,
         FIELD(stopAggregationBySerialization), 1, 0, 0},
        {"debugEnableStopDbAggregationByExceptionOccurrenceNative", Reader::BOOLEAN,
         FIELD(stopDbAggregationByExceptionOccurrence), 1, 0, 0},
        {"debugEnableSplitDbPrepareExecutionAggregationNative", Reader::BOOLEAN,
         FIELD(splitDbPrepareExecutionAggregation), 1, 0, 0},
        {"debugSimulateIgnoringOfAllRootPathsNative", Reader::BOOLEAN,
         FIELD(simulateIgnoringOfAllRootPaths), 0, 1, 1},
        {"correlation.tagging.version", Reader::INTEGER, FIELD(taggingVersion), 4, 259, 3},
        {"correlation.maxIgnoredPathContexts", Reader::INTEGER, FIELD(maxIgnoredPathContexts),
         25000, 3, 3},
        {"correlation.enableSkippedAsIgnoredPath", Reader::BOOLEAN, FIELD(skippedAsIgnoredPath), 1,
         0, 0},
        {"correlation.responseTaggingMode", Reader::INTEGER, FIELD(responseTaggingMode), 0, 3, 0},
        {"debugEnableAutosensorStatisticsNative", Reader::BOOLEAN, FIELD(autosensorStatistics), 0,
         1, 1},
        {"correlation.enableV4Extensions", Reader::BOOLEAN, FIELD(ra4Extensions), 1, 0, 0},
        {"correlation.enableV4TraceContextExtension", Reader::BOOLEAN,
         FIELD(ra4TraceContextExtension), 1, 0, 0},
        {"correlation.enableV4CustomTagExtension", Reader::BOOLEAN, FIELD(ra4CustomTagExtension), 1,
         0, 0},
        {"correlation.enableTraceCaptureReasonExtension", Reader::BOOLEAN,
         FIELD(traceCaptureReasonExtension), 1, 0, 0},
        {"correlation.maximumTagDepth", Reader::INTEGER, FIELD(maxTagDepth), 100, 3, 3},
        {"correlation.traceStateWriteMode", Reader::INTEGER, FIELD(traceStateWriteMode), 1, 2, 2},
        {"correlation.clientIpMaskingMode", Reader::INTEGER, FIELD(clientIpMaskingMode), 0, 2, 2},
        {"correlation.enableEnhancedMongoDbMasking", Reader::BOOLEAN, FIELD(enhancedMongoDbMasking),
         1, 0, 0},
        {"correlation.mongoDbNormalizationFlags", Reader::INTEGER, FIELD(mongoDbNormalizationFlags),
         3, 1, 1},
        {"correlation.maxSpanLinksPerNode", Reader::INTEGER, FIELD(maxSpanLinksPerNode), 128, -5,
         0},
    };
    return cases;
}

// Runs the table in three passes: defaults right after construction, then writing all properties,
// then the settings after one re-read. A new key needs a row in keyCases() to be covered here.
TEST_F(CorrelationRuntimeConfigTest, EveryKeyHasItsDefaultAndFollowsItsProperty)
{
    // Set explicitly because the default of correlation.absoluteSubPathLimit comes from the
    // startup configuration, and its row expects 10000.
    m_startup.absoluteSubPathLimit = 10000;
    auto config = make();
    for (const KeyCase& c : keyCases()) {
        EXPECT_EQ(c.field(config->current()), c.defaultValue) << c.key;
        // The plain keys are registered with their default; traffic-control keys are read only
        // when configured.
        const bool registered = c.reader == Reader::BOOLEAN || c.reader == Reader::TRAFFIC_BOOLEAN
                                    ? m_config.hasBoolean(c.key)
                                    : m_config.hasInteger(c.key);
        // A key counts as traffic control for both value types, so the check expects exactly these
        // rows to be absent from the configuration while all others are present.
        const bool trafficControl =
            c.reader == Reader::TRAFFIC_INTEGER || c.reader == Reader::TRAFFIC_BOOLEAN;
        EXPECT_EQ(registered, !trafficControl) << c.key;
    }
    // All properties are written before the single update below, so the results also show that the
    // rows work side by side.
    for (const KeyCase& c : keyCases()) {
        if (c.reader == Reader::BOOLEAN || c.reader == Reader::TRAFFIC_BOOLEAN) {
            setBoolean(c.key, c.setTo != 0);
        } else {
            setInteger(c.key, c.setTo);
        }
    }
    // Without this call current() would still return the defaults checked in the first loop.
    config->update(m_log);
    for (const KeyCase& c : keyCases()) {
        EXPECT_EQ(c.field(config->current()), c.result) << c.key;
    }
}

// The startup and extern values are changed before make(), as they supply defaults rather than
// configured properties. Distinct numbers per limit reveal a mix-up between them.
TEST_F(CorrelationRuntimeConfigTest, DefaultsComeFromExternAndStartupValues)
{
    m_startup.absoluteSubPathLimit = 111;
    m_startup.absoluteNodeLimit = 222;
    m_startup.absoluteAttachmentLimit = 333;
    m_extern = {false, 55};
    auto config = make();
    EXPECT_EQ(config->current().absoluteSubPathLimit, 111u);
    EXPECT_EQ(config->current().absoluteNodeLimit, 222u);
    EXPECT_EQ(config->current().absoluteAttachmentLimit, 333u);
    // The startup value shows up in defaults() as well as in current(), since no property
    // overrides it here.
    EXPECT_EQ(config->defaults().absoluteSubPathLimit, 111u);
    EXPECT_EQ(config->current().stringTruncationLimit, 55u);
    // The extern flag, false in this test, switches the default of SQL normalization off; with the
    // fixture's own true the key table expects it on.
    EXPECT_FALSE(config->current().sqlNormalization);
    // The database limit has a fixed default, not the extern one.
    EXPECT_EQ(config->current().databaseStringTruncationLimit, 4096u);
    // Plain defaults need no correction and leave the lane count at 4, so construction has nothing
    // to report.
    EXPECT_THAT(m_log.lines(), IsEmpty());
}

// A traffic-control key can be given plainly or with the prefix "tc.". The plain key works alone,
// and the prefixed one wins once both are set.
TEST_F(CorrelationRuntimeConfigTest, TrafficControlPrefixTakesPrecedence)
{
    auto config = make();
    setInteger("adaptiveSamplingTopXLimit", 30);
    config->update(m_log);
    EXPECT_EQ(config->current().adaptiveSamplingTopXLimit, 30u);
    // The plain key still holds 30 at this point, so reading 40 afterwards proves precedence
    // rather than a missing competitor.
    setInteger("tc.adaptiveSamplingTopXLimit", 40);
    config->update(m_log);
    EXPECT_EQ(config->current().adaptiveSamplingTopXLimit, 40u);

    // Here both forms are written before one update with opposite values, so the order of writing
    // plays no part in which one is chosen.
    setBoolean("adaptiveSamplingEnableBurstChecking", false);
    setBoolean("tc.adaptiveSamplingEnableBurstChecking", true);
    config->update(m_log);
    EXPECT_TRUE(config->current().adaptiveSamplingBurstChecking);
}

// A configured value together with the setting it ends up as and the exact log lines it causes; an
// empty list means that the value is accepted silently.
struct LoggedCorrection {
    const char* key;
    int value;
    std::int64_t result;
    std::vector<LogLine> lines;
};

// The resource request limit is valid from 1 to 100 percent. Both ends are accepted without a
// message, while 0 and 101 are replaced by the default of 10 and reported with a warning that
// names the refused value.
TEST_F(CorrelationRuntimeConfigTest, CorrectionsAndTheirLogLines)
{
    // Lines are compared in full, text and level, so the trailing space belongs to the expected
    // message.
    const LogLine resourceWarning0{
        "TrafficControl ResourceRequestLimit 0% wrong configured, use default "
        "ResourceRequestLimit 10% instead ",
        util::Log::LEVEL_WARNING};
    const LogLine resourceWarning101{
        "TrafficControl ResourceRequestLimit 101% wrong configured, use default "
        "ResourceRequestLimit 10% instead ",
        util::Log::LEVEL_WARNING};
    const std::vector<LoggedCorrection> cases = {
        {"correlation.trafficControlResourceRequestLimitPercent", 0, 10, {resourceWarning0}},
        {"correlation.trafficControlResourceRequestLimitPercent", 101, 10, {resourceWarning101}},
        {"correlation.trafficControlResourceRequestLimitPercent", 100, 100, {}},
        {"correlation.trafficControlResourceRequestLimitPercent", 1, 1, {}},
    };
    for (const LoggedCorrection& c : cases) {
        // Each case gets its own configuration and log, because the correction already happens
        // during construction and lines of an earlier case must not be counted again.
        util::RuntimeConfig config;
        config.setInteger(c.key, c.value, PRIORITY, false);
        TestLog log;
        CorrelationRuntimeConfig settings(config, m_extern, m_startup, log);
        EXPECT_EQ(settings.current().trafficControlResourceRequestLimitPercent, c.result);
        EXPECT_EQ(log.lines(), c.lines) << c.value;
    }
}

// Negative input must not slip past an upper bound. As an unsigned number -1 is 4294967295, so the
// delay rounds end at their maximum of 50 and the lanes at 8. The response tagging mode behaves
// differently: a value out of range falls back to 0, not to the highest mode.
TEST_F(CorrelationRuntimeConfigTest, BoundsCatchNegativeValues)
{
    setInteger("correlation.maximumUnresolvedHostNameDelayRounds", -1);
    setInteger("correlation.subPathAccessorLaneCnt", -1);
    setInteger("correlation.responseTaggingMode", -1);
    // The digit count ends at 255 for -1, the same ceiling that a too large value such as 300
    // reaches in the UrlMaskingSettings test.
    setInteger("correlation.masking.url.maskedNumberMinDigits", -1);
    auto config = make();
    EXPECT_EQ(config->current().unresolvedHostNameDelayRounds, 50u);
    EXPECT_EQ(config->current().subPathAccessorLaneCount, 8u);
    EXPECT_EQ(config->current().responseTaggingMode, 0u);
    EXPECT_EQ(config->urlMaskingSettings().maskedNumberMinDigits, 255);
}

// The effective threshold is the smaller of the configured value and the override, and is then
// raised to the configured minimum if it lies below it. With 1000 configured and a minimum of 50,
// an override of 500 gives 500, 20 gives 50, and 5000 gives 1000. Each step that decides something
// writes its own log line.
TEST_F(CorrelationRuntimeConfigTest, RootPathThresholdOverride)
{
    const LogLine smallerOverride{"TrafficControl: Using smaller 'override' RootPathThreshold 500 "
                                  "instead of configured RootPathThreshold 1000",
                                  util::Log::LEVEL_INFO};
    auto config = make();
    setInteger("correlation.override.adaptiveSamplingRootPathThreshold", 500);
    config->update(m_log);
    EXPECT_EQ(config->current().adaptiveSamplingRootPathThreshold, 500u);
    EXPECT_THAT(m_log.lines(), ElementsAre(smallerOverride));

    m_log.clear();
    // 20 first wins against 1000 and is then lifted to 50, so two lines are expected, in the order
    // of the two steps: an info line for the choice and a warning for the correction.
    setInteger("correlation.override.adaptiveSamplingRootPathThreshold", 20);
    config->update(m_log);
    EXPECT_EQ(config->current().adaptiveSamplingRootPathThreshold, 50u);
    EXPECT_THAT(m_log.lines(),
                ElementsAre(LogLine{"TrafficControl: Using smaller 'override' RootPathThreshold 20 "
                                    "instead of configured RootPathThreshold 1000",
                                    util::Log::LEVEL_INFO},
                            LogLine{"TrafficControl: RootPathThreshold 20 is configured too low, "
                                    "using configured MinimumRootPathThreshold 50 instead",
                                    util::Log::LEVEL_WARNING}));

    m_log.clear();
    // An override can only lower the threshold. The larger 5000 is ignored in favour of the
    // configured 1000, and the log says so.
    setInteger("correlation.override.adaptiveSamplingRootPathThreshold", 5000);
    config->update(m_log);
    EXPECT_EQ(config->current().adaptiveSamplingRootPathThreshold, 1000u);
    EXPECT_THAT(m_log.lines(),
                ElementsAre(LogLine{"TrafficControl: Using smaller configured RootPathThreshold "
                                    "1000 instead of 'override' RootPathThreshold 5000 ",
                                    util::Log::LEVEL_INFO}));

    // The agent's threshold goes through the same correction.
    m_log.clear();
    // 10 lies below the minimum of 50 and is raised, yet still counts as a valid agent threshold.
    config->setAgentRootPathThreshold(m_log, 10, true);
    EXPECT_TRUE(config->current().agentRootPathThresholdValid);
    EXPECT_EQ(config->current().agentRootPathThreshold, 50u);
    // Zero means that the agent supplies no threshold: it is marked invalid instead of being
    // raised to the minimum like the 10 above.
    config->setAgentRootPathThreshold(m_log, 0, true);
    EXPECT_FALSE(config->current().agentRootPathThresholdValid);
    config->setAgentRootPathThreshold(m_log, 300, true);
    // The agent's threshold is not a property, so a re-read has to carry it over; otherwise every
    // update would lose what the agent sent.
    config->update(m_log);
    EXPECT_TRUE(config->current().agentRootPathThresholdValid) << "survives a re-read";
}

// The switches matter only when the version comes out as 0. 256 behaves like 0 here, and 259 gives
// 3 in the key table, which matches keeping the low eight bits. With both switches off the version
// is 2, with the V3 link alone 3, and with both on 4. An explicit 3 stays 3 even when custom
// tracing is enabled.
TEST_F(CorrelationRuntimeConfigTest, TaggingVersionFallsBackByItsSwitches)
{
    struct Case {
        int version;
        bool customTracing;
        bool v3Link;
        int expected;
    };
    for (const Case& c :
         {Case{256, false, false, 2}, Case{256, false, true, 3}, Case{256, true, true, 4},
          Case{0, false, false, 2}, Case{3, true, false, 3}}) {
        // A fresh configuration per case keeps the switches of one case from leaking into the
        // next.
        util::RuntimeConfig config;
        config.setInteger("correlation.tagging.version", c.version, PRIORITY, false);
        config.setBoolean("debugEnableCustomTracingNative", c.customTracing, PRIORITY, false);
        config.setBoolean("debugEnableZemboV3LinkNative", c.v3Link, PRIORITY, false);
        CorrelationRuntimeConfig settings(config, m_extern, m_startup, m_log);
        EXPECT_EQ(settings.current().taggingVersion, c.expected) << c.version;
    }
}

// The lane count is clamped to 1 through 8, so 0 gives 1 and 9 gives 8. Above 4 lanes the pool
// limits grow by lanes / 4: with 6 lanes, 10000 paths become 15000 and 20000 ignored paths become
// 30000. Below 4 lanes the limits are not reduced.
TEST_F(CorrelationRuntimeConfigTest, LaneCountScalesThePoolLimits)
{
    struct Case {
        int lanes;
        std::uint32_t expectedLanes;
        // Expected laneCountFixed: false for the 4 lanes that are also the default, true for the
        // other counts tried here, including those that were clamped.
        bool fixed;
        std::uint32_t paths;
        std::uint32_t ignored;
    };
    for (const Case& c : {Case{0, 1, true, 10000, 20000}, Case{4, 4, false, 10000, 20000},
                          Case{6, 6, true, 15000, 30000}, Case{8, 8, true, 20000, 40000},
                          Case{9, 8, true, 20000, 40000}}) {
        util::RuntimeConfig config;
        config.setInteger("correlation.subPathAccessorLaneCnt", c.lanes, PRIORITY, false);
        TestLog log;
        CorrelationRuntimeConfig settings(config, m_extern, m_startup, log);
        EXPECT_EQ(settings.current().subPathAccessorLaneCount, c.expectedLanes) << c.lanes;
        EXPECT_EQ(settings.current().laneCountFixed, c.fixed) << c.lanes;
        EXPECT_EQ(settings.current().absoluteSubPathLimit, c.paths) << c.lanes;
        EXPECT_EQ(settings.current().additionalIgnoredSubPaths, c.ignored) << c.lanes;
        // The attachment limit does not grow with the lanes.
        EXPECT_EQ(settings.current().absoluteAttachmentLimit, 200000u);
        // A line is written when the effective count differs from 4, also for a smaller count that
        // leaves the limits as they are.
        EXPECT_EQ(log.lines().size(), c.expectedLanes == 4 ? 0u : 1u) << c.lanes;
    }

    // Checks the wording of the report once. Going from 4 to 8 lanes is +100%, so 10000 paths
    // become 20000 and 100000 nodes become 200000; the overall figure is the sum of paths and
    // ignored paths, 20000 + 40000 = 60000.
    util::RuntimeConfig config;
    config.setInteger("correlation.subPathAccessorLaneCnt", 8, PRIORITY, false);
    TestLog log;
    CorrelationRuntimeConfig settings(config, m_extern, m_startup, log);
    EXPECT_THAT(log.lines(),
                ElementsAre(LogLine{"SubPathAccessor: (lanes 4->8) current pool adaption => "
                                    "+100% => Paths(absolute)=20000, LocalPaths(absolute)=20000, "
                                    "Nodes(absolute)=200000 (Add.IgnoredPaths=40000 => Overall "
                                    "Paths=60000)",
                                    util::Log::LEVEL_INFO}));
    log.clear();
    // The limits are calculated again on each update, but the report depends on a change of the
    // lane count.
    settings.update(log);
    EXPECT_THAT(log.lines(), IsEmpty()) << "an unchanged lane count is not reported again";
}

// Enforcing the adaption raises the lanes from 4 to 6 without any property being set, which gives
// the same 50% growth as configuring 6 lanes: 15000 paths plus 30000 ignored ones make the 45000
// in the message.
TEST_F(CorrelationRuntimeConfigTest, EnforcedPoolAdaptionGrowsOnceAndStays)
{
    auto config = make();
    config->enforcePoolAdaption(m_log);
    EXPECT_TRUE(config->current().poolAdaptionEnforced);
    EXPECT_EQ(config->current().absoluteSubPathLimit, 15000u);
    EXPECT_EQ(config->current().absoluteNodeLimit, 150000u);
    EXPECT_EQ(config->current().additionalIgnoredSubPaths, 30000u);
    EXPECT_THAT(m_log.texts(),
                ElementsAre("SubPathAccessor: (lanes 4->6) current pool adaption => +50% => "
                            "Paths(absolute)=15000, LocalPaths(absolute)=15000, "
                            "Nodes(absolute)=150000 (Add.IgnoredPaths=30000 => Overall "
                            "Paths=45000)"));
    m_log.clear();
    // Neither a second request nor a re-read may scale the already enlarged limits again, so the
    // path limit has to remain 15000 and nothing is logged.
    config->enforcePoolAdaption(m_log);
    config->update(m_log);
    EXPECT_THAT(m_log.lines(), IsEmpty());
    EXPECT_EQ(config->current().absoluteSubPathLimit, 15000u) << "enforcement survives a re-read";
}

// Eight lanes would double the limit to 8589934590, which does not fit into 32 bits. Wrapping
// would give 4294967294, so expecting exactly 4294967295 tells saturation from overflow.
TEST_F(CorrelationRuntimeConfigTest, HugeLimitsSaturateInsteadOfWrapping)
{
    setInteger("correlation.subPathAccessorLaneCnt", 8);
    setInteger("correlation.absoluteSubPathLimit", -1); // 4294967295 as unsigned
    auto config = make();
    EXPECT_EQ(config->current().absoluteSubPathLimit, 4294967295u);
}

// The return value says whether the stored exponent changed, not whether the document held a
// usable one. Exponents from 0 to 7 are accepted. One outside that range or of the wrong type
// resets the setting to -1, which stands for no fixed exponent. A document that cannot be parsed
// or lacks samplingConfiguration is refused and leaves the setting alone.
TEST_F(CorrelationRuntimeConfigTest, FixedAgentExponent)
{
    auto config = make();
    EXPECT_EQ(config->current().fixedAgentExponent, -1);
    // No document while nothing is stored leaves -1 in place, so no change is reported.
    EXPECT_FALSE(config->setFixedAgentExponent(std::nullopt));
    EXPECT_TRUE(
        config->setFixedAgentExponent(R"({"samplingConfiguration":{"fixedAgentExponent":3}})"));
    EXPECT_EQ(config->current().fixedAgentExponent, 3);
    EXPECT_FALSE(
        config->setFixedAgentExponent(R"({"samplingConfiguration":{"fixedAgentExponent":3}})"));
    // 8 is just above the range, so the stored 3 is dropped. This counts as a change and returns
    // true, although the document brought no valid exponent.
    EXPECT_TRUE(
        config->setFixedAgentExponent(R"({"samplingConfiguration":{"fixedAgentExponent":8}})"));
    EXPECT_EQ(config->current().fixedAgentExponent, -1);
    // The setting is already -1 after the previous step, so nothing changes.
    EXPECT_FALSE(
        config->setFixedAgentExponent(R"({"samplingConfiguration":{"fixedAgentExponent":-1}})"));
    // 7 is the upper end of the range. That it was stored shows in the next call, which reports a
    // change when it resets the setting.
    config->setFixedAgentExponent(R"({"samplingConfiguration":{"fixedAgentExponent":7}})");
    // The section exists but is an array, so this is treated as a missing exponent and not as a
    // refused document.
    EXPECT_TRUE(config->setFixedAgentExponent(R"({"samplingConfiguration":[1]})"));
    EXPECT_EQ(config->current().fixedAgentExponent, -1);
    // 0 is a real exponent and must not be mistaken for none; the next call returns true only
    // because 0 had been stored. The quoted "2" then resets it, since a string is not converted to
    // a number.
    config->setFixedAgentExponent(R"({"samplingConfiguration":{"fixedAgentExponent":0}})");
    EXPECT_TRUE(
        config->setFixedAgentExponent(R"({"samplingConfiguration":{"fixedAgentExponent":"2"}})"));
    EXPECT_EQ(config->current().fixedAgentExponent, -1);

    // Stores a known value first, so that the checks below can tell an untouched setting from one
    // reset to -1.
    config->setFixedAgentExponent(R"({"samplingConfiguration":{"fixedAgentExponent":5}})");
    EXPECT_THROW(config->setFixedAgentExponent("{"), rapidjsonutil::Error);
    try {
        config->setFixedAgentExponent(R"({"other":1})");
        FAIL() << "a document without samplingConfiguration is refused";
    } catch (const rapidjsonutil::Error& error) {
        EXPECT_STREQ(error.what(),
                     "rapidjsonutil::Extractor: cannot find \"samplingConfiguration\". Path: /");
    }
    EXPECT_EQ(config->current().fixedAgentExponent, 5) << "a refused document changes nothing";

    // Without a throw: the same refusals handed back, the value kept; a later good document
    // clears the refusal.
    const struct {
        const char* document;
        const char* refusal;
    } refusals[] = {
        {"{", "rapidjsonutil: JSON parse error"},
        {R"({"other":1})",
         "rapidjsonutil::Extractor: cannot find \"samplingConfiguration\". Path: /"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.document);
        // Starts empty for each row; the call fills it in when it refuses the document instead of
        // throwing.
        std::optional<rapidjsonutil::Error> refused;
        EXPECT_FALSE(config->setFixedAgentExponent(c.document, refused));
        // Stops the test here when no refusal was handed back, because the next line dereferences
        // the optional.
        ASSERT_TRUE(refused.has_value());
        // Searching backwards from position 0 can match only at the start, so this compares the
        // beginning of the message and leaves room for further text after it.
        EXPECT_EQ(std::string(refused->what()).rfind(c.refusal, 0), 0U) << refused->what();
        EXPECT_EQ(config->current().fixedAgentExponent, 5);
        // The same optional, still holding the refusal, is passed on purpose: a good document has
        // to empty it, or a caller would take the old error for a new one.
        EXPECT_TRUE(config->setFixedAgentExponent(
            R"({"samplingConfiguration":{"fixedAgentExponent":2}})", refused));
        EXPECT_FALSE(refused.has_value());
        EXPECT_EQ(config->current().fixedAgentExponent, 2);
        // Puts 5 back, because the next row again expects that value after its refusal.
        config->setFixedAgentExponent(R"({"samplingConfiguration":{"fixedAgentExponent":5}})");
    }
}

// Each update function takes its own section out of the same document and stores it as text. The
// URL section has spaces in the input and none in the stored text, so it is parsed and written
// again rather than cut out. Both texts live outside the properties and have to survive a re-read.
TEST_F(CorrelationRuntimeConfigTest, SamplingRuleTexts)
{
    auto config = make();
    EXPECT_TRUE(config->current().urlBasedSampling);
    EXPECT_EQ(config->current().urlBasedSamplingRules, "");
    // The rule texts are the whole sections, written back compact.
    const std::string document =
        R"({"urlBasedSamplingConfiguration": {"urlmatch": [1], "x": 2},)"
        R"("rpcBasedSamplingConfiguration":{"rpcsampling":{"rules":[]}}})";
    config->updateUrlBasedSampling(m_log, document);
    config->updateRpcBasedSampling(document);
    EXPECT_EQ(config->current().urlBasedSamplingRules, R"({"urlmatch":[1],"x":2})");
    EXPECT_EQ(config->current().rpcBasedSamplingRules, R"({"rpcsampling":{"rules":[]}})");

    config->update(m_log);
    EXPECT_EQ(config->current().urlBasedSamplingRules, R"({"urlmatch":[1],"x":2})")
        << "survives a re-read";

    // No update() call follows these writes. The two sampling calls below pick up the changed
    // switches themselves, and the emergency sampling settings become visible along with them.
    setBoolean("correlation.enableUrlBasedSampling", false);
    setBoolean("correlation.enableRpcBasedSampling", false);
    setBoolean("correlation.experimental.enableEmergencySampling", true);
    setInteger("correlation.experimental.emergencySamplingSkippedRatioThresholdPercent", 9);
    // The document still contains both sections, but with the switches off their rules are not
    // kept.
    config->updateUrlBasedSampling(m_log, document);
    config->updateRpcBasedSampling(document);
    EXPECT_EQ(config->current().urlBasedSamplingRules, "");
    EXPECT_EQ(config->current().rpcBasedSamplingRules, "");
    EXPECT_TRUE(config->current().emergencySampling);
    EXPECT_EQ(config->current().emergencySamplingSkippedRatioThresholdPercent, 9u);
}

// The list is split at commas, entries are trimmed, empty ones are dropped and duplicates merged,
// so " a , b ,, a " gives the two names a and b. If no entry remains, the getter returns null
// instead of an empty set, and callers have to check for that.
TEST_F(CorrelationRuntimeConfigTest, SpanAttributePropagationList)
{
    auto config = make();
    EXPECT_EQ(config->getSpanAttributePropagationSet(), nullptr);
    m_config.setString("correlation.spanAttributePropagationList", " a , b ,, a ", PRIORITY, false);
    config->update(m_log);
    // Keeps its own pointer across the next update. The update replaces the set instead of
    // changing it, so a reader that is still iterating is not disturbed.
    const auto set = config->getSpanAttributePropagationSet();
    ASSERT_NE(set, nullptr);
    EXPECT_THAT(*set, UnorderedElementsAre("a", "b"));

    // Only separators and blanks: no name is left, so the result is the same as with no list at
    // all.
    m_config.setString("correlation.spanAttributePropagationList", " , ,", PRIORITY, false);
    config->update(m_log);
    EXPECT_EQ(config->getSpanAttributePropagationSet(), nullptr);
    EXPECT_THAT(*set, UnorderedElementsAre("a", "b")) << "a held set stays valid";
}

// The masking settings have their own getter beside current(), but follow the same rule that
// properties count after update(). The switches are stored as the numbers 0 and 1.
TEST_F(CorrelationRuntimeConfigTest, UrlMaskingSettings)
{
    auto config = make();
    EXPECT_EQ(config->urlMaskingSettings().maskEmail, 0);
    EXPECT_TRUE(config->urlMaskingSettings().annotatedMasking.get());
    setBoolean("correlation.masking.url.queryParameters", true);
    setBoolean("correlation.masking.url.email", true);
    setBoolean("correlation.masking.url.financial", true);
    // Limited to 255 rather than wrapped; keeping just the low eight bits would give 44 and mask
    // far shorter numbers.
    setInteger("correlation.masking.url.maskedNumberMinDigits", 300);
    config->update(m_log);
    EXPECT_EQ(config->urlMaskingSettings().maskQueryParameters, 1);
    EXPECT_EQ(config->urlMaskingSettings().maskEmail, 1);
    EXPECT_EQ(config->urlMaskingSettings().maskFinancial, 1);
    EXPECT_EQ(config->urlMaskingSettings().maskedNumberMinDigits, 255);
}

// The sending thread copies the masking settings while a configuration update rewrites them: a
// copy is always one whole update (the switches and the allow-list change together here).
TEST_F(CorrelationRuntimeConfigTest, UrlMaskingSettingsAreCopiedWhole)
{
    auto config = make();
    const int inconsistent = correlationtest::readWhileUpdating(
        [&] {
            // One copy is taken and all checks use it. Calling the getter for each field could mix
            // two updates and report a difference that no single copy had.
            const UrlMaskingSettings s = config->urlMaskingSettings();
            // The email switch tells which of the two states the copy should be in, and the other
            // fields are then held against it: 7 digits and an allow-list when on, 0 digits and no
            // list when off. The header name is expected in lower case although it is configured
            // as "Cookie".
            const bool on = s.maskEmail != 0;
            return s.maskFinancial == s.maskEmail && s.maskedNumberMinDigits == (on ? 7 : 0) &&
                   (s.allowedCredentialHeaders != nullptr) == on &&
                   (!on || s.allowedCredentialHeaders->front() == "cookie");
        },
        [&] {
            // Alternates between the two states, beginning with on. The properties change one
            // after another, but the reader looks only at the masking settings, so the
            // half-written combinations in m_config stay invisible until update() publishes them
            // together.
            for (int i = 0; i < 200; ++i) {
                const bool on = i % 2 == 0;
                setBoolean("correlation.masking.url.email", on);
                setBoolean("correlation.masking.url.financial", on);
                m_config.setInteger("correlation.masking.url.maskedNumberMinDigits", on ? 7 : 0,
                                    PRIORITY, false);
                m_config.setString("correlation.masking.credentialHeaderAllowList",
                                   on ? "Cookie" : "", PRIORITY, false);
                config->update(m_log);
            }
        });
    EXPECT_EQ(inconsistent, 0);
}

// Unlike the settings above, these flags are created once and then read the property on each
// get(), so a change shows without update(). The configuration therefore has to outlive the flags,
// which the order of declaration ensures here.
TEST(CorrelationDebugFlagsTest, SwitchesFollowTheirPropertiesLive)
{
    util::RuntimeConfig config;
    const CorrelationDebugFlags flags = createCorrelationDebugFlags(config);
    EXPECT_FALSE(flags.logWarnings.get());
    EXPECT_EQ(flags.maxAllowedCpuTimeDiscrepancyMillis.get(), 1000);
    EXPECT_EQ(flags.logAdaptiveSamplingMaxRootPaths.get(), 0);
    config.setBoolean("debugLogWarningsCorrelationNative", true, PRIORITY, false);
    config.setBoolean("debugLogLoadTestingNative", true, PRIORITY, false);
    config.setInteger("debugMaxAllowedCpuTimeDiscrepancyMillisNative", 5, PRIORITY, false);
    EXPECT_TRUE(flags.logWarnings.get());
    EXPECT_TRUE(flags.logLoadTesting.get());
    // Two other switches were turned on just before, so this shows that they do not affect each
    // other.
    EXPECT_FALSE(flags.logHealth.get());
    EXPECT_EQ(flags.maxAllowedCpuTimeDiscrepancyMillis.get(), 5);
    // None of these names is written by the test, so finding them proves that creating the flags
    // registers each one as a boolean under exactly this spelling.
    for (const char* name : {"debugLogHealthCorrelationNative",
                             "debugLogCurrentStateCorrelationNative",
                             "debugLogPathMessageStatisticsNative",
                             "debugLogLinkCreationStatisticsNative",
                             "debugLogAttachmentAllocationsNative",
                             "debugLogPathCorrelationNative",
                             "debugLogAttachmentCreationNative",
                             "debugLogPathProcessingNative",
                             "debugLogAttachmentProcessingNative",
                             "debugLogAdvancedPathSerializingNative",
                             "debugLogTaggingNative",
                             "debugLogHostResolutionNative",
                             "debugLogAdaptiveSamplingNative",
                             "debugLogSubPathContextCorrelationNative",
                             "debugLogPathLimitationReachedNative",
                             "debugLogLocalPathProcessingNative",
                             "debugLogLocalPathAggregationNative",
                             "debugLogNodeAutosensorRecordNative",
                             "debugLogAutosensorProcessingNative",
                             "debugLogRawSpanProtocolMessagesNative",
                             "debugCheckCpuTimesNative"}) {
        EXPECT_TRUE(config.hasBoolean(name)) << name;
    }
}

} // namespace
} // namespace correlation
