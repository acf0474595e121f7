#include <agent/AgentMonitoringMode.h>
#include <agent/StartupInformation.h>

#include <EnvironmentTestSupport.h>
#include <LogTestSupport.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using agent::AgentCapability;
using agent::AgentMonitoringMode;

TEST(AgentMonitoringModeTest, ParsesTheWholeNameInAnyAsciiCase)
{
    struct Case {
        const char* text;
        AgentMonitoringMode mode;
    };
    const Case cases[] = {
        {"FULL", AgentMonitoringMode::FULL},
        {"full", AgentMonitoringMode::FULL},
        {"Full", AgentMonitoringMode::FULL},
        {"cloud_infrastructure_monitoring", AgentMonitoringMode::CLOUD_INFRASTRUCTURE_MONITORING},
        {"Discovery", AgentMonitoringMode::DISCOVERY},
        {"FULL ", AgentMonitoringMode::INVALID},
        {" FULL", AgentMonitoringMode::INVALID},
        {"FUL", AgentMonitoringMode::INVALID},
        {"", AgentMonitoringMode::INVALID},
        {"INVALID", AgentMonitoringMode::INVALID},
        {"DISCOVERY\n", AgentMonitoringMode::INVALID},
        {"F\xc3\x9cLL", AgentMonitoringMode::INVALID},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.mode, agent::parseAgentMonitoringMode(c.text)) << '"' << c.text << '"';
    }
    EXPECT_EQ(AgentMonitoringMode::INVALID, agent::parseAgentMonitoringMode(nullptr));
}

TEST(AgentMonitoringModeTest, NamesAndCapabilityMasks)
{
    struct Case {
        int value;
        const char* name;
        std::uint16_t mask;
    };
    const Case cases[] = {
        {0, "INVALID", 0xffff},
        {1, "FULL", 0xffff},
        {2, "CLOUD_INFRASTRUCTURE_MONITORING", 0x403f},
        {3, "DISCOVERY", 0x400b},
        {7, "7", 0xffff},
        {-1, "-1", 0xffff},
    };
    for (const auto& c : cases) {
        const auto mode = static_cast<AgentMonitoringMode>(c.value);
        EXPECT_EQ(c.name, agent::toString(mode)) << c.value;
        EXPECT_EQ(c.mask, agent::getAllowedCapabilities(mode)) << c.value;
    }
    // Discovery: AppSec, CrashAlerts, basic system metrics and the live debugger, nothing else.
    EXPECT_EQ(agent::capabilityBit(AgentCapability::AppSec) |
                  agent::capabilityBit(AgentCapability::CrashAlerts) |
                  agent::capabilityBit(AgentCapability::Metrics_System_Basic) |
                  agent::capabilityBit(AgentCapability::LiveDebugger),
              agent::getAllowedCapabilities(AgentMonitoringMode::DISCOVERY));
    EXPECT_EQ("Metrics_System_Basic", agent::toString(AgentCapability::Metrics_System_Basic));
    EXPECT_EQ("ContainerInjection", agent::toString(AgentCapability::ContainerInjection));
}

TEST(StartupInformationTest, EnvironmentTextHidesSecrets)
{
    struct Case {
        std::vector<std::string> entries;
        bool all;
        std::string text;
    };
    const Case cases[] = {
        {{"ZQ_API_TOKEN=dt0c01.ABC", "ZQ_HOME=/opt/zq", "PATH=/bin"},
         false,
         "ZQ_API_TOKEN=<hidden>, ZQ_HOME=/opt/zq"},
        {{"ZQ_PROXY=http://u:p@proxy:8080", "ZQ_PAAS_TOKEN=", "ZQ_CONNECTION_AUTH_TOKEN=x=y"},
         false,
         "ZQ_PROXY=<hidden>, ZQ_PAAS_TOKEN=<hidden>, ZQ_CONNECTION_AUTH_TOKEN=<hidden>"},
        // Third-party secrets by their names, in both modes.
        {{"DB_PASSWORD=hunter2", "AWS_SECRET_ACCESS_KEY=abc", "MY_Credentials=c",
          "HTTP_AUTHORIZATION=Basic x", "LANG=C"},
         true,
         "DB_PASSWORD=<hidden>, AWS_SECRET_ACCESS_KEY=<hidden>, MY_Credentials=<hidden>, "
         "HTTP_AUTHORIZATION=<hidden>, LANG=C"},
        {{"ZQ_SERVICE_PASSWD=p", "ZQ_APIKEY=k", "ZQ_TENANT=t"},
         false,
         "ZQ_SERVICE_PASSWD=<hidden>, ZQ_APIKEY=<hidden>, ZQ_TENANT=t"},
        // A tenant token inside a value, any case, quoted or not; later entries stay.
        {{"ZQ_ARGS=--TenantToken=abc123", "ZQ_HOME=/h"},
         false,
         "ZQ_ARGS=--TenantToken=<hidden>, ZQ_HOME=/h"},
        {{"OPTS=tenanttoken=\"q w\" -x", "ZQ_HOME=/h"},
         true,
         "OPTS=tenanttoken=\"<hidden>\" -x, ZQ_HOME=/h"},
        {{"NO_EQUALS", "ZQ_X"}, true, "NO_EQUALS, ZQ_X"},
        {{}, true, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.text, agent::environmentText(c.entries, c.all)) << c.text;
    }
}

TEST(StartupInformationTest, EnvironmentLineOfTheProcess)
{
    envtest::ScopedVariables variables;
    variables.set("ZQ_API_TOKEN", "very-secret-value").set("ZQ_HOME", "/opt/home");
    logtest::RecordingLog log;
    agent::logEnvironment(&log, false);
    const auto lines = log.lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(util::Log::LEVEL_INFO, lines[0].level);
    EXPECT_TRUE(lines[0].text.starts_with("Environment ................. ")) << lines[0].text;
    EXPECT_NE(std::string::npos, lines[0].text.find("ZQ_API_TOKEN=<hidden>"));
    EXPECT_NE(std::string::npos, lines[0].text.find("ZQ_HOME=/opt/home"));
    EXPECT_EQ(std::string::npos, lines[0].text.find("very-secret-value"));

    logtest::RecordingLog quiet(util::Log::LEVEL_WARNING);
    agent::logEnvironment(&quiet, true);
    EXPECT_TRUE(quiet.lines().empty());
}

} // namespace
