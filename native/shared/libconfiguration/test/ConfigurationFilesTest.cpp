#include "TestSupport.h"

#include <agent/Configuration.h>
#include <agent/ConfigurationBuilder.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using agent::Configuration;
using agent::ConfigurationBuilder;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::SizeIs;
using Arguments = std::map<std::string, std::string>;

class ConfigurationFilesTest : public testing::Test {
protected:
    ConfigurationFilesTest()
    {
        for (const char* name : {"ZQ_CONFIG_FILE", "ZQ_TENANT", "ZEMBO_TENANT", "ZQ_NETWORK_ZONE",
                                 "ZEMBO_NETWORK_ZONE", "ZQ_LOCATION", "ZEMBO_LOCATION"}) {
            environment.set(name, nullptr);
        }
        std::filesystem::create_directories(installation.scratch / "config");
    }

    const std::string& processFile() const { return installation.inputs.processAgentConfigPath; }

    // The tasks of the given order.
    std::vector<Arguments> tasksOf(const ConfigurationBuilder& builder, int order) const
    {
        std::vector<Arguments> found;
        for (const auto& task : builder.getTasks()) {
            if (task.order == order) {
                found.push_back(task.arguments);
            }
        }
        return found;
    }

    configtest::ScratchInstallation installation;
    envtest::ScopedVariables environment;
    // The working directory is searched for the serverless file: a scratch one.
    std::string workingDirectory = [this] {
        const std::string path = installation.scratch / "work";
        std::filesystem::create_directories(path);
        return path;
    }();
    pathtest::WorkingDirectoryGuard inWorkingDirectory{workingDirectory};
    std::shared_ptr<configtest::RecordingLog> log = std::make_shared<configtest::RecordingLog>();
};

TEST_F(ConfigurationFilesTest, ProcessAgentFileSettings)
{
    const std::string data = installation.scratch / "absolute-data";
    pathtest::writeFile(processFile(), "tenant = outside-the-section\n"
                                       "[general]\n"
                                       "location = first-zone\n"
                                       "networkZone = second-zone\n"
                                       "tenant =\n"
                                       "serverAddress = *https://a:443;https://b:443\n"
                                       "logDir = logs\n"
                                       "dataStorageDir = " + data + "\n"
                                       "eventhubverboseoutputbitfield = 6\n"
                                       "trustedTimestampVerificationJavascriptAgent = true\n"
                                       "unrelated = x\n"
                                       "[other]\n"
                                       "proxy = http://elsewhere:1\n");
    ConfigurationBuilder builder(log, installation.inputs);
    builder.addArgumentMap(1, installation.directoryArguments());
    builder.addArgumentMap(1, {{"tenant", "earlier"}, {"proxy", "http://earlier:1"}});
    builder.readProcessAgentConfigFile();
    const std::string directory = installation.scratch / "config";
    EXPECT_THAT(tasksOf(builder, 3),
                ElementsAre(Arguments{
                    {"tenant", ""},
                    {"networkZone", "second-zone"}, // the later row for the same option
                    {"server", "*https://a:443;https://b:443"},
                    {"logDir", directory + "/logs"}, // relative to the file
                    {"dataStorage", data},           // absolute stays as it is
                    {"eventhubverboseoutputbitfield", "6"},
                    {"trustedTimestampVerificationJavascriptAgent", "true"},
                }));
    EXPECT_THAT(log->containing("Reading agent configuration from process agent config file '" +
                                processFile() + "'..."),
                SizeIs(1));
    EXPECT_THAT(log->containing("Applied 8 settings from process agent config file: tenant, "
                                "location, networkZone, serverAddress, logDir, dataStorageDir, "
                                "eventhubverboseoutputbitfield, "
                                "trustedTimestampVerificationJavascriptAgent"),
                SizeIs(1));

    auto record = installation.makeRecord(log);
    builder.applyTo(*record);
    EXPECT_STREQ(record->tenant.c_str(), "earlier") << "an empty value is no value";
    EXPECT_STREQ(record->proxy.c_str(), "http://earlier:1") << "another section";
    EXPECT_STREQ(record->networkZone.c_str(), "second-zone");
    EXPECT_STREQ(record->server.c_str(), "*https://a:443;https://b:443");
    EXPECT_EQ(record->eventHubVerboseOutputBitfield, 6);
    EXPECT_TRUE(record->trustedTimestampVerificationJavascriptAgent);
    EXPECT_STREQ(record->getLogPath().c_str(), (directory + "/logs").c_str());

    EXPECT_EQ(Configuration::serverAddressPreference(processFile()), 1);
    pathtest::writeFile(processFile(), "[general]\nserverAddress = https://a:443;https://b:443\n");
    EXPECT_EQ(Configuration::serverAddressPreference(processFile()), 0);
    pathtest::writeFile(processFile(), "[general]\ntenant = x\n");
    EXPECT_EQ(Configuration::serverAddressPreference(processFile()), 2);
    EXPECT_EQ(Configuration::serverAddressPreference(installation.scratch / "missing.conf"), 2);
}

