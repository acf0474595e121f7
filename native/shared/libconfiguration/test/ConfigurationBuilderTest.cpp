#include "InProcStoreTestSupport.h"
#include "TestSupport.h"

#include <agent/Configuration.h>
#include <agent/ConfigurationBuilder.h>
#include <agent/OptionSources.h>
#include <agent/Options.h>

#include <util/RuntimeConfig.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using agent::Configuration;
using agent::ConfigurationBuilder;
using testing::AllOf;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::SizeIs;

// Every variable an option or a post-processing step reads, cleared for the test.
const char* const kVariables[] = {
    "TENANT",
    "PROXY",
    "NETWORK_ZONE",
    "LOCATION",
    "BUFFERSIZE",
    "DEBUGFLAGS",
    "AGENTOPTIONS_BOOL",
    "AGENTOPTIONS_INT",
    "AGENTOPTIONS_STR",
    "CLUSTER",
    "CLUSTER_ID",
    "STORAGE",
    "LOGDIR",
    "DATASTORAGE",
    "HIRESTIMER",
    "LOGSTREAM",
    "SHUTDOWN_TIMEOUT_MS",
    "PERIODICTASKINTERVALMS",
    "HTTPTIMEOUTMS",
    "UNCACHEDTHRESHOLDMS",
};

class ConfigurationBuilderTest : public testing::Test {
protected:
    ConfigurationBuilderTest()
    {
        for (const char* name : kVariables) {
            environment.set(("ZQ_" + std::string(name)).c_str(), nullptr);
            environment.set(("ZEMBO_" + std::string(name)).c_str(), nullptr);
        }
    }

    // A builder whose lowest task keeps every directory in the scratch tree.
    ConfigurationBuilder makeBuilder()
    {
        ConfigurationBuilder builder(log, installation.inputs);
        builder.addArgumentMap(1, installation.directoryArguments());
        return builder;
    }

    // A record built from the directory arguments and one argument map (order 13).
    std::unique_ptr<Configuration> build(std::map<std::string, std::string> arguments)
    {
        ConfigurationBuilder builder = makeBuilder();
        builder.addArgumentMap(13, std::move(arguments));
        return apply(builder);
    }

    std::unique_ptr<Configuration> apply(ConfigurationBuilder& builder)
    {
        auto record = installation.makeRecord(log);
        builder.applyTo(*record);
        return record;
    }

    configtest::ScratchInstallation installation;
    envtest::ScopedVariables environment;
    std::shared_ptr<configtest::RecordingLog> log = std::make_shared<configtest::RecordingLog>();
};

TEST_F(ConfigurationBuilderTest, FileThenEnvironmentThenArgumentsThenStore)
{
    const std::string file = installation.scratch / "options.conf";
    pathtest::writeFile(file, "tenant=from-file\nproxy=http://file:1\nbufferSize=1MiB\n"
                              "networkZone=file-zone\n");
    environment.set("ZQ_TENANT", "from-env")
        .set("ZQ_BUFFERSIZE", "-5")
        .set("ZQ_NETWORK_ZONE", "env-zone");

    ConfigurationBuilder builder = makeBuilder();
    builder.addStandardInputs();
    builder.addArgumentText(13, "tenant=from-arguments");
    builder.addConfigurationFile(5, file);
    {
        const auto record = apply(builder);
        EXPECT_STREQ(record->tenant.c_str(), "from-arguments");
        EXPECT_STREQ(record->networkZone.c_str(), "env-zone");
        EXPECT_STREQ(record->proxy.c_str(), "http://file:1");
        // A value that does not parse leaves the earlier task's value, not the default.
        EXPECT_EQ(record->bufferSize, 1048576u);
    }
    EXPECT_THAT(log->containing("Applied configuration from file: " + file), SizeIs(1));
    EXPECT_THAT(log->containing("for option 'buffersize'"),
                ElementsAre(HasSubstr("(value from EnvironmentVariable/BUFFERSIZE)")));
    EXPECT_THAT(log->containing("Applied 2 settings from environment variables: "
                                "tenant (TENANT), networkzone (NETWORK_ZONE)"),
                SizeIs(1));
    EXPECT_THAT(log->containing("Applied 0 settings from inproc store: "), SizeIs(1));

    // The OS agent's store is applied last.
    storetest::Format2Store store;
    store.putBlob(IPS2_KEY_TENANT, "from-store")
        .putBlob(IPS2_KEY_PROXY, "")
        .putBlob(IPS2_KEY_NETWORK_ZONE, std::string("\0zone", 5))
        .install();
    const auto record = apply(builder);
    EXPECT_STREQ(record->tenant.c_str(), "from-store");
    EXPECT_STREQ(record->proxy.c_str(), "http://file:1") << "an empty store value is no value";
    EXPECT_STREQ(record->networkZone.c_str(), "env-zone")
        << "nor is a value that begins with a NUL byte";
    EXPECT_THAT(log->containing("Applied 1 settings from inproc store: tenant (TENANT)"),
                SizeIs(1));
}

