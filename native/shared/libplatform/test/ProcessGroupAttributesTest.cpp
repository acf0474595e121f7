#include <ResourceAttributeTestSupport.h>

#include <AgentDouble.h>

#include <util/RuntimeConfig.h>
#include <agent/resourceattributes/detail/CollectionSteps.h>
#include <zarudazuzidavazir/pg/PgIdKeys.h>
#include <zarudazuzidavazir/pg/ResultStore.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace processgroupattributestest {

using agent::resourceattributes::CollectFor;
using agent::resourceattributes::CollectionContext;
using agent::resourceattributes::StorageSink;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

class ProcessGroupAttributesTest : public testing::Test {
protected:
    void SetUp() override
    {
        runtime.setBoolean("debugLogResourceAttributesCollectorNative", true, 100, false);
        agent.log = &log;
        agent.runtime = &runtime;
        agent.processGroupIdResult = result.get();
        result->hostId = 0xA;
        result->groupId = 0xB;
        result->groupInstanceId = 0xC;
    }

    /// The storage lines of the step for the purpose.
    std::vector<std::string> collect(CollectFor purpose)
    {
        resourceattributes::ResourceAttributeStorageBuilder builder(&log);
        StorageSink sink(builder);
        CollectionContext context{sink, purpose, agent, runtime, &log, &log};
        agent::resourceattributes::detail::addProcessGroupAttributes(context);
        return ratest::storageLines(builder.storage());
    }

    /// The keys the step stored for the purpose, without the ids it always adds.
    std::vector<std::string> itemKeys(CollectFor purpose)
    {
        std::vector<std::string> keys;
        for (const std::string& line : collect(purpose)) {
            const std::string key = line.substr(2, line.find('=') - 2);
            if (!key.starts_with("zq.")) {
                keys.push_back(key);
            }
        }
        return keys;
    }

    void inContainer()
    {
        result->cgId = 0x77;
        result->cgiId = 0x88;
    }

    logtest::RecordingLog log{util::Log::LEVEL_FINEST};
    util::RuntimeConfig runtime;
    agentdouble::AgentDouble agent;
    std::shared_ptr<ProcessGroupIdResult> result = util::makeProcessGroupIdResult();
};

