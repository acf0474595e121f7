#include "CLogCapture.h"
#include "InProcStoreTestSupport.h"
#include "WaitUntil.h"

#include <zarudazuzidavazir/ips2/Items.h>
#include <zarudazuzidavazir/ips2/Keys.h>
#include <zarudazuzidavazir/pg/Injection.h>
#include <zarudazuzidavazir/pg/Kubernetes.h>
#include <zarudazuzidavazir/pg/PgIdContext.h>
#include <zarudazuzidavazir/pg/ResultStore.h>

#include <zq/hash.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace resultstoretest {

using storetest::OsAgentStore;

// A result with items of every list, names, decisions and container facts.
struct Published {
    Published()
    {
        result.status = PG_RESULT_STATUS_OK;
        result.configRevision = 12;
        result.hostId = 0x1111;
        result.groupId = 0x2222;
        result.nodeId = 0x3333;
        result.groupInstanceId = 0x4444;
        result.processGroupType = 3;
        std::strcpy(result.groupName, "Tomcat shop");
        std::strcpy(result.nodeName, "node-1");
        std::strcpy(result.hostGroup, "blue");
        result.standalone = 1;
        pg_addItem(&result.groupItems, "group", PG_ID_CALC_INPUT_KEY_CATALINA_HOME, "/opt/tomcat",
                   false, true, false);
        pg_addItem(&result.groupItems, "group", PG_ID_CALC_INPUT_KEY_JAVA_JAR_FILE,
                   "app-1a2b3c4d.jar", true, false, true);
        pg_addItem(&result.nodeItems, "node", PG_ID_CALC_INPUT_KEY_EXE_PATH, "/usr/bin/java", true,
                   true, false);
        pg_addItem(&result.cgItems, "cg", PG_ID_CALC_INPUT_KEY_CONTAINER_IMAGE_NAME, "shop", false,
                   false, false);
        pg_addItem(&result.cgiItems, "cgi", PG_ID_CALC_INPUT_KEY_CONTAINER_NAME, "shop-1", false,
                   false, false);
        for (int type = 0; type < PG_AGENT_TYPES; ++type) {
            result.shouldInject[type] = type % 2;
            result.injectionDecision[type] = 100 + type;
            result.injectionDecisionId[type] = 1000 + type;
        }
        result.injectionRuleMatched = 1;
        result.injectionRuleId = 42;
        result.injectionRuleInclude = 1;
        result.cgId = 0x5555;
        result.cgiId = 0x6666;
        std::strcpy(result.cgName, "cg");
        std::strcpy(result.cgiName, "cgi");
        result.containerVarnholdexId = 0x7777;
        result.reportingType = 1;
        std::strcpy(result.technologyName, "Shop");
        result.declarativeConfigRevision = 9;

        input.containerId = containerId.data();
        input.containerName = containerName.data();
        input.containerImageName = image.data();
        input.exePath = exe.data();
        input.workDir = workDir.data();
        input.containerRuntime = 3;
        pod.containerName = containerName.data();
        pod.podName = podName.data();
        pod.podUid = podUid.data();
        input.kubernetesMetadata = &pod;
    }
    ~Published() { processgroupid_freeResultItems(&result); }

    ProcessGroupIdResult result{};
    PgIdInput input{};
    PgKubernetesMetadata pod{};
    std::string containerId = "c0ffee";
    std::string containerName = "shop-1";
    std::string image = "shop:1.2";
    std::string exe = "/usr/bin/java";
    std::string workDir = "/srv";
    std::string podName = "shop-7d9";
    std::string podUid = "uid-1";
};

struct Record {
    ProcessGroupIdResult value{};
    ~Record() { processgroupid_freeResultItems(&value); }
};

std::string blob(const ips2_accessor* accessor, uint32_t key)
{
    char buffer[256] = {};
    return ips2_accessor_get_blob(accessor, key, 0, buffer, sizeof buffer, nullptr) == IPS2_OK
               ? std::string(buffer)
               : "(none)";
}

