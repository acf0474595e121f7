/*
 * Reads the Azure App Service description from environment variables, with no network request.
 * WEBSITE_SITE_NAME decides whether the platform is present, and WEBSITE_SKU separates Functions
 * from Websites. getAzureWebsitesData does not test for the platform itself, so callers ask
 * isAzureWebsites first; elsewhere it returns empty texts and UNKNOWN values. The memory limit
 * comes from the operating system instead of the environment.
 */
#include <virtualization/paas/azure/AzureWebsites.h>

#include <virtualization/detail/DetectionLog.h>
#include <virtualization/detail/Numbers.h>

#include <osapi/SystemIdentity.h>
#include <util/Environment.h>

#include <limits>
#include <utility>

namespace virtualization::paas::azure {

namespace {

std::string variable(const char* name)
{
    const char* value = util::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

/// The first variable, or the second when the first is unset or empty.
std::string variableOr(const char* name, const char* fallback)
{
    std::string value = variable(name);
    return value.empty() ? variable(fallback) : value;
}

// The match is exact and case-sensitive: "Premium" is known, "premium" and "PremiumV2" give
// UNKNOWN.
WebsiteSku skuOf(std::string_view text)
{
    static constexpr std::pair<std::string_view, WebsiteSku> skus[] = {
        {"Free", WebsiteSku::FREE},       {"Shared", WebsiteSku::SHARED},
        {"Basic", WebsiteSku::BASIC},     {"Standard", WebsiteSku::STANDARD},
        {"Premium", WebsiteSku::PREMIUM}, {"Dynamic", WebsiteSku::DYNAMIC},
    };
    for (const auto& [name, sku] : skus) {
        if (name == text) {
            return sku;
        }
    }
    return WebsiteSku::UNKNOWN;
}

ComputeMode computeModeOf(std::string_view text)
{
    if (text == "Shared") {
        return ComputeMode::SHARED;
    }
    if (text == "Dedicated") {
        return ComputeMode::DEDICATED;
    }
    return ComputeMode::UNKNOWN;
}

} // namespace

bool isAzureWebsites()
{
    return util::getenv("WEBSITE_SITE_NAME") != nullptr;
}

bool isAzureFunctions()
{
    // The same text as the DYNAMIC entry in skuOf; the two must stay in step, or the vendor and
    // the reported sku would disagree.
    return isAzureWebsites() && variable("WEBSITE_SKU") == "Dynamic";
}

AzureWebsitesData getAzureWebsitesData()
{
    AzureWebsitesData data;
    data.regionName = variable("REGION_NAME");
    data.hostName = variable("WEBSITE_HOSTNAME");
    data.siteName = variable("WEBSITE_SITE_NAME");
    data.resourceGroup = variableOr("WEBSITE_RESOURCE_GROUP", "ZQ_WEBSITE_RESOURCE_GROUP");
    data.sku = skuOf(variable("WEBSITE_SKU"));
    data.computeMode = computeModeOf(variableOr("WEBSITE_COMPUTE_MODE", "ZQ_WEBSITE_COMPUTE_MODE"));
    return data;
}

std::optional<std::string_view> getSubscriptionId()
{
    const char* owner = util::getenv("WEBSITE_OWNER_NAME");
    if (owner == nullptr) {
        return std::nullopt;
    }
    const std::string_view text(owner);
    // "sub+group" gives "sub", and "+group" gives an empty view, which differs from no result. The
    // view points into the text util::getenv returned and owns nothing, so copy it before the
    // environment may change.
    const std::size_t plus = text.find('+');
    if (plus == std::string_view::npos) {
        return std::nullopt;
    }
    return text.substr(0, plus);
}

std::uint64_t getMemoryLimitMiB(const util::DebugLog* debugLog)
{
    char buffer[15] = {};
    // "Unknown" on failure, which converts to 0.
    (void)osapi::getPhysicalMemoryText(buffer, sizeof buffer);
    const virtualization::detail::UnsignedPrefix memory =
        virtualization::detail::parseUnsignedPrefix(buffer);
    // On overflow the parsed value is not used; the maximum replaces it, which the shift below
    // turns into 17592186044415 MiB, far above real memory sizes.
    std::uint64_t bytes = memory.value;
    if (memory.overflow) {
        virtualization::detail::debug(debugLog,
                                      "virtualization::paas::azure::getMemoryLimitMiB: Could not "
                                      "convert max memory string");
        // PaaS detection discards a limit above the system memory.
        bytes = std::numeric_limits<std::uint64_t>::max();
    }
    // Shifting by 20 bits divides by 1048576 and rounds down: 1073741824 bytes give 1024.
    return bytes >> 20;
}

} // namespace virtualization::paas::azure

// The "Functions" or "Websites" part of the text comes from the environment at the time of
// formatting, not from the record, so the same data prints differently if WEBSITE_SKU changes in
// between. The sku and compute mode appear as their enum numbers.
fmt::format_context::iterator
fmt::formatter<virtualization::paas::azure::AzureWebsitesData>::format(
    const virtualization::paas::azure::AzureWebsitesData& data, fmt::format_context& ctx) const
{
    return fmt::format_to(
        ctx.out(),
        "Azure{}Data {{ regionName='{}', hostName='{}', siteName='{}', resourceGroup='{}', "
        "sku={}, computeMode={} }}",
        virtualization::paas::azure::isAzureFunctions() ? "Functions" : "Websites", data.regionName,
        data.hostName, data.siteName, data.resourceGroup, static_cast<std::int32_t>(data.sku),
        static_cast<std::int32_t>(data.computeMode));
}
