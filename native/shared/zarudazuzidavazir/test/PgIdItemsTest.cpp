#include "CLogCapture.h"
#include "CommandLineSecretCases.h"

#include <zarudazuzidavazir/pg/PgIdContext.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace pgitemstest {

// A calculation context over a zeroed result and settings of the test's choosing.
struct Calculation {
    ProcessGroupIdResult result{};
    PgIdSettings settings{};
    PgIdContext ctx{};

    Calculation()
    {
        ctx.result = &result;
        ctx.settings = &settings;
    }
    ~Calculation() { processgroupid_freeResultItems(&result); }
    Calculation(const Calculation&) = delete;
    Calculation& operator=(const Calculation&) = delete;
};

TEST(PgIdItems, ListHoldsThirtyTwoItemsAndCountsIndexesPerKey)
{
    clogtest::CLogCapture log;
    Calculation calc;
    for (int i = 0; i < 33; ++i) {
        pg_addGroupIdItem(&calc.ctx, PG_ID_CALC_INPUT_KEY_CUSTOM_ENTRY, std::to_string(i).c_str());
    }
    ASSERT_EQ(calc.result.groupItems.count, 32u);
    EXPECT_STREQ(calc.result.groupItems.items[31].value, "31");
    EXPECT_EQ(calc.result.groupItems.items[1].index, 1u);
    EXPECT_TRUE(log.contains("CUSTOM_ENTRY_33 item count exceeded"));

    char buffer[128];
    EXPECT_STREQ(pg_getGroupIdItemName(PG_ID_CALC_INPUT_KEY_CUSTOM_ENTRY, 0, buffer),
                 "CUSTOM_ENTRY");
    EXPECT_STREQ(pg_getGroupIdItemName(PG_ID_CALC_INPUT_KEY_CUSTOM_ENTRY, 1, buffer),
                 "CUSTOM_ENTRY_2");
    EXPECT_EQ(pg_getGroupIdItemName(104, 0, buffer), nullptr);
    EXPECT_TRUE(log.contains("groupid item 104 not found"));
}

TEST(PgIdItems, EmptyValuesAreIgnoredAndMaskedPathsKeepTheCallersValue)
{
    Calculation calc;
    calc.settings.removeIdsFromPaths = 1;
    pg_addGroupIdItem(&calc.ctx, PG_ID_CALC_INPUT_KEY_EXE_NAME, "");
    pg_addGroupIdItem(&calc.ctx, PG_ID_CALC_INPUT_KEY_EXE_NAME, nullptr);
    pg_addGroupIdItemEx(&calc.ctx, PG_ID_CALC_INPUT_KEY_EXE_PATH, "/opt/app-1a2b3c4d/bin", true,
                        false);
    pg_addGroupIdItemEx(&calc.ctx, PG_ID_CALC_INPUT_KEY_EXE_NAME, "run", true, false);
    ASSERT_EQ(calc.result.groupItems.count, 2u);
    const PgIdItem& masked = calc.result.groupItems.items[0];
    EXPECT_STREQ(masked.text, "/opt/app-*/bin");
    EXPECT_STREQ(masked.value, "/opt/app-1a2b3c4d/bin");
    EXPECT_TRUE(masked.idsMasked);
    const PgIdItem& unchanged = calc.result.groupItems.items[1];
    EXPECT_EQ(unchanged.text, unchanged.value) << "one copy when masking changed nothing";
}

uint64_t hashOf(const std::vector<PgIdItem>& items)
{
    return pg_hashItems(items.size(), items.data());
}

PgIdItem item(const char* text, bool isPath = false, bool ignored = false)
{
    PgIdItem result{};
    result.key = PG_ID_CALC_INPUT_KEY_CUSTOM_ENTRY;
    result.text = const_cast<char*>(text);
    result.value = result.text;
    result.isPath = isPath;
    result.ignored = ignored;
    return result;
}

TEST(PgIdItems, HashesFoldMd5OfTheItemsWithoutSeparators)
{
    // MD5("abc") = 900150983cd24fb0 d6963f7d28e17f72; the halves XORed, big-endian.
    constexpr uint64_t abc = 0x46976fe5143330c2ULL;
    EXPECT_EQ(pg_hashString("abc"), abc);
    EXPECT_EQ(hashOf({item("a"), item("bc")}), abc) << "no separator between items";
    EXPECT_EQ(hashOf({item("ab", false, true), item("abc")}), abc) << "ignored feeds nothing";
    EXPECT_EQ(hashOf({item("ab/", true), item("c")}), abc) << "a path loses one trailing /";
    EXPECT_EQ(hashOf({item("/", true)}), pg_hashString("/")) << "a lone / stays";
    EXPECT_EQ(hashOf({item("abc/", false)}), pg_hashString("abc/"));
    EXPECT_EQ(hashOf({item("x", false, true)}), 0u) << "nothing fed gives 0";
    EXPECT_EQ(hashOf({}), 0u);
}

