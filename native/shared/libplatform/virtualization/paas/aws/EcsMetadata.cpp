/*
 * Collects what ECS tells about the running task over a RestAPI object that the caller supplies,
 * or over its own request in getECSContainerMetadataJson. getECSData works in order: the task
 * metadata decides whether this is ECS at all, then come the launch type, the memory limit and
 * finally the optional container document. fetchECSMetadata turns any status but 200 into an
 * exception, which getECSData logs and absorbs for the container document, while
 * getECSContainerMetadataJson lets it reach its caller.
 */
#include <virtualization/paas/aws/EcsMetadata.h>

#include <virtualization/PlatformEndpoints.h>
#include <virtualization/RestAPIHttpRequest.h>
#include <virtualization/detail/DetectionLog.h>
#include <virtualization/paas/Json.h>

#include <rapidjsonutil/Extractor.h>
#include <util/BaseException.h>
#include <util/Environment.h>
#include <util/ThrowWithLocation.h>
#include <util/http/HttpException.h>

#include <fmt/format.h>

namespace virtualization::paas {

namespace {

// A missing member throws, so a container document lacking one of the required names is rejected
// as a whole and no half-filled record is returned.
std::string memberText(const rapidjsonutil::Extractor& object, const char* name)
{
    const auto member = object.find(name);
    if (!member) {
        UTIL_THROW(JsonException(fmt::format("Could not retrieve {} from ECS JSON string",
                                             fmt::format("`{}`", name))));
    }
    return member->getStringOrEmpty();
}

ECSContainerMetadata readContainerMetadata(const std::atomic_bool& abort, RestAPI& request,
                                           const std::string& url)
{
    const std::string body = fetchECSMetadata(abort, request, url);
    const auto document = parseJson(body.data(), body.size());
    if (!document || !document->IsObject()) {
        UTIL_THROW(JsonException("Could not parse ECS Metadata API v3 JSON string"));
    }
    const rapidjsonutil::Extractor root(*document);
    ECSContainerMetadata container;
    container.name = memberText(root, "Name");
    container.dockerName = memberText(root, "DockerName");
    container.image = memberText(root, "Image");
    // Unlike the three names above, labels are optional: when missing or null, the map stays
    // empty.
    if (const auto labels = root.find("Labels"); labels && !labels->isNull()) {
        for (const auto& label : labels->getObject()) {
            // The key is built with its explicit length, so a zero byte inside it does not cut it
            // short. If a label name occurs twice, the later value replaces the earlier one.
            container.labels[std::string(label.name.GetString(), label.name.GetStringLength())] =
                labels->withValue(label.value).getStringOrEmpty();
        }
    }
    return container;
}

} // namespace

std::optional<ECSData> getECSData(const std::atomic_bool& abort, RestAPI& request,
                                  const util::DebugLog* debugLog)
{
    const PlatformEndpoints endpoints = PlatformEndpoints::current();
    RestResult task;
    // Failing to reach the endpoint is the normal case outside ECS, so it gives an empty result
    // and no exception, just like a status other than 200.
    try {
        task = request.request(abort, nullptr, 0, endpoints.ecsTaskMetadata + "/v2/metadata");
    } catch (const util::BaseException&) {
        return std::nullopt;
    }
    if (task.status != 200) {
        return std::nullopt;
    }
    ECSData data;
    data.launchType = getECSLaunchTypeFromEnvironment();
    // Without AWS_EXECUTION_ENV the launch type is inferred: a 200 from the instance-metadata
    // service means EC2, while another status or a failed request means FARGATE. NONE does not
    // survive this block, and ecsStep relies on that.
    if (data.launchType == ECSLaunchType::NONE) {
        try {
            data.launchType = request.request(abort, nullptr, 0,
                                              endpoints.ec2InstanceMetadata + "/latest/meta-data/")
                                          .status == 200
                                  ? ECSLaunchType::EC2
                                  : ECSLaunchType::FARGATE;
        } catch (const util::BaseException&) {
            data.launchType = ECSLaunchType::FARGATE;
        }
    }
    const auto document = parseJson(task.body.data(), task.body.size());
    // The endpoint has answered 200 by now, so a bad document is an error and not a sign that ECS
    // is absent. The launch type found above is lost with the exception.
    if (!document || !document->IsObject()) {
        UTIL_THROW(JsonException("Could not parse ECS JSON string"));
    }
    const rapidjsonutil::Extractor root(*document);
    const auto limits = root.find("Limits");
    if (!limits) {
        UTIL_THROW(JsonException("Could not retrieve `Limits` from ECS JSON string"));
    }
    const auto memory = limits->find("Memory");
    if (!memory) {
        UTIL_THROW(JsonException("Could not retrieve `Memory` from ECS JSON string"));
    }
    // Checked before the conversion, so that a text such as "512" is reported as malformed and not
    // mistaken for a limit.
    if (!memory->isNumber()) {
        UTIL_THROW(JsonException("ECS JSON string `Memory` is not a number"));
    }
    data.memory = memory->getInt64OrZero();
    // Only this variable: the version-4 document has another shape.
    if (const char* uri = util::getenv("ECS_CONTAINER_METADATA_URI")) {
        // The container document is an extra: if it cannot be fetched or read, the launch type and
        // memory are still returned, with container empty.
        try {
            data.container = readContainerMetadata(abort, request, uri);
        } catch (const util::BaseException& e) {
            virtualization::detail::debug(debugLog, "getECSData: {}", e.getMessage());
        }
    }
    return data;
}

ECSLaunchType getECSLaunchTypeFromEnvironment()
{
    const char* environment = util::getenv("AWS_EXECUTION_ENV");
    if (environment == nullptr) {
        return ECSLaunchType::NONE;
    }
    // Any other value that is set, even an empty one, counts as EC2. Only an unset variable leads
    // to the inference in getECSData.
    return std::string_view(environment) == "AWS_ECS_FARGATE" ? ECSLaunchType::FARGATE
                                                          : ECSLaunchType::EC2;
}

std::optional<std::string> getECSContainerMetadataUri()
{
    // Version 4 can be preferred here because the document is passed on as text by
    // getECSContainerMetadataJson and its shape does not matter.
    if (std::optional<std::string> uri = util::environment::get("ECS_CONTAINER_METADATA_URI_V4")) {
        return uri;
    }
    return util::environment::get("ECS_CONTAINER_METADATA_URI");
}

std::string fetchECSMetadata(const std::atomic_bool& abort, RestAPI& request,
                             const std::string& url)
{
    RestResult result = request.request(abort, nullptr, 0, url);
    if (result.status != 200) {
        UTIL_THROW(util::http::HttpException(
            fmt::format("Unexpected ECS Task Metadata API HTTP {} result", result.status)));
    }
    // The move is explicit because returning a member of a local object would otherwise copy the
    // text.
    return std::move(result.body);
}

std::string getECSContainerMetadataJson(const util::DebugLog* debugLog)
{
    const std::optional<std::string> uri = getECSContainerMetadataUri();
    if (!uri) {
        UTIL_THROW(util::BaseException("Could not read ECS_CONTAINER_METADATA_URI"));
    }
    RestAPIHttpRequest request(debugLog, RestAPIHttpRequest::GET, ECS_REQUEST_TIMEOUT_MS);
    // Nothing sets this flag, so the caller cannot cancel the request; the time limit passed above
    // is what bounds it.
    const std::atomic_bool abort{false};
    return fetchECSMetadata(abort, request, *uri);
}

std::string makeECSHostName(std::string_view cluster, std::string_view family)
{
    // Cluster "arn:aws:ecs:eu-west-1:1:cluster/prod" with family "web" gives "prod web"; the plain
    // cluster name "prod" gives just "web".
    const std::size_t slash = cluster.rfind('/');
    if (slash == std::string_view::npos) {
        return std::string(family);
    }
    return fmt::format("{} {}", cluster.substr(slash + 1), family);
}

} // namespace virtualization::paas
