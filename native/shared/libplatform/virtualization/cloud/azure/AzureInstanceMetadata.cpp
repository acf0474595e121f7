#include <virtualization/cloud/azure/AzureInstanceMetadata.h>

#include <virtualization/PlatformEndpoints.h>
#include <virtualization/RestAPIHttpRequest.h>
#include <virtualization/detail/DetectionLog.h>

#include <rapidjsonutil/Parse.h>
#include <util/BaseException.h>
#include <util/Environment.h>
#include <util/StringFunctions.h>
#include <util/ThrowWithLocation.h>
#include <util/http/HttpException.h>

#include <fmt/format.h>

#include <charconv>
#include <string_view>

namespace virtualization::cloud::azure {

namespace {

using rapidjsonutil::Extractor;

constexpr const char* API_VERSION = "?api-version=2021-02-01";
constexpr const char* COMPUTE_MALFORMED = "Could not parse `compute` JSON string";
constexpr const char* NETWORK_MALFORMED = "Could not parse `network` JSON string";

std::string documentUrl(const char* document)
{
    return PlatformEndpoints::current().azureInstanceMetadata + "/metadata/" + document +
           API_VERSION;
}

RestResult requestDocument(const std::atomic_bool& abort, RestAPI& api, const std::string& url)
{
    const std::string header = "Metadata:true";
    return api.request(abort, &header, 1, url);
}

[[noreturn]] void throwMalformed(const char* message)
{
    util::throwWithLocation(util::BaseException(message), __PRETTY_FUNCTION__, __FILE__, __LINE__,
                            1);
}

/// The member when the value is an object that has it; nothing otherwise.
std::optional<Extractor> memberOf(const std::optional<Extractor>& value, std::string_view name)
{
    if (!value || !value->isObject()) {
        return std::nullopt;
    }
    return value->find(name);
}

/// A present, non-null member gives its string, or the empty string when it is no string; an
/// absent or null member leaves the field alone.
void readString(const std::optional<Extractor>& object, std::string_view name, std::string& field)
{
    const std::optional<Extractor> member = memberOf(object, name);
    if (member && !member->isNull()) {
        field = member->getStringOrEmpty();
    }
}

/// An optional '-' and the longest run of digits after it; nothing without a digit or when the
/// value does not fit.
std::optional<std::int32_t> lunOf(std::string_view text)
{
    std::int32_t lun = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), lun);
    if (error != std::errc()) {
        return std::nullopt;
    }
    return lun;
}

Extractor parseObject(rapidjson::Document& document, const std::string& text, const char* malformed)
{
    if (!rapidjsonutil::parse(document, text, rapidjsonutil::DEFAULT_DEPTH_LIMIT) ||
        !document.IsObject()) {
        throwMalformed(malformed);
    }
    return Extractor(document);
}

void readDataDisks(const std::optional<Extractor>& storageProfile, AzureMetadata& metadata)
{
    const std::optional<Extractor> disks = memberOf(storageProfile, "dataDisks");
    if (!disks || !disks->isArray()) {
        return;
    }
    for (const rapidjson::Value& element : disks->getArray()) {
        if (!element.IsObject()) {
            continue;
        }
        const std::optional<Extractor> disk = disks->withValue(element);
        DataDisk entry;
        std::string lunText;
        readString(disk, "lun", lunText);
        if (!lunText.empty()) {
            const std::optional<std::int32_t> lun = lunOf(lunText);
            if (!lun) {
                continue;
            }
            entry.lun = *lun;
        }
        readString(disk, "name", entry.name);
        readString(memberOf(disk, "managedDisk"), "id", entry.managedDiskId);
        if (entry.lun >= 0 && !entry.managedDiskId.empty()) {
            metadata.dataDisks.push_back(std::move(entry));
        }
    }
}

void readCompute(const Extractor& root, AzureMetadata& metadata)
{
    const std::optional<Extractor> compute = root;
    const std::pair<std::string_view, std::string AzureMetadata::*> fields[] = {
        {"vmId", &AzureMetadata::vmId},
        {"subscriptionId", &AzureMetadata::subscriptionId},
        {"location", &AzureMetadata::region},
        {"resourceId", &AzureMetadata::resourceId},
        {"resourceGroupName", &AzureMetadata::resourceGroupName},
        {"tags", &AzureMetadata::tags},
        {"azEnvironment", &AzureMetadata::azEnvironment},
        {"vmScaleSetName", &AzureMetadata::vmScaleSetName},
        {"vmSize", &AzureMetadata::vmSize},
        {"zone", &AzureMetadata::zone},
        {"name", &AzureMetadata::vmName},
    };
    for (const auto& [name, field] : fields) {
        readString(compute, name, metadata.*field);
    }
    util::toLowerAsciiInPlace(metadata.resourceId);

    const std::optional<Extractor> tagsList = memberOf(compute, "tagsList");
    if (tagsList && tagsList->isArray()) {
        for (const rapidjson::Value& element : tagsList->getArray()) {
            if (element.IsObject()) {
                const std::optional<Extractor> tag = tagsList->withValue(element);
                std::pair<std::string, std::string> entry;
                readString(tag, "name", entry.first);
                readString(tag, "value", entry.second);
                metadata.tagsList.push_back(std::move(entry));
            }
        }
    }

    const std::optional<Extractor> storageProfile = memberOf(compute, "storageProfile");
    readString(memberOf(memberOf(storageProfile, "osDisk"), "managedDisk"), "id",
               metadata.osDiskId);
    readDataDisks(storageProfile, metadata);
}

} // namespace

