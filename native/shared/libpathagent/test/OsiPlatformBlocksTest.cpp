// The platform parts of the OS information message: the cloud blocks from records the real
// detectors made against the loopback stand-ins, the hypervisor mapping, the PaaS blocks from
// the real PaaS detection of an App Service and a Cloud Foundry environment, the container group
// instance, and the disk list read from a fixture mount table with fixture Azure device links.
// Every message is read back as a receiver would (packed, unpacked anew).

#include <agent/module/OsiInfoModule.h>
#include <agent/module/OsiInformation.h>

#include "../../libplatform/test/DetectionTestSupport.h"
#include "OsiMessageTestSupport.h"

#include <EnvironmentTestSupport.h>
#include <LogTestSupport.h>
#include <LoopbackGuard.h>
#include <monitoringserver/CloudMetadataStandIns.h>
#include <monitoringserver/Ec2MetadataService.h>
#include <monitoringserver/PlatformStandIn.h>

#include <agent/communication/MessageAllocator.h>
#include <agent/communication/OutOfMessageBuffersException.h>
#include <agent/metrics/DeriveEntityId.h>
#include <basics/hash/MurmurHash.h>
#include <osapi/Info.h>
#include <util/DebugLog.h>
#include <util/HashableString.h>
#include <util/RuntimeConfig.h>
#include <virtualization/AccessToken.h>
#include <virtualization/cloud/CloudDetection.h>
#include <virtualization/paas/PaasVendor.h>

#include <protocols/messages/Ip.pb-c.h>
#include <protocols/messages/StringAttribute.pb-c.h>
#include <topology/AWSDisk.pb-c.h>
#include <topology/AWSInfo.pb-c.h>
#include <topology/AzureInfo.pb-c.h>
#include <topology/AzureWebsiteInfo.pb-c.h>
#include <topology/CgIdMetadataEntries.pb-c.h>
#include <topology/CloudFoundryAppInstance.pb-c.h>
#include <topology/CloudFoundryInfo.pb-c.h>
#include <topology/ContainerGroupInstance.pb-c.h>
#include <topology/ContainerProperties.pb-c.h>
#include <topology/GoogleComputeEngineInfo.pb-c.h>
#include <topology/HostAzureTag.pb-c.h>
#include <topology/IdMetadataEntry.pb-c.h>
#include <topology/Ipv4Pair.pb-c.h>
#include <topology/OsiDisk.pb-c.h>
#include <topology/PaasInfo.pb-c.h>
#include <topology/ProcessGroupInstance.pb-c.h>
#include <topology/ProcessSpecificAzureWebsiteInfo.pb-c.h>
#include <topology/ProcessSpecificPaasInfo.pb-c.h>

#include <zarudazuzidavazir/pg/PgIdKeys.h>
#include <zarudazuzidavazir/pg/ProcessGroupIdResult.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace osiplatformblockstest {

using namespace std::chrono_literals;
using agent::communication::MessageAllocator;
using agent::module::OsiBuildInput;
using agent::module::OsiInfoModule;
using osimessagetest::Decoded;
using osimessagetest::setItem;
using osimessagetest::text;
using testing::ElementsAre;
using testserver::platform::PlatformStandIn;
using virtualization::cloud::CLOUD_DATA;
using virtualization::cloud::CLOUD_TYPE;
namespace fs = std::filesystem;

// The static initialiser registers the guard before the tests run. GoogleTest takes ownership of
// the environment and deletes it, so the plain new needs no matching delete here. Nothing reads
// the variable, hence maybe_unused; it only gives the registration a place to happen.
[[maybe_unused]] testing::Environment* const loopbackGuard =
    testing::AddGlobalTestEnvironment(new testsupport::LoopbackGuardEnvironment);

// Keeps the order and the length of the list, so a null element shows up as "<absent>" in its
// place instead of being dropped. With count 0 the list pointer is not touched.
std::vector<std::string> texts(Protocols__Dispatching__String** list, std::size_t count)
{
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(text(list[i]));
    }
    return out;
}

/// The address an Ip record holds, as text; "<absent>" without one.
std::string ip(const Protocols__Messages__Ip* record)
{
    if (record == nullptr) {
        return "<absent>";
    }
    basics::net::IpAddress::Raw raw;
    std::memcpy(raw.bytes.data(), record->value.data, std::min<std::size_t>(record->value.len, 16));
    raw.length = static_cast<int>(record->value.len);
    return basics::net::IpAddress::fromRaw(raw).toString();
}

// Reference ids, written out here rather than taken from the code under test.
std::uint64_t murmur(const std::string& s)
{
    // The seed is part of the expected value: with another one every id compared through this
    // function would differ. The Azure, Google, region and Cloud Foundry space ids are checked
    // against it.
    return basics::hash::murmurHash64A(s.data(), s.size(), 0xE17A1465);
}
std::uint64_t md5Fold(const std::string& s)
{
    // The first argument is 0 here, so the id depends on the text alone. The disk ids in DisksTest
    // come from the same function but pass agent.osiId there, which ties them to one host.
    return agent::metrics::deriveEntityId(0, s);
}
std::uint64_t stringHash(const std::string& s)
{
    // Takes 1209, the same number the fixture gives agent.ccsid. If the two drift apart, the ids
    // the builder hashes may no longer match these reference values.
    return util::HashableString::hashBytes(s.data(), s.size(), 1209);
}

/// The OS reader of the disk tests: the fixture's mount table through the real reader, with
/// the sizes, serials and physical disk numbers the test chooses (the reader finds no physical
/// disk numbers on Linux, and no fixture can make statvfs report an empty file system).
class FixtureInfo final : public osapi::Info {
public:
    // Paths as they are passed to systemDiskSpace, that is, mount points and not devices. The real
    // reading still takes place for them; just the total is replaced.
    std::set<std::string> emptyMountPoints;
    // Keyed by mount point. A mount that is not listed keeps whatever number the real reader gave
    // it.
    std::map<std::string, int> physicalDiskNumbers;
    // Keyed by device path, such as /dev/sdc. This map is the whole device list the builder gets
    // to see, so a device left out of it has no serial.
    std::map<std::string, std::string> serialsByDevice;

    // The real reader runs first, so the directory must exist, and its result is handed back
    // unchanged. Setting the total to 0 afterwards imitates an empty file system without hiding a
    // failed reading.
    util::Result systemDiskSpace(const std::string& path,
                                 osapi::info::Disk::Space& out) const override
    {
        util::Result result = Info::systemDiskSpace(path, out);
        if (emptyMountPoints.contains(path)) {
            out.total = osapi::Bytes(0);
        }
        return result;
    }

    // Does not call the base class, unlike the other two overrides. The list is cleared and filled
    // from serialsByDevice alone, so no device of the machine running the test can bring its
    // serial into the expected values.
    util::Result systemDiskDeviceList(osapi::info::DiskDeviceMap& out) const override
    {
        out.clear();
        for (const auto& [device, serial] : serialsByDevice) {
            osapi::info::DiskDevice entry;
            entry.devicePath = device;
            entry.serial = serial;
            out.emplace(device, entry);
        }
        return {};
    }

    util::Result systemMounts(const osapi::MountsFlags& flags, const osapi::FilterRules& rules,
                              const osapi::MountsSettings& settings,
                              osapi::info::DiskSet& out) const override
    {
        // Stored before the real reading, so the flags are known even when that reading fails.
        seenFlags = flags.bits;
        util::Result result = Info::systemMounts(flags, rules, settings, out);
        // The disks are rebuilt in a second set: each one is copied, given its number and inserted
        // in its final state. Changing an element inside the first set could upset the order the
        // set relies on.
        osapi::info::DiskSet numbered;
        for (osapi::info::Disk disk : out) {
            if (const auto n = physicalDiskNumbers.find(disk.mount.mountPoint);
                n != physicalDiskNumbers.end()) {
                disk.mount.physicalDiskNumber = n->second;
            }
            numbered.insert(disk);
        }
        out = numbered;
        return result;
    }

    // Mutable because systemMounts is const. The -1 stands until the first call, so a test
    // comparing it with a real flag value also proves that the mounts were asked for.
    mutable int seenFlags = -1;
};

