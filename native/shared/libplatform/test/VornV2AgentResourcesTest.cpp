// The vorn v2 agent resources and the agent's resource attributes of a realm, from a fake agent
// with a fake attribute set, the platform layer's cloud reader and real cloud records; the TAGS
// setting is read in forked children with environments of their own.

#include <agent/StandaloneConfiguration.h>
#include <agent/resourceattributes/ResourceAttributes.h>
#include <agent/vornv2/AgentResourceAttributes.h>
#include <agent/vornv2/resources/AgentResources.h>
#include <virtualization/StandaloneMetadataReaders.h>
#include <virtualization/cloud/CloudData.h>
#include <vornv2/Resource.h>
#include <vornv2/VornV2Options.h>

#include <AgentDouble.h>
#include <EnvironmentTestSupport.h>
#include <LogTestSupport.h>
#include <ResourceAttributeTestSupport.h>
#include <ScratchConfiguration.h>
#include <VornV2LineReader.h>
#include <util/RuntimeConfig.h>

#include <zarudazuzidavazir/pg/Enrichment.h>
#include <zarudazuzidavazir/pg/PgIdKeys.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vornv2resourcestest {

using agent::resourceattributes::ResourceAttributes;
using resourceattributes::Realm;
using testing::ElementsAre;
using testing::HasSubstr;
using virtualization::cloud::CLOUD_DATA;
using virtualization::cloud::CLOUD_TYPE;
namespace res = agent::vornv2::resources;

/// "own: k=v, … | customer: k=v, …" in the sets' orders, values in their line form.
std::string describe(const vornv2::Resource& resource)
{
    std::string text = "own:";
    for (const auto& [key, value] : resource.own()) {
        text += fmt::format(" {}={}", key, value);
    }
    text += " | customer:";
    for (const auto& [key, value] : resource.customer()) {
        text += fmt::format(" {}={}", key, value);
    }
    return text;
}

struct StoredAttribute {
    bool secondary;
    std::string key;
    std::string value;
    Realm realm;
};

std::shared_ptr<const ResourceAttributes> attributeSet(const std::vector<StoredAttribute>& stored)
{
    auto set = std::make_shared<ResourceAttributes>(10);
    for (const StoredAttribute& a : stored) {
        EXPECT_TRUE(set->add(a.secondary, a.key,
                             {a.realm, basics::string::EncodedString(a.value)},
                             resourceattributes::InsertMode::addValue))
            << a.key;
    }
    return set;
}

class VornV2AgentResources : public testing::Test {
protected:
    VornV2AgentResources()
    {
        agent.log = &log;
        agent.runtime = &runtime;
        agent.processGroupIdResult = result.get();
        result->hostId = 0xAB;
        result->groupId = 0x1234;
        result->groupInstanceId = 0xFEDCBA9876543210ULL;
        result->cgId = 7;
        result->cgiId = 8;
        ratest::setText(result->hostGroup, sizeof result->hostGroup, "prod");
        ratest::addItem(result->cgiItems, PG_ID_CALC_INPUT_KEY_KUBERNETES_NAMESPACE, "ns1");
        ratest::addItem(result->cgiItems, PG_ID_CALC_INPUT_KEY_KUBERNETES_PODUID, "uid-1");
        agent.hostName = "host.example";
        virtualization::installStandaloneMetadataReaders();
    }
    ~VornV2AgentResources() override { agent::setPlatformMetadataReaders({}); }

    void debugBits(int value)
    {
        runtime.setInteger("debugLogVornV2CoreMetricsNative", value,
                           util::RuntimeConfig::PRIORITY_HIGHEST, false);
    }

    std::size_t linesContaining(const std::string& part) const
    {
        return log.containing(part).size();
    }

    template <typename R>
    std::unique_ptr<R> make()
    {
        if constexpr (std::is_constructible_v<R, agent::IAgentModule*>) {
            return std::make_unique<R>(&agent);
        } else {
            return std::make_unique<R>(&agent, vornv2::InvalidKeyHandler::normalize,
                                       vornv2::InvalidDataHandler::normalize);
        }
    }

    logtest::RecordingLog log{util::Log::LEVEL_FINEST};
    util::RuntimeConfig runtime;
    agentdouble::AgentDouble agent;
    std::shared_ptr<util::ProcessGroupIdResult> result = util::makeProcessGroupIdResult();
    scratchconfig::ScratchConfiguration scratch;
};

