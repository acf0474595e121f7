#include "CurlTestSupport.h"

#include <EnvironmentTestSupport.h>
#include <LogTestSupport.h>
#include <monitoringserver/AwsStandIns.h>

#include <communication/AwsSecretsManagerClient.h>
#include <communication/detail/HttpTransportException.h>

#include <rapidjsonutil/Error.h>
#include <rapidjsonutil/Parse.h>

#include <util/BaseException.h>
#include <util/openssl/CryptoProviders.h>

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <regex>

namespace awssecretstest {

using communication::AwsSecretsManagerClient;
using testserver::Reply;
using testserver::TestMonitoringServer;

// AWS's published Signature Version 4 example credentials and time (20150830T123600Z).
constexpr const char* kExampleKeyId = "AKIDEXAMPLE";
constexpr const char* kExampleSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
// Seconds since the epoch. The date part, 20150830, reappears in the credential scopes expected of
// headers signed at this time.
constexpr std::time_t kExampleTime = 1440938160;

std::string hexOf(const AwsSecretsManagerClient::Digest& digest)
{
    return AwsSecretsManagerClient::toHex(digest);
}

/// This program's directory holds no FIPS module, so the agent's own context offers no digest:
/// the tests lend the client a context with OpenSSL's default provider.
class DefaultProviderContext {
public:
    // Loading the provider into the new context, not into the process-wide default one, keeps the
    // rest of the program unaffected.
    DefaultProviderContext()
        : m_context(OSSL_LIB_CTX_new()), m_provider(OSSL_PROVIDER_load(m_context, "default"))
    {
        // Fields other than the context keep their defaults. A fixture that needs more has to
        // install its own settings after this constructor has run.
        AwsSecretsManagerClient::ConnectionSettings settings;
        settings.cryptoContext = m_context;
        AwsSecretsManagerClient::setConnectionSettings(settings);
    }
    ~DefaultProviderContext()
    {
        // The order matters: the client must let go of the context before it is freed, and the
        // provider is unloaded before the context it was loaded into.
        AwsSecretsManagerClient::setConnectionSettings({});
        OSSL_PROVIDER_unload(m_provider);
        OSSL_LIB_CTX_free(m_context);
    }
    // A copy would unload the provider and free the context a second time.
    DefaultProviderContext(const DefaultProviderContext&) = delete;
    DefaultProviderContext& operator=(const DefaultProviderContext&) = delete;

