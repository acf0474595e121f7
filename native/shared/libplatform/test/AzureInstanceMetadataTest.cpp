#include <virtualization/PlatformEndpoints.h>
#include <virtualization/RestAPIHttpRequest.h>
#include <virtualization/cloud/azure/AzureInstanceMetadata.h>
#include <virtualization/cloud/azure/DetectAzure.h>

#include <rapidjsonutil/Error.h>
#include <util/BaseException.h>
#include <util/DebugLog.h>
#include <util/RuntimeConfig.h>

#include <EnvironmentTestSupport.h>
#include <LogTestSupport.h>
#include <PathTestSupport.h>
#include <monitoringserver/CloudMetadataStandIns.h>
#include <monitoringserver/PlatformStandIn.h>

#include <fmt/format.h>
#include <gmock/gmock-matchers.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace azureimdstest {

namespace azure = virtualization::cloud::azure;
using testing::ElementsAre;
using testing::HasSubstr;
using testserver::Reply;
using testserver::platform::PlatformStandIn;
using virtualization::cloud::CLOUD_TYPE;
using namespace std::chrono_literals;

constexpr const char* EMPTY_NETWORK = R"({"interface":[]})";

std::string computeWithDisk(const std::string& disk)
{
    return R"({"vmId":"v","storageProfile":{"dataDisks":[)" + disk + "]}}";
}

TEST(AzureInstanceMetadataJsonTest, DataDisksNeedATextLunAndAManagedDiskId)
{
    const struct {
        const char* disk;
        std::optional<int> lun;
    } cases[] = {
        {R"({"lun":"3","managedDisk":{"id":"D"}})", 3},
        {R"({"lun":"0","managedDisk":{"id":"D"}})", 0},
        {R"({"lun":"7a","managedDisk":{"id":"D"}})", 7},
        {R"({"lun":"2147483647","managedDisk":{"id":"D"}})", 2147483647},
        {R"({"lun":3,"managedDisk":{"id":"D"}})", std::nullopt},
        {R"({"lun":"x","managedDisk":{"id":"D"}})", std::nullopt},
        {R"({"lun":" 3","managedDisk":{"id":"D"}})", std::nullopt},
        {R"({"lun":"-2","managedDisk":{"id":"D"}})", std::nullopt},
        {R"({"lun":"2147483648","managedDisk":{"id":"D"}})", std::nullopt},
        {R"({"lun":null,"managedDisk":{"id":"D"}})", std::nullopt},
        {R"({"lun":"3"})", std::nullopt},
        {R"({"lun":"3","managedDisk":{"id":""}})", std::nullopt},
        {R"({"lun":"3","managedDisk":{"id":5}})", std::nullopt},
        {R"({"lun":"3","managedDisk":"D"})", std::nullopt},
        {R"("lun 3")", std::nullopt},
    };
    for (const auto& c : cases) {
        const azure::AzureMetadata metadata =
            azure::getAzureMetadataFromJson(computeWithDisk(c.disk), EMPTY_NETWORK);
        if (c.lun) {
            ASSERT_EQ(metadata.dataDisks.size(), 1u) << c.disk;
            EXPECT_EQ(metadata.dataDisks[0].lun, *c.lun) << c.disk;
            EXPECT_EQ(metadata.dataDisks[0].managedDiskId, "D") << c.disk;
        } else {
            EXPECT_TRUE(metadata.dataDisks.empty()) << c.disk;
        }
    }
}

