#include "TestSupport.h"

#include <agent/Configuration.h>
#include <agent/Options.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using agent::Configuration;
using agent::Option;
using agent::Options;
using testing::ElementsAre;

class ConfigurationOptions : public testing::Test {
protected:
    ConfigurationOptions() { configuration.registerOptions(options); }

    // Parses the text through the option found by the name, as the sources do.
    void set(const std::string& name, const char* text)
    {
        Option* option = options.find(name);
        ASSERT_NE(option, nullptr) << name;
        std::string message;
        EXPECT_TRUE(option->setFromText(text, message)) << name << ": " << message;
    }

    configtest::ScratchInstallation installation;
    std::unique_ptr<Configuration> record = installation.makeRecord(nullptr);
    Configuration& configuration = *record;
    Options options;
};

TEST_F(ConfigurationOptions, DeclaresEveryOptionOnceInTheFixedOrder)
{
    const auto& all = options.getOptions();
    ASSERT_EQ(all.size(), 82u);
    EXPECT_EQ(all.front()->m_names.front(), "-dcom.brantexor.apm.watchdogtimeout");
    EXPECT_EQ(all[3]->m_names.front(), "agentname");
    EXPECT_EQ(all[11]->m_names.front(), "networkzone");
    EXPECT_EQ(all[44]->m_names.front(), "debugflags");
    EXPECT_EQ(all[79]->m_names.front(), "[internal]connectionbackoffdurationms");
    EXPECT_EQ(all[80]->m_names.front(), "temporaryaddalltagsandpropertiesasattributes");
    // The shutdown bound follows the fixed order.
    EXPECT_EQ(all.back()->m_names.front(), "shutdowntimeoutms");

    std::set<const void*> targets;
    for (const auto& option : all) {
        EXPECT_TRUE(targets.insert(option->m_target).second) << option->m_names.front();
        const auto* begin = reinterpret_cast<const char*>(&configuration);
        const auto* target = static_cast<const char*>(option->m_target);
        EXPECT_TRUE(target >= begin && target < begin + sizeof(Configuration))
            << option->m_names.front();
    }
}

TEST_F(ConfigurationOptions, AliasesEnvironmentVariablesAndStoreKeys)
{
    struct Case {
        const char* lookup;
        std::vector<std::string> names;
        std::vector<std::string> environment;
        ips2_key key;
    };
    const Case cases[] = {
        {"AgentName", {"agentname"}, {"AGENTNAME"}, IPS2_KEY_LAST},
        {"LOCATION",
         {"networkzone", "location"},
         {"NETWORK_ZONE", "LOCATION"},
         IPS2_KEY_NETWORK_ZONE},
        {"logStdout",
         {"loglevelcon", "consoleloglevel", "logstdout"},
         {"LOGLEVELCON", "CONSOLELOGLEVEL"},
         IPS2_KEY_LOGLEVELCON},
        {"loglevel", {"loglevelfile", "loglevel"}, {"LOGLEVELFILE"}, IPS2_KEY_LAST},
        {"serverAddress",
         {"server", "serveraddress"},
         {"CONNECTION_POINT"},
         IPS2_KEY_CONNECTION_POINT},
        {"dataStorageDir",
         {"datastorage", "datastoragedir"},
         {"DATASTORAGE"},
         IPS2_KEY_DATASTORAGE},
        {"[INTERNAL]brevAuthToken",
         {"[internal]brevauthtoken"},
         {"CONNECTION_AUTH_TOKEN"},
         IPS2_KEY_LAST},
        {"environmentName", {"environmentname"}, {}, IPS2_KEY_LAST},
    };
    for (const auto& c : cases) {
        const Option* option = options.find(c.lookup);
        ASSERT_NE(option, nullptr) << c.lookup;
        EXPECT_EQ(option->m_names, c.names) << c.lookup;
        EXPECT_EQ(option->m_environmentVariables, c.environment) << c.lookup;
        EXPECT_EQ(option->m_inprocStoreKey, c.key) << c.lookup;
    }

    std::map<std::string, ips2_key> keyed;
    std::vector<std::string> withoutEnvironment;
    for (const auto& option : options.getOptions()) {
        if (option->m_inprocStoreKey != IPS2_KEY_LAST) {
            keyed[option->m_names.front()] = option->m_inprocStoreKey;
        }
        if (option->m_environmentVariables.empty()) {
            withoutEnvironment.push_back(option->m_names.front());
        }
    }
    EXPECT_EQ(keyed, (std::map<std::string, ips2_key>{
                         {"tenant", IPS2_KEY_TENANT},
                         {"tenanttoken", IPS2_KEY_TENANTTOKEN},
                         {"networkzone", IPS2_KEY_NETWORK_ZONE},
                         {"server", IPS2_KEY_CONNECTION_POINT},
                         {"proxy", IPS2_KEY_PROXY},
                         {"noproxy", IPS2_KEY_NO_PROXY},
                         {"loglevelcon", IPS2_KEY_LOGLEVELCON},
                         {"logdir", IPS2_KEY_LOGDIR},
                         {"storage", IPS2_KEY_STORAGE},
                         {"datastorage", IPS2_KEY_DATASTORAGE},
                     }));
    EXPECT_THAT(withoutEnvironment,
                ElementsAre("environmentname", "disablewifiadaptermonitoring", "overridehostname",
                            "limitmonitoringmode", "eventhubverboseoutputbitfield",
                            "temporaryaddalltagsandpropertiesasattributes"));
}