// A time or size that would stop the agent or lose data (a period of 0, a shutdown bound of 0,
// products past int64), or a text that is not wholly a number ("2abc" once gave a 2 ms bound),
// is refused with a warning that names the option and the text; the default stays.
TEST_F(ConfigurationBuilderTest, RefusedTimesAndSizesKeepTheirDefaults)
{
    struct Case {
        const char* variable;
        const char* option;
        std::function<std::int64_t(const Configuration&)> field;
        std::int64_t defaultValue;
        const char* accepted;
        std::int64_t acceptedValue;
    };
    const Case cases[] = {
        {"SHUTDOWN_TIMEOUT_MS", "shutdowntimeoutms",
         [](const Configuration& c) { return c.shutdownTimeoutMs.count(); }, 10000, "2500", 2500},
        {"PERIODICTASKINTERVALMS", "periodictaskintervalms",
         [](const Configuration& c) { return c.periodicTaskIntervalMs.count(); }, 10000, "500",
         500},
        {"HTTPTIMEOUTMS", "httptimeoutms", [](const Configuration& c) { return c.httpTimeoutMs; },
         30000000, "7000", 7000000},
        {"UNCACHEDTHRESHOLDMS", "uncachedthresholdms",
         [](const Configuration& c) { return static_cast<std::int64_t>(c.uncachedThresholdMs); },
         30000, "0", 0},
        {"BUFFERSIZE", "buffersize",
         [](const Configuration& c) { return static_cast<std::int64_t>(c.bufferSize); }, 25165824,
         "1MiB", 1048576},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable);
        const std::string name = std::string("ZQ_") + c.variable;
        for (const char* refused : {"0", "-1", "9223372036854775807", "99999999999kib", "2abc",
                                    "1e3", "1e10", " ", "12 34", "0x10", "--5", "+"}) {
            SCOPED_TRACE(refused);
            if (std::string_view(c.variable) == "UNCACHEDTHRESHOLDMS" &&
                std::string_view(refused) == "0") {
                continue;
            }
            environment.set(name.c_str(), refused);
            log->clear();
            ConfigurationBuilder builder = makeBuilder();
            builder.addStandardInputs();
            const auto record = apply(builder);
            EXPECT_EQ(c.field(*record), c.defaultValue);
            EXPECT_THAT(log->containing(std::string("for option '") + c.option + "'"),
                        ElementsAre(AllOf(HasSubstr(std::string("'") + refused + "'"),
                                          HasSubstr(std::string("(value from EnvironmentVariable/") +
                                                    c.variable + ")"))));
        }
        // Blanks around the number, as a file or a shell may leave them, are no part of it.
        const std::string padded = std::string(" ") + c.accepted + "\n";
        environment.set(name.c_str(), padded.c_str());
        log->clear();
        ConfigurationBuilder builder = makeBuilder();
        builder.addStandardInputs();
        EXPECT_EQ(c.field(*apply(builder)), c.acceptedValue);
        EXPECT_THAT(log->containing("for option"), IsEmpty());
        environment.set(name.c_str(), nullptr);
    }
}

