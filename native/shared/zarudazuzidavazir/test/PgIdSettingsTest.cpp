#include "CLogCapture.h"
#include "PathTestSupport.h"

#include <zarudazuzidavazir/pg/PgIdRules.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pgsettingstest {

struct SettingsDeleter {
    void operator()(PgIdSettings* settings) const { pg_freeGroupIdSettings(settings); }
};
using Settings = std::unique_ptr<PgIdSettings, SettingsDeleter>;

Settings parse(const std::string& text)
{
    return Settings(pg_parseGroupIdSettings(text.c_str()));
}

TEST(PgIdSettings, ParsesEachSectionAndLeavesTheRestAtDefaults)
{
    const Settings settings = parse("[agentType]\n"
                                    "  java on\r\n"
                                    "php off\n"
                                    "PYTHON not-global\n"
                                    "nodejs maybe\n"
                                    "[groupIDs]\n"
                                    "00ff default\n"
                                    "0x1A on\n"
                                    "0 on\n"
                                    "zz on\n"
                                    "abc other\n"
                                    "[general]\n"
                                    "revision 1234\n"
                                    "hostID 0x1a2b\n"
                                    "removeIdsFromPaths on\n"
                                    "enablePgBoundaries  on\n"
                                    "enableCGForAllContainers On\n"
                                    "groupIdEnvVarsTechTypeFilter Java,\n"
                                    "groupIdEnvVars A,B\n"
                                    "hostGroup first\n"
                                    "HOSTGROUP second\n"
                                    "[other]\n"
                                    "hostGroup third\n");
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->agentType[1], PG_SETTING_ON);
    EXPECT_EQ(settings->agentType[10], PG_SETTING_OFF);
    EXPECT_EQ(settings->agentType[21], PG_SETTING_NOT_GLOBAL);
    EXPECT_EQ(settings->agentType[11], PG_SETTING_ABSENT) << "other values change nothing";
    ASSERT_EQ(settings->groupIdEntryCount, 3);
    EXPECT_EQ(settings->groupIdEntries[0].groupId, 255u);
    EXPECT_EQ(settings->groupIdEntries[0].mode, PG_SETTING_DEFAULT);
    EXPECT_EQ(settings->groupIdEntries[1].groupId, 0x1au);
    EXPECT_EQ(settings->groupIdEntries[1].mode, PG_SETTING_ON);
    EXPECT_EQ(settings->groupIdEntries[2].mode, 0);
    EXPECT_EQ(settings->revision, 1234u);
    EXPECT_EQ(settings->hostID, 0x1a2bu);
    EXPECT_EQ(settings->removeIdsFromPaths, 1);
    EXPECT_EQ(settings->enablePgBoundaries, 0) << "two blanks: the value is \" on\"";
    EXPECT_EQ(settings->enableCGForAllContainers, 0) << "flag values compare exactly";
    EXPECT_STREQ(settings->groupIdEnvVarsTechTypeFilter, "Java,");
    EXPECT_STREQ(settings->groupIdEnvVars, "A,B");
    EXPECT_STREQ(settings->hostGroup, "second") << "a repeated key replaces";
    EXPECT_EQ(settings->injectionRules, nullptr);
}

TEST(PgIdSettings, HostIdWithoutPrefixAndZeroLeftToCompute)
{
    EXPECT_EQ(parse("[general]\nhostID 1a2b\n")->hostID, 0x1a2bu);
    EXPECT_EQ(parse("[general]\nhostID 0\n")->hostID, 0u);
}

TEST(PgIdSettings, NullTextAndMissingFileGiveNoSettings)
{
    clogtest::CLogCapture log;
    EXPECT_EQ(pg_parseGroupIdSettings(nullptr), nullptr);
    EXPECT_TRUE(log.contains("Got null group id config"));
    pathtest::ScratchDirectory scratch;
    const std::string missing = scratch / "missing.conf";
    EXPECT_EQ(pg_loadGroupIdSettingsFile(missing.c_str()), nullptr);
    EXPECT_TRUE(log.contains("Could not open \"" + missing + "\", error 2"));

    const std::string path = scratch / "zemboagentproc.conf";
    pathtest::writeFile(path, "[general]\nrevision 7\n");
    const Settings settings(pg_loadGroupIdSettingsFile(path.c_str()));
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->revision, 7u);
}