TEST_F(VornV2AgentResources, EachResourceSetsExactlyItsKeys)
{
    agent.enrichmentAttributes = attributeSet({
        {false, "zq.varnholdex.host", "HOST-1", Realm::Host},
        {false, "zq.varnholdex.process", "PROCESS-2", Realm::Process},
        {true, "zq.varnholdex.container", "CONTAINER-3", Realm::Container},
        {false, "unrelated", "x", Realm::Process},
    });
    CLOUD_DATA cloud;
    cloud.type = CLOUD_TYPE::EC2;
    cloud.ec2Metadata.emplace();
    cloud.ec2Metadata->availabilityZone = "us-east-1a";
    cloud.ec2Metadata->region = "us-east-1";
    cloud.ec2Metadata->instanceArn = "arn:aws:ec2:us-east-1:1:instance/i-1";
    cloud.ec2Metadata->instanceId = "i-1";
    agent.cloudData = std::make_shared<const CLOUD_DATA>(cloud);
    const auto configuration = scratch.build(
        std::make_shared<logtest::RecordingLog>(util::Log::LEVEL_NONE),
        {{"customProp_team", "blue"}, {"customProperties", "zq.cost.product=shop"}});
    agent.configuration = configuration.get();

    const std::string hostGroup = fmt::format("HOST_GROUP-{:016X}", pg_hashHostGroup("prod"));
    struct Row {
        std::function<std::unique_ptr<agent::vornv2::Resource>()> make;
        std::string name;
        Realm realm;
        std::string dimensions;
    };
    const std::vector<Row> rows = {
        {[&] { return make<res::CloudData>(); }, "agent::vornv2::resources::CloudData", Realm::Host,
         "own: aws.arn=\"arn:aws:ec2:us-east-1:1:instance/i-1\" "
         "aws.availability_zone=\"us-east-1a\" aws.region=\"us-east-1\" | customer:"},
        {[&] { return make<res::ContainerIDs>(); }, "agent::vornv2::resources::ContainerIDs",
         Realm::Container,
         "own: k8s.namespace.name=\"ns1\" k8s.pod.uid=\"uid-1\" "
         "zq.entity.container_group=\"CONTAINER_GROUP-0000000000000007\" "
         "zq.entity.container_group_instance=\"CONTAINER_GROUP_INSTANCE-0000000000000008\" "
         "| customer: zq.varnholdex.container=\"CONTAINER-3\""},
        {[&] { return make<res::CustomProperties>(); },
         "agent::vornv2::resources::CustomProperties", Realm::Host,
         "own: | customer: zq.cost.product=\"shop\" team=\"blue\""},
        {[&] { return make<res::GeneralAttributes>(); },
         "agent::vornv2::resources::GeneralAttributes", Realm::General,
         "own: zq.metrics.source=\"vostrelan_codemodule\" "
         "zq.source_entity=\"PROCESS_GROUP_INSTANCE-FEDCBA9876543210\" "
         "zq.source_entity.type=\"process_group_instance\" | customer:"},
        {[&] { return make<res::HostIDs>(); }, "agent::vornv2::resources::HostIDs", Realm::Host,
         "own: host.name=\"host.example\" zq.entity.host=\"HOST-00000000000000AB\" "
         "zq.entity.host_group=\"" +
             hostGroup +
             "\" zq.host_group.id=\"prod\" zq.varnholdex.host=\"HOST-1\" | customer:"},
        {[&] { return make<res::ProcessIDs>(); }, "agent::vornv2::resources::ProcessIDs",
         Realm::Process,
         fmt::format("own: process.pid={} "
                     "zq.entity.process_group=\"PROCESS_GROUP-0000000000001234\" "
                     "zq.entity.process_group_instance=\"PROCESS_GROUP_INSTANCE-FEDCBA9876543210\""
                     " zq.varnholdex.process=\"PROCESS-2\" | customer:",
                     ::getpid())},
    };
    for (const Row& row : rows) {
        const auto resource = row.make();
        resource->refresh();
        EXPECT_EQ(resource->name(), row.name);
        EXPECT_EQ(resource->realm(), row.realm) << row.name;
        EXPECT_EQ(describe(resource->dimensions()), row.dimensions) << row.name;
        // A second refresh neither loses nor doubles anything.
        resource->refresh();
        EXPECT_EQ(describe(resource->dimensions()), row.dimensions) << row.name;
    }
    EXPECT_THAT(hostGroup, testing::MatchesRegex("HOST_GROUP-[0-9A-F]{16}"));
}

