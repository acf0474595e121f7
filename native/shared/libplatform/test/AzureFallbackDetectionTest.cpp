#include <virtualization/PlatformEndpoints.h>
#include <virtualization/cloud/azure/AzureDiskMappings.h>
#include <virtualization/cloud/azure/DetectAzure.h>

#include <util/DebugLog.h>
#include <util/RuntimeConfig.h>

#include <EnvironmentTestSupport.h>
#include <LogTestSupport.h>
#include <PathTestSupport.h>

#include <gmock/gmock-matchers.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace azurefallbacktest {

namespace azure = virtualization::cloud::azure;
namespace fs = std::filesystem;
using pathtest::ScratchDirectory;
using testing::Pair;
using testing::UnorderedElementsAre;
using virtualization::cloud::CLOUD_TYPE;

constexpr const char* LEASE_245 =
    "lease {\n  interface \"eth0\";\n  option unknown-245 a8:3f:81:10;\n}\n";
constexpr const char* PLAIN_LEASE = "lease {\n  interface \"eth0\";\n}\n";

/// Writes the file below the root, making its folders.
std::string plant(const ScratchDirectory& root, const std::string& path, const std::string& content)
{
    const std::string full = root / path;
    fs::create_directories(fs::path(full).parent_path());
    pathtest::writeFile(full, content);
    return full;
}

void link(const ScratchDirectory& root, const std::string& path, const fs::path& target)
{
    const std::string full = root / path;
    fs::create_directories(fs::path(full).parent_path());
    fs::create_symlink(target, full);
}

void useRoot(const ScratchDirectory& root)
{
    virtualization::PlatformEndpoints endpoints;
    endpoints.fileSystemRoot = root.path().string();
    virtualization::PlatformEndpoints::set(endpoints);
}

/// A file-system root of its own for the fixed files, the environment without any Azure
/// variable, and a debug log that keeps its lines.
class AzureFallbackTest : public testing::Test {
protected:
    AzureFallbackTest()
    {
        for (const char* name :
             {"ZQ_AZURE_INSTANCEID", "ZEMBO_AZURE_INSTANCEID", "ZQ_AZURE_ROLENAME",
              "ZEMBO_AZURE_ROLENAME", "ZQ_AZURE_DEPLOYMENT", "ZEMBO_AZURE_DEPLOYMENT",
              "ZQ_AZURE_SUBSCRIPTION", "ZEMBO_AZURE_SUBSCRIPTION", "WEBSITE_SITE_NAME",
              "WEBSITE_RESOURCE_GROUP", "ZQ_WEBSITE_RESOURCE_GROUP", "WEBSITE_OWNER_NAME",
              "REGION_NAME"}) {
            env.set(name, nullptr);
        }
        useRoot(root);
        runtime.setBoolean("debugTestAzureFallback", true, 100, false);
    }
    ~AzureFallbackTest() override
    {
        virtualization::PlatformEndpoints::set(virtualization::PlatformEndpoints{});
    }

    envtest::ScopedVariables env;
    ScratchDirectory root;
    logtest::RecordingLog log{util::Log::LEVEL_FINEST};
    util::RuntimeConfig runtime;
    util::DebugLog debugLog{&log, runtime.registerBoolean("debugTestAzureFallback", false)};
};

TEST_F(AzureFallbackTest, OnlyALeaseFileWithOption245DetectsAzure)
{
    ScratchDirectory elsewhere;
    pathtest::writeFile(elsewhere / "lease", LEASE_245);
    using Planter = std::function<void(const ScratchDirectory&)>;
    const struct {
        const char* name;
        Planter plantFiles;
        bool detected;
    } cases[] = {
        {"dhclient-eth0.leases in dhclient",
         [](const ScratchDirectory& r) {
             plant(r, "var/lib/dhclient/dhclient-eth0.leases", LEASE_245);
         },
         true},
        {"dhclient.lease in NetworkManager",
         [](const ScratchDirectory& r) {
             plant(r, "var/lib/NetworkManager/dhclient.lease", LEASE_245);
         },
         true},
        {"a later folder still detects",
         [](const ScratchDirectory& r) {
             plant(r, "var/lib/dhcp/dhclient.leases", PLAIN_LEASE);
             plant(r, "var/lib/NetworkManager/dhclient-x.lease", LEASE_245);
         },
         true},
        {"dhclient.conf",
         [](const ScratchDirectory& r) { plant(r, "var/lib/dhcp/dhclient.conf", LEASE_245); },
         false},
        {"eth0.leases",
         [](const ScratchDirectory& r) { plant(r, "var/lib/dhcp/eth0.leases", LEASE_245); }, false},
        {"no option 245",
         [](const ScratchDirectory& r) { plant(r, "var/lib/dhcp/dhclient.leases", PLAIN_LEASE); },
         false},
        {"a folder named like a lease file",
         [](const ScratchDirectory& r) { plant(r, "var/lib/dhcp/dhclient.leases/x", LEASE_245); },
         false},
        {"lease files in subfolders are not searched",
         [](const ScratchDirectory& r) { plant(r, "var/lib/dhcp/sub/dhclient.leases", LEASE_245); },
         false},
        {"a lease file above the size bound",
         [](const ScratchDirectory& r) {
             plant(r, "var/lib/dhcp/dhclient.leases", std::string(1024 * 1024, ' ') + LEASE_245);
         },
         false},
        {"a link planted as lease file is not read",
         [&elsewhere](const ScratchDirectory& r) {
             link(r, "var/lib/dhcp/dhclient.leases", elsewhere / "lease");
         },
         false},
        {"a FIFO named like a lease file is never waited on",
         [](const ScratchDirectory& r) {
             fs::create_directories(r / "var/lib/dhcp");
             ASSERT_EQ(::mkfifo((r / "var/lib/dhcp/dhclient.leases").c_str(), 0600), 0);
         },
         false},
        {"no lease folders", [](const ScratchDirectory&) {}, false},
    };
    for (const auto& c : cases) {
        ScratchDirectory caseRoot;
        useRoot(caseRoot);
        c.plantFiles(caseRoot);
        const virtualization::cloud::CLOUD_DATA data =
            azure::detectAzureWithoutMetadataApi(&debugLog);
        EXPECT_EQ(data.type, c.detected ? CLOUD_TYPE::AZURE : CLOUD_TYPE::UNKNOWN) << c.name;
        EXPECT_EQ(data.azureMetadata.has_value(), c.detected) << c.name;
    }
}

