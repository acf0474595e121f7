#include <ResourceAttributeTestSupport.h>

#include <AgentDouble.h>
#include <EnvironmentTestSupport.h>
#include <ScratchConfiguration.h>

#include <util/RuntimeConfig.h>
#include <agent/resourceattributes/CloudAttributes.h>
#include <agent/resourceattributes/EnrichmentMappings.h>
#include <agent/resourceattributes/ResourceAttributeCollector.h>
#include <util/HashableString.h>
#include <zarudazuzidavazir/pg/Enrichment.h>
#include <zarudazuzidavazir/pg/PgIdKeys.h>
#include <zarudazuzidavazir/pg/ResultStore.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace collectortest {

using agent::resourceattributes::CollectFor;
using agent::resourceattributes::ResourceAttributeCollector;
using agent::resourceattributes::ResourceAttributes;
using testing::Contains;
using testing::HasSubstr;
using testing::IsSupersetOf;
using testing::Not;

constexpr const char* HOST_FILE = "host.name=file-host\n"
                                  "## host.tags\n"
                                  "team=blue\n"
                                  "primary_tags.env=prod\n"
                                  "## host.custom_metadata\n"
                                  "# customer-defined\n"
                                  "owner=me\n";
constexpr const char* PROCESS_FILE = "app.tier=gold\n";

// The environment of every collection: deployment variables (the alias wins) and tags.
const std::vector<envtest::Variable> ENVIRONMENT = {
    {"ZQ_APPLICATION_NAME", "shop"},
    {"ZQ_RELEASE_PRODUCT", "shop-legacy"},
    {"ZQ_TAGS", "  team=red primary_tags.owner=ops aws.region=tag-region zq.cost.product=shop "},
    {"ZEMBO_TAGS", nullptr},
    {"ZQ_CUSTOM_PROP", nullptr},
};

class ResourceAttributeCollectorTest : public testing::Test {
protected:
    void SetUp() override
    {
        runtime->setBoolean("debugLogResourceAttributesCollectorNative", true, 100, false);
        agent.log = &log;
        agent.runtimeShared = runtime;
        agent.processGroupIdResult = result.get();

        result->hostId = 0x1111;
        result->groupId = 0x2222;
        result->groupInstanceId = 0x3333;
        result->cgId = 0x44;
        result->cgiId = 0x55;
        ratest::setText(result->groupName, sizeof result->groupName, "my-app");
        ratest::setText(result->hostGroup, sizeof result->hostGroup, "hg1");
        ratest::addItem(result->groupItems, PG_ID_CALC_INPUT_KEY_CONTAINER_NAME, "web");
        ratest::addItem(result->groupItems, 126, "inst-1");
        ratest::addItem(result->groupItems, PG_ID_CALC_INPUT_KEY_KUBERNETES_PODUID, "pod-uid");
        ratest::addItem(result->groupItems, PG_ID_CALC_INPUT_KEY_KUBERNETES_CLUSTER_ID, "cluster-uid");
        ratest::addItem(result->nodeItems, PG_ID_CALC_INPUT_KEY_KUBERNETES_CONTAINERNAME, "c1");
        ratest::addItem(result->nodeItems, PG_ID_CALC_INPUT_KEY_KUBERNETES_FULLPODNAME, "ns-pod-1");
        ratest::addItem(result->cgItems, PG_ID_CALC_INPUT_KEY_AZURE_SPRING_CLOUD_CONFIG_URI, "uri");
        ratest::addItem(result->cgiItems, PG_ID_CALC_INPUT_KEY_KUBERNETES_FULLPODNAME, "pod-from-cgi");

        otel = {{util::HashableString("service.name"), util::HashableString("checkout")},
                {util::HashableString("zq.security_context"),
                 util::HashableString("%5B%22a%22%2C%22b%22%5D")},
                {util::HashableString("aws.region"), util::HashableString("otel-region")}};
        agent.otelAttributes = &otel;

        agent.cloudData = ratest::ec2Instance({{"Name", "web-1"}, {"primary_tags.cloud", "tagged"}});

        configuration = scratch.build(std::make_shared<logtest::RecordingLog>(util::Log::LEVEL_NONE),
                                      {{"customProp_costcenter", "cc1"}});
        agent.configuration = configuration.get();

        ratest::writeMetadataFiles(metadataDir.path(), HOST_FILE, PROCESS_FILE);
        pg_setEnrichmentDirForTesting(metadataDir.path().c_str());
        agent::resourceattributes::detail::setAgentEnrichmentMappingsForTesting(
            3, {{"central.key", "", false, "v"},
                {"host.name", "", false, "ignored"},
                {"expr.key", "src", true, "x"}});
    }

