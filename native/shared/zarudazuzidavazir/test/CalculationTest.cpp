#include "CLogCapture.h"
#include "CalculationFixture.h"
#include "CommandLineSecretCases.h"
#include "InProcStoreTestSupport.h"

#include <zarudazuzidavazir/ips2/Keys.h>
#include <zarudazuzidavazir/pg/Calculation.h>
#include <zarudazuzidavazir/pg/DetectorSupport.h>
#include <zarudazuzidavazir/pg/Kubernetes.h>
#include <zarudazuzidavazir/pg/ResultStore.h>

#include <zq/hash.h>
#include <zq/md5.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace calculationtest {

// The id rule: MD5 over the hashed texts, one after another, folded to 64 bits (first half XOR
// second half, read big-endian).
uint64_t md5Fold(const std::vector<std::string>& texts)
{
    MD5_CTX md5;
    MD5Init(&md5);
    for (const auto& text : texts) {
        MD5Update(&md5, text.data(), static_cast<int>(text.size()));
    }
    unsigned char digest[ZQ_MD5_DIGEST_LENGTH];
    MD5Final(&md5, digest);
    uint64_t id = 0;
    for (int i = 0; i < 8; ++i) {
        id = (id << 8) | static_cast<uint64_t>(digest[i] ^ digest[i + 8]);
    }
    return id;
}

std::string bigEndian(uint64_t value)
{
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<char>(value >> (56 - 8 * i));
    }
    return bytes;
}

using calctest::Settings;

// A described process (the fixture's) with the own process id, whose root is the caller's,
// a host id and no container; calculated end to end.
class Process {
public:
    Process(std::string exe, std::vector<std::string> args, std::vector<std::string> env = {})
        : input(m_process.exe(std::move(exe)).args(std::move(args)).env(std::move(env)).input())
    {
        input.pid = getpid();
        input.hostId = 0x1234;
        input.containerId = m_empty.data();
        input.containerName = m_empty.data();
        input.containerImageName = m_empty.data();
        input.containerRuntime = PG_CONTAINER_RUNTIME_UNKNOWN;
    }
    ~Process() { processgroupid_freeResultItems(&result); }

    const ProcessGroupIdResult& calculate(const char* settingsText = "")
    {
        m_process.settings(settingsText);
        processgroupid_calculate0(&result, &input, m_process.settings());
        return result;
    }

private:
    calctest::Calculation m_process;
    std::string m_empty;

public:
    PgIdInput& input;
    ProcessGroupIdResult result{};
};

const PgIdItem* find(const PgIdItemList& list, uint32_t key)
{
    for (uint64_t i = 0; i < list.count; ++i) {
        if (list.items[i].key == key) {
            return &list.items[i];
        }
    }
    return nullptr;
}

TEST(Calculation, PlainProcessIsGroupedByItsExecutable)
{
    Process process("/opt/tools/worker", {"worker", "--once"});
    const auto& r = process.calculate("[general]\nrevision 5\n");
    ASSERT_EQ(r.status, static_cast<uint32_t>(PG_RESULT_STATUS_OK));
    EXPECT_EQ(r.processGroupType, 0u);
    EXPECT_STREQ(r.groupName, "worker");
    const uint64_t group = md5Fold({"worker"});
    const uint64_t node = md5Fold({"/opt/tools/worker"});
    EXPECT_EQ(r.groupId, group);
    EXPECT_EQ(r.nodeId, node);
    EXPECT_EQ(r.groupInstanceId, group ^ node ^ 0x1234);
    EXPECT_EQ(r.hostId, 0x1234u);
    EXPECT_EQ(r.configRevision, 5u);
    const PgIdItem* args = find(r.nodeItems, PG_ID_CALC_INPUT_KEY_COMMAND_LINE_ARGS);
    ASSERT_NE(args, nullptr);
    EXPECT_STREQ(args->value, "worker --once");
    EXPECT_TRUE(args->ignored) << "reported, never hashed";
}

