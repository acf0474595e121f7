#include <virtualization/cloud/CloudData.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace cloudrecordstest {

using virtualization::cloud::CLOUD_DATA;
using virtualization::cloud::CLOUD_TYPE;
using virtualization::cloud::Ec2Metadata;
using virtualization::cloud::azure::AzureMetadata;
using virtualization::cloud::gce::GceMetadata;

constexpr const char* EMPTY_EC2 =
    "Ec2Metadata { complete=false, instance-id=, security-groups=[], instance-type=, "
    "availability-zone=, ami-id=, public-ipv4=<undefined>, local-ipv4=<undefined>, "
    "public-hostname=, local-hostname=, hostname=, openstack-json=, devices=[], tags=[], "
    "instance-arn= }";
constexpr const char* EMPTY_AZURE =
    "AzureMetadata { vmId=, subscriptionId=, region=, rolename=, deployment=, resourceId=, "
    "resourceGroupName=, tags=, azEnvironment=, vmScaleSetName=, vmSize=, zone=, vmName=, "
    "networkinterfaces=[], osDiskId=, dataDisks=[] }";
constexpr const char* EMPTY_GCE =
    "{ id=, name=, project-id=, numeric-project-id=, zone=, hostname=, machine-type=, tags=[], "
    "attributes={}, full-resource-name=, disks=[], forwarded-ips=[], external-ip=[] }";

Ec2Metadata filledEc2()
{
    Ec2Metadata m;
    m.complete = true;
    m.instanceId = "i-1";
    m.securityGroups = {"default", "web \"x\""};
    m.instanceType = "t3.micro";
    m.availabilityZone = "eu-west-1a";
    m.region = "eu-west-1"; // not shown
    m.amiId = "ami-9";
    m.localIpv4.parse("10.0.0.5");
    m.publicHostname = "ec2-1.example";
    m.localHostname = "ip-10-0-0-5";
    m.hostname = "ip-10-0-0-5.internal";
    m.openstackJson = "{}";
    m.accountId = "123"; // not shown
    m.instanceArn = "arn:aws:ec2:eu-west-1:123:instance/i-1";
    m.devices = {{"root", "/dev/xvda"}};
    m.tags = {{"Name", "web 1"}};
    return m;
}

AzureMetadata filledAzure()
{
    AzureMetadata m;
    m.vmId = "vm-1";
    m.subscriptionId = "sub";
    m.region = "westeurope";
    m.rolename = "role";
    m.deployment = "dep";
    m.resourceId = "/subscriptions/sub/vm";
    m.resourceGroupName = "rg";
    m.tags = "a:b;c:d";
    m.azEnvironment = "AzurePublicCloud";
    m.vmScaleSetName = "set";
    m.vmSize = "Standard_D2";
    m.zone = "1";
    m.vmName = "vm";
    m.networkinterfaces = {{"000D3A", {{"10.1.0.4", "52.1.2.3"}}, {}}};
    m.tagsList = {{"a", "b"}}; // not shown
    m.osDiskId = "osdisk";
    m.dataDisks = {{0, "data0", "/disks/d0"}, {3, "", "/disks/d3"}};
    return m;
}

GceMetadata filledGce()
{
    GceMetadata m;
    m.machineType = "e2-small";
    m.id = "42";
    m.name = "inst";
    m.hostname = "inst.c.proj.internal";
    m.zone = "europe-west1-b";
    m.forwardedIps = {"10.2.0.1"};
    m.externalIps = {"34.1.1.1", "34.1.1.2"};
    m.tags = {"http-server"};
    m.attributes = {{"cluster-name", "prod"}};
    m.projectId = "proj";
    m.numericProjectId = "987";
    m.fullResourceName =
        "//compute.googleapis.com/projects/proj/zones/europe-west1-b/instances/inst";
    m.disks = {{"persistent-disk-0", 0}, {"local-ssd-0", 1}};
    return m;
}