TEST(ResultStore, PublishedResultReadsBackWhole)
{
    OsAgentStore store;
    Published published;
    copyPgiResultToInprocStore(store.accessor(), &published.result, &published.input);

    Record read;
    ASSERT_EQ(readPgiResultFromAccessor(store.accessor(), &read.value, nullptr), IPS2_OK);
    const ProcessGroupIdResult& r = read.value;
    EXPECT_EQ(r.configRevision, 12u);
    EXPECT_EQ(r.hostId, 0x1111u);
    EXPECT_EQ(r.groupId, 0x2222u);
    EXPECT_EQ(r.nodeId, 0x3333u);
    EXPECT_EQ(r.groupInstanceId, 0x4444u);
    EXPECT_EQ(r.processGroupType, 3u);
    EXPECT_STREQ(r.groupName, "Tomcat shop");
    EXPECT_STREQ(r.nodeName, "node-1");
    EXPECT_STREQ(r.hostGroup, "blue");
    EXPECT_EQ(r.standalone, 1);
    ASSERT_EQ(r.groupItems.count, 2u);
    EXPECT_EQ(r.groupItems.items[0].key, PG_ID_CALC_INPUT_KEY_CATALINA_HOME);
    EXPECT_TRUE(r.groupItems.items[0].isPath);
    EXPECT_STREQ(r.groupItems.items[0].value, "/opt/tomcat");
    const PgIdItem& masked = r.groupItems.items[1];
    EXPECT_TRUE(masked.ignored);
    EXPECT_TRUE(masked.idsMasked);
    EXPECT_STREQ(masked.value, "app-1a2b3c4d.jar") << "the caller's value is stored";
    EXPECT_STREQ(masked.text, "app-*.jar") << "and masked again when read";
    ASSERT_EQ(r.nodeItems.count, 1u);
    EXPECT_STREQ(r.nodeItems.items[0].value, "/usr/bin/java");
    ASSERT_EQ(r.cgItems.count, 1u);
    EXPECT_STREQ(r.cgItems.items[0].value, "shop");
    ASSERT_EQ(r.cgiItems.count, 1u);
    EXPECT_STREQ(r.cgiItems.items[0].value, "shop-1");
    for (int type = 0; type < PG_AGENT_TYPES; ++type) {
        SCOPED_TRACE(type);
        if (pg_isPublishedAgentType(type)) {
            EXPECT_EQ(r.shouldInject[type], type % 2);
            EXPECT_EQ(r.injectionDecision[type], 100 + type);
            EXPECT_EQ(r.injectionDecisionId[type], 1000 + type);
        } else {
            EXPECT_EQ(r.injectionDecision[type], 0) << "not carried by the store";
        }
    }
    EXPECT_EQ(r.injectionRuleMatched, 1);
    EXPECT_EQ(r.injectionRuleId, 42u);
    EXPECT_EQ(r.injectionRuleInclude, 1);
    EXPECT_EQ(r.cgId, 0x5555u);
    EXPECT_EQ(r.cgiId, 0x6666u);
    EXPECT_STREQ(r.cgName, "cg");
    EXPECT_STREQ(r.cgiName, "cgi");
    EXPECT_EQ(r.containerVarnholdexId, 0x7777u);
    EXPECT_EQ(r.reportingType, 1u);
    EXPECT_STREQ(r.technologyName, "Shop");
    EXPECT_EQ(r.declarativeConfigRevision, 9u);

    EXPECT_EQ(blob(store.accessor(), IPS2_KEY_CONTAINER_ID), "c0ffee");
    EXPECT_EQ(blob(store.accessor(), IPS2_KEY_CONTAINER_IMAGE_NAME), "shop:1.2");
    EXPECT_EQ(blob(store.accessor(), IPS2_KEY_WORKDIR), "/srv");
    EXPECT_EQ(blob(store.accessor(), IPS2_KEY_KUBERNETES_POD_UID), "uid-1");
    EXPECT_EQ(blob(store.accessor(), IPS2_KEY_KUBERNETES_POD_NAMESPACE), "(none)");
    std::uint64_t runtime = 0;
    EXPECT_EQ(ips2_accessor_get_uint64(store.accessor(), IPS2_KEY_CONTAINER_RUNTIME_TYPE, 0,
                                       &runtime),
              IPS2_OK);
    EXPECT_EQ(runtime, 3u);
}

