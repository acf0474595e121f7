#include <agent/AgentMonitoringMode.h>
#include <agent/StartupInformation.h>

#include <agent/Configuration.h>
#include <util/RuntimeConfig.h>
#include <util/version/VersionInfo.h>

#include <AgentLogTestSupport.h>
#include <CommandLineSecretCases.h>
#include <EnvironmentTestSupport.h>
#include <LogTestSupport.h>
#include <RerunTestSupport.h>

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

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
        // A quoted value loses its opening quote with it, and all of it is hidden, blanks too;
        // the closing quote stays.
        {{"OPTS=tenanttoken=\"q w\" -x", "ZQ_HOME=/h"},
         true,
         "OPTS=tenanttoken=<hidden>\" -x, ZQ_HOME=/h"},
        {{"OPTS=-Dx=1 TENANTTOKEN=\"abc\",y", "ZQ_OPTS=tenantToken=\"abc\""},
         true,
         "OPTS=-Dx=1 TENANTTOKEN=<hidden>\",y, ZQ_OPTS=tenantToken=<hidden>\""},
        // Nothing to hide: an empty quoted value stays as it is.
        {{"OPTS=tenanttoken=\"\""}, true, "OPTS=tenanttoken=\"\""},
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

/// A labelled line as the information block writes it: the label, a blank, dots up to 29
/// characters, a blank, the value.
std::string labelled(const std::string& label, const std::string& value)
{
    return label + " " + std::string(29 - label.size() - 1, '.') + " " + value;
}

/// The labelled lines of the messages by label (the last one of each label).
std::map<std::string, std::string> labelledValues(const logtest::KeepingAgentLog& log)
{
    std::map<std::string, std::string> values;
    for (const auto& message : log.messages()) {
        const std::string& text = message.text;
        const std::size_t dots = text.find(" .");
        if (dots == std::string::npos || text.size() < 30 || text[29] != ' ') {
            continue;
        }
        const std::string label = text.substr(0, dots);
        if (text.substr(0, 30) == labelled(label, "")) {
            values[label] = text.substr(30);
        }
    }
    return values;
}

std::optional<std::string> testBootstrapVersion()
{
    return std::string("4.3.2.1 rc");
}

TEST(StartupInformationTest, LabelledLinesOfTheStartupBlock)
{
    agent::setBootstrapVersionSource(nullptr);
    logtest::KeepingAgentLog log;
    log.setConsoleLogLevel(util::Log::LEVEL_WARNING);
    log.setFileLogLevel(util::Log::LEVEL_INFO);
    agent::logStartupInformation(&log, "Agent for ", "PYTHON");

    const auto messages = log.messages();
    ASSERT_GE(messages.size(), 3u);
    const std::string banner = messages[1].text;
    EXPECT_TRUE(banner.starts_with("Sorbanix Agent for PYTHON")) << banner;
    EXPECT_EQ(messages[0].text, std::string(banner.size(), '-'));
    EXPECT_EQ(messages[2].text, std::string(banner.size(), '-'));
    for (const auto& message : messages) {
        EXPECT_EQ(message.level, util::Log::LEVEL_INFO) << message.text;
    }
    EXPECT_EQ(messages[3].text.substr(0, 30), "Version " + std::string(21, '.') + " ");
    EXPECT_TRUE(messages[3].text.ends_with(std::string(util::version::getVersionString()) +
                                           ", build date " + util::version::getBuildDate() +
                                           ", SCM Rev. <unknown>") ||
                messages[3].text.find(util::version::getCommitId()) != std::string::npos)
        << messages[3].text;
    EXPECT_TRUE(messages[4].text.starts_with("Command line is ")) << messages[4].text;

    const auto values = labelledValues(log);
    const std::map<std::string, std::string> exact{
        {"Build platform", "Linux x86 64-bit"},
        {"Bootstrap version", "not bootstrapped"},
        {"Log level console", "warning"},
        {"Log level file", "info"},
        {"Log file", "disabled"},
        {"APR version", "1.7.6"},
        {"FIPS mode", "disabled"},
        {"Snappy version", "1.2.2"},
    };
    for (const auto& [label, value] : exact) {
        ASSERT_TRUE(values.contains(label)) << label;
        EXPECT_EQ(values.at(label), value) << label;
    }
    for (const char* label : {"Platform", "System startup time", "Local timezone", "User name",
                              "cURL version", "SSL version", "zlib version", "Zstandard version"}) {
        ASSERT_TRUE(values.contains(label)) << label;
        EXPECT_FALSE(values.at(label).empty()) << label;
    }
    EXPECT_TRUE(values.at("Platform").starts_with("Linux")) << values.at("Platform");
    EXPECT_TRUE(values.at("Local timezone").starts_with("UTC")) << values.at("Local timezone");
    // Without FIPS mode none of its details are shown.
    EXPECT_TRUE(log.containing("FIPS selftest").empty());
    EXPECT_TRUE(log.containing("FIPS module").empty());
    EXPECT_TRUE(log.containing("FIPS error").empty());
}