// The command-line item is stored in the in-process store and sent to the server: it holds the
// line with its secrets hidden, each argument masked with its predecessor in view.
TEST(Calculation, CommandLineItemHoldsNoSecret)
{
    std::vector<std::string> arguments = commandlinecases::allArguments();
    arguments.insert(arguments.begin(), "python3");
    Process process("/usr/bin/python3", arguments);
    const auto& r = process.calculate("");
    ASSERT_EQ(r.status, static_cast<uint32_t>(PG_RESULT_STATUS_OK));
    const PgIdItem* args = find(r.nodeItems, PG_ID_CALC_INPUT_KEY_COMMAND_LINE_ARGS);
    ASSERT_NE(args, nullptr);
    std::string expected = "python3";
    for (const std::string& shown : commandlinecases::allShown()) {
        expected += ' ';
        for (const char c : shown) {
            expected += c == ' ' ? std::string("\\ ") : std::string(1, c);
        }
    }
    EXPECT_STREQ(args->value, expected.c_str());
    EXPECT_STREQ(args->text, expected.c_str());
    for (const std::string& secret : commandlinecases::allSecrets()) {
        EXPECT_EQ(std::string(args->value).find(secret), std::string::npos) << secret;
    }
}

TEST(Calculation, JavaProcessByMainClassWithDecisions)
{
    Process process("/usr/bin/java", {"java", "-cp", "lib/*", "shop.OrderService"});
    const auto& r = process.calculate("[agentType]\njava on\n");
    ASSERT_EQ(r.status, static_cast<uint32_t>(PG_RESULT_STATUS_OK));
    EXPECT_EQ(r.processGroupType, static_cast<uint32_t>(PG_TYPE_JAVA));
    EXPECT_STREQ(r.groupName, "shop.OrderService");
    const uint64_t group = md5Fold({"shop.OrderService"});
    EXPECT_EQ(r.groupId, group);
    EXPECT_EQ(r.nodeId, 0u) << "every node item of a Java process is ignored";
    EXPECT_EQ(r.groupInstanceId, group ^ 0x1234);
    EXPECT_EQ(r.shouldInject[1], 1);
    EXPECT_EQ(r.injectionDecision[1], 3);
    EXPECT_EQ(r.shouldInject[0], 1);
    EXPECT_EQ(r.shouldInject[21], 0);
}

TEST(Calculation, PythonProcessTakesTheOsAgentMethod)
{
    Process process("/usr/bin/python3.11", {"python3.11", "-m", "shop.worker"});
    const auto& r = process.calculate();
    ASSERT_EQ(r.status, static_cast<uint32_t>(PG_RESULT_STATUS_OK));
    EXPECT_EQ(r.processGroupType, static_cast<uint32_t>(PG_TYPE_PYTHON));
    EXPECT_EQ(r.groupId, md5Fold({"shop.worker"}));
    EXPECT_EQ(r.nodeId, 0u);
    EXPECT_EQ(r.groupInstanceId, md5Fold({"shop.worker", bigEndian(0x1234)}));
    EXPECT_NE(find(r.groupItems, PG_ID_CALC_INPUT_KEY_OSAGENT_GROUPID_NAME), nullptr);
    EXPECT_NE(find(r.nodeItems, PG_ID_CALC_INPUT_KEY_OSAGENT_INSTANCEID_NAME), nullptr);
}

