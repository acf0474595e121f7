#include "CalculationFixture.h"
#include "CborTestSupport.h"

#include <zarudazuzidavazir/pg/AgentPaths.h>
#include <zarudazuzidavazir/pg/Detection.h>
#include <zarudazuzidavazir/pg/PgIdKeys.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace detectiontest {

using calctest::Calculation;
using calctest::findItem;

TEST(Detection, NameOperationsAppendMaskAndCut)
{
    Calculation calc("[general]\nremoveIdsFromPaths on\n");
    PgIdContext* ctx = calc.ctx();
    pg_appendNodeName(ctx, true, "worker-1234");
    pg_appendNodeName(ctx, false, "v2");
    pg_appendNodeName(ctx, true, "");
    EXPECT_STREQ(calc.result().nodeName, "worker-* v2");
    pg_clearNodeName(ctx);
    EXPECT_STREQ(calc.result().nodeName, "");

    pg_appendPendingGroupName(ctx, true, "family-42");
    pg_appendPendingNodeName(ctx, false, "Rev.");
    pg_appendPendingNodeName(ctx, false, "7");
    pg_appendGroupName(ctx, false, "Tomcat");
    pg_appendPendingNames(ctx);
    EXPECT_STREQ(calc.result().groupName, "Tomcat family-*");
    EXPECT_STREQ(calc.result().nodeName, "Rev. 7");
    pg_clearPendingNodeName(ctx);
    EXPECT_STREQ(ctx->pendingNodeNamePart, "");

    pg_appendCgName(ctx, false, "a");
    pg_appendCgName(ctx, false, "");
    pg_appendCgName(ctx, false, "b");
    EXPECT_STREQ(calc.result().cgName, "a  b") << "an empty part adds its blank";
    pg_appendCgiName(ctx, false, "x");
    pg_appendCgiName(ctx, false, "");
    EXPECT_STREQ(calc.result().cgiName, "x");

    pg_appendCgiName(ctx, false, std::string(150, 'n').c_str());
    EXPECT_EQ(std::string(calc.result().cgiName).size(), 99u);
}

TEST(Detection, ExecutableItemsAreIgnoredUnlessNothingRecognisedTheProcess)
{
    Calculation generic("[general]\nremoveIdsFromPaths on\n", "/opt/app//bin/./python3.11");
    pg_addGenericExeItems(generic.ctx(), true);
    const PgIdItem* name = findItem(generic.result().groupItems, PG_ID_CALC_INPUT_KEY_EXE_NAME);
    const PgIdItem* path = findItem(generic.result().nodeItems, PG_ID_CALC_INPUT_KEY_EXE_PATH);
    ASSERT_NE(name, nullptr);
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(name->ignored, 0);
    EXPECT_EQ(path->ignored, 0);
    EXPECT_STREQ(path->value, "/opt/app/bin/python3.11");
    EXPECT_STREQ(generic.result().groupName, "python*");
    pg_addGenericExeItems(generic.ctx(), true);
    EXPECT_EQ(generic.result().groupItems.count, 1u) << "an item of the key is not added twice";

    Calculation recognised("", "/usr/bin/httpd");
    pg_appendGroupName(recognised.ctx(), false, "Apache Web Server");
    pg_addGenericExeItems(recognised.ctx(), false);
    EXPECT_EQ(findItem(recognised.result().groupItems, PG_ID_CALC_INPUT_KEY_EXE_NAME)->ignored, 1);
    EXPECT_EQ(findItem(recognised.result().nodeItems, PG_ID_CALC_INPUT_KEY_EXE_PATH)->ignored, 1);
    EXPECT_STREQ(recognised.result().groupName, "Apache Web Server");

    Calculation pathItems("");
    pg_addGroupIdPathItem(pathItems.ctx(), PG_ID_CALC_INPUT_KEY_CATALINA_BASE, "/srv/tomcat/",
                          false);
    pg_addNodeIdPathItem(pathItems.ctx(), PG_ID_CALC_INPUT_KEY_CATALINA_HOME, nullptr, false);
    ASSERT_EQ(pathItems.result().groupItems.count, 1u);
    EXPECT_EQ(pathItems.result().groupItems.items[0].isPath, 1);
    EXPECT_EQ(pathItems.result().nodeItems.count, 0u);
}

TEST(Detection, JvmOptionsAnswerPropertiesFromAPrivateCopy)
{
    Calculation calc("");
    std::vector<std::string> options = {"-Xmx1g", "-Dapp.name=shop", "-Dapp.name=second"};
    std::vector<char*> pointers;
    for (auto& option : options) {
        pointers.push_back(option.data());
    }
    pointers.push_back(nullptr);
    ASSERT_TRUE(pg_setJvmOptionsPropertySource(calc.ctx(), pointers.data()));
    options[1] = "-Dapp.name=changed";
    char* value = calc.ctx()->propertyReader(calc.ctx()->propertyReaderData, "app.name");
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "shop");
    std::free(value);
    EXPECT_EQ(calc.ctx()->propertyReader(calc.ctx()->propertyReaderData, "missing"), nullptr);
    // A new source replaces the old one and frees its data.
    char* none[] = {nullptr};
    ASSERT_TRUE(pg_setJvmOptionsPropertySource(calc.ctx(), none));
    EXPECT_EQ(calc.ctx()->propertyReader(calc.ctx()->propertyReaderData, "app.name"), nullptr);
}