TEST_F(AzureFallbackTest, ChecksEveryEntryOfTheExistingFoldersOnly)
{
    const std::string lease = plant(root, "var/lib/dhclient/dhclient-eth0.leases", LEASE_245);
    const std::string conf = plant(root, "var/lib/dhclient/a.conf", "");
    const virtualization::cloud::CLOUD_DATA data = azure::detectAzureWithoutMetadataApi(&debugLog);
    EXPECT_EQ(data.type, CLOUD_TYPE::AZURE);
    EXPECT_EQ(log.containing("/var/lib/dhcp").size(), 0u);
    EXPECT_TRUE(log.contains("Azure detection: checking " + lease, util::Log::LEVEL_DEBUG));
    EXPECT_TRUE(
        log.contains("Azure detected: " + lease + " has DHCP option 245", util::Log::LEVEL_DEBUG));
    // The first match ends the search; an earlier entry of the folder may have been checked.
    EXPECT_LE(log.containing("checking " + conf).size(), 1u);
}

TEST_F(AzureFallbackTest, AppServiceDetectsAndNamesTheSite)
{
    EXPECT_EQ(azure::detectAzureWithoutMetadataApi(&debugLog).type, CLOUD_TYPE::UNKNOWN);

    env.set("WEBSITE_SITE_NAME", "MySite")
        .set("WEBSITE_RESOURCE_GROUP", "MyRG")
        .set("WEBSITE_OWNER_NAME", "abc+rg-WestEuropewebspace")
        .set("REGION_NAME", "westeurope");
    const virtualization::cloud::CLOUD_DATA data = azure::detectAzureWithoutMetadataApi(&debugLog);
    EXPECT_EQ(data.type, CLOUD_TYPE::AZURE);
    ASSERT_TRUE(data.azureMetadata.has_value());
    EXPECT_EQ(data.azureMetadata->resourceId,
              "/subscriptions/abc/resourcegroups/myrg/providers/microsoft.web/sites/mysite");
    EXPECT_EQ(data.azureMetadata->resourceGroupName, "MyRG");
    EXPECT_EQ(data.azureMetadata->region, "westeurope");
    EXPECT_EQ(data.azureMetadata->vmId, "");
    EXPECT_TRUE(log.contains("Azure detected: isAzureWebsites", util::Log::LEVEL_DEBUG));

    env.set("WEBSITE_OWNER_NAME", "abc-no-plus");
    EXPECT_EQ(azure::getAzureMetadataFromEnvironment().resourceId, "");
}