    void TearDown() override
    {
        pg_setEnrichmentDirForTesting(nullptr);
        agent::resourceattributes::detail::resetAgentEnrichmentMappingsForTesting();
    }

    /// The storage lines, then the set lines, of one collection of each sink in a child
    /// process with the test environment.
    std::vector<std::string> collectInChild(CollectFor purpose)
    {
        const std::string text = envtest::inChildWith(ENVIRONMENT, [this, purpose] {
            ResourceAttributeCollector collector(agent);
            resourceattributes::ResourceAttributeStorageBuilder builder(&log);
            collector.collect(builder, purpose);
            auto lines = ratest::storageLines(builder.storage());
            const auto set = collector.collectAttributes(purpose);
            for (std::string& line : ratest::setLines(*set)) {
                lines.push_back(std::move(line));
            }
            return ratest::joined(lines);
        });
        EXPECT_THAT(text, Not(HasSubstr("child failed")));
        return ratest::split(text);
    }

    logtest::RecordingLog log{util::Log::LEVEL_FINEST};
    std::shared_ptr<util::RuntimeConfig> runtime = std::make_shared<util::RuntimeConfig>();
    agentdouble::AgentDouble agent;
    std::shared_ptr<ProcessGroupIdResult> result = util::makeProcessGroupIdResult();
    agent::OpenTelemetryPairs otel;
    scratchconfig::ScratchConfiguration scratch;
    std::shared_ptr<agent::Configuration> configuration;
    pathtest::ScratchDirectory metadataDir;
};

