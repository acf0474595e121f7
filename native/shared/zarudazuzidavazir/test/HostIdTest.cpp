#include "CLogCapture.h"
#include "PathTestSupport.h"
#include "StringBlock.h"

#include <zarudazuzidavazir/pg/ContainerDetection.h>
#include <zarudazuzidavazir/pg/HostId.h>
#include <zarudazuzidavazir/pg/Kubernetes.h>
#include <zarudazuzidavazir/pg/PgIdContext.h>
#include <zarudazuzidavazir/pg/PgIdSettings.h>
#include <zarudazuzidavazir/pg/Standalone.h>

#include <zq/md5.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace hostidtest {

// The published folding: MD5, the first 8 digest bytes XOR the last 8, read in either order.
std::uint64_t folded(const std::string& text, bool bigEndian)
{
    MD5_CTX md5;
    MD5Init(&md5);
    MD5Update(&md5, text.data(), static_cast<int>(text.size()));
    unsigned char digest[ZQ_MD5_DIGEST_LENGTH];
    MD5Final(&md5, digest);
    std::uint64_t id = 0;
    for (int i = 0; i < 8; ++i) {
        const int at = bigEndian ? i : 7 - i;
        id = (id << 8) | static_cast<std::uint64_t>(digest[at] ^ digest[at + 8]);
    }
    return id;
}

std::uint64_t big(const std::string& text)
{
    return folded(text, true);
}

std::uint64_t little(const std::string& text)
{
    return folded(text, false);
}

// MurmurHash2's 64-bit hash-combine step.
std::uint64_t combine(std::uint64_t seed, std::uint64_t value)
{
    const std::uint64_t m = 0xc6a4a7935bd1e995ULL;
    std::uint64_t k = value * m;
    k ^= k >> 47;
    k *= m;
    return (seed ^ k) * m + 0xe6546b64ULL;
}

using Environment = pgtest::StringBlock;

struct SettingsDeleter {
    void operator()(PgIdSettings* settings) const { pg_freeGroupIdSettings(settings); }
};
using Settings = std::unique_ptr<PgIdSettings, SettingsDeleter>;

class HostId : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_cloudRun = m_scratch / "cloudrun";
        m_ecs = m_scratch / "ecs.json";
        pg_setPlatformFilesForTesting(m_cloudRun.c_str(), m_ecs.c_str());
    }
    void TearDown() override { pg_setPlatformFilesForTesting(nullptr, nullptr); }

    std::uint64_t hostId(const PgKubernetesNodeMetadata* node, const Environment& environment,
                         const PgIdSettings* settings, const char* mountinfo = nullptr,
                         int* status = nullptr)
    {
        return pg_calculateHostId(node, "host-a", environment.get(), mountinfo, settings, status);
    }

    pathtest::ScratchDirectory m_scratch;
    std::string m_cloudRun;
    std::string m_ecs;
};