TEST(PgIdSettings, MergeMovesOnlyMissingTextsAndNamesThem)
{
    Settings server = parse("[general]\nhostGroup mine\ninjectionRules \nremoveIdsFromPaths on\n");
    Settings file = parse("[general]\nhostGroup theirs\ngroupIdRules r1\ninjectionRules i1\n"
                          "javaGroupIdProperties p\nenablePgBoundaries on\n");
    char names[256];
    pg_mergeGroupIdSettings(server.get(), file.get(), names, sizeof names);
    EXPECT_STREQ(names, "groupIdRules injectionRules ");
    EXPECT_STREQ(server->hostGroup, "mine");
    EXPECT_STREQ(server->groupIdRules, "r1");
    EXPECT_EQ(file->groupIdRules, nullptr) << "the file record loses the value";
    EXPECT_STREQ(server->injectionRules, "i1") << "an empty value counts as missing";
    EXPECT_EQ(server->javaGroupIdProperties, nullptr) << "never merged";
    EXPECT_EQ(server->enablePgBoundaries, 0) << "flags are never merged";

    char tiny[10];
    Settings other = parse("[general]\n");
    Settings source = parse("[general]\ngroupIdRules r\nkubernetesPGRules k\n");
    pg_mergeGroupIdSettings(other.get(), source.get(), tiny, sizeof tiny);
    EXPECT_STREQ(tiny, "groupIdRu") << "names are cut to the buffer";
}

// Operand values of a table.
char* lookupIn(const char* operand, void* context)
{
    const auto& values = *static_cast<std::map<std::string, std::string>*>(context);
    const auto found = values.find(operand);
    return found != values.end() ? strdup(found->second.c_str()) : nullptr;
}

TEST(PgIdRules, ConditionsTable)
{
    std::map<std::string, std::string> values = {{"EXE_NAME", "Python3"}};
    struct Case {
        const char* condition;
        bool holds;
    };
    const std::vector<Case> cases = {
        {"all,MISSING,x", true},           {"ALL,,", true},
        {"starts,EXE_NAME,py", true},      {"NOT_STARTS,EXE_NAME,py", false},
        {"ENDS,EXE_NAME,ON3", true},       {"NOT_ENDS,EXE_NAME,x", true},
        {"CONTAINS,EXE_NAME,tho", true},   {"NOT_CONTAINS,EXE_NAME,tho", false},
        {"EQUALS,EXE_NAME,python3", true}, {"NOT_EQUALS,EXE_NAME,python3", false},
        {"EQUALS,MISSING,", false},        {"NOT_CONTAINS,MISSING,", true},
        {"NOT_CONTAINS,MISSING,x", false}, {"LIKE,EXE_NAME,x", false},
        {"EQUALS,EXE_NAME", false},        {"CONTAINS,EXE_NAME,", true},
    };
    for (const Case& each : cases) {
        EXPECT_EQ(pg_evaluateRuleCondition(each.condition, lookupIn, &values), each.holds)
            << each.condition;
    }
    clogtest::CLogCapture log;
    pg_evaluateRuleCondition("LIKE,EXE_NAME,x", lookupIn, &values);
    pg_evaluateRuleCondition("EQUALS,EXE_NAME", lookupIn, &values);
    EXPECT_TRUE(log.contains("unknown rule condition \"LIKE\""));
    EXPECT_TRUE(log.contains("invalid rule condition \"EQUALS,EXE_NAME\""));
}

