#include <virtualization/paas/azure/AzureWebsites.h>

#include <util/DebugLog.h>

#include <EnvironmentTestSupport.h>
#include <LogTestSupport.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace azurewebsitestest {

namespace azure = virtualization::paas::azure;
using envtest::Variable;

/// Every variable the readers look at, removed, then the case's own.
std::vector<Variable> onlyThese(const std::vector<Variable>& own)
{
    std::vector<Variable> table;
    for (const char* name :
         {"REGION_NAME", "WEBSITE_HOSTNAME", "WEBSITE_SITE_NAME", "WEBSITE_RESOURCE_GROUP",
          "ZQ_WEBSITE_RESOURCE_GROUP", "WEBSITE_SKU", "WEBSITE_COMPUTE_MODE",
          "ZQ_WEBSITE_COMPUTE_MODE", "WEBSITE_OWNER_NAME"}) {
        table.push_back({name, nullptr});
    }
    table.insert(table.end(), own.begin(), own.end());
    return table;
}

/// What the readers make of the child's environment, in one line.
std::string readings()
{
    const std::optional<std::string_view> subscription = azure::getSubscriptionId();
    return fmt::format("{} | websites={} functions={} subscription={}",
                       azure::getAzureWebsitesData(), azure::isAzureWebsites(),
                       azure::isAzureFunctions(),
                       subscription ? fmt::format("'{}'", *subscription) : "none");
}

TEST(AzureWebsitesTest, EnvironmentTablesGiveTheRecordItsTextAndTheTests)
{
    const struct {
        const char* name;
        std::vector<Variable> variables;
        const char* expected;
    } cases[] = {
        {"nothing set",
         {},
         "AzureWebsitesData { regionName='', hostName='', siteName='', resourceGroup='', sku=0, "
         "computeMode=0 } | websites=false functions=false subscription=none"},
        {"an empty site name still means App Service",
         {{"WEBSITE_SITE_NAME", ""}},
         "AzureWebsitesData { regionName='', hostName='', siteName='', resourceGroup='', sku=0, "
         "computeMode=0 } | websites=true functions=false subscription=none"},
        {"a whole App Service record",
         {{"REGION_NAME", "westeurope"},
          {"WEBSITE_HOSTNAME", "h"},
          {"WEBSITE_SITE_NAME", "s"},
          {"WEBSITE_RESOURCE_GROUP", "g"},
          {"WEBSITE_SKU", "Standard"},
          {"WEBSITE_COMPUTE_MODE", "Dedicated"},
          {"WEBSITE_OWNER_NAME", "abc+rg-WestEuropewebspace"}},
         "AzureWebsitesData { regionName='westeurope', hostName='h', siteName='s', "
         "resourceGroup='g', sku=4, computeMode=2 } | websites=true functions=false "
         "subscription='abc'"},
        {"the Dynamic plan without a site is no Functions app",
         {{"WEBSITE_SKU", "Dynamic"}},
         "AzureWebsitesData { regionName='', hostName='', siteName='', resourceGroup='', sku=6, "
         "computeMode=0 } | websites=false functions=false subscription=none"},
        {"the Dynamic plan of a site is a Functions app",
         {{"WEBSITE_SKU", "Dynamic"},
          {"WEBSITE_SITE_NAME", "fn"},
          {"WEBSITE_COMPUTE_MODE", "Shared"}},
         "AzureFunctionsData { regionName='', hostName='', siteName='fn', resourceGroup='', "
         "sku=6, computeMode=1 } | websites=true functions=true subscription=none"},
        {"plan names are case-sensitive",
         {{"WEBSITE_SKU", "dynamic"}, {"WEBSITE_SITE_NAME", "s"}},
         "AzureWebsitesData { regionName='', hostName='', siteName='s', resourceGroup='', sku=0, "
         "computeMode=0 } | websites=true functions=false subscription=none"},
        {"empty group and mode fall back to the ZQ_ variables",
         {{"WEBSITE_RESOURCE_GROUP", ""},
          {"ZQ_WEBSITE_RESOURCE_GROUP", "zg"},
          {"ZQ_WEBSITE_COMPUTE_MODE", "Dedicated"}},
         "AzureWebsitesData { regionName='', hostName='', siteName='', resourceGroup='zg', sku=0, "
         "computeMode=2 } | websites=false functions=false subscription=none"},
        {"set group and mode win over the ZQ_ variables",
         {{"WEBSITE_RESOURCE_GROUP", "g"},
          {"ZQ_WEBSITE_RESOURCE_GROUP", "zg"},
          {"WEBSITE_COMPUTE_MODE", "Shared"},
          {"ZQ_WEBSITE_COMPUTE_MODE", "Dedicated"}},
         "AzureWebsitesData { regionName='', hostName='', siteName='', resourceGroup='g', sku=0, "
         "computeMode=1 } | websites=false functions=false subscription=none"},
        {"an owner without '+' has no subscription",
         {{"WEBSITE_OWNER_NAME", "abc-rg"}},
         "AzureWebsitesData { regionName='', hostName='', siteName='', resourceGroup='', sku=0, "
         "computeMode=0 } | websites=false functions=false subscription=none"},
        {"a leading '+' gives an empty subscription",
         {{"WEBSITE_OWNER_NAME", "+rg+x"}},
         "AzureWebsitesData { regionName='', hostName='', siteName='', resourceGroup='', sku=0, "
         "computeMode=0 } | websites=false functions=false subscription=''"},
        {"texts are written unescaped",
         {{"WEBSITE_SITE_NAME", "it's \"x\"\\"}},
         "AzureWebsitesData { regionName='', hostName='', siteName='it's \"x\"\\', "
         "resourceGroup='', sku=0, computeMode=0 } | websites=true functions=false "
         "subscription=none"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(envtest::inChildWith(onlyThese(c.variables), readings), c.expected) << c.name;
    }
}

TEST(AzureWebsitesTest, EveryPlanAndComputeModeText)
{
    const std::string plans = envtest::inChildWith(onlyThese({}), [] {
        std::string text;
        for (const char* sku : {"Free", "Shared", "Basic", "Standard", "Premium", "Dynamic",
                                "Dedicated", " Free", ""}) {
            ::setenv("WEBSITE_SKU", sku, 1);
            ::setenv("WEBSITE_COMPUTE_MODE", sku, 1);
            util::detail::resetEnvironmentForTesting();
            const azure::AzureWebsitesData data = azure::getAzureWebsitesData();
            text += fmt::format("[{}]={}/{} ", sku, static_cast<int>(data.sku),
                                static_cast<int>(data.computeMode));
        }
        return text;
    });
    EXPECT_EQ(plans, "[Free]=1/0 [Shared]=2/1 [Basic]=3/0 [Standard]=4/0 [Premium]=5/0 "
                     "[Dynamic]=6/0 [Dedicated]=0/2 [ Free]=0/0 []=0/0 ");
}

TEST(AzureWebsitesTest, MemoryLimitIsThePhysicalMemoryInMiB)
{
    const std::uint64_t bytes = static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) *
                                static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    logtest::RecordingLog log(util::Log::LEVEL_FINEST);
    util::RuntimeBooleanProperty on;
    util::DebugLog debugLog(&log, on);
    EXPECT_EQ(azure::getMemoryLimitMiB(&debugLog), bytes >> 20);
    EXPECT_EQ(azure::getMemoryLimitMiB(nullptr), bytes >> 20);
    EXPECT_TRUE(log.lines().empty());
}

} // namespace azurewebsitestest