std::vector<IpAddress> parseIpAddressJSONObject(const std::optional<Extractor>& member)
{
    if (!member) {
        throwMalformed(NETWORK_MALFORMED);
    }
    const std::optional<Extractor> addresses = member->find("ipAddress");
    if (!addresses || !addresses->isArray()) {
        throwMalformed(NETWORK_MALFORMED);
    }
    std::vector<IpAddress> result;
    for (const rapidjson::Value& element : addresses->getArray()) {
        const std::optional<Extractor> address = addresses->withValue(element);
        IpAddress entry;
        readString(address, "privateIpAddress", entry.privateIpAddress);
        readString(address, "publicIpAddress", entry.publicIpAddress);
        if (!entry.privateIpAddress.empty() || !entry.publicIpAddress.empty()) {
            result.push_back(std::move(entry));
        }
    }
    return result;
}

std::vector<Interface> getAzureNetworkInterfaces(Extractor& network)
{
    const std::optional<Extractor> interfaces = network.find("interface");
    if (!interfaces || !interfaces->isArray()) {
        throwMalformed(NETWORK_MALFORMED);
    }
    std::vector<Interface> result;
    for (const rapidjson::Value& element : interfaces->getArray()) {
        const Extractor networkInterface = interfaces->withValue(element);
        const std::optional<Extractor> mac = networkInterface.find("macAddress");
        if (!mac) {
            throwMalformed(NETWORK_MALFORMED);
        }
        Interface entry;
        entry.macAddress = mac->getString();
        entry.ipv4 = parseIpAddressJSONObject(networkInterface.find("ipv4"));
        entry.ipv6 = parseIpAddressJSONObject(networkInterface.find("ipv6"));
        result.push_back(std::move(entry));
    }
    return result;
}

AzureMetadata getAzureMetadataFromJson(const std::string& compute, const std::string& network)
{
    AzureMetadata metadata;
    rapidjson::Document computeDocument;
    readCompute(parseObject(computeDocument, compute, COMPUTE_MALFORMED), metadata);
    rapidjson::Document networkDocument;
    Extractor networkRoot = parseObject(networkDocument, network, NETWORK_MALFORMED);
    metadata.networkinterfaces = getAzureNetworkInterfaces(networkRoot);
    return metadata;
}

std::string getAzureComputeProperties(const std::atomic_bool& abort, RestAPI& api)
{
    RestResult result =
        requestDocument(abort, api, documentUrl("instance/compute") + std::string("&format=json"));
    if (result.status != 200) {
        UTIL_THROW(util::http::HttpException(
            fmt::format("Azure metadata API: {}: HTTP Result: {} Content-Type: {}\n{}", "compute",
                        result.status, result.contentType, result.body)));
    }
    return std::move(result.body);
}

AzureMetadata getAzureMetadata(const std::atomic_bool& abort, RestAPI& api,
                               const util::DebugLog* debugLog)
{
    AzureMetadata metadata;
    try {
        const std::string compute = getAzureComputeProperties(abort, api);
        RestResult network = requestDocument(abort, api, documentUrl("instance/network"));
        // A failed network document stays empty and fails the conversion below.
        const std::string networkText = network.status == 200 ? std::move(network.body) : "";
        metadata = getAzureMetadataFromJson(compute, networkText);
        metadata.rolename = util::environment::getPrefixedVariable("AZURE_ROLENAME");
        metadata.deployment = util::environment::getPrefixedVariable("AZURE_DEPLOYMENT");
    } catch (const std::exception& e) {
        virtualization::detail::debug(debugLog, "Unable to get Azure metadata. Error: {}",
                                      util::getExceptionMessage(e));
        return AzureMetadata{};
    }
    return metadata;
}

AzureMetadata getAzureMetadata(const std::atomic_bool& abort, const util::DebugLog* debugLog,
                               std::chrono::milliseconds timeout)
{
    try {
        RestAPIHttpRequest request(debugLog, RestAPIHttpRequest::GET, timeout.count());
        return getAzureMetadata(abort, request, debugLog);
    } catch (const std::exception& e) {
        virtualization::detail::debug(debugLog, "Unable to get Azure metadata. Error: {}",
                                      util::getExceptionMessage(e));
        return AzureMetadata{};
    }
}

} // namespace virtualization::cloud::azure