// Binds the shared message fixture to FixtureInfo. The inherited info pointer therefore has the
// concrete type, and a test can set its maps directly while the agent double reads through the
// same object. GoogleTest makes a new fixture for each test, so flags, items and files do not
// carry over.
class OsiPlatformBlocksTest : public osimessagetest::OsiMessageFixture<FixtureInfo> {
protected:
    OsiPlatformBlocksTest()
    {
        std::strcpy(result.groupName, "group");
        std::strcpy(result.nodeName, "node");
        // Comes after the two names are in result, because the process block is taken from result
        // at this point. Tests that add group items later call readProcessBlock again before they
        // build.
        readProcessBlock();
        // No mount table: the disk list stays empty unless a test writes one.
        fs::create_directories(proc);
        // With the three roots inside the temporary tree the real reader finds the fixture's files
        // in place of the machine's own mount table and sysfs. The strings end in a slash, since
        // file names are appended to them directly.
        info->setProcRoot(proc);
        info->setSysRoot(sys);
        info->setEtcRoot(etc);
    }

    // Registers the property with the opposite value first and then sets the wanted one, so the
    // result can only come from the set. For example, setFlag(name, true) registers false and then
    // stores true. The flag stays in force for the remaining builds of the same test.
    void setFlag(const char* name, bool value)
    {
        runtime->registerBoolean(name, !value);
        runtime->setBoolean(name, value, util::RuntimeConfig::PRIORITY_DEFAULT, false);
    }

    // Must stay declared before proc, sys and etc: members are initialised in the order of
    // declaration, and those three call tree.root().
    platformtest::FixtureTree tree;
    std::string proc = tree.root() + "proc/";
    std::string sys = tree.root() + "sys/";
    std::string etc = tree.root() + "etc/";
};

// ---- Cloud blocks from the detectors ------------------------------------------------------------

constexpr const char* AZURE_COMPUTE =
    R"({"vmId":"0f1e2d3c-aaaa-bbbb-cccc-112233445566","name":"vm-1","location":"westeurope",)"
    R"("resourceId":"/subscriptions/S/resourceGroups/RG/providers/x/vm-1",)"
    R"("resourceGroupName":"RG","tags":"team:core","azEnvironment":"AzurePublicCloud",)"
    R"("vmScaleSetName":"","vmSize":"Standard_D2s_v3","zone":"2",)"
    R"("tagsList":[{"name":"team","value":"core"},{"name":"empty","value":""}],)"
    R"("storageProfile":{"osDisk":{"managedDisk":{"id":"OSDISK"}},)"
    R"("dataDisks":[{"lun":"1","name":"d1","managedDisk":{"id":"D1"}}]}})";
// One interface with two address pairs. The public address of the second does not parse, which
// lets the test see a pair that carries its local half alone.
constexpr const char* AZURE_NETWORK =
    R"({"interface":[{"macAddress":"000D3A","ipv4":{"ipAddress":[)"
    R"({"privateIpAddress":"10.0.0.4","publicIpAddress":"52.1.2.3"},)"
    R"({"privateIpAddress":"10.0.0.5","publicIpAddress":"not-an-ip"}]},"ipv6":{"ipAddress":[]}}]})";

/// Cloud detection as the module runs it, against a stand-in serving one cloud.
class CloudBlocksTest : public OsiPlatformBlocksTest {
protected:
    CLOUD_DATA detect()
    {
        const platformtest::EndpointsScope endpoints(tree, standIn.base(), standIn.base());
        std::atomic_bool abort{false};
        virtualization::AccessToken token;
        return virtualization::cloud::get_cloud_data(abort, nullptr, nullptr, &token, 3000ms);
    }
    // Only the address of the record goes into the input, so the record has to live until build
    // returns. Agent, host and process are left out here because build fills them in itself.
    Decoded buildWith(const CLOUD_DATA& cloud)
    {
        OsiBuildInput input;
        input.cloud = &cloud;
        return build(input);
    }

    PlatformStandIn standIn;
};

// One detection feeds three builds: with the default ids, with the property set, and with a record
// marked incomplete. The property is still set in the third build, which does not matter there
// because no block with ids is sent.
TEST_F(CloudBlocksTest, Ec2BlockFromTheDetectorWithMd5OrStringHashIds)
{
    testserver::platform::Ec2MetadataService service;
    service.items = testserver::platform::completeEc2Instance();
    service.items["/latest/dynamic/instance-identity/document"] =
        R"({"accountId":"123456789012","region":"eu-central-1"})";
    service.items["/latest/dynamic/instance-identity/pkcs7"] = "MIAGCSqGSIb3DQEHAqCAMIACAQExDzAN";
    testserver::platform::serveEc2Metadata(standIn, service);
    const CLOUD_DATA cloud = detect();
    ASSERT_EQ(cloud.type, CLOUD_TYPE::EC2);
    // Stops the test early if the record is not complete. Such a record yields no AWS block, as
    // the last part of this test shows, and the later checks would then fail without pointing at
    // the detection.
    ASSERT_TRUE(cloud.ec2Metadata.has_value() && cloud.ec2Metadata->complete);

    Decoded m = buildWith(cloud);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(m->has_cloudtype);
    EXPECT_EQ(m->cloudtype, PROTOCOLS__GLOBAL__CLOUD__TYPE__CLOUD_TYPE_EC2);
    EXPECT_EQ(m->gceinfo, nullptr);
    EXPECT_EQ(m->azureinfo, nullptr);
    const Topology__AWSInfo* aws = m->awsinfo;
    ASSERT_NE(aws, nullptr);
    EXPECT_EQ(aws->instanceid, md5Fold("i-0123456789abcdef0"));
    EXPECT_EQ(text(aws->instanceidstring), "i-0123456789abcdef0");
    EXPECT_TRUE(aws->has_availabilityzoneid);
    EXPECT_EQ(aws->availabilityzoneid, md5Fold("eu-central-1a"));
    EXPECT_EQ(text(aws->availabilityzonestring), "eu-central-1a");
    EXPECT_EQ(text(aws->region), "eu-central-1");
    EXPECT_THAT(texts(aws->securitygroups, aws->n_securitygroups), ElementsAre("web", "ssh"));
    EXPECT_EQ(text(aws->instancetype), "m5.large");
    EXPECT_EQ(text(aws->amiid), "ami-0abc");
    EXPECT_EQ(ip(aws->publicipv4), "203.0.113.7");
    EXPECT_EQ(ip(aws->localipv4), "10.0.0.7");
    EXPECT_EQ(text(aws->publichostname), "ec2-203-0-113-7.compute.example");
    EXPECT_EQ(text(aws->localhostname), "ip-10-0-0-7.eu-central-1.compute.internal");
    EXPECT_EQ(text(aws->instancearn),
              "arn:aws:ec2:eu-central-1:123456789012:instance/i-0123456789abcdef0");
    // The mapping (ami → /dev/xvda, ephemeral0 → sdb): an EBS volume and an instance store.
    ASSERT_EQ(aws->n_diskinfo, 2u);
    // Disk ids use the string hash even while the instance id above uses the MD5 form. The device
    // name is hashed as the mapping spells it, so /dev/xvda keeps its prefix and sdb has none.
    EXPECT_EQ(aws->diskinfo[0]->diskid, stringHash("/dev/xvda"));
    EXPECT_EQ(aws->diskinfo[0]->awsdisktype, PROTOCOLS__GLOBAL__AWS__DISK__TYPE__AWS_DISK_TYPE_EBS);
    EXPECT_EQ(aws->diskinfo[1]->diskid, stringHash("sdb"));
    EXPECT_EQ(aws->diskinfo[1]->awsdisktype,
              PROTOCOLS__GLOBAL__AWS__DISK__TYPE__AWS_DISK_TYPE_INSTANCE);
    ASSERT_EQ(aws->n_tags, 2u);
    EXPECT_EQ(text(aws->tags[0]->key) + "=" + text(aws->tags[0]->value), "Name=web-1");
    EXPECT_EQ(text(aws->tags[1]->key) + "=" + text(aws->tags[1]->value), "team=core");

    // The property switches both ids to the string hash.
    setFlag("debugDisableMD5HashInAwsInfoNative", true);
    // The pointer aws belongs to the message that m held until now. After this assignment the
    // checks go through m->awsinfo again.
    m = buildWith(cloud);
    ASSERT_NE(m->awsinfo, nullptr);
    EXPECT_EQ(m->awsinfo->instanceid, stringHash("i-0123456789abcdef0"));
    EXPECT_EQ(m->awsinfo->availabilityzoneid, stringHash("eu-central-1a"));
    // Confirms that the two hashes differ for this text. If they were equal, the checks above
    // would pass without the property having any effect.
    EXPECT_NE(m->awsinfo->instanceid, md5Fold("i-0123456789abcdef0"));

    // An incomplete record names the cloud but sends no block.
    CLOUD_DATA incomplete = cloud;
    // Changes a copy in which every other field is still filled. The flag alone is therefore what
    // keeps the block back.
    incomplete.ec2Metadata->complete = false;
    m = buildWith(incomplete);
    EXPECT_EQ(m->cloudtype, PROTOCOLS__GLOBAL__CLOUD__TYPE__CLOUD_TYPE_EC2);
    EXPECT_EQ(m->awsinfo, nullptr);
}

