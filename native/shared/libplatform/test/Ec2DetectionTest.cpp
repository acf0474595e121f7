#include <virtualization/AccessToken.h>
#include <virtualization/RestAPIHttpRequest.h>
#include <virtualization/cloud/ec2/Arn.h>
#include <virtualization/cloud/ec2/CloudTypeDecision.h>
#include <virtualization/cloud/ec2/Ec2Detection.h>
#include <virtualization/cloud/ec2/Ec2MetadataReader.h>

#include "DetectionTestSupport.h"

#include <EnvironmentTestSupport.h>
#include <LoopbackGuard.h>
#include <monitoringserver/Ec2MetadataService.h>
#include <monitoringserver/PlatformStandIn.h>

#include <gmock/gmock-matchers.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace ec2detectiontest {

using namespace std::chrono_literals;
using platformtest::EndpointsScope;
using platformtest::FixtureTree;
using platformtest::KeptDebugLog;
using testing::HasSubstr;
using testserver::RecordedRequest;
using testserver::Reply;
using testserver::platform::Ec2MetadataService;
using testserver::platform::PlatformStandIn;
using virtualization::AccessToken;
using virtualization::RestAPIHttpRequest;
using virtualization::cloud::CLOUD_DATA;
using virtualization::cloud::CLOUD_TYPE;
using virtualization::cloud::Ec2Metadata;
namespace ec2 = virtualization::cloud::ec2;
using Clock = std::chrono::steady_clock;

[[maybe_unused]] testing::Environment* const loopbackGuard =
    testing::AddGlobalTestEnvironment(new testsupport::LoopbackGuardEnvironment);

constexpr const char* TOKEN = "AQAEAOgh-secret-session-token==";
const std::string META = "/latest/meta-data/";

// ---- partitions and ARNs -------------------------------------------------------------------

TEST(AwsPartitionTest, RegionsFindTheirPartition)
{
    const struct {
        const char* region;
        bool found;
        const char* partition;
    } cases[] = {
        {"eu-central-1", true, "aws"},         {"il-central-1", true, "aws"},
        {"mx-central-1", true, "aws"},         {"cn-northwest-1", true, "aws-cn"},
        {"eusc-de-east-1", true, "aws-eusc"},  {"us-iso-east-1", true, "aws-iso"},
        {"us-isob-east-1", true, "aws-iso-b"}, {"eu-isoe-west-1", true, "aws-iso-e"},
        {"us-isof-south-1", true, "aws-iso-f"}, {"us-gov-west-1", true, "aws-us-gov"},
        // The zone is no region; nor is a partial or padded name.
        {"us-east-1a", false, "aws"},          {"", false, "aws"},
        {"eu-central", false, "aws"},          {" eu-central-1", false, "aws"},
        {"eu-central-1\n", false, "aws"},      {"eusc-fr-east-1", false, "aws"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.region);
        const ec2::AwsPartition partition = ec2::getAwsPartition(c.region);
        EXPECT_EQ(partition.found, c.found);
        EXPECT_EQ(partition.name, c.partition);
    }
}

TEST(AwsPartitionTest, ArnTextNeedsPartitionServiceAndResource)
{
    EXPECT_EQ(ec2::toString({"aws", "ec2", "eu-west-1", "123", "instance/i-1"}),
              "arn:aws:ec2:eu-west-1:123:instance/i-1");
    EXPECT_EQ(ec2::toString({"aws", "s3", "", "", "bucket"}), "arn:aws:s3:::bucket");
    EXPECT_EQ(ec2::toString({"", "ec2", "r", "a", "x"}), std::nullopt);
    EXPECT_EQ(ec2::toString({"aws", "", "r", "a", "x"}), std::nullopt);
    EXPECT_EQ(ec2::toString({"aws", "ec2", "r", "a", ""}), std::nullopt);
}

