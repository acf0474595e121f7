/*
 * Pins, character by character, the texts that path correlation writes for debugging, and the
 * warnings for strings sent as a hash only. The first tests call the formatting functions
 * directly: sensor ids, small name tables, links, external data and optional parameters. The
 * fixture tests then fill a PathDebugFacts, turn on a debug switch and check the pair that
 * buildPathDebugText() returns: the main line and a second text for the extra data.
 * logPathDebugText() writes such a pair to the log under the path's handle. Facts point to their
 * optional and external data without owning them, so those objects must live until the text is
 * built.
 */
#include "CorrelationFixture.h"
#include "TestLink.h"

#include <correlation/PathDebugText.h>
#include <correlation/subpath/LocalLinkInfo.h>
#include <correlation/subpath/PathInfo.h>
#include <correlation/subpath/StringHashDetection.h>
#include <correlation/subpath/TraceCaptureReason.h>

#include <protostream/OutputBuffer.h>
#include <protostream/subpath/SubPathProtocol.proto.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <sstream>
#include <string>

namespace {

using namespace correlation;
using correlationtest::CorrelationFixture;
using correlationtest::LogLine;

// Every named sensor id as the agents' support tooling lists them.
constexpr const char* SENSOR_NAMES =
    "-2 FORCED_RESET, -1 UNKNOWN, 0 RMI, 1 HTTP, 2 MESSAGING, 3 THREADING, 7 WEBSERVICE, "
    "8 MQSERIES, 9 THRIFT, 10 DEFAULT, 11 SERVLET, 12 JDBC, 13 NETTY, 16 CTG, 18 EXCEPTION, "
    "19 MONGODB, 20 RMI_TAGGING, 22 CUSTOM_SERVICE, 23 SERVICE_CALL_ATTRIBUTES, "
    "24 MQSERIES_JAVA, 25 AKKA, 26 AMQP, 27 REDIS, 28 AMQPRECEIVEENTRYPOINT, "
    "29 JMSRECEIVEENTRYPOINT, 30 MQSERIESRECEIVEENTRYPOINT, 31 TIBCO_TAGGING, 32 CQL, "
    "33 TAGGING_ADK, 34 SORBANIX_ADK, 35 IMSSOAPGATEWAYTAGGING, 36 JBOSS_ESB, 37 UNITTEST, "
    "38 MULETAGGING, 39 AWS_LAMBDA, 40 KAFKA, 41 AKKA_HTTP, 42 IMS_ITRA, "
    "43 KAFKA_RECEIVEENTRYPOINT, 44 SPRING_INTEGRATION, 45 GRPC, 46 OPENTRACING, "
    "47 OPENTELEMETRY, 48 MB, 49 LOGENRICHMENT, 50 AWSLAMBDA_INCOMING, 51 DOTNET_THREAD, "
    "52 DOTNET_WCF, 53 DOTNET_WEBSERVICE, 54 DOTNET_MESSAGING, 55 DOTNET_HTTP, "
    "56 DOTNET_REMOTING, 57 DOTNET_DEFAULT, 58 DOTNET_TEST, 59 DOTNET_ASP, "
    "60 DOTNET_COMPONENT, 61 DOTNET_WINFORMS, 62 DOTNET_WPF, 63 DOTNET_ADO, "
    "64 DOTNET_CUSTOM_SERVICE, 66 DOTNET_LOGGING, 67 DOTNET_SERVICE_CALL_ATTRIBUTES, "
    "68 DOTNET_SORBANIXSDK, 69 DOTNET_AMQP, 70 DOTNET_AMQP_ENTRYPOINT, 71 DOTNET_MONGODB, "
    "72 DOTNET_MQSERIES, 73 DOTNET_MQSERIES_ENTRYPOINT, 74 DOTNET_AZURESERVICEBUS, "
    "75 DOTNET_AZURESERVICEBUS_ENTRYPOINT, 76 DOTNET_MSMQ, 77 DOTNET_MSMQ_ENTRYPOINT, "
    "78 DOTNET_AZUREFUNCTIONS, 79 DOTNET_GRPC_ASPNETCORE, 80 DOTNET_KAFKA, "
    "81 DOTNET_KAFKA_ENTRYPOINT, 82 DOTNET_SPAN, 83 DOTNET_COSMOSDB, 84 DOTNET_MASSTRANSIT, "
    "85 DOTNET_AWS_SDK_CORE, 86 DOTNET_AWS_SDK_SQS_PRODUCER, 87 DOTNET_AWS_SDK_SQS_RECEIVE, "
    "88 DOTNET_AWS_SDK_DYNAMODB, 89 DOTNET_AWS_LAMBDA_INCOMING, "
    "90 DOTNET_AWS_SDK_LAMBDA_OUTGOING, 91 DOTNET_AWS_SDK_SNS_PUBLISH, "
    "92 DOTNET_AWS_SDK_EVENTBRIDGE, 93 DOTNET_REDIS, 94 DOTNET_AZURE_GENERIC_SDK, "
    "100 WEBSERVER_AGENT, 101 BROWSER_AGENT, 102 ADK, 103 NODEJS, 104 NODEJS_LOST_AND_FOUND, "
    "105 NODEJS_SORBANIXSDK, 106 NODEJS_OPENTELEMETRY, 107 NODEJS_HTTP_SERVER, "
    "108 NODEJS_HTTP_CLIENT, 109 NODEJS_HTTP2_SERVER, 110 NODEJS_HTTP2_CLIENT, "
    "111 NODEJS_MONGODB, 112 NODEJS_REDIS, 113 NODEJS_MEMCACHED, 114 NODEJS_MYSQL, "
    "115 NODEJS_MYSQL2, 116 NODEJS_POSTGRES, 117 NODEJS_COUCHBASE, 118 NODEJS_AWSLAMBDA, "
    "119 NODEJS_AWSSDK, 120 NODEJS_RABBITMQ, 121 NODEJS_GRPC, 122 NODEJS_GRPCJS, "
    "123 NODEJS_IOREDIS, 124 NODEJS_MSSQL, 125 NODEJS_TEDIOUS, 126 NODEJS_KAFKAJS_PRODUCER, "
    "127 NODEJS_KAFKAJS_CONSUMER, 128 NODEJS_ORACLEDB, 129 NODEJS_GRAPHQL, "
    "130 NODEJS_FLAWFINDER, 131 NODEJS_FLAWFINDER_HTTP_SOURCE, "
    "132 NODEJS_FLAWFINDER_SQL_SINK, 133 NODEJS_AZUREFUNCTIONS, 134 NODEJS_AZURESDK_GENERIC, "
    "135 NODEJS_NODERDKAFKA_PRODUCER, 136 NODEJS_NODERDKAFKA_CONSUMER, "
    "137 NODEJS_AZURESDK_SERVICEBUS_PRODUCER, 138 NODEJS_AZURESDK_SERVICEBUS_CONSUMER, "
    "139 NODEJS_AZURESDK_EVENTHUBS_CONSUMER, 140 NODEJS_AZURESDK_EVENTHUBS_PRODUCER, "
    "150 CICS_CTG, 151 IMS_TX, 152 IMS_MSC, 153 IMS_PGM, 154 IMS_APP, 155 CICS_DPL, "
    "156 CICS_START_TX, 157 CICS_TX, 158 IMS_CONNECT_API, 159 IMS_TM_RESOURCE_ADAPTER, "
    "160 IMS_CONNECT, 161 IMS_SHQ, 162 ZOS_POC, 163 ZOS_CONNECT, 164 CICS_TTX, "
    "165 ZOS_CONNECT, 166 IMS_TTX, 167 CICS_WEBSERVICE_OUTBOUND, 170 GO_SQL, "
    "171 GO_OPENTELEMETRY, 172 GO_LOG_ENRICHMENT, 173 GO_CQL, 174 GO_CUSTOM_SERVICE, "
    "175 GO_GRPC, 176 GO_HTTP, 177 GO_APPLICATION, 178 GO_REDIS, 179 GO_MONGODB, "
    "180 SORBANIXSDK_OUTGOING_WEBREQUEST, 181 SORBANIXSDK_INCOMING_WEBREQUEST, "
    "182 SORBANIXSDK_OUTGOING_REMOTECALL, 183 SORBANIXSDK_INCOMING_REMOTECALL, "
    "184 SORBANIXSDK_DATABASE, 185 SORBANIXSDK_SCAV, 186 SORBANIXSDK_OUTGOING_MESSAGING, "
    "187 SORBANIXSDK_INCOMING_MESSAGING, 188 SORBANIXSDK_IN_PROCESS_LINKING, "
    "189 SORBANIXSDK_CUSTOM_SERVICE, 211 GO_FLAW_FINDER_HTTP_SOURCE, "
    "212 GO_FLAW_FINDER_SQLI_SINK, 213 GO_FLAW_FINDER_CMDI_SINK, "
    "214 GO_KAFKA_SARAMA_CONSUMER, 215 GO_KAFKA_SARAMA_PRODUCER, "
    "216 GO_KAFKA_CONFLUENT_CONSUMER, 217 GO_KAFKA_CONFLUENT_PRODUCER, "
    "218 GO_AWS_LAMBDA_INCOMING_SENSOR, 260 AWS_MESSAGING_RECEIVE, 261 AWS_SNS_CLIENT, "
    "262 AWS_DYNAMODB, 263 AWS_EVENT_BRIDGE_CLIENT, 264 AWS_SDK_GENERIC_CLIENT, "
    "265 AWS_SQS_CLIENT, 266 PEKKO_HTTP, 267 PEKKO, 268 AWS_S3_CLIENT, 271 R2DBC, "
    "330 PYTHON_DEFAULT, 331 PYTHON_URLLIB3, 332 PYTHON_FLASK, 333 PYTHON_DJANGO, "
    "334 PYTHON_SQLALCHEMY, 335 PYTHON_REQUESTS, 336 PYTHON_OPENTELEMETRY, "
    "337 PYTHON_PSYCOPG2, 338 PYTHON_STARLETTE, 339 PYTHON_TORNADO, 340 PYTHON_FASTAPI, "
    "341 PYTHON_THREADING, 342 PYTHON_CONCURRENT_FUTURES_PROCESS, 343 PYTHON_SUBPROCESS, "
    "344 PYTHON_CONCURRENT_FUTURES_THREAD, 345 PYTHON_CELERY, 346 PYTHON_QUEUE, "
    "347 PYTHON_GEVENT_GREENLET, 348 PYTHON_ORACLEDB, 349 PYTHON_LOGGING, "
    "350 PYTHON_STRUCTLOG, 351 PYTHON_AIOHTTP_CLIENT, 352 PYTHON_REDIS, "
    "353 PYTHON_AWS_SDK_GENERIC, 354 PYTHON_AWS_SDK_S3, 355 PYTHON_AWS_SDK_KINESIS, "
    "356 PYTHON_AWS_SDK_SQS_PRODUCER, 357 PYTHON_AWS_SDK_SQS_CONSUMER, "
    "358 PYTHON_AWS_SDK_SNS_PUBLISHER, 359 PYTHON_AWS_SDK_DYNAMODB, "
    "360 PYTHON_AWS_SDK_EVENT_BRIDGE, 361 PYTHON_AWS_SDK_LAMBDA_INVOKE, "
    "362 PYTHON_AWS_LAMBDA, 363 PYTHON_AIOHTTP_SERVER, 364 PYTHON_KAFKA_PYTHON_PRODUCER, "
    "365 PYTHON_KAFKA_PYTHON_CONSUMER, 366 PYTHON_CONFLUENT_KAFKA_PRODUCER, "
    "367 PYTHON_CONFLUENT_KAFKA_CONSUMER, 368 PYTHON_AWS_SDK_BEDROCK, "
    "369 PYTHON_GRPC_CLIENT, 370 PYTHON_GRPC_SERVER, 371 PYTHON_PYMONGO, 372 PYTHON_HTTPX, "
    "373 PYTHON_AZURE_SDK_GENERIC, 374 PYTHON_AZURE_SDK_STORAGE_BLOB, "
    "375 PYTHON_AZURE_SDK_COSMOS_DB, 376 PYTHON_OPENAI, 377 PYTHON_MYSQLCLIENT, "
    "378 PYTHON_PIKA_PRODUCER, 379 PYTHON_PIKA_CONSUMER, "
    "380 PYTHON_AZURE_SDK_EVENT_HUB_PRODUCER, 381 PYTHON_AZURE_SDK_EVENT_HUB_CONSUMER, "
    "382 PYTHON_KOMBU_PRODUCER, 383 PYTHON_KOMBU_CONSUMER, 384 PYTHON_FALCON, "
    "385 PYTHON_BOTTLE, 386 PYTHON_LANGCHAIN, 387 PYTHON_SANIC, 388 PYTHON_AZURE_FUNCTIONS, "
    "389 PYTHON_AZURE_SDK_SERVICE_BUS_PRODUCER, 390 PYTHON_AZURE_SDK_SERVICE_BUS_CONSUMER, "
    "391 PYTHON_GOOGLE_GENAI, 392 PYTHON_ANTHROPIC, 393 PYTHON_COHERE, 394 PYTHON_CREWAI, "
    "395 PYTHON_GROQ, 396 PYTHON_HAYSTACK, 397 PYTHON_MISTRALAI, 398 PYTHON_OLLAMA, "
    "399 PYTHON_LANGGRAPH, 400 PYTHON_PYDANTICAI, 401 PYTHON_GOOGLE_ADK, "
    "402 PYTHON_OPENAI_AGENTS, 403 PYTHON_CLAUDE_AGENT_SDK, 500 RUBY_DEFAULT, 511 RUBY_PUMA, "
    "512 RUBY_NET_HTTP, 513 RUBY_CONCURRENT_RUBY, 514 RUBY_PG";

// Turns the list into a map from id to name. Entries are cut at commas and their two fields at
// blanks, so a name may contain neither.
std::map<std::int32_t, std::string> expectedSensorNames()
{
    std::map<std::int32_t, std::string> names;
    std::istringstream in(SENSOR_NAMES);
    std::string entry;
    while (std::getline(in, entry, ',')) {
        std::istringstream fields(entry);
        // Signed, because the list starts with -2 and -1.
        std::int32_t id = 0;
        std::string name;
        // Reading with >> skips the blank left after each comma, so " 1 HTTP" gives id 1 and name
        // "HTTP".
        fields >> id >> name;
        // emplace() refuses an id that is already there, which would otherwise hide a typing error
        // in the list. EXPECT is used since ASSERT cannot return from a function that has a
        // result.
        EXPECT_TRUE(names.emplace(id, name).second) << "id " << id << " twice";
    }
    return names;
}

// The local-link text names the link sensor's technology by name and number.
TEST(SensorIdStringTest, LocalLinkBehaviourNamesItsTechnology)
{
    // The rows differ in every member. Id 4 lies in a gap of the list, so its name becomes INVALID
    // while the number is still printed.
    const struct {
        LocalLinkBehaviour behaviour;
        const char* expected;
    } cases[] = {
        {{332, 5, true}, "SYNC, linkSensorId(PYTHON_FLASK,332), maxLocalPath(5)"},
        {{4, 0, false}, "ASYNC, linkSensorId(INVALID,4), maxLocalPath(0)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.behaviour.toString(), c.expected);
    }
}

TEST(SensorIdStringTest, EveryIdHasItsNameAndEveryOtherIsInvalid)
{
    const std::map<std::int32_t, std::string> names = expectedSensorNames();
    // Guards the list and its parser; if entries were lost here, the loop below would blame the
    // library for them.
    ASSERT_EQ(names.size(), 265u);
    // Taken with the id-by-id check below, equal counts leave no room for a named id outside the
    // tested range.
    EXPECT_EQ(logging::getSensorNameCount(), names.size());
    // The range starts below the lowest listed id, -2, and runs past the highest, 514, so it
    // covers both edges and the gaps between, such as 4 to 6.
    for (std::int32_t id = -5; id <= 700; ++id) {
        const auto it = names.find(id);
        const std::string name = it != names.end() ? it->second : "INVALID";
        EXPECT_EQ(logging::getSensorIdString(id), name + "," + std::to_string(id));
        EXPECT_EQ(logging::isNamedSensorId(id), it != names.end()) << id;
    }
    // The ends of the integer range would expose a lookup that uses the id as an index or
    // overflows when shifting it.
    for (const std::int32_t id : {std::numeric_limits<std::int32_t>::min(), -3,
                                  std::numeric_limits<std::int32_t>::max()}) {
        EXPECT_FALSE(logging::isNamedSensorId(id)) << id;
    }
    // Literal results that do not depend on the parsed list, so a mistake in the parser cannot
    // hide one in the library.
    EXPECT_EQ(logging::getSensorIdString(1), "HTTP,1");
    EXPECT_EQ(logging::getSensorIdString(4), "INVALID,4");
    EXPECT_EQ(logging::getSensorIdString(-2), "FORCED_RESET,-2");
    // Ids 163 and 165 share a name, so a name alone does not identify a sensor; the number in the
    // text tells them apart.
    EXPECT_EQ(logging::getSensorIdString(163), "ZOS_CONNECT,163");
    EXPECT_EQ(logging::getSensorIdString(165), "ZOS_CONNECT,165");
    EXPECT_EQ(logging::getSensorIdString(INT32_MIN), "INVALID,-2147483648");
    EXPECT_EQ(logging::getSensorIdString(INT32_MAX), "INVALID,2147483647");
}

TEST(PathDebugTextFormsTest, SmallNameTablesAndLinkText)
{
    // The position in the array is the source number: 3 gives "prov". 0 and 5 lie on either side
    // of the named values 1 to 4 and must both give "unknown".
    const char* sources[] = {"unknown", "lnk", "ext", "prov", "lnktid", "unknown"};
    for (std::uint8_t source = 0; source < 6; ++source) {
        EXPECT_STREQ(logging::getServerIdSourceName(source), sources[source]);
    }
    const char* modes[] = {"INVALID", "ZQ_ONLY", "ZQ_AND_TC", "TC_ONLY", "INVALID"};
    for (int mode = -1; mode < 4; ++mode) {
        // The index is shifted by one so that mode -1 can be tested: -1 reads the first element, 2
        // reads "TC_ONLY", and 3 is past the last named mode.
        EXPECT_STREQ(logging::getTaggingModeName(mode), modes[mode + 1]);
    }

    correlationtest::TestLink link("Link(fw4)");
    EXPECT_EQ(logging::getLinkString(link), "Link(fw4)");
    link.exponent = 3;
    EXPECT_EQ(logging::getLinkString(link), "EXP=3 Link(fw4)");
    link.ignored = true; // an ignore decision wins over the exponent
    EXPECT_EQ(logging::getLinkString(link), "IGNORED Link(fw4)");
    // Has to be cleared first, or the ignore decision would hide what a negative exponent does,
    // which is to add no prefix.
    link.ignored = false;
    link.exponent = -1;
    EXPECT_EQ(logging::getLinkString(link), "Link(fw4)");
}

TEST(PathDebugTextFormsTest, ExternalDataShowsThePartsPresentInOrder)
{
    ExternalPathData data;
    // Empty data gives an empty text, and buildPathDebugText() depends on that to tell a start
    // with external content from one without.
    EXPECT_EQ(logging::getExternalPathDataString(data), "");

    data.serverId = -7;
    // A tag id of 0 is printed because it was set; what counts is whether a value is present, not
    // whether it is nonzero.
    data.tagId = 0;
    // 0x0305 is 773. The low byte is the printed rnd, 5, and the high byte 3 is printed as
    // maxExp=2, one less. The root facts' 0x0142 agrees: rnd 0x42 = 66 and maxExp 1 - 1 = 0.
    data.pathInfo = 0x0305;
    // Mostly zero bytes, to show that each byte keeps its two digits: 16 bytes give 32 hex digits
    // and the last one appears as "01".
    data.traceId =
        std::array<std::uint8_t, 16>{0xab, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
    data.spanId = std::array<std::uint8_t, 8>{0, 1, 2, 3, 4, 5, 6, 0xff};
    data.traceCaptureReason = TraceCaptureReason::fromFlags(TraceCaptureReason::FIXED);
    data.foreignTag = "vendor=x";
    data.subAgentId = 0x2a;
    data.sensorSampled = true;
    // Every part ends with a blank, including the last, so parts can be joined in any combination
    // without a separator rule.
    EXPECT_EQ(logging::getExternalPathDataString(data),
              "serverId(-7) tagId(0) PathInfo(raw=773,maxExp=2,rnd=5) "
              "TraceId(ab000000000000000000000000000001) SpanId(00010203040506ff) "
              "TraceCaptureReason(" +
                  TraceCaptureReason::toString(data.traceCaptureReason) +
                  ") ForeignTag(vendor=x) SubAgentId(0x000000000000002a) IsSensorSampled(TRUE) ");

    // Each part alone gives content; an absent capture reason gives none.
    ExternalPathData sampledOnly;
    sampledOnly.sensorSampled = true;
    EXPECT_EQ(logging::getExternalPathDataString(sampledOnly), "IsSensorSampled(TRUE) ");
    ExternalPathData noReason;
    // A reason without flags is assigned here, so an empty text shows that it is judged by its
    // content and not by having been set.
    noReason.traceCaptureReason = TraceCaptureReason::fromFlags(0);
    EXPECT_EQ(logging::getExternalPathDataString(noReason), "");
}

TEST(PathDebugTextFormsTest, OptionalDataParameters)
{
    OptionalPathData data;
    // The sum is 21, which turns on DB, LOG and ASYNC_AS. The second case uses 2 + 8 = 10 for
    // EXCPT and CQL, so each flag is seen both on and off.
    data.parameterBits = 1 | 4 | 16;
    data.threadId = 4711;
    data.threadName = util::HashableString("worker-1");
    data.taggingMode = TaggingMode::TC_ONLY;
    EXPECT_EQ(logging::getOptionalPathDataString(data),
              "Parameters(FeatureControl(DB=TRUE, EXCPT=FALSE, LOG=TRUE, CQL=FALSE, "
              "ASYNC_AS=TRUE), ThreadId=4711, ThreadName='worker-1', TaggingMode=TC_ONLY)");
    data.parameterBits = 2 | 8;
    // A number with no named mode must still be printable, as INVALID, and must not disturb the
    // parts around it.
    data.taggingMode = static_cast<TaggingMode>(7);
    // There are three states: unset, as in the first check, prints nothing, while false and true
    // print "disabled" and "enabled".
    data.subPathSampling = false;
    EXPECT_EQ(logging::getOptionalPathDataString(data),
              "Parameters(FeatureControl(DB=FALSE, EXCPT=TRUE, LOG=FALSE, CQL=TRUE, "
              "ASYNC_AS=FALSE), ThreadId=4711, ThreadName='worker-1', TaggingMode=INVALID "
              "SubPathSampling: disabled)");
    data.subPathSampling = true;
    EXPECT_THAT(logging::getOptionalPathDataString(data),
                testing::EndsWith("TaggingMode=INVALID SubPathSampling: enabled)"));
}

class PathDebugTextTest : public ::testing::Test, public CorrelationFixture {
protected:
    // 2023-11-14 22:13:20.123 UTC
    static constexpr std::int64_t START = 1'700'000'000'123'000'000LL;

    // A complete start without a link. In the texts below, sensor 332 reads PYTHON_FLASK, source 3
    // reads "prov" and 0x0142 is raw 322. The tag and trace id come ready-made and are copied in
    // as they are. Tests change single fields to show what each one adds.
    PathDebugFacts rootFacts() const
    {
        PathDebugFacts facts;
        facts.tagAndTraceId = "tagId(17) TraceId(null)";
        facts.sensorId = 332;
        facts.serverId = 5;
        facts.serverIdSource = 3;
        facts.pathInfo = 0x0142;
        facts.startNanos = START;
        return facts;
    }

    void enable(const char* flag) { config.setBoolean(flag, true, 100, false); }
};

TEST_F(PathDebugTextTest, NothingIsBuiltWithoutADebugSwitch)
{
    build();
    PathDebugFacts facts = rootFacts();
    // With no debug switch on, the result is empty, so ordinary path starts do not pay for the
    // formatting.
    EXPECT_FALSE(buildPathDebugText(*core, facts));
    // The sub-path-context switch asks only for starts whose external data has content.
    enable("debugLogSubPathContextCorrelationNative");
    EXPECT_FALSE(buildPathDebugText(*core, facts));
    ExternalPathData external;
    external.tagId = 17;
    // Just the pointer is stored, so the external data has to stay alive while the text is built.
    facts.external = &external;
    const auto text = buildPathDebugText(*core, facts);
    ASSERT_TRUE(text);
    // The blank before the bracket is the one that closes the tagId part; the text adds its own
    // blank after the bracket.
    EXPECT_EQ(text->second, "ExternalPathData[tagId(17) ] ");
}

TEST_F(PathDebugTextTest, RootPathWithoutLink)
{
    enable("debugLogPathCorrelationNative");
    build();
    PathDebugFacts facts = rootFacts();
    const auto text = buildPathDebugText(*core, facts);
    ASSERT_TRUE(text);
    // ROOT appears although no link is given: a path without a link is a root. The start time is
    // shown to the millisecond in UTC.
    EXPECT_EQ(text->first, "tagId(17) TraceId(null) sensorId(PYTHON_FLASK,332) ROOT "
                           "serverId(5,prov) PathInfo(raw=322,maxExp=0,rnd=66) "
                           "startTime(2023-11-14 22:13:20.123),");
    // The second text is empty because the facts have no foreign link, optional parameters or
    // external data.
    EXPECT_EQ(text->second, "");

    facts.orphaned = true;
    // The comma after the start time is there in any case; the tick argument, when given, follows
    // it directly.
    facts.startTimeArgument = 99;
    EXPECT_EQ(buildPathDebugText(*core, facts)->first,
              "ORPHANED tagId(17) TraceId(null) sensorId(PYTHON_FLASK,332) ROOT "
              "serverId(5,prov) PathInfo(raw=322,maxExp=0,rnd=66) "
              "startTime(2023-11-14 22:13:20.123),ExtTicks(99)");
}

TEST_F(PathDebugTextTest, LinkedPathWithContinuation)
{
    // A different switch from the one in the root test; this one is enough to get the full text as
    // well.
    enable("debugLogTaggingNative");
    // Needed for the maxExpFromTraceId part, along with a trace id in the facts; the root test
    // sets neither and its text lacks that part.
    config.setBoolean("correlation.enablePathInfoFromTraceId", true, 100, false);
    build();
    PathDebugFacts facts = rootFacts();
    facts.traceId =
        std::array<std::uint8_t, 16>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    facts.serverIdSource = 1;
    // The flag says whether the link leads to a root path; it decides if ROOT is printed once a
    // link is there. The text is the link's own, with its exponent prefix already in it.
    facts.link = PathDebugFacts::ResolvedLink{"EXP=2 Link(fw4)", true};
    facts.linkHandle = 0x1234;
    facts.subPathSampled = true;
    facts.foreignLinkText = "Foreign(tp)";
    OptionalPathData optional;
    optional.threadId = 3;
    optional.threadName = util::HashableString("main");
    optional.taggingMode = TaggingMode::ZQ_AND_TC;
    facts.optional = &optional;
    ExternalPathData external;
    external.serverId = 9;
    facts.external = &external;

    // Computed with the library's function, so the test fixes where the value appears in the line
    // and not how it is derived.
    const unsigned maxExp = pathinfo::maxExponentFromTraceId(*facts.traceId);
    const auto text = buildPathDebugText(*core, facts);
    ASSERT_TRUE(text);
    // The double comma is expected: the first closes the start time, with no tick argument behind
    // it, and the second opens the PARENTLINK part.
    EXPECT_EQ(text->first, "tagId(17) TraceId(null) sensorId(PYTHON_FLASK,332) ROOT "
                           "serverId(5,lnk) PathInfo(raw=322,maxExp=0,rnd=66) maxExpFromTraceId(" +
                               std::to_string(maxExp) +
                               ") startTime(2023-11-14 22:13:20.123),, PARENTLINK: EXP=2 Link(fw4) "
                               "HLink(0x0000000000001234) SUBPATH_SAMPLED");
    // The order is foreign link, parameters, external data. A blank follows the first, but none
    // stands between the parameters and "ExternalPathData[".
    EXPECT_EQ(text->second,
              "Foreign(tp) Parameters(FeatureControl(DB=FALSE, EXCPT=FALSE, "
              "LOG=FALSE, CQL=FALSE, ASYNC_AS=FALSE), ThreadId=3, "
              "ThreadName='main', TaggingMode=ZQ_AND_TC)ExternalPathData[serverId(9) ] ");

    // A link that does not say root, without sub-path sampling and without a text of its own.
    facts.link = PathDebugFacts::ResolvedLink{"", false};
    facts.subPathSampled = false;
    EXPECT_THAT(
        buildPathDebugText(*core, facts)->first,
        testing::AllOf(testing::StartsWith("tagId(17) TraceId(null) "
                                           "sensorId(PYTHON_FLASK,332) serverId(5,lnk)"),
                       testing::EndsWith(", PARENTLINK: <NONE> HLink(0x0000000000001234) ")));
}

TEST_F(PathDebugTextTest, StartPathLinesCarryTheHandle)
{
    build();
    // The whole log is compared below, so whatever build() wrote has to go first.
    log.clear();
    // The empty second text must not produce a line of its own. The handle has its top bit set, to
    // show that it is printed as an unsigned 16-digit hex number.
    logPathDebugText(*core, 0x8000000000000001ULL, {"first", ""});
    // A second text gets its own line with blanks in place of "startPath" and the handle repeated,
    // so the columns line up and the line can still be matched to its path.
    logPathDebugText(*core, 2, {"one", "two"});
    EXPECT_EQ(log.lines(), (std::vector<LogLine>{
                               {"startPath: HTrelline(0x8000000000000001) first", 7},
                               {"startPath: HTrelline(0x0000000000000002) one", 7},
                               {"         : HTrelline(0x0000000000000002) two", 7},
                           }));
}

// Strings that go out as a hash only are reported: the first of a message, or each with
// "debugLogWarningsCorrelationNative"; strings with their text are neither counted nor logged.
TEST(StringHashDetectionTest, ReportsHashOnlyStrings)
{
    for (const bool everyOne : {false, true}) {
        // A new fixture for each pass, so that neither the log nor a warning already given carries
        // over to the next setting.
        CorrelationFixture fixture;
        fixture.config.setBoolean("debugLogWarningsCorrelationNative", everyOne,
                                  util::RuntimeConfig::PRIORITY_OPTION, false);
        fixture.build();
        SubPath* path = nullptr;
        ASSERT_NE(fixture.startPath(0, false, &path), 0u);
        protostream::OutputBuffer buffer(256);
        std::uint32_t counted = 0;
        {
            // Registers itself as the buffer's observer for the length of this block and sees each
            // string as the encoder writes it. The buffer is declared outside because it must
            // outlive the detection.
            StringHashDetection detection(*fixture.core, *path, buffer);
            EXPECT_EQ(buffer.getStringObserver(), &detection);
            protostream::protocols::messages::ThreadInfoEncoder encoder(buffer);
            // This string has its text, so it must change neither the count nor the log; the
            // expected total is 3, not 4.
            encoder.writeThreadName(util::HashableString("plain text"));
            for (const std::uint64_t hash : {0x1234ULL, 0xabcdef0123ULL, 0x77ULL}) {
                // Strings made with an explicit hash are the ones reported. Writing the same field
                // repeatedly is fine here, because the observer looks at strings and not at the
                // finished message.
                encoder.writeThreadName(util::HashableString(
                    basics::string::EncodedString("x"),
                    hash));
            }
            // Read before the block ends, since the detection no longer exists when the count is
            // checked.
            counted = detection.hashCount();
        }
        EXPECT_EQ(buffer.getStringObserver(), nullptr) << "unregistered when it goes";
        // All three are counted under either setting; the switch changes how many are logged, not
        // how many are found.
        EXPECT_EQ(counted, 3u);
        std::vector<std::string> warnings;
        for (const std::string& text : fixture.log.texts()) {
            // A search from position 0 backwards can match just at the start, so this tests for
            // the prefix without scanning the line.
            if (text.rfind("String Hash detected in: ", 0) == 0) {
                warnings.push_back(text);
            }
        }
        // Must stop the test on a mismatch, because front() on an empty list would be undefined.
        ASSERT_EQ(warnings.size(), everyOne ? 3u : 1u);
        // The first hash written is the one reported first under both settings, padded to 16
        // digits.
        EXPECT_THAT(warnings.front(), ::testing::EndsWith(" => 0x0000000000001234"));
    }
}

} // namespace