TEST(ResultStore, FailedResultPublishesOnlyHostAndContainerFacts)
{
    OsAgentStore store;
    Published published;
    published.result.status = PG_RESULT_STATUS_INVALID_INPUT;
    copyPgiResultToInprocStore(store.accessor(), &published.result, &published.input);
    std::uint64_t value = 0;
    EXPECT_EQ(ips2_accessor_get_uint64(store.accessor(), IPS2_KEY_HOSTID, 0, &value), IPS2_OK);
    EXPECT_EQ(value, 0x1111u);
    EXPECT_EQ(blob(store.accessor(), IPS2_KEY_CONTAINER_NAME), "shop-1");
    for (uint32_t key : {IPS2_KEY_PGID, IPS2_KEY_PGIID, IPS2_KEY_GROUP_ID_ITEM_COUNT,
                         IPS2_KEY_GROUP_ID_RESULT_SHOULD_INJECT}) {
        EXPECT_EQ(ips2_accessor_get_uint64(store.accessor(), key, 0, &value), IPS2_ERR_NOT_FOUND)
            << key;
    }
    EXPECT_EQ(blob(store.accessor(), IPS2_KEY_PG_NAME), "(none)");

    clogtest::CLogCapture log;
    copyPgiResultToInprocStore(nullptr, &published.result, &published.input);
    EXPECT_TRUE(log.contains("copyPgiResultToInprocStore ipsAccessor is NULL"));
}

TEST(ResultStore, ItemWordsPackAndUnpack)
{
    PgIdItem item{};
    pg_unpackItemType(0x0000000800050002ull, &item);
    EXPECT_EQ(item.key, 3u);
    EXPECT_EQ(item.index, 5u);
    EXPECT_FALSE(item.ignored);
    EXPECT_FALSE(item.isPath);
    EXPECT_FALSE(item.boundary);
    EXPECT_TRUE(item.idsMasked);
    EXPECT_EQ(pg_packItemType(&item), 0x0000000800050002ull);
    item.ignored = item.isPath = item.boundary = 1;
    EXPECT_EQ(pg_packItemType(&item), 0x0000000F00050002ull);
}

// The store as the OS agent would have written it: only the mandatory keys, each adjustable.
void writeMandatory(ips2_accessor* accessor)
{
    for (uint32_t key : {IPS2_KEY_CONFIG_REVISION, IPS2_KEY_HOSTID, IPS2_KEY_PGID, IPS2_KEY_NODEID,
                         IPS2_KEY_PGIID, IPS2_KEY_GROUP_ID_ITEM_COUNT, IPS2_KEY_NODE_ID_ITEM_COUNT,
                         IPS2_KEY_PGTYPE, IPS2_KEY_STANDALONE_MODE}) {
        ASSERT_EQ(ips2_accessor_set_uint64(accessor, key, 0, key == IPS2_KEY_PGID ? 0xabc : 0),
                  IPS2_OK);
    }
    for (uint32_t key : {IPS2_KEY_PG_NAME, IPS2_KEY_NODE_NAME, IPS2_KEY_HOST_GROUP}) {
        ASSERT_EQ(ips2_accessor_set_blob(accessor, key, 0, "", 1), IPS2_OK);
    }
}

TEST(ResultStore, ReadingStopsAtMissingMandatoryKeysAndOverlongCounts)
{
    {
        OsAgentStore store;
        writeMandatory(store.accessor());
        const std::string longName(120, 'n');
        ips2_accessor_set_blob(store.accessor(), IPS2_KEY_PG_NAME, 0, longName.c_str(),
                               longName.size() + 1);
        Record read;
        ASSERT_EQ(readPgiResultFromAccessor(store.accessor(), &read.value, nullptr), IPS2_OK)
            << "decisions, container facts and the rest are optional";
        EXPECT_EQ(std::string(read.value.groupName), std::string(99, 'n'));
        EXPECT_EQ(read.value.groupId, 0xabcu);
        EXPECT_EQ(read.value.injectionDecision[1], 0);
    }
    {
        OsAgentStore store;
        writeMandatory(store.accessor());
        ips2_accessor_set_uint64(store.accessor(), IPS2_KEY_GROUP_ID_ITEM_COUNT, 0, 33);
        Record read;
        EXPECT_EQ(readPgiResultFromAccessor(store.accessor(), &read.value, nullptr),
                  PG_RESULT_ERR_ITEM_COUNT);
    }
    {
        OsAgentStore store;
        ASSERT_EQ(ips2_accessor_set_uint64(store.accessor(), IPS2_KEY_CONFIG_REVISION, 0, 1),
                  IPS2_OK);
        Record read;
        EXPECT_EQ(readPgiResultFromAccessor(store.accessor(), &read.value, nullptr),
                  IPS2_ERR_NOT_FOUND)
            << "no HOSTID";
    }
    {
        OsAgentStore store;
        writeMandatory(store.accessor());
        ips2_accessor_set_uint64(store.accessor(), IPS2_KEY_GROUP_ID_ITEM_COUNT, 0, 2);
        ips2_accessor_set_uint64(store.accessor(), IPS2_KEY_GROUP_ID_ITEM_TYPE, 0, 0);
        ips2_accessor_set_blob(store.accessor(), IPS2_KEY_GROUP_ID_ITEM, 0, "a", 2);
        Record read;
        EXPECT_EQ(readPgiResultFromAccessor(store.accessor(), &read.value, nullptr),
                  IPS2_ERR_NOT_FOUND)
            << "the second item is missing";
        EXPECT_EQ(read.value.groupItems.count, 1u) << "what was read is owned and released";
    }
    Record read;
    EXPECT_EQ(readPgiResultFromAccessor(nullptr, &read.value, nullptr), IPS2_ERR_NULL_PARAMETER);
}