TEST(StartupInformationTest, BootstrapVersionComesFromTheLayerAbove)
{
    logtest::KeepingAgentLog log;
    agent::setBootstrapVersionSource(&testBootstrapVersion);
    agent::logStartupInformation(&log, "Agent for ", "PYTHON");
    agent::setBootstrapVersionSource(nullptr);
    EXPECT_EQ(labelledValues(log).at("Bootstrap version"), "4.3.2.1 rc");
}

TEST(StartupInformationTest, NothingWhileInfoIsOff)
{
    logtest::KeepingAgentLog log;
    log.setFileLogLevel(util::Log::LEVEL_WARNING);
    agent::logStartupInformation(&log, "Agent for ", "PYTHON");
    agent::logAgentPaths(&log, nullptr);
    EXPECT_TRUE(log.messages().empty());
}

TEST(StartupInformationTest, AgentPathsOfTheConfiguration)
{
    auto log = std::make_shared<logtest::KeepingAgentLog>();
    agent::logAgentPaths(log.get(), nullptr);
    EXPECT_TRUE(log->messages().empty());

    agent::BootstrapSettings bootstrap{log, {}};
    agent::Configuration configuration(bootstrap, std::make_shared<util::RuntimeConfig>(), nullptr);
    configuration.storage = "/scratch/storage";
    configuration.networkZone = "zone-a";
    agent::logAgentPaths(log.get(), &configuration);
    const auto values = labelledValues(*log);
    ASSERT_TRUE(values.contains("Agent library"));
    EXPECT_FALSE(values.at("Agent library").empty());
    EXPECT_EQ(values.at("Storage path"), configuration.getStoragePath().c_str());
    EXPECT_EQ(values.at("Network zone"), "zone-a");
}

// Runs only in the child that CommandLineSecretsAreHidden starts with secrets in its arguments.
TEST(StartupInformationTest, CommandLineChild)
{
    if (!reruntest::isChildFor("StartupInformationTest.CommandLineChild")) {
        GTEST_SKIP() << "runs in a child process";
    }
    logtest::KeepingAgentLog log;
    agent::logStartupInformation(&log, "Agent for ", "PYTHON");
    const auto lines = log.containing("Command line is ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find("hunter2"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("s3cr3t"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("pa55"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("Aut4h9"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("C00kie7"), std::string::npos) << lines[0];
    // A value after a key runs to the end of the line: what follows may belong to the secret.
    EXPECT_NE(lines[0].find("--db-password=<hidden>"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("http://<hidden>@example.invalid/"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("--plain=visible"), std::string::npos) << lines[0];
    // Each argument is masked on its own: those after a secret stay.
    EXPECT_NE(lines[0].find("--cookie <hidden> --after=visible"), std::string::npos) << lines[0];
    // A secret after the option that names it, and the attached forms, in one line; blanks in
    // arguments are shown as '_'.
    std::string shown;
    for (std::string argument : commandlinecases::allShown()) {
        std::replace(argument.begin(), argument.end(), ' ', '_');
        shown += " " + argument;
    }
    EXPECT_NE(lines[0].find(shown + " "), std::string::npos) << lines[0];
    for (const std::string& secret : commandlinecases::allSecrets()) {
        EXPECT_EQ(lines[0].find(secret), std::string::npos) << secret;
    }
}

TEST(StartupInformationTest, CommandLineSecretsAreHidden)
{
    if (std::getenv(reruntest::CHILD_VARIABLE) != nullptr) {
        GTEST_SKIP() << "this is the child";
    }
    std::vector<std::string> arguments = {"--gtest_also_run_disabled_tests=0",
                                          "--plain=visible",
                                          "http://user:pa55@example.invalid/",
                                          "--db-password=hunter2",
                                          "--api-token=s3cr3t",
                                          "-H",
                                          "Authorization: Bearer Aut4h9",
                                          "--cookie",
                                          "sid=C00kie7; theme=dark",
                                          "--after=visible"};
    const std::vector<std::string> cases = commandlinecases::allArguments();
    arguments.insert(arguments.end(), cases.begin(), cases.end());
    EXPECT_EQ(reruntest::rerunTest("StartupInformationTest.CommandLineChild", {}, arguments), 0);
}

TEST(StartupInformationTest, RuntimeSwitchShowsEveryVariable)
{
    envtest::ScopedVariables variables;
    variables.set("H79_PLAIN_VARIABLE", "plain").set("ZQ_HOME", "/opt/home");
    util::RuntimeConfig runtimeConfig;
    logtest::RecordingLog agentOnly;
    agent::logEnvironment(&agentOnly, runtimeConfig);
    ASSERT_EQ(agentOnly.lines().size(), 1u);
    EXPECT_EQ(agentOnly.lines()[0].text.find("H79_PLAIN_VARIABLE"), std::string::npos);

    runtimeConfig.setBoolean(agent::kLogEnvironmentProperty, true,
                             util::RuntimeConfig::PRIORITY_OPTION, false);
    logtest::RecordingLog all;
    agent::logEnvironment(&all, runtimeConfig);
    ASSERT_EQ(all.lines().size(), 1u);
    EXPECT_NE(all.lines()[0].text.find("H79_PLAIN_VARIABLE=plain"), std::string::npos);
}

} // namespace
