#include <correlation/PathDebugText.h>

#include <correlation/aggregation/FeatureControl.h>

#include <correlation/Correlation.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/linking/Link.h>
#include <correlation/subpath/PathInfo.h>
#include <correlation/subpath/TraceCaptureReason.h>

#include <basics/string/Hex.h>
#include <util/Log.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>

namespace correlation {

namespace logging {

namespace {

struct SensorName {
    std::int32_t id;
    const char* name;
};

// Sorted by id: found by binary search. 163 and 165 share their name.
constexpr SensorName SENSOR_NAMES[] = {
    {-2, "FORCED_RESET"},
    {-1, "UNKNOWN"},
    {0, "RMI"},
    {1, "HTTP"},
    {2, "MESSAGING"},
    {3, "THREADING"},
    {7, "WEBSERVICE"},
    {8, "MQSERIES"},
    {9, "THRIFT"},
    {10, "DEFAULT"},
    {11, "SERVLET"},
    {12, "JDBC"},
    {13, "NETTY"},
    {16, "CTG"},
    {18, "EXCEPTION"},
    {19, "MONGODB"},
    {20, "RMI_TAGGING"},
    {22, "CUSTOM_SERVICE"},
    {23, "SERVICE_CALL_ATTRIBUTES"},
    {24, "MQSERIES_JAVA"},
    {25, "AKKA"},
    {26, "AMQP"},
    {27, "REDIS"},
    {28, "AMQPRECEIVEENTRYPOINT"},
    {29, "JMSRECEIVEENTRYPOINT"},
    {30, "MQSERIESRECEIVEENTRYPOINT"},
    {31, "TIBCO_TAGGING"},
    {32, "CQL"},
    {33, "TAGGING_ADK"},
    {34, "SORBANIX_ADK"},
    {35, "IMSSOAPGATEWAYTAGGING"},
    {36, "JBOSS_ESB"},
    {37, "UNITTEST"},
    {38, "MULETAGGING"},
    {39, "AWS_LAMBDA"},
    {40, "KAFKA"},
    {41, "AKKA_HTTP"},
    {42, "IMS_ITRA"},
    {43, "KAFKA_RECEIVEENTRYPOINT"},
    {44, "SPRING_INTEGRATION"},
    {45, "GRPC"},
    {46, "OPENTRACING"},
    {47, "OPENTELEMETRY"},
    {48, "MB"},
    {49, "LOGENRICHMENT"},
    {50, "AWSLAMBDA_INCOMING"},
    {51, "DOTNET_THREAD"},
    {52, "DOTNET_WCF"},
    {53, "DOTNET_WEBSERVICE"},
    {54, "DOTNET_MESSAGING"},
    {55, "DOTNET_HTTP"},
    {56, "DOTNET_REMOTING"},
    {57, "DOTNET_DEFAULT"},
    {58, "DOTNET_TEST"},
    {59, "DOTNET_ASP"},
    {60, "DOTNET_COMPONENT"},
    {61, "DOTNET_WINFORMS"},
    {62, "DOTNET_WPF"},
    {63, "DOTNET_ADO"},
    {64, "DOTNET_CUSTOM_SERVICE"},
    {66, "DOTNET_LOGGING"},
    {67, "DOTNET_SERVICE_CALL_ATTRIBUTES"},
    {68, "DOTNET_SORBANIXSDK"},
    {69, "DOTNET_AMQP"},
    {70, "DOTNET_AMQP_ENTRYPOINT"},
    {71, "DOTNET_MONGODB"},
    {72, "DOTNET_MQSERIES"},
    {73, "DOTNET_MQSERIES_ENTRYPOINT"},
    {74, "DOTNET_AZURESERVICEBUS"},
    {75, "DOTNET_AZURESERVICEBUS_ENTRYPOINT"},
    {76, "DOTNET_MSMQ"},
    {77, "DOTNET_MSMQ_ENTRYPOINT"},
    {78, "DOTNET_AZUREFUNCTIONS"},
    {79, "DOTNET_GRPC_ASPNETCORE"},
    {80, "DOTNET_KAFKA"},
    {81, "DOTNET_KAFKA_ENTRYPOINT"},
    {82, "DOTNET_SPAN"},
    {83, "DOTNET_COSMOSDB"},
    {84, "DOTNET_MASSTRANSIT"},
    {85, "DOTNET_AWS_SDK_CORE"},
    {86, "DOTNET_AWS_SDK_SQS_PRODUCER"},
    {87, "DOTNET_AWS_SDK_SQS_RECEIVE"},
    {88, "DOTNET_AWS_SDK_DYNAMODB"},
    {89, "DOTNET_AWS_LAMBDA_INCOMING"},
    {90, "DOTNET_AWS_SDK_LAMBDA_OUTGOING"},
    {91, "DOTNET_AWS_SDK_SNS_PUBLISH"},
    {92, "DOTNET_AWS_SDK_EVENTBRIDGE"},
    {93, "DOTNET_REDIS"},
    {94, "DOTNET_AZURE_GENERIC_SDK"},
    {100, "WEBSERVER_AGENT"},
    {101, "BROWSER_AGENT"},
    {102, "ADK"},
    {103, "NODEJS"},
    {104, "NODEJS_LOST_AND_FOUND"},
    {105, "NODEJS_SORBANIXSDK"},
    {106, "NODEJS_OPENTELEMETRY"},
    {107, "NODEJS_HTTP_SERVER"},
    {108, "NODEJS_HTTP_CLIENT"},
    {109, "NODEJS_HTTP2_SERVER"},
    {110, "NODEJS_HTTP2_CLIENT"},
    {111, "NODEJS_MONGODB"},
    {112, "NODEJS_REDIS"},
    {113, "NODEJS_MEMCACHED"},
    {114, "NODEJS_MYSQL"},
    {115, "NODEJS_MYSQL2"},
    {116, "NODEJS_POSTGRES"},
    {117, "NODEJS_COUCHBASE"},
    {118, "NODEJS_AWSLAMBDA"},
    {119, "NODEJS_AWSSDK"},
    {120, "NODEJS_RABBITMQ"},
    {121, "NODEJS_GRPC"},
    {122, "NODEJS_GRPCJS"},
    {123, "NODEJS_IOREDIS"},
    {124, "NODEJS_MSSQL"},
    {125, "NODEJS_TEDIOUS"},
    {126, "NODEJS_KAFKAJS_PRODUCER"},
    {127, "NODEJS_KAFKAJS_CONSUMER"},
    {128, "NODEJS_ORACLEDB"},
    {129, "NODEJS_GRAPHQL"},
    {130, "NODEJS_FLAWFINDER"},
    {131, "NODEJS_FLAWFINDER_HTTP_SOURCE"},
    {132, "NODEJS_FLAWFINDER_SQL_SINK"},
    {133, "NODEJS_AZUREFUNCTIONS"},
    {134, "NODEJS_AZURESDK_GENERIC"},
    {135, "NODEJS_NODERDKAFKA_PRODUCER"},
    {136, "NODEJS_NODERDKAFKA_CONSUMER"},
    {137, "NODEJS_AZURESDK_SERVICEBUS_PRODUCER"},
    {138, "NODEJS_AZURESDK_SERVICEBUS_CONSUMER"},
    {139, "NODEJS_AZURESDK_EVENTHUBS_CONSUMER"},
    {140, "NODEJS_AZURESDK_EVENTHUBS_PRODUCER"},
    {150, "CICS_CTG"},
    {151, "IMS_TX"},
    {152, "IMS_MSC"},
    {153, "IMS_PGM"},
    {154, "IMS_APP"},
    {155, "CICS_DPL"},
    {156, "CICS_START_TX"},
    {157, "CICS_TX"},
    {158, "IMS_CONNECT_API"},
    {159, "IMS_TM_RESOURCE_ADAPTER"},
    {160, "IMS_CONNECT"},
    {161, "IMS_SHQ"},
    {162, "ZOS_POC"},
    {163, "ZOS_CONNECT"},
    {164, "CICS_TTX"},
    {165, "ZOS_CONNECT"},
    {166, "IMS_TTX"},
    {167, "CICS_WEBSERVICE_OUTBOUND"},
    {170, "GO_SQL"},
    {171, "GO_OPENTELEMETRY"},
    {172, "GO_LOG_ENRICHMENT"},
    {173, "GO_CQL"},
    {174, "GO_CUSTOM_SERVICE"},
    {175, "GO_GRPC"},
    {176, "GO_HTTP"},
    {177, "GO_APPLICATION"},
    {178, "GO_REDIS"},
    {179, "GO_MONGODB"},
    {180, "SORBANIXSDK_OUTGOING_WEBREQUEST"},
    {181, "SORBANIXSDK_INCOMING_WEBREQUEST"},
    {182, "SORBANIXSDK_OUTGOING_REMOTECALL"},
    {183, "SORBANIXSDK_INCOMING_REMOTECALL"},
    {184, "SORBANIXSDK_DATABASE"},
    {185, "SORBANIXSDK_SCAV"},
    {186, "SORBANIXSDK_OUTGOING_MESSAGING"},
    {187, "SORBANIXSDK_INCOMING_MESSAGING"},
    {188, "SORBANIXSDK_IN_PROCESS_LINKING"},
    {189, "SORBANIXSDK_CUSTOM_SERVICE"},
    {211, "GO_FLAW_FINDER_HTTP_SOURCE"},
    {212, "GO_FLAW_FINDER_SQLI_SINK"},
    {213, "GO_FLAW_FINDER_CMDI_SINK"},
    {214, "GO_KAFKA_SARAMA_CONSUMER"},
    {215, "GO_KAFKA_SARAMA_PRODUCER"},
    {216, "GO_KAFKA_CONFLUENT_CONSUMER"},
    {217, "GO_KAFKA_CONFLUENT_PRODUCER"},
    {218, "GO_AWS_LAMBDA_INCOMING_SENSOR"},
    {260, "AWS_MESSAGING_RECEIVE"},
    {261, "AWS_SNS_CLIENT"},
    {262, "AWS_DYNAMODB"},
    {263, "AWS_EVENT_BRIDGE_CLIENT"},
    {264, "AWS_SDK_GENERIC_CLIENT"},
    {265, "AWS_SQS_CLIENT"},
    {266, "PEKKO_HTTP"},
    {267, "PEKKO"},
    {268, "AWS_S3_CLIENT"},
    {271, "R2DBC"},
    {330, "PYTHON_DEFAULT"},
    {331, "PYTHON_URLLIB3"},
    {332, "PYTHON_FLASK"},
    {333, "PYTHON_DJANGO"},
    {334, "PYTHON_SQLALCHEMY"},
    {335, "PYTHON_REQUESTS"},
    {336, "PYTHON_OPENTELEMETRY"},
    {337, "PYTHON_PSYCOPG2"},
    {338, "PYTHON_STARLETTE"},
    {339, "PYTHON_TORNADO"},
    {340, "PYTHON_FASTAPI"},
    {341, "PYTHON_THREADING"},
    {342, "PYTHON_CONCURRENT_FUTURES_PROCESS"},
    {343, "PYTHON_SUBPROCESS"},
    {344, "PYTHON_CONCURRENT_FUTURES_THREAD"},
    {345, "PYTHON_CELERY"},
    {346, "PYTHON_QUEUE"},
    {347, "PYTHON_GEVENT_GREENLET"},
    {348, "PYTHON_ORACLEDB"},
    {349, "PYTHON_LOGGING"},
    {350, "PYTHON_STRUCTLOG"},
    {351, "PYTHON_AIOHTTP_CLIENT"},
    {352, "PYTHON_REDIS"},
    {353, "PYTHON_AWS_SDK_GENERIC"},
    {354, "PYTHON_AWS_SDK_S3"},
    {355, "PYTHON_AWS_SDK_KINESIS"},
    {356, "PYTHON_AWS_SDK_SQS_PRODUCER"},
    {357, "PYTHON_AWS_SDK_SQS_CONSUMER"},
    {358, "PYTHON_AWS_SDK_SNS_PUBLISHER"},
    {359, "PYTHON_AWS_SDK_DYNAMODB"},
    {360, "PYTHON_AWS_SDK_EVENT_BRIDGE"},
    {361, "PYTHON_AWS_SDK_LAMBDA_INVOKE"},
    {362, "PYTHON_AWS_LAMBDA"},
    {363, "PYTHON_AIOHTTP_SERVER"},
    {364, "PYTHON_KAFKA_PYTHON_PRODUCER"},
    {365, "PYTHON_KAFKA_PYTHON_CONSUMER"},
    {366, "PYTHON_CONFLUENT_KAFKA_PRODUCER"},
    {367, "PYTHON_CONFLUENT_KAFKA_CONSUMER"},
    {368, "PYTHON_AWS_SDK_BEDROCK"},
    {369, "PYTHON_GRPC_CLIENT"},
    {370, "PYTHON_GRPC_SERVER"},
    {371, "PYTHON_PYMONGO"},
    {372, "PYTHON_HTTPX"},
    {373, "PYTHON_AZURE_SDK_GENERIC"},
    {374, "PYTHON_AZURE_SDK_STORAGE_BLOB"},
    {375, "PYTHON_AZURE_SDK_COSMOS_DB"},
    {376, "PYTHON_OPENAI"},
    {377, "PYTHON_MYSQLCLIENT"},
    {378, "PYTHON_PIKA_PRODUCER"},
    {379, "PYTHON_PIKA_CONSUMER"},
    {380, "PYTHON_AZURE_SDK_EVENT_HUB_PRODUCER"},
    {381, "PYTHON_AZURE_SDK_EVENT_HUB_CONSUMER"},
    {382, "PYTHON_KOMBU_PRODUCER"},
    {383, "PYTHON_KOMBU_CONSUMER"},
    {384, "PYTHON_FALCON"},
    {385, "PYTHON_BOTTLE"},
    {386, "PYTHON_LANGCHAIN"},
    {387, "PYTHON_SANIC"},
    {388, "PYTHON_AZURE_FUNCTIONS"},
    {389, "PYTHON_AZURE_SDK_SERVICE_BUS_PRODUCER"},
    {390, "PYTHON_AZURE_SDK_SERVICE_BUS_CONSUMER"},
    {391, "PYTHON_GOOGLE_GENAI"},
    {392, "PYTHON_ANTHROPIC"},
    {393, "PYTHON_COHERE"},
    {394, "PYTHON_CREWAI"},
    {395, "PYTHON_GROQ"},
    {396, "PYTHON_HAYSTACK"},
    {397, "PYTHON_MISTRALAI"},
    {398, "PYTHON_OLLAMA"},
    {399, "PYTHON_LANGGRAPH"},
    {400, "PYTHON_PYDANTICAI"},
    {401, "PYTHON_GOOGLE_ADK"},
    {402, "PYTHON_OPENAI_AGENTS"},
    {403, "PYTHON_CLAUDE_AGENT_SDK"},
    {500, "RUBY_DEFAULT"},
    {511, "RUBY_PUMA"},
    {512, "RUBY_NET_HTTP"},
    {513, "RUBY_CONCURRENT_RUBY"},
    {514, "RUBY_PG"},
};

constexpr bool sortedById()
{
    for (std::size_t i = 1; i < std::size(SENSOR_NAMES); ++i) {
        if (SENSOR_NAMES[i - 1].id >= SENSOR_NAMES[i].id) {
            return false;
        }
    }
    return true;
}
static_assert(sortedById(), "the sensor names are looked up by binary search");

std::string hexOf(const std::uint8_t* bytes, std::size_t size)
{
    return basics::string::toHex(std::string_view(reinterpret_cast<const char*>(bytes), size));
}

} // namespace

namespace {

const SensorName* findSensorName(std::int32_t sensorId) noexcept
{
    const auto* end = std::end(SENSOR_NAMES);
    const auto* found =
        std::lower_bound(std::begin(SENSOR_NAMES), end, sensorId,
                         [](const SensorName& entry, std::int32_t id) { return entry.id < id; });
    return found != end && found->id == sensorId ? found : nullptr;
}

} // namespace

std::string getSensorIdString(std::int32_t sensorId)
{
    const SensorName* found = findSensorName(sensorId);
    return fmt::format("{},{}", found != nullptr ? found->name : "INVALID", sensorId);
}

std::string getTechnologyTypeString(std::int32_t technologyType)
{
    return getSensorIdString(technologyType);
}

namespace {

// Every path start asks whether its sensor id has a name: one bit per id in the names' range
// (two cache lines) answers it, where the search walks the whole table's lines.
constexpr std::int32_t LOWEST_SENSOR_ID = SENSOR_NAMES[0].id;
constexpr std::size_t SENSOR_ID_SPAN =
    static_cast<std::size_t>(SENSOR_NAMES[std::size(SENSOR_NAMES) - 1].id - LOWEST_SENSOR_ID) + 1;

constexpr std::array<std::uint64_t, (SENSOR_ID_SPAN + 63) / 64> namedSensorIdBits()
{
    std::array<std::uint64_t, (SENSOR_ID_SPAN + 63) / 64> bits{};
    for (const SensorName& entry : SENSOR_NAMES) {
        const auto offset = static_cast<std::size_t>(entry.id - LOWEST_SENSOR_ID);
        bits[offset / 64] |= std::uint64_t{1} << (offset % 64);
    }
    return bits;
}

constexpr auto NAMED_SENSOR_ID_BITS = namedSensorIdBits();

} // namespace

bool isNamedSensorId(std::int32_t sensorId) noexcept
{
    // In 64 bits: the difference of two 32-bit ids may not fit 32.
    const std::int64_t offset = std::int64_t{sensorId} - LOWEST_SENSOR_ID;
    if (offset < 0 || offset >= static_cast<std::int64_t>(SENSOR_ID_SPAN)) {
        return false;
    }
    const auto index = static_cast<std::size_t>(offset);
    return ((NAMED_SENSOR_ID_BITS[index / 64] >> (index % 64)) & 1U) != 0;
}

std::size_t getSensorNameCount() noexcept
{
    return std::size(SENSOR_NAMES);
}

const char* getServerIdSourceName(std::uint8_t source) noexcept
{
    switch (source) {
    case 1:
        return "lnk";
    case 2:
        return "ext";
    case 3:
        return "prov";
    case 4:
        return "lnktid";
    default:
        return "unknown";
    }
}

std::string getLinkString(const Link& link)
{
    const std::string sampling = Link::formatSamplingExponent(link);
    if (sampling.empty()) {
        return link.toDebugString();
    }
    return fmt::format("{} {}", sampling, link.toDebugString());
}

std::string getExternalPathDataString(const ExternalPathData& data)
{
    std::string text;
    auto out = std::back_inserter(text);
    if (data.serverId != 0) {
        fmt::format_to(out, "serverId({}) ", data.serverId);
    }
    if (data.tagId != -1) {
        fmt::format_to(out, "tagId({}) ", data.tagId);
    }
    if (data.pathInfo != -1) {
        fmt::format_to(out, "{} ", pathinfo::toString(data.pathInfo));
    }
    if (data.traceId) {
        fmt::format_to(out, "TraceId({}) ", hexOf(data.traceId->data(), data.traceId->size()));
    }
    if (data.spanId) {
        fmt::format_to(out, "SpanId({}) ", hexOf(data.spanId->data(), data.spanId->size()));
    }
    if (data.traceCaptureReason.isValid()) {
        fmt::format_to(out, "TraceCaptureReason({}) ",
                       TraceCaptureReason::toString(data.traceCaptureReason));
    }
    if (data.foreignTag) {
        fmt::format_to(out, "ForeignTag({}) ", *data.foreignTag);
    }
    if (data.subAgentId != 0) {
        fmt::format_to(out, "SubAgentId({}) ", getHexString(data.subAgentId));
    }
    if (data.sensorSampled) {
        text += "IsSensorSampled(TRUE) ";
    }
    return text;
}

const char* getTaggingModeName(std::int32_t mode) noexcept
{
    switch (mode) {
    case 0:
        return "ZQ_ONLY";
    case 1:
        return "ZQ_AND_TC";
    case 2:
        return "TC_ONLY";
    default:
        return "INVALID";
    }
}

std::string getOptionalPathDataString(const OptionalPathData& data)
{
    const std::uint32_t bits = data.parameterBits;
    const char* sampling = !data.subPathSampling   ? ""
                           : *data.subPathSampling ? " SubPathSampling: enabled"
                                                   : " SubPathSampling: disabled";
    return fmt::format("Parameters({}, ThreadId={}, ThreadName='{}', TaggingMode={}{})",
                       FeatureControl(bits).toString(), data.threadId, data.threadName.bytes(),
                       getTaggingModeName(static_cast<std::int32_t>(data.taggingMode)), sampling);
}

} // namespace logging

namespace {

std::string maxExponentText(const Correlation& correlation, const PathDebugFacts& facts)
{
    if (!facts.traceId || !correlation.config().current().pathInfoFromTraceId) {
        return {};
    }
    return fmt::format(" maxExpFromTraceId({})", pathinfo::maxExponentFromTraceId(*facts.traceId));
}

} // namespace

std::optional<std::pair<std::string, std::string>>
buildPathDebugText(const Correlation& correlation, const PathDebugFacts& facts)
{
    const CorrelationDebugFlags& flags = correlation.debugFlags();
    const std::string externalText =
        facts.external != nullptr ? logging::getExternalPathDataString(*facts.external) : "";
    if (!flags.logPath.get() && !flags.logTagging.get() &&
        (externalText.empty() || !flags.logSubPathContext.get())) {
        return std::nullopt;
    }

    const std::string serverIdLine = fmt::format(
        "serverId({},{}) {}{} startTime({}),{}", facts.serverId,
        logging::getServerIdSourceName(facts.serverIdSource), pathinfo::toString(facts.pathInfo),
        maxExponentText(correlation, facts), logging::getTimestampString(facts.startNanos),
        logging::getExtTimesString(facts.startTimeArgument, -1));

    std::pair<std::string, std::string> text;
    if (facts.link) {
        text.first =
            fmt::format("{} sensorId({}){} {}, PARENTLINK: {} {} {}", facts.tagAndTraceId,
                        logging::getSensorIdString(facts.sensorId), facts.link->root ? " ROOT" : "",
                        serverIdLine, facts.link->text.empty() ? "<NONE>" : facts.link->text,
                        logging::getLinkHandleString(facts.linkHandle),
                        facts.subPathSampled ? "SUBPATH_SAMPLED" : "");
    } else {
        text.first = fmt::format("{}{} sensorId({}) ROOT {}", facts.orphaned ? "ORPHANED " : "",
                                 facts.tagAndTraceId, logging::getSensorIdString(facts.sensorId),
                                 serverIdLine);
    }

    auto out = std::back_inserter(text.second);
    if (facts.foreignLinkText) {
        fmt::format_to(out, "{} ", *facts.foreignLinkText);
    }
    if (facts.optional) {
        text.second += logging::getOptionalPathDataString(*facts.optional);
    }
    if (!externalText.empty()) {
        fmt::format_to(out, "ExternalPathData[{}] ", externalText);
    }
    return text;
}

void logPathDebugText(Correlation& correlation, HTrelline handle,
                      const std::pair<std::string, std::string>& text)
{
    util::Log* log = &correlation.log();
    if (!util::Log::isLoggable(log, util::Log::LEVEL_DEBUG)) {
        return;
    }
    const std::string handleText = logging::getPathHandleString(handle);
    util::Log::logFormatted(log, util::Log::LEVEL_DEBUG, "startPath: {} {}", handleText,
                            text.first);
    if (!text.second.empty()) {
        util::Log::logFormatted(log, util::Log::LEVEL_DEBUG, "         : {} {}", handleText,
                                text.second);
    }
}

} // namespace correlation