TEST(AzureInstanceMetadataJsonTest, StringRuleAndTheComputeFields)
{
    const std::string compute = R"({
        "vmId":"vm-1", "subscriptionId":"sub", "location":"westeurope",
        "resourceId":"/Subscriptions/ABC/resourceGroups/RG/VM-\u00c4",
        "resourceGroupName":7, "tags":"a:1;b:2", "azEnvironment":null, "vmScaleSetName":"",
        "vmSize":"Standard_D2s_v3", "zone":"2", "name":"web",
        "tagsList":[{"name":"a","value":"1"}, 5, {"name":"b","value":true}, {}],
        "storageProfile":{"osDisk":{"managedDisk":{"id":"OS"}},
                          "dataDisks":[{"lun":"1","name":"data","managedDisk":{"id":"D1"}}, 4]}})";
    const azure::AzureMetadata m = azure::getAzureMetadataFromJson(compute, EMPTY_NETWORK);
    EXPECT_EQ(m.vmId, "vm-1");
    EXPECT_EQ(m.subscriptionId, "sub");
    EXPECT_EQ(m.region, "westeurope");
    // Only ASCII letters are lowered.
    EXPECT_EQ(m.resourceId, "/subscriptions/abc/resourcegroups/rg/vm-\xc3\x84");
    // A member that is no string reads as empty.
    EXPECT_EQ(m.resourceGroupName, "");
    EXPECT_EQ(m.tags, "a:1;b:2");
    EXPECT_EQ(m.vmSize, "Standard_D2s_v3");
    EXPECT_EQ(m.zone, "2");
    EXPECT_EQ(m.vmName, "web");
    using Pair = std::pair<std::string, std::string>;
    EXPECT_THAT(m.tagsList, ElementsAre(Pair{"a", "1"}, Pair{"b", ""}, Pair{"", ""}));
    EXPECT_EQ(m.osDiskId, "OS");
    ASSERT_EQ(m.dataDisks.size(), 1u);
    EXPECT_EQ(m.dataDisks[0].name, "data");
    EXPECT_EQ(m.rolename, "");
    EXPECT_TRUE(m.networkinterfaces.empty());

    // Missing levels of the storage profile leave the disks out.
    const azure::AzureMetadata bare = azure::getAzureMetadataFromJson(
        R"({"storageProfile":{"osDisk":{}},"tagsList":{"name":"a"}})", EMPTY_NETWORK);
    EXPECT_EQ(bare.vmId, "");
    EXPECT_EQ(bare.osDiskId, "");
    EXPECT_TRUE(bare.tagsList.empty());
}

TEST(AzureInstanceMetadataJsonTest, NetworkInterfacesAndTheirAddresses)
{
    const std::string network = R"({"interface":[
        {"macAddress":"000D3A","ipv4":{"ipAddress":[
            {"privateIpAddress":"10.0.0.4","publicIpAddress":""},
            {"privateIpAddress":"","publicIpAddress":""},
            {"publicIpAddress":"52.1.2.3"}]},
         "ipv6":{"ipAddress":[]}},
        {"macAddress":"000D3B","ipv4":{"ipAddress":[]},"ipv6":{"ipAddress":[{"privateIpAddress":"fe80::1"}]}}]})";
    const azure::AzureMetadata m = azure::getAzureMetadataFromJson("{}", network);
    EXPECT_EQ(fmt::format("{}", m.networkinterfaces.size()), "2");
    EXPECT_THAT(fmt::format("{}", m),
                HasSubstr("networkinterfaces=[macAddress=000D3A, ipv4=[{private=10.0.0.4, "
                          "public=}, {private=, public=52.1.2.3}], ipv6=[], macAddress=000D3B, "
                          "ipv4=[], ipv6=[{private=fe80::1, public=}]]"));
}

TEST(AzureInstanceMetadataJsonTest, WrongShapesThrow)
{
    const std::string deep = std::string(1100, '[') + std::string(1100, ']');
    const struct {
        std::string compute;
        std::string network;
        const char* message;
    } cases[] = {
        {"", EMPTY_NETWORK, "Could not parse `compute` JSON string"},
        {"[]", EMPTY_NETWORK, "Could not parse `compute` JSON string"},
        {R"({"a":)" + deep + "}", EMPTY_NETWORK, "Could not parse `compute` JSON string"},
        {"{}", "", "Could not parse `network` JSON string"},
        {"{}", "{}", "Could not parse `network` JSON string"},
        {"{}", R"({"interface":{}})", "Could not parse `network` JSON string"},
        {"{}", R"({"interface":[{"ipv4":{"ipAddress":[]},"ipv6":{"ipAddress":[]}}]})",
         "Could not parse `network` JSON string"},
        {"{}", R"({"interface":[{"macAddress":"m","ipv4":{"ipAddress":[]}}]})",
         "Could not parse `network` JSON string"},
        {"{}", R"({"interface":[{"macAddress":"m","ipv4":{},"ipv6":{"ipAddress":[]}}]})",
         "Could not parse `network` JSON string"},
    };
    for (const auto& c : cases) {
        try {
            azure::getAzureMetadataFromJson(c.compute, c.network);
            ADD_FAILURE() << "no exception for " << c.compute.substr(0, 20) << " / " << c.network;
        } catch (const util::BaseException& e) {
            EXPECT_EQ(e.getMessage(), c.message) << c.network;
        }
    }
    EXPECT_THROW(azure::getAzureMetadataFromJson(
                     "{}", R"({"interface":[{"macAddress":5,"ipv4":{"ipAddress":[]},)"
                           R"("ipv6":{"ipAddress":[]}}]})"),
                 rapidjsonutil::Error);
}