TEST_F(ProcessGroupAttributesTest, ItemTableNamesItemsByIdAndPurpose)
{
    struct Case {
        std::uint32_t id;
        bool inNodeList;
        const char* value;
        const char* enrichmentKey;     // null: not stored
        const char* identificationKey; // null: not stored
    };
    const Case cases[] = {
        {1, false, "/opt/tomcat", "apache.tomcat.base", "apache.tomcat.base"},
        {10, false, "no key", nullptr, nullptr},
        {46, true, "ns/pod", "k8s.pod.name", "k8s.pod.name"},
        {61, true, "eu-west-1", "aws.region", "aws.region"},
        {120, false, "uid", "k8s.cluster.uid", "k8s.cluster.uid"},
        {121, false, "no key", nullptr, nullptr},
        {122, false, "arn", nullptr, "aws.ecs.container.arn"},
        {126, true, "instance", nullptr, "azure.web_app.instance.id"},
        {140, false, "rev", nullptr, "gcp.cloud_run_revision.instance.id"},
        {144, false, "web.1", nullptr, "heroku.dyno.id"},
        {145, false, "beyond the table", nullptr, nullptr},
        {31, false, nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        processgroupid_freeResultItems(result.get());
        ratest::addItem(c.inNodeList ? result->nodeItems : result->groupItems, c.id, c.value);
        const auto expected = [&c](const char* key) {
            return key != nullptr ? std::vector<std::string>{key} : std::vector<std::string>{};
        };
        EXPECT_EQ(itemKeys(CollectFor::Enrichment), expected(c.enrichmentKey)) << c.id;
        EXPECT_EQ(itemKeys(CollectFor::IdentificationMessage), expected(c.identificationKey))
            << c.id;
    }
}

TEST_F(ProcessGroupAttributesTest, OutsideAContainerOnlyProcessAndHostIds)
{
    ratest::setText(result->groupName, sizeof result->groupName, "svc");
    ratest::addItem(result->cgiItems, PG_ID_CALC_INPUT_KEY_KUBERNETES_FULLPODNAME, "pod");
    EXPECT_THAT(collect(CollectFor::IdentificationMessage),
                ElementsAre("S zq.process_group.detected_name=svc predefined Process 70 "
                            "processGroupResult",
                            "S zq.varnholdex.process=PROCESS-000000000000000C predefined Process 70 "
                            "processGroupResult",
                            "S zq.varnholdex.host=HOST-000000000000000A predefined Host 70 "
                            "processGroupResult",
                            "S zq.process_group.id=PROCESS_GROUP-000000000000000B predefined "
                            "Process 70 processGroupResult"));
}

TEST_F(ProcessGroupAttributesTest, ContainerIdComesFromKubernetesItemsWhenAllThreeAreThere)
{
    inContainer();
    ratest::addItem(result->groupItems, PG_ID_CALC_INPUT_KEY_KUBERNETES_PODUID, "pod-1");
    ratest::addItem(result->groupItems, PG_ID_CALC_INPUT_KEY_KUBERNETES_CLUSTER_ID, "cl-1");
    ratest::addItem(result->nodeItems, PG_ID_CALC_INPUT_KEY_KUBERNETES_CONTAINERNAME, "first");
    // The last accepted item of an id wins.
    ratest::addItem(result->nodeItems, PG_ID_CALC_INPUT_KEY_KUBERNETES_CONTAINERNAME, "app");
    const auto lines = collect(CollectFor::Enrichment);
    EXPECT_THAT(lines, Contains(fmt::format("S zq.varnholdex.container=CONTAINER-{:016X} "
                                            "predefined Container 70 processGroupResult",
                                            pg_calculateContainerVarnholdexId("cl-1", "pod-1",
                                                                              "app"))));
    EXPECT_THAT(log.containing("K8s Varnholdex Attribute from PG Items [zq.varnholdex.container:"),
                Not(IsEmpty()));

    // Without the container name the container group instance names the container.
    processgroupid_freeResultItems(result.get());
    ratest::addItem(result->groupItems, PG_ID_CALC_INPUT_KEY_KUBERNETES_PODUID, "pod-1");
    ratest::addItem(result->groupItems, PG_ID_CALC_INPUT_KEY_KUBERNETES_CLUSTER_ID, "cl-1");
    EXPECT_THAT(collect(CollectFor::Enrichment),
                Contains("S zq.varnholdex.container=CONTAINER-0000000000000088 predefined "
                         "Container 70 processGroupResult"));
    EXPECT_EQ(log.containing("K8s Varnholdex").size(), 1u);
    EXPECT_TRUE(log.contains("Varnholdex Attribute from PG Items "
                             "[zq.varnholdex.container:CONTAINER-0000000000000088]",
                             util::Log::LEVEL_DEBUG));
}

TEST_F(ProcessGroupAttributesTest, PodNameOfTheInstanceListOnlyForIdentificationWithSpringConfig)
{
    inContainer();
    ratest::addItem(result->cgiItems, PG_ID_CALC_INPUT_KEY_KUBERNETES_FULLPODNAME, "spring-pod");
    const std::string podLine =
        "S k8s.pod.name=spring-pod predefined Container 70 processGroupResult";
    EXPECT_THAT(collect(CollectFor::IdentificationMessage), Not(Contains(podLine)));
    ratest::addItem(result->cgItems, PG_ID_CALC_INPUT_KEY_AZURE_SPRING_CLOUD_CONFIG_URI, "uri");
    EXPECT_THAT(collect(CollectFor::IdentificationMessage), Contains(podLine));
    EXPECT_THAT(collect(CollectFor::Enrichment), Not(Contains(podLine)));
}

TEST_F(ProcessGroupAttributesTest, TopologySwitchAndHostTrust)
{
    inContainer();
    runtime.setBoolean("debugDisableVarnholdexEnrichmentNative", true, 100, false);
    auto lines = collect(CollectFor::IdentificationMessage);
    EXPECT_THAT(lines, Not(Contains(HasSubstr("zq.varnholdex."))));
    EXPECT_THAT(lines, Contains(HasSubstr("S zq.entity.container_group=CONTAINER_GROUP-0000000000000077")));
    EXPECT_THAT(lines, Contains(HasSubstr(
                           "S zq.entity.container_group_instance=CONTAINER_GROUP_INSTANCE-0000000000000088")));
    EXPECT_THAT(lines, Contains(HasSubstr("S zq.process_group.id=")));
    runtime.setBoolean("debugDisableVarnholdexEnrichmentNative", false, 100, false);

    struct Trust {
        bool standalone;
        bool container;
        bool cloudNative;
        bool sameTenant;
        bool hostId;
    };
    for (const Trust& t : {Trust{false, true, false, false, true}, Trust{true, false, false, false, true},
                           Trust{true, true, false, true, false}, Trust{true, true, true, false, false},
                           Trust{true, true, true, true, true}}) {
        agent.standalone = t.standalone;
        agent.runningInContainer = t.container;
        agent.cloudNativeDeployment = t.cloudNative;
        agent.sameTenantAsOsAgent = t.sameTenant;
        lines = collect(CollectFor::Enrichment);
        EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& line) {
                      return line.starts_with("S zq.varnholdex.host=HOST-000000000000000A");
                  }),
                  t.hostId ? 1 : 0)
            << t.standalone << t.container << t.cloudNative << t.sameTenant;
        EXPECT_THAT(lines, Contains(HasSubstr("S zq.varnholdex.process=")));
    }
}

} // namespace processgroupattributestest
