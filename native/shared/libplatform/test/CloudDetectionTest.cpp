#include <virtualization/AccessToken.h>
#include <virtualization/PlatformEndpoints.h>
#include <virtualization/cloud/CloudDetection.h>

#include "DetectionTestSupport.h"

#include <EnvironmentTestSupport.h>
#include <LogTestSupport.h>
#include <LoopbackGuard.h>
#include <monitoringserver/CloudMetadataStandIns.h>
#include <monitoringserver/Ec2MetadataService.h>
#include <monitoringserver/PlatformStandIn.h>

#include <gmock/gmock-matchers.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace clouddetectiontest {

using namespace std::chrono_literals;
using platformtest::FixtureTree;
using platformtest::KeptDebugLog;
using testing::ElementsAre;
using testing::UnorderedElementsAre;
using testserver::RecordedRequest;
using testserver::Reply;
using testserver::platform::Ec2MetadataService;
using testserver::platform::PlatformStandIn;
using virtualization::cloud::CLOUD_DATA;
using virtualization::cloud::CLOUD_TYPE;
using virtualization::cloud::CloudDetectionSingleThread;
using Clock = std::chrono::steady_clock;

[[maybe_unused]] testing::Environment* const loopbackGuard =
    testing::AddGlobalTestEnvironment(new testsupport::LoopbackGuardEnvironment);

constexpr const char* TOKEN = "AQAEAOgh-secret-session-token==";
const std::string META = "/latest/meta-data/";
constexpr const char* COMPUTE = R"({"vmId":"0f1e2d3c-aaaa-bbbb-cccc-112233445566","name":"vm-1",)"
                                R"("location":"westeurope","storageProfile":{"osDisk":{}}})";
constexpr const char* NETWORK = R"({"interface":[]})";
constexpr const char* LEASE_245 =
    "lease {\n  interface \"eth0\";\n  option unknown-245 a8:3f:81:10;\n}\n";

std::map<std::string, std::string> ec2Instance()
{
    std::map<std::string, std::string> items = testserver::platform::completeEc2Instance();
    items["/latest/dynamic/instance-identity/document"] =
        R"({"accountId":"123456789012","region":"eu-central-1"})";
    items["/latest/dynamic/instance-identity/pkcs7"] = "MIAGCSqGSIb3DQEHAqCAMIACAQExDzAN";
    return items;
}

std::vector<std::string> pathsBelow(const PlatformStandIn& standIn, const std::string& prefix)
{
    std::vector<std::string> paths;
    for (const RecordedRequest& request : standIn.requests()) {
        if (request.path.starts_with(prefix)) {
            paths.push_back(request.path.substr(prefix.size()));
        }
    }
    return paths;
}

/// The single-thread flavour against the stand-in, to its end.
CLOUD_DATA detectOnce(const PlatformStandIn& standIn, util::Log* log = nullptr,
                      bool verbose = false)
{
    CloudDetectionSingleThread detection(log, 2000ms, 5000ms, verbose, standIn.hostAndPort());
    EXPECT_TRUE(detection.waitFor(20000ms));
    EXPECT_TRUE(detection.isDone());
    return detection.getResult();
}

class CloudDetectionSingleThreadTest : public testing::Test {
protected:
    FixtureTree m_tree;
    PlatformStandIn m_standIn;
    // The host files (DMI, leases, kernel log) come from the scratch tree; the host override
    // sends every request to the stand-in.
    platformtest::EndpointsScope m_endpoints{m_tree};
};

// ---- EC2-style chain -------------------------------------------------------------------------