/// The Azure service of the stand-in at the endpoint settings, with an empty file root, and a
/// debug log that keeps its lines.
class AzureInstanceMetadataTest : public testing::Test {
protected:
    AzureInstanceMetadataTest()
    {
        for (const char* name : {"ZQ_AZURE_ROLENAME", "ZEMBO_AZURE_ROLENAME", "ZQ_AZURE_DEPLOYMENT",
                                 "ZEMBO_AZURE_DEPLOYMENT", "ZQ_AZURE_INSTANCEID",
                                 "ZEMBO_AZURE_INSTANCEID", "WEBSITE_SITE_NAME"}) {
            env.set(name, nullptr);
        }
        virtualization::PlatformEndpoints endpoints;
        endpoints.azureInstanceMetadata = standIn.base();
        endpoints.fileSystemRoot = root.path().string();
        virtualization::PlatformEndpoints::set(endpoints);
        runtime.setBoolean("debugTestAzure", true, 100, false);
    }
    ~AzureInstanceMetadataTest() override
    {
        virtualization::PlatformEndpoints::set(virtualization::PlatformEndpoints{});
    }

    azure::AzureMetadata read()
    {
        virtualization::RestAPIHttpRequest request(virtualization::RestAPIHttpRequest::GET, 2000);
        return azure::getAzureMetadata(abort, request, &debugLog);
    }

    envtest::ScopedVariables env;
    pathtest::ScratchDirectory root;
    PlatformStandIn standIn;
    std::atomic_bool abort{false};
    logtest::RecordingLog log{util::Log::LEVEL_FINEST};
    util::RuntimeConfig runtime;
    util::DebugLog debugLog{&log, runtime.registerBoolean("debugTestAzure", false)};
};

TEST_F(AzureInstanceMetadataTest, ReadsBothDocumentsWithTheMetadataHeader)
{
    testserver::platform::serveAzure(
        standIn, PlatformStandIn::json(R"({"vmId":"X","location":"westeurope"})"),
        PlatformStandIn::json(EMPTY_NETWORK));
    env.set("ZQ_AZURE_ROLENAME", "role").set("ZEMBO_AZURE_DEPLOYMENT", "dep");
    const azure::AzureMetadata metadata = read();
    EXPECT_EQ(metadata.vmId, "X");
    EXPECT_EQ(metadata.region, "westeurope");
    EXPECT_EQ(metadata.rolename, "role");
    EXPECT_EQ(metadata.deployment, "dep");
    EXPECT_TRUE(metadata.networkinterfaces.empty());
    EXPECT_THAT(testserver::platform::requestedTargets(standIn),
                ElementsAre("/metadata/instance/compute?api-version=2021-02-01&format=json",
                            "/metadata/instance/network?api-version=2021-02-01"));
    for (const testserver::RecordedRequest& request : standIn.requests()) {
        EXPECT_EQ(request.header("Metadata"), "true");
        EXPECT_EQ(request.header("Metadata-Flavor"), std::nullopt);
    }
}

TEST_F(AzureInstanceMetadataTest, AComputeFailureSendsNoNetworkRequest)
{
    // Only the network document is served: the compute document gets the stand-in's 404.
    standIn.answer(testserver::platform::AZURE_NETWORK_PATH, {},
                   PlatformStandIn::json(EMPTY_NETWORK));
    EXPECT_EQ(read().vmId, "");
    EXPECT_EQ(standIn.requests().size(), 1u);
    EXPECT_TRUE(log.contains("Unable to get Azure metadata. Error: Azure metadata API: compute: "
                             "HTTP Result: 404 Content-Type: text/plain\nnot found",
                             util::Log::LEVEL_DEBUG));
}

