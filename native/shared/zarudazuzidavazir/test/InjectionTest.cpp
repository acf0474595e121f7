#include <zarudazuzidavazir/pg/DetectorSupport.h>
#include <zarudazuzidavazir/pg/Injection.h>
#include <zarudazuzidavazir/pg/PgIdSettings.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace injectiontest {

struct SettingsDeleter {
    void operator()(PgIdSettings* settings) const { pg_freeGroupIdSettings(settings); }
};

enum : int { UNKNOWN = 0, JAVA = 1, PHP = 10, NODEJS = 11, PYTHON = 21 };

struct Expect {
    int agentType;
    bool inject;
    int code;
    int64_t id;
};

struct Case {
    const char* what;
    const char* settings;
    std::vector<std::string> env;
    int processGroupType;
    bool ruleMatched;
    bool ruleInclude;
    int ruleSource;
    std::vector<Expect> expect;
    std::vector<std::string> commandLine = {"app"};
    bool declarativeMatched = false;
    uint32_t reportingType = 0;
};

std::vector<char*> vector(std::vector<std::string>& texts)
{
    std::vector<char*> result;
    for (auto& text : texts) {
        result.push_back(text.data());
    }
    result.push_back(nullptr);
    return result;
}

TEST(Injection, DecisionsPerAgentType)
{
    const uint64_t group = 0x1a2b;
    std::vector<Case> cases = {
        {"agent type settings", "[agentType]\njava on\nphp off\npython not-global\n", {}, 1,
         false, false, 0,
         {{JAVA, true, 3, JAVA}, {PHP, false, 4, PHP}, {PYTHON, false, 4, PYTHON},
          {NODEJS, false, 4, NODEJS}}},
        {"override on and off, values compared exactly", "[agentType]\nphp on\n",
         {"ZQ_AGENT_TYPE_OVERRIDE=java=on,php=off,nodejs=ON,python=on,python=off"}, 1, false,
         false, 0,
         {{JAVA, true, 15, JAVA}, {PHP, false, 16, PHP}, {NODEJS, false, 4, NODEJS},
          {PYTHON, false, 16, PYTHON}}},
        {"override with an unknown name applies to type unknown", "",
         {"ZEMBO_AGENT_TYPE_OVERRIDE=nosuchtype=on"}, 1, false, false, 0,
         {{UNKNOWN, true, 15, UNKNOWN}, {JAVA, false, 4, JAVA}}},
        {"agent process never injects", "[agentType]\njava on\n",
         {"ZQ_AGENT_TYPE_OVERRIDE=java=on"}, PG_TYPE_ZEMBO, true, true, 1,
         {{JAVA, false, 5, 0}, {UNKNOWN, false, 5, 0}}},
        {"group id entry on and off", "[agentType]\njava off\n[groupIDs]\n1a2b on\n", {}, 1, false,
         false, 0, {{JAVA, true, 1, static_cast<int64_t>(group)}}},
        {"group id entry off", "[agentType]\njava on\n[groupIDs]\n1a2b off\n", {}, 1, false, false,
         0, {{JAVA, false, 2, static_cast<int64_t>(group)}}},
        {"group id default with not-global injects",
         "[agentType]\njava not-global\nphp off\n[groupIDs]\n1a2b default\n", {}, 1, false, false,
         0,
         {{JAVA, true, 9, static_cast<int64_t>(group)},
          {PHP, false, 10, static_cast<int64_t>(group)}}},
        {"entry of another group decides nothing", "[agentType]\njava not-global\n[groupIDs]\nffff on\n",
         {}, 1, false, false, 0, {{JAVA, false, 4, JAVA}}},
        {"settings rule include", "[agentType]\njava on\n", {}, 1, true, true, 1,
         {{JAVA, true, 6, 77}, {PHP, false, 4, PHP}}},
        {"settings rule exclude", "[agentType]\njava on\n", {}, 1, true, false, 1,
         {{JAVA, false, 7, 77}}},
        {"environment rule include", "[agentType]\njava on\n", {}, 1, true, true, 2,
         {{JAVA, true, 11, 77}}},
        {"environment rule exclude", "[agentType]\njava on\n", {}, 1, true, false, 2,
         {{JAVA, false, 12, 77}}},
        {"agent type based injection disabled",
         "[agentType]\njava on\n[general]\ndisableAgentTypeBasedInjection on\n", {}, 1, false,
         false, 0, {{JAVA, false, 8, JAVA}}},
        {"discovery mode turns injections into 14",
         "[agentType]\njava on\nphp off\n[general]\nagentMonitoringMode DISCOVERY\n", {}, 1, false,
         false, 0, {{JAVA, false, 14, 3}, {PHP, false, 4, PHP}}},
        {"discovery mode with injection allowed",
         "[agentType]\njava on\n[general]\nagentMonitoringMode DISCOVERY\n"
         "agentInjectionInDiscoveryMode on\n",
         {}, 1, false, false, 0, {{JAVA, true, 3, JAVA}}},
        {"php-cli outside the built-in server", "[agentType]\nphp on\n", {}, PG_TYPE_PHP_CLI,
         false, false, 0, {{PHP, false, 8, PHP}}, {"php", "script.php"}},
        {"php-cli built-in server without the switch", "[agentType]\nphp on\n", {},
         PG_TYPE_PHP_CLI, false, false, 0, {{PHP, false, 8, PHP}}, {"php", "-S", "0:8000"}},
        {"php-cli built-in server with the switch",
         "[agentType]\nphp on\n[general]\nenablePhpCliServerInstrumentation on\n", {},
         PG_TYPE_PHP_CLI, false, false, 0, {{PHP, true, 3, PHP}}, {"php", "-S", "0:8000"}},
        {"declarative reporting-only rule", "[agentType]\njava on\n", {}, 1, false, false, 0,
         {{JAVA, false, 17, 3}, {PHP, false, 17, 4}}, {"app"}, true, 2},
        {"declarative rule of another reporting type", "[agentType]\njava on\n", {}, 1, false,
         false, 0, {{JAVA, true, 3, JAVA}}, {"app"}, true, 1},
    };
    for (auto& c : cases) {
        std::unique_ptr<PgIdSettings, SettingsDeleter> settings(pg_parseGroupIdSettings(c.settings));
        ProcessGroupIdResult result{};
        result.groupId = group;
        result.processGroupType = static_cast<uint32_t>(c.processGroupType);
        result.injectionRuleMatched = c.ruleMatched;
        result.injectionRuleInclude = c.ruleInclude;
        result.injectionRuleId = c.ruleMatched ? 77 : 0;
        result.reportingType = c.reportingType;
        auto env = vector(c.env);
        auto argv = vector(c.commandLine);
        const PgInjectionFacts facts{env.data(), argv.data(), c.ruleSource, c.declarativeMatched};
        pg_decideInjection(&result, settings.get(), &facts);
        bool any = false;
        for (int type = 0; type < PG_AGENT_TYPES; ++type) {
            any = any || (type != 0 && result.shouldInject[type] != 0);
        }
        for (const auto& e : c.expect) {
            SCOPED_TRACE(std::string(c.what) + ", agent type " + std::to_string(e.agentType));
            if (e.agentType != UNKNOWN) {
                EXPECT_EQ(result.shouldInject[e.agentType] != 0, e.inject);
            }
            EXPECT_EQ(result.injectionDecision[e.agentType], e.code);
            EXPECT_EQ(result.injectionDecisionId[e.agentType], e.id);
        }
        const bool unknownInjects = c.expect.front().agentType == UNKNOWN && c.expect.front().inject;
        EXPECT_EQ(result.shouldInject[0] != 0, any || unknownInjects)
            << c.what << ": element 0 holds the OR of all";
    }
}

TEST(Injection, PublishedAgentTypes)
{
    const std::vector<int> published = {0, 1, 2, 3, 5, 6, 9, 10, 11, 12, 15, 16, 17, 19, 21, 23};
    for (int type = -1; type <= PG_AGENT_TYPES; ++type) {
        const bool expected =
            std::find(published.begin(), published.end(), type) != published.end();
        EXPECT_EQ(pg_isPublishedAgentType(type), expected) << type;
    }
}

} // namespace injectiontest