TEST(PgIdItems, OrderedHashFeedsExePathHostGroupAndTypedClusterIdFirst)
{
    std::vector<PgIdItem> items = {item("rest"), item("c1"), item("grp"), item("/bin/x"),
                                   item("osname")};
    items[1].key = PG_ID_CALC_INPUT_KEY_ZEMBO_CLUSTER_ID;
    items[2].key = PG_ID_CALC_INPUT_KEY_HOST_GROUP;
    items[3].key = PG_ID_CALC_INPUT_KEY_EXE_PATH;
    items[4].key = PG_ID_CALC_INPUT_KEY_OSAGENT_GROUPID_NAME;
    MD5_CTX md5;
    MD5Init(&md5);
    EXPECT_EQ(pg_hashGroupItemsOrdered(items.size(), items.data(), &md5, 3), 4u);
    unsigned char digest[ZQ_MD5_DIGEST_LENGTH];
    MD5Final(&md5, digest);
    EXPECT_EQ(pg_foldDigest(digest), pg_hashString("/bin/xgrpc1Javarest"))
        << "Tomcat's cluster suffix is Java; the OS-agent name is left out";
    for (const PgIdItem& each : items) {
        EXPECT_FALSE(each.ignored) << "marks are cleared";
    }
}

TEST(PgIdItems, ResetKeepsBoundaryItemsAndHostGroup)
{
    Calculation calc;
    calc.settings.enableKubernetesPgBoundaries = 1;
    pg_addGroupIdItem(&calc.ctx, PG_ID_CALC_INPUT_KEY_KUBERNETES_NAMESPACE, "ns");
    pg_addGroupIdItem(&calc.ctx, PG_ID_CALC_INPUT_KEY_HOST_GROUP, "hg");
    pg_addGroupIdItem(&calc.ctx, PG_ID_CALC_INPUT_KEY_EXE_NAME, "python");
    pg_addGroupIdItem(&calc.ctx, PG_ID_CALC_INPUT_KEY_CONTAINER_NAME, "web");
    pg_addGroupIdItem(&calc.ctx, PG_ID_CALC_INPUT_KEY_HEROKU_DYNO, "web.1");
    pg_resetGroupIdItems(&calc.ctx);
    const PgIdItem* items = calc.result.groupItems.items;
    EXPECT_TRUE(items[0].boundary && !items[0].ignored);
    EXPECT_TRUE(!items[1].boundary && !items[1].ignored) << "HOST_GROUP is kept as it is";
    EXPECT_TRUE(items[2].ignored);
    EXPECT_TRUE(items[3].ignored) << "container boundaries are off";
    EXPECT_TRUE(items[4].boundary) << "Heroku items are always boundaries";
    EXPECT_EQ(pg_hashItems(calc.result.groupItems.count, items), pg_hashString("nshgweb.1"));
}

TEST(PgIdItems, CloneCopiesEveryTextAndFreeEmptiesTheLists)
{
    Calculation calc;
    calc.result.status = PG_RESULT_STATUS_OK;
    calc.settings.removeIdsFromPaths = 1;
    pg_addNodeIdItemEx(&calc.ctx, PG_ID_CALC_INPUT_KEY_EXE_PATH, "/srv/1234/", true, false);
    pg_addCgiIdItem(&calc.ctx, PG_ID_CALC_INPUT_KEY_CONTAINER_ID, "abc");
    ProcessGroupIdResult copy;
    bool failed = true;
    processgroupid_cloneResult(&copy, &calc.result, &failed);
    EXPECT_FALSE(failed);
    EXPECT_EQ(copy.status, static_cast<uint32_t>(PG_RESULT_STATUS_OK));
    EXPECT_NE(copy.nodeItems.items[0].value, calc.result.nodeItems.items[0].value);
    EXPECT_STREQ(copy.nodeItems.items[0].text, "/srv/*/");
    EXPECT_STREQ(copy.cgiItems.items[0].text, "abc");
    EXPECT_EQ(copy.cgiItems.items[0].text, copy.cgiItems.items[0].value);
    processgroupid_freeResultItems(&copy);
    EXPECT_EQ(copy.nodeItems.count, 0u);
    EXPECT_EQ(copy.cgiItems.count, 0u);
}