// Checks first a full record from the detector and then one with metadata present but empty.
// Between them they show which fields are dropped when empty and which must be sent anyway.
TEST_F(CloudBlocksTest, AzureBlockFromTheDetectorSendsOnlyWhatIsThere)
{
    testserver::platform::serveAzure(standIn, PlatformStandIn::json(AZURE_COMPUTE),
                                     PlatformStandIn::json(AZURE_NETWORK));
    const CLOUD_DATA cloud = detect();
    ASSERT_EQ(cloud.type, CLOUD_TYPE::AZURE);

    Decoded m = buildWith(cloud);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->cloudtype, PROTOCOLS__GLOBAL__CLOUD__TYPE__CLOUD_TYPE_Azure);
    EXPECT_EQ(m->awsinfo, nullptr);
    const Topology__AzureInfo* a = m->azureinfo;
    ASSERT_NE(a, nullptr);
    // Azure ids are Murmur hashes of the text, unlike the EC2 ids, and no property is involved.
    // The region id further down is made the same way from the region name.
    EXPECT_EQ(a->instanceid, murmur("0f1e2d3c-aaaa-bbbb-cccc-112233445566"));
    EXPECT_EQ(text(a->instanceidstring), "0f1e2d3c-aaaa-bbbb-cccc-112233445566");
    EXPECT_EQ(text(a->regionname), "westeurope");
    EXPECT_TRUE(a->has_regionentityid);
    EXPECT_EQ(static_cast<std::uint64_t>(a->regionentityid), murmur("westeurope"));
    // The detector lower-cases the resource id.
    EXPECT_EQ(text(a->resourceid), "/subscriptions/s/resourcegroups/rg/providers/x/vm-1");
    EXPECT_EQ(text(a->resourcegroupname), "RG");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // The generated header marks this field as deprecated, but it is still sent. The warning is
    // switched off around this one read so that other uses of deprecated fields stay visible.
    EXPECT_EQ(text(a->tags), "team:core");
#pragma GCC diagnostic pop
    EXPECT_EQ(text(a->azenvironment), "AzurePublicCloud");
    // The metadata holds an empty string for the scale set. It is sent as an absent field and not
    // as an empty text, so the check is for null.
    EXPECT_EQ(a->vmscalesetname, nullptr);
    EXPECT_EQ(text(a->vmsize), "Standard_D2s_v3");
    EXPECT_EQ(text(a->zone), "2");
    ASSERT_EQ(a->n_tagslist, 2u);
    EXPECT_EQ(text(a->tagslist[0]->key) + "=" + text(a->tagslist[0]->value), "team=core");
    // A tag whose value is empty keeps its place and its key in the list; only the value is left
    // out.
    EXPECT_EQ(text(a->tagslist[1]->key), "empty");
    EXPECT_EQ(a->tagslist[1]->value, nullptr);
    // One pair per address pair; an unparsable address is left out of its pair.
    ASSERT_EQ(a->n_ipv4s, 2u);
    EXPECT_EQ(ip(a->ipv4s[0]->localipv4) + " " + ip(a->ipv4s[0]->publicipv4), "10.0.0.4 52.1.2.3");
    EXPECT_EQ(ip(a->ipv4s[1]->localipv4) + " " + ip(a->ipv4s[1]->publicipv4), "10.0.0.5 <absent>");

    // Without a VM id the required id goes as 0 and its text not at all.
    CLOUD_DATA bare;
    bare.type = CLOUD_TYPE::AZURE;
    // The metadata must exist for a block to be sent at all. With the type alone the message would
    // name Azure and carry no azureinfo, as the mapping test further down checks.
    bare.azureMetadata.emplace();
    m = buildWith(bare);
    ASSERT_NE(m->azureinfo, nullptr);
    EXPECT_EQ(m->azureinfo->instanceid, 0u);
    EXPECT_EQ(m->azureinfo->instanceidstring, nullptr);
    EXPECT_EQ(m->azureinfo->regionname, nullptr);
    EXPECT_FALSE(m->azureinfo->has_regionentityid);
}

// One detected record is built twice, with and without the forwarded addresses, and an empty
// record follows. The property acts while the message is built, so the detection need not be
// repeated.
TEST_F(CloudBlocksTest, GoogleBlockFromTheDetectorWithOrWithoutForwardedIps)
{
    using testserver::platform::gceText;
    testserver::platform::serveGce(
        standIn,
        {
            {"instance/id", gceText("4520031799277581759")},
            {"instance/zone", gceText("projects/123/zones/europe-west1-b")},
            {"project/project-id", gceText("shop")},
            {"project/numeric-project-id", gceText("123")},
            {"instance/hostname", gceText("vm-1.c.shop.internal")},
            {"instance/tags", PlatformStandIn::json("[]")},
            {"instance/machine-type", gceText("projects/123/machineTypes/e2-small")},
            {"instance/name", gceText("vm-1")},
            {"instance/attributes/", gceText("")},
            {"instance/network-interfaces/", gceText("0/")},
            {"instance/network-interfaces/0/forwarded-ips/", gceText("0")},
            {"instance/network-interfaces/0/forwarded-ips/0", gceText("10.1.2.3")},
            {"instance/network-interfaces/0/access-configs/", gceText("0/")},
            {"instance/network-interfaces/0/access-configs/0/external-ip", gceText("34.1.2.3")},
        });
    const CLOUD_DATA cloud = detect();
    ASSERT_EQ(cloud.type, CLOUD_TYPE::GOOGLE_COMPUTE_ENGINE);

    Decoded m = buildWith(cloud);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->cloudtype, PROTOCOLS__GLOBAL__CLOUD__TYPE__CLOUD_TYPE_GOOGLE_COMPUTE_ENGINE);
    const Topology__GoogleComputeEngineInfo* g = m->gceinfo;
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(text(g->instanceidstring), "4520031799277581759");
    EXPECT_TRUE(g->has_instanceid && g->has_zoneid);
    EXPECT_EQ(static_cast<std::uint64_t>(g->instanceid), murmur("4520031799277581759"));
    // The metadata gives projects/123/zones/europe-west1-b. Only the last segment is sent, and the
    // zone id is the hash of that short form, not of the whole path. The machine type is shortened
    // in the same way to e2-small.
    EXPECT_EQ(text(g->zone), "europe-west1-b");
    EXPECT_EQ(static_cast<std::uint64_t>(g->zoneid), murmur("europe-west1-b"));
    EXPECT_EQ(text(g->machinetype), "e2-small");
    EXPECT_EQ(text(g->instancename), "vm-1");
    EXPECT_EQ(text(g->hostname), "vm-1.c.shop.internal");
    EXPECT_EQ(text(g->projectid), "shop");
    EXPECT_EQ(text(g->numericprojectid), "123");
    // Put together from the project's text id, the short zone and the instance name. The numeric
    // project id 123 plays no part in it.
    EXPECT_EQ(text(g->instanceresourcename),
              "//compute.googleapis.com/projects/shop/zones/europe-west1-b/instances/vm-1");
    ASSERT_EQ(g->n_ipaddresses, 2u);
    // The order matters: the forwarded address comes first and the external one second. With the
    // property set below, the external address moves up to index 0.
    EXPECT_EQ(ip(g->ipaddresses[0]) + " " + ip(g->ipaddresses[1]), "10.1.2.3 34.1.2.3");

    setFlag("debugDisableGceForwardedIpsNative", true);
    m = buildWith(cloud);
    ASSERT_EQ(m->gceinfo->n_ipaddresses, 1u);
    EXPECT_EQ(ip(m->gceinfo->ipaddresses[0]), "34.1.2.3");

    // An empty instance id still sends its text (empty) and the id of the empty text.
    CLOUD_DATA bare;
    bare.type = CLOUD_TYPE::GOOGLE_COMPUTE_ENGINE;
    bare.gceMetadata.emplace();
    m = buildWith(bare);
    // This differs from the Azure block, where a missing id is sent as 0 and its text is left out.
    ASSERT_NE(m->gceinfo, nullptr);
    EXPECT_EQ(text(m->gceinfo->instanceidstring), "");
    EXPECT_EQ(static_cast<std::uint64_t>(m->gceinfo->instanceid), murmur(""));
}