TEST(PgIdRules, StatementsTable)
{
    std::map<std::string, std::string> values = {{"EXE_PATH", "/opt/app/bin/run"},
                                                 {"ID", "/srv/app-1234/BIN"}};
    struct Case {
        const char* statement;
        std::optional<std::string> result;
    };
    const std::vector<Case> cases = {
        {"substring,EXE_PATH,/opt/,/bin,false", "app"},
        {"SUBSTRING,EXE_PATH,,/bin,", "/opt/app"},
        {"substring,EXE_PATH,/OPT/,,", "app/bin/run"},
        {"substring,EXE_PATH,/nope/,,", std::nullopt},
        {"substring,EXE_PATH,/opt/,/nope,", std::nullopt},
        {"substring,MISSING,,,", std::nullopt},
        {"substring,ID,/srv/,/bin,TRUE", "app-*"},
        {"substring,EXE_PATH,/opt/", std::nullopt},
        {"regex,EXE_PATH,a,b,c", std::nullopt},
    };
    for (const Case& each : cases) {
        char* text = pg_evaluateRuleStatement(each.statement, lookupIn, &values);
        EXPECT_EQ(text != nullptr ? std::optional<std::string>(text) : std::nullopt, each.result)
            << each.statement;
        std::free(text);
    }
}

bool typeIsPython(const char* typeName, void*)
{
    return pg_matchesProcessGroupType(typeName, 30);
}

TEST(PgIdRules, InjectionRulesUseTheFirstHoldingConditionOfTheType)
{
    std::map<std::string, std::string> values = {{"EXE_NAME", "python3"}};
    struct Case {
        const char* rules;
        PgInjectionRuleOutcome outcome;
    };
    const std::vector<Case> cases = {
        {"1::INCLUDE:EQUALS,EXE_NAME,python3", {true, 1, true}},
        {"2:Java:INCLUDE:ALL,,;3:python:EXCLUDE:ALL,,", {true, 3, false}},
        {"4::INCLUDE:EQUALS,EXE_NAME,java;5::EXCLUDE:STARTS,EXE_NAME,py", {true, 5, false}},
        {"broken;6::INCLUDE:ALL,,", {true, 6, true}},
        {"7::MAYBE:ALL,,;8::INCLUDE:ALL,,", {false, 0, false}},
        {"9::INCLUDE:EQUALS,EXE_NAME,java", {false, 0, false}},
    };
    for (const Case& each : cases) {
        PgInjectionRuleOutcome outcome{true, 99, true};
        pg_evaluateInjectionRules(&outcome, each.rules, typeIsPython, lookupIn, &values);
        EXPECT_EQ(outcome.matched, each.outcome.matched) << each.rules;
        EXPECT_EQ(outcome.id, each.outcome.id) << each.rules;
        EXPECT_EQ(outcome.include, each.outcome.include) << each.rules;
    }
    clogtest::CLogCapture log;
    PgInjectionRuleOutcome outcome{};
    pg_evaluateInjectionRules(&outcome, "broken;7::MAYBE:ALL,,", typeIsPython, lookupIn, &values);
    EXPECT_TRUE(log.contains("invalid rule \"broken\""));
    EXPECT_TRUE(log.contains("unknown rule type \"MAYBE\""));
}

// A calculation of a Python process with an EXE_PATH group item and an EXE_NAME node item.
struct RuleCalculation {
    ProcessGroupIdResult result{};
    PgIdSettings settings{};
    PgIdInput input{};
    PgIdContext ctx{};
    std::vector<std::string> environmentTexts;
    std::vector<char*> environment;

    explicit RuleCalculation(std::vector<std::string> variables = {})
        : environmentTexts(std::move(variables))
    {
        for (std::string& text : environmentTexts) {
            environment.push_back(text.data());
        }
        environment.push_back(nullptr);
        input.environment = environment.data();
        ctx.result = &result;
        ctx.settings = &settings;
        ctx.input = &input;
        result.processGroupType = 30;
        pg_addGroupIdItem(&ctx, PG_ID_CALC_INPUT_KEY_EXE_PATH, "/opt/app/bin/run");
        pg_addNodeIdItem(&ctx, PG_ID_CALC_INPUT_KEY_EXE_NAME, "run");
        std::strcpy(result.groupName, "detected");
        std::strcpy(ctx.pendingGroupNamePart, "pending");
    }
    ~RuleCalculation() { processgroupid_freeResultItems(&result); }
    RuleCalculation(const RuleCalculation&) = delete;
    RuleCalculation& operator=(const RuleCalculation&) = delete;

