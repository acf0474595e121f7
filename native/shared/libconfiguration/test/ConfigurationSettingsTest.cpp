#include "TestSupport.h"

#include <agent/Configuration.h>
#include <util/RuntimeConfig.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using configtest::RecordingLog;
using ::testing::Contains;
using ::testing::HasSubstr;

// A record with its defaults, logging into memory; the tests set its fields directly.
class ConfigurationSettingsTest : public ::testing::Test {
protected:
    ConfigurationSettingsTest()
    {
        m_record->detectedPaths.logPath = "/logs";
        m_record->detectedPaths.dataStoragePath = "/data";
    }

    std::vector<std::string> texts() const
    {
        std::vector<std::string> out;
        for (const RecordingLog::Line& line : m_log->lines()) {
            out.push_back(line.text);
        }
        return out;
    }

    configtest::ScratchInstallation m_install;
    std::shared_ptr<RecordingLog> m_log = std::make_shared<RecordingLog>(util::Log::LEVEL_INFO);
    std::unique_ptr<agent::Configuration> m_record = m_install.makeRecord(m_log);
};

TEST_F(ConfigurationSettingsTest, ServerUrlsComeFromTheServerOption)
{
    m_record->server = "h1:9999/communication;*http://h2/";
    EXPECT_EQ(
        m_record->getServerUrls(),
        (agent::ServerUrlGroups{{"http://h2/communication", "http://h1:9999/communication"}}));
    EXPECT_THAT(texts(), Contains("No protocol for endpoint \"h1:9999/communication\" specified, "
                                  "defaulting to http"));
}

TEST_F(ConfigurationSettingsTest, CertificatePaths)
{
    const std::string directory = m_record->getAgentDirectory().c_str();
    agent::communication::CaInfoConfiguration info = m_record->getServerCertificatePaths();
    EXPECT_EQ(info.defaultServerCAInfo, directory + "/zemboserver.pem");
    EXPECT_EQ(info.fallbackServerCAInfo, directory + "/zemboserverfull.pem");
    EXPECT_EQ(info.customServerCAInfo, "");

    m_record->caInfo = "/etc/ca.pem";
    EXPECT_EQ(m_record->getServerCertificatePaths().customServerCAInfo, "/etc/ca.pem");

    // Restricted to a custom file that does not exist: only the proxy's stays.
    m_record->caInfo = "";
    m_record->proxyCAInfo = "/etc/proxy.pem";
    m_record->restrictCAsToCustomPem = true;
    info = m_record->getServerCertificatePaths();
    EXPECT_EQ(info, (agent::communication::CaInfoConfiguration{"", "", "", "/etc/proxy.pem"}));
}

TEST_F(ConfigurationSettingsTest, LogSettingsFollowOptionsRuntimePropertiesAndStandaloneMode)
{
    m_record->logLevelFile = 2;
    m_record->logLevelCon = 5;
    m_record->logStream = "stdout";
    m_record->logFileSize = 4096;
    util::LogSettings settings = m_record->getLogSettings();
    EXPECT_EQ(settings.fileLogLevel, 2);
    EXPECT_EQ(settings.consoleLogLevel, 5);
    EXPECT_EQ(settings.consoleStream, "stdout");
    EXPECT_EQ(settings.maxLogFileSize, 4096);
    EXPECT_FALSE(settings.shouldAge);
    EXPECT_TRUE(settings.restrictFilePermissions);
    EXPECT_FALSE(settings.debugLogAging);
    EXPECT_EQ(settings.logFileCount, 5);
    EXPECT_EQ(settings.logFilePath, "/logs/python/zemboagent_unnamed.log");
    ASSERT_TRUE(settings.maxLogFileSizeMiB.has_value());
    EXPECT_EQ(settings.maxLogFileSizeMiB->get(), 0);

    util::RuntimeConfig& runtime = *m_record->runtimeConfig;
    runtime.setBoolean("agentlog.shouldAge", true, 1, false);
    runtime.setBoolean("debugLogAgingNative", true, 1, false);
    runtime.setInteger("debugLogFileCount", 12, 1, false);
    runtime.setInteger("optionAgentLogFileSizeInMiBNative", 3, 1, false);
    settings = m_record->getLogSettings();
    EXPECT_TRUE(settings.shouldAge);
    EXPECT_TRUE(settings.debugLogAging);
    EXPECT_EQ(settings.logFileCount, 12);
    EXPECT_EQ(settings.maxLogFileSizeMiB->get(), 3);

    runtime.setBoolean("agentlog.shouldAge", false, 1, false);
    m_record->processGroupIdResult->standalone = 1;
    settings = m_record->getLogSettings();
    EXPECT_TRUE(settings.shouldAge) << "standalone agents age their logs";
    EXPECT_FALSE(settings.restrictFilePermissions);
}