TEST_F(OsiPlatformBlocksTest, CloudAndHypervisorTypesAreMappedAndNothingIsSentForNone)
{
    using virtualization::hypervisor::HYPERVISOR_DATA;
    using virtualization::hypervisor::HYPERVISOR_TYPE;
    // Pairs the detector's number with the number in the message; nullopt means the field is not
    // sent. The two numberings are not the same: 10 goes out as 11 and 11 as 12. A number without
    // a mapping, such as 42, goes out as 0, whereas a detected 0 sends nothing.
    const struct {
        int detected;
        std::optional<int> sent;
    } hypervisors[] = {
        {0, std::nullopt}, {1, 1}, {5, 5}, {6, 6}, {9, 9}, {10, 11}, {11, 12}, {42, 0},
    };
    for (const auto& row : hypervisors) {
        SCOPED_TRACE(row.detected);
        // The cast from int lets the table hold a value with no enumerator, which is how the
        // unmapped case 42 is reached.
        const HYPERVISOR_DATA hypervisor{static_cast<HYPERVISOR_TYPE>(row.detected)};
        OsiBuildInput input;
        input.hypervisor = &hypervisor;
        const Decoded m = build(input);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->has_hypervisortype != 0, row.sent.has_value());
        if (row.sent) {
            EXPECT_EQ(static_cast<int>(m->hypervisortype), *row.sent);
        }
    }

    // Here a plain int is enough for the sent value, since the cloud type is present in every row.
    // A detected 0 and the unmapped 7 both go out as 0, in contrast to the hypervisor table, where
    // 0 sends no field.
    const struct {
        int detected;
        int sent;
    } clouds[] = {{0, 0}, {1, 1}, {3, 3}, {4, 4}, {6, 6}, {7, 0}};
    for (const auto& row : clouds) {
        SCOPED_TRACE(row.detected);
        CLOUD_DATA cloud;
        cloud.type = static_cast<CLOUD_TYPE>(row.detected);
        OsiBuildInput input;
        input.cloud = &cloud;
        const Decoded m = build(input);
        ASSERT_NE(m, nullptr);
        // The type is always sent once the detection is finished, "nothing found" included.
        EXPECT_TRUE(m->has_cloudtype);
        EXPECT_EQ(static_cast<int>(m->cloudtype), row.sent);
        // Each record here has a type but no metadata. The provider blocks depend on the metadata,
        // so none of them appears.
        EXPECT_TRUE(m->awsinfo == nullptr && m->gceinfo == nullptr && m->azureinfo == nullptr);
    }
    // No detection result: no type at all.
    const Decoded m = build();
    // Without arguments, build leaves both input pointers unset. A receiver can thus tell a
    // detection that has not delivered from one that found nothing.
    EXPECT_FALSE(m->has_cloudtype || m->has_hypervisortype);
}

// ---- PaaS blocks -----------------------------------------------------------------------------

/// The PaaS detection of the module, in an environment that holds only the given variables.
class PaasBlocksTest : public OsiPlatformBlocksTest {
protected:
    virtualization::paas::PAAS_VENDOR_DATA
    detect(const std::vector<std::pair<const char*, const char*>>& variables)
    {
        // Lives until the function returns, so the detection at the end runs inside the prepared
        // environment.
        envtest::ScopedVariables env;
        // The clearing has to come before the given variables are set, because names such as
        // WEBSITE_SITE_NAME occur in both lists. A variable set on the machine running the tests,
        // for instance KUBERNETES_SERVICE_HOST inside a cluster, could otherwise decide the
        // vendor. A variable that the detection starts to read belongs in this list too.
        for (const char* name : {"WEBSITE_SITE_NAME",
                                 "WEBSITE_SKU",
                                 "WEBSITE_HOSTNAME",
                                 "REGION_NAME",
                                 "WEBSITE_RESOURCE_GROUP",
                                 "ZQ_WEBSITE_RESOURCE_GROUP",
                                 "WEBSITE_COMPUTE_MODE",
                                 "ZQ_WEBSITE_COMPUTE_MODE",
                                 "VCAP_APPLICATION",
                                 "VCAP_SERVICES",
                                 "GAE_INSTANCE",
                                 "GAE_MEMORY_MB",
                                 "GAE_SERVICE",
                                 "GAE_VERSION",
                                 "GOOGLE_CLOUD_PROJECT",
                                 "AWS_LAMBDA_FUNCTION_NAME",
                                 "AWS_LAMBDA_FUNCTION_MEMORY_SIZE",
                                 "K_SERVICE",
                                 "K_REVISION",
                                 "AWS_EXECUTION_ENV",
                                 "ECS_CONTAINER_METADATA_URI",
                                 "ECS_CONTAINER_METADATA_URI_V4",
                                 "KUBERNETES_SERVICE_HOST",
                                 "KUBERNETES_PORT_443_TCP_PORT"}) {
            env.set(name, nullptr);
        }
        for (const auto& [name, value] : variables) {
            env.set(name, value);
        }
        const platformtest::EndpointsScope endpoints(tree, standIn.base(), standIn.base());
        const std::atomic_bool abort{false};
        platformtest::FakeInfo fakeInfo(1L << 40);
        return virtualization::paas::get_paas_vendor_data(
            abort, 500ms, nullptr, fakeInfo, nullptr, nullptr,
            PROTOCOLS__GLOBAL__CONTAINER__ORCHESTRATION__TYPE__CONTAINER_ORCHESTRATION_TYPE_NONE);
    }
    Decoded buildWith(const virtualization::paas::PAAS_VENDOR_DATA& paas)
    {
        OsiBuildInput input;
        input.paas = &paas;
        return build(input);
    }

    PlatformStandIn standIn;
};

TEST_F(PaasBlocksTest, AppServiceRegionIsLowerCasedWithoutBlanks)
{
    const auto paas = detect({{"WEBSITE_SITE_NAME", "shop"},
                              {"WEBSITE_HOSTNAME", "shop.azurewebsites.net"},
                              {"REGION_NAME", " West\tEurope "},
                              {"WEBSITE_SKU", "Standard"},
                              {"WEBSITE_COMPUTE_MODE", "Dedicated"}});
    ASSERT_EQ(paas.vendor, virtualization::paas::PAAS_VENDOR::AZURE_WEBSITES);

    Decoded m = buildWith(paas);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(m->has_paastype && m->has_paasmemorylimit);
    EXPECT_EQ(m->paastype, PROTOCOLS__GLOBAL__PAAS__VENDOR__TYPE__PAAS_VENDOR_TYPE_AZURE_WEBSITES);
    // App Service grants the host's memory.
    const std::uint64_t memory = virtualization::paas::azure::getMemoryLimitMiB(nullptr);
    // The expected limit is computed at run time because it depends on the machine. It must be
    // above 0, since a record without memory sends no memory field and the comparisons would lose
    // their meaning.
    ASSERT_GT(memory, 0u);
    EXPECT_EQ(m->paasmemorylimit, memory);
    const Topology__PaasInfo* p = m->paasinfo;
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->type, PROTOCOLS__GLOBAL__PAAS__VENDOR__TYPE__PAAS_VENDOR_TYPE_AZURE_WEBSITES);
    EXPECT_EQ(p->memorylimit, memory);
    // The vendor parts are alternatives that share their storage in the C structure, so the case
    // has to be checked before azurewebsiteinfo is read.
    ASSERT_EQ(p->vendor_info_case, TOPOLOGY__PAAS_INFO__VENDOR_INFO_AZURE_WEBSITE_INFO);
    const Topology__AzureWebsiteInfo* w = p->azurewebsiteinfo;
    // Traced: " West\tEurope " loses the outer blanks and the tab inside, then becomes westeurope.
    // The id below is the hash of this cleaned text, so differently spelled names of one region
    // share an id.
    EXPECT_EQ(text(w->regionnamestring), "westeurope");
    // The region goes without a character set id although the agent has one set.
    EXPECT_EQ(w->regionnamestring->has_ccsid, 0);
    EXPECT_EQ(w->regionnameid, murmur("westeurope"));
    EXPECT_EQ(w->sku, PROTOCOLS__GLOBAL__AZURE__WS__SKU__AZURE_WS_SKU_STANDARD);
    EXPECT_EQ(w->computemode,
              PROTOCOLS__GLOBAL__AZURE__WS__COMPUTE__MODE__AZURE_WS_COMPUTE_MODE_DEDICATED);
    // The App Service data is split over two places. Region, SKU and compute mode describe the
    // site and go into the message's own paasinfo; host name and site name belong to the process
    // and go into its group instance.
    const Topology__ProcessSpecificPaasInfo* own = m->processgroupinstances[0]->paasinfo;
    ASSERT_NE(own, nullptr);
    ASSERT_EQ(own->vendor_info_case, TOPOLOGY__PROCESS_SPECIFIC_PAAS_INFO__VENDOR_INFO_AZURE_INFO);
    EXPECT_EQ(text(own->azureinfo->hostname), "shop.azurewebsites.net");
    EXPECT_EQ(text(own->azureinfo->sitename), "shop");
    EXPECT_EQ(m->n_cfappinstances, 0u);

    // Azure Functions without a region: the web-site case goes without content, which the
    // receiver reads as no web-site information at all.
    const auto functions = detect({{"WEBSITE_SITE_NAME", "fn"}, {"WEBSITE_SKU", "Dynamic"}});
    ASSERT_EQ(functions.vendor, virtualization::paas::PAAS_VENDOR::AZURE_FUNCTIONS);
    m = buildWith(functions);
    ASSERT_NE(m->paasinfo, nullptr);
    EXPECT_EQ(m->paasinfo->type,
              PROTOCOLS__GLOBAL__PAAS__VENDOR__TYPE__PAAS_VENDOR_TYPE_AZURE_FUNCTIONS);
    EXPECT_EQ(m->paasinfo->vendor_info_case, TOPOLOGY__PAAS_INFO__VENDOR_INFO__NOT_SET);
    EXPECT_EQ(text(m->processgroupinstances[0]->paasinfo->azureinfo->sitename), "fn");
    // The host name given to the first detection is gone, because detect clears the variables
    // before it sets new ones.
    EXPECT_EQ(m->processgroupinstances[0]->paasinfo->azureinfo->hostname, nullptr);
}

