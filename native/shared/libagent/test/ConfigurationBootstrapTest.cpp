#include <agent/ConfigurationBootstrap.h>

#include <agent/Configuration.h>
#include <communication/AwsSecretsManagerClient.h>
#include <communication/CAInfoBlob.h>
#include <util/AgentLog.h>
#include <util/Log.h>
#include <util/LogSettings.h>
#include <zarudazuzidavazir/ips2/Store.h>

#include <EnvironmentTestSupport.h>
#include <PathTestSupport.h>
#include <ScratchConfiguration.h>
#include <monitoringserver/AwsStandIns.h>
#include <monitoringserver/TestCertificates.h>
#include <monitoringserver/TestMonitoringServer.h>

#include <gtest/gtest.h>

#include <openssl/crypto.h>
#include <openssl/provider.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace bootstraptest {

constexpr const char* ARN = "arn:aws:secretsmanager:eu-west-1:123456789012:secret:t";
constexpr const char* SECRET = "sm-t0ken-value";

// Made on first use and shared by later callers in the process. The directory is constructed
// before the certificates written into it, so it is also destroyed after them.
const testserver::TestCertificates& certificates()
{
    static pathtest::ScratchDirectory directory;
    static testserver::TestCertificates made(directory.path().string());
    return made;
}

/// Secrets Manager as a route of a TLS test server, reached through the client's seam, with
/// the client's trace written into the agent log.
class SecretsManagerStandIn {
public:
    // The connection settings are set on the client class, not on an instance, so they hold for
    // the whole process until the destructor resets them. The client is given the CA of the test
    // certificates, without which it could not verify the TLS server. A null traceLog leaves the
    // client without a trace.
    explicit SecretsManagerStandIn(util::Log* traceLog)
        : m_context(OSSL_LIB_CTX_new()), m_provider(OSSL_PROVIDER_load(m_context, "default")),
          m_server(options())
    {
        testserver::aws::routeSecretsManager(m_server, SECRET);
        communication::AwsSecretsManagerClient::setConnectionSettings(
            {m_server.url("/"),
             std::make_shared<const communication::CAInfoBlob>(
                 communication::CAInfoBlob{certificates().caPem(), {certificates().caFile()}}),
             traceLog, m_context});
    }
    ~SecretsManagerStandIn()
    {
        // Resetting the settings comes first, because they hold a raw pointer to the context freed
        // below. The provider is unloaded while the context it was loaded into still exists.
        communication::AwsSecretsManagerClient::setConnectionSettings({});
        OSSL_PROVIDER_unload(m_provider);
        OSSL_LIB_CTX_free(m_context);
    }
    // A copy would unload the provider and free the context a second time.
    SecretsManagerStandIn(const SecretsManagerStandIn&) = delete;
    SecretsManagerStandIn& operator=(const SecretsManagerStandIn&) = delete;

    testserver::TestMonitoringServer& server() { return m_server; }

private:
    static testserver::TestMonitoringServer::Options options()
    {
        testserver::TestMonitoringServer::Options o;
        o.transport = testserver::TestMonitoringServer::Transport::TLS;
        // The options keep a pointer; it stays valid because certificates() returns a
        // function-local static.
        o.certificates = &certificates();
        return o;
    }

    // Members are initialised in this order: the provider is loaded into the context, so the
    // context must be declared first.
    OSSL_LIB_CTX* m_context;
    OSSL_PROVIDER* m_provider;
    testserver::TestMonitoringServer m_server;
};

