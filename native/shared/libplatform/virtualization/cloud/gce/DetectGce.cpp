#include <virtualization/cloud/gce/DetectGce.h>

#include <virtualization/RestAPIHttpRequest.h>
#include <virtualization/cloud/detail/MetadataTransfer.h>
#include <virtualization/cloud/gce/GceMetadataServer.h>
#include <virtualization/detail/DetectionLog.h>
#include <virtualization/detail/Numbers.h>

#include <rapidjsonutil/Parse.h>
#include <util/BaseException.h>
#include <util/ThrowWithLocation.h>
#include <util/http/HostNotFoundException.h>
#include <util/http/HttpException.h>

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

namespace virtualization::cloud::gce {

namespace {

using virtualization::detail::debug;

/// The service name of the Compute Engine API in full resource names.
constexpr const char* COMPUTE_API_SERVICE = "compute.googleapis.com";

const std::vector<std::string>& textType()
{
    // Never destroyed (no exit handler registered from an agent thread).
    static const auto& types = *new std::vector<std::string>{"application/text"};
    return types;
}

std::string callRestAPI(const std::atomic_bool& abort, RestAPI& api, const std::string& item,
                        const std::vector<std::string>& acceptedTypes)
{
    return requestMetadataItem(abort, api, item, acceptedTypes, [&item](const RestResult& result) {
        UTIL_THROW(util::http::HttpException(
            fmt::format("GCE metadata API: {} HTTP Result: {} Content-Type: {}\n{}",
                        metadataItemUrl(item), result.status, result.contentType, result.body)));
    });
}

std::string callRestAPI(const std::atomic_bool& abort, RestAPI& api, const std::string& item)
{
    return callRestAPI(abort, api, item, textType());
}

std::string getMetadataValue(const std::atomic_bool& abort, RestAPI& api, const std::string& item,
                             const util::DebugLog* debugLog)
{
    try {
        return callRestAPI(abort, api, item);
    } catch (const util::http::HttpException& e) {
        debug(debugLog, "GCE metadata: {}", e.getMessage());
        return {};
    }
}

std::string lastPathSegment(const std::string& text)
{
    const std::size_t slash = text.rfind('/');
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

std::vector<std::string> getTags(const std::atomic_bool& abort, RestAPI& api)
{
    // Never destroyed (no exit handler registered from an agent thread).
    static const auto& jsonType = *new std::vector<std::string>{"application/json"};
    const std::string body = callRestAPI(abort, api, "instance/tags", jsonType);
    std::optional<std::vector<std::string>> tags = parseTags(body);
    if (!tags) {
        UTIL_THROW(util::BaseException(fmt::format("Could not parse tags result of '{}'", body)));
    }
    return std::move(*tags);
}

std::map<std::string, std::string> getAttributes(const std::atomic_bool& abort, RestAPI& api)
{
    std::map<std::string, std::string> attributes;
    for (const std::string& line :
         cloud::detail::listingLines(callRestAPI(abort, api, "instance/attributes/"))) {
        if (isKnownAttribute(line)) {
            attributes[line] = callRestAPI(abort, api, "instance/attributes/" + line);
        }
    }
    return attributes;
}

void readAddresses(const std::atomic_bool& abort, RestAPI& api, const util::DebugLog* debugLog,
                   GceMetadata& metadata)
{
    const std::string interfaces = "instance/network-interfaces/";
    try {
        for (const std::string& networkInterface :
             cloud::detail::listingLines(callRestAPI(abort, api, interfaces))) {
            const std::string prefix = interfaces + networkInterface;
            for (const std::string& forwarded :
                 cloud::detail::listingLines(callRestAPI(abort, api, prefix + "forwarded-ips/"))) {
                metadata.forwardedIps.push_back(
                    callRestAPI(abort, api, prefix + "forwarded-ips/" + forwarded));
            }
            try {
                for (const std::string& config : cloud::detail::listingLines(
                         callRestAPI(abort, api, prefix + "access-configs/"))) {
                    metadata.externalIps.push_back(callRestAPI(
                        abort, api, prefix + "access-configs/" + config + "external-ip"));
                }
            } catch (const util::http::HttpException&) {
                // An interface without access configurations has no external address.
            }
        }
    } catch (const util::http::HttpException& e) {
        debug(debugLog, "GCE metadata: {}", e.getMessage());
        metadata.forwardedIps.clear();
        metadata.externalIps.clear();
    }
}

void readDisks(const std::atomic_bool& abort, RestAPI& api, const util::DebugLog* debugLog,
               GceMetadata& metadata)
{
    try {
        const std::string listing = callRestAPI(abort, api, "instance/disks/");
        debug(debugLog, "GCE metadata getDisks listing:\n{}", listing);
        for (const std::string& line : cloud::detail::listingLines(listing)) {
            if (line.empty()) {
                continue;
            }
            const std::string_view entry =
                line.back() == '/' ? std::string_view(line).substr(0, line.size() - 1) : line;
            const std::optional<std::int32_t> index =
                virtualization::detail::parseSignedPrefix<std::int32_t>(entry);
            if (!index) {
                debug(debugLog, "GCE metadata getDisks skipping non-numeric entry '{}'", line);
                continue;
            }
            std::string deviceName;
            try {
                deviceName =
                    callRestAPI(abort, api, fmt::format("instance/disks/{}/device-name", *index));
            } catch (const util::http::HttpException& e) {
                debug(debugLog, "GCE metadata getDisks device-name fetch failed for index={}: {}",
                      *index, e.getMessage());
                continue;
            }
            if (deviceName.empty()) {
                debug(debugLog, "GCE metadata getDisks empty deviceName for index={}", *index);
                continue;
            }
            debug(debugLog, "GCE metadata getDisks discovered index={} deviceName='{}'", *index,
                  deviceName);
            metadata.disks.push_back(GceDisk{std::move(deviceName), *index});
        }
    } catch (const util::http::HttpException& e) {
        debug(debugLog, "GCE metadata: {}", e.getMessage());
        metadata.disks.clear();
    }
}

GceMetadata readMetadata(const std::atomic_bool& abort, RestAPI& api,
                         const util::DebugLog* debugLog)
{
    GceMetadata metadata;
    metadata.id = callRestAPI(abort, api, "instance/id");
    try {
        metadata.attributes = getAttributes(abort, api);
    } catch (const util::http::HttpException& e) {
        debug(debugLog, "GCE metadata: {}", e.getMessage());
    }
    try {
        metadata.tags = getTags(abort, api);
    } catch (const util::http::HttpException& e) {
        debug(debugLog, "GCE metadata: {}", e.getMessage());
    }
    readAddresses(abort, api, debugLog, metadata);
    metadata.machineType =
        lastPathSegment(getMetadataValue(abort, api, "instance/machine-type", debugLog));
    metadata.name = getMetadataValue(abort, api, "instance/name", debugLog);
    metadata.hostname = getMetadataValue(abort, api, "instance/hostname", debugLog);
    metadata.zone = lastPathSegment(getMetadataValue(abort, api, "instance/zone", debugLog));
    metadata.projectId = getMetadataValue(abort, api, "project/project-id", debugLog);
    metadata.numericProjectId =
        getMetadataValue(abort, api, "project/numeric-project-id", debugLog);
    readDisks(abort, api, debugLog, metadata);
    return metadata;
}

} // namespace

std::optional<std::vector<std::string>> parseTags(const std::string& text)
{
    rapidjson::Document document;
    if (!rapidjsonutil::parse(document, text, rapidjsonutil::DEFAULT_DEPTH_LIMIT) ||
        !document.IsArray()) {
        return std::nullopt;
    }
    std::vector<std::string> tags;
    for (const rapidjson::Value& element : document.GetArray()) {
        tags.emplace_back(element.IsString()
                              ? std::string(element.GetString(), element.GetStringLength())
                              : std::string());
    }
    return tags;
}

bool isKnownAttribute(std::string_view key)
{
    static constexpr std::string_view KNOWN_ATTRIBUTES[] = {
        "gae_publish_ports",
        "gae_backend_name",
        "gae_backend_version",
        "gae_backend_instance",
        "gae_vm_runtime",
        "gae_app_container_memory_mb",
        "gae_backend_minor_version",
        "gae_server_software",
        "cluster-location",
        "cluster-name",
        "cluster-uid",
    };
    return std::find(std::begin(KNOWN_ATTRIBUTES), std::end(KNOWN_ATTRIBUTES), key) !=
           std::end(KNOWN_ATTRIBUTES);
}

std::optional<GceMetadata> getGceMetadata(const std::atomic_bool& abort,
                                          const util::DebugLog* debugLog,
                                          std::chrono::milliseconds timeout)
{
    try {
        RestAPIHttpRequest request(debugLog, RestAPIHttpRequest::GET, timeout.count());
        return readMetadata(abort, request, debugLog);
    } catch (const std::exception& e) {
        debug(debugLog, "Unable to get GCE metadata. Error: {}", util::getExceptionMessage(e));
        return std::nullopt;
    }
}

std::string buildFullResourceName(const std::string& projectId, const std::string& zone,
                                  const std::string& instanceName)
{
    if (projectId.empty() || zone.empty() || instanceName.empty()) {
        return {};
    }
    return fmt::format("//{}/projects/{}/zones/{}/instances/{}", COMPUTE_API_SERVICE, projectId,
                       zone, instanceName);
}

CLOUD_DATA detectGce(const std::atomic_bool& abort, const util::DebugLog* debugLog,
                     std::chrono::milliseconds timeout)
{
    CLOUD_DATA data;
    try {
        std::optional<GceMetadata> metadata = getGceMetadata(abort, debugLog, timeout);
        if (!metadata) {
            return data;
        }
        metadata->fullResourceName =
            buildFullResourceName(metadata->projectId, metadata->zone, metadata->name);
        if (metadata->fullResourceName.empty()) {
            virtualization::detail::warn(
                debugLog, "detectGce: Couldn't rebuild resource name ('{}', '{}', '{}')",
                metadata->projectId, metadata->zone, metadata->name);
        }
        data.type = metadata->id.empty() ? CLOUD_TYPE::UNKNOWN : CLOUD_TYPE::GOOGLE_COMPUTE_ENGINE;
        data.gceMetadata = std::move(metadata);
    } catch (const std::exception& e) {
        // Only allocation can fail here; a detector reports "not detected", never an error.
        debug(debugLog, "Unable to get GCE metadata. Error: {}", util::getExceptionMessage(e));
        return CLOUD_DATA{};
    }
    return data;
}

bool getTagsAndAttributes(const std::atomic_bool& abort, util::Log* log,
                          std::vector<std::string>& tags,
                          std::map<std::string, std::string>& attributes)
{
    try {
        RestAPIHttpRequest request(log, RestAPIHttpRequest::GET, 1000);
        tags = getTags(abort, request);
        attributes = getAttributes(abort, request);
    } catch (const util::http::HostNotFoundException&) {
        return false;
    }
    return true;
}

} // namespace virtualization::cloud::gce