// Rows every purpose stores, with their descriptors.
std::vector<std::string> commonRows()
{
    return {
        // OpenTelemetry: the security context percent-decoded into two values.
        "S service.name=checkout customerDefined Process 80 otelEnvVar",
        "S zq.security_context=a customerDefined Process 80 otelEnvVar",
        "S zq.security_context=b customerDefined Process 80 otelEnvVar",
        "S aws.region=otel-region customerDefined Process 80 otelEnvVar",
        // Process-group items and ids.
        "S container.name=web predefined Process 70 processGroupResult",
        "S k8s.pod.uid=pod-uid predefined Process 70 processGroupResult",
        "S k8s.container.name=c1 predefined Process 70 processGroupResult",
        "S k8s.pod.name=ns-pod-1 predefined Process 70 processGroupResult",
        "S zq.process_group.detected_name=my-app predefined Process 70 processGroupResult",
        "S zq.entity.container_group=CONTAINER_GROUP-0000000000000044 predefined Container 70 "
        "processGroupResult",
        "S zq.entity.container_group_instance=CONTAINER_GROUP_INSTANCE-0000000000000055 "
        "predefined Container 70 processGroupResult",
        fmt::format("S zq.varnholdex.container=CONTAINER-{:016X} predefined Container 70 "
                    "processGroupResult",
                    pg_calculateContainerVarnholdexId("cluster-uid", "pod-uid", "c1")),
        "S zq.varnholdex.process=PROCESS-0000000000003333 predefined Process 70 processGroupResult",
        "S zq.varnholdex.host=HOST-0000000000001111 predefined Host 70 processGroupResult",
        // Enrichment metadata: the file's entry, then the derived entity ids with their realms.
        "S app.tier=gold customerDefined Host 50 enrichmentMetadata",
        "S zq.entity.process_group_instance=PROCESS_GROUP_INSTANCE-0000000000003333 predefined "
        "Process 50 enrichmentMetadata",
        "S zq.entity.process_group=PROCESS_GROUP-0000000000002222 predefined Process 50 "
        "enrichmentMetadata",
        "S zq.entity.host=HOST-0000000000001111 predefined Host 50 enrichmentMetadata",
        fmt::format("S zq.entity.host_group=HOST_GROUP-{:016X} predefined Host 50 "
                    "enrichmentMetadata",
                    pg_hashHostGroup("hg1")),
        "S zq.host_group.id=hg1 predefined Host 50 enrichmentMetadata",
        // Cloud detection (the name tag names the host; tags are not parsed by default).
        "S aws.account.id=123456789012 predefined Host 30 cloudDetection",
        "S aws.region=us-east-1 predefined Host 30 cloudDetection",
        "S aws.resource.id=i-0abc predefined Host 30 cloudDetection",
        "S host.name=web-1 predefined Host 30 cloudDetection",
        "S zq.entity.ec2_instance=" +
            agent::resourceattributes::makeEntityId(9,
                                                    agent::resourceattributes::md5Fold("i-0abc")) +
            " predefined Host 30 cloudDetection",
        // Deployment: the older alias wins.
        "S deployment.release_product=shop-legacy customerDefined General 20 zovDeployment",
        // Tags: primary keys and, by default, primary fields; trimmed text.
        "S primary_tags.owner=ops customerDefined Process 10 zqEnvVar",
        "S aws.region=tag-region customerDefined Process 10 zqEnvVar",
        "S zq.cost.product=shop customerDefined Process 10 zqEnvVar",
        // Central configuration: only a key no source gave.
        "S central.key=v customerDefined Host 0 centralConfigEnrichment",
        // In the set a predefined value displaces the customer-defined ones of its key, and the
        // first value of a realm stays.
        "P aws.region=us-east-1 Host",
        "C zq.security_context=a Process",
        "C zq.security_context=b Process",
        "C central.key=v Host",
    };
}

std::vector<std::string> withCommonRows(std::vector<std::string> rows)
{
    for (std::string& row : commonRows()) {
        rows.push_back(std::move(row));
    }
    return rows;
}

TEST_F(ResourceAttributeCollectorTest, IdentificationMessageAddsTheIdentificationOnlyKeys)
{
    const auto lines = collectInChild(CollectFor::IdentificationMessage);
    EXPECT_THAT(lines, IsSupersetOf(withCommonRows({
                           "S azure.web_app.instance.id=inst-1 predefined Process 70 "
                           "processGroupResult",
                           "S k8s.pod.name=pod-from-cgi predefined Container 70 processGroupResult",
                           "S zq.process_group.id=PROCESS_GROUP-0000000000002222 predefined "
                           "Process 70 processGroupResult",
                           // Host file read after the enrichment metadata, its sections prefixed.
                           "S host.name=file-host predefined Host 60 hostFile",
                           "S host.tags.team=blue predefined Host 60 hostFile",
                           "S team=blue predefined Host 60 hostFile",
                           "S host.tags.primary_tags.env=prod predefined Host 60 hostFile",
                           "S primary_tags.env=prod predefined Host 60 hostFile",
                           "S host.custom_metadata.owner=me customerDefined Host 60 hostFile",
                           "S owner=me customerDefined Host 60 hostFile",
                           "S host.private_dns_name=ip-10.internal predefined Host 30 "
                           "cloudDetection",
                           "S host.type=m5.large predefined Host 30 cloudDetection",
                           "S aws.resource.name=web-1 predefined Host 30 cloudDetection",
                           "S process.tags.team=red customerDefined Process 10 zqEnvVar",
                           "S process.tags.primary_tags.owner=ops customerDefined Process 10 "
                           "zqEnvVar",
                           "S process.custom_metadata.costcenter=cc1 customerDefined General 10 "
                           "zqEnvVar",
                           // The host file came before the cloud: its host name stays.
                           "P host.name=file-host Host",
                           "P k8s.pod.name=ns-pod-1 Process",
                           "P k8s.pod.name=pod-from-cgi Container",
                       })));
    for (const char* absent : {"S team=red", "S costcenter=", "S primary_tags.cloud=",
                               "P host.name=web-1", "C aws.region=", "C host.name=",
                               "S host.name=ignored", "S expr.key="}) {
        EXPECT_THAT(lines, Not(Contains(HasSubstr(absent)))) << absent;
    }
}

