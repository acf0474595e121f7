#include <agent/Configuration.h>
#include <agent/module/AWSLambdaExtension.h>
#include <util/IllegalArgumentException.h>
#include <util/RuntimeConfig.h>

#include <AgentLogTestSupport.h>
#include <AgentTestSupport.h>
#include <LogTestSupport.h>
#include <WaitUntil.h>
#include <monitoringserver/LambdaExtensionsStandIn.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

namespace lambdaextensiontest {

using agent::module::AWSLambdaEventMetadataResult;
using agent::module::AWSLambdaExtension;
using agent::module::LambdaDebugLogger;
using logtest::RecordingLog;
using testserver::Reply;
using testserver::lambda::LambdaExtensionsStandIn;
using util::Log;
namespace lambda = testserver::lambda;

constexpr const char* REGISTER_FUNCTION = "agent::module::AWSLambdaExtension::registerExtension";

/// A Lambda configuration whose runtime API is the given address, with a debug logger whose
/// switch is on.
struct Rig {
    explicit Rig(std::string runtimeApi)
    {
        configuration->baseValues.serverless.kind =
            agent::configuration::ServerlessKind::AWS_LAMBDA;
        configuration->baseValues.serverless.awsLambda.runtimeApi = std::move(runtimeApi);
        configuration->httpConnectTimeoutMs = 2'000'000;
        configuration->httpTimeoutMs = 5'000'000;
        runtime.setBoolean("debugFaasInvocationNative", true, 5, false);
    }

    std::unique_ptr<AWSLambdaExtension> make()
    {
        return std::make_unique<AWSLambdaExtension>(configuration.get(), debugLogger);
    }

    RecordingLog log{Log::LEVEL_FINEST};
    std::shared_ptr<agent::Configuration> configuration =
        agenttestsupport::makeBareConfiguration(std::make_shared<logtest::KeepingAgentLog>());
    util::RuntimeConfig runtime;
    LambdaDebugLogger debugLogger{&log, runtime.registerBoolean("debugFaasInvocationNative", false)};
};

bool anyLineContains(const RecordingLog& log, const std::string& text)
{
    return !log.containing(text).empty();
}

TEST(AWSLambdaExtensionTest, RegistersWithTheExactRequestAndTakesTheIdentifierInAnyCase)
{
    for (const char* headerName : {"Lambda-Extension-Identifier", "LAMBDA-EXTENSION-IDENTIFIER",
                                   "lambda-extension-identifier"}) {
        SCOPED_TRACE(headerName);
        LambdaExtensionsStandIn standIn;
        standIn.setRegisterReply(LambdaExtensionsStandIn::registerReply(
            lambda::DEFAULT_IDENTIFIER, lambda::DEFAULT_ACCOUNT_ID, headerName));
        Rig rig(standIn.runtimeApi());
        const std::unique_ptr<AWSLambdaExtension> extension = rig.make();

        EXPECT_EQ(extension->getExtensionId(), lambda::DEFAULT_IDENTIFIER) << "blanks trimmed";
        EXPECT_EQ(extension->getAccountId(), lambda::DEFAULT_ACCOUNT_ID);
        const auto registrations = standIn.requestsTo(lambda::REGISTER_PATH);
        ASSERT_EQ(registrations.size(), 1u);
        const testserver::RecordedRequest& request = registrations[0];
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.body, R"({"events":["INVOKE"]})");
        EXPECT_EQ(request.header("Lambda-Extension-Name"), "VostrelanLambdaExtension");
        EXPECT_EQ(request.header("Lambda-Extension-Accept-Feature"), "accountId");
        EXPECT_TRUE(rig.log.contains(
            "agent::module::AWSLambdaExtension::AWSLambdaExtension: Success", Log::LEVEL_DEBUG));
        // The identifier is a credential of the runtime: its header line is logged without it.
        EXPECT_FALSE(anyLineContains(rig.log, lambda::DEFAULT_IDENTIFIER));
        EXPECT_EQ(rig.log.containing(std::string(REGISTER_FUNCTION) + ": header: " + headerName +
                                     ": <hidden>")
                      .size(),
                  1u);
        EXPECT_TRUE(standIn.requestsTo(lambda::NEXT_EVENT_PATH).empty());
    }
}