TEST_F(PaasBlocksTest, VendorAndMemoryDecideWhichBlocksGo)
{
    using virtualization::paas::PAAS_VENDOR;
    // The table spells out two independent conditions. A known vendor brings the type and the
    // block of the process; memory above 0 brings the memory field. The general block goes when
    // either holds, so 512 MiB with an unknown vendor sends paasinfo without a type, and
    // Kubernetes with 0 sends it with a type but no memory field beside it.
    const struct {
        const char* name;
        PAAS_VENDOR vendor;
        std::uint64_t memory;
        bool info, memoryField, type, instanceInfo;
    } rows[] = {
        {"nothing", PAAS_VENDOR::UNKNOWN, 0, false, false, false, false},
        {"memory only", PAAS_VENDOR::UNKNOWN, 512, true, true, false, false},
        {"Kubernetes without memory", PAAS_VENDOR::KUBERNETES, 0, true, false, true, true},
        {"Cloud Run with memory", PAAS_VENDOR::GCR, 256, true, true, true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        virtualization::paas::PAAS_VENDOR_DATA paas;
        paas.vendor = row.vendor;
        paas.memoryLimitMiB = row.memory;
        const Decoded m = buildWith(paas);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->paasinfo != nullptr, row.info);
        EXPECT_EQ(m->has_paasmemorylimit != 0, row.memoryField);
        EXPECT_EQ(m->has_paastype != 0, row.type);
        const Topology__ProcessSpecificPaasInfo* own = m->processgroupinstances[0]->paasinfo;
        EXPECT_EQ(own != nullptr, row.instanceInfo);
        if (m->paasinfo != nullptr) {
            EXPECT_EQ(m->paasinfo->has_type != 0, row.type);
            // Compared in the memory-only row as well, where has_type is false. The value read
            // there is the default, which has the same number as UNKNOWN.
            EXPECT_EQ(static_cast<int>(m->paasinfo->type), static_cast<int>(row.vendor));
            EXPECT_EQ(m->paasinfo->memorylimit, row.memory);
            // The records hold just a vendor and a memory value. With no vendor data behind them,
            // no vendor case is chosen in either block.
            EXPECT_EQ(m->paasinfo->vendor_info_case, TOPOLOGY__PAAS_INFO__VENDOR_INFO__NOT_SET);
        }
        if (own != nullptr) {
            EXPECT_EQ(own->vendor_info_case,
                      TOPOLOGY__PROCESS_SPECIFIC_PAAS_INFO__VENDOR_INFO__NOT_SET);
        }
    }
}

TEST_F(PaasBlocksTest, CloudFoundryInstanceIdLeavesTheInstanceIndexOutByDefault)
{
    // The doubled braces are literal braces for fmt, so the only placeholder is the one after
    // instance_index. With index 3 the text reads "instance_index":3 and the other values stay the
    // same, which makes the index the sole difference between two records.
    const auto vcap = [](int index) {
        return fmt::format(
            R"({{"space_id":"space-1","application_id":"app-1","application_name":"shop",)"
            R"("space_name":"dev","organization_name":"acme","organization_id":"org-1",)"
            R"("instance_index":{},"limits":{{"mem":256}}}})",
            index);
    };
    // Kept in named strings because detect receives raw character pointers, which must stay valid
    // while it sets the variables.
    const std::string index3 = vcap(3);
    const std::string index5 = vcap(5);
    const auto paas3 = detect({{"VCAP_APPLICATION", index3.c_str()}});
    const auto paas5 = detect({{"VCAP_APPLICATION", index5.c_str()}});
    ASSERT_EQ(paas3.vendor, virtualization::paas::PAAS_VENDOR::CLOUD_FOUNDRY);
    ASSERT_TRUE(paas3.cloudFoundry.has_value());
    // The application name comes from the process group's item.
    static char appName[] = "shop-app";
    // setItem stores the pointer and does not copy the text, which is why the array is static. The
    // process block is read again afterwards so that it reflects the new item.
    setItem(result.groupItems, PG_ID_CALC_INPUT_KEY_CLOUD_FOUNDRY_APP_NAME, 0, appName);
    readProcessBlock();

    // Builds a message and returns the instance id and the application id as a pair. A fatal
    // assertion cannot be used in a lambda that returns a value, so it records failures with
    // EXPECT and returns two zeros instead of reading fields that are not there.
    const auto instanceIds = [&](const virtualization::paas::PAAS_VENDOR_DATA& paas) {
        const Decoded m = buildWith(paas);
        EXPECT_EQ(m->n_cfappinstances, 1u);
        EXPECT_NE(m->processgroupinstances[0]->cfinfo, nullptr);
        if (m->n_cfappinstances != 1 || m->processgroupinstances[0]->cfinfo == nullptr) {
            return std::make_pair<std::int64_t, std::int64_t>(0, 0);
        }
        // The process's group instance refers to the entry in the message's list by this id. If
        // they differed, a receiver could not connect the two.
        EXPECT_EQ(m->processgroupinstances[0]->cfinfo->cfappinstanceid,
                  m->cfappinstances[0]->cfappinstanceid);
        return std::make_pair(m->cfappinstances[0]->cfappinstanceid, m->cfappinstances[0]->cfappid);
    };
    const Decoded m = buildWith(paas3);
    ASSERT_EQ(m->n_cfappinstances, 1u);
    const Topology__CloudFoundryAppInstance* app = m->cfappinstances[0];
    EXPECT_EQ(static_cast<std::uint64_t>(app->cfspaceid), murmur("space-1"));
    EXPECT_EQ(text(app->cfverbatimappid), "app-1");
    // The name sent is application_name from the VCAP record. The item's text, shop-app, does not
    // appear in this field.
    EXPECT_EQ(text(app->cfappname), "shop");
    EXPECT_EQ(text(app->cfverbatimspaceid), "space-1");
    EXPECT_EQ(text(app->cfspacename), "dev");
    EXPECT_EQ(text(app->cforganizationname), "acme");
    EXPECT_EQ(text(app->cforganizationid), "org-1");
    EXPECT_EQ(m->paastype, PROTOCOLS__GLOBAL__PAAS__VENDOR__TYPE__PAAS_VENDOR_TYPE_CLOUD_FOUNDRY);
    EXPECT_EQ(m->paasmemorylimit, 256u);

    // Instances 3 and 5 share their ids; with the option they differ.
    EXPECT_EQ(instanceIds(paas3), instanceIds(paas5));
    setFlag("optionIncludeInstanceIndexForCloudFoundryIdCalcNative", true);
    const auto with3 = instanceIds(paas3);
    const auto with5 = instanceIds(paas5);
    EXPECT_NE(with3.first, with5.first);
    // The option changes the instance id only; the application is still the same one.
    EXPECT_EQ(with3.second, with5.second);

    // A record without the space id cannot be identified: logged, neither field sent, the
    // rest of the message goes.
    auto broken = paas3;
    // Removes one value from a copy of a record that was accepted before, so the result can only
    // be due to the space id.
    broken.cloudFoundry->verbatimSpaceId.reset();
    const Decoded without = buildWith(broken);
    ASSERT_NE(without, nullptr);
    EXPECT_EQ(without->n_cfappinstances, 0u);
    EXPECT_EQ(without->processgroupinstances[0]->cfinfo, nullptr);
    const auto warnings = log.lines();
    // Expects exactly one matching line over the whole test. The log has been recording since the
    // fixture was made, so this also shows that the earlier builds with full records did not warn,
    // and that one broken record is reported once although two fields depend on it.
    EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                            [](const auto& line) {
                                return line.level == util::Log::LEVEL_WARNING &&
                                       line.text.find("cf::makeIds verbatimSpaceId is required") !=
                                           std::string::npos;
                            }),
              1);
    EXPECT_TRUE(without->has_paastype);
}