TEST(CloudRecords, CloudTypeNames)
{
    const struct {
        CLOUD_TYPE type;
        const char* name;
        const char* enumerator;
    } cases[] = {
        {CLOUD_TYPE::UNKNOWN, "unknown", "CLOUD_TYPE::UNKNOWN"},
        {CLOUD_TYPE::EC2, "EC2", "CLOUD_TYPE::EC2"},
        {CLOUD_TYPE::AZURE, "Azure", "CLOUD_TYPE::AZURE"},
        {CLOUD_TYPE::OPENSTACK, "OpenStack", "CLOUD_TYPE::OPENSTACK"},
        {CLOUD_TYPE::ORACLE, "Oracle", "CLOUD_TYPE::ORACLE"},
        {CLOUD_TYPE::GOOGLE_COMPUTE_ENGINE, "Google Compute Engine",
         "CLOUD_TYPE::GOOGLE_COMPUTE_ENGINE"},
        {CLOUD_TYPE::UNRECOGNIZED, "unrecognized", "CLOUD_TYPE::UNRECOGNIZED"},
        {static_cast<CLOUD_TYPE>(7), "unknown", "CLOUD_TYPE::UNKNOWN"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(virtualization::cloud::toString(c.type), c.name);
        EXPECT_STREQ(virtualization::cloud::enumeratorText(c.type), c.enumerator);
    }
}

TEST(CloudRecords, TextForms)
{
    CLOUD_DATA ec2Only;
    ec2Only.type = CLOUD_TYPE::EC2;
    ec2Only.ec2Metadata = Ec2Metadata();
    CLOUD_DATA azureAndGce;
    azureAndGce.type = CLOUD_TYPE::AZURE;
    azureAndGce.gceMetadata = GceMetadata();
    azureAndGce.azureMetadata = AzureMetadata();
    CLOUD_DATA all = azureAndGce;
    all.ec2Metadata = Ec2Metadata();

    const struct {
        const char* what;
        std::string text;
        std::string expected;
    } cases[] = {
        {"default", fmt::format("{}", CLOUD_DATA()), "unknown"},
        {"EC2 without record", fmt::format("{}", CLOUD_DATA{CLOUD_TYPE::EC2, {}, {}, {}}), "EC2"},
        {"EC2 with record", fmt::format("{}", ec2Only), std::string("EC2, ") + EMPTY_EC2},
        {"Azure and GCE", fmt::format("{}", azureAndGce),
         std::string("Azure, ") + EMPTY_AZURE + ", Metadata: " + EMPTY_GCE},
        {"all three", fmt::format("{}", all),
         std::string("Azure, ") + EMPTY_AZURE + ", " + EMPTY_EC2 + ", Metadata: " + EMPTY_GCE},
        {"filled EC2", fmt::format("{}", filledEc2()),
         "Ec2Metadata { complete=true, instance-id=i-1, security-groups=[\"default\", \"web "
         "\\\"x\\\"\"], instance-type=t3.micro, availability-zone=eu-west-1a, ami-id=ami-9, "
         "public-ipv4=<undefined>, local-ipv4=10.0.0.5, public-hostname=ec2-1.example, "
         "local-hostname=ip-10-0-0-5, hostname=ip-10-0-0-5.internal, openstack-json={}, "
         "devices=[(\"root\", \"/dev/xvda\")], tags=[(\"Name\", \"web 1\")], "
         "instance-arn=arn:aws:ec2:eu-west-1:123:instance/i-1 }"},
        {"filled Azure", fmt::format("{}", filledAzure()),
         "AzureMetadata { vmId=vm-1, subscriptionId=sub, region=westeurope, rolename=role, "
         "deployment=dep, resourceId=/subscriptions/sub/vm, resourceGroupName=rg, tags=a:b;c:d, "
         "azEnvironment=AzurePublicCloud, vmScaleSetName=set, vmSize=Standard_D2, zone=1, "
         "vmName=vm, networkinterfaces=[macAddress=000D3A, ipv4=[{private=10.1.0.4, "
         "public=52.1.2.3}], ipv6=[]], osDiskId=osdisk, dataDisks=[{lun=0, name=data0, "
         "managedDiskId=/disks/d0}, {lun=3, name=, managedDiskId=/disks/d3}] }"},
        {"filled GCE", fmt::format("{}", filledGce()),
         "{ id=42, name=inst, project-id=proj, numeric-project-id=987, zone=europe-west1-b, "
         "hostname=inst.c.proj.internal, machine-type=e2-small, tags=[\"http-server\"], "
         "attributes={\"cluster-name\": \"prod\"}, "
         "full-resource-name=//compute.googleapis.com/projects/proj/zones/europe-west1-b/"
         "instances/inst, disks=[{deviceName=persistent-disk-0, index=0}, "
         "{deviceName=local-ssd-0, index=1}], forwarded-ips=[\"10.2.0.1\"], "
         "external-ip=[\"34.1.1.1\", \"34.1.1.2\"] }"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.text, c.expected);
    }
}

TEST(CloudRecords, FormatSpecificationsAreRefusedWhereNoneIsTaken)
{
    EXPECT_THROW(static_cast<void>(fmt::format(fmt::runtime("{:x}"), CLOUD_DATA())),
                 fmt::format_error);
    EXPECT_THROW(static_cast<void>(fmt::format(fmt::runtime("{:>5}"), AzureMetadata())),
                 fmt::format_error);
    try {
        static_cast<void>(fmt::format(fmt::runtime("{:x}"), CLOUD_DATA()));
    } catch (const fmt::format_error& e) {
        EXPECT_STREQ(e.what(), "ParseNothing: invalid format, not empty");
    }
}

TEST(CloudRecords, CopiesAreIndependentAndKeepOnlyPresentRecords)
{
    CLOUD_DATA original;
    original.type = CLOUD_TYPE::GOOGLE_COMPUTE_ENGINE;
    original.gceMetadata = filledGce();
    CLOUD_DATA copy = original;
    copy.gceMetadata->disks.clear();
    copy.gceMetadata->attributes["other"] = "x";
    EXPECT_EQ(original.gceMetadata->disks.size(), 2u);
    EXPECT_EQ(original.gceMetadata->attributes.size(), 1u);
    EXPECT_FALSE(copy.ec2Metadata.has_value());
    EXPECT_FALSE(copy.azureMetadata.has_value());

    CLOUD_DATA target;
    target.ec2Metadata = filledEc2();
    target = original; // the target's EC2 record goes: the source has none
    EXPECT_FALSE(target.ec2Metadata.has_value());
    EXPECT_EQ(fmt::format("{}", target), fmt::format("{}", original));
    CLOUD_DATA moved = std::move(target);
    EXPECT_EQ(moved.gceMetadata->name, "inst");
}

} // namespace cloudrecordstest
