#include <virtualization/cloud/azure/DetectAzure.h>

#include <virtualization/PlatformEndpoints.h>
#include <virtualization/cloud/azure/AzureInstanceMetadata.h>
#include <virtualization/detail/DetectionLog.h>
#include <virtualization/detail/SmallFile.h>
#include <virtualization/paas/azure/AzureWebsites.h>

#include <util/BaseException.h>
#include <util/Environment.h>
#include <util/StringFunctions.h>

#include <fmt/format.h>

#include <filesystem>
#include <string_view>
#include <utility>

namespace virtualization::cloud::azure {

namespace {

namespace fs = std::filesystem;
using virtualization::detail::debug;

constexpr const char* LEASE_DIRECTORIES[] = {"/var/lib/dhcp", "/var/lib/dhclient",
                                             "/var/lib/NetworkManager"};
/// Lease files are a few KiB; a larger one is not read.
constexpr std::size_t MAX_LEASE_FILE_BYTES = 1024 * 1024;
constexpr std::size_t MAX_PRODUCT_UUID_BYTES = 4096;

bool isLeaseFileName(std::string_view name)
{
    return name.starts_with("dhclient") && (name.ends_with(".leases") || name.ends_with(".lease"));
}

/// Whether a lease file of the directory carries DHCP option 245 (dhclient keeps options it
/// has no name for as "unknown-<code>").
bool hasLeaseWithOption245(const std::string& directory, const util::DebugLog* debugLog)
{
    try {
        const fs::file_status status = fs::status(directory);
        if (status.type() == fs::file_type::not_found || status.type() == fs::file_type::none) {
            return false;
        }
        for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
            if (entry.is_directory()) {
                continue;
            }
            const std::string path = entry.path().string();
            debug(debugLog, "Azure detection: checking {}", path);
            if (!isLeaseFileName(entry.path().filename().string())) {
                continue;
            }
            const std::optional<std::string> text =
                virtualization::detail::readSmallFile(path, MAX_LEASE_FILE_BYTES);
            if (text && text->find("unknown-245") != std::string::npos) {
                debug(debugLog, "Azure detected: {} has DHCP option 245", path);
                return true;
            }
        }
    } catch (const std::exception& e) {
        debug(debugLog, "Azure detection: caught exception: {}", util::getExceptionMessage(e));
    }
    return false;
}

bool hasAzureLease(const util::DebugLog* debugLog)
{
    const PlatformEndpoints endpoints = PlatformEndpoints::current();
    for (const char* directory : LEASE_DIRECTORIES) {
        if (hasLeaseWithOption245(endpoints.file(directory), debugLog)) {
            return true;
        }
    }
    return false;
}

} // namespace

AzureMetadata getAzureMetadataFromEnvironment()
{
    AzureMetadata metadata;
    metadata.vmId = util::environment::getPrefixedVariable("AZURE_INSTANCEID");
    metadata.rolename = util::environment::getPrefixedVariable("AZURE_ROLENAME");
    metadata.deployment = util::environment::getPrefixedVariable("AZURE_DEPLOYMENT");
    metadata.subscriptionId = util::environment::getPrefixedVariable("AZURE_SUBSCRIPTION");

    paas::azure::AzureWebsitesData websites = paas::azure::getAzureWebsitesData();
    metadata.region = std::move(websites.regionName);
    const std::optional<std::string_view> subscription = paas::azure::getSubscriptionId();
    if (!websites.siteName.empty() && !websites.resourceGroup.empty() && subscription) {
        metadata.resourceId =
            fmt::format("/subscriptions/{}/resourceGroups/{}/providers/Microsoft.Web/sites/{}",
                        *subscription, websites.resourceGroup, websites.siteName);
        util::toLowerAsciiInPlace(metadata.resourceId);
    }
    metadata.resourceGroupName = std::move(websites.resourceGroup);
    return metadata;
}

std::string getVmIdFromProductUuid(const util::DebugLog* debugLog)
{
    const std::optional<std::string> text = virtualization::detail::readSmallFile(
        PlatformEndpoints::current().file("/sys/class/dmi/id/product_uuid"),
        MAX_PRODUCT_UUID_BYTES);
    if (!text) {
        return {};
    }
    std::string id = text->substr(0, text->find('\n'));
    if (id.size() != 36) {
        return {};
    }
    // SMBIOS stores the first three groups little-endian: reverse the four bytes of the first
    // group and swap the two bytes of the second and of the third.
    static constexpr std::pair<int, int> swaps[] = {{0, 6},  {1, 7},   {2, 4},   {3, 5},
                                                    {9, 11}, {10, 12}, {14, 16}, {15, 17}};
    for (const auto& [a, b] : swaps) {
        std::swap(id[static_cast<std::size_t>(a)], id[static_cast<std::size_t>(b)]);
    }
    util::toLowerAsciiInPlace(id);
    debug(debugLog,
          "Azure metadata api not available. Azure detected using dhcp configuration. VM id: {} "
          "is available.",
          id);
    return id;
}

CLOUD_DATA detectAzureWithoutMetadataApi(const util::DebugLog* debugLog)
{
    if (!hasAzureLease(debugLog)) {
        if (!paas::azure::isAzureWebsites()) {
            return CLOUD_DATA{};
        }
        debug(debugLog, "Azure detected: isAzureWebsites");
    }
    AzureMetadata metadata = getAzureMetadataFromEnvironment();
    if (metadata.vmId.empty()) {
        metadata.vmId = getVmIdFromProductUuid(debugLog);
    }
    CLOUD_DATA data;
    data.type = CLOUD_TYPE::AZURE;
    data.azureMetadata = std::move(metadata);
    return data;
}

CLOUD_DATA detectAzure(const std::atomic_bool& abort, const util::DebugLog* debugLog,
                       std::chrono::milliseconds timeout)
{
    const AzureMetadata metadata = getAzureMetadata(abort, debugLog, timeout);
    try {
        CLOUD_DATA data;
        if (!metadata.vmId.empty()) {
            data.type = CLOUD_TYPE::AZURE;
            data.azureMetadata = metadata;
        } else {
            data = detectAzureWithoutMetadataApi(debugLog);
        }
        debug(debugLog, "Azure detection: meta-data: {}", metadata);
        return data;
    } catch (const std::exception& e) {
        // Only allocation can fail here; a detector reports "not detected", never an error.
        debug(debugLog, "Azure detection: caught exception: {}", util::getExceptionMessage(e));
        return CLOUD_DATA{};
    }
}

} // namespace virtualization::cloud::azure