// ---- Container group instance --------------------------------------------------------------

class ContainerGroupTest : public OsiPlatformBlocksTest {
protected:
    ContainerGroupTest()
    {
        // Four different numbers, so that an id copied into the wrong field shows up in the
        // comparisons below.
        result.cgId = 0x1111;
        result.cgiId = 0x2222;
        result.groupInstanceId = 0x3333;
        result.containerVarnholdexId = 0x4444;
        std::strcpy(result.cgName, "cg name");
        std::strcpy(result.cgiName, "cgi name");
        setItem(result.cgItems, PG_ID_CALC_INPUT_KEY_CONTAINER_IMAGE_NAME, 0, "image");
        // The last argument marks the item as ignored. The test further down finds such an entry
        // under othermetadata and not among the group's identity entries.
        setItem(result.cgItems, PG_ID_CALC_INPUT_KEY_CONTAINER_IMAGE_VERSION, 0, "1.2", true);
        setItem(result.cgiItems, PG_ID_CALC_INPUT_KEY_KUBERNETES_FULLPODNAME, 0, "pod-1");
        // The process's own pod name makes the orchestration Kubernetes.
        setItem(result.nodeItems, PG_ID_CALC_INPUT_KEY_KUBERNETES_FULLPODNAME, 0, "pod-1");
        // Runs after every field and item above is set, in place of the block the base constructor
        // read from a nearly empty result.
        readProcessBlock();
    }
    Decoded buildWith(const std::string& containerId, std::int32_t containerType,
                      bool withIdMetadata = false)
    {
        OsiBuildInput input;
        // The type is passed as the detector's raw number, so a test can also give numbers that
        // have no mapping. The id metadata is off unless asked for.
        input.container = {containerId, containerType};
        input.withIdMetadata = withIdMetadata;
        return build(input);
    }
};

// Three builds: everything on, then enrichment and gate both off, then no instance entries. Only
// the first is expected to carry both the container id and the identity entries.
TEST_F(ContainerGroupTest, TheInstanceCarriesTheResultsContainerPartAndIdsOnlyWithTheGate)
{
    Decoded m = buildWith("c0ffee", 1, true);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->n_containergroupinstances, 1u);
    const Topology__ContainerGroupInstance* c = m->containergroupinstances[0];
    EXPECT_EQ(c->cgid, 0x1111);
    EXPECT_EQ(c->cgiid, 0x2222);
    EXPECT_EQ(text(c->cgname), "cg name");
    EXPECT_EQ(text(c->cginame), "cgi name");
    EXPECT_THAT(std::vector<std::int64_t>(c->pgiids, c->pgiids + c->n_pgiids), ElementsAre(0x3333));
    EXPECT_TRUE(c->has_varnholdexcontainerid);
    EXPECT_EQ(c->varnholdexcontainerid, 0x4444);
    EXPECT_TRUE(c->has_containerorchestrationtype);
    EXPECT_EQ(
        c->containerorchestrationtype,
        PROTOCOLS__GLOBAL__CONTAINER__ORCHESTRATION__TYPE__CONTAINER_ORCHESTRATION_TYPE_KUBERNETES);
    ASSERT_NE(c->idmetadata, nullptr);
    const auto keys = osimessagetest::idEntries;
    const auto k = osimessagetest::idEntry;
    const Topology__CgIdMetadataEntries* e = c->idmetadata;
    // The three lists sort the entries by role: image name from cgItems, pod name from cgiItems,
    // and the ignored image version apart from both. The pod name in nodeItems does not add a
    // second entry here; it serves the orchestration type checked above.
    EXPECT_THAT(keys(e->groupidmetadataentry, e->n_groupidmetadataentry),
                ElementsAre(k(PG_ID_CALC_INPUT_KEY_CONTAINER_IMAGE_NAME, "image")));
    EXPECT_THAT(keys(e->instanceexclusiveidmetadataentry, e->n_instanceexclusiveidmetadataentry),
                ElementsAre(k(PG_ID_CALC_INPUT_KEY_KUBERNETES_FULLPODNAME, "pod-1")));
    EXPECT_THAT(keys(e->othermetadata, e->n_othermetadata),
                ElementsAre(k(PG_ID_CALC_INPUT_KEY_CONTAINER_IMAGE_VERSION, "1.2")));

    // Outside the hourly gate no ids; with enrichment off no container id.
    setFlag("debugDisableVarnholdexEnrichmentNative", true);
    m = buildWith("c0ffee", 1, false);
    ASSERT_EQ(m->n_containergroupinstances, 1u);
    EXPECT_EQ(m->containergroupinstances[0]->idmetadata, nullptr);
    EXPECT_FALSE(m->containergroupinstances[0]->has_varnholdexcontainerid);

    // Group entries without instance entries: no container group instance at all.
    result.cgiItems.count = 0;
    // The count is changed in result without another readProcessBlock, and the build still sees
    // it, so the process block refers to this list in result and does not hold its own copy. For
    // the same reason result has to outlive the builds.
    m = buildWith("c0ffee", 1, true);
    EXPECT_EQ(m->n_containergroupinstances, 0u);
}

TEST_F(ContainerGroupTest, ContainerPropertiesByTypeAndOnlyWithAnId)
{
    // The detector and the protocol number the types differently: 3 goes out as 4, 4 as 2 and 5 as
    // 3. Types 0, 2 and 9 have no protocol number, so the field stays out and just the text
    // "unknown" is sent.
    const struct {
        std::int32_t type;
        std::optional<int> protocolType;
        const char* typeText;
    } rows[] = {
        {1, 1, "docker"},
        {2, std::nullopt, "unknown"},
        {3, 4, "cri-o"},
        {4, 2, "garden"},
        {5, 3, "boshbpm"},
        {6, 5, "containerd"},
        {7, 6, "winc"},
        {8, 7, "podman"},
        {0, std::nullopt, "unknown"},
        {9, std::nullopt, "unknown"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.type);
        const Decoded m = buildWith("c0ffee", row.type);
        ASSERT_EQ(m->n_containergroupinstances, 1u);
        const Topology__ContainerGroupInstance* c = m->containergroupinstances[0];
        ASSERT_EQ(c->n_percontainerproperties, 1u);
        const Topology__ContainerProperties* p = c->percontainerproperties[0];
        EXPECT_EQ(text(p->physicalcontainerid), "c0ffee");
        EXPECT_EQ(p->has_containerizationtype != 0, row.protocolType.has_value());
        // When the field is absent, the unpacked structure holds its default, hence the 0. The
        // presence check above is what tells this from a real value.
        EXPECT_EQ(static_cast<int>(p->containerizationtype), row.protocolType.value_or(0));
        EXPECT_EQ(text(p->containerizationtypestring), row.typeText);
    }
    const Decoded m = buildWith("", 1);
    ASSERT_EQ(m->n_containergroupinstances, 1u);
    // Without an id there is nothing to describe the container by, so the property list is empty,
    // but the container group instance itself is still sent.
    EXPECT_EQ(m->containergroupinstances[0]->n_percontainerproperties, 0u);
}

// ---- Disks -----------------------------------------------------------------------------------

