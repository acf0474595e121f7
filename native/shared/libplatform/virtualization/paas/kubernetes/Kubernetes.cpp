#include <virtualization/paas/kubernetes/Kubernetes.h>

#include <virtualization/PlatformEndpoints.h>
#include <virtualization/detail/DetectionLog.h>
#include <virtualization/paas/Json.h>

#include <rapidjsonutil/Extractor.h>
#include <util/Environment.h>
#include <util/LinkPolicy.h>
#include <util/ThrowWithLocation.h>
#include <util/file/File.h>
#include <util/http/HttpException.h>

#include <fmt/format.h>

#include <cmath>
#include <locale>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace virtualization::paas::kubernetes {

namespace {

/// A token or namespace is a line; the files are far smaller.
constexpr std::size_t SERVICE_ACCOUNT_FILE_MAX_BYTES = 64 * 1024;

/// The first line of a service-account file; nothing when it cannot be read. The files are
/// links into the kubelet's current data folder, so links are followed; only a regular file
/// of bounded size is read.
std::optional<std::string> readFirstLine(const std::string& path)
{
    try {
        std::string text =
            util::file::readFile(path.c_str(), util::LinkPolicy::FOLLOW,
                                 SERVICE_ACCOUNT_FILE_MAX_BYTES);
        if (const std::size_t newline = text.find('\n'); newline != std::string::npos) {
            text.resize(newline);
        }
        return text;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string serviceAccountFile(const char* name)
{
    return PlatformEndpoints::current().serviceAccountDirectory + "/" + name;
}

std::string readCredential(const char* file, const char* missing, const char* empty)
{
    std::optional<std::string> line = readFirstLine(serviceAccountFile(file));
    if (!line) {
        UTIL_THROW(util::BaseException(missing));
    }
    if (line->empty()) {
        UTIL_THROW(util::BaseException(empty));
    }
    return std::move(*line);
}

/// The in-cluster default "https://host[:port]" split into host and port.
void defaultApiServer(RestCredentials& credentials)
{
    const std::string endpoint = PlatformEndpoints::current().kubernetesApi;
    std::string_view api = endpoint;
    if (const std::size_t scheme = api.find("://"); scheme != std::string_view::npos) {
        api.remove_prefix(scheme + 3);
    }
    if (const std::size_t slash = api.find('/'); slash != std::string_view::npos) {
        api = api.substr(0, slash);
    }
    const std::size_t colon = api.rfind(':');
    if (colon != std::string_view::npos && api.find(']', colon) == std::string_view::npos) {
        credentials.host.assign(api.substr(0, colon));
        credentials.port.assign(api.substr(colon + 1));
    } else {
        credentials.host.assign(api);
    }
}

std::string authorizationHeader(const RestCredentials& credentials)
{
    return "Authorization: Bearer " + credentials.token;
}

std::string getPods(const std::atomic_bool& abort, RestAPI& request,
                    const RestCredentials& credentials, std::string_view podName)
{
    if (podName.empty()) {
        UTIL_THROW(util::BaseException("No podName given"));
    }
    const std::string header = authorizationHeader(credentials);
    std::string url = fmt::format("https://{}", credentials.host);
    if (!credentials.port.empty()) {
        url += fmt::format(":{}", credentials.port);
    }
    url += fmt::format("/api/v1/namespaces/{}/pods/{}", credentials.namespaceName, podName);
    RestResult result = request.request(abort, &header, 1, url);
    if (result.status != 200) {
        UTIL_THROW(util::http::HttpException(
            fmt::format("HTTP Error: {}\n{}", result.status, result.body)));
    }
    return std::move(result.body);
}

/// The pod document's root object.
rapidjson::Document parsePodDocument(const std::string& text)
{
    auto document = parseJson(text.data(), text.size());
    if (!document || !document->IsObject()) {
        UTIL_THROW(JsonException("Could not Parse Kubernetes JSON string"));
    }
    return std::move(*document);
}

std::string podDocument(const std::atomic_bool& abort, const char* podName)
{
    RestAPIHttpRequest request(RestAPIHttpRequest::GET, POD_REQUEST_TIMEOUT_MS,
                               apiRequestOptions());
    const RestCredentials credentials = getRestAPICredentials();
    return getPods(abort, request, credentials, podName == nullptr ? "" : podName);
}

/// Every member of the object, its value as text (empty for any other type).
void addTexts(const rapidjsonutil::Extractor& object, KeyValuePairs& into)
{
    for (const auto& member : object.getObject()) {
        into[std::string(member.name.GetString(), member.name.GetStringLength())] =
            object.withValue(member.value).getStringOrEmpty();
    }
}

} // namespace

RestCredentials getRestAPICredentials()
{
    RestCredentials credentials;
    credentials.token = readCredential("token", "No token", "Could not read token file");
    credentials.namespaceName =
        readCredential("namespace", "No namespace", "Could not read namespace file");
    const char* host = util::getenv("KUBERNETES_SERVICE_HOST");
    const char* port = util::getenv("KUBERNETES_PORT_443_TCP_PORT");
    if (host != nullptr && port != nullptr) {
        credentials.host = host;
        credentials.port = port;
    } else {
        defaultApiServer(credentials);
    }
    return credentials;
}

RestRequestOptions apiRequestOptions()
{
    RestRequestOptions options;
    options.caFile = serviceAccountFile("ca.crt");
    return options;
}

std::string getKubernetesContainerName(const std::atomic_bool& abort, RestAPI& request,
                                       const RestCredentials& credentials,
                                       std::string_view podName, std::string_view containerId)
{
    const std::string text = getPods(abort, request, credentials, podName);
    auto document = parseJson(text.data(), text.size());
    if (!document) {
        UTIL_THROW(JsonException("Could not Parse Kubernetes JSON string"));
    }
    if (!document->IsObject()) {
        UTIL_THROW(JsonException("Unexpected Kubernetes JSON content"));
    }
    const rapidjsonutil::Extractor root(*document);
    const auto status = root.find("status");
    if (!status || !status->isObject()) {
        UTIL_THROW(JsonException("Could not retrieve status"));
    }
    const auto statuses = status->find("containerStatuses");
    if (!statuses || !statuses->isArray()) {
        UTIL_THROW(JsonException("Could not retrieve containerStatuses"));
    }
    const auto entries = statuses->getArray();
    if (!containerId.empty()) {
        for (const auto& entry : entries) {
            if (!entry.IsObject()) {
                continue;
            }
            const auto name = entry.FindMember("name");
            const auto id = entry.FindMember("containerID");
            if (name == entry.MemberEnd() || id == entry.MemberEnd() || !id->value.IsString() ||
                id->value.GetStringLength() == 0) {
                continue;
            }
            const std::string_view idText(id->value.GetString(), id->value.GetStringLength());
            if (idText.find(containerId) != std::string_view::npos) {
                return root.withValue(name->value).getStringOrEmpty();
            }
        }
    } else if (entries.Size() == 1 && entries[0].IsObject()) {
        const auto name = entries[0].FindMember("name");
        if (name != entries[0].MemberEnd()) {
            return root.withValue(name->value).getStringOrEmpty();
        }
    }
    throw std::runtime_error(fmt::format("Pod status '{}', Number containers {}, Container ID '{}'",
                                         status->get("phase").getStringOrEmpty(), entries.Size(),
                                         containerId));
}

void getLabelsAndAnnotations(const std::atomic_bool& abort, const char* podName,
                             KeyValuePairs& labels, KeyValuePairs& annotations)
{
    const rapidjson::Document document = parsePodDocument(podDocument(abort, podName));
    const rapidjsonutil::Extractor root(document);
    const auto metadata = root.find("metadata");
    if (!metadata) {
        UTIL_THROW(JsonException("Could not retrieve metadata"));
    }
    const auto podLabels = metadata->find("labels");
    if (!podLabels) {
        UTIL_THROW(JsonException("Could not retrieve labels"));
    }
    if (!podLabels->isNull()) {
        addTexts(*podLabels, labels);
    }
    const auto podAnnotations = metadata->find("annotations");
    if (!podAnnotations || !podAnnotations->isObject()) {
        UTIL_THROW(JsonException("Could not parse annotations"));
    }
    addTexts(*podAnnotations, annotations);
}

std::uint64_t getMemoryLimitMiB(const std::string& podDocument)
{
    const rapidjson::Document document = parsePodDocument(podDocument);
    const rapidjsonutil::Extractor root(document);
    const auto spec = root.find("spec");
    if (!spec) {
        UTIL_THROW(JsonException("Could not retrieve spec"));
    }
    const auto containers = spec->find("containers");
    if (!containers) {
        UTIL_THROW(JsonException("Could not retrieve containers"));
    }
    std::uint64_t bytes = 0;
    for (const auto& container : containers->getArray()) {
        const auto resources = root.withValue(container).find("resources");
        if (!resources) {
            UTIL_THROW(JsonException("Could not retrieve resources"));
        }
        if (const auto limits = resources->find("limits")) {
            if (const auto memory = limits->find("memory")) {
                bytes += static_cast<std::uint64_t>(parseQuantity(memory->getStringViewOrEmpty()));
            }
        }
    }
    return bytes >> 20;
}

std::uint64_t getPodMemoryLimitMiB(const std::atomic_bool& abort, const char* podName)
{
    return getMemoryLimitMiB(podDocument(abort, podName));
}

std::int64_t parseQuantity(std::string_view quantity)
{
    static constexpr std::string_view admitted = "+-0123456789.eEinumkKMGTP";
    static constexpr std::string_view suffixStarts = "KMGTPEpnumk";
    if (quantity.find_first_not_of(admitted) != std::string_view::npos) {
        throw std::invalid_argument("invalid character in k8s quantity string");
    }
    const std::size_t suffixAt = quantity.find_last_of(suffixStarts);
    const std::string_view number =
        suffixAt == std::string_view::npos ? quantity : quantity.substr(0, suffixAt);
    std::istringstream stream{std::string(number)};
    stream.imbue(std::locale::classic());
    double value = 0;
    stream >> value;
    if (stream.fail()) {
        throw std::invalid_argument("invalid k8s quantity string");
    }
    if (suffixAt != std::string_view::npos) {
        const std::string_view suffix = quantity.substr(suffixAt);
        const double base = suffix.size() >= 2 && suffix[1] == 'i' ? 1024.0 : 1000.0;
        int power = 0;
        switch (suffix[0]) {
        case 'K':
        case 'k': power = 1; break;
        case 'M': power = 2; break;
        case 'G': power = 3; break;
        case 'T': power = 4; break;
        case 'P': power = 5; break;
        case 'E': power = 6; break;
        case 'm': power = -1; break;
        case 'u': power = -2; break;
        case 'n': power = -3; break;
        default: break;
        }
        for (; power > 0; --power) {
            value *= base;
        }
        for (; power < 0; ++power) {
            value /= base;
        }
    }
    static constexpr double limit = 9223372036854775808.0; // 2^63
    if (value >= limit) {
        throw std::overflow_error("k8s quantity string causes integer overflow");
    }
    if (value < -limit) {
        throw std::underflow_error("k8s uantity string causes integer underflow");
    }
    return static_cast<std::int64_t>(value);
}

bool isOpenshift(const std::atomic_bool& abort, std::chrono::microseconds timeLimit,
                 const util::DebugLog* debugLog)
{
    const RestCredentials credentials = getRestAPICredentials();
    const std::string header = authorizationHeader(credentials);
    const std::string base = fmt::format("https://{}:{}", credentials.host, credentials.port);
    RestAPIHttpRequest request(debugLog, RestAPIHttpRequest::GET,
                               std::chrono::duration_cast<std::chrono::milliseconds>(timeLimit)
                                   .count(),
                               apiRequestOptions());
    // The bearer token is a credential of the cluster: the line shows that it was sent, not
    // what it is.
    virtualization::detail::debug(debugLog, "isOpenshift(): Header=\"{}\", Url=\"{}\"",
                                  "Authorization: Bearer <redacted>", base);
    if (request.request(abort, &header, 1, base + "/apis/apps.openshift.io/").status == 200) {
        return true;
    }
    return request.request(abort, &header, 1, base + "/oapi/v1").status == 200;
}

} // namespace virtualization::paas::kubernetes