TEST_F(VornV2AgentResources, CloudDataIsFilledOnceFromTheFirstRecordThatComes)
{
    debugBits(2);
    res::CloudData waiting(&agent);
    waiting.refresh();
    EXPECT_EQ(describe(waiting.dimensions()), "own: | customer:");
    EXPECT_EQ(linesContaining("agent::vornv2::resources::CloudData::refresh: Cloud data not yet "
                              "available for agent resources"),
              1U);

    CLOUD_DATA ec2;
    ec2.type = CLOUD_TYPE::EC2;
    ec2.ec2Metadata.emplace();
    ec2.ec2Metadata->availabilityZone = "eu-west-1b";
    ec2.ec2Metadata->instanceArn = "arn:x";
    agent.cloudData = std::make_shared<const CLOUD_DATA>(ec2);
    waiting.refresh();
    const std::string filled = "own: aws.arn=\"arn:x\" aws.availability_zone=\"eu-west-1b\" | customer:";
    EXPECT_EQ(describe(waiting.dimensions()), filled);

    // Decided for good: a changed record and later refreshes add nothing and log nothing.
    ec2.ec2Metadata->region = "eu-west-1";
    agent.cloudData = std::make_shared<const CLOUD_DATA>(ec2);
    const std::size_t before = log.lines().size();
    waiting.refresh();
    EXPECT_EQ(describe(waiting.dimensions()), filled);
    EXPECT_EQ(log.lines().size(), before);

    struct Case {
        std::function<void(CLOUD_DATA&)> fill;
        std::string dimensions;
    };
    const std::vector<Case> cases = {
        {[](CLOUD_DATA& d) {
             d.type = CLOUD_TYPE::AZURE;
             d.azureMetadata.emplace();
             d.azureMetadata->region = "westeurope";
             d.azureMetadata->resourceId = "/subscriptions/s/vm";
         },
         "own: azure.location=\"westeurope\" azure.resource.id=\"/subscriptions/s/vm\" | customer:"},
        {[](CLOUD_DATA& d) {
             d.type = CLOUD_TYPE::AZURE;
             d.azureMetadata.emplace();
             d.azureMetadata->resourceId = "/r";
         },
         "own: azure.resource.id=\"/r\" | customer:"},
        {[](CLOUD_DATA& d) {
             d.type = CLOUD_TYPE::GOOGLE_COMPUTE_ENGINE;
             d.gceMetadata.emplace();
             d.gceMetadata->fullResourceName = "//compute.googleapis.com/projects/p/i";
         },
         "own: gcp.resource.name=\"//compute.googleapis.com/projects/p/i\" | customer:"},
        {[](CLOUD_DATA& d) { d.type = CLOUD_TYPE::GOOGLE_COMPUTE_ENGINE; }, "own: | customer:"},
        // EC2 metadata on a record of another type is not read.
        {[](CLOUD_DATA& d) {
             d.type = CLOUD_TYPE::OPENSTACK;
             d.ec2Metadata.emplace();
             d.ec2Metadata->region = "r";
         },
         "own: | customer:"},
    };
    for (const Case& c : cases) {
        CLOUD_DATA data;
        c.fill(data);
        agent.cloudData = std::make_shared<const CLOUD_DATA>(data);
        res::CloudData resource(&agent);
        resource.refresh();
        EXPECT_EQ(describe(resource.dimensions()), c.dimensions);
    }
    EXPECT_TRUE(log.contains("agent::vornv2::resources::CloudData::refresh: No cloud resource "
                             "data designated for CLOUD_TYPE::OPENSTACK",
                             util::Log::LEVEL_INFO));
}