TEST_F(ConfigurationBuilderTest, MissingFilesAddNoTask)
{
    ConfigurationBuilder builder(log, installation.inputs);
    builder.addConfigurationFile(5, installation.scratch / "missing.conf");
    EXPECT_THAT(builder.getTasks(), IsEmpty());
    EXPECT_THAT(log->lines(), IsEmpty());
}

TEST_F(ConfigurationBuilderTest, OptionListTextIsForgiving)
{
    configtest::RecordingLog listLog;
    const auto map = agent::parseOptionList(
        &listLog, " tenant=a, tenantToken=b=c ,, =x, lonely, empty= , Tenant = d, tenant=e");
    EXPECT_EQ(map, (std::map<std::string, std::string>{
                       {"tenant", "e"}, {"tenantToken", "b"}, {"Tenant", "d"}}));
    std::vector<std::string> texts;
    for (const auto& line : listLog.lines()) {
        texts.push_back(line.text);
    }
    EXPECT_THAT(texts, ElementsAre("too many arguments for option 'tenantToken=b=c' - using "
                                   "first only",
                                   "empty name for option '=x' - ignoring",
                                   "missing argument for option 'lonely' - ignoring",
                                   "empty argument for option 'empty' - ignoring"));
    EXPECT_THAT(agent::parseOptionList(&listLog, nullptr), IsEmpty());
}

TEST_F(ConfigurationBuilderTest, NamesFoldToLowerCaseAndTheLaterInByteOrderWins)
{
    const auto record = build({{"TENANT", "upper"}, {"tenant", "lower"}, {"LogLevelCon", "fine"}});
    EXPECT_STREQ(record->tenant.c_str(), "lower");
    EXPECT_EQ(record->logLevelCon, 2);
}

TEST_F(ConfigurationBuilderTest, ArgumentFilterTakesDebugOptionAndCustomEntries)
{
    const auto record = build({{"debugHttpNative", "true"},
                               {"debugFlags", "on"},
                               {"optionAlpha", "7"},
                               {"optionGamma", "12abc"},
                               {"customProp_Team", "blue"},
                               {"customProp_Team2", "red"},
                               {"serverAddress", "http://alias:1"},
                               {"server", "http://name:1"},
                               {"nosuchoption", "1"}});
    EXPECT_TRUE(installation.runtimeConfig->registerBoolean("debugHttpNative", false).get());
    std::string text;
    EXPECT_TRUE(record->argumentOptionSet.tryGetString("stringMap/optionAlpha", text));
    EXPECT_EQ(text, "7");
    // A number is read whole: "12abc" is refused with a warning, and the reader's default stays.
    std::int64_t number = -1;
    EXPECT_TRUE(record->argumentOptionSet.tryGetNumber("longMap/optionAlpha", number));
    EXPECT_EQ(number, 7);
    number = -1;
    EXPECT_FALSE(record->argumentOptionSet.tryGetNumber("longMap/optionGamma", number));
    EXPECT_EQ(number, -1);
    EXPECT_THAT(log->containing("for option 'optionGamma': invalid argument '12abc' - using "
                                "default '-1'"),
                SizeIs(1));
    // "debugFlags" with a capital letter is a debug flag, not the option.
    EXPECT_TRUE(record->argumentOptionSet.tryGetString("stringMap/debugFlags", text));
    EXPECT_STREQ(record->debugFlagsOption.c_str(), "");
    EXPECT_EQ(record->customProperties,
              (std::map<std::string, std::string>{{"Team", "blue"}, {"Team2", "red"}}));
    EXPECT_STREQ(record->server.c_str(), "http://name:1");
    EXPECT_THAT(log->containing("ignoring option alias 'serveraddress', value already set via "
                                "'server'"),
                SizeIs(1));
    EXPECT_THAT(log->containing("unknown option: 'nosuchoption' - ignoring"), SizeIs(1));
    EXPECT_THAT(log->containing("customprop"), IsEmpty());

    // Only the all-lower-case name reaches the option.
    const auto option = build({{"debugflags", "debugX=true"}});
    EXPECT_STREQ(option->debugFlagsOption.c_str(), "debugX=true");
}