TEST_F(ResourceAttributeCollectorTest, EnrichmentLeavesOutTheIdentificationOnlyKeys)
{
    const auto lines = collectInChild(CollectFor::Enrichment);
    EXPECT_THAT(lines, IsSupersetOf(withCommonRows({
                           "S host.name=file-host predefined Host 60 hostFile",
                           // Prefix mode 0: only primary keys leave the tag sections.
                           "S primary_tags.env=prod predefined Host 60 hostFile",
                           "P host.name=file-host Host",
                       })));
    for (const char* absent :
         {"azure.web_app.instance.id", "k8s.pod.name=pod-from-cgi", "zq.process_group.id",
          "host.tags.", "host.custom_metadata.", "S team=", "S owner=", "host.type",
          "host.private_dns_name", "aws.resource.name", "process.tags.", "process.custom_metadata.",
          "costcenter"}) {
        EXPECT_THAT(lines, Not(Contains(HasSubstr(absent)))) << absent;
    }
}

TEST_F(ResourceAttributeCollectorTest, MetadatafileCreationNeverReadsTheHostFile)
{
    for (const bool prioritizeHost : {false, true}) {
        runtime->setBoolean("optionPrioritizeHostOverProcessMdNative", prioritizeHost, 100, false);
        const auto lines = collectInChild(CollectFor::MetadatafileCreation);
        EXPECT_THAT(lines, IsSupersetOf(withCommonRows({"P host.name=web-1 Host"})));
        EXPECT_THAT(lines, Not(Contains(HasSubstr("hostFile"))));
        EXPECT_THAT(lines, Not(Contains(HasSubstr("process.tags."))));
    }
}

TEST_F(ResourceAttributeCollectorTest, DisabledIdentificationExtrasCollectLikeEnrichment)
{
    const auto enrichment = collectInChild(CollectFor::Enrichment);
    runtime->setBoolean("optionAdditionalResourceAttributesForIdentificationMsgNative", false, 100,
                        false);
    EXPECT_EQ(collectInChild(CollectFor::IdentificationMessage), enrichment);
}

TEST_F(ResourceAttributeCollectorTest, PrioritizedHostFileWinsOverTheEnrichmentMetadata)
{
    ratest::writeMetadataFiles(metadataDir.path(), "# customer-defined\nshared.key=host\n",
                               "shared.key=process\n");
    const auto kept = [this] {
        for (const std::string& line : collectInChild(CollectFor::Enrichment)) {
            if (line.starts_with("C shared.key=")) {
                return line;
            }
        }
        return std::string();
    };
    EXPECT_EQ(kept(), "C shared.key=process Host");
    runtime->setBoolean("optionPrioritizeHostOverProcessMdNative", true, 100, false);
    EXPECT_EQ(kept(), "C shared.key=host Host");
}