TEST_F(HostId, TheFirstAvailableIdentityWins)
{
    const Settings fargate(pg_parseGroupIdSettings("[general]\nenableFargateHostIDCalc on\n"));
    const Settings keepIds(
        pg_parseGroupIdSettings("[general]\nkeepIdsInCloudFoundryApplicationName on\n"));
    pathtest::writeFile(m_cloudRun, "[other]\ninstanceId wrong\n[cloudrun]\ninstanceId run-7\n");
    pathtest::writeFile(m_ecs,
                        R"({"Labels":{"com.amazonaws.ecs.cluster":"arn:aws:ecs:eu:1:cluster/prod",)"
                        R"("com.amazonaws.ecs.task-definition-family":"shop"}})");
    const std::string vcap = R"(VCAP_APPLICATION={"application_name":"shop42","instance_index":0,)"
                             R"("space_id":"sp-1","space_name":"dev"})";
    char nodeName[] = "node-1";
    char clusterId[] = "cluster-9";
    char empty[] = "";
    const PgKubernetesNodeMetadata node{nodeName, clusterId};
    const PgKubernetesNodeMetadata noCluster{nodeName, empty};
    const Environment all({vcap, "K_SERVICE=s", "K_REVISION=r", "ECS_CONTAINER_METADATA_URI=x"});
    const Environment cloudRunAndEcs(
        {"K_SERVICE=s", "K_REVISION=r", "ECS_CONTAINER_METADATA_URI_V4=x"});
    const Environment halfCloudRun({"K_SERVICE=s", "ECS_CONTAINER_METADATA_URI_V4=x"});
    const Environment none({});

    int status = -1;
    EXPECT_EQ(hostId(&node, all, fargate.get(), nullptr, &status),
              combine(big("cluster-9"), big("node-1")));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(hostId(&noCluster, all, fargate.get()), little("host-a"))
        << "incomplete node metadata goes straight to the host name";
    EXPECT_EQ(hostId(nullptr, all, fargate.get()), big("shop*_0_sp-1"));
    EXPECT_EQ(hostId(nullptr, all, keepIds.get()), big("shop42_0_sp-1"));
    EXPECT_EQ(hostId(nullptr, cloudRunAndEcs, fargate.get()), big("run-7"));
    EXPECT_EQ(hostId(nullptr, halfCloudRun, fargate.get()), combine(big("prod"), big("shop")))
        << "Cloud Run needs both variables; the ECS cluster is cut after its last slash";
    EXPECT_EQ(hostId(nullptr, halfCloudRun, nullptr), little("host-a")) << "ECS only when enabled";
    EXPECT_EQ(hostId(nullptr, none, nullptr), little("host-a"));

    clogtest::CLogCapture log;
    EXPECT_EQ(pg_calculateHostId(nullptr, "", none.get(), nullptr, nullptr, &status), 0u);
    EXPECT_NE(status, 0);
    EXPECT_TRUE(log.contains("hostId calculation: no hostname was detected"));
}

TEST_F(HostId, BrokenPlatformFilesFallThrough)
{
    const Settings fargate(pg_parseGroupIdSettings("[general]\nenableFargateHostIDCalc on\n"));
    const Environment cloudRunAndEcs({"K_SERVICE=s", "K_REVISION=r", "ECS_CONTAINER_METADATA_URI=x",
                                      "VCAP_APPLICATION=not json"});
    clogtest::CLogCapture log;
    EXPECT_EQ(hostId(nullptr, cloudRunAndEcs, fargate.get()), little("host-a"))
        << "no Cloud Run file, no ECS file";
    EXPECT_TRUE(log.contains("hostId calculation: parsing ECS file failed"));

    pathtest::writeFile(m_cloudRun, "[cloudrun]\nservice x\n");
    pathtest::writeFile(m_ecs, R"({"Labels":{"com.amazonaws.ecs.cluster":"c"}})");
    EXPECT_EQ(hostId(nullptr, cloudRunAndEcs, fargate.get()), little("host-a"));
    EXPECT_TRUE(log.contains("hostId calculation: cJSON_GetObjectItem failed for "
                             "`com.amazonaws.ecs.task-definition-family`"));

    // The Cloud Run file lies in the shared temporary directory: a link planted there is not read.
    const std::string target = m_scratch / "planted";
    pathtest::writeFile(target, "[cloudrun]\ninstanceId planted\n");
    std::remove(m_cloudRun.c_str());
    ASSERT_EQ(::symlink(target.c_str(), m_cloudRun.c_str()), 0);
    EXPECT_EQ(hostId(nullptr, cloudRunAndEcs, nullptr), little("host-a"));
}

