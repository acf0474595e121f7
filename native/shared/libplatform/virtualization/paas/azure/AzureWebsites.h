#pragma once

// Azure App Service (web sites) and Azure Functions describe their sandbox only through
// environment variables; these readers keep no state and read them afresh on every call.

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace util {
class DebugLog;
} // namespace util

namespace virtualization::paas::azure {

/// The App Service plan, from WEBSITE_SKU (exact, case-sensitive texts).
enum class WebsiteSku : std::int32_t {
    UNKNOWN = 0,
    FREE = 1,
    SHARED = 2,
    BASIC = 3,
    STANDARD = 4,
    PREMIUM = 5,
    DYNAMIC = 6,
};

enum class ComputeMode : std::int32_t {
    UNKNOWN = 0,
    SHARED = 1,
    DEDICATED = 2,
};

/// The App Service environment; unset variables read as empty texts.
struct AzureWebsitesData {
    std::string regionName;
    std::string hostName;
    std::string siteName;
    /// WEBSITE_RESOURCE_GROUP, or ZQ_WEBSITE_RESOURCE_GROUP when that is unset or empty.
    std::string resourceGroup;
    WebsiteSku sku = WebsiteSku::UNKNOWN;
    /// WEBSITE_COMPUTE_MODE, or ZQ_WEBSITE_COMPUTE_MODE when that is unset or empty.
    ComputeMode computeMode = ComputeMode::UNKNOWN;
};

/// WEBSITE_SITE_NAME is set (also when empty).
bool isAzureWebsites();
/// App Service on the "Dynamic" plan.
bool isAzureFunctions();
/// Always a record; does not ask isAzureWebsites.
AzureWebsitesData getAzureWebsitesData();
/// The part of WEBSITE_OWNER_NAME before its first '+'; nothing when the variable is unset or
/// holds no '+'. Points into the process environment's recorded copy, which lives as long as
/// the process.
std::optional<std::string_view> getSubscriptionId();
/// The App Service limit: the system's physical memory in MiB.
std::uint64_t getMemoryLimitMiB(const util::DebugLog* debugLog);

} // namespace virtualization::paas::azure

/// "AzureWebsitesData { regionName='…', hostName='…', siteName='…', resourceGroup='…', sku=N,
/// computeMode=N }", "AzureFunctionsData …" while isAzureFunctions holds; texts unescaped.
template <>
struct fmt::formatter<virtualization::paas::azure::AzureWebsitesData> {
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
    fmt::format_context::iterator format(const virtualization::paas::azure::AzureWebsitesData& data,
                                         fmt::format_context& ctx) const;
};