TEST_F(ConfigurationOptions, DefaultsAndValuesWrittenThroughTheTable)
{
    EXPECT_EQ(configuration.absoluteSubPathLimit, 4294967295u);
    EXPECT_EQ(configuration.subPathNodeCallstackLimit, 4294967295u);
    EXPECT_STREQ(configuration.tenant.c_str(), "1");
    EXPECT_EQ(configuration.logLevelFile, 4);
    EXPECT_EQ(configuration.logLevelCon, 8);
    EXPECT_EQ(configuration.httpTimeoutMs, 30000000);

    set("HTTPTIMEOUTMS", " 5 ");
    set("bufferSize", "2MiB");
    set("consoleLogLevel", "LOG_FINE");
    set("sslVerifyPeer", "Auto");
    set("sslVerifyHost", "no");
    set("location", "zone-a");
    set("customProperties", "a=b");
    set("-Dcom.brantexor.apm.watchdogPort", "10kib");
    set("[internal]connectionBackoffDurationMs", "1000");
    EXPECT_EQ(configuration.httpTimeoutMs, 5000);
    EXPECT_EQ(configuration.bufferSize, 2097152u);
    EXPECT_EQ(configuration.logLevelCon, 2);
    EXPECT_EQ(configuration.sslVerifyPeer, util::ThreeStateOption::AUTO);
    EXPECT_EQ(configuration.sslVerifyHost, util::ThreeStateOption::NO);
    EXPECT_STREQ(configuration.networkZone.c_str(), "zone-a");
    EXPECT_EQ(configuration.customPropertiesOption, "a=b");
    EXPECT_EQ(configuration.watchdogPort, 10240u);

    // Only the sixth span export value changed.
    const auto& span = configuration.spanExportSettings;
    EXPECT_THAT(
        (std::vector<std::int64_t>{
            span.spanExportConnectTimeoutMs, span.spanExportTimeoutMs,
            span.connectionFlushConnectTimeoutMs.count(), span.connectionFlushDataTimeoutMs.count(),
            static_cast<std::int64_t>(span.connectionBackoffFailureThreshold),
            span.connectionBackoffDurationMs.count(), span.spanExportBackoffJitterMs,
            span.spanExportMaxRetries, span.spanExportFirstRetryDelayMs,
            span.spanExportFirstRetryJitterMs, span.spanExportSecondRetryDelayMs,
            span.spanExportSecondRetryJitterMs, span.spanExportRetryQueueLimit,
            span.spanExportQuickRetryWindowMs}),
        ElementsAre(10000, 60000, 500, 2000, 2, 1000, 6000, 2, 4000, 2000, 12000, 6000, 20, 300));

    // A refused text leaves the field as it was and names it.
    std::string message;
    EXPECT_FALSE(options.find("logLevelFile")->setFromText("verbose", message));
    EXPECT_EQ(message, "invalid log level 'verbose' - using default 'info   '");
    EXPECT_EQ(configuration.logLevelFile, 4);
}

} // namespace