TEST_F(VornV2AgentResources, ContainerItemsFollowTheListOrderAndTheGroupId)
{
    struct Case {
        const char* label;
        std::function<void(util::ProcessGroupIdResult&)> items;
        const char* namespaceName; // null: no dimension
    };
    const std::vector<Case> cases = {
        {"first list decides", [](auto& r) {
             ratest::addItem(r.groupItems, PG_ID_CALC_INPUT_KEY_KUBERNETES_NAMESPACE, "a");
             ratest::addItem(r.cgiItems, PG_ID_CALC_INPUT_KEY_KUBERNETES_NAMESPACE, "d");
         },
         "a"},
        {"an item without text hands on", [](auto& r) {
             ratest::addItem(r.groupItems, PG_ID_CALC_INPUT_KEY_KUBERNETES_NAMESPACE, nullptr);
             ratest::addItem(r.groupItems, PG_ID_CALC_INPUT_KEY_KUBERNETES_NAMESPACE, "a2");
             ratest::addItem(r.cgItems, PG_ID_CALC_INPUT_KEY_KUBERNETES_NAMESPACE, "c");
         },
         "c"},
        {"the last list's first item decides", [](auto& r) {
             ratest::addItem(r.cgiItems, PG_ID_CALC_INPUT_KEY_KUBERNETES_NAMESPACE, nullptr);
             ratest::addItem(r.cgiItems, PG_ID_CALC_INPUT_KEY_KUBERNETES_NAMESPACE, "d2");
         },
         nullptr},
        {"no item", [](auto&) {}, nullptr},
    };
    for (const Case& c : cases) {
        auto pg = util::makeProcessGroupIdResult();
        c.items(*pg);
        ratest::addItem(pg->nodeItems, PG_ID_CALC_INPUT_KEY_KUBERNETES_PODUID, "uid");
        agent.processGroupIdResult = pg.get();
        res::ContainerIDs container(&agent, vornv2::InvalidKeyHandler::normalize,
                                    vornv2::InvalidDataHandler::normalize);
        // Outside a container group (id 0) there are no group ids, the items stay.
        const std::string expected =
            std::string("own:") +
            (c.namespaceName != nullptr ? fmt::format(" k8s.namespace.name=\"{}\"", c.namespaceName)
                                        : std::string()) +
            " k8s.pod.uid=\"uid\" | customer:";
        EXPECT_EQ(describe(container.dimensions()), expected) << c.label;
    }
}

TEST_F(VornV2AgentResources, HostTopologyIdOnlyForATrustworthyHost)
{
    agent.enrichmentAttributes = attributeSet({{false, "zq.varnholdex.host", "H", Realm::Host}});
    struct Case {
        bool standalone, inContainer, cloudNative, sameTenant, lookedUp;
    };
    const std::vector<Case> cases = {
        {false, true, false, false, true},  {true, false, false, false, true},
        {true, true, false, true, false},   {true, true, true, false, false},
        {true, true, true, true, true},
    };
    for (const Case& c : cases) {
        agent.standalone = c.standalone;
        agent.runningInContainer = c.inContainer;
        agent.cloudNativeDeployment = c.cloudNative;
        agent.sameTenantAsOsAgent = c.sameTenant;
        res::HostIDs host(&agent, vornv2::InvalidKeyHandler::normalize,
                          vornv2::InvalidDataHandler::normalize);
        EXPECT_EQ(host.dimensions().own().contains("zq.varnholdex.host"), c.lookedUp)
            << c.standalone << c.inContainer << c.cloudNative << c.sameTenant;
    }
}

TEST_F(VornV2AgentResources, TopologyLookupTakesPrimaryFirstAndMoreGeneralRealms)
{
    debugBits(2);
    const std::string key = "zq.varnholdex.process";
    struct Case {
        const char* label;
        std::vector<StoredAttribute> stored;
        std::string dimension; // as describe writes the pair, empty: absent
        bool own;
    };
    const std::vector<Case> cases = {
        {"secondary only", {{true, key, "S", Realm::Process}}, key + "=\"S\"", false},
        {"primary", {{false, key, "P", Realm::Process}, {true, "other", "x", Realm::Process}},
         key + "=\"P\"", true},
        {"a more general realm", {{false, key, "G", Realm::Host}}, key + "=\"G\"", true},
        {"only a more specific realm", {{false, key, "T", Realm::Technology}}, "", true},
    };
    for (const Case& c : cases) {
        agent.enrichmentAttributes = attributeSet(c.stored);
        res::ProcessIDs process(&agent, vornv2::InvalidKeyHandler::normalize,
                                vornv2::InvalidDataHandler::normalize);
        const auto& set = process.dimensions();
        const bool inOwn = set.own().contains(key);
        const bool inCustomer = set.customer().contains(key);
        if (c.dimension.empty()) {
            EXPECT_FALSE(inOwn || inCustomer) << c.label;
        } else {
            EXPECT_EQ(inOwn, c.own) << c.label;
            EXPECT_EQ(inCustomer, !c.own) << c.label;
            EXPECT_THAT(describe(set), HasSubstr(c.dimension)) << c.label;
        }
    }
    agent.enrichmentAttributes = nullptr;
    res::ProcessIDs none(&agent, vornv2::InvalidKeyHandler::normalize,
                         vornv2::InvalidDataHandler::normalize);
    EXPECT_FALSE(none.addResourceAttributeToResource(key));
    EXPECT_GE(linesContaining("agent::vornv2::resources::AgentResource::"
                              "addResourceAttributeToResource: No resource attributes available"),
              1U);
}