TEST(AWSLambdaExtensionTest, ARegistrationWithoutAccountIdSucceedsWithAWarning)
{
    struct Case {
        Reply reply;
        const char* warning;
    };
    Reply notJson = Reply::text("not json");
    notJson.headers.emplace_back("Lambda-Extension-Identifier", "id-1");
    for (const Case& c : {Case{LambdaExtensionsStandIn::registerReply("id-1", ""),
                         "agent::module::AWSLambdaExtension::parseRegisterResponseBody: accountId "
                         "is empty or not present ('{\"functionName\":\"f\"}')"},
                    Case{notJson, "agent::module::AWSLambdaExtension::parseRegisterResponseBody: "
                                  "Failed to parse json response ('not json')"}}) {
        SCOPED_TRACE(c.warning);
        LambdaExtensionsStandIn standIn;
        standIn.setRegisterReply(c.reply);
        Rig rig(standIn.runtimeApi());
        rig.runtime.setBoolean("debugFaasInvocationNative", false, 9, false);
        const std::unique_ptr<AWSLambdaExtension> extension = rig.make();
        EXPECT_EQ(extension->getExtensionId(), "id-1");
        EXPECT_EQ(extension->getAccountId(), "");
        EXPECT_TRUE(rig.log.contains(c.warning, Log::LEVEL_WARNING)) << "whatever the switch";
        EXPECT_EQ(rig.log.lines().size(), 1u) << "no debug lines while the switch is off";
    }
}

TEST(AWSLambdaExtensionTest, ConstructionFailsLoudlyAndOnlyReachesTheGivenAddress)
{
    LambdaExtensionsStandIn standIn;
    const std::string prefix = std::string(REGISTER_FUNCTION) + ": ";
    struct Case {
        const char* name;
        Reply reply;
        std::string message;
    };
    Reply redirect = Reply::redirect("http://127.0.0.1:1/elsewhere", 307);
    redirect.headers.emplace_back("Lambda-Extension-Identifier", "id-1");
    Reply oversize =
        testserver::platform::PlatformStandIn::oversize(AWSLambdaExtension::MAX_BODY_BYTES + 1);
    oversize.headers.emplace_back("Lambda-Extension-Identifier", "id-1");
    for (const Case& c :
         {Case{"refused", Reply::withStatus(403),
               prefix + "POST /extension/register returned status 403"},
          Case{"no identifier", LambdaExtensionsStandIn::registerReply("", "1"),
               prefix + "POST /extension/register didn't return UUID"},
          Case{"redirect not followed", redirect,
               prefix + "POST /extension/register returned status 307"},
          Case{"oversize answer", oversize, prefix + "POST /extension/register failed: "}}) {
        SCOPED_TRACE(c.name);
        standIn.setRegisterReply(c.reply);
        Rig rig(standIn.runtimeApi());
        try {
            rig.make();
            ADD_FAILURE() << "constructed";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
    }
    EXPECT_TRUE(standIn.requestsTo("/elsewhere").empty());
    EXPECT_TRUE(standIn.requestsTo(lambda::NEXT_EVENT_PATH).empty());

    const std::size_t before = standIn.platform().requests().size();
    {
        Rig rig("");
        EXPECT_THROW(
            {
                try {
                    rig.make();
                } catch (const std::runtime_error& e) {
                    EXPECT_STREQ(e.what(), "aws lambda runtime api not available");
                    throw;
                }
            },
            std::runtime_error);
    }
    {
        Rig rig(standIn.runtimeApi());
        rig.configuration->baseValues.serverless.kind =
            agent::configuration::ServerlessKind::AZURE_FUNCTIONS;
        try {
            rig.make();
            ADD_FAILURE() << "constructed";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "faasType not aws lambda");
        }
    }
    {
        Rig rig(standIn.runtimeApi());
        EXPECT_THROW(AWSLambdaExtension(nullptr, rig.debugLogger), util::IllegalArgumentException);
    }
    EXPECT_EQ(standIn.platform().requests().size(), before) << "no request without a setting";
}