TEST_F(ConfigurationBuilderTest, EnvironmentAliasesAndEmptyValues)
{
    environment.set("ZQ_NETWORK_ZONE", "first")
        .set("ZQ_LOCATION", "second")
        .set("ZQ_PROXY", "")
        .set("ZEMBO_PROXY", "http://hidden:1");
    ConfigurationBuilder builder = makeBuilder();
    builder.addArgumentMap(5, {{"proxy", "http://file:1"}});
    builder.addEnvironment();
    const auto record = apply(builder);
    EXPECT_STREQ(record->networkZone.c_str(), "first");
    EXPECT_STREQ(record->proxy.c_str(), "http://file:1");
    EXPECT_THAT(log->containing("ignoring option env var alias 'LOCATION', value already set via "
                                "'NETWORK_ZONE'"),
                SizeIs(1));
    EXPECT_THAT(log->containing("PROXY"), IsEmpty());
}

TEST_F(ConfigurationBuilderTest, PostProcessingCorrectionsTable)
{
    struct Case {
        std::map<std::string, std::string> arguments;
        const char* warning; // null: none of the correction warnings
        std::function<void(const Configuration&)> check;
    };
    const Case cases[] = {
        {{{"logFileSize", "65535"}},
         "logfilesize cannot be smaller than 64KiB - using default "
         "'10485760'",
         [](const Configuration& c) { EXPECT_EQ(c.logFileSize, 10485760); }},
        {{{"logFileSize", "-5"}},
         "logfilesize cannot be smaller",
         [](const Configuration& c) { EXPECT_EQ(c.logFileSize, 10485760); }},
        {{{"logFileSize", "65536"}},
         nullptr,
         [](const Configuration& c) { EXPECT_EQ(c.logFileSize, 65536); }},
        {{{"hiresTimer", "os"}},
         nullptr,
         [](const Configuration& c) { EXPECT_EQ(c.timerKind, 4); }},
        {{{"hiresTimer", "OS"}},
         "invalid timer 'OS': hirestimer=<cpu|os|runtime|posix|auto(default)>",
         [](const Configuration& c) { EXPECT_EQ(c.timerKind, 47); }},
        {{{"logStream", "stdout"}},
         nullptr,
         [](const Configuration& c) { EXPECT_STREQ(c.logStream.c_str(), "stdout"); }},
        {{{"logStream", "file"}},
         "invalid log stream 'file' - defaulting",
         [](const Configuration& c) { EXPECT_STREQ(c.logStream.c_str(), ""); }},
        {{{"networkZone", "zone.a-b_C9"}},
         nullptr,
         [](const Configuration& c) { EXPECT_STREQ(c.networkZone.c_str(), "zone.a-b_C9"); }},
        {{{"networkZone", "zone a"}},
         "invalid network zone 'zone a' - clearing",
         [](const Configuration& c) { EXPECT_STREQ(c.networkZone.c_str(), ""); }},
        {{{"networkZone", std::string(257, 'z')}},
         "invalid network zone",
         [](const Configuration& c) { EXPECT_STREQ(c.networkZone.c_str(), ""); }},
        {{{"stringTruncationLimit", "100"}},
         nullptr,
         [](const Configuration& c) { EXPECT_EQ(c.cachedStringMaximumLength, 100u); }},
        {{{"[internal]clusterId", "3000000000"}},
         "Invalid cluster ID 3000000000",
         [](const Configuration& c) { EXPECT_EQ(c.clusterId, -1); }},
        {{{"[internal]clusterId", "-7"}},
         nullptr,
         [](const Configuration& c) { EXPECT_EQ(c.clusterId, -7); }},
        // Not serverless: the grouping cluster id is no fallback.
        {{{"[internal]groupingClusterId", "42"}},
         nullptr,
         [](const Configuration& c) { EXPECT_EQ(c.clusterId, -1); }},
        {{{"[internal]connectionBackoffDurationMs", "1000"}},
         nullptr,
         [](const Configuration& c) {
             const auto& s = c.spanExportSettings;
             EXPECT_EQ(s.connectionBackoffDurationMs.count(), 1000);
             EXPECT_EQ(s.connectionFlushDataTimeoutMs.count(), 2000);
             EXPECT_EQ(s.spanExportBackoffJitterMs, 6000);
         }},
    };
    const char* const corrections[] = {"logfilesize", "invalid timer", "invalid log stream",
                                       "invalid network zone", "Invalid cluster ID"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.begin()->first + "=" + c.arguments.begin()->second);
        log = std::make_shared<configtest::RecordingLog>();
        const auto record = build(c.arguments);
        c.check(*record);
        std::vector<std::string> warnings;
        for (const char* correction : corrections) {
            for (const std::string& line : log->containing(correction)) {
                warnings.push_back(line);
            }
        }
        if (c.warning == nullptr) {
            EXPECT_THAT(warnings, IsEmpty());
        } else {
            EXPECT_THAT(warnings, ElementsAre(HasSubstr(c.warning)));
        }
    }
}