TEST_F(VornV2AgentResources, DebugLinesOnlyWithTheResourceAttributeBit)
{
    for (const int bits : {0, 4, 2, 6}) {
        debugBits(bits);
        const std::size_t before = linesContaining("agent resources:");
        res::HostIDs host(&agent, vornv2::InvalidKeyHandler::normalize,
                          vornv2::InvalidDataHandler::normalize);
        res::GeneralAttributes general(&agent, vornv2::InvalidKeyHandler::normalize,
                                       vornv2::InvalidDataHandler::normalize);
        host.refresh();
        const std::size_t written = linesContaining("agent resources:") - before;
        // HostIDs: its initial snapshot and two refreshes; GeneralAttributes: one line.
        EXPECT_EQ(written, (bits & 2) != 0 ? 4U : 0U) << bits;
    }
    const auto refreshLines =
        log.containing("agent::vornv2::resources::HostIDs::refresh: Realm::Host agent resources:\n+ ");
    ASSERT_FALSE(refreshLines.empty());
    EXPECT_THAT(refreshLines.back(), HasSubstr("zq.entity.host=\"HOST-00000000000000AB\""));
    EXPECT_EQ(linesContaining("agent::vornv2::resources::HostIDs::HostIDs: Initial Realm::Host "
                              "agent resources:\n+ "),
              2U);

    // A log that does not admit debug lines gets none, whatever the bits.
    log.setLevel(util::Log::LEVEL_NONE);
    const std::size_t before = log.lines().size();
    res::ProcessIDs quiet(&agent, vornv2::InvalidKeyHandler::normalize,
                          vornv2::InvalidDataHandler::normalize);
    EXPECT_EQ(log.lines().size(), before);
}

TEST_F(VornV2AgentResources, CustomPropertiesStayOnceSeen)
{
    const auto configuration =
        scratch.build(std::make_shared<logtest::RecordingLog>(util::Log::LEVEL_NONE));
    configuration->customProperties = {{"team", "blue"}, {"a b", "x\"y"}};
    agent.configuration = configuration.get();
    res::CustomProperties properties(&agent);
    properties.refresh();
    EXPECT_EQ(describe(properties.dimensions()), "own: | customer: a_b=\"x\\\"y\" team=\"blue\"");

    configuration->customProperties.erase("team");
    configuration->customProperties["a b"] = "z";
    configuration->customProperties["new"] = "n";
    properties.refresh();
    EXPECT_EQ(describe(properties.dimensions()),
              "own: | customer: a_b=\"z\" new=\"n\" team=\"blue\"");

    agent.configuration = nullptr;
    properties.refresh();
    EXPECT_EQ(describe(properties.dimensions()),
              "own: | customer: a_b=\"z\" new=\"n\" team=\"blue\"");
}

class VornV2Tags : public VornV2AgentResources {
protected:
    /// The dimensions after each of `refreshes` refreshes and the enrichment warnings, in a
    /// child whose ZQ_TAGS and ZEMBO_TAGS are the given texts (null: unset).
    std::vector<std::string> tagsInChild(const char* zqTags, const char* zemboTags,
                                         int refreshes = 1)
    {
        return ratest::split(envtest::inChildWith(
            {{"ZQ_TAGS", zqTags}, {"ZEMBO_TAGS", zemboTags}}, [&] {
                res::Tags tags(&agent);
                std::vector<std::string> lines;
                for (int i = 0; i < refreshes; ++i) {
                    tags.refresh();
                    lines.push_back(describe(tags.dimensions()));
                }
                for (const std::string& line : log.containing("AgentResource enrich")) {
                    lines.push_back("W " + line);
                }
                return ratest::joined(lines);
            }));
    }
};