class ConfigurationBootstrapTest : public ::testing::Test {
protected:
    // Members are initialised before this body runs, so env, the console path and the log can be
    // used here.
    ConfigurationBootstrapTest()
    {
        // Done at both ends of a test, so that a store opened in one test is not carried into the
        // next.
        ips2_own_store_close();
        for (const char* name :
             {"AWS_SESSION_TOKEN", "AWS_CONTAINER_CREDENTIALS_FULL_URI",
              "AWS_CONTAINER_AUTHORIZATION_TOKEN", "ZQ_CONNECTION_AUTH_TOKEN_SECRETS_MANAGER_ARN",
              "ZEMBO_CONNECTION_AUTH_TOKEN_SECRETS_MANAGER_ARN",
              "ZQ_NO_STANDALONE_CONFIG_REQUEST"}) {
            // A null value unsets the variable. Values inherited from the shell could otherwise
            // choose another credential source or change the standalone decision.
            env.set(name, nullptr);
        }
        // The secret key is the text that the first test later looks for in the log to show that
        // it was not written.
        env.set("AWS_ACCESS_KEY_ID", "AKIDTEST").set("AWS_SECRET_ACCESS_KEY", "aws-s3cret");
        console = std::fopen(consolePath.c_str(), "w+");
        log->initConsole(console);
    }
    ~ConfigurationBootstrapTest() override
    {
        ips2_own_store_close();
        // The log member outlives this body, so it has to let go of the stream before fclose()
        // makes the pointer invalid.
        log->disableConsole();
        std::fclose(console);
    }

    /// The configurator of a technology: the scratch directories and the values given, counted.
    agent::ConfigurationBootstrap::Configurator
    configurator(std::map<std::string, std::string> values = {{"logLevelFile", "info"}})
    {
        // The values are copied into the function, but the fixture is captured by pointer, so a
        // bootstrap must not outlive its test. The function runs more than once per bootstrap and
        // therefore has to give the same result each time.
        return [this, values](agent::ConfigurationBuilder& builder) {
            ++configuratorCalls;
            builder.addEnvironment();
            builder.addArgumentMap(13, scratch.arguments(values));
        };
    }

    std::unique_ptr<agent::ConfigurationBootstrap>
    bootstrap(agent::ConfigurationBootstrap::Configurator configure,
              agent::AgentType type = agent::AgentType::PYTHON)
    {
        // The log pointer is copied at this call, so a test that replaces the log must do so
        // before. The last callback reads scratch.inputs when it is invoked and ignores its own
        // arguments.
        return std::make_unique<agent::ConfigurationBootstrap>(
            log, type, "python", std::move(configure),
            [this](const std::shared_ptr<util::Log>&, agent::AgentType) { return scratch.inputs; });
    }

    std::string consoleText() const
    {
        // The log writes through a buffered stream while readFile() opens the file anew, so
        // unflushed text would be missed.
        std::fflush(console);
        return readFile(consolePath);
    }

    /// Every log file the configured log wrote below the scratch directory.
    std::string logFilesText() const
    {
        std::string text;
        const std::filesystem::path logs = scratch.scratch / "logs";
        // The iterator throws on a directory that does not exist, and the directory may not exist
        // before the log is configured; the result is then empty text.
        if (std::filesystem::exists(logs)) {
            // The iteration order is unspecified, so comparing positions in the joined text is
            // meaningful within one file.
            for (const auto& entry : std::filesystem::recursive_directory_iterator(logs)) {
                if (entry.is_regular_file()) {
                    text += readFile(entry.path().string());
                }
            }
        }
        return text;
    }

    static std::string readFile(const std::string& path)
    {
        std::ifstream in(path);
        std::stringstream text;
        // A missing file and an empty one both give empty text; neither is reported as an error.
        text << in.rdbuf();
        return text.str();
    }

    envtest::ScopedVariables env;
    scratchconfig::ScratchConfiguration scratch;
    // Derived from scratch, which therefore has to be declared above it.
    std::string consolePath = scratch.scratch / "console.txt";
    std::FILE* console = nullptr;
    std::shared_ptr<util::AgentLog> log = std::make_shared<util::AgentLog>(false);
    int configuratorCalls = 0;
};