TEST_F(ConfigurationFilesTest, MissingProcessAgentFileStillAddsItsTask)
{
    ConfigurationBuilder builder(log, installation.inputs);
    builder.readProcessAgentConfigFile();
    EXPECT_THAT(tasksOf(builder, 3), ElementsAre(IsEmpty()));
    EXPECT_THAT(log->containing("Failed to read process agent config file: 2 No such file or "
                                "directory"),
                SizeIs(1));
    EXPECT_THAT(log->containing("Applied 0 settings from process agent config file: "), SizeIs(1));
}

TEST_F(ConfigurationFilesTest, ServerlessFiles)
{
    struct Case {
        const char* name;
        std::optional<std::string> content; // nothing: no file
        std::optional<Arguments> task;      // nothing: no task
        std::string logged;
        int level;
    };
    const int info = util::Log::LEVEL_INFO;
    const int warning = util::Log::LEVEL_WARNING;
    const std::vector<Case> cases = {
        {"complete",
         R"({"Tenant": "t1", "ClusterID": 42, "Unknown": [1],
             "Connection": {"BaseUrl": "https://collector", "AuthToken": "secret",
                            "AuthTokenSecretsManagerArn": "arn:x", "FlushConnectTimeoutMs": 300,
                            "FlushDataTimeoutMs": 900, "BackoffFailureThreshold": 3,
                            "BackoffDurationMs": 60000},
             "OpenTelemetry": {"EnableIntegration": false}})",
         Arguments{{"tenant", "t1"},
                   {"[internal]clusterId", "42"},
                   {"[internal]connectionBaseUrl", "https://collector"},
                   {"[internal]brevAuthToken", "secret"},
                   {"[internal]brevAuthTokenSecretsManagerArn", "arn:x"},
                   {"[internal]connectionFlushConnectTimeoutMs", "300"},
                   {"[internal]connectionFlushDataTimeoutMs", "900"},
                   {"[internal]connectionBackoffFailureThreshold", "3"},
                   {"[internal]connectionBackoffDurationMs", "60000"},
                   {"[internal]enableOpenTelemetryIntegration", "false"}},
         "Applied 10 settings from FAAS config file: Tenant, ClusterID, Connection.BaseUrl, "
         "Connection.AuthToken, Connection.AuthTokenSecretsManagerArn, "
         "Connection.FlushConnectTimeoutMs, Connection.FlushDataTimeoutMs, "
         "Connection.BackoffFailureThreshold, Connection.BackoffDurationMs, "
         "OpenTelemetry.EnableIntegration",
         info},
        {"without connection, nulls skipped",
         R"({"Tenant": "t1", "ClusterID": -7, "Connection": null,
             "OpenTelemetry": {"EnableIntegration": true}})",
         Arguments{{"tenant", "t1"},
                   {"[internal]clusterId", "-7"},
                   {"[internal]enableOpenTelemetryIntegration", "true"}},
         "Applied 3 settings from FAAS config file: Tenant, ClusterID, "
         "OpenTelemetry.EnableIntegration",
         info},
        {"empty object", "{}", Arguments{}, "Applied 0 settings from FAAS config file: ", info},
        {"cluster id as a string", R"({"Tenant": "t1", "ClusterID": "42"})", std::nullopt,
         "Exception while trying to read FAAS config file: ", warning},
        {"connection not an object", R"({"Tenant": "t1", "Connection": "x"})", std::nullopt,
         "Exception while trying to read FAAS config file: ", warning},
        {"not JSON", "{\"Tenant\": ", std::nullopt,
         "Exception while trying to read FAAS config file: ", warning},
        {"not an object", "[1, 2]", std::nullopt,
         "Exception while trying to read FAAS config file: ", warning},
        {"configured but missing", std::nullopt, std::nullopt,
         "Exception while trying to read FAAS config file: ", warning},
    };
    const std::string file = installation.scratch / "faas.json";
    environment.set("ZQ_CONFIG_FILE", file.c_str());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(file);
        if (c.content) {
            pathtest::writeFile(file, *c.content);
        }
        log = std::make_shared<configtest::RecordingLog>();
        ConfigurationBuilder builder(log, installation.inputs);
        builder.readServerlessConfigFile();
        if (c.task) {
            EXPECT_THAT(tasksOf(builder, 2), ElementsAre(*c.task));
        } else {
            EXPECT_THAT(builder.getTasks(), IsEmpty());
        }
        const auto lines = log->containing(c.logged);
        ASSERT_THAT(lines, SizeIs(1));
        for (const auto& line : log->lines()) {
            if (line.text.find(c.logged) != std::string::npos) {
                EXPECT_EQ(line.level, c.level);
            }
        }
        {
            EXPECT_THAT(log->containing("Reading agent configuration from FAAS config file '" +
                                        file + "' ..."),
                        SizeIs(1));
        }
    }
}