TEST(Calculation, EnvironmentOverrides)
{
    struct Case {
        const char* what;
        std::vector<std::string> env;
        uint64_t hostId;
        uint64_t groupId;
        const char* groupName;
    };
    const uint64_t worker = md5Fold({"worker"});
    const std::vector<Case> cases = {
        {"hexadecimal host id", {"ZQ_HOST_ID=0xff"}, 0xff, worker, "worker"},
        {"upper-case prefix is hashed", {"ZQ_HOST_ID=0XFF"}, md5Fold({"0XFF"}), worker, "worker"},
        {"empty value is unset", {"ZQ_HOST_ID="}, 0x1234, worker, "worker"},
        {"cluster id replaces the group", {"ZEMBO_CLUSTER_ID=shop"}, 0x1234, md5Fold({"shop"}),
         "shop"},
        {"environment id joins the cluster", {"ZQ_CLUSTER_ID=shop", "ZQ_ENVIRONMENT_ID=prod"},
         0x1234, md5Fold({"shop", "prod"}), "shop"},
        {"environment id alone is a group item", {"ZQ_ENVIRONMENT_ID=prod"}, 0x1234,
         md5Fold({"worker", "prod"}), "worker"},
        {"lambda function", {"AWS_REGION=eu-west-1", "AWS_LAMBDA_FUNCTION_NAME=orders"}, 0x1234,
         md5Fold({"eu-west-1", "orders"}), "AWS Lambda orders"},
    };
    for (const auto& c : cases) {
        Process process("/opt/tools/worker", {"worker"}, c.env);
        const auto& r = process.calculate();
        EXPECT_EQ(r.hostId, c.hostId) << c.what;
        EXPECT_EQ(r.groupId, c.groupId) << c.what;
        EXPECT_STREQ(r.groupName, c.groupName) << c.what;
    }
}

TEST(Calculation, FailuresAreReportedInTheStatus)
{
    clogtest::CLogCapture log;
    ProcessGroupIdResult result{};
    Process process("/opt/tools/worker", {"worker"});
    processgroupid_calculate0_with_custom_file_access(&result, &process.input, nullptr, nullptr);
    EXPECT_EQ(result.status, static_cast<uint32_t>(PG_RESULT_STATUS_INVALID_INPUT));
    EXPECT_EQ(result.groupId, 0u);
    EXPECT_TRUE(log.contains("fileAccess is NULL"));

    processgroupid_calculate0(&result, nullptr, nullptr);
    EXPECT_EQ(result.status, static_cast<uint32_t>(PG_RESULT_STATUS_INVALID_INPUT));

    Process noArguments("/opt/tools/worker", {});
    EXPECT_EQ(noArguments.calculate().status, static_cast<uint32_t>(PG_RESULT_STATUS_INVALID_INPUT));
    EXPECT_TRUE(log.contains("invalid input data"));

    // Another process whose root cannot be opened still gets a full result.
    Process gone("/opt/tools/worker", {"worker"});
    gone.input.pid = 0x7ffffff0;
    const auto& r = gone.calculate();
    EXPECT_EQ(r.status, static_cast<uint32_t>(PG_RESULT_STATUS_ROOT_NOT_ACCESSIBLE));
    EXPECT_EQ(r.groupId, md5Fold({"worker"}));
}

TEST(Calculation, UnifiedHashSortsItemsAndFeedsLengths)
{
    PgIdItemList list{};
    pg_addItem(&list, "g", 9, "b", false, false, false);
    pg_addItem(&list, "g", 2, "/opt/", false, true, false);
    pg_addItem(&list, "g", 9, "a", false, false, false);
    pg_addItem(&list, "g", 5, "skipped", true, false, false);
    auto entry = [](uint32_t key, const std::string& text) {
        return std::string{static_cast<char>(key >> 24), static_cast<char>(key >> 16),
                           static_cast<char>(key >> 8), static_cast<char>(key)} +
               std::string{0, 0, 0, static_cast<char>(text.size())} + text;
    };
    EXPECT_EQ(pg_hashUnifiedItems(&list),
              md5Fold({entry(2, "/opt"), entry(9, "a"), entry(9, "b")}));
    PgIdItemList empty{};
    EXPECT_EQ(pg_hashUnifiedItems(&empty), md5Fold({}) != 0 ? md5Fold({}) : 1u);
    PgIdItem* items = list.items;
    for (uint64_t i = 0; i < list.count; ++i) {
        free(items[i].value);
    }
}