TEST(AwsPartitionTest, InstanceArnIsComposedEvenForAnUnknownRegion)
{
    KeptDebugLog debug;
    Ec2Metadata metadata;
    metadata.region = "us-gov-east-1";
    metadata.accountId = "123456789012";
    metadata.instanceId = "i-0abc";
    ec2::composeArn(&debug.log, metadata);
    EXPECT_EQ(metadata.instanceArn, "arn:aws-us-gov:ec2:us-gov-east-1:123456789012:instance/i-0abc");
    EXPECT_TRUE(debug.lines.lines().empty());

    metadata.region.clear();
    metadata.instanceId.clear();
    ec2::composeArn(&debug.log, metadata);
    EXPECT_EQ(metadata.instanceArn, "arn:aws:ec2::123456789012:instance/");
    EXPECT_TRUE(debug.has("EC2 detection: Failed to find AWS partition for AWS region . "
                          "Composed ARN arn:aws:ec2::123456789012:instance/ might be incorrect"));
}

// ---- cloud type decision -------------------------------------------------------------------

class CloudTypeDecisionTest : public testing::Test {
protected:
    FixtureTree tree;
    EndpointsScope scope{tree};
    envtest::ScopedVariables environment;
    KeptDebugLog debug;

    void SetUp() override { environment.set("AWS_EXECUTION_ENV", nullptr); }
};

TEST_F(CloudTypeDecisionTest, WithoutMetadataOnlyTheEcsEnvironmentCounts)
{
    tree.write("/sys/class/dmi/id/bios_version", "4.11.amazon\n");
    CLOUD_DATA data = ec2::detectCloudType({}, &debug.log);
    EXPECT_EQ(data.type, CLOUD_TYPE::UNKNOWN);
    EXPECT_FALSE(data.ec2Metadata);

    for (const char* value : {"AWS_ECS_FARGATE", ""}) {
        environment.set("AWS_EXECUTION_ENV", value);
        data = ec2::detectCloudType({}, &debug.log);
        EXPECT_EQ(data.type, CLOUD_TYPE::EC2) << value;
        EXPECT_FALSE(data.ec2Metadata);
    }
    EXPECT_TRUE(debug.has("detectCloudType: EC2 detected as running within AWS ECS"));
}