    OSSL_LIB_CTX* get() const { return m_context; }

private:
    // Declared before m_provider because members are initialised in declaration order, and loading
    // the provider needs the context.
    OSSL_LIB_CTX* m_context;
    OSSL_PROVIDER* m_provider;
};

// No DefaultProviderContext is created here on purpose, so the client works with the agent's own
// library context.
TEST(AwsSecretsManagerClientTest, DigestsComeFromTheAgentsContextOnly)
{
    // Probes whether that context can supply SHA-256, since the exceptions expected below arise
    // only if it cannot.
    EVP_MD* agentSha256 = EVP_MD_fetch(util::openssl::getLibraryContext(), "SHA256", nullptr);
    const bool agentHasDigests = agentSha256 != nullptr;
    EVP_MD_free(agentSha256);
    // A failed fetch leaves entries in the thread's OpenSSL error queue, where later code could
    // take them for its own failure.
    ERR_clear_error();
    if (agentHasDigests) {
        GTEST_SKIP() << "the agent's context offers digests here";
    }
    // The application's default context could; it must not be taken instead.
    EXPECT_THROW(AwsSecretsManagerClient::sha256("x"), std::runtime_error);
    EXPECT_THROW(AwsSecretsManagerClient::hmacSha256("k", "x"), std::runtime_error);
    ERR_clear_error();
}

TEST(AwsSecretsManagerClientTest, SignaturesMatchAwsPublishedExamples)
{
    // Has to live through the whole test, as both sign and the direct digest calls below need its
    // context.
    DefaultProviderContext crypto;
    struct Case {
        const char* name;
        const char* method;
        const char* signature;
    };
    const Case cases[] = {
        {"get-vanilla", "GET", "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
        {"post-vanilla", "POST",
         "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
    };
    // The two requests differ in nothing but the method, so the different signatures show that the
    // method is part of what is signed.
    for (const Case& c : cases) {
        // Session token and body stay unset, which is why SignedHeaders lists just host and
        // x-amz-date.
        AwsSecretsManagerClient::SigningRequest request;
        request.method = c.method;
        request.host = "example.amazonaws.com";
        request.service = "service";
        request.region = "us-east-1";
        request.accessKeyId = kExampleKeyId;
        request.secretAccessKey = kExampleSecret;
        request.now = kExampleTime;
        EXPECT_EQ(std::string("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/"
                              "aws4_request, SignedHeaders=host;x-amz-date, Signature=") +
                      c.signature,
                  AwsSecretsManagerClient::sign(request))
            << c.name;
    }
    // The documented derivation of a signing key.
    EXPECT_EQ("f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d",
              hexOf(AwsSecretsManagerClient::deriveSigningKey(kExampleSecret, "20120215",
                                                              "us-east-1", "iam")));
    // RFC 4231, test case 2, and the digest of nothing.
    EXPECT_EQ("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
              hexOf(AwsSecretsManagerClient::hmacSha256("Jefe", "what do ya want for nothing?")));
    // Signature Version 4 covers the payload's digest even if there is no payload, so empty input
    // must give this value rather than an error.
    EXPECT_EQ("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
              hexOf(AwsSecretsManagerClient::sha256("")));
}

TEST(AwsSecretsManagerClientTest, SessionTokenIsSignedForTheRegionalHost)
{
    DefaultProviderContext crypto;
    // The function receives region and service but no host. It has to build the host itself, and
    // the comparison with sign below shows which one it builds.
    const std::string header = AwsSecretsManagerClient::createAuthorizationHeader(
        "eu-west-1", "secretsmanager", std::string_view("the-token"), kExampleKeyId, kExampleSecret,
        "{}", "POST", kExampleTime);
    EXPECT_NE(std::string::npos,
              header.find("Credential=AKIDEXAMPLE/20150830/eu-west-1/secretsmanager/aws4_request, "
                          "SignedHeaders=host;x-amz-date;x-amz-security-token, Signature="))
        << header;
    // The same request spelled out with its host. Equal headers mean that
    // createAuthorizationHeader derived secretsmanager.eu-west-1.amazonaws.com from the service
    // and the region.
    AwsSecretsManagerClient::SigningRequest request;
    request.method = "POST";
    request.host = "secretsmanager.eu-west-1.amazonaws.com";
    request.service = "secretsmanager";
    request.region = "eu-west-1";
    request.accessKeyId = kExampleKeyId;
    request.secretAccessKey = kExampleSecret;
    request.sessionToken = std::string_view("the-token");
    request.body = "{}";
    request.now = kExampleTime;
    EXPECT_EQ(AwsSecretsManagerClient::sign(request), header);
    // Changing the token alone must change the signature: its value is signed, not merely its
    // header name listed.
    request.sessionToken = std::string_view("another-token");
    EXPECT_NE(AwsSecretsManagerClient::sign(request), header);
}

// Counted from one, the fourth field between the colons, eu-west-1, is the region. Tests that pass
// this ARN therefore need no AWS_REGION.
constexpr const char* kArn = "arn:aws:secretsmanager:eu-west-1:123456789012:secret:tenant-token";

/// Clears every variable the client reads, then sets the given ones.
void onlyVariables(envtest::ScopedVariables& env,
                   std::initializer_list<std::pair<const char*, const char*>> values)
{
    // Clearing comes first, so that variables set on the machine running the tests cannot supply a
    // key or a region unnoticed.
    for (const char* name :
         {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_REGION",
          "AWS_CONTAINER_CREDENTIALS_FULL_URI", "AWS_CONTAINER_AUTHORIZATION_TOKEN"}) {
        env.set(name, nullptr);
    }
    for (const auto& [name, value] : values) {
        env.set(name, value);
    }
}

TEST(AwsSecretsManagerClientTest, RegionComesFromTheArnElseTheEnvironment)
{
    envtest::ScopedVariables env;
    onlyVariables(env, {});
    EXPECT_EQ("eu-west-1", AwsSecretsManagerClient::regionFromArn(kArn));
    // With neither an ARN nor the variable there is no region at all, which is kept distinct from
    // an empty one.
    EXPECT_EQ(std::nullopt, AwsSecretsManagerClient::regionFromArn("tenant-token"));
    env.set("AWS_REGION", "ap-south-2");
    // Five fields are too few for an ARN, so the fourth one, "d", is not taken and the variable
    // decides.
    EXPECT_EQ("ap-south-2", AwsSecretsManagerClient::regionFromArn("a:b:c:d:e"));
    // This text has the full seven fields, with an empty region. The empty string is returned as
    // it stands, although AWS_REGION is still set.
    EXPECT_EQ("", AwsSecretsManagerClient::regionFromArn("arn:aws:secretsmanager::1:secret:x"));
}

TEST(AwsSecretsManagerClientTest, MissingVariablesAreNamedInOrder)
{
    struct Case {
        std::initializer_list<std::pair<const char*, const char*>> set;
        const char* secretId;
        const char* names;
    };
    // With nothing set, both credential sources are named, the container's first; the region is
    // added unless the ARN supplies it. A complete key pair makes the container variables
    // unnecessary. With one half of each source set, the other half of each is named.
    // AWS_SESSION_TOKEN is not listed, as keys work without one.
    const Case cases[] = {
        {{},
         "plain-name",
         "AWS_CONTAINER_CREDENTIALS_FULL_URI, AWS_CONTAINER_AUTHORIZATION_TOKEN, "
         "AWS_ACCESS_KEY_ID, "
         "AWS_SECRET_ACCESS_KEY, AWS_REGION"},
        {{},
         kArn,
         "AWS_CONTAINER_CREDENTIALS_FULL_URI, AWS_CONTAINER_AUTHORIZATION_TOKEN, "
         "AWS_ACCESS_KEY_ID, "
         "AWS_SECRET_ACCESS_KEY"},
        {{{"AWS_ACCESS_KEY_ID", "id"}, {"AWS_SECRET_ACCESS_KEY", "key"}},
         "plain-name",
         "AWS_REGION"},
        {{{"AWS_ACCESS_KEY_ID", "id"}, {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "t"}},
         kArn,
         "AWS_CONTAINER_CREDENTIALS_FULL_URI, AWS_SECRET_ACCESS_KEY"},
    };
    for (const Case& c : cases) {
        envtest::ScopedVariables env;
        onlyVariables(env, c.set);
        try {
            AwsSecretsManagerClient::getSecretValue(c.secretId);
            ADD_FAILURE() << "no exception for " << c.names;
        } catch (const util::BaseException& e) {
            // The whole message is compared, so the order of the names counts as well.
            EXPECT_EQ(std::string("Needed environment variables not set: ") + c.names,
                      e.getMessage());
        }
    }
}

/// A Secrets Manager stand-in over TLS that the client reaches through its test seam, and a
/// plain server for the container credentials.
class AwsSecretsManagerClientServerTest : public ::testing::Test {
protected:
    AwsSecretsManagerClientServerTest()
        : m_secretsManager(tlsOptions()), m_log(util::Log::LEVEL_FINEST)
    {
        // Replaces the settings that m_crypto's constructor installed, which held nothing but the
        // context.
        useSettings(trustedCa());
    }

    // Installs complete settings, so a test can call it again to change the CA. The settings hold
    // plain pointers to the log and the context, so the fixture must outlive the client calls.
    void useSettings(std::shared_ptr<const communication::CAInfoBlob> ca)
    {
        // The values are positional and must follow the field order of ConnectionSettings. Fields
        // after these, if there are such, keep their defaults.
        AwsSecretsManagerClient::setConnectionSettings(
            {m_secretsManager.url("/"), std::move(ca), &m_log, m_crypto.get()});
    }

    // Static because it runs in the constructor's initialiser list, before the fixture is fully
    // built.
    static TestMonitoringServer::Options tlsOptions()
    {
        TestMonitoringServer::Options options;
        options.transport = TestMonitoringServer::Transport::TLS;
        // trustedCa takes its CA from the same object, which is why the client accepts this
        // server's certificate.
        options.certificates = &curltest::certificates();
        return options;
    }
    static std::shared_ptr<const communication::CAInfoBlob> trustedCa()
    {
        return std::make_shared<const communication::CAInfoBlob>(communication::CAInfoBlob{
            curltest::certificates().caPem(), {curltest::certificates().caFile()}});
    }

    /// No log line shows any of the texts.
    void expectNoLogLineShows(std::initializer_list<std::string> secrets) const
    {
        // Without this check the loops would pass on an empty log and prove nothing.
        ASSERT_FALSE(m_log.lines().empty());
        for (const auto& line : m_log.lines()) {
            for (const std::string& secret : secrets) {
                EXPECT_EQ(std::string::npos, line.text.find(secret)) << line.text;
            }
        }
    }

    // Declared first, so the context exists before the constructor body hands it to the client,
    // and it is destroyed after the servers and the log.
    DefaultProviderContext m_crypto;
    TestMonitoringServer m_secretsManager;
    TestMonitoringServer m_credentials;
    // Recorded at the finest level so that the transport's trace is captured too and can be
    // searched for secrets.
    logtest::RecordingLog m_log;
};

TEST_F(AwsSecretsManagerClientServerTest, FetchesTheSecretWithEnvironmentKeys)
{
    envtest::ScopedVariables env;
    // Both sources are configured, to show that keys from the environment win. The temporary
    // strings behind c_str() live until the end of this statement, long enough for the variables
    // to be set.
    onlyVariables(env, {{"AWS_ACCESS_KEY_ID", "AKIDENV"},
                        {"AWS_SECRET_ACCESS_KEY", "env-secret-key"},
                        {"AWS_SESSION_TOKEN", "env-session-token"},
                        {"AWS_CONTAINER_CREDENTIALS_FULL_URI", m_credentials.url("/c").c_str()},
                        {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "unused"}});
    testserver::aws::routeSecretsManager(m_secretsManager, "the-tenant-token");
    EXPECT_EQ("the-tenant-token", AwsSecretsManagerClient::getSecretValue(kArn));
    // The container endpoint was configured but must not have been asked.
    EXPECT_EQ(0U, m_credentials.requestCount());

    const auto requests = m_secretsManager.requests();
    ASSERT_EQ(1U, requests.size());
    const auto& request = requests[0];
    EXPECT_EQ("POST", request.method);
    EXPECT_EQ("/", request.target);
    EXPECT_EQ("secretsmanager.GetSecretValue", request.header("x-amz-target"));
    EXPECT_EQ("application/x-amz-json-1.1", request.header("Content-Type"));
    EXPECT_EQ("env-session-token", request.header("x-amz-security-token"));
    // A missing header becomes an empty text, which fails the match below instead of ending the
    // test with an exception.
    const std::string date = request.header("x-amz-date").value_or("");
    // The request is signed with the current time, so only the shape can be checked, for instance
    // 20150830T123600Z.
    EXPECT_TRUE(std::regex_match(date, std::regex("[0-9]{8}T[0-9]{6}Z"))) << date;
    const std::string authorization = request.header("Authorization").value_or("");
    // Position 0 means that the header starts with this text. The first eight characters of
    // x-amz-date must equal the date in the credential scope, or the service would refuse the
    // signature.
    EXPECT_EQ(0U, authorization.find("AWS4-HMAC-SHA256 Credential=AKIDENV/" + date.substr(0, 8) +
                                     "/eu-west-1/secretsmanager/aws4_request, "
                                     "SignedHeaders=host;x-amz-date;x-amz-security-token, "
                                     "Signature="))
        << authorization;
    EXPECT_EQ(std::string("{\"SecretId\":\"") + kArn + "\"}", request.body);
    // The signature is hexadecimal and holds no equals sign, so it is what follows the last one.
    const std::string signature = authorization.substr(authorization.rfind('=') + 1);
    // The trace ran and showed the secret headers by name only.
    EXPECT_FALSE(m_log.containing("x-amz-security-token: <hidden>").empty());
    expectNoLogLineShows({"env-secret-key", "env-session-token", "the-tenant-token", signature});
}

TEST_F(AwsSecretsManagerClientServerTest, SecretIdIsEscapedInTheBody)
{
    testserver::aws::routeSecretsManager(m_secretsManager, "s");
    // Copied unescaped into the body, this text would close the string and add a second SecretId,
    // and its final backslash would swallow the closing quote.
    const std::string id = "name\",\"SecretId\":\"other\\";
    // This overload receives region and keys as arguments, so the test sets no variables.
    AwsSecretsManagerClient::getSecretValue("eu-west-1", "key", boost::none, "id", id);
    rapidjson::Document body;
    ASSERT_TRUE(rapidjsonutil::parse(body, m_secretsManager.requests().at(0).body));
    // A single member shows that the quotes in the id did not break out of its string.
    ASSERT_EQ(1U, body.MemberCount());
    EXPECT_EQ(id, body["SecretId"].GetString());
}

TEST_F(AwsSecretsManagerClientServerTest, CredentialsComeFromTheContainerEndpoint)
{
    testserver::aws::routeContainerCredentials(m_credentials, "/v2/credentials", "container-auth",
                                               {"AKIDCONTAINER", "container-key", "container-tok"});
    testserver::aws::routeSecretsManager(m_secretsManager, "from-container");
    envtest::ScopedVariables env;
    // No access key is set, which sends the client to the container endpoint first; it then signs
    // with the credentials from that answer.
    onlyVariables(
        env, {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", m_credentials.url("/v2/credentials").c_str()},
              {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "container-auth"}});
    EXPECT_EQ("from-container", AwsSecretsManagerClient::getSecretValue(kArn));
    // An assertion rather than an expectation, because the next line indexes the first request.
    ASSERT_EQ(1U, m_credentials.requestCount());
    EXPECT_EQ("GET", m_credentials.requests()[0].method);
    const auto request = m_secretsManager.requests().at(0);
    EXPECT_EQ("container-tok", request.header("x-amz-security-token"));
    EXPECT_NE(std::string::npos,
              request.header("Authorization").value_or("").find("Credential=AKIDCONTAINER/"));
    expectNoLogLineShows({"container-auth", "container-key", "container-tok", "from-container"});

    // A refused token is the endpoint's status, with nothing of the answer.
    env.set("AWS_CONTAINER_AUTHORIZATION_TOKEN", "wrong");
    try {
        // Credentials must not be kept from the first call: this one has to ask the endpoint
        // again, with the new token, to meet the 401.
        AwsSecretsManagerClient::getSecretValue(kArn);
        FAIL() << "no exception";
    } catch (const communication::detail::HttpTransportException& e) {
        EXPECT_EQ(401, e.getHttpStatus());
    }
}

TEST_F(AwsSecretsManagerClientServerTest, UnusableAnswersFailWithoutTheirContent)
{
    struct Case {
        const char* what;
        Reply reply;
        int status; // expected HTTP status, or 0: a parse failure
        // Text from the answer that may appear neither in the exception nor in the log.
        const char* hidden;
    };
    // The first two answers are well-formed JSON without a usable SecretString, which counts as a
    // parse failure despite status 200. The third must be reported by its status, without quoting
    // the body.
    const Case cases[] = {
        {"SecretBinary only",
         Reply::text("{\"Name\":\"t\",\"SecretBinary\":\"YmwtUMI9DVRqP4DwvB==\"}"), 0,
         "YmwtUMI9DVRqP4DwvB=="},
        {"not an object", Reply::text("[\"array-secret\"]"), 0, "array-secret"},
        {"forbidden", Reply::text("{\"message\":\"denied-body-text\"}"), 403, "denied-body-text"},
    };
    // Taken by value, since the status of the reply is filled in below and the table is const.
    for (Case c : cases) {
        // A status of 0 stands for a parse failure, so the server answers 200 there; the forbidden
        // case is served with its own 403.
        c.reply.status = c.status == 0 ? 200 : c.status;
        m_secretsManager.script("/", {c.reply});
        try {
            AwsSecretsManagerClient::getSecretValue("eu-west-1", "key", boost::none, "id", "x");
            // Records the failure without leaving the function, so the remaining cases still run.
            ADD_FAILURE() << "no exception: " << c.what;
        } catch (const communication::detail::HttpTransportException& e) {
            EXPECT_EQ(c.status, e.getHttpStatus()) << c.what;
            EXPECT_EQ(std::string::npos, std::string(e.what()).find(c.hidden)) << e.what();
        } catch (const util::BaseException& e) {
            // Parse failures belong here. The 403 case would fail at this point, because its
            // status has to travel in the exception.
            EXPECT_EQ(0, c.status) << c.what;
            EXPECT_NE(std::string::npos, e.getMessage().find("Failed to parse json response"));
            EXPECT_EQ(std::string::npos, std::string(e.what()).find(c.hidden)) << e.what();
        }
    }
    // Malformed JSON fails in the parser itself and gives another exception type than well-formed
    // JSON of the wrong shape.
    m_secretsManager.script("/", {Reply::text("garbage-secret{")});
    EXPECT_THROW(
        AwsSecretsManagerClient::getSecretValue("eu-west-1", "key", boost::none, "id", "x"),
        rapidjsonutil::Error);
    // The log is shared by the exchanges above, so one search at the end covers them together.
    expectNoLogLineShows(
        {"YmwtUMI9DVRqP4DwvB==", "array-secret", "denied-body-text", "garbage-secret"});
}

// The largest secret, escaped as far as JSON can, still arrives; an answer above the bound, or
// one without end, fails at the bound rather than by the time-out or by the host's memory.
TEST_F(AwsSecretsManagerClientServerTest, AnswersAboveTheBoundFailAtTheBound)
{
    // The bound, not the time-out, must end these exchanges, also on a slow sanitized run.
    auto settings = AwsSecretsManagerClient::getConnectionSettings();
    settings.timeoutMs = 120000;
    AwsSecretsManagerClient::setConnectionSettings(settings);
    std::string escaped;
    for (int i = 0; i < 65536; ++i) {
        // Adds six characters for one byte of the secret, so 65536 bytes grow to 393216 in the
        // answer.
        escaped += "\\u0001";
    }
    const std::string largest = "{\"Name\":\"t\",\"SecretString\":\"" + escaped + "\"}";
    m_secretsManager.script("/", {Reply::text(largest, AwsSecretsManagerClient::CONTENT_TYPE)});
    EXPECT_EQ(AwsSecretsManagerClient::getSecretValue("eu-west-1", "key", boost::none, "id", "x"),
              std::string(65536, '\x01'));

    // The filler alone is as long as the bound; the 30 characters of JSON around it push the
    // answer over.
    const std::string oversized = "{\"Name\":\"t\",\"SecretString\":\"" +
                                  std::string(AwsSecretsManagerClient::MAX_ANSWER_BYTES, 'o') +
                                  "\"}";
    struct Case {
        const char* what;
        Reply reply;
    };
    const Case cases[] = {
        {"above the bound", Reply::text(oversized, AwsSecretsManagerClient::CONTENT_TYPE)},
        {"without end", Reply::withFault(testserver::Fault::ENDLESS_BODY)},
    };
    for (const Case& c : cases) {
        m_secretsManager.script("/", {c.reply});
        try {
            AwsSecretsManagerClient::getSecretValue("eu-west-1", "key", boost::none, "id", "x");
            ADD_FAILURE() << "no exception: " << c.what;
        } catch (const util::BaseException& e) {
            // libcurl reports this error when the write callback accepts less than it was offered.
            // A time-out has another text, so the match proves that the bound ended the transfer.
            EXPECT_NE(e.getMessage().find(curl_easy_strerror(CURLE_WRITE_ERROR)), std::string::npos)
                << c.what << ": " << e.getMessage();
        }
    }
}

TEST_F(AwsSecretsManagerClientServerTest, CredentialAnswerWithoutKeysFailsWithoutItsContent)
{
    // AccessKeyId has the wrong type and the secret key is absent, while the token is valid text
    // that an error message might be tempted to quote.
    m_credentials.script("/c", {Reply::text("{\"Token\":\"lonely-token\",\"AccessKeyId\":7}")});
    envtest::ScopedVariables env;
    onlyVariables(env, {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", m_credentials.url("/c").c_str()},
                        {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "t"}});
    try {
        AwsSecretsManagerClient::getSecretValue(kArn);
        FAIL() << "no exception";
    } catch (const util::BaseException& e) {
        EXPECT_NE(std::string::npos, e.getMessage().find("Failed to parse json response"));
        EXPECT_EQ(std::string::npos, std::string(e.what()).find("lonely-token")) << e.what();
    }
    // Without usable credentials the client must stop before it contacts Secrets Manager.
    EXPECT_EQ(0U, m_secretsManager.requestCount());
}

TEST_F(AwsSecretsManagerClientServerTest, WithoutAConfiguredBundleTheSystemStoreDecides)
{
    // The route would answer properly, so certificate verification is the one thing left to fail.
    testserver::aws::routeSecretsManager(m_secretsManager, "s");
    useSettings(nullptr);
    // The test CA is in no system store: verification stays on and refuses the server.
    try {
        AwsSecretsManagerClient::getSecretValue("eu-west-1", "key", boost::none, "id", "x");
        FAIL() << "no exception";
    } catch (const util::BaseException& e) {
        EXPECT_NE(std::string::npos, e.getMessage().find("CurlEasy returned")) << e.what();
    }
    // The TLS handshake fails before HTTP begins, so the request with its signed headers is never
    // sent.
    EXPECT_EQ(0U, m_secretsManager.requestCount());
}

} // namespace awssecretstest