TEST(ResultStore, OwnProcessRecordFromItsStore)
{
    clogtest::CLogCapture log;
    {
        OsAgentStore store;
        Published published;
        copyPgiResultToInprocStore(store.accessor(), &published.result, &published.input);
        store.install();
        Record read;
        read.value = processgroupid_calculateForProcessFromInProcStore(getpid());
        EXPECT_EQ(read.value.status, static_cast<uint32_t>(PG_RESULT_STATUS_OK));
        EXPECT_EQ(read.value.groupId, 0x2222u);
        EXPECT_STREQ(read.value.groupItems.items[1].text, "app-*.jar");
    }
    Record missing;
    missing.value = processgroupid_calculateForProcessFromInProcStore(getpid());
    EXPECT_EQ(missing.value.status, static_cast<uint32_t>(PG_RESULT_STATUS_NOT_AVAILABLE));
    EXPECT_TRUE(log.contains(") was not successful"));
}

// A reader never sees a result half published: the keys appear together. One look reads the
// keys one after another in the order of writing, so a look may begin before the commit and
// end after it; but once a key is there, no key looked at later may be missing. Each round
// publishes into a fresh store while a reader looks on.
TEST(ResultStore, ConcurrentReaderSeesAllOrNothing)
{
    Published published;
    int missingAfterPresent = 0;
    for (int round = 0; round < 50 && missingAfterPresent == 0; ++round) {
        OsAgentStore store;
        ips2_accessor reader{};
        ASSERT_EQ(ips2_accessor_init_with_store_memory(&reader, store.accessor()->base,
                                                       IPS2_STORE_SIZE, 0),
                  IPS2_OK);
        std::atomic<bool> done{false};
        std::atomic<int> looks{0};
        int completeLooks = 0;
        std::thread observer([&] {
            const uint32_t keys[] = {IPS2_KEY_PGID,   IPS2_KEY_PGIID, IPS2_KEY_GROUP_ID_ITEM_TYPE,
                                     IPS2_KEY_HOSTID, IPS2_KEY_CG_ID,
                                     IPS2_KEY_CONTAINER_VARNHOLDEX_ID};
            bool seen = false;
            for (bool last = false; !last; ++looks) {
                last = done.load();
                int present = 0;
                for (uint32_t key : keys) {
                    std::uint64_t value = 0;
                    const uint32_t index = key == IPS2_KEY_GROUP_ID_ITEM_TYPE ? 1 : 0;
                    if (ips2_accessor_get_uint64(&reader, key, index, &value) == IPS2_OK) {
                        seen = true;
                        ++present;
                    } else if (seen) {
                        ++missingAfterPresent;
                    }
                }
                completeLooks += present == static_cast<int>(std::size(keys));
            }
        });
        EXPECT_TRUE(testsupport::waitUntil([&] { return looks.load() >= 3; },
                                           "the observer's first three looks"));
        copyPgiResultToInprocStore(store.accessor(), &published.result, &published.input);
        done = true;
        observer.join();
        ips2_accessor_close(&reader);
        EXPECT_GE(completeLooks, 1) << "the last look comes after the commit";
    }
    EXPECT_EQ(missingAfterPresent, 0);
}

TEST(ResultStore, ContainerEntityIdHashesTypeValueAndTexts)
{
    const char* texts[] = {"cluster", "uid", "app", nullptr};
    EXPECT_EQ(pg_calculateContainerVarnholdexId("cluster", "uid", "app"),
              zq_hash_labelled("CONTAINER", 0xB6D7B923AD47A294ull, texts));
    EXPECT_NE(pg_calculateContainerVarnholdexId("cluster", "uid", "app"),
              pg_calculateContainerVarnholdexId("cluster", "uidapp", ""));
}

} // namespace resultstoretest