TEST_F(CloudTypeDecisionTest, EvidenceAloneAndInCombination)
{
    struct Files {
        const char* path;
        const char* content;
    };
    const std::string document = R"({"accountId":"123456789012","region":"eu-west-1"})";
    const struct {
        const char* name;
        bool openStack;
        const char* hostname;
        bool identity;
        const char* localHostname;
        const char* zone;
        std::vector<Files> files;
        CLOUD_TYPE expected;
    } cases[] = {
        {"nothing", false, "", false, "", "", {}, CLOUD_TYPE::UNRECOGNIZED},
        {"openstack probe", true, "", false, "", "", {}, CLOUD_TYPE::OPENSTACK},
        {"openstack beats oracle and identity", true, "db.sub.vcn.oraclevcn.com", true, "",
         "us-east-1a", {}, CLOUD_TYPE::OPENSTACK},
        {"oracle", false, "db.sub.vcn.oraclevcn.com", false, "", "", {}, CLOUD_TYPE::ORACLE},
        {"oracle in capitals", false, "DB.SUB.VCN.ORACLEVCN.COM", false, "", "", {},
         CLOUD_TYPE::ORACLE},
        {"oracle in mixed case beats identity", false, "db.OracleVcn.Com", true, "", "", {},
         CLOUD_TYPE::ORACLE},
        {"oracle suffix without its dot", false, "notoraclevcn.com", false, "", "", {},
         CLOUD_TYPE::UNRECOGNIZED},
        {"identity", false, "", true, "", "", {}, CLOUD_TYPE::EC2},
        {"first region host name", false, "", false, "ip-10-0-0-1.EC2.internal", "", {},
         CLOUD_TYPE::EC2},
        {"known zone in capitals", false, "", false, "", "US-WEST-2D", {}, CLOUD_TYPE::EC2},
        {"unknown zone", false, "", false, "", "us-west-2z", {}, CLOUD_TYPE::UNRECOGNIZED},
        {"bios version", false, "", false, "", "",
         {{"/sys/class/dmi/id/bios_vendor", "Xen\n"},
          {"/sys/class/dmi/id/bios_version", "4.11.Amazon\n"}},
         CLOUD_TYPE::EC2},
        {"product version", false, "", false, "", "",
         {{"/sys/class/dmi/id/product_version", "AMAZON\n"}}, CLOUD_TYPE::EC2},
        {"amazon dmi beats openstack dmi", false, "", false, "", "",
         {{"/sys/class/dmi/id/product_version", "amazon\n"},
          {"/sys/class/dmi/id/sys_vendor", "OpenStack Foundation\n"}},
         CLOUD_TYPE::EC2},
        {"sys vendor", false, "", false, "", "",
         {{"/sys/class/dmi/id/sys_vendor", "OpenStack Foundation\n"}}, CLOUD_TYPE::OPENSTACK},
        {"product name", false, "", false, "", "",
         {{"/sys/class/dmi/id/product_name", "OpenStack Nova\n"}}, CLOUD_TYPE::OPENSTACK},
        {"kernel log amazon", false, "", false, "", "",
         {{"/var/log/dmesg",
           "[    0.000000] Linux version 6.1\n[    0.000000]   DMI  : Xen HVM domU, BIOS "
           "4.11.amazon 08/24/2006\n"}},
         CLOUD_TYPE::EC2},
        {"kernel log capital Amazon is no evidence", false, "", false, "", "",
         {{"/var/log/dmesg", "[    0.000000] DMI: Amazon EC2 t3.micro, BIOS 1.0 Amazon\n"}},
         CLOUD_TYPE::UNRECOGNIZED},
        {"kernel log openstack", false, "", false, "", "",
         {{"/var/log/dmesg", "garbage without colon\n[ unclosed DMI: BIOS amazon\n"
                             "DMI: OpenStack Foundation OpenStack Nova, BIOS 1.0\n"}},
         CLOUD_TYPE::OPENSTACK},
        {"kernel log line without BIOS", false, "", false, "", "",
         {{"/var/log/dmesg", "[0.0] DMI: amazon\n[0.1] NotDMI: BIOS amazon\n"}},
         CLOUD_TYPE::UNRECOGNIZED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureTree files;
        EndpointsScope caseScope(files);
        for (const Files& file : c.files) {
            files.write(file.path, file.content);
        }
        ec2::DetectionInput input;
        input.metadata.emplace();
        input.metadata->instanceId = "i-1";
        input.metadata->hostname = c.hostname;
        input.metadata->localHostname = c.localHostname;
        input.metadata->availabilityZone = c.zone;
        if (c.identity) {
            input.identity.emplace("signature", document);
        }
        input.openStack = c.openStack;
        const CLOUD_DATA data = ec2::detectCloudType(input, &debug.log);
        EXPECT_EQ(data.type, c.expected);
        ASSERT_TRUE(data.ec2Metadata);
        EXPECT_EQ(data.ec2Metadata->instanceId, "i-1") << "the metadata is kept";
        EXPECT_EQ(data.ec2Metadata->accountId,
                  c.expected == CLOUD_TYPE::EC2 && c.identity ? "123456789012" : "");
    }
    EXPECT_TRUE(debug.has("isOracleCloud: true"));
    EXPECT_TRUE(debug.has("isOracleCloud: false"));
    EXPECT_TRUE(debug.has("EC2 detection: dmesg yielded nothing"));
}

TEST_F(CloudTypeDecisionTest, IdentityDocumentOnlyFillsTheAccountId)
{
    const struct {
        const char* document;
        const char* accountId;
    } cases[] = {
        {R"({"accountId":"210987654321"})", "210987654321"},
        {R"({"accountId":123456789012})", ""},
        {R"({"accountId":null})", ""},
        {R"(["accountId"])", ""},
        {"{not json", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        ec2::DetectionInput input;
        input.metadata.emplace();
        input.identity.emplace("sig", c.document);
        const CLOUD_DATA data = ec2::detectCloudType(input, nullptr);
        EXPECT_EQ(data.type, CLOUD_TYPE::EC2);
        EXPECT_EQ(data.ec2Metadata->accountId, c.accountId);
    }
}

// ---- the token -----------------------------------------------------------------------------

class Ec2ServiceTest : public testing::Test {
protected:
    PlatformStandIn standIn;
    FixtureTree tree;
    EndpointsScope scope{tree, standIn.base()};
    std::atomic_bool abort{false};
    KeptDebugLog debug;
    envtest::ScopedVariables environment;

    void SetUp() override { environment.set("AWS_EXECUTION_ENV", nullptr); }

    Ec2Metadata read(AccessToken& token, const util::DebugLog* debugLog,
                     std::int64_t timeoutMs = 5000)
    {
        RestAPIHttpRequest api(debugLog, RestAPIHttpRequest::GET, timeoutMs);
        return ec2::getEc2Metadata(abort, api, debugLog, &token);
    }

    void expectNoTokenInTheLog() const
    {
        EXPECT_THAT(debug.all(), testing::Not(HasSubstr("secret-session")));
        EXPECT_FALSE(debug.lines.lines().empty()) << "the trace was on";
    }
};

TEST_F(Ec2ServiceTest, TokenIsRequestedThenSentWithEveryItem)
{
    serveEc2Metadata(standIn, {TOKEN, true, testserver::platform::completeEc2Instance(), {}});
    AccessToken token;
    const Ec2Metadata metadata = read(token, &debug.log);
    EXPECT_TRUE(metadata.complete);

    const std::vector<RecordedRequest> requests = standIn.requests();
    ASSERT_GE(requests.size(), 2U);
    const RecordedRequest& put = requests.front();
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.path, "/latest/api/token");
    EXPECT_EQ(put.header("X-aws-ec2-metadata-token-ttl-seconds"), "21600");
    EXPECT_FALSE(put.header("Expect")) << "no expect-continue handshake";
    EXPECT_FALSE(put.header("X-aws-ec2-metadata-token"));
    for (std::size_t i = 1; i < requests.size(); ++i) {
        SCOPED_TRACE(requests[i].path);
        EXPECT_EQ(requests[i].method, "GET");
        EXPECT_EQ(requests[i].header("X-aws-ec2-metadata-token"), TOKEN);
    }
    EXPECT_EQ(token.getHeader(), std::string("X-aws-ec2-metadata-token:") + TOKEN);
    expectNoTokenInTheLog();
}

TEST_F(Ec2ServiceTest, RefusedTokenFallsBackToRequestsWithoutOne)
{
    // No token granted (the PUT gets 404): the items go out without a token line and are
    // read wherever the service allows it.
    serveEc2Metadata(standIn, {"", false, testserver::platform::completeEc2Instance(), {}});
    AccessToken token;
    const Ec2Metadata metadata = read(token, &debug.log);
    EXPECT_TRUE(metadata.complete);
    EXPECT_EQ(metadata.instanceId, "i-0123456789abcdef0");
    for (const RecordedRequest& request : standIn.requests()) {
        EXPECT_FALSE(request.header("X-aws-ec2-metadata-token")) << request.path;
    }
    EXPECT_TRUE(token.isExpired());
    EXPECT_THAT(debug.all(), HasSubstr("Unable to get authorization token. Error: EC2 metadata "
                                       "API: " + standIn.url("/latest/api/token") +
                                       " HTTP Result: 404"));

    // A service that insists on a token then answers nothing.
    PlatformStandIn strict;
    serveEc2Metadata(strict, {"", true, testserver::platform::completeEc2Instance(), {}});
    EndpointsScope strictScope(tree, strict.base());
    AccessToken none;
    const Ec2Metadata refused = read(none, nullptr);
    EXPECT_TRUE(refused.instanceId.empty());
    EXPECT_FALSE(refused.complete);
    EXPECT_EQ(strict.requests().size(), 2U) << "the PUT and instance-id only";
}

TEST_F(Ec2ServiceTest, TokenLivesItsGrantedTimeLessAMargin)
{
    serveEc2Metadata(standIn, {TOKEN, false, {}, {}});
    Clock::time_point now = Clock::now();
    AccessToken token([&now] { return now; });
    EXPECT_TRUE(token.isExpired());
    EXPECT_EQ(token.getHeader(), "X-aws-ec2-metadata-token:");

    const auto puts = [this] { return standIn.requestsTo("/latest/api/token").size(); };
    token.refresh(abort, nullptr);
    EXPECT_EQ(puts(), 1U);
    now += 10s;
    token.refresh(abort, nullptr);
    now += std::chrono::seconds(21500 - 10);
    token.refresh(abort, nullptr);
    EXPECT_EQ(puts(), 1U) << "still within the 21500 s";
    now += 1s;
    token.refresh(abort, nullptr);
    EXPECT_EQ(puts(), 2U);

    // A failed request keeps the old (expired) token and asks again next time.
    standIn.setSilent(true);
    now += 21501s;
    const Clock::time_point before = Clock::now();
    token.refresh(abort, nullptr);
    EXPECT_LT(Clock::now() - before, 3s) << "the PUT's own time-out is one second";
    EXPECT_TRUE(token.isExpired());
    EXPECT_EQ(token.getHeader(), std::string("X-aws-ec2-metadata-token:") + TOKEN);
}

TEST_F(Ec2ServiceTest, DetectionsOnSeveralThreadsShareOneToken)
{
    serveEc2Metadata(standIn, {TOKEN, true, testserver::platform::completeEc2Instance(), {}});
    AccessToken token;
    std::vector<std::thread> threads;
    std::atomic<int> complete{0};
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&] {
            RestAPIHttpRequest api(RestAPIHttpRequest::GET, 5000);
            complete += ec2::getEc2Metadata(abort, api, nullptr, &token).complete ? 1 : 0;
            EXPECT_FALSE(token.isExpired());
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(complete.load(), 3);
    // Threads that find the token expired at once may each ask; no more than one each.
    EXPECT_LE(standIn.requestsTo("/latest/api/token").size(), 3U);
}

TEST_F(Ec2ServiceTest, TokenWithALineBreakIsRefused)
{
    standIn.answer("/latest/api/token", {"PUT", {}},
                   PlatformStandIn::text("abc\r\nX-Injected: 1"));
    AccessToken token;
    EXPECT_EQ(token.requestToken(abort, &debug.log, 60), "");
    EXPECT_THAT(debug.all(), HasSubstr("a token of 18 bytes that is not a header value"));
    EXPECT_THAT(debug.all(), testing::Not(HasSubstr("X-Injected")));
}

// ---- items ---------------------------------------------------------------------------------

TEST_F(Ec2ServiceTest, ReadsEveryItemListsAndNamedSubItems)
{
    auto items = testserver::platform::completeEc2Instance();
    items["/openstack/latest/meta_data.json"] = "{\"uuid\":\"u\"}";
    serveEc2Metadata(standIn, {TOKEN, false, items, {}});
    AccessToken token;
    const Ec2Metadata m = read(token, nullptr);
    EXPECT_EQ(m.instanceId, "i-0123456789abcdef0");
    EXPECT_EQ(m.securityGroups, (std::vector<std::string>{"web", "ssh"}));
    EXPECT_EQ(m.instanceType, "m5.large");
    EXPECT_EQ(m.availabilityZone, "eu-central-1a");
    EXPECT_EQ(m.region, "eu-central-1");
    EXPECT_EQ(m.amiId, "ami-0abc");
    EXPECT_TRUE(m.publicIpv4.isV4());
    EXPECT_TRUE(m.localIpv4.isV4());
    EXPECT_EQ(m.localHostname, "ip-10-0-0-7.eu-central-1.compute.internal");
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(m.devices, (Pairs{{"ami", "/dev/xvda"}, {"ephemeral0", "sdb"}}));
    EXPECT_EQ(m.tags, (Pairs{{"Name", "web-1"}, {"team", "core"}}));
    EXPECT_EQ(m.openstackJson, "{\"uuid\":\"u\"}");
    EXPECT_TRUE(m.complete);
    // Sub-items: a slash added after "tags/instance", none doubled after the mapping's.
    EXPECT_EQ(standIn.requestsTo(META + "tags/instance/team").size(), 1U);
    EXPECT_EQ(standIn.requestsTo(META + "block-device-mapping/ami").size(), 1U);
    EXPECT_TRUE(standIn.requestsTo(META).empty()) << "no listing without the debug log";

    AccessToken traced;
    (void)read(traced, &debug.log);
    EXPECT_EQ(standIn.requestsTo(META).size(), 1U) << "the listing, for the debug log only";
    EXPECT_THAT(debug.all(), HasSubstr("EC2 metadata API: " + standIn.url(META) +
                                       " HTTP Result: 404"));
}

TEST_F(Ec2ServiceTest, CompleteFlagNeedsEveryRequiredItem)
{
    const struct {
        const char* missing;
        bool complete;
    } cases[] = {
        {"", true},
        {"placement/region", true},
        {"public-hostname", true},
        {"hostname", true},
        {"tags/instance", true},
        {"local-hostname", false},
        {"instance-type", false},
        {"placement/availability-zone", false},
        {"ami-id", false},
        {"security-groups", false},
        {"block-device-mapping/", false},
        {"public-ipv4", false},
        {"local-ipv4", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.missing);
        PlatformStandIn service;
        auto items = testserver::platform::completeEc2Instance();
        items.erase(META + c.missing);
        serveEc2Metadata(service, {TOKEN, false, items, {META + c.missing}});
        EndpointsScope serviceScope(tree, service.base());
        AccessToken token;
        const Ec2Metadata m = read(token, nullptr);
        EXPECT_EQ(m.complete, c.complete);
        EXPECT_EQ(m.instanceId, "i-0123456789abcdef0");
    }
}

TEST_F(Ec2ServiceTest, FailedItemsStayEmptyAndTheReadingGoesOn)
{
    auto items = testserver::platform::completeEc2Instance();
    items.erase(META + "public-ipv4");
    items[META + "local-ipv4"] = "not an address";
    items.erase(META + "tags/instance/team");
    items.erase(META + "ami-id");
    // A 404 whose body is plain text still fills its field; a body of another type does not.
    items.erase(META + "public-hostname");
    Reply plainNotFound = Reply::text("no such item");
    plainNotFound.status = 404;
    standIn.answer(META + "public-hostname", {}, plainNotFound);
    serveEc2Metadata(standIn, {TOKEN, false, items, {META + "public-ipv4"}});
    standIn.answer(META + "ami-id", {}, Reply::text("<html/>", "text/html"));
    AccessToken token;
    const Ec2Metadata m = read(token, &debug.log);
    EXPECT_TRUE(m.publicIpv4.isNone());
    EXPECT_TRUE(m.localIpv4.isNone());
    EXPECT_EQ(m.amiId, "");
    EXPECT_EQ(m.publicHostname, "no such item");
    EXPECT_EQ(m.tags, (std::vector<std::pair<std::string, std::string>>{{"Name", "web-1"}}))
        << "the pairs before the failure stay";
    EXPECT_EQ(m.localHostname, "ip-10-0-0-7.eu-central-1.compute.internal") << "read after";
    EXPECT_FALSE(m.complete);
    EXPECT_THAT(debug.all(), HasSubstr("HTTP Result: 200 Content-Type: text/html\n<html/>"));
    expectNoTokenInTheLog();
}

TEST_F(Ec2ServiceTest, EmptyInstanceIdEndsTheReading)
{
    for (const bool answered : {true, false}) {
        SCOPED_TRACE(answered);
        PlatformStandIn service;
        std::map<std::string, std::string> items = testserver::platform::completeEc2Instance();
        if (answered) {
            items[META + "instance-id"] = "";
        } else {
            items.erase(META + "instance-id");
        }
        serveEc2Metadata(service, {TOKEN, false, items, {}});
        EndpointsScope serviceScope(tree, service.base());
        AccessToken token;
        const Ec2Metadata m = read(token, nullptr);
        EXPECT_TRUE(m.instanceId.empty());
        EXPECT_TRUE(m.instanceType.empty());
        EXPECT_FALSE(m.complete);
        EXPECT_EQ(service.requests().size(), 2U) << "the token and the instance id only";
    }
}

TEST_F(Ec2ServiceTest, SilentServiceEndsAtTheTimeOutAndAbortEndsAtOnce)
{
    standIn.setSilent(true);
    AccessToken token;
    Clock::time_point start = Clock::now();
    const CLOUD_DATA data = ec2::detectEc2(abort, &debug.log, &token, 300ms);
    const auto took = Clock::now() - start;
    EXPECT_EQ(data.type, CLOUD_TYPE::UNKNOWN);
    EXPECT_FALSE(data.ec2Metadata);
    // The token's own second, then one item's 300 ms: nothing waits longer.
    EXPECT_GE(took, 1200ms);
    EXPECT_LT(took, 4s);
    EXPECT_THAT(debug.all(), HasSubstr("An EC2 API call failed: "));

    std::thread aborter([this] {
        std::this_thread::sleep_for(200ms);
        abort = true;
    });
    start = Clock::now();
    const CLOUD_DATA aborted = ec2::detectEc2(abort, nullptr, &token, 10s);
    aborter.join();
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_EQ(aborted.type, CLOUD_TYPE::UNKNOWN);
}

// ---- the whole check -----------------------------------------------------------------------

TEST_F(Ec2ServiceTest, DetectsEc2WithIdentityAndComposesTheArn)
{
    auto items = testserver::platform::completeEc2Instance();
    items["/latest/dynamic/instance-identity/pkcs7"] = "MIAGCSqGSIb3DQEHAqCAMIACAQEx";
    items["/latest/dynamic/instance-identity/document"] =
        R"({"accountId":"123456789012","instanceId":"i-0123456789abcdef0"})";
    serveEc2Metadata(standIn, {TOKEN, true, items, {}});
    AccessToken token;
    const CLOUD_DATA data = ec2::detectEc2(abort, &debug.log, &token, 5000ms);
    EXPECT_EQ(data.type, CLOUD_TYPE::EC2);
    ASSERT_TRUE(data.ec2Metadata);
    EXPECT_EQ(data.ec2Metadata->accountId, "123456789012");
    EXPECT_EQ(data.ec2Metadata->instanceArn,
              "arn:aws:ec2:eu-central-1:123456789012:instance/i-0123456789abcdef0");
    EXPECT_TRUE(debug.has("isOpenStack: false"));
    EXPECT_THAT(debug.all(), HasSubstr("EC2 detection: meta-data: Ec2Metadata {"));
    for (const RecordedRequest& request : standIn.requests()) {
        if (request.method == "GET") {
            EXPECT_EQ(request.header("X-aws-ec2-metadata-token"), TOKEN) << request.path;
        }
    }
    expectNoTokenInTheLog();
}

TEST_F(Ec2ServiceTest, MissingSignatureSkipsTheDocument)
{
    auto items = testserver::platform::completeEc2Instance();
    items[META + "placement/availability-zone"] = "xx-nowhere-1a";
    items["/latest/dynamic/instance-identity/document"] = R"({"accountId":"1"})";
    serveEc2Metadata(standIn, {TOKEN, false, items, {}});
    AccessToken token;
    const CLOUD_DATA data = ec2::detectEc2(abort, nullptr, &token, 5000ms);
    EXPECT_TRUE(standIn.requestsTo("/latest/dynamic/instance-identity/document").empty());
    EXPECT_EQ(standIn.requestsTo("/latest/dynamic/instance-identity/pkcs7").size(), 1U);
    EXPECT_EQ(data.type, CLOUD_TYPE::UNRECOGNIZED) << "no identity, unknown zone, no host files";
    ASSERT_TRUE(data.ec2Metadata);
    EXPECT_EQ(data.ec2Metadata->accountId, "");
    EXPECT_EQ(data.ec2Metadata->instanceArn, "arn:aws:ec2:eu-central-1::instance/i-0123456789abcdef0");
}

TEST_F(Ec2ServiceTest, OpenStackProbeCountsOnlyStatus200)
{
    PlatformStandIn elsewhere;
    elsewhere.get("/openstack", PlatformStandIn::text("followed"));
    const struct {
        const char* name;
        Reply reply;
        CLOUD_TYPE expected;
    } cases[] = {
        {"200", PlatformStandIn::text("2012-08-10\nlatest"), CLOUD_TYPE::OPENSTACK},
        {"301 to a service that would answer 200",
         Reply::redirect(elsewhere.url("/openstack"), 301), CLOUD_TYPE::UNRECOGNIZED},
        {"204", Reply::withStatus(204), CLOUD_TYPE::UNRECOGNIZED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PlatformStandIn service;
        auto items = testserver::platform::completeEc2Instance();
        items[META + "placement/availability-zone"] = "xx-nowhere-1a";
        serveEc2Metadata(service, {TOKEN, false, items, {}});
        service.answer("/openstack", {"GET", {}}, c.reply);
        EndpointsScope serviceScope(tree, service.base());
        AccessToken token;
        const CLOUD_DATA data = ec2::detectEc2(abort, nullptr, &token, 5000ms);
        EXPECT_EQ(data.type, c.expected);
        EXPECT_EQ(service.requestsTo("/openstack").front().header("X-aws-ec2-metadata-token"),
                  TOKEN);
    }
    EXPECT_TRUE(elsewhere.requests().empty()) << "the token never follows a redirect";
}

// ---- block devices -------------------------------------------------------------------------

TEST(Ec2BlockDeviceTest, KindsByMappingNameAndInstanceType)
{
    Ec2Metadata metadata;
    metadata.instanceType = "m5.large";
    metadata.devices = {{"ami", "/dev/xvda"}, {"root", "/dev/xvda"}, {"ephemeral0", "sdb"},
                        {"ebs1", "/dev/sdc"}, {"ebs2", "sdd"}, {"ephemeral1", "sdd"},
                        {"swap", "/dev/vde"}};
    const struct {
        const char* device;
        int kind;
        const char* matched;
    } cases[] = {
        {"xvda1", 1, "/dev/xvda"},
        {"/dev/sdb", 2, "sdb"},
        {"sdc", 1, "/dev/sdc"},
        {"/dev/xvdd", 2, "sdd"}, // EBS then instance store: the store wins
        {"vde", 0, "/dev/vde"},   // an unnamed mapping on an instance type outside the list
        {"nvme0n1", 0, ""},
        {"/dev/sd", 0, ""},
        {"/dev/xvdz", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        const ec2::BlockDeviceInfo info = ec2::getBlockDeviceInfo(metadata, c.device);
        EXPECT_EQ(info.kind, c.kind);
        EXPECT_EQ(info.device, c.matched);
    }

    Ec2Metadata micro;
    micro.instanceType = "t2.micro";
    micro.devices = {{"root", "/dev/xvda"}};
    EXPECT_EQ(ec2::getBlockDeviceInfo(micro, "xvda").kind, 1);
}

} // namespace ec2detectiontest
