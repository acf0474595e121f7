/*
 * Checks where host names and Cloud Foundry details come from: the choice by cloud type in
 * vendorHostname, and the readers that installStandaloneMetadataReaders puts in place for the
 * agent. The fixture installs those readers before each of its tests and replaces them with empty
 * ones afterwards. Cloud data is built in memory and, for SemanticHostname, handed over through a
 * callback that records the timeout it was given.
 */
#include <agent/SemanticHostname.h>
#include <agent/StandaloneConfiguration.h>
#include <util/BaseException.h>
#include <virtualization/StandaloneMetadataReaders.h>
#include <virtualization/cloud/CloudData.h>

#include <AgentLogTestSupport.h>
#include <EnvironmentTestSupport.h>
#include <ResourceAttributeTestSupport.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace hostnamereaderstest {

using virtualization::cloud::CLOUD_DATA;
using virtualization::cloud::CLOUD_TYPE;

// Relabels an EC2 instance record, so the OPENSTACK case carries the same kind of tags as an EC2
// one. Its empty result then shows that the type, not the mere presence of tags, decides whether
// the Name tag is used.
CLOUD_DATA withTags(CLOUD_TYPE type, std::vector<std::pair<std::string, std::string>> tags)
{
    CLOUD_DATA data = *ratest::ec2Instance(std::move(tags));
    data.type = type;
    return data;
}

TEST(HostNameReadersTest, VendorHostnameByCloudType)
{
    CLOUD_DATA azure;
    azure.type = CLOUD_TYPE::AZURE;
    azure.azureMetadata.emplace().vmName = "vm-3";
    CLOUD_DATA gce;
    gce.type = CLOUD_TYPE::GOOGLE_COMPUTE_ENGINE;
    gce.gceMetadata.emplace().hostname = "gce-4.c.project.internal";
    CLOUD_DATA azureWithoutMetadata;
    azureWithoutMetadata.type = CLOUD_TYPE::AZURE;
    CLOUD_DATA ec2WithoutMetadata;
    ec2WithoutMetadata.type = CLOUD_TYPE::EC2;
    struct Case {
        const char* name;
        CLOUD_DATA data;
        std::string expected;
    };
    // For EC2 the tag key matches as name, Name and NAME, and the first match in list order wins,
    // so first beats second. Names is no match. An empty result covers an empty tag, absent
    // metadata and an undetected cloud alike.
    const std::vector<Case> cases = {
        {"EC2 Name", withTags(CLOUD_TYPE::EC2, {{"team", "x"}, {"Name", "web-1"}}), "web-1"},
        {"EC2 NAME", withTags(CLOUD_TYPE::EC2, {{"NAME", "web-2"}}), "web-2"},
        {"first match", withTags(CLOUD_TYPE::EC2, {{"name", "first"}, {"Name", "second"}}),
         "first"},
        {"empty tag value", withTags(CLOUD_TYPE::EC2, {{"Name", ""}}), ""},
        {"no name tag", withTags(CLOUD_TYPE::EC2, {{"Names", "web"}}), ""},
        {"EC2 without metadata", ec2WithoutMetadata, ""},
        {"OpenStack with tags", withTags(CLOUD_TYPE::OPENSTACK, {{"Name", "os"}}), ""},
        {"Azure", azure, "vm-3"},
        {"Azure without metadata", azureWithoutMetadata, ""},
        {"Google", gce, "gce-4.c.project.internal"},
        {"nothing detected", CLOUD_DATA{}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(virtualization::cloud::vendorHostname(c.data), c.expected) << c.name;
    }
}

class InstalledHostNameReadersTest : public ::testing::Test {
protected:
    InstalledHostNameReadersTest() { virtualization::installStandaloneMetadataReaders(); }
    ~InstalledHostNameReadersTest() override { agent::setPlatformMetadataReaders({}); }
};

TEST_F(InstalledHostNameReadersTest, CloudVendorNameWaitsOneSecondAtMost)
{
    std::vector<std::chrono::milliseconds> asked;
    // The callback captures this pointer by reference, so setting it to nullptr below changes the
    // second answer. Two recorded timeouts of 1000 ms show that the first name is not kept and the
    // cloud data is asked for again.
    std::shared_ptr<const CLOUD_DATA> detected = ratest::ec2Instance({{"Name", "tagged"}});
    agent::SemanticHostname semantic(std::make_shared<logtest::KeepingAgentLog>(), nullptr, nullptr,
                                     "display", [&](std::chrono::milliseconds timeout) {
                                         asked.push_back(timeout);
                                         return detected;
                                     });
    EXPECT_EQ(semantic.getCloudVendorHostname(), "tagged");
    detected = nullptr;
    EXPECT_EQ(semantic.getCloudVendorHostname(), "");
    EXPECT_EQ(asked, (std::vector<std::chrono::milliseconds>(2, std::chrono::milliseconds(1000))));
}

TEST_F(InstalledHostNameReadersTest, CloudFoundryInstanceOfVcapApplication)
{
    const agent::PlatformMetadataReaders readers = agent::getPlatformMetadataReaders();
    ASSERT_TRUE(readers.getCloudFoundryInstance);
    envtest::ScopedVariables env;
    env.set("VCAP_APPLICATION", R"({"application_name": "shop", "instance_index": 0,
                                    "space_id": "abcdef12-3456"})");
    const auto instance = readers.getCloudFoundryInstance();
    EXPECT_EQ(instance.applicationName, "shop");
    // instance_index is a number in the JSON but is delivered as text, so index 0 stays distinct
    // from an empty value.
    EXPECT_EQ(instance.instanceIndex, "0");
    EXPECT_EQ(instance.spaceId, "abcdef12-3456");
    env.set("VCAP_APPLICATION", R"({"application_name": "shop"})");
    // An absent space_id leaves an empty optional, whereas text that is not JSON, below, throws.
    EXPECT_FALSE(readers.getCloudFoundryInstance().spaceId.has_value());
    env.set("VCAP_APPLICATION", "not json");
    EXPECT_THROW(readers.getCloudFoundryInstance(), util::BaseException);
}

} // namespace hostnamereaderstest