TEST(PgIdItems, MaskIdsReplacesHexWordsAndDigitRuns)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/opt/app-1a2b3c4d/bin", "/opt/app-*/bin"},
        {"python3.11", "python*"},
        {"log4j", "log*j"},
        {"cafe/x", "*/x"},
        {"release-2.10.4-beta", "release-*-beta"},
        {"12345abcg", "*abcg"},
        {"abc", "abc"},
        {"build-0123abcd", "build-*"},
        // The hex pass keeps "0x" in front of its "*"; the digit pass then masks the "0" too.
        // Published ids depend on the two passes as they are.
        {"0x1f2e3d", "*x*"},
        {"id-0x1f2e3d-end", "id-*x*-end"},
        {"", ""},
    };
    for (const auto& [input, expected] : cases) {
        std::string text = input;
        EXPECT_EQ(std::string(pg_maskIds(text.data())), expected) << input;
    }
}

TEST(PgIdItems, NamesAppendWithABlankAndStopAtNinetyNineCharacters)
{
    char name[PG_NAME_SIZE] = "";
    pg_appendName(name, true, false, "app-1234");
    pg_appendName(name, true, true, "v-5678");
    pg_appendName(name, false, false, "");
    EXPECT_STREQ(name, "app-1234 v-*");
    pg_appendName(name, false, false, std::string(200, 'x').c_str());
    EXPECT_EQ(std::strlen(name), 99u);
}

// One line per argument, and each masked with the whole line in view: the value after an
// option that names a secret is hidden as well as the attached forms.
TEST(PgIdItems, InputLogMasksEachArgumentWithItsPredecessorInView)
{
    std::vector<std::string> arguments = commandlinecases::allArguments();
    arguments.insert(arguments.begin(), "python");
    std::vector<std::string> shown = commandlinecases::allShown();
    shown.insert(shown.begin(), "python");
    std::vector<char*> commandLine;
    for (std::string& argument : arguments) {
        commandLine.push_back(argument.data());
    }
    commandLine.push_back(nullptr);
    PgIdInput input{};
    input.commandLine = commandLine.data();
    clogtest::CLogCapture log;
    processgroupid_getGroupId(true, &input);
    std::vector<std::string> logged;
    for (const std::string& line : log.lines()) {
        if (line.starts_with("commandLine[")) {
            logged.push_back(line);
        }
    }
    ASSERT_EQ(logged.size(), shown.size());
    for (std::size_t i = 0; i < shown.size(); ++i) {
        EXPECT_EQ(logged[i], "commandLine[" + std::to_string(i) + "]: \"" + shown[i] + "\"");
    }
    for (const std::string& secret : commandlinecases::allSecrets()) {
        EXPECT_FALSE(log.contains(secret)) << secret;
    }
}

TEST(PgIdItems, InputLogShowsEnvironmentNamesButNeverValues)
{
    clogtest::CLogCapture log;
    char secret[] = "DB_PASSWORD=hunter2";
    char plain[] = "NOEQUALS";
    char* environment[] = {secret, plain, nullptr};
    char arg0[] = "python";
    char* commandLine[] = {arg0, nullptr};
    PgIdInput input{};
    input.pid = 42;
    input.hostId = 0xabcULL;
    input.environment = environment;
    input.commandLine = commandLine;
    processgroupid_getGroupId(false, &input);
    EXPECT_TRUE(log.contains("processgroupid_getGroupId - pid: 42, hostId: 0000000000000abc, "
                             "exePath: \"(null)\""));
    EXPECT_TRUE(log.contains("commandLine[0]: \"python\""));
    EXPECT_TRUE(log.contains("environment[0]: \"DB_PASSWORD\""));
    EXPECT_TRUE(log.contains("environment[1]: \"NOEQUALS\""));
    EXPECT_FALSE(log.contains("hunter2"));
    input.environment = nullptr;
    processgroupid_getGroupId(true, &input);
    EXPECT_TRUE(log.contains("environment is NULL"));
}

TEST(PgIdItems, CommandLineJoinEscapesBlanks)
{
    char a[] = "python";
    char b[] = "my script.py";
    char* arguments[] = {a, b, nullptr};
    char* joined = pg_joinCommandLine(arguments);
    EXPECT_STREQ(joined, "python my\\ script.py");
    std::free(joined);
}

TEST(PgIdItems, ProcessGroupTypesByNameIgnoreCase)
{
    EXPECT_EQ(pg_getProcessGroupTypeByName("TOMCAT"), 3);
    EXPECT_EQ(pg_getProcessGroupTypeByName("nope"), 0);
    EXPECT_EQ(pg_getProcessGroupTypeByName(nullptr), 0);
    EXPECT_STREQ(pg_getProcessGroupTypeName(30), "python");
    EXPECT_EQ(pg_getProcessGroupTypeName(31), nullptr);
    EXPECT_EQ(pg_getAgentTypeByName("python"), 21);
    EXPECT_STREQ(pg_getInjectionAgentTypeName(27), "none");
}

} // namespace pgitemstest