/// A mount table of fixture directories, the Azure device links below the platform file root
/// and the SCSI addresses of the devices in the fixture's sysfs.
class DisksTest : public OsiPlatformBlocksTest {
protected:
    DisksTest()
    {
        // The directories are really created, because the sizes are read from them by the real
        // reader. The canonical path is used since the tests compare mount points as text, and a
        // symbolic link in the temporary path would give two spellings of one place.
        const auto mountDir = [&](const std::string& name) {
            fs::create_directories(tree.root() + "mnt/" + name);
            return fs::canonical(tree.root() + "mnt/" + name).string();
        };
        osMount = mountDir("os");
        dataMount = mountDir("data");
        const std::string nested = mountDir("data/nested");
        lunMount = mountDir("lun");
        plainMount = mountDir("plain");
        ownMount = mountDir("own");
        emptyMount = mountDir("empty");
        // Eight rows lead to five disks. The proc row is no disk, emptyMount is dropped for its
        // total of 0, and sdc is mounted twice but counts once. Its nested mount is listed first
        // and yet the tests expect dataMount, so being first in the table does not decide which
        // mount stands for the device.
        tree.write("/proc/mounts", "/dev/sda1 " + osMount + " ext4 rw 0 0\n" +        //
                                       "/dev/sdc " + nested + " xfs rw 0 0\n" +       // same device
                                       "/dev/sdc " + dataMount + " xfs rw 0 0\n" +    //
                                       "/dev/sdd " + lunMount + " ext4 rw 0 0\n" +    //
                                       "/dev/sde " + plainMount + " ext4 rw 0 0\n" +  //
                                       "/dev/sdg " + ownMount + " ext4 rw 0 0\n" +    //
                                       "/dev/sdf " + emptyMount + " ext4 rw 0 0\n" +  // size 0
                                       "proc " + tree.root() + "proc proc rw 0 0\n"); // not a disk
        info->emptyMountPoints = {emptyMount};
        // sde is left out on purpose of the list, so plainMount is the disk without a serial,
        // shown as "-" in the expected maps.
        info->serialsByDevice = {{"/dev/sda1", "OS-SERIAL"},
                                 {"/dev/sdc", "SER-C"},
                                 {"/dev/sdd", "SER-D"},
                                 {"/dev/sdg", "OWN-G"}};
        // sdc sits at LUN 2 by its SCSI address, sdd at LUN 2 as well.
        scsiDevice("sdc", "1:0:0:2");
        // The last number of the address 1:0:0:2 is the LUN. Giving both devices the same one
        // makes the two ways of matching distinguishable: sdc also has a by-lun link that says 1,
        // while sdd has nothing but this address.
        scsiDevice("sdd", "1:0:0:2");
        // The device files are empty. They exist so that the links below end at a real file in the
        // tree.
        for (const char* device : {"sda", "sdc", "sdd"}) {
            tree.write(std::string("/dev/") + device, "");
        }
        // The target is relative to the link's directory: from /dev/disk/azure two steps up lead
        // to /dev, so the link names sda. The by-lun link sits two levels deeper and needs four
        // steps. Relative targets keep both inside the fixture tree.
        link("/dev/disk/azure/os", "../../sda");
        link("/dev/disk/azure/data/by-lun/1", "../../../../sdc");

        azure.type = CLOUD_TYPE::AZURE;
        azure.azureMetadata.emplace();
        azure.azureMetadata->osDiskId = "OSDISK";
        // With these disks, LUN 1 means D1 and LUN 2 means D2. The id found for sdc thus reveals
        // which way it was matched: D1 by the link, D2 by the SCSI address.
        azure.azureMetadata->dataDisks = {{1, "d1", "D1"}, {2, "d2", "D2"}};
    }

    void link(const std::string& at, const std::string& target)
    {
        // The leading slash is cut off because joining a path with an absolute one drops the left
        // side, and the link would be created outside the tree.
        const fs::path path = fs::path(tree.root()) / at.substr(1);
        fs::create_directories(path.parent_path());
        fs::create_symlink(target, path);
    }
    void scsiDevice(const std::string& name, const std::string& address)
    {
        // Follows the layout of sysfs: the device directory has the SCSI address in its path, and
        // class/block holds a link to it. For sdc the link leads to
        // devices/host1/target1:0:0/1:0:0:2/block/sdc, from which the LUN can be read.
        const std::string device = "devices/host1/target1:0:0/" + address + "/block/" + name;
        fs::create_directories(sys + device);
        fs::create_directories(sys + "class/block");
        fs::create_symlink("../../" + device, sys + "class/block/" + name);
    }

    /// The disks of one message by name: the serial sent ("-" for none) and the checks every
    /// entry must pass.
    std::map<std::string, std::string> disks(const Decoded& m, bool varnholdex = true)
    {
        std::map<std::string, std::string> out;
        for (std::size_t i = 0; i < m->n_diskusage; ++i) {
            const Topology__OsiDisk* d = m->diskusage[i];
            const std::string name = text(d->name);
            EXPECT_EQ(d->diskid, agent::diskIdOfMountPoint(agent.osiId, name));
            // The id is checked against the agent's helper and against the general function with
            // the host's id as parent. It depends on the mount point, so a changed serial or
            // device name leaves it as it is.
            EXPECT_EQ(d->diskid, agent::metrics::deriveEntityId(agent.osiId, name));
            EXPECT_EQ(d->has_varnholdexdiskid != 0, varnholdex) << name;
            if (varnholdex) {
                EXPECT_EQ(d->varnholdexdiskid, d->diskid);
            }
            // An entry of size 0 has to be dropped by the builder. This check and the exact maps
            // in the tests both cover that.
            EXPECT_TRUE(d->has_total && d->total > 0) << name;
            EXPECT_EQ(text(d->verbatimfilesystemtype), name == dataMount ? "xfs" : "ext4");
            EXPECT_EQ(d->n_mountpoints + d->n_compositedevices, 0u);
            out[name] = d->serialid == nullptr ? "-" : text(d->serialid);
        }
        return out;
    }
    Decoded buildFor(const CLOUD_DATA* cloud, const util::DebugLog* debugLog = nullptr)
    {
        // The disks take their cloud record from the agent, not from input.cloud, which stays
        // unset here. The record is copied, so the caller's stays unchanged, and passing null
        // removes the record of an earlier build.
        agent.cloudData = cloud != nullptr ? std::make_shared<CLOUD_DATA>(*cloud) : nullptr;
        OsiBuildInput input;
        input.debugLog = debugLog;
        return build(input);
    }

    std::string osMount, dataMount, lunMount, plainMount, ownMount, emptyMount;
    CLOUD_DATA azure;
};