TEST_F(VornV2Tags, TokensOfTheTagsSetting)
{
    struct Case {
        const char* zq;
        const char* zembo;
        std::string dimensions;
        std::size_t warnings;
    };
    const std::vector<Case> cases = {
        {"  env=prod  team=a=b flag primary_tags.x=1 =", nullptr,
         "own: | customer: env=\"prod\" flag=\"\" team=\"a=b\"", 0},
        {nullptr, "\t x=1 y= \n", "own: | customer: x=\"1\" y=\"\"", 0},
        {"z=zq", "x=zembo", "own: | customer: z=\"zq\"", 0},
        {"", "x=zembo", "own: | customer:", 0},
        {"=a ok=1", nullptr, "own: | customer: ok=\"1\"", 1},
        // A tab inside a token stays in the value, which the strict check refuses.
        {"a=1\tb=2 c=3", nullptr, "own: | customer: c=\"3\"", 1},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> lines = tagsInChild(c.zq, c.zembo);
        const char* label = c.zq != nullptr ? c.zq : "<unset>";
        ASSERT_EQ(lines.size(), 1 + c.warnings) << label;
        EXPECT_EQ(lines[0], c.dimensions) << label;
    }
    EXPECT_EQ(tagsInChild("=a", nullptr).back(),
              "W agent::vornv2::resources::Tags::refresh: AgentResource enrich from env "
              "'ZQ_TAGS': vornv2 dimension key '' does not match the line format. See the EBNF for "
              "details.");
}

TEST_F(VornV2Tags, WarningsOnlyInTheFirstRefreshThatHasAny)
{
    const std::vector<std::string> lines = tagsInChild("=a ==b c", nullptr, 3);
    ASSERT_EQ(lines.size(), 5U);
    EXPECT_EQ(lines[0], "own: | customer: c=\"\"");
    EXPECT_EQ(lines[1], lines[0]);
    EXPECT_EQ(lines[2], lines[0]);
    EXPECT_THAT(lines[3], HasSubstr("from env 'ZQ_TAGS'"));
    EXPECT_THAT(lines[4], HasSubstr("from env 'ZQ_TAGS'"));
}

TEST_F(VornV2Tags, PrimaryFieldsAreOwnAndABadOneCostsOnlyItself)
{
    agent.primaryQuarnEntries = agent::resourceattributes::PrimaryQuarnEntries{
        {"aws.region", "eu-1"},
        {"bad key", "v"},
        {"primary_tags.team", "a"},
        {"zq.host_group.id", "line\nbreak"},
    };
    const std::vector<std::string> lines = tagsInChild("aws.region=other env=1", nullptr, 2);
    ASSERT_GE(lines.size(), 4U);
    // A customer tag never replaces an own field.
    EXPECT_EQ(lines[0], "own: aws.region=\"eu-1\" | customer: primary_tags.team=\"a\" env=\"1\"");
    EXPECT_EQ(lines[1], lines[0]);
    const std::string warnings = ratest::joined({lines.begin() + 2, lines.end()});
    EXPECT_THAT(warnings,
                HasSubstr("from primary fields and tags: vornv2 dimension key 'bad key'"));
    EXPECT_THAT(warnings, HasSubstr("from primary fields and tags: vornv2 dimension value 'line"));
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), 'W'), 2);

    agent.primaryQuarnEntries.reset();
    EXPECT_EQ(tagsInChild("", nullptr), std::vector<std::string>{"own: | customer:"});
}

TEST_F(VornV2Tags, HostileTagsAddNoDimensionAndNoLine)
{
    const char* hostile = "q=\"x\",process.pid=\"7 bs=\\ k\\=v=1 nl=a\nb "
                          "dq=\\\"\"\\ u=\xE2\x80\xA8 cr=\rx";
    const std::string text = envtest::inChildWith({{"ZQ_TAGS", hostile}, {"ZEMBO_TAGS", nullptr}},
                                                  [&] {
                                                      res::Tags tags(&agent);
                                                      tags.refresh();
                                                      return fmt::format("{}", tags.dimensions());
                                                  });
    vornv2test::LineReader reader;
    const auto lines = reader.read(text);
    ASSERT_TRUE(lines.has_value()) << reader.error() << "\n" << text;
    ASSERT_EQ(lines->size(), 1U) << text;
    EXPECT_EQ((*lines)[0].kind, '+');
    std::vector<std::pair<std::string, std::string>> read;
    for (const auto& [key, value] : (*lines)[0].dimensions) {
        read.emplace_back(key, value.text);
    }
    // Tokens split at blanks only: "nl=a\nb", U+2028 and the carriage return are refused
    // values, and "k\=v=1" splits at its first equals sign into the unfinished key "k\".
    using Pair = std::pair<std::string, std::string>;
    EXPECT_THAT(read, ElementsAre(Pair{"bs", "\\"}, Pair{"dq", "\\\"\"\\"},
                                  Pair{"q", "\"x\",process.pid=\"7"}));
}