TEST_F(CloudDetectionSingleThreadTest, Ec2ChainAsksForTheTokenOnlyAfterARefusal)
{
    Ec2MetadataService service;
    service.token = TOKEN;
    service.tokenRequired = true;
    service.items = ec2Instance();
    serveEc2Metadata(m_standIn, service);
    logtest::RecordingLog log(util::Log::LEVEL_DEBUG);

    const CLOUD_DATA data = detectOnce(m_standIn, &log, true);

    ASSERT_EQ(data.type, CLOUD_TYPE::EC2);
    ASSERT_TRUE(data.ec2Metadata.has_value());
    const auto& m = *data.ec2Metadata;
    EXPECT_EQ(m.instanceId, "i-0123456789abcdef0");
    EXPECT_THAT(m.securityGroups, ElementsAre("web", "ssh"));
    EXPECT_EQ(m.publicIpv4.toString(), "203.0.113.7");
    EXPECT_THAT(m.devices, ElementsAre(std::pair<std::string, std::string>("ami", "/dev/xvda"),
                                       std::pair<std::string, std::string>("ephemeral0", "sdb")));
    EXPECT_THAT(m.tags, ElementsAre(std::pair<std::string, std::string>("Name", "web-1"),
                                    std::pair<std::string, std::string>("team", "core")));
    EXPECT_TRUE(m.complete);
    EXPECT_EQ(m.instanceArn, "arn:aws:ec2:eu-central-1:123456789012:instance/i-0123456789abcdef0");

    // The untokened instance id, the token, the instance id again with it.
    const std::vector<RecordedRequest> ids = m_standIn.requestsTo(META + "instance-id");
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_FALSE(ids[0].header("X-aws-ec2-metadata-token").has_value());
    EXPECT_EQ(ids[1].header("X-aws-ec2-metadata-token"), TOKEN);
    const std::vector<RecordedRequest> tokens = m_standIn.requestsTo("/latest/api/token");
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].method, "PUT");
    EXPECT_EQ(tokens[0].header("X-aws-ec2-metadata-token-ttl-seconds"), "21500");
    EXPECT_FALSE(tokens[0].header("Expect").has_value());

    // Then every item once, each device and tag once, all with the token but the OpenStack
    // probe, which never carries it.
    std::map<std::string, int> counts;
    for (const RecordedRequest& request : m_standIn.requests()) {
        if (request.path.starts_with("/latest/meta-data/") ||
            request.path.starts_with("/latest/dynamic/") || request.path == "/openstack") {
            ++counts[request.path];
            if (request.path == "/openstack") {
                EXPECT_FALSE(request.header("X-aws-ec2-metadata-token").has_value());
            } else if (request.path != META + "instance-id") {
                EXPECT_EQ(request.header("X-aws-ec2-metadata-token"), TOKEN) << request.path;
            }
        }
    }
    for (const auto& [path, body] : ec2Instance()) {
        EXPECT_EQ(counts[path], path == META + "instance-id" ? 2 : 1) << path;
    }
    EXPECT_EQ(counts["/openstack"], 1);
    EXPECT_EQ(counts.size(), ec2Instance().size() + 1);

    // The trace shows the header, never the token.
    EXPECT_TRUE(log.containing("secret-session-token").empty());
    EXPECT_FALSE(log.containing("X-aws-ec2-metadata-token").empty());
}