TEST_F(HostId, PodUidAndContainerNameSplitContainersOfOnePod)
{
    const Settings settings(
        pg_parseGroupIdSettings("[general]\naddKubernetesPodUIDAndContainerNameToHostID on\n"));
    const std::string mountinfo = m_scratch / "mountinfo";
    const auto forContainer = [&](const std::string& container) {
        pathtest::writeFile(mountinfo, "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                       "23 1 8:1 /var/lib/kubelet/pods/uid-1/containers/" +
                                           container +
                                           "/abc /dev/termination-log rw - ext4 /dev/sda1 rw\n");
        return hostId(nullptr, Environment({}), settings.get(), mountinfo.c_str());
    };
    clogtest::CLogCapture log;
    const std::uint64_t web = forContainer("web");
    EXPECT_EQ(web, combine(little("host-a"), big("uid-1/containers/web")));
    EXPECT_TRUE(log.contains("hostId calculation: included Pod UID 'uid-1'"));
    EXPECT_TRUE(log.contains("hostId calculation: included container name 'web'"));
    EXPECT_NE(forContainer("sidecar"), web);

    pathtest::writeFile(mountinfo, "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
    EXPECT_EQ(hostId(nullptr, Environment({}), settings.get(), mountinfo.c_str()),
              combine(little("host-a"), 0));
    EXPECT_TRUE(log.contains("hostId calculation: no Pod UID and container name found"));
}

TEST(CloudFoundryAttributes, ReadsTheMembersOfTheApplicationObject)
{
    PgCloudFoundryAttributes* attributes = pg_readCloudFoundryAttributes(
        R"({"application_name":"shop","space_id":"s1","space_name":"dev","instance_index":3,)"
        R"("instance_id":"i-1","application_id":"a-1","other":true})");
    ASSERT_NE(attributes, nullptr);
    EXPECT_STREQ(attributes->application_name, "shop");
    EXPECT_STREQ(attributes->space_id, "s1");
    EXPECT_STREQ(attributes->space_name, "dev");
    EXPECT_STREQ(attributes->instance_index, "3");
    EXPECT_STREQ(attributes->instance_id, "i-1");
    EXPECT_STREQ(attributes->application_id, "a-1");
    pg_freeCloudFoundryAttributes(attributes);

    attributes = pg_readCloudFoundryAttributes(R"({"instance_index":"3"})");
    ASSERT_NE(attributes, nullptr);
    EXPECT_EQ(attributes->instance_index, nullptr) << "only a number is an index";
    EXPECT_EQ(attributes->application_name, nullptr);
    pg_freeCloudFoundryAttributes(attributes);

    EXPECT_EQ(pg_readCloudFoundryAttributes("[1,2]"), nullptr);
    EXPECT_EQ(pg_readCloudFoundryAttributes("{"), nullptr);
    EXPECT_EQ(pg_readCloudFoundryAttributes(nullptr), nullptr);
}

TEST(KubernetesEnvironment, PodNamespaceVariableOrNamespaceFile)
{
    pathtest::ScratchDirectory root;
    pg_setContainerRootForTesting(root.path().c_str());
    const Environment withVariable({"pod_namespace=shop"});
    const Environment without({"HOME=/"});

    EXPECT_TRUE(pg_isKubernetesEnvironment(withVariable.get()));
    EXPECT_FALSE(pg_isKubernetesEnvironment(without.get()));
    EXPECT_EQ(pg_getKubernetesNamespace(without.get()), nullptr);

    // Below the fake root (a path joined to an absolute one would replace it).
    const std::string file = root.path().string() + PG_KUBERNETES_NAMESPACE_FILE;
    ASSERT_EQ(file.rfind(root.path().string(), 0), 0u);
    std::filesystem::create_directories(std::filesystem::path(file));
    EXPECT_FALSE(pg_isKubernetesEnvironment(without.get())) << "a directory is no namespace file";
    std::filesystem::remove(file);
    pathtest::writeFile(file, std::string(300, 'n'));
    EXPECT_TRUE(pg_isKubernetesEnvironment(without.get()));

    char* fromFile = pg_getKubernetesNamespace(without.get());
    ASSERT_NE(fromFile, nullptr);
    EXPECT_EQ(std::string(fromFile), std::string(254, 'n')) << "at most 254 bytes of the file";
    std::free(fromFile);
    char* fromVariable = pg_getKubernetesNamespace(withVariable.get());
    ASSERT_NE(fromVariable, nullptr);
    EXPECT_STREQ(fromVariable, "shop") << "the variable comes first";
    std::free(fromVariable);
    EXPECT_STREQ(pg_findEnvEntry(withVariable.get(), "POD_NAMESPACE"), "pod_namespace=shop");
    pg_setContainerRootForTesting(nullptr);
}

TEST(KubernetesEnvironment, NodeMetadataNeedsBothKeys)
{
    pathtest::ScratchDirectory scratch;
    const std::string conf = scratch / "container.conf";
    pathtest::writeFile(conf, "[container]\nk8s_node_name = node-1\nk8s_cluster_id = c-9\n");
    PgKubernetesNodeMetadata* node = pg_readKubernetesNodeMetadata(conf.c_str());
    ASSERT_NE(node, nullptr);
    EXPECT_STREQ(node->nodeName, "node-1");
    EXPECT_STREQ(node->clusterId, "c-9");
    pg_freeKubernetesNodeMetadata(node);

    pathtest::writeFile(conf, "[container]\nk8s_node_name = node-1\n");
    EXPECT_EQ(pg_readKubernetesNodeMetadata(conf.c_str()), nullptr);
    EXPECT_EQ(pg_readKubernetesNodeMetadata((scratch / "missing.conf").c_str()), nullptr);
}

TEST(StandaloneMode, VariableThenExecutableThenOsAgent)
{
    const struct {
        const char* variable;
        const char* exePath;
        bool standalone;
    } cases[] = {
        {"ZQ_STANDALONE=true", "/usr/bin/python3", true},
        {"ZQ_STANDALONE= Off ", "/opt/sorbanixz", false},
        {"zembo_standalone=1", "/usr/bin/python3", true},
        {"ZQ_STANDALONE=maybe", "/opt/x/sorbanixremoteplugin", true},
        {"OTHER=1", "/opt/sorbanixz", true},
    };
    for (const auto& c : cases) {
        const Environment environment({c.variable});
        EXPECT_EQ(pg_isStandaloneMode(c.exePath, environment.get()), c.standalone)
            << c.variable << " " << c.exePath;
    }

    pathtest::ScratchDirectory dir;
    EXPECT_FALSE(pg_isOsAgentPresentIn(dir.path().c_str()));
    pathtest::writeFile(dir / "agent.state", "running");
    EXPECT_TRUE(pg_isOsAgentPresentIn(dir.path().c_str()));
}

TEST(ProcessGroupIdInput, DescribesTheOwnProcess)
{
    ASSERT_EQ(::setenv("ZQ_HOSTIDTEST_MARK", "here", 1), 0);
    const Settings settings(pg_parseGroupIdSettings("[general]\nhostID 0x1a2b\n"));
    PgIdInput* input = processgroupid_createInput(settings.get());
    ::unsetenv("ZQ_HOSTIDTEST_MARK");
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->pid, ::getpid());
    EXPECT_EQ(input->hostId, 0x1a2bu) << "the settings' fixed host id";
    char exe[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    EXPECT_STREQ(input->exePath, exe);
    ASSERT_NE(input->commandLine, nullptr);
    ASSERT_NE(input->commandLine[0], nullptr);
    bool marked = false;
    for (char** entry = input->environment; entry != nullptr && *entry != nullptr; ++entry) {
        marked = marked || std::strcmp(*entry, "ZQ_HOSTIDTEST_MARK=here") == 0;
    }
    EXPECT_TRUE(marked) << "a copy of the environment at the call";
    EXPECT_NE(input->containerName, nullptr);
    EXPECT_NE(input->containerImageName, nullptr);
    EXPECT_NE(input->containerId, nullptr);
    EXPECT_NE(input->workDir, nullptr);
    EXPECT_EQ(input->exeName, nullptr);
    processgroupid_freeInput(input);

    input = processgroupid_createInput(nullptr);
    ASSERT_NE(input, nullptr);
    EXPECT_NE(input->hostId, 0u) << "computed when the settings fix none";
    processgroupid_freeInput(input);
}

} // namespace hostidtest
