#include <agent/resourceattributes/CloudAttributes.h>

#include <openssl/evp.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

namespace cloudattributestest {

using namespace agent::resourceattributes;
using virtualization::cloud::CLOUD_DATA;
using virtualization::cloud::CLOUD_TYPE;
using testing::ElementsAreArray;
using testing::Pair;

// The two hashes of the entity ids, computed here on their own: MD5 through OpenSSL, folded;
// MurmurHash64A written out from its published definition.
std::uint64_t opensslMd5Fold(const std::string& text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    for (int i = 0; i < 8; ++i) {
        high = high << 8 | digest[i];
        low = low << 8 | digest[8 + i];
    }
    return high ^ low;
}

std::uint64_t referenceMurmur64A(const std::string& text, std::uint64_t seed)
{
    const std::uint64_t m = 0xC6A4A7935BD1E995ULL;
    const int r = 47;
    std::uint64_t h = seed ^ (text.size() * m);
    const std::size_t blocks = text.size() / 8;
    for (std::size_t i = 0; i < blocks; ++i) {
        std::uint64_t k = 0;
        std::memcpy(&k, text.data() + 8 * i, 8);
        k *= m;
        k ^= k >> r;
        k *= m;
        h ^= k;
        h *= m;
    }
    const auto* tail = reinterpret_cast<const unsigned char*>(text.data() + 8 * blocks);
    switch (text.size() & 7) {
    case 7: h ^= std::uint64_t(tail[6]) << 48; [[fallthrough]];
    case 6: h ^= std::uint64_t(tail[5]) << 40; [[fallthrough]];
    case 5: h ^= std::uint64_t(tail[4]) << 32; [[fallthrough]];
    case 4: h ^= std::uint64_t(tail[3]) << 24; [[fallthrough]];
    case 3: h ^= std::uint64_t(tail[2]) << 16; [[fallthrough]];
    case 2: h ^= std::uint64_t(tail[1]) << 8; [[fallthrough]];
    case 1:
        h ^= std::uint64_t(tail[0]);
        h *= m;
    }
    h ^= h >> r;
    h *= m;
    h ^= h >> r;
    return h;
}

std::string md5Id(const char* type, const std::string& text)
{
    return fmt::format("{}-{:016X}", type, opensslMd5Fold(text));
}

std::string murmurId(const char* type, const std::string& text)
{
    return fmt::format("{}-{:016X}", type, referenceMurmur64A(text, 0xE17A1465));
}

virtualization::cloud::Ec2Metadata ec2Record()
{
    virtualization::cloud::Ec2Metadata ec2;
    ec2.instanceId = "i-0123456789abcdef0";
    ec2.availabilityZone = "eu-west-1b";
    ec2.region = "eu-west-1";
    ec2.accountId = "111122223333";
    ec2.instanceArn = "arn:aws:ec2:eu-west-1:111122223333:instance/i-0123456789abcdef0";
    ec2.hostname = "ip-172-31-0-1.eu-west-1.compute.internal";
    ec2.localHostname = "ip-172-31-0-1.internal";
    ec2.instanceType = "t3.micro";
    ec2.openstackJson = R"({"uuid": "6b1e1c5a-0000-4000-8000-000000000001", "name": "vm"})";
    ec2.tags = {{"team", "a"}, {"NAME", "web 1"}, {"zq.cost.product", "shop"},
                {"primary_tags.tier", "gold"}, {"name", "second"}};
    return ec2;
}

virtualization::cloud::azure::AzureMetadata azureRecord()
{
    virtualization::cloud::azure::AzureMetadata azure;
    azure.vmId = "02aab8a4-74ef-476e-8182-f6d2ba4166a6";
    azure.region = "West Europe\t";
    azure.vmName = "vm1";
    azure.vmSize = "Standard_D2s_v3";
    azure.subscriptionId = "sub-1";
    azure.resourceGroupName = "rg-1";
    azure.resourceId = "/subscriptions/sub-1/resourcegroups/rg-1/vm1";
    azure.tags = "zq.cost.product:shop;owner:me;primary_tags.env:prod;primary_tags.last";
    return azure;
}

virtualization::cloud::gce::GceMetadata gceRecord()
{
    virtualization::cloud::gce::GceMetadata gce;
    gce.id = "4520031799277581759";
    gce.zone = "us-central1-a";
    gce.projectId = "my-project";
    gce.hostname = "vm.c.my-project.internal";
    gce.machineType = "e2-medium";
    gce.fullResourceName = "//compute.googleapis.com/projects/my-project/zones/us-central1-a/"
                           "instances/vm";
    gce.tags = {"http-server", "primary_tags.team=core", "zq.cost.costcenter=cc=9"};
    return gce;
}

struct CloudCase {
    const char* name;
    CLOUD_DATA data;
    bool includeTags;
    std::vector<std::pair<std::string, std::string>> expected;
};

AttributeMap attributesOf(const CLOUD_DATA& data, bool includeTags)
{
    AttributeMap map;
    switch (data.type) {
    case CLOUD_TYPE::EC2:
        addEc2Attributes(map, data.ec2Metadata, includeTags);
        break;
    case CLOUD_TYPE::OPENSTACK:
        addOpenStackAttributes(map, data.ec2Metadata, includeTags);
        break;
    case CLOUD_TYPE::AZURE:
        addAzureAttributes(map, data.azureMetadata, includeTags);
        break;
    default:
        addGceAttributes(map, data.gceMetadata, includeTags);
        break;
    }
    addCloudHostAttributes(map, data);
    return map;
}

CLOUD_DATA cloud(CLOUD_TYPE type)
{
    CLOUD_DATA data;
    data.type = type;
    if (type == CLOUD_TYPE::EC2 || type == CLOUD_TYPE::OPENSTACK) {
        data.ec2Metadata = ec2Record();
    } else if (type == CLOUD_TYPE::AZURE) {
        data.azureMetadata = azureRecord();
    } else {
        data.gceMetadata = gceRecord();
    }
    return data;
}

TEST(CloudAttributes, EachCloudMapsItsRecord)
{
    const std::vector<CloudCase> cases = {
        {"ec2 with tags",
         cloud(CLOUD_TYPE::EC2),
         true,
         {{"aws.account.id", "111122223333"},
          {"aws.arn", "arn:aws:ec2:eu-west-1:111122223333:instance/i-0123456789abcdef0"},
          {"aws.availability_zone", "eu-west-1b"},
          {"aws.region", "eu-west-1"},
          {"aws.resource.id", "i-0123456789abcdef0"},
          // The first tag named "name" in any case; the host name item is then not used.
          {"aws.resource.name", "web 1"},
          {"host.name", "web 1"},
          {"host.private_dns_name", "ip-172-31-0-1.internal"},
          {"host.type", "t3.micro"},
          {"primary_tags.tier", "gold"},
          {"zq.cost.product", "shop"},
          {"zq.entity.aws_availability_zone", md5Id("AWS_AVAILABILITY_ZONE", "eu-west-1b")},
          {"zq.entity.ec2_instance", md5Id("EC2_INSTANCE", "i-0123456789abcdef0")}}},
        {"openstack",
         cloud(CLOUD_TYPE::OPENSTACK),
         false,
         {{"openstack.availability_zone", "eu-west-1b"},
          {"openstack.instance_uuid", "6b1e1c5a-0000-4000-8000-000000000001"}}},
        {"azure with tags",
         cloud(CLOUD_TYPE::AZURE),
         true,
         {{"azure.location", "westeurope"},
          {"azure.resource.group", "rg-1"},
          {"azure.resource.id", "/subscriptions/sub-1/resourcegroups/rg-1/vm1"},
          {"azure.resource.name", "vm1"},
          {"azure.subscription", "sub-1"},
          {"azure.vmid", "02aab8a4-74ef-476e-8182-f6d2ba4166a6"},
          {"cloud.provider", "azure"},
          {"host.name", "vm1"},
          {"host.type", "Standard_D2s_v3"},
          // A last key without value is passed on with an empty one (the sink refuses it).
          {"primary_tags.env", "prod"},
          {"primary_tags.last", ""},
          {"zq.cost.product", "shop"},
          {"zq.entity.azure_region", murmurId("AZURE_REGION", "West Europe\t")},
          {"zq.entity.azure_vm", murmurId("AZURE_VM", "02aab8a4-74ef-476e-8182-f6d2ba4166a6")}}},
        {"gce with tags",
         cloud(CLOUD_TYPE::GOOGLE_COMPUTE_ENGINE),
         true,
         {{"gcp.asset.type", "compute.googleapis.com/Instance"},
          {"gcp.instance.id", "4520031799277581759"},
          {"gcp.location", "us-central1-a"},
          {"gcp.project.id", "my-project"},
          {"gcp.region", "us-central1"},
          {"gcp.resource.name",
           "//compute.googleapis.com/projects/my-project/zones/us-central1-a/instances/vm"},
          {"gcp.resource.type", "gce_instance"},
          {"gcp.zone", "us-central1-a"},
          {"host.name", "vm.c.my-project.internal"},
          {"host.type", "e2-medium"},
          {"primary_tags.team", "core"},
          {"zq.cost.costcenter", "cc=9"},
          {"zq.entity.gcp_zone", murmurId("GCP_ZONE", "us-central1-a")}}},
    };
    for (const CloudCase& c : cases) {
        const AttributeMap map = attributesOf(c.data, c.includeTags);
        EXPECT_THAT(map, ElementsAreArray(c.expected)) << c.name;
    }
}

TEST(CloudAttributes, MissingPartsAddNothing)
{
    AttributeMap map;
    EXPECT_FALSE(addEc2Attributes(map, std::nullopt, true));
    EXPECT_FALSE(addOpenStackAttributes(map, std::nullopt, true));
    EXPECT_FALSE(addAzureAttributes(map, std::nullopt, true));
    EXPECT_FALSE(addGceAttributes(map, std::nullopt, true));
    CLOUD_DATA oracle = cloud(CLOUD_TYPE::EC2);
    oracle.type = CLOUD_TYPE::ORACLE;
    addCloudHostAttributes(map, oracle);
    EXPECT_TRUE(map.empty());

    // Without tags the host name item names the host; tags are not parsed without includeTags.
    auto ec2 = ec2Record();
    ec2.tags.clear();
    ec2.instanceId.clear();
    EXPECT_TRUE(addEc2Attributes(map, ec2, true));
    EXPECT_EQ(map.at("host.name"), "ip-172-31-0-1.eu-west-1.compute.internal");
    EXPECT_FALSE(map.contains("zq.entity.ec2_instance"));
    EXPECT_FALSE(map.contains("aws.resource.id"));

    // A zone without '-' is its own region; no tag reaches the map without includeTags.
    map.clear();
    auto gce = gceRecord();
    gce.zone = "zone";
    addGceAttributes(map, gce, false);
    EXPECT_EQ(map.at("gcp.region"), "zone");
    EXPECT_FALSE(map.contains("primary_tags.team"));
}

TEST(CloudAttributes, FirstValueOfAKeyStays)
{
    AttributeMap map{{"host.name", "earlier"}, {"aws.region", "earlier"}};
    addEc2Attributes(map, ec2Record(), true);
    EXPECT_EQ(map.at("host.name"), "earlier");
    EXPECT_EQ(map.at("aws.region"), "earlier");
}

TEST(CloudAttributes, OnlyAStringUuidOfAnObjectCounts)
{
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {R"({"uuid":"abc"})", "abc"},
        {R"([{"uuid":"abc"}])", std::nullopt},
        {R"({"uuid":42})", std::nullopt},
        {R"({"name":"x"})", std::nullopt},
        {"not json", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, uuid] : cases) {
        EXPECT_EQ(getUuidFromJson(text), uuid) << text;
    }
}

TEST(CloudAttributes, AzureLocationLosesCaseAndBlanksOnly)
{
    EXPECT_EQ(normalizeAzureLocation(" West\tEurope\r\n"), "westeurope");
    // Bytes beyond ASCII and punctuation stay as they are.
    EXPECT_EQ(normalizeAzureLocation("\xC3\x9CS-East_2"), "\xC3\x9Cs-east_2");
}

} // namespace cloudattributestest