TEST_F(CloudDetectionSingleThreadTest, Ec2ChainEndsOnRefusalsAndMisbehaviour)
{
    const struct Case {
        const char* name;
        std::function<void(PlatformStandIn&)> serve;
        std::size_t instanceIdRequests;
        std::size_t tokenRequests;
        // An instance id alone matches none of the clouds of the EC2-style service.
        CLOUD_TYPE expected = CLOUD_TYPE::UNKNOWN;
    } cases[] = {
        {"served without token",
         [](PlatformStandIn& s) {
             Ec2MetadataService service;
             service.items = {{META + "instance-id", "i-1"}};
             serveEc2Metadata(s, service);
         },
         1, 0, CLOUD_TYPE::UNRECOGNIZED},
        {"refused even with the token",
         [](PlatformStandIn& s) {
             s.answer("/latest/api/token", {"PUT", {}}, PlatformStandIn::text(TOKEN));
             s.answer(META + "instance-id", {}, Reply::withStatus(401));
         },
         2, 1},
        // An empty token is no token: asking again would go on for ever.
        {"empty token",
         [](PlatformStandIn& s) {
             s.answer("/latest/api/token", {"PUT", {}}, PlatformStandIn::text(""));
             s.answer(META + "instance-id", {}, Reply::withStatus(401));
         },
         1, 1},
        // A token that would add header lines is not used.
        {"token with a line break",
         [](PlatformStandIn& s) {
             s.answer("/latest/api/token", {"PUT", {}}, PlatformStandIn::text("abc\r\nX-Evil: 1"));
             s.answer(META + "instance-id", {}, Reply::withStatus(401));
         },
         1, 1},
        {"instance id above the body bound",
         [](PlatformStandIn& s) {
             s.get(META + "instance-id", PlatformStandIn::oversize(2 << 20));
         },
         1, 0},
        // Not followed: the token would go wherever the answer points.
        {"redirect",
         [](PlatformStandIn& s) {
             s.get(META + "instance-id", PlatformStandIn::redirect(s.url("/elsewhere")));
             s.get("/elsewhere", PlatformStandIn::text("i-2"));
         },
         1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlatformStandIn standIn;
        c.serve(standIn);
        const CLOUD_DATA data = detectOnce(standIn);
        EXPECT_EQ(data.type, c.expected);
        EXPECT_EQ(data.ec2Metadata.has_value(), c.expected != CLOUD_TYPE::UNKNOWN);
        EXPECT_EQ(standIn.requestsTo(META + "instance-id").size(), c.instanceIdRequests);
        EXPECT_EQ(standIn.requestsTo("/latest/api/token").size(), c.tokenRequests);
        EXPECT_TRUE(standIn.requestsTo("/elsewhere").empty());
        const bool fannedOut = !standIn.requestsTo(META + "instance-type").empty();
        EXPECT_EQ(fannedOut, std::string(c.name) == "served without token");
    }
}

// ---- Azure ---------------------------------------------------------------------------------

TEST_F(CloudDetectionSingleThreadTest, AzureAsksForTheNetworkOnlyAfterTheCompute)
{
    testserver::platform::serveAzure(m_standIn, PlatformStandIn::json(COMPUTE),
                                     PlatformStandIn::json(NETWORK));
    const CLOUD_DATA data = detectOnce(m_standIn);
    ASSERT_EQ(data.type, CLOUD_TYPE::AZURE);
    ASSERT_TRUE(data.azureMetadata.has_value());
    EXPECT_EQ(data.azureMetadata->vmId, "0f1e2d3c-aaaa-bbbb-cccc-112233445566");
    const std::vector<std::string> targets = pathsBelow(m_standIn, "/metadata/");
    ASSERT_EQ(targets.size(), 2u);
    const std::vector<RecordedRequest> compute =
        m_standIn.requestsTo(testserver::platform::AZURE_COMPUTE_PATH);
    ASSERT_EQ(compute.size(), 1u);
    EXPECT_EQ(compute[0].target, "/metadata/instance/compute?api-version=2021-02-01&format=json");
    EXPECT_EQ(compute[0].header("Metadata"), "true");
    EXPECT_EQ(targets, (std::vector<std::string>{"instance/compute", "instance/network"}));
}

TEST_F(CloudDetectionSingleThreadTest, AzureFallsBackWhenTheServiceGivesNoRecord)
{
    const struct Case {
        const char* name;
        Reply compute;
        Reply network;
        bool lease;
        CLOUD_TYPE expected;
        std::size_t requests;
    } cases[] = {
        {"compute refused, lease with option 245", Reply::withStatus(404), Reply::withStatus(404),
         true, CLOUD_TYPE::AZURE, 1},
        {"compute refused, no lease", Reply::withStatus(404), Reply::withStatus(404), false,
         CLOUD_TYPE::UNKNOWN, 1},
        {"network refused", PlatformStandIn::json(COMPUTE), Reply::withStatus(404), false,
         CLOUD_TYPE::UNKNOWN, 2},
        {"network no JSON", PlatformStandIn::json(COMPUTE), PlatformStandIn::json("<html>"), false,
         CLOUD_TYPE::UNKNOWN, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureTree tree;
        if (c.lease) {
            tree.write("/var/lib/dhcp/dhclient.leases", LEASE_245);
        }
        const platformtest::EndpointsScope endpoints(tree);
        PlatformStandIn standIn;
        testserver::platform::serveAzure(standIn, c.compute, c.network);
        logtest::RecordingLog log(util::Log::LEVEL_INFO);
        const CLOUD_DATA data = detectOnce(standIn, &log);
        EXPECT_EQ(data.type, c.expected);
        EXPECT_EQ(pathsBelow(standIn, "/metadata/").size(), c.requests);
        EXPECT_EQ(log.containing("AzureDetection failed to get metadata: ").size(),
                  std::string(c.name) == "network no JSON" ? 1u : 0u);
    }
}

// ---- Google --------------------------------------------------------------------------------

TEST_F(CloudDetectionSingleThreadTest, GoogleExpandsItsListingsAndReportsAtTheEnd)
{
    using testserver::platform::gceText;
    testserver::platform::serveGce(
        m_standIn,
        {
            {"instance/id", gceText("4520031799277581759")},
            {"instance/zone", gceText("projects/123/zones/europe-west1-b")},
            {"project/project-id", gceText("shop")},
            {"project/numeric-project-id", gceText("123")},
            {"instance/hostname", gceText("vm-1.c.shop.internal")},
            {"instance/tags", PlatformStandIn::json(R"(["web", 7])")},
            {"instance/machine-type", gceText("projects/123/machineTypes/e2-small")},
            {"instance/name", gceText("vm-1")},
            {"instance/attributes/", gceText("cluster-name\nstartup-script")},
            {"instance/attributes/cluster-name", gceText("prod")},
            {"instance/network-interfaces/", gceText("0/")},
            {"instance/network-interfaces/0/forwarded-ips/", gceText("0")},
            {"instance/network-interfaces/0/forwarded-ips/0", gceText("10.1.2.3")},
            {"instance/network-interfaces/0/access-configs/", gceText("0/")},
            {"instance/network-interfaces/0/access-configs/0/external-ip", gceText("34.1.2.3")},
            {"instance/disks/", gceText("0/\nabc/\n1/")},
            {"instance/disks/0/device-name", gceText("persistent-disk-0")},
            {"instance/disks/1/device-name", gceText("")},
        });
    const CLOUD_DATA data = detectOnce(m_standIn);

    ASSERT_EQ(data.type, CLOUD_TYPE::GOOGLE_COMPUTE_ENGINE);
    ASSERT_TRUE(data.gceMetadata.has_value());
    const auto& g = *data.gceMetadata;
    EXPECT_EQ(g.id, "4520031799277581759");
    EXPECT_EQ(g.zone, "europe-west1-b");
    EXPECT_EQ(g.machineType, "projects/123/machineTypes/e2-small");
    EXPECT_THAT(g.tags, ElementsAre("web", ""));
    EXPECT_EQ(g.attributes, (std::map<std::string, std::string>{{"cluster-name", "prod"}}));
    EXPECT_THAT(g.forwardedIps, ElementsAre("10.1.2.3"));
    EXPECT_THAT(g.externalIps, ElementsAre("34.1.2.3"));
    ASSERT_EQ(g.disks.size(), 1u);
    EXPECT_EQ(g.disks[0].deviceName, "persistent-disk-0");
    EXPECT_EQ(g.disks[0].index, 0);
    EXPECT_EQ(g.fullResourceName,
              "//compute.googleapis.com/projects/shop/zones/europe-west1-b/instances/vm-1");

    for (const RecordedRequest& request : m_standIn.requests()) {
        if (request.path.starts_with(testserver::platform::GCE_ROOT)) {
            EXPECT_EQ(request.header("Metadata-Flavor"), "Google") << request.path;
        }
    }
    EXPECT_THAT(pathsBelow(m_standIn, "/computeMetadata/v1/instance/network-interfaces/"),
                UnorderedElementsAre("", "0/forwarded-ips/", "0/access-configs/",
                                     "0/forwarded-ips/0", "0/access-configs/0/external-ip"));
    EXPECT_THAT(pathsBelow(m_standIn, "/computeMetadata/v1/instance/attributes/"),
                UnorderedElementsAre("", "cluster-name"));
    EXPECT_THAT(pathsBelow(m_standIn, "/computeMetadata/v1/instance/disks/"),
                UnorderedElementsAre("", "0/device-name", "1/device-name"));
    const std::vector<std::string> all = pathsBelow(m_standIn, testserver::platform::GCE_ROOT);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front(), "instance/id");
    EXPECT_EQ(std::count(all.begin(), all.end(), "instance/id"), 1);
}

TEST_F(CloudDetectionSingleThreadTest, NothingAnswersGivesTheDefaultAfterOneRequestEach)
{
    const CLOUD_DATA data = detectOnce(m_standIn);
    EXPECT_EQ(data.type, CLOUD_TYPE::UNKNOWN);
    EXPECT_FALSE(data.ec2Metadata || data.azureMetadata || data.gceMetadata);
    EXPECT_EQ(pathsBelow(m_standIn, testserver::platform::GCE_ROOT),
              std::vector<std::string>{"instance/id"});
    EXPECT_EQ(m_standIn.requestsTo(META + "instance-id").size(), 1u);
    EXPECT_EQ(pathsBelow(m_standIn, "/metadata/").size(), 1u);
}

TEST_F(CloudDetectionSingleThreadTest, OnCloudRunTheOtherCloudsAreAskedOnlyAfterGoogleFoundNothing)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the detection thread would start in a forked child, which the thread "
                    "sanitizer does not support";
#endif
    Ec2MetadataService service;
    service.items = ec2Instance();
    serveEc2Metadata(m_standIn, service);
    m_standIn.answer(std::string(testserver::platform::GCE_ROOT) + "instance/id", {},
                     PlatformStandIn::delayed(Reply::withStatus(404), 300ms));
    const std::string host = m_standIn.hostAndPort();
    const std::string type =
        envtest::inChildWith({{"K_SERVICE", "shop"}, {"K_REVISION", "shop-1"}}, [host] {
            CloudDetectionSingleThread detection(nullptr, 2000ms, 5000ms, false, host);
            return std::string(toString(detection.getResult().type));
        });
    EXPECT_EQ(type, "EC2");
    const std::vector<RecordedRequest> requests = m_standIn.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().path, "/computeMetadata/v1/instance/id");
    EXPECT_EQ(requests.size(), 1 + (ec2Instance().size() + 1) + 1) << "Google, EC2, Azure";
}