// A configuration with one technology whose detection holds for python3.
DpgConfig* declarative(bool standaloneRule, const char* pgName)
{
    using namespace cbortest;
    const std::vector<uint8_t> bytes = encode(map({
        {"revision", cbor_build_uint8(12)},
        {"rules",
         array({map({{"technology",
                      map({{"name", text("Shop technology")},
                           {"objectId", text("OBJ-7")},
                           {"detection",
                            array({map({{"id", text("shop")},
                                        {"pgname", text(pgName)},
                                        {"report", text("never")},
                                        {"standaloneRule", boolean(standaloneRule)},
                                        {"instanceId", array({selector("executablePath", {})})},
                                        {"rules",
                                         array({selector("executable",
                                                         {{"eq", text("python3")}})})}})})}})}})})},
    }));
    return dpg_parseConfig(bytes.data(), bytes.size());
}

TEST(Detection, DeclarativeMatchSetsItemsAndNames)
{
    Calculation prefixed("");
    prefixed.settings()->declarativeConfig = declarative(false, "");
    pg_appendGroupName(prefixed.ctx(), false, "Tomcat");
    pg_appendNodeName(prefixed.ctx(), false, "node");
    pg_applyDeclarativeGrouping(prefixed.ctx());
    ASSERT_TRUE(prefixed.ctx()->declarativeMatched);
    EXPECT_STREQ(prefixed.result().groupName, "shop Tomcat");
    EXPECT_STREQ(prefixed.result().nodeName, "/usr/bin/python* node") << "ids masked by default";
    EXPECT_EQ(prefixed.result().reportingType, uint32_t(DPG_REPORT_NEVER));
    EXPECT_STREQ(prefixed.result().technologyName, "Shop technology");
    EXPECT_EQ(prefixed.result().declarativeConfigRevision, 12u);
    const PgIdItem* id =
        findItem(prefixed.result().groupItems, PG_ID_CALC_INPUT_KEY_DECLARATIVE_ID);
    ASSERT_NE(id, nullptr);
    EXPECT_STREQ(id->value, "shop");
    const PgIdItem* rule =
        findItem(prefixed.result().groupItems, PG_ID_CALC_INPUT_KEY_DECLARATIVE_CONFIG_RULE_ID);
    ASSERT_NE(rule, nullptr);
    EXPECT_STREQ(rule->value, "OBJ-7");
    EXPECT_EQ(rule->ignored, 1);
    const PgIdItem* instance =
        findItem(prefixed.result().nodeItems, PG_ID_CALC_INPUT_KEY_DECLARATIVE_ID);
    ASSERT_NE(instance, nullptr);
    EXPECT_STREQ(instance->value, "/usr/bin/python*");
    EXPECT_EQ(prefixed.ctx()->declarativeDetection, prefixed.ctx()->declarativeMatch->detection);

    Calculation replaced("");
    replaced.settings()->declarativeConfig = declarative(true, "Shop workers");
    pg_appendGroupName(replaced.ctx(), false, "Tomcat");
    pg_applyDeclarativeGrouping(replaced.ctx());
    EXPECT_STREQ(replaced.result().groupName, "Shop workers");

    Calculation other("", "/usr/bin/ruby", {"ruby"});
    other.settings()->declarativeConfig = declarative(true, "x");
    pg_appendGroupName(other.ctx(), false, "ruby");
    pg_applyDeclarativeGrouping(other.ctx());
    EXPECT_FALSE(other.ctx()->declarativeMatched);
    EXPECT_EQ(other.result().declarativeConfigRevision, 12u) << "the revision, match or not";
    EXPECT_STREQ(other.result().groupName, "ruby");
    EXPECT_EQ(other.result().groupItems.count, 0u);
}

TEST(Detection, AgentTypeNames)
{
    EXPECT_TRUE(pg_isAgentTypeName("python"));
    EXPECT_TRUE(pg_isAgentTypeName("unknown"));
    EXPECT_FALSE(pg_isAgentTypeName("Python"));
    EXPECT_FALSE(pg_isAgentTypeName(nullptr));
    EXPECT_EQ(pg_getAgentTypeByName("python"), 21);
    EXPECT_EQ(pg_getAgentTypeName(27), nullptr);
    // Every type's own name leads back to it, in each of the places that read the names.
    for (int type = 0; type < PG_AGENT_TYPE_COUNT; ++type) {
        const char* name = pg_getAgentTypeName(type);
        ASSERT_NE(name, nullptr) << type;
        EXPECT_EQ(pg_getAgentTypeByName(name), type) << name;
        EXPECT_TRUE(pg_isAgentTypeName(name)) << name;
        EXPECT_STREQ(pg_getInjectionAgentTypeName(type), name);
    }
}

} // namespace detectiontest