    std::vector<std::string> groupTexts() const
    {
        std::vector<std::string> texts;
        for (uint64_t i = 0; i < result.groupItems.count; ++i) {
            const PgIdItem& item = result.groupItems.items[i];
            texts.push_back(std::string(item.ignored ? "-" : "") + item.text);
        }
        return texts;
    }
};

TEST(PgIdRules, GroupIdRuleReplacesOrSplits)
{
    RuleCalculation replace({"STAGE=prod"});
    pg_applyGroupIdRules(&replace.ctx,
                         "EQUALS,EXE_NAME,nope:substring,EXE_PATH,,,;"
                         "STARTS,ENV_VAR stage,pr:substring,EXE_PATH,/opt/,/bin,:"
                         "substring,EXE_NAME,,,:python",
                         pg_lookupRuleValue, &replace.ctx);
    EXPECT_EQ(replace.groupTexts(),
              (std::vector<std::string>{"-/opt/app/bin/run", "groupType: 30", "app"}));
    EXPECT_STREQ(replace.result.groupName, "app");
    EXPECT_STREQ(replace.ctx.pendingGroupNamePart, "");
    EXPECT_STREQ(replace.result.nodeName, "run");
    EXPECT_TRUE(replace.result.nodeItems.items[0].ignored) << "replacing resets the node items";

    RuleCalculation split;
    pg_applyGroupIdRules(&split.ctx, "ALL,,:substring,EXE_PATH,/opt/,/bin,:::x,split",
                         pg_lookupRuleValue, &split.ctx);
    EXPECT_EQ(split.groupTexts(), (std::vector<std::string>{"/opt/app/bin/run", "app"}));
    EXPECT_STREQ(split.result.groupName, "detected pending app");

    RuleCalculation otherType;
    pg_applyGroupIdRules(&otherType.ctx, "ALL,,:substring,EXE_PATH,,,::Java", pg_lookupRuleValue,
                         &otherType.ctx);
    EXPECT_EQ(otherType.groupTexts(), (std::vector<std::string>{"/opt/app/bin/run"}));
    EXPECT_STREQ(otherType.result.groupName, "detected");
}

TEST(PgIdRules, EnvironmentVariableItemsFollowTheTypeFilterPerPosition)
{
    RuleCalculation calc({"A=1", "B=2", "C=3", "N1=n"});
    pg_addEnvVarItems(&calc.ctx, "A,B,UNSET,C", "N1,N2,N3", calc.environment.data(),
                      "python,Java,,");
    EXPECT_EQ(calc.groupTexts(), (std::vector<std::string>{"/opt/app/bin/run", "A=1", "C=3"}));
    EXPECT_STREQ(calc.result.groupName, "1 3") << "the first value replaces the name";
    // Node positions: 0 allowed (A was set), 1 refused by the Java filter, 2 refused (UNSET).
    ASSERT_EQ(calc.result.nodeItems.count, 2u);
    EXPECT_STREQ(calc.result.nodeItems.items[1].text, "N1=n");
    EXPECT_STREQ(calc.result.nodeName, "n");
}

TEST(PgIdRules, LookupReadsEnvironmentPropertiesAndItems)
{
    RuleCalculation calc({"Path=/usr/bin"});
    calc.ctx.propertyReader = [](void*, const char* name) -> char* {
        return std::strcmp(name, "user.dir") == 0 ? strdup("/home") : nullptr;
    };
    const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
        {"ENV_VAR PATH", "/usr/bin"},
        {"ENV_VAR NOPE", std::nullopt},
        {"PROPERTY user.dir", "/home"},
        {"exe_path", "/opt/app/bin/run"},
        {"EXE_NAME", "run"},
        {"JAVA_JAR_FILE", std::nullopt},
        {"NO_SUCH_KEY", std::nullopt},
    };
    for (const auto& [operand, expected] : cases) {
        char* value = pg_lookupRuleValue(operand, &calc.ctx);
        EXPECT_EQ(value != nullptr ? std::optional<std::string>(value) : std::nullopt, expected)
            << operand;
        std::free(value);
    }
}

} // namespace pgsettingstest