TEST_F(ConfigurationBootstrapTest, TokenFromSecretsManagerWinsAndNeverShowsInTheLog)
{
    SecretsManagerStandIn secrets(log.get());
    env.set("ZQ_CONNECTION_AUTH_TOKEN_SECRETS_MANAGER_ARN", ARN);
    // The competing token in the arguments makes the later comparison prove precedence, and the
    // finest level with HTTP debugging makes the absence of secrets in the log meaningful.
    auto boot = bootstrap(configurator({{"logLevelFile", "finest"},
                                        {"[internal]brevAuthToken", "from-arguments"},
                                        {"debugHttpNative", "true"}}));
    const auto builder = boot->createConfigurationBuilder();
    // One run is for the temporary configuration that the bootstrap works with itself, the other
    // for the builder it returns.
    EXPECT_EQ(configuratorCalls, 2);
    // Held until the final settings are applied.
    EXPECT_EQ(consoleText(), "");
    EXPECT_EQ(logFilesText(), "");

    const std::shared_ptr<agent::Configuration> configuration =
        builder->build(std::make_shared<util::RuntimeConfig>());
    EXPECT_EQ(configuration->brevAuthToken, SECRET);
    boot->applyLogSettings(*configuration);
    EXPECT_NO_THROW(boot->rethrowFailure());
    log->flushFile();

    const std::string text = logFilesText();
    const auto fetching = text.find(std::string("Fetching BREV auth token from AWS Secrets "
                                                "Manager: ") +
                                    ARN);
    const auto applied = text.find("Applied BREV auth token from AWS Secrets Manager");
    // npos is the largest size_t, so without these two checks a missing "Applied" line would
    // satisfy the order comparison below.
    ASSERT_NE(fetching, std::string::npos) << text;
    ASSERT_NE(applied, std::string::npos) << text;
    EXPECT_LT(fetching, applied);
    // The client's HTTP trace ran (at debug level) and still shows no secret.
    EXPECT_NE(text.find("[cURL/"), std::string::npos) << text;
    EXPECT_NE(text.find("AwsSecretsManagerClient: POST"), std::string::npos) << text;
    EXPECT_EQ(text.find(SECRET), std::string::npos) << text;
    EXPECT_EQ(text.find("aws-s3cret"), std::string::npos) << text;
    // Although the configurator ran twice, the secret was fetched once.
    EXPECT_EQ(secrets.server().requestCount(), 1u);
}

TEST_F(ConfigurationBootstrapTest, FailedFetchIsRaisedOnlyAfterTheConfigurationIsBuilt)
{
    SecretsManagerStandIn secrets(nullptr);
    // The scripted status 500 takes the place of the routed secret, so the fetch fails. The ARN
    // comes from the arguments here, not from the environment as in the previous test.
    secrets.server().script("/", {testserver::Reply::withStatus(500)});
    auto boot = bootstrap(configurator({{"[internal]brevAuthTokenSecretsManagerArn", ARN}}));
    const auto builder = boot->createConfigurationBuilder();
    const std::shared_ptr<agent::Configuration> configuration =
        builder->build(std::make_shared<util::RuntimeConfig>());
    EXPECT_EQ(configuration->brevAuthToken, "");
    boot->applyLogSettings(*configuration);
    // The failure is kept until this call, after the log settings are applied, which is why its
    // messages can be found in the log files below.
    EXPECT_ANY_THROW(boot->rethrowFailure());
    log->flushFile();

    const std::string text = logFilesText();
    const std::vector<std::string> order = {
        "Fetching BREV auth token",
        "Exception while trying to fetch secrets: ", "Failed to build configuration"};
    std::size_t at = 0;
    for (const std::string& part : order) {
        // Each search starts where the previous part was found, so a part that appears only
        // earlier in the text counts as missing.
        const auto found = text.find(part, at);
        ASSERT_NE(found, std::string::npos) << part << "\n" << text;
        at = found;
    }
    EXPECT_EQ(text.find("Applied BREV auth token"), std::string::npos);
}

TEST_F(ConfigurationBootstrapTest, WithoutArnSecretsManagerIsNotAsked)
{
    SecretsManagerStandIn secrets(nullptr);
    auto boot = bootstrap(configurator());
    const auto configuration =
        boot->createConfigurationBuilder()->build(std::make_shared<util::RuntimeConfig>());
    boot->applyLogSettings(*configuration);
    log->flushFile();
    EXPECT_EQ(secrets.server().requestCount(), 0u);
    EXPECT_EQ(logFilesText().find("BREV"), std::string::npos);
}