// ---- waiting and stopping ------------------------------------------------------------------

TEST_F(CloudDetectionSingleThreadTest, DestroyingWhileTheServiceIsSilentReturnsAtOnce)
{
    m_standIn.setSilent(true);
    const auto started = Clock::now();
    {
        // The default time-outs of the agent: the services would hold it for half a minute.
        CloudDetectionSingleThread detection(nullptr, 3000ms, 30000ms, true,
                                             m_standIn.hostAndPort());
        EXPECT_FALSE(detection.waitFor(0ms));
        EXPECT_FALSE(detection.isDone());
        EXPECT_FALSE(detection.waitFor(100ms));
        ASSERT_TRUE(m_standIn.server().waitForRequests(3, 10000ms));
    }
    EXPECT_LT(Clock::now() - started, 5000ms);
}

TEST_F(CloudDetectionSingleThreadTest, ShortTimeOutsEndTheDetectionOfASilentService)
{
    m_standIn.setSilent(true);
    CloudDetectionSingleThread detection(nullptr, 200ms, 300ms, false, m_standIn.hostAndPort());
    EXPECT_TRUE(detection.waitFor(20000ms));
    EXPECT_EQ(detection.getResult().type, CLOUD_TYPE::UNKNOWN);
    // The result stays.
    EXPECT_EQ(detection.getResult().type, CLOUD_TYPE::UNKNOWN);
}

