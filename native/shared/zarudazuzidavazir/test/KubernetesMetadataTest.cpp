#include "CLogCapture.h"
#include "PathTestSupport.h"
#include "StringBlock.h"

#include <zarudazuzidavazir/pg/ContainerDetection.h>
#include <zarudazuzidavazir/pg/Enrichment.h>
#include <zarudazuzidavazir/pg/Kubernetes.h>

#include <zq/md5.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace k8stest {

using Environment = pgtest::StringBlock;

struct MetadataDeleter {
    void operator()(PgKubernetesMetadata* metadata) const { pg_freeKubernetesMetadata(metadata); }
};
using Metadata = std::unique_ptr<PgKubernetesMetadata, MetadataDeleter>;

std::string describe(const PgKubernetesMetadata* m)
{
    return m == nullptr ? "none"
                        : std::string(m->containerName) + "|" + m->podName + "|" + m->namespace_ +
                              "|" + m->podUid + "|" + m->clusterId;
}

std::string take(char* text)
{
    std::string result = text != nullptr ? text : "(null)";
    std::free(text);
    return result;
}

TEST(KubernetesMetadata, SourcesInOrder)
{
    pathtest::ScratchDirectory root;
    pg_setContainerRootForTesting(root.path().c_str());
    const std::string conf = root / "container.conf";
    Environment pod({"POD_NAMESPACE=shop"});
    Environment plain({"HOME=/"});
    clogtest::CLogCapture log;

    pathtest::writeFile(conf,
                        "[container]\nk8s_fullpodname = web-7d9f8-abcde\nk8s_namespace = prod\n"
                        "k8s_poduid = u-1\n");
    EXPECT_EQ(describe(Metadata(pg_readKubernetesMetadata(pod.get(), "k8s_x_y_z_w", conf.c_str(),
                                                          ZQ_LOG_INFO))
                           .get()),
              "|web-7d9f8-abcde|prod|u-1|");
    EXPECT_TRUE(log.contains("Kubernetes metadata detection by container.conf (" + conf + ")"));
    EXPECT_TRUE(
        log.contains("Kubernetes metadata: {\"container\":\"\",\"pod\":\"web-7d9f8-abcde\""));

    // Without the namespace the file gives nothing, and the container name is parsed.
    pathtest::writeFile(conf, "[container]\nk8s_fullpodname = web\n");
    EXPECT_EQ(
        describe(Metadata(pg_readKubernetesMetadata(plain.get(), "k8s_web.1_pod-abc_prod_1234_0",
                                                    conf.c_str(), ZQ_LOG_INFO))
                     .get()),
        "web|pod-abc|prod|1234|");
    EXPECT_TRUE(log.contains("Kubernetes metadata detection by container.conf (" + conf +
                             ") was not successful"));
    EXPECT_EQ(
        describe(Metadata(pg_readKubernetesMetadata(pod.get(), "k8s_web_pod", nullptr, ZQ_LOG_INFO))
                     .get()),
        "none")
        << "a Docker name that does not parse ends the search";
    EXPECT_TRUE(log.contains("failed to parse k8s container name: k8s_web_pod"));

    EXPECT_EQ(
        describe(
            Metadata(pg_readKubernetesMetadata(plain.get(), "app_pod_ns_uid", nullptr, 0)).get()),
        "none")
        << "outside a pod";
    EXPECT_EQ(
        describe(
            Metadata(pg_readKubernetesMetadata(pod.get(), "app_pod_ns_uid", nullptr, 0)).get()),
        "app|pod|ns|uid|");
    const Metadata fromHost(pg_readKubernetesMetadata(pod.get(), "no-fields", nullptr, 0));
    ASSERT_NE(fromHost, nullptr);
    EXPECT_STREQ(fromHost->namespace_, "shop");
    EXPECT_STRNE(fromHost->podName, "") << "the host name";
    pg_setContainerRootForTesting(nullptr);
}