TEST_F(VornV2AgentResources, AgentAttributesOfExactlyTheRealm)
{
    const std::string longKey = "k8s." + std::string(347, 'x');
    agent.enrichmentAttributes = attributeSet({
        {false, "zq.cost.product", "shop", Realm::Host},
        {true, "zq.security_context", "sc", Realm::Process},
        {false, "k8s.a\\=b", "1", Realm::Process},
        {false, "k8s.b\\\\", "2", Realm::Process},
        {false, "k8s.c=d", "3", Realm::Process},
        {false, "k8s.end\\", "4", Realm::Process},
        {false, "k8s.sp ace", "5", Realm::Process},
        {false, longKey, "6", Realm::Process},
        {true, "k8s.cluster.name", "c1", Realm::Process},
        {false, "k8s.pod.name", "general", Realm::General},
    });
    debugBits(0);
    const auto target = [&] {
        return vornv2::Resource(&log, std::make_shared<vornv2::VornV2Options>(runtime),
                                vornv2::InvalidKeyHandler::normalize,
                                vornv2::InvalidDataHandler::normalize);
    };
    vornv2::Resource process = target();
    EXPECT_EQ(agent::vornv2::addAgentResourceAttributesForRealm(&agent, &log, Realm::Process,
                                                                process),
              4);
    EXPECT_EQ(describe(process),
              "own: k8s.a\\=b=\"1\" k8s.b\\\\=\"2\" | customer: zq.security_context=\"sc\" "
              "k8s.cluster.name=\"c1\"");
    EXPECT_EQ(linesContaining("agent::vornv2: Adding agent resource attribute k8s.a\\=b resources "
                              "for Realm::Process"),
              1U);

    vornv2::Resource host = target();
    EXPECT_EQ(agent::vornv2::addAgentResourceAttributesForRealm(&agent, nullptr, Realm::Host, host),
              1);
    EXPECT_EQ(describe(host), "own: zq.cost.product=\"shop\" | customer:");

    // The accumulated resource keeps what it had; the agent's own pairs win.
    vornv2::Resource accumulated = target();
    accumulated.addDimension(vornv2::DimensionTarget::customer, "zq.cost.product", "mine");
    accumulated.addDimension(vornv2::DimensionTarget::own, "kept", "k");
    agent::vornv2::addAgentResourceAttributesForRealm(&agent, nullptr, Realm::Host, accumulated);
    EXPECT_EQ(describe(accumulated), "own: kept=\"k\" zq.cost.product=\"shop\" | customer:");

    agent.enrichmentAttributes = nullptr;
    vornv2::Resource empty = target();
    EXPECT_EQ(agent::vornv2::addAgentResourceAttributesForRealm(&agent, &log, Realm::Process, empty),
              0);
    EXPECT_EQ(describe(empty), "own: | customer:");
}

TEST_F(VornV2AgentResources, ANullAgentBreaksThePrecondition)
{
    agent::IAgentModule* none = nullptr;
    EXPECT_THROW(res::Tags{none}, gsl::fail_fast);
    EXPECT_THROW((res::HostIDs{none, vornv2::InvalidKeyHandler::normalize,
                               vornv2::InvalidDataHandler::normalize}),
                 gsl::fail_fast);
    vornv2::Resource target(nullptr, nullptr, vornv2::InvalidKeyHandler::normalize,
                            vornv2::InvalidDataHandler::normalize);
    EXPECT_THROW(agent::vornv2::addAgentResourceAttributesForRealm(none, nullptr, Realm::Host,
                                                                   target),
                 gsl::fail_fast);
}

} // namespace vornv2resourcestest