TEST_F(AzureInstanceMetadataTest, AMisbehavingServiceGivesNotDetected)
{
    const std::string goodCompute = R"({"vmId":"X"})";
    Reply networkError = Reply::text("oops");
    networkError.status = 500;
    const struct {
        const char* name;
        Reply compute;
        Reply network;
    } cases[] = {
        {"network status 500", PlatformStandIn::json(goodCompute), networkError},
        {"compute body above the bound", PlatformStandIn::oversize(2 * 1024 * 1024),
         PlatformStandIn::json(EMPTY_NETWORK)},
        {"compute redirected to a good document", PlatformStandIn::redirect(standIn.url("/good")),
         PlatformStandIn::json(EMPTY_NETWORK)},
        {"compute answered too late",
         PlatformStandIn::delayed(PlatformStandIn::json(goodCompute), 2000ms),
         PlatformStandIn::json(EMPTY_NETWORK)},
        {"compute is an array", PlatformStandIn::json("[]"), PlatformStandIn::json(EMPTY_NETWORK)},
        {"vmId is no string", PlatformStandIn::json(R"({"vmId":{"a":1}})"),
         PlatformStandIn::json(EMPTY_NETWORK)},
        {"interface without ipv6", PlatformStandIn::json(goodCompute),
         PlatformStandIn::json(R"({"interface":[{"macAddress":"m","ipv4":{"ipAddress":[]}}]})")},
    };
    standIn.get("/good", PlatformStandIn::json(goodCompute));
    for (const auto& c : cases) {
        PlatformStandIn service;
        testserver::platform::serveAzure(service, c.compute, c.network);
        virtualization::PlatformEndpoints endpoints = virtualization::PlatformEndpoints::current();
        endpoints.azureInstanceMetadata = service.base();
        virtualization::PlatformEndpoints::set(endpoints);
        const auto start = std::chrono::steady_clock::now();
        const virtualization::cloud::CLOUD_DATA data = azure::detectAzure(abort, &debugLog, 1000ms);
        EXPECT_EQ(data.type, CLOUD_TYPE::UNKNOWN) << c.name;
        EXPECT_FALSE(data.azureMetadata.has_value()) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1900ms) << c.name;
    }
}

TEST_F(AzureInstanceMetadataTest, DetectionTakesTheServiceRecordOnlyWithAVmId)
{
    testserver::platform::serveAzure(standIn, PlatformStandIn::json(R"({"vmId":"X"})"),
                                     PlatformStandIn::json(EMPTY_NETWORK));
    const virtualization::cloud::CLOUD_DATA found = azure::detectAzure(abort, &debugLog, 2000ms);
    EXPECT_EQ(found.type, CLOUD_TYPE::AZURE);
    ASSERT_TRUE(found.azureMetadata.has_value());
    EXPECT_EQ(found.azureMetadata->vmId, "X");
    EXPECT_FALSE(found.ec2Metadata.has_value());
    EXPECT_FALSE(found.gceMetadata.has_value());

    // An answer without a VM id leaves the decision to the fall-back, which sees App Service;
    // the debug line still shows the record as read.
    PlatformStandIn noId;
    testserver::platform::serveAzure(noId, PlatformStandIn::json(R"({"vmSize":"S"})"),
                                     PlatformStandIn::json(EMPTY_NETWORK));
    virtualization::PlatformEndpoints endpoints = virtualization::PlatformEndpoints::current();
    endpoints.azureInstanceMetadata = noId.base();
    virtualization::PlatformEndpoints::set(endpoints);
    env.set("WEBSITE_SITE_NAME", "site");
    const virtualization::cloud::CLOUD_DATA fallback = azure::detectAzure(abort, &debugLog, 2000ms);
    EXPECT_EQ(fallback.type, CLOUD_TYPE::AZURE);
    ASSERT_TRUE(fallback.azureMetadata.has_value());
    EXPECT_EQ(fallback.azureMetadata->vmSize, "");
    EXPECT_TRUE(log.contains("Azure detected: isAzureWebsites", util::Log::LEVEL_DEBUG));
    EXPECT_EQ(log.containing("Azure detection: meta-data: AzureMetadata { vmId=, "
                             "subscriptionId=, region=, rolename=, deployment=, resourceId=, "
                             "resourceGroupName=, tags=, azEnvironment=, vmScaleSetName=, "
                             "vmSize=S,")
                  .size(),
              1u);
}

TEST_F(AzureInstanceMetadataTest, AnAbortedRequestStillLeavesTheFallBack)
{
    testserver::platform::serveAzure(standIn, PlatformStandIn::json(R"({"vmId":"X"})"),
                                     PlatformStandIn::json(EMPTY_NETWORK));
    env.set("WEBSITE_SITE_NAME", "site");
    abort = true;
    const auto start = std::chrono::steady_clock::now();
    const virtualization::cloud::CLOUD_DATA data = azure::detectAzure(abort, &debugLog, 2000ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(data.type, CLOUD_TYPE::AZURE);
    ASSERT_TRUE(data.azureMetadata.has_value());
    EXPECT_EQ(data.azureMetadata->vmId, "");
    EXPECT_EQ(log.containing("Unable to get Azure metadata. Error: HttpResponse: Stopped HTTP "
                             "transfer")
                  .size(),
              1u);
}

} // namespace azureimdstest