TEST(AWSLambdaExtensionTest, NextEventStatusesAndDeadlines)
{
    constexpr const char* FUNCTION = "agent::module::AWSLambdaExtension::callNext: ";
    struct Case {
        const char* name;
        Reply reply;
        std::int32_t status;
        std::int64_t deadline; // 0: none
        std::string warning;   // empty: none
    };
    const std::string missing = R"({"eventType":"INVOKE"})";
    for (const Case& c : {
             Case{"deadline", lambda::invokeEvent("1700000000123"), 200,
                  1700000000123LL * 1000000, ""},
             Case{"fractional deadline", lambda::invokeEvent("1700000000123.9"), 200,
                  1700000000123LL * 1000000, ""},
             Case{"no deadline", testserver::platform::PlatformStandIn::json(missing), 200, 0,
                  std::string(FUNCTION) + "missing/invalid deadlineMs field: " + missing},
             Case{"zero deadline", lambda::invokeEvent("0"), 200, 0,
                  std::string(FUNCTION) + "missing/invalid deadlineMs field: "},
             Case{"negative deadline", lambda::invokeEvent("-5"), 200, 0,
                  std::string(FUNCTION) + "missing/invalid deadlineMs field: "},
             Case{"deadline beyond the nanosecond range", lambda::invokeEvent("9300000000000000"),
                  200, 0, std::string(FUNCTION) + "missing/invalid deadlineMs field: "},
             Case{"not json", testserver::platform::PlatformStandIn::text("{"), 200, 0,
                  std::string(FUNCTION) + "failed to parse json response: {"},
             Case{"server error", testserver::platform::PlatformStandIn::text(500, "boom"), 500, 0,
                  std::string(FUNCTION) + "GET /extension/event/next status 500"},
             Case{"oversize", testserver::platform::PlatformStandIn::oversize(
                                  AWSLambdaExtension::MAX_BODY_BYTES + 1),
                  AWSLambdaEventMetadataResult::STATUS_TRANSFER_FAILED, 0,
                  std::string(FUNCTION) + "GET /extension/event/next failed: "},
         }) {
        SCOPED_TRACE(c.name);
        LambdaExtensionsStandIn standIn;
        Rig rig(standIn.runtimeApi());
        const std::unique_ptr<AWSLambdaExtension> extension = rig.make();
        standIn.releaseEvent(c.reply);
        const AWSLambdaEventMetadataResult result = extension->callNext();
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.hasDeadline, c.deadline != 0);
        EXPECT_EQ(result.deadline, c.deadline);
        std::size_t warningCount = 0;
        for (const auto& line : rig.log.lines()) {
            if (line.level == Log::LEVEL_WARNING) {
                ++warningCount;
                EXPECT_EQ(line.text.rfind(c.warning, 0), 0u) << line.text;
            }
        }
        EXPECT_EQ(warningCount, c.warning.empty() ? 0u : 1u);

        const auto requests = standIn.requestsTo(lambda::NEXT_EVENT_PATH);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].header("Lambda-Extension-Identifier"), lambda::DEFAULT_IDENTIFIER);
        EXPECT_FALSE(anyLineContains(rig.log, lambda::DEFAULT_IDENTIFIER));
    }
}

TEST(AWSLambdaExtensionTest, AbortEndsAWaitingRequestAndEveryLaterOne)
{
    LambdaExtensionsStandIn standIn;
    Rig rig(standIn.runtimeApi());
    const std::unique_ptr<AWSLambdaExtension> extension = rig.make();

    // One event goes through, the next request is held.
    standIn.releaseEvent(lambda::invokeEvent("1700000000000"));
    EXPECT_EQ(extension->callNext().status, 200);
    auto waiting = std::async(std::launch::async, [&] { return extension->callNext(); });
    ASSERT_TRUE(standIn.waitForHeld(1, std::chrono::seconds(10)));
    const auto start = std::chrono::steady_clock::now();
    extension->abort();
    testsupport::readyOrAbort(waiting, std::chrono::seconds(10), "the waiting callNext to return");
    const auto took = std::chrono::steady_clock::now() - start;
    const AWSLambdaEventMetadataResult aborted = waiting.get();
    EXPECT_EQ(aborted.status, AWSLambdaEventMetadataResult::STATUS_ABORTED);
    EXPECT_FALSE(aborted.hasDeadline);
    // Woken at once, at the latest after one 100 ms polling step; the bound is loose for busy
    // machines.
    EXPECT_LT(took, std::chrono::seconds(1));

    EXPECT_EQ(extension->callNext().status, AWSLambdaEventMetadataResult::STATUS_ABORTED);
    EXPECT_EQ(standIn.requestsTo(lambda::NEXT_EVENT_PATH).size(), 2u) << "no request after abort";
}

} // namespace lambdaextensiontest