TEST_F(ConfigurationBuilderTest, DebugFlagsOptionAndRuntimeOptionLists)
{
    environment.set("ZQ_DEBUGFLAGS", "debugHttpNative=true, optionBeta=x, bogus=1")
        .set("ZEMBO_AGENTOPTIONS_BOOL", "featureA=true, featureB=maybe")
        .set("ZQ_AGENTOPTIONS_INT", "limit=42")
        .set("ZQ_AGENTOPTIONS_STR", "mode=fast");
    ConfigurationBuilder builder = makeBuilder();
    builder.addEnvironment();
    const auto record = apply(builder);

    bool published = false;
    EXPECT_TRUE(record->debugFlags->tryGetPublished("debugHttpNative", published));
    EXPECT_TRUE(published);
    std::string text;
    EXPECT_TRUE(record->debugFlagOptionSet.tryGetString("stringMap/optionBeta", text));
    EXPECT_FALSE(record->debugFlagOptionSet.tryGetString("stringMap/bogus", text));
    EXPECT_THAT(log->containing("invalid debug flag: 'bogus'"), SizeIs(1));

    util::RuntimeConfig& runtime = *installation.runtimeConfig;
    EXPECT_TRUE(runtime.registerBoolean("featureA", false).get());
    EXPECT_FALSE(runtime.hasBoolean("featureB"));
    EXPECT_THAT(log->containing("for option 'featureB'"),
                ElementsAre(HasSubstr("(value from EnvironmentVariable/ZEMBO_AGENTOPTIONS_BOOL)")));
    EXPECT_EQ(runtime.registerInteger("limit", 0).get(), 42);
    EXPECT_EQ(runtime.registerString("mode", "").get(), "fast");
}

TEST_F(ConfigurationBuilderTest, TransientServerlessAgents)
{
    installation.inputs.serverless.kind = agent::configuration::ServerlessKind::AWS_LAMBDA;
    installation.inputs.serverless.transient = true;
    {
        const auto record = installation.makeRecord(log);
        EXPECT_STREQ(record->tenant.c_str(), "");
        EXPECT_TRUE(record->onlyUseInitialEndpoints);
        EXPECT_TRUE(record->useSystemTime);
        EXPECT_EQ(record->logLevelFile, 8);
        EXPECT_TRUE(record->useSpanProtocol());
    }

    const auto number = build({{"[internal]groupingClusterId", " 42 "}});
    EXPECT_EQ(number->clusterId, 42);
    EXPECT_THAT(log->containing("Using ZQ_CLUSTER_ID as fallback"), SizeIs(1));
    const auto word = build({{"[internal]groupingClusterId", "42x"}});
    EXPECT_EQ(word->clusterId, -1);
    EXPECT_THAT(log->containing("Not using ZQ_CLUSTER_ID as fallback for Vostrelan cluster ID: "
                                "'42x' is not a valid cluster ID."),
                SizeIs(1));
    const auto range = build({{"[internal]groupingClusterId", "99999999999"}});
    EXPECT_EQ(range->clusterId, -1);
    // Signs as a decimal integer parse reads them: one, before a digit.
    for (const auto& [text, id] : std::vector<std::pair<std::string, std::int64_t>>{
             {"+5", 5}, {" -7", -7}, {"+-5", -1}, {"++5", -1}, {"+", -1}, {"+ 5", -1}}) {
        EXPECT_EQ(build({{"[internal]groupingClusterId", text}})->clusterId, id) << text;
    }
    const auto forced = build({{"internalForceSubPathProtocol", "true"}});
    EXPECT_FALSE(forced->useSpanProtocol());

    installation.inputs.serverless.kind = agent::configuration::ServerlessKind::AZURE_FUNCTIONS;
    EXPECT_EQ(installation.makeRecord(log)->logLevelFile, 4) << "Azure keeps its file log";
}