TEST_F(DisksTest, WithoutCloudOneEntryPerDeviceWithSizeAndTheReadSerial)
{
    const Decoded m = buildFor(nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(info->seenFlags, 3);
    // The whole map is compared, so an extra entry fails the test too: neither the nested mount of
    // sdc nor the empty file system may appear.
    EXPECT_EQ(disks(m), (std::map<std::string, std::string>{{osMount, "OS-SERIAL"},
                                                            {dataMount, "SER-C"},
                                                            {lunMount, "SER-D"},
                                                            {plainMount, "-"},
                                                            {ownMount, "OWN-G"}}));

    // Enrichment off: the same disks without the enrichment id.
    setFlag("debugDisableVarnholdexEnrichmentNative", true);
    const Decoded plain = buildFor(nullptr);
    EXPECT_EQ(disks(plain, false).size(), 5u);
}

TEST_F(DisksTest, OnAzureTheManagedDiskIdByDeviceBeforeLun)
{
    // Has to stay in scope for both builds of this test, because the Azure device links are looked
    // up below the platform file root that it sets to the fixture tree.
    const platformtest::EndpointsScope endpoints(tree);
    platformtest::KeptDebugLog debug;
    const Decoded m = buildFor(&azure, &debug.log);
    ASSERT_NE(m, nullptr);
    // Each mount stands for one case. sda1 is a partition of the linked sda and gets OSDISK; sdg
    // has neither a link nor a SCSI address and keeps the serial that was read; sde has nothing at
    // all.
    EXPECT_EQ(disks(m), (std::map<std::string, std::string>{
                            // The OS disk link names sda; the mount is on its partition.
                            {osMount, "OSDISK"},
                            // By its by-lun link, although its SCSI address says LUN 2.
                            {dataMount, "D1"},
                            // No link for sdd: by its LUN.
                            {lunMount, "D2"},
                            {plainMount, "-"},
                            {ownMount, "OWN-G"}}));
    EXPECT_TRUE(debug.has(fmt::format("OsiInfoModule::addDisks Azure match mountPoint='{}' "
                                      "deviceName='sdc' originalSerialId='SER-C' -> "
                                      "azureResourceId='D1'",
                                      dataMount)))
        << debug.all();
    EXPECT_TRUE(debug.has(fmt::format("OsiInfoModule::addDisks Azure match mountPoint='{}' "
                                      "scsiLun='2' originalSerialId='SER-D' -> "
                                      "azureResourceId='D2'",
                                      lunMount)))
        << debug.all();
    EXPECT_TRUE(debug.has("OsiInfoModule::addDisks hasGcpDiskMapping=false gcpDiskCount=0 "
                          "cloudDataPresent=true gceMetadataPresent=false"))
        << debug.all();

    // A debug log whose switch is off writes none of these lines.
    logtest::RecordingLog quiet(util::Log::LEVEL_FINEST);
    const util::DebugLog off = util::makeDebugLog(&quiet);
    // Building must succeed with the log switched off as well. The recorder beneath accepts the
    // finest level, so the empty result is due to the switch and not to a level filter.
    ASSERT_NE(buildFor(&azure, &off), nullptr);
    EXPECT_TRUE(quiet.containing("OsiInfoModule::addDisks").empty());
}

TEST_F(DisksTest, OnGoogleTheDeviceNameOfTheDiskWithTheSameIndex)
{
    // The numbers are the key for matching on Google. Mount 0 meets the disk of index 0; mount 3
    // meets none, as only 0 and 1 are listed, and keeps its serial. The other mounts have no
    // number from the test and keep theirs as well.
    info->physicalDiskNumbers = {{osMount, 0}, {dataMount, 3}};
    CLOUD_DATA google;
    google.type = CLOUD_TYPE::GOOGLE_COMPUTE_ENGINE;
    google.gceMetadata.emplace();
    google.gceMetadata->disks = {{"persistent-disk-0", 0}, {"persistent-disk-1", 1}};
    platformtest::KeptDebugLog debug;
    const Decoded m = buildFor(&google, &debug.log);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(disks(m), (std::map<std::string, std::string>{{osMount, "persistent-disk-0"},
                                                            // No listed disk of index 3.
                                                            {dataMount, "SER-C"},
                                                            {lunMount, "SER-D"},
                                                            {plainMount, "-"},
                                                            {ownMount, "OWN-G"}}));
    EXPECT_TRUE(debug.has(fmt::format("OsiInfoModule::addDisks GCP match mountPoint='{}' "
                                      "physicalDiskNumber=0 ioctlSerialId='OS-SERIAL' -> "
                                      "deviceName='persistent-disk-0'",
                                      osMount)))
        << debug.all();
    EXPECT_TRUE(debug.has("OsiInfoModule::addDisks hasGcpDiskMapping=true gcpDiskCount=2 "
                          "cloudDataPresent=true gceMetadataPresent=true"));
}

TEST_F(DisksTest, AFailedMountReadingAddsNoDiskAndTheMessageStillGoes)
{
    // Makes the real reader fail instead of returning an empty table.
    tree.remove("/proc/mounts");
    const Decoded m = buildFor(&azure);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->n_diskusage, 0u);
    // Shows that the rest of the message was still filled in. The text is what the untouched host
    // readings of the fixture lead to.
    EXPECT_EQ(text(m->osversion), "Unknown");
}

// Measures how much one full message needs and then builds it again under a series of smaller
// limits. After each attempt the allocator must be back at 0, whichever allocation was refused.
TEST_F(DisksTest, RefusedAllocationInAnyBlockLeavesNothingAllocated)
{
    // Every block of this file at once: all three cloud records, a hypervisor, an App Service
    // or a Cloud Foundry instance, a container group with its properties and the disks.
    CLOUD_DATA cloud = azure;
    cloud.azureMetadata->vmId = "vm";
    cloud.azureMetadata->region = "westeurope";
    cloud.azureMetadata->tagsList = {{"k", "v"}};
    cloud.azureMetadata->networkinterfaces = {{"000D3A", {{"10.0.0.4", "52.1.2.3"}}, {}}};
    cloud.ec2Metadata.emplace();
    // Without this flag the AWS block would be left out and its allocations would go untested.
    cloud.ec2Metadata->complete = true;
    cloud.ec2Metadata->securityGroups = {"web"};
    cloud.ec2Metadata->devices = {{"ami", "/dev/xvda"}};
    cloud.ec2Metadata->tags = {{"Name", "web-1"}};
    cloud.ec2Metadata->publicIpv4.parse("203.0.113.7");
    // The type stays Azure while the metadata of the other two providers is added. The blocks go
    // by the metadata that is present, so one message can exercise all three.
    cloud.gceMetadata.emplace();
    cloud.gceMetadata->externalIps = {"34.1.2.3"};
    const virtualization::hypervisor::HYPERVISOR_DATA hypervisor{
        virtualization::hypervisor::HYPERVISOR_TYPE::KVM};
    virtualization::paas::PAAS_VENDOR_DATA appService;
    appService.vendor = virtualization::paas::PAAS_VENDOR::AZURE_WEBSITES;
    appService.memoryLimitMiB = 1024;
    appService.azureWebsites = virtualization::paas::azure::AzureWebsitesData{
        "West Europe", "shop.azurewebsites.net", "shop", "rg", {}, {}};
    virtualization::paas::PAAS_VENDOR_DATA cloudFoundry;
    cloudFoundry.vendor = virtualization::paas::PAAS_VENDOR::CLOUD_FOUNDRY;
    cloudFoundry.cloudFoundry = virtualization::paas::cf::CloudFoundryData{
        "dev", "shop", "space-1", "app-1", "3", "acme", "org-1"};
    static char appName[] = "shop";
    setItem(result.groupItems, PG_ID_CALC_INPUT_KEY_CLOUD_FOUNDRY_APP_NAME, 0, appName);
    setItem(result.cgItems, PG_ID_CALC_INPUT_KEY_CONTAINER_IMAGE_NAME, 0, "image");
    setItem(result.cgiItems, PG_ID_CALC_INPUT_KEY_KUBERNETES_FULLPODNAME, 0, "pod-1");
    readProcessBlock();
    // The record is needed twice: here for the disks, which read it from the agent, and in
    // input.cloud below for the provider blocks.
    agent.cloudData = std::make_shared<CLOUD_DATA>(cloud);
    const platformtest::EndpointsScope endpoints(tree);

    // Two rounds, because a record has one vendor and the two vendors fill different parts of the
    // message.
    for (const virtualization::paas::PAAS_VENDOR_DATA* paas : {&appService, &cloudFoundry}) {
        // The input is filled by hand, including the fields that build normally sets, because the
        // fixture's build works with the fixture's own allocator and the loop below needs one with
        // a chosen limit.
        OsiBuildInput input;
        input.agent = &agent;
        input.host = &host;
        input.process = &process;
        input.cloud = &cloud;
        input.hypervisor = &hypervisor;
        input.paas = paas;
        input.withIdMetadata = true;
        input.container = {"c0ffee", 1};
        std::uint64_t needed = 0;
        {
            const agent::module::OsiInformationPointer message =
                agent::module::buildOsiInformation(allocator, input);
            ASSERT_NE(message, nullptr);
            // Makes sure that every block is really in the message. Otherwise the loop below could
            // pass without reaching the allocations of a block that had dropped out.
            ASSERT_TRUE(message->awsinfo && message->gceinfo && message->azureinfo &&
                        message->paasinfo && message->n_containergroupinstances == 1 &&
                        message->n_diskusage == 5);
            ASSERT_EQ(message->n_cfappinstances, paas == &cloudFoundry ? 1u : 0u);
            // Read inside the braces, while the message still exists. When the block ends the
            // pointer gives the memory back, and the next check expects 0.
            needed = allocator.getAllocatedSize();
        }
        ASSERT_EQ(allocator.getAllocatedSize(), 0u);
        int refusals = 0;
        // The limit climbs by 61 bytes a time, so the refusal moves from the first allocation
        // through to later ones. The range runs 4096 bytes past the measured need, to cover
        // attempts near and above the full size.
        for (std::uint64_t limit = 0; limit < needed + 4096; limit += 61) {
            MessageAllocator small(limit);
            try {
                (void)agent::module::buildOsiInformation(small, input);
            } catch (const agent::communication::OutOfMessageBuffersException&) {
                ++refusals;
            }
            // Holds for both outcomes. After a refusal the parts built so far must have been
            // returned during unwinding; after a success the unused result was released at the end
            // of its statement.
            ASSERT_EQ(small.getAllocatedSize(), 0u) << "limit " << limit;
        }
        // Guards against a loop that hardly refuses anything. More than 20 refusals means at least
        // 21 limits were too small, for example 0 to 1220 in steps of 61.
        EXPECT_GT(refusals, 20);
    }
}

} // namespace osiplatformblockstest