TEST_F(ConfigurationSettingsTest, LogFilePathAndDisplayName)
{
    struct Case {
        const char* agentName;
        const char* environmentName;
        const char* logFile;
        const char* displayName;
        const char* path;
    };
    for (const Case& c : {
             Case{"", "", "", "unnamed", "/logs/python/zemboagent_unnamed.log"},
             Case{"my app/x", "prod 1/%", "", "my_app_x[prod 1_%]",
                  "/logs/python/zemboagent_my_app_x[prod 1_%].log"},
             Case{"a", "", "custom.log", "a", "/logs/python/custom.log"},
             Case{"a", "", "/var//x/./y.log", "a", "/var/x/y.log"},
         }) {
        m_record->agentName = c.agentName;
        m_record->environmentName = c.environmentName;
        m_record->logFile = c.logFile;
        EXPECT_STREQ(m_record->getAgentDisplayName().c_str(), c.displayName);
        EXPECT_EQ(m_record->getLogFilePath(), c.path);
    }
}

TEST_F(ConfigurationSettingsTest, TagsMapPrefersArgumentsAndTheFirstOfEqualKeys)
{
    m_record->customProperties = {{"a", "argument"}};
    m_record->customPropertiesOption = R"(a=text b=2 b=3 zq.security_context=["x y", "z"] c)";
    EXPECT_EQ(
        m_record->getTagsMap(),
        (std::map<std::string, std::string>{
            {"a", "argument"}, {"b", "2"}, {"c", ""}, {"zq.security_context", R"(["x y", "z"])"}}));
}

TEST_F(ConfigurationSettingsTest, TheDumpHidesCredentialsOfServerAndProxy)
{
    m_record->server = "{http://user:pw1@h1:443;http://h2}";
    m_record->proxy = "http://puser:pw2@proxy:8080";
    m_log = std::make_shared<RecordingLog>(util::Log::LEVEL_INFO);
    m_record->log = m_log;
    m_record->dump(true);
    const std::vector<std::string> lines = texts();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "Agent name .................. unnamed");
    EXPECT_THAT(lines,
                Contains("Server/Collector ............ {http://<hidden>@h1:443;http://h2}"));
    EXPECT_THAT(lines, Contains("Proxy ....................... http://<hidden>@proxy:8080"));
    EXPECT_THAT(lines, Contains("SSL peer verification ....... automatic"));
    EXPECT_THAT(lines, Contains("Data storage ................ /data"));
    for (const std::string& line : lines) {
        EXPECT_THAT(line, ::testing::Not(HasSubstr("pw1")));
        EXPECT_THAT(line, ::testing::Not(HasSubstr("pw2")));
    }

    m_log = std::make_shared<RecordingLog>(util::Log::LEVEL_WARNING);
    m_record->log = m_log;
    m_record->dump(false);
    EXPECT_TRUE(texts().empty()) << "written only while info is logged";
}

TEST_F(ConfigurationSettingsTest, RuntimeConfigurationJsonReachesTheRecordsSettings)
{
    m_record->readFromJSON(R"({"longMap": {"debugLogFileCount": "7"}})", 1, false);
    EXPECT_EQ(m_record->getLogSettings().logFileCount, 7);
    EXPECT_THAT(texts(), Contains("Setting integer property 'debugLogFileCount' to 7"));
    m_record->readFromJSON("{}", 1, false);
    EXPECT_EQ(m_record->getLogSettings().logFileCount, 5);
}

} // namespace