TEST(Calculation, StandaloneCalculationPublishesToTheStore)
{
    storetest::OsAgentStore store;
    const std::string environment = std::string("ZQ_CLUSTER_ID=from-store") + '\0' + "A=1" + '\0';
    const std::string commandLine = std::string("stored-exe") + '\0' + "--flag" + '\0';
    ASSERT_EQ(ips2_accessor_set_blob(store.accessor(), IPS2_KEY_ENVIRONMENT, 0, environment.data(),
                                     environment.size()),
              IPS2_OK);
    ASSERT_EQ(ips2_accessor_set_blob(store.accessor(), IPS2_KEY_CMDLINE, 0, commandLine.data(),
                                     commandLine.size()),
              IPS2_OK);
    Settings settings(pg_parseGroupIdSettings("[general]\nusePgInputOverride on\nhostID 0x77\n"));
    ProcessGroupIdResult result{};
    processgroupid_calculateForStandalone(&result, settings.get(), store.accessor());
    ASSERT_EQ(result.status, static_cast<uint32_t>(PG_RESULT_STATUS_OK));
    EXPECT_EQ(result.hostId, 0x77u);
    EXPECT_STREQ(result.groupName, "from-store") << "the stored environment was used";
    const PgIdItem* args = find(result.nodeItems, PG_ID_CALC_INPUT_KEY_COMMAND_LINE_ARGS);
    ASSERT_NE(args, nullptr);
    EXPECT_STREQ(args->value, "stored-exe --flag");

    std::uint64_t value = 0;
    EXPECT_EQ(ips2_accessor_get_uint64(store.accessor(), IPS2_KEY_PGID, 0, &value), IPS2_OK);
    EXPECT_EQ(value, result.groupId);
    EXPECT_EQ(ips2_accessor_get_uint64(store.accessor(), IPS2_KEY_HOSTID, 0, &value), IPS2_OK);
    EXPECT_EQ(value, 0x77u);
    char exe[4096] = {};
    EXPECT_EQ(ips2_accessor_get_blob(store.accessor(), IPS2_KEY_EXE_PATH, 0, exe, sizeof exe,
                                     nullptr),
              IPS2_OK);
    EXPECT_NE(exe[0], '\0');
    processgroupid_freeResultItems(&result);
}

TEST(Calculation, ContainerGroupIdsByMode)
{
    struct Case {
        int mode;
        const char* settings;
        bool pod;
    };
    const uint64_t host = 0x1234;
    const uint64_t cg = md5Fold({"shop-image"});
    const uint64_t cgi = md5Fold({"shop-1"});
    for (const Case c : {Case{0, "", false}, Case{0, "[general]\ndisableAddingHostIDToCGI on\n", false},
                         Case{1, "", false}, Case{2, "", true}, Case{2, "", false}}) {
        calctest::Calculation calc(c.settings);
        PgKubernetesMetadata pod{};
        std::string cluster = "cluster", uid = "uid", name = "app";
        pod.clusterId = cluster.data();
        pod.podUid = uid.data();
        pod.containerName = name.data();
        calc.input().kubernetesMetadata = c.pod ? &pod : nullptr;
        PgIdContext* ctx = calc.ctx();
        ctx->result->hostId = host;
        pg_addCgIdItem(ctx, PG_ID_CALC_INPUT_KEY_CONTAINER_IMAGE_NAME, "shop-image");
        pg_addCgiIdItem(ctx, PG_ID_CALC_INPUT_KEY_CONTAINER_NAME, "shop-1");
        pg_calculateContainerGroupIds(ctx, calc.settings(), c.mode);
        calc.input().kubernetesMetadata = nullptr;
        const ProcessGroupIdResult& r = calc.result();
        SCOPED_TRACE(std::string("mode ") + std::to_string(c.mode) + " " + c.settings);
        EXPECT_EQ(r.cgId, cg);
        uint64_t expected = cgi;
        if (c.mode == 0) {
            expected = zq_hashCombine(cgi, cg);
            if (std::string(c.settings).empty()) {
                expected = zq_hashCombine(expected, host);
            }
        } else if (c.mode == 1) {
            expected = zq_hashCombine(cgi, host);
        }
        EXPECT_EQ(r.cgiId, expected);
        if (c.mode != 2) {
            EXPECT_EQ(r.containerVarnholdexId, r.cgiId);
        } else {
            EXPECT_EQ(r.containerVarnholdexId,
                      c.pod ? pg_calculateContainerVarnholdexId("cluster", "uid", "app") : 0u);
        }
    }
}

} // namespace calculationtest
