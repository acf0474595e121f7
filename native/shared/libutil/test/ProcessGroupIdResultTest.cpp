/*
 * Checks where a process group result comes from: the record in the in-process store, or a
 * calculation in this process when there is no store or its record is not complete. OsAgentRecord
 * fills and installs such a store, and the fixture points the calculation at a scratch
 * configuration file. The host id tells the two sources apart: 0x1111 comes from the store and
 * 0x42 from the file.
 */
#include "CLogCapture.h"
#include "InProcStoreTestSupport.h"
#include "PathTestSupport.h"

#include <util/ProcessGroupIdResult.h>

#include <zarudazuzidavazir/pg/AgentPaths.h>
#include <zarudazuzidavazir/pg/PgIdContext.h>
#include <zarudazuzidavazir/pg/ResultStore.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace pgresulttest {

// The OS agent's record of this process, written into a store the test installs.
class OsAgentRecord {
public:
    // With complete set to false only the status changes. The ids are still filled in before the
    // record is written, so a reader that took them regardless would return 0x2222.
    explicit OsAgentRecord(bool complete = true)
    {
        ProcessGroupIdResult result{};
        result.status = PG_RESULT_STATUS_OK;
        result.hostId = 0x1111;
        result.groupId = 0x2222;
        result.groupInstanceId = 0x3333;
        std::strcpy(result.groupName, "orders");
        pg_addItem(&result.groupItems, "group", PG_ID_CALC_INPUT_KEY_JAVA_JAR_FILE,
                   "orders-7f3a9b2c.jar", false, false, true);
        result.injectionDecision[1] = 3;
        result.shouldInject[1] = 1;
        if (!complete) {
            result.status = PG_RESULT_STATUS_INVALID_INPUT; // host facts only, no ids
        }
        copyPgiResultToInprocStore(m_store.accessor(), &result, nullptr);
        // The items are released right after the record was written, and the tests read them back
        // later, so the store must not depend on this memory.
        processgroupid_freeResultItems(&result);
        m_store.install();
    }

private:
    storetest::OsAgentStore m_store;
};

class ProcessGroupIdResultTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The OS agent's settings of the fallback calculation come from a scratch file.
        pathtest::writeFile(m_dir / "zemboagentproc.conf", "[general]\nhostID 0x42\n");
        m_confPath = m_dir / "zemboagentproc.conf";
        // The path is a member so that the pointer passed here stays valid until TearDown replaces
        // it with null.
        pg_setAgentProcConfPathForTesting(m_confPath.c_str());
    }
    void TearDown() override { pg_setAgentProcConfPathForTesting(nullptr); }

    pathtest::ScratchDirectory m_dir;
    std::string m_confPath;
};

TEST_F(ProcessGroupIdResultTest, TheOsAgentsRecordIsReadWhole)
{
    OsAgentRecord record;
    clogtest::CLogCapture log;
    const auto result = util::loadProcessGroupIdResult();
    ASSERT_EQ(result->status, static_cast<uint32_t>(PG_RESULT_STATUS_OK));
    EXPECT_EQ(result->groupId, 0x2222u);
    EXPECT_EQ(result->hostId, 0x1111u);
    EXPECT_STREQ(util::getAgentName(result.get()), "orders");
    ASSERT_EQ(result->groupItems.count, 1u);
    EXPECT_STREQ(result->groupItems.items[0].value, "orders-7f3a9b2c.jar");
    // The text is the value with its changing part generalized: "7f3a9b2c" in the jar name becomes
    // "*".
    EXPECT_STREQ(result->groupItems.items[0].text, "orders-*.jar");
    EXPECT_EQ(result->injectionDecision[1], 3);
    EXPECT_EQ(result->shouldInject[1], 1);
    EXPECT_FALSE(log.contains("Cannot get ProcessGroupIdResult from InProcStore."));

    // A deep copy outlives the original.
    const auto copy = util::cloneProcessGroupIdResult(*result);
    // Different addresses show that the copy has its own strings and does not share those of the
    // original.
    EXPECT_NE(copy->groupItems.items[0].value, result->groupItems.items[0].value);
    EXPECT_STREQ(copy->groupItems.items[0].text, "orders-*.jar");
}

TEST_F(ProcessGroupIdResultTest, WithoutACompleteRecordTheProcessIsCalculatedHere)
{
    for (const bool storePresent : {false, true}) {
        SCOPED_TRACE(storePresent ? "store without ids" : "no store");
        // Declared outside the if so that the installed store lives until the result has been
        // loaded.
        std::unique_ptr<OsAgentRecord> record;
        if (storePresent) {
            record = std::make_unique<OsAgentRecord>(false);
        }
        clogtest::CLogCapture log;
        const auto result = util::loadProcessGroupIdResult();
        EXPECT_TRUE(log.contains("Cannot get ProcessGroupIdResult from InProcStore."));
        EXPECT_EQ(result->status, static_cast<uint32_t>(PG_RESULT_STATUS_OK));
        EXPECT_EQ(result->hostId, 0x42u) << "with the OS agent's settings";
        EXPECT_NE(result->groupId, 0u);
        // A non-zero group id other than the one given to the store shows that it was calculated
        // and not taken from the incomplete record.
        EXPECT_NE(result->groupId, 0x2222u);
    }
}

TEST(ProcessGroupIdResult, FreshRecordIsNotAvailable)
{
    const auto result = util::makeProcessGroupIdResult();
    EXPECT_EQ(result->status, static_cast<uint32_t>(PG_RESULT_STATUS_NOT_AVAILABLE));
    // A record without a name yields an empty string and not a null pointer.
    EXPECT_STREQ(util::getAgentName(result.get()), "");
    EXPECT_FALSE(util::isStandalone(result.get()));
}

} // namespace pgresulttest