TEST_F(AzureFallbackTest, VmIdFromTheEnvironmentOrTheProductUuid)
{
    const struct {
        const char* name;
        const char* zqId;
        const char* zemboId;
        const char* uuidFile;
        const char* expected;
    } cases[] = {
        {"byte swap", nullptr, nullptr, "4C4C4544-0042-3510-8051-B8C04F4B4E32\n",
         "44454c4c-4200-1035-8051-b8c04f4b4e32"},
        {"no newline", nullptr, nullptr, "00112233-4455-6677-8899-AABBCCDDEEFF",
         "33221100-5544-7766-8899-aabbccddeeff"},
        {"35 characters", nullptr, nullptr, "4C4C4544-0042-3510-8051-B8C04F4B4E3\n", ""},
        {"37 characters", nullptr, nullptr, "4C4C4544-0042-3510-8051-B8C04F4B4E321\n", ""},
        {"no file", nullptr, nullptr, nullptr, ""},
        {"ZQ_ variable wins", "zq-id", "zembo-id", "4C4C4544-0042-3510-8051-B8C04F4B4E32\n",
         "zq-id"},
        {"ZEMBO_ variable", nullptr, "zembo-id", "4C4C4544-0042-3510-8051-B8C04F4B4E32\n",
         "zembo-id"},
    };
    plant(root, "var/lib/dhcp/dhclient.leases", LEASE_245);
    const std::string uuidPath = root / "sys/class/dmi/id/product_uuid";
    for (const auto& c : cases) {
        env.set("ZQ_AZURE_INSTANCEID", c.zqId).set("ZEMBO_AZURE_INSTANCEID", c.zemboId);
        fs::remove(uuidPath);
        if (c.uuidFile != nullptr) {
            plant(root, "sys/class/dmi/id/product_uuid", c.uuidFile);
        }
        const std::size_t linesBefore = log.lines().size();
        const virtualization::cloud::CLOUD_DATA data =
            azure::detectAzureWithoutMetadataApi(&debugLog);
        EXPECT_EQ(data.type, CLOUD_TYPE::AZURE) << c.name;
        ASSERT_TRUE(data.azureMetadata.has_value()) << c.name;
        EXPECT_EQ(data.azureMetadata->vmId, c.expected) << c.name;
        // The product UUID is only read when no variable names the VM.
        const auto lines = log.lines();
        bool uuidUsed = false;
        for (std::size_t i = linesBefore; i < lines.size(); ++i) {
            uuidUsed |= lines[i].text.starts_with("Azure metadata api not available.");
        }
        EXPECT_EQ(uuidUsed, c.zqId == nullptr && c.zemboId == nullptr && *c.expected != '\0')
            << c.name;
    }
}

TEST(AzureDiskMappingsTest, BaseDeviceNames)
{
    const struct {
        const char* device;
        const char* base;
    } cases[] = {
        {"sda1", "sda"},
        {"/dev/xvdf12", "xvdf"},
        {"sdb", "sdb"},
        {"1abc", ""},
        {"nvme0n1p2", "nvme0n1"},
        {"/dev/nvme0n1", "nvme0n1"},
        {"nvme0n1px", "nvme0n1px"},
        {"nvme0n1p", "nvme0n1p"},
        {"nvm1", "nvm"},
        {"/dev/", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(azure::getBaseDeviceName(c.device), c.base) << c.device;
    }
}

TEST_F(AzureFallbackTest, DiskMappingsFromTheDeviceLinks)
{
    for (const char* device : {"sda", "sda1", "sdc", "sdd", "sde", "nvme0n1p1"}) {
        plant(root, std::string("dev/") + device, "");
    }
    ScratchDirectory elsewhere;
    pathtest::writeFile(elsewhere / "sdz", "");
    link(root, "dev/disk/azure/os", "../../sda1");
    link(root, "dev/disk/azure/data/by-lun/0", root / "dev/sdc");
    link(root, "dev/disk/azure/data/by-lun/1", "../../../../sdd");
    link(root, "dev/disk/azure/data/by-lun/2", root / "dev/sde");
    link(root, "dev/disk/azure/data/by-lun/0-part1", root / "dev/sda");
    link(root, "dev/disk/azure/data/by-lun/lun0", root / "dev/sda");
    // Links that leave the device folder name no device.
    link(root, "dev/disk/azure/data/by-lun/3", elsewhere / "sdz");
    link(root, "dev/disk/azure/data/by-lun/4", "/etc/hostname");
    link(root, "dev/disk/azure/data/by-lun/5", root / "dev/missing");

    azure::AzureMetadata metadata;
    metadata.osDiskId = "D0";
    metadata.dataDisks = {{0, "a", "D1"}, {1, "b", "D2"}, {3, "c", "D3"}, {4, "d", "D4"},
                          {5, "e", "D5"}, {6, "f", ""},   {-1, "g", "D7"}};
    const azure::AzureDiskMappings mappings = azure::getAzureDiskMappings(metadata);
    EXPECT_THAT(mappings.deviceToDiskId,
                UnorderedElementsAre(Pair("sda", "D0"), Pair("sdc", "D1"), Pair("sdd", "D2")));
    EXPECT_THAT(mappings.lunToDiskId,
                UnorderedElementsAre(Pair(0, "D1"), Pair(1, "D2"), Pair(3, "D3"), Pair(4, "D4"),
                                     Pair(5, "D5")));

    // An NVMe partition maps its namespace.
    fs::remove(root / "dev/disk/azure/os");
    link(root, "dev/disk/azure/os", root / "dev/nvme0n1p1");
    EXPECT_EQ(azure::getAzureDiskMappings(metadata).deviceToDiskId.at("nvme0n1"), "D0");
}

TEST_F(AzureFallbackTest, NoDeviceLinksKeepTheLuns)
{
    azure::AzureMetadata metadata;
    metadata.osDiskId = "D0";
    metadata.dataDisks = {{0, "a", "D1"}, {0, "b", "D9"}};
    const azure::AzureDiskMappings mappings = azure::getAzureDiskMappings(metadata);
    EXPECT_TRUE(mappings.deviceToDiskId.empty());
    EXPECT_THAT(mappings.lunToDiskId, UnorderedElementsAre(Pair(0, "D9")));
}

} // namespace azurefallbacktest