TEST_F(ConfigurationBootstrapTest, StandaloneRequestFollowsEnvironmentServerlessAndAgentType)
{
    struct Case {
        const char* variable; // null: unset
        bool standalone;
        bool transient;
        int agentType;
        bool expected;
    };
    // The first rows vary the variable: unset, "0" and "false" keep the request, while "true", "1"
    // and "FALSE" suppress it, so the comparison is case-sensitive. The later rows change one
    // other input each: not standalone, transient serverless, or the agent type. Types 4, 13, 14,
    // 18, 25 and 27 do not ask; 0 and 21 do.
    const Case cases[] = {
        {nullptr, true, false, 21, true},  {"0", true, false, 21, true},
        {"false", true, false, 21, true},  {"true", true, false, 21, false},
        {"1", true, false, 21, false},     {"", true, false, 21, false},
        {"FALSE", true, false, 21, false}, {nullptr, false, false, 21, false},
        {nullptr, true, true, 21, false},  {nullptr, true, false, 4, false},
        {nullptr, true, false, 13, false}, {nullptr, true, false, 14, false},
        {nullptr, true, false, 18, false}, {nullptr, true, false, 25, false},
        {nullptr, true, false, 27, false}, {nullptr, true, false, 0, true},
    };
    for (const Case& c : cases) {
        env.set("ZQ_NO_STANDALONE_CONFIG_REQUEST", c.variable);
        scratch.standalone(c.standalone);
        scratch.inputs.serverless.transient = c.transient;
        // Built after the variable and the scratch inputs are set, since it is made from them. The
        // bootstrap is new for each case because its agent type is fixed at construction.
        const auto configuration = scratch.build(log);
        auto boot = bootstrap(configurator(), agent::AgentType{c.agentType});
        EXPECT_EQ(boot->shouldRequestStandaloneConfiguration(*configuration), c.expected)
            << (c.variable != nullptr ? c.variable : "<unset>") << " standalone " << c.standalone
            << " transient " << c.transient << " type " << c.agentType;
    }
}

TEST_F(ConfigurationBootstrapTest, StandaloneProcessAsksTheServerOnTheTemporaryConfiguration)
{
    testserver::TestMonitoringServer server{testserver::TestMonitoringServer::Options{}};
    scratch.standalone();
    auto boot = bootstrap(configurator({{"server", server.url(testserver::COMMUNICATION_PATH)}}));
    // The returned builder is dropped: the request is sent during this call, before a final
    // configuration exists.
    boot->createConfigurationBuilder();
    std::size_t posts = 0;
    for (const auto& request : server.requests()) {
        // Requests with other methods are left out, so connection checks would not disturb the
        // count.
        posts += request.method == "POST" ? 1 : 0;
    }
    EXPECT_EQ(posts, 1u);
    EXPECT_EQ(configuratorCalls, 2);
}

TEST_F(ConfigurationBootstrapTest, ALogAlreadyForwardingGroupingLinesIsLeftAlone)
{
    // Replaced before bootstrap() copies the pointer. The two levels set next differ from each
    // other and from the "finest" in the arguments, so overwriting either one would show.
    log = std::make_shared<util::AgentLog>(true);
    log->setConsoleLogLevel(util::Log::LEVEL_WARNING);
    log->setFileLogLevel(util::Log::LEVEL_SEVERE);
    auto boot = bootstrap(configurator({{"logLevelFile", "finest"}}));
    const auto configuration =
        boot->createConfigurationBuilder()->build(std::make_shared<util::RuntimeConfig>());
    boot->applyLogSettings(*configuration);
    EXPECT_EQ(log->getConsoleLogLevel(), util::Log::LEVEL_WARNING);
    EXPECT_EQ(log->getFileLogLevel(), util::Log::LEVEL_SEVERE);
    // Applying the settings was skipped as a whole, not just for the levels.
    EXPECT_FALSE(log->isConfigured());
}

} // namespace bootstraptest