TEST_F(ConfigurationBuilderTest, OtherTablesTakeTheTasksUnfiltered)
{
    std::string debugLevel;
    agent::Options options;
    options.add<agent::OptionType::STD_STRING>(&debugLevel, "debugLevel");
    ConfigurationBuilder builder(log, installation.inputs);
    builder.addArgumentMap(13, {{"debugLevel", "high"}});
    builder.addArgumentMap(2, {{"debugLevel", "low"}});
    builder.applyTo(options);
    EXPECT_EQ(debugLevel, "high");
}

TEST_F(ConfigurationBuilderTest, DetectedPathsComeFromTheOptions)
{
    const auto record = build({});
    EXPECT_STREQ(record->getStoragePath().c_str(), (installation.scratch / "storage").c_str());
    EXPECT_STREQ(record->getDataStoragePath().c_str(), (installation.scratch / "data").c_str());
    EXPECT_STREQ(record->getRuntimeConfigBasePath().c_str(),
                 (installation.scratch / "storage/agent").c_str());
    EXPECT_STREQ(record->getLogPath().c_str(), (installation.scratch / "logs").c_str());
    EXPECT_STREQ(record->getCrashReportsPath().c_str(),
                 (installation.scratch / "data/crashreports").c_str());
}

} // namespace

namespace {

TEST_F(ConfigurationBuilderTest, StandaloneAgentsReadTheirFileBesideTheLibrary)
{
    storetest::Format2Store store;
    // A complete record as the OS agent leaves it (without items).
    store.putUint64(IPS2_KEY_CONFIG_REVISION, 1)
        .putUint64(IPS2_KEY_HOSTID, 0x99)
        .putUint64(IPS2_KEY_PGID, 0x1234)
        .putUint64(IPS2_KEY_NODEID, 0)
        .putUint64(IPS2_KEY_PGIID, 0x5678)
        .putUint64(IPS2_KEY_GROUP_ID_ITEM_COUNT, 0)
        .putUint64(IPS2_KEY_NODE_ID_ITEM_COUNT, 0)
        .putUint64(IPS2_KEY_PGTYPE, 1)
        .putBlob(IPS2_KEY_PG_NAME, "orders-service")
        .putBlob(IPS2_KEY_NODE_NAME, "")
        .putBlob(IPS2_KEY_HOST_GROUP, "")
        .putUint64(IPS2_KEY_STANDALONE_MODE, 1)
        .install();
    installation.inputs.processGroupIdResult = util::loadProcessGroupIdResult();
    ASSERT_TRUE(util::isStandalone(installation.inputs.processGroupIdResult.get()));
    pathtest::writeFile(installation.home + "/agent/lib64/standalone.conf",
                        "# standalone settings\nTenant = standalone-tenant\nagentName=from-file\n");

    ConfigurationBuilder builder = makeBuilder();
    builder.addStandardInputs();
    const auto record = apply(builder);
    EXPECT_STREQ(record->tenant.c_str(), "standalone-tenant");
    // The process group's name (order 6) comes after the file (order 4).
    EXPECT_STREQ(record->agentName.c_str(), "orders-service");
    EXPECT_THAT(log->containing("Applied configuration from file: " + installation.home +
                                "/agent/lib64/standalone.conf"),
                SizeIs(1));
}

} // namespace