TEST_F(ConfigurationFilesTest, ServerlessFileIsLookedForInTheWorkingDirectoryThenTheHome)
{
    const auto tenantRead = [&] {
        ConfigurationBuilder builder(log, installation.inputs);
        builder.readServerlessConfigFile();
        const auto tasks = tasksOf(builder, 2);
        return tasks.size() == 1 ? tasks.front().at("tenant") : std::string("<no task>");
    };
    EXPECT_EQ(tenantRead(), "<no task>");
    EXPECT_THAT(log->containing("Could not find FAAS config file"), SizeIs(1));
    pathtest::writeFile(installation.home + "/zqconfig.json", R"({"Tenant": "home"})");
    EXPECT_EQ(tenantRead(), "home");
    pathtest::writeFile(workingDirectory + "/zqconfig.json", R"({"Tenant": "work"})");
    EXPECT_EQ(tenantRead(), "work");
    const std::string configured = installation.scratch / "configured.json";
    pathtest::writeFile(configured, R"({"Tenant": "configured"})");
    environment.set("ZQ_CONFIG_FILE", configured.c_str());
    EXPECT_EQ(tenantRead(), "configured");
}

TEST_F(ConfigurationFilesTest, StandardInputsReadBothFilesInTheirOrder)
{
    pathtest::writeFile(processFile(), "[general]\ntenant = from-process-agent\n");
    pathtest::writeFile(workingDirectory + "/zqconfig.json",
                        R"({"Tenant": "from-faas", "ClusterID": 42})");
    installation.inputs.serverless.kind = agent::configuration::ServerlessKind::AWS_LAMBDA;
    installation.inputs.serverless.transient = true;

    ConfigurationBuilder builder(log, installation.inputs);
    builder.addArgumentMap(1, installation.directoryArguments());
    builder.addStandardInputs();
    auto record = installation.makeRecord(log);
    builder.applyTo(*record);
    EXPECT_STREQ(record->tenant.c_str(), "from-process-agent") << "order 3 after order 2";
    EXPECT_EQ(record->clusterId, 42);

    // Only a transient serverless agent reads the serverless file.
    installation.inputs.serverless = {};
    ConfigurationBuilder plain(log, installation.inputs);
    plain.addStandardInputs();
    EXPECT_THAT(tasksOf(plain, 2), IsEmpty());
    EXPECT_THAT(tasksOf(plain, 3), SizeIs(1));
}

} // namespace