// ---- the blocking flavour ------------------------------------------------------------------

class GetCloudDataTest : public testing::Test {
protected:
    FixtureTree m_tree;
    PlatformStandIn m_standIn;
    platformtest::EndpointsScope m_endpoints{m_tree, m_standIn.base(), m_standIn.base()};
    std::atomic_bool m_abort{false};
    KeptDebugLog m_debug;
    logtest::RecordingLog m_log{util::Log::LEVEL_INFO};
    virtualization::AccessToken m_token;

    CLOUD_DATA detect()
    {
        return virtualization::cloud::get_cloud_data(m_abort, &m_debug.log, &m_log, &m_token,
                                                     2000ms);
    }
};

TEST_F(GetCloudDataTest, TakesTheFirstPositiveCheckInTheOrderAzureEc2Google)
{
    const struct Case {
        const char* name;
        bool azure;
        bool ec2;
        bool google;
        CLOUD_TYPE expected;
    } cases[] = {
        {"all three", true, true, true, CLOUD_TYPE::AZURE},
        {"EC2 and Google", false, true, true, CLOUD_TYPE::EC2},
        {"Google only", false, false, true, CLOUD_TYPE::GOOGLE_COMPUTE_ENGINE},
        {"none", false, false, false, CLOUD_TYPE::UNKNOWN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlatformStandIn standIn;
        const platformtest::EndpointsScope endpoints(m_tree, standIn.base(), standIn.base());
        if (c.azure) {
            testserver::platform::serveAzure(standIn, PlatformStandIn::json(COMPUTE),
                                             PlatformStandIn::json(NETWORK));
        }
        if (c.ec2) {
            Ec2MetadataService service;
            service.token = TOKEN;
            service.items = ec2Instance();
            serveEc2Metadata(standIn, service);
        }
        if (c.google) {
            testserver::platform::serveGce(
                standIn, {{"instance/id", testserver::platform::gceText("42")},
                          {"instance/attributes/", testserver::platform::gceText("")},
                          {"instance/tags", PlatformStandIn::json("[]")}});
        }
        const CLOUD_DATA data = detect();
        EXPECT_EQ(data.type, c.expected);
        EXPECT_EQ(data.azureMetadata.has_value(), c.expected == CLOUD_TYPE::AZURE);
        EXPECT_EQ(data.ec2Metadata.has_value(), c.expected == CLOUD_TYPE::EC2);
        EXPECT_EQ(data.gceMetadata.has_value(), c.expected == CLOUD_TYPE::GOOGLE_COMPUTE_ENGINE);
        // All three checks ran, whatever came first.
        EXPECT_FALSE(standIn.requestsTo(testserver::platform::AZURE_COMPUTE_PATH).empty());
        EXPECT_FALSE(standIn.requestsTo("/computeMetadata/v1/instance/id").empty());
    }
    EXPECT_TRUE(m_debug.has("Cloud detection: not detected"));
}

TEST_F(GetCloudDataTest, OnCloudRunOnlyGoogleIsAskedAndTheTypeStays)
{
    const std::string text =
        envtest::inChildWith({{"K_SERVICE", "shop"}, {"K_REVISION", "shop-1"}}, [this] {
            const CLOUD_DATA data = detect();
            return std::string(toString(data.type)) + (data.gceMetadata ? " with" : " without");
        });
    EXPECT_EQ(text, "Google Compute Engine without");
    for (const RecordedRequest& request : m_standIn.requests()) {
        EXPECT_TRUE(request.path.starts_with(testserver::platform::GCE_ROOT)) << request.path;
    }
}

TEST_F(GetCloudDataTest, RefreshKeepsTheTypeAndReReadsOnlyItsOwnCloud)
{
    CLOUD_DATA openStack;
    openStack.type = CLOUD_TYPE::OPENSTACK;
    openStack.ec2Metadata.emplace().instanceId = "i-kept";
    openStack.refresh_metadata(m_abort, &m_debug.log, &m_token, 1000ms);
    EXPECT_EQ(openStack.type, CLOUD_TYPE::OPENSTACK);
    EXPECT_EQ(openStack.ec2Metadata->instanceId, "i-kept");

    CLOUD_DATA ec2;
    ec2.type = CLOUD_TYPE::EC2;
    ec2.ec2Metadata.emplace().instanceId = "i-kept";
    ec2.refresh_metadata(m_abort, &m_debug.log, nullptr, 1000ms);
    EXPECT_EQ(ec2.ec2Metadata->instanceId, "i-kept");
    EXPECT_TRUE(m_debug.has("Failed to refresh EC2 metadata: token nullptr"));
    EXPECT_TRUE(m_standIn.requests().empty());

    // The Azure service refuses now: the record goes, the type stays.
    CLOUD_DATA azure;
    azure.type = CLOUD_TYPE::AZURE;
    azure.azureMetadata.emplace().vmId = "old";
    azure.refresh_metadata(m_abort, &m_debug.log, &m_token, 1000ms);
    EXPECT_EQ(azure.type, CLOUD_TYPE::AZURE);
    EXPECT_FALSE(azure.azureMetadata.has_value());
    EXPECT_TRUE(m_debug.has("Refresh Azure metadata only"));
    EXPECT_TRUE(m_debug.has("Cloud type: Azure"));
}

} // namespace clouddetectiontest