TEST(KubernetesMetadata, BasePodNames)
{
    const struct {
        bool keepIds;
        const char* name;
        const char* base;
    } cases[] = {
        {false, "shop-web-7d9f8b6c5d-x2k4z", "shop-web-*"},
        {true, "shop-web-7d9f8b6c5d-x2k4z", "shop-web"},
        {false, "worker-abc12", "worker"},
        {true, "worker-abc12", "worker"},
        {false, "db-0", "db-*"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(take(pg_getBasePodName(c.keepIds, c.name)), c.base) << c.name;
    }
    // A name of exactly 63 characters loses its last 5 letters or digits.
    const std::string long63 = std::string(58, 'q') + "zzzzz";
    EXPECT_EQ(take(pg_getBasePodName(false, long63.c_str())), std::string(58, 'q'));

    char* parts[4];
    ASSERT_TRUE(pg_splitKubernetesContainerName("web.1_pod-abc_prod_1234_0", parts));
    EXPECT_EQ(take(parts[0]), "web");
    EXPECT_EQ(take(parts[1]), "pod-abc");
    EXPECT_EQ(take(parts[2]), "prod");
    EXPECT_EQ(take(parts[3]), "1234");
    EXPECT_FALSE(pg_splitKubernetesContainerName("a_b_c", parts));
}

std::string ruleOutcome(const char* rules, std::vector<std::string> environment,
                        const char* ns = "production")
{
    Environment env(std::move(environment));
    PgKubernetesRuleResult outcome;
    pg_evaluateKubernetesPGRules(&outcome, ns, rules, env.get(), "shop-web");
    std::string result = std::to_string(outcome.ignoreContainerName) +
                         std::to_string(outcome.ignoreBasePodName) +
                         std::to_string(outcome.ignoreNamespace) + "|" +
                         (outcome.ruleResult != nullptr ? outcome.ruleResult : "(null)") + "|" +
                         (outcome.groupName != nullptr ? outcome.groupName : "(null)");
    pg_freeKubernetesRuleResult(&outcome);
    return result;
}

TEST(KubernetesMetadata, PgRulesTable)
{
    EXPECT_EQ(ruleOutcome("prod:STARTS:PROPERTY KUBERNETES_NAMESPACE", {}), "110|(null)|(null)");
    EXPECT_EQ(ruleOutcome("prod:STARTS:ENV_VAR ZQ_RELEASE_PRODUCT", {}), "111|shop-web|shop-web");
    EXPECT_EQ(ruleOutcome("prod:STARTS:ENV_VAR zq_release_product,ENV_VAR ZQ_RELEASE_STAGE,"
                          "PROPERTY kubernetes_basepodname",
                          {"ZQ_RELEASE_PRODUCT=Shop", "ZQ_RELEASE_STAGE=live"}),
              "101|ZQ_RELEASE_PRODUCT=Shop;ZQ_RELEASE_STAGE=live|Shop live shop-web");
    EXPECT_EQ(
        ruleOutcome("test:EQUALS:PROPERTY KUBERNETES_NAMESPACE;prod:CONTAINS:ENV_VAR B,ENV_VAR A",
                    {"A=1", "B=2"}),
        "111|A=1;B=2|(null)")
        << "the first holding rule; texts sorted";
    EXPECT_EQ(ruleOutcome("prod:STARTS:ENV_VAR A,ENV_VAR A,ENV_VAR A,ENV_VAR A,ENV_VAR A", {"A=1"}),
              "000|A=1;A=1;A=1;A=1|shop-web")
        << "a fifth ENV_VAR is invalid: everything is kept";
    EXPECT_EQ(ruleOutcome("prod:STARTS:PROPERTY OTHER", {}), "000|(null)|shop-web");
    EXPECT_EQ(ruleOutcome("prod:STARTS:ENV_VAR MISSING", {}), "000|(null)|shop-web")
        << "nothing kept and nothing collected keeps everything";
    EXPECT_EQ(ruleOutcome("", {}), "000|(null)|(null)");
    clogtest::CLogCapture log;
    EXPECT_EQ(ruleOutcome(";prod:STARTS:PROPERTY KUBERNETES_NAMESPACE", {}), "000|(null)|(null)");
    EXPECT_TRUE(log.contains("invalid kubernetesPGRule (empty)"));
    EXPECT_EQ(ruleOutcome(":STARTS:x;prod:STARTS:PROPERTY KUBERNETES_NAMESPACE", {}),
              "000|(null)|(null)");
    EXPECT_TRUE(log.contains("invalid kubernetesPGRule \":STARTS:x\""));
}

TEST(KubernetesMetadata, NamesAndItems)
{
    PgIdSettings settings{};
    char rules[] = "prod:STARTS:PROPERTY KUBERNETES_NAMESPACE";
    settings.kubernetesPGRules = rules;
    char container[] = "web-1";
    char pod[] = "shop-web-7d9f8b6c5d-x2k4z";
    char ns[] = "production";
    char uid[] = "u-1";
    char cluster[] = "";
    const PgKubernetesMetadata metadata{container, pod, ns, uid, cluster};
    ProcessGroupIdResult result{};
    PgIdInput input{};
    PgIdContext ctx{};
    ctx.result = &result;
    ctx.input = &input;
    ctx.settings = &settings;
    pg_applyKubernetesNames(&ctx, &metadata);

    ASSERT_EQ(result.groupItems.count, 3u);
    EXPECT_EQ(result.groupItems.items[0].ignored, 1)
        << "the container name is left out by the rule";
    EXPECT_STREQ(result.groupItems.items[0].text, "web-*") << "masked unless kept";
    EXPECT_EQ(result.groupItems.items[1].ignored, 1);
    EXPECT_STREQ(result.groupItems.items[1].value, "shop-web-*");
    EXPECT_EQ(result.groupItems.items[2].ignored, 0);
    EXPECT_STREQ(result.groupItems.items[2].value, "production");
    EXPECT_EQ(result.nodeItems.count, 4u) << "no cluster id item for an empty cluster id";
    EXPECT_EQ(result.cgItems.count, 3u);
    EXPECT_EQ(result.cgiItems.count, 4u);
    EXPECT_STREQ(ctx.pendingNodeNamePart, pod);
    EXPECT_STREQ(ctx.pendingGroupNamePart, "shop-web-*");
    EXPECT_STREQ(result.cgiName, "shop-web-7d9f8b6c5d-x2k4z web-*");
    EXPECT_STREQ(result.cgName, "shop-web-*");
    processgroupid_freeResultItems(&result);

    char empty[] = "";
    const PgKubernetesMetadata noNamespace{container, pod, empty, uid, cluster};
    clogtest::CLogCapture log;
    pg_applyKubernetesNames(&ctx, &noNamespace);
    EXPECT_TRUE(log.contains("could not handle KubernetesMetadata"));
    EXPECT_EQ(result.groupItems.count, 0u);
}

struct Entry {
    int section;
    std::string key;
    std::string value;
};

TEST(Enrichment, FileEntriesThenTheEntityIds)
{
    pathtest::ScratchDirectory dir;
    std::filesystem::create_directories(dir.path() / "vostrelan/enrichment");
    pathtest::writeFile(dir / PG_ENRICHMENT_PROCESS_FILE, "# predefined\n"
                                                          " team = shop \n"
                                                          "## host.tags\n"
                                                          "\n"
                                                          "# customer-defined\n"
                                                          "=novalue\n"
                                                          "owner=ops\n");
    pg_setEnrichmentDirForTesting(dir.path().c_str());
    std::vector<Entry> entries;
    PgEnrichmentIds ids{};
    ids.hostId = 0x1a;
    ids.groupId = 0x2b;
    ids.groupInstanceId = 0x3c;
    ids.hostGroup = "blue";
    ids.varnholdexIdsPresent = 1;
    ids.processVarnholdexId = 0x4d;
    const auto collect = [](int section, const char* keyBegin, const char* keyEnd,
                            const char* valueBegin, const char* valueEnd, void* user) {
        static_cast<std::vector<Entry>*>(user)->push_back(
            {section, std::string(keyBegin, keyEnd), std::string(valueBegin, valueEnd)});
        return 0;
    };
    EXPECT_EQ(pg_readEnrichmentMetadata(&ids, collect, &entries), 0);

    MD5_CTX md5;
    MD5Init(&md5);
    MD5Update(&md5,
              "\x00\x04"
              "blue",
              6);
    unsigned char digest[ZQ_MD5_DIGEST_LENGTH];
    MD5Final(&md5, digest);
    std::uint64_t hostGroupId = 0;
    for (int i = 7; i >= 0; --i) {
        hostGroupId = (hostGroupId << 8) | digest[i];
    }
    char hostGroupValue[64];
    std::snprintf(hostGroupValue, sizeof hostGroupValue, "HOST_GROUP-%016llX",
                  static_cast<unsigned long long>(hostGroupId));
    ASSERT_EQ(entries.size(), 8u);
    EXPECT_EQ(entries[0].section, 1);
    EXPECT_EQ(entries[0].key + "=" + entries[0].value, "team=shop");
    EXPECT_EQ(entries[1].section, 2);
    EXPECT_EQ(entries[1].key + "=" + entries[1].value, "owner=ops");
    EXPECT_EQ(entries[2].value, "PROCESS_GROUP_INSTANCE-000000000000003C");
    EXPECT_EQ(entries[3].value, "PROCESS_GROUP-000000000000002B");
    EXPECT_EQ(entries[4].value, "HOST-000000000000001A");
    EXPECT_EQ(entries[5].key, "zq.entity.host_group");
    EXPECT_EQ(entries[5].value, hostGroupValue);
    EXPECT_EQ(entries[6].key + "=" + entries[6].value, "zq.host_group.id=blue");
    EXPECT_EQ(entries[7].key + "=" + entries[7].value,
              "zq.varnholdex.process=PROCESS-000000000000004D");
    EXPECT_EQ(pg_hashHostGroup("blue"), hostGroupId);

    // The first non-zero answer ends the reading; a generated value that does not fit gives -1.
    EXPECT_EQ(pg_readEnrichmentMetadata(
                  &ids,
                  [](int, const char*, const char*, const char*, const char*, void*) { return 7; },
                  nullptr),
              7);
    const std::string longGroup(450, 'g');
    ids.hostGroup = longGroup.c_str();
    entries.clear();
    EXPECT_EQ(pg_readEnrichmentMetadata(&ids, collect, &entries), -1);
    EXPECT_EQ(pg_readEnrichmentMetadata(nullptr, collect, &entries), -1);

    pathtest::writeFile(dir / PG_ENRICHMENT_HOST_FILE, "## host.custom_metadata\nrack=r1\n");
    std::vector<std::string> host;
    EXPECT_EQ(pg_readHostMetadata(
                  [](int section, int subsection, const char* keyBegin, const char* keyEnd,
                     const char* valueBegin, const char* valueEnd, void* user) {
                      static_cast<std::vector<std::string>*>(user)->push_back(
                          std::to_string(section) + std::to_string(subsection) + ":" +
                          std::string(keyBegin, keyEnd) + "=" + std::string(valueBegin, valueEnd));
                      return 0;
                  },
                  &host),
              0);
    EXPECT_EQ(host, std::vector<std::string>{"12:rack=r1"});
    pg_setEnrichmentDirForTesting(nullptr);
}

} // namespace k8stest