TEST_F(ResourceAttributeCollectorTest, WithoutTheServerProtocolOnlyTheRawSettingsAreCopied)
{
    agent.protocol = false;
    const auto lines = collectInChild(CollectFor::IdentificationMessage);
    EXPECT_THAT(lines, Contains("S zq.env_vars.zq_tags=team=red primary_tags.owner=ops "
                                "aws.region=tag-region zq.cost.product=shop customerDefined "
                                "General 10 zqEnvVar"));
    EXPECT_THAT(lines, Not(Contains(HasSubstr("zq.env_vars.zq_custom_prop"))));
    EXPECT_THAT(lines, Not(Contains(HasSubstr("process.tags."))));
    EXPECT_THAT(lines, Not(Contains(HasSubstr("S primary_tags.owner="))));
}

TEST_F(ResourceAttributeCollectorTest, BudgetAndCloudTagsFollowTheRuntimeProperties)
{
    runtime->setBoolean("debugDisableCloudTagsParsingNative", false, 100, false);
    runtime->setInteger("optionMaxNumPrimaryQuarnTags", 1, 100, false);
    auto lines = collectInChild(CollectFor::Enrichment);
    // The host file's primary tag comes first and takes the only unit of the budget; the
    // storage keeps every record all the same.
    EXPECT_THAT(lines, Contains("S primary_tags.cloud=tagged predefined Host 30 cloudDetection"));
    EXPECT_THAT(lines, Contains("P primary_tags.env=prod Host"));
    EXPECT_THAT(lines, Not(Contains(HasSubstr("P primary_tags.cloud="))));
    EXPECT_THAT(lines, Not(Contains(HasSubstr("C primary_tags.owner="))));

    runtime->setBoolean("debugDisablePrimaryQuarnFieldsAndTagsNative", true, 100, false);
    lines = collectInChild(CollectFor::Enrichment);
    EXPECT_THAT(lines, Not(Contains(HasSubstr("P primary_tags."))));
    EXPECT_THAT(lines, Not(Contains(HasSubstr("C primary_tags."))));
    EXPECT_THAT(lines, Contains("S primary_tags.env=prod predefined Host 60 hostFile"));
}

TEST_F(ResourceAttributeCollectorTest, SecretValuesNeverReachTheLog)
{
    otel.push_back({util::HashableString("db.password"), util::HashableString("hunter2")});
    runtime->setBoolean("optionAllowPrimaryQuarnsFieldsViaZqTagsNative", true, 100, false);
    const std::string text = envtest::inChildWith(
        {{"ZQ_TAGS", "api_token=tok123 primary_tags.secret_key=tok456"}}, [this] {
            ResourceAttributeCollector collector(agent);
            (void)collector.collectAttributes(CollectFor::IdentificationMessage);
            std::string all;
            for (const auto& line : log.lines()) {
                all += line.text + "\n";
            }
            return all;
        });
    EXPECT_THAT(text, HasSubstr("Resource Attribute from OTEL Env Vars [db.password:<hidden>]"));
    EXPECT_THAT(text, HasSubstr("[process.tags.api_token:<hidden>]"));
    for (const char* secret : {"hunter2", "tok123", "tok456"}) {
        EXPECT_THAT(text, Not(HasSubstr(secret))) << secret;
    }
}

TEST_F(ResourceAttributeCollectorTest, CollectionsOnSeveralThreadsAgree)
{
    agent.protocol = false; // no tags from the environment
    ResourceAttributeCollector collector(agent);
    const auto reference = ratest::setLines(*collector.collectAttributes(CollectFor::Enrichment));
    std::vector<std::vector<std::string>> results(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([&, i] {
            const auto purpose = i % 2 == 0 ? CollectFor::Enrichment : CollectFor::IdentificationMessage;
            resourceattributes::ResourceAttributeStorageBuilder builder(&log);
            collector.collect(builder, purpose);
            results[i] = ratest::setLines(*collector.collectAttributes(CollectFor::Enrichment));
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const auto& lines : results) {
        EXPECT_EQ(lines, reference);
    }
}

} // namespace collectortest
