// Serverless invocations: the flush with a deadline (also as the AWS Lambda module's flush), the
// flush on demand and the Azure Functions invocation attachment.

#include <agent/PathAgent.h>
#include <agent/SubPathSender.h>
#include <agent/communication/exporter/SpanHttpExporter.h>
#include <agent/module/AWSLambdaModule.h>
#include <agent/resourceattributes/ResourceAttributes.h>
#include <correlation/Correlation.h>
#include <correlation/MethodNodeParameter.h>
#include <correlation/attachments/AttachmentKinds.h>
#include <correlation/attachments/CallAttachments.h>
#include <correlation/node/Node.h>
#include <correlation/subpath/SubPath.h>
#include <correlation/subpath/SubPathAccessor.h>
#include <util/RuntimeConfig.h>

#include "PathAgentTestSupport.h"

#include <monitoringserver/TestMonitoringServer.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace pathagentserverlesstest {

using correlation::FaasInvocationAttachment;
using pathagenttest::PathAgentFixture;
using pathagenttest::PathAgentOptions;
using pathagenttest::TestPathAgent;
using Deadline = std::chrono::sys_time<std::chrono::nanoseconds>;

constexpr int PRIORITY = util::RuntimeConfig::PRIORITY_OPTION;

// A negative count gives a deadline that is already past. The cast fits whatever tick system_clock
// has to the nanoseconds that Deadline counts in.
Deadline inSeconds(int seconds)
{
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now() + std::chrono::seconds(seconds));
}

/// A path agent over a tracing core, with messaging over a recording dispatcher (server
/// protocol) or its span exporter.
class ServerlessTest : public ::testing::Test, public PathAgentFixture {
protected:
    // Builds the agent first, then the core, and hands the core over last. The ASSERT at the end
    // leaves only this function, so a test goes on after a failed start. Calling it again replaces
    // the former agent without stopping its sender, so a test that has started a sender calls
    // stop() before that.
    void start(PathAgentOptions options = {})
    {
        agent = makePathAgent(options);
        // In span mode the dispatcher pointer is left as it was, null on a first start, so
        // subPathMessages() may be used only after a start with the server protocol.
        if (options.serverProtocol) {
            dispatcher = &connect(*agent);
        }
        auto built = collaborators.build(config, startup, *log);
        pathagenttest::initializeCore(*built);
        // The raw pointer is taken before the move below empties `built`. It holds as long as the
        // agent keeps the core.
        core = built.get();
        ASSERT_TRUE(agent->setCorrelation(std::move(built)));
    }
    void TearDown() override { stop(); }

    /// The sender stops before the agent goes: its thread must not meet a half-destroyed
    /// agent.
    void stop()
    {
        // The check makes a second call harmless: a test may stop within its body, and TearDown
        // then finds no agent.
        if (agent != nullptr) {
            agent->stopSubPathSending();
            agent.reset();
        }
    }

    // With this option on, the flush also reports its result when the deadline was met. Without it
    // only a used-up timeout is logged, as the case table of the first test shows.
    void debugFaas()
    {
        agent->getRuntimeConfig().setBoolean("debugFaasInvocationNative", true, PRIORITY, false);
    }

    // Counts what the dispatcher has recorded so far and ignores messages of other types. Needs a
    // dispatcher, that is, a start with the server protocol.
    std::size_t subPathMessages() const
    {
        std::size_t n = 0;
        for (const auto& message : dispatcher->messages()) {
            n += message.type == PROTOCOLS__DISPATCHING__CONTENT__TYPE__SUB_PATH ? 1 : 0;
        }
        return n;
    }

    // Counts log messages, not occurrences: a message that holds the text twice counts once.
    std::size_t lines(const std::string& part) const { return log->containing(part).size(); }

    /// A path with its entry node; the node's serial number goes to `serialNo`.
    correlation::HTrelline startInvocation(correlation::SerialNo& serialNo)
    {
        const correlation::ExternalPathData external;
        const correlation::OptionalPathData optional;
        const correlation::HTrelline h =
            core->startPath(1, -1, correlation::INVALID_LINK, external, optional);
        correlation::MethodNodeParameter enter;
        // The number is drawn from the core instead of made up, because the attachment calls later
        // find the node by handle and serial number together.
        enter.serialNo = core->nextNodeSerialNo();
        enter.methodId = 11;
        enter.cpuTime = -1000;
        // EXPECT and not ASSERT, since the function returns a value. The method is entered and
        // never left here, so the path stays open after the return.
        EXPECT_TRUE(core->methodEnter(h, enter, false));
        serialNo = enter.serialNo;
        return h;
    }


    util::RuntimeConfig config;
    correlation::CorrelationStartupConfig startup;
    correlationtest::CorrelationCollaborators collaborators;
    // Declared after the configuration and the collaborators, so even without TearDown it is
    // destroyed before them, together with the core that was built from them.
    std::unique_ptr<TestPathAgent> agent;
    // Not owned. Null until start() has connected the agent with the server protocol.
    pathagenttest::RecordingDispatcher* dispatcher = nullptr;
    correlation::Correlation* core = nullptr;
};

// Crosses a past and a future deadline with debugging off and on. A past one counts as a timeout
// of zero and is reported even when quiet. A future one lets the flush finish and is mentioned
// only when debugging.
TEST_F(ServerlessTest, TheFlushWaitsUntilItsDeadlineAndSpeaksOnlyWhenShortOrDebugging)
{
    // Each text in `expected` must appear in exactly one log message and each in `absent` in none.
    // The sign of `seconds` decides whether the deadline is past.
    struct Case {
        const char* name;
        int seconds;
        bool debug;
        std::vector<std::string> expected;
        std::vector<std::string> absent;
    } cases[] = {
        {"past, quiet", -1, false, {"agent::PathAgent::faasFlush: Flush timeout is 0s"}, {"Flush finished"}},
        {"past, debugging",
         -1,
         true,
         {"Flush timeout is 0s", "exceeds timeout of function: '0ns'",
          "agent::PathAgent::faasFlush: Flush finished in", "(incomplete)"},
         {}},
        {"ahead, quiet", 30, false, {}, {"faasFlush"}},
        {"ahead, debugging",
         30,
         true,
         {"agent::PathAgent::faasFlush: Flush timeout is", "(complete)"},
         {"exceeds timeout", "(incomplete)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh log for each case keeps the counts from adding up. It must be in place before
        // start(), which builds the core on it.
        log = std::make_shared<logtest::KeepingAgentLog>();
        start();
        if (c.debug) {
            debugFaas();
        }
        agent->startSubPathSender();
        ASSERT_TRUE(pathagenttest::traceOneRequest(*core));
        agent->faasFlush(inSeconds(c.seconds));
        // With a past deadline the flush may return before the sender has sent anything, so the
        // number of messages is checked only when there was time to wait.
        if (c.seconds > 0) {
            EXPECT_GE(subPathMessages(), 1u) << "the flush waited for the sender";
        }
        for (const std::string& text : c.expected) {
            EXPECT_EQ(lines(text), 1u) << text;
        }
        for (const std::string& text : c.absent) {
            EXPECT_EQ(lines(text), 0u) << text;
        }
        // Ends the sender thread while this case's agent, core and log are still there. The next
        // round replaces them.
        stop();
    }
}

// Calls the module's flush three times: before the sender starts, while it runs and after it has
// stopped. Only the middle call may reach the agent's flush.
TEST_F(ServerlessTest, AsTheLambdaFlushItWorksWithTheServerProtocolUntilTheSenderStops)
{
    start({.adjust = [](agent::Configuration& configuration) {
        configuration.baseValues.serverless.kind = agent::configuration::ServerlessKind::AWS_LAMBDA;
        configuration.getRuntimeConfig()->setBoolean("optionEnableAwsLambdaModule", true, PRIORITY,
                                                     false);
    }});
    agent::module::AWSLambdaModule* lambda = agent->getAwsLambdaModule();
    ASSERT_NE(lambda, nullptr);
    ASSERT_EQ(agent->getSpanHttpExporter(), nullptr) << "the server protocol has no exporter";
    // Debugging makes the zero below mean something: a flush that ran would have logged its "Flush
    // finished" line.
    debugFaas();
    lambda->callFlush(inSeconds(30));
    EXPECT_EQ(lines("Flush finished"), 0u) << "no flush before the sender runs";

    agent->startSubPathSender();
    ASSERT_TRUE(pathagenttest::traceOneRequest(*core));
    lambda->callFlush(inSeconds(30));
    EXPECT_EQ(lines("(complete)"), 1u);
    EXPECT_GE(subPathMessages(), 1u);

    agent->stopSubPathSending();
    lambda->callFlush(inSeconds(30));
    // The log is not renewed within this test, so the count is a running one: 0 after the first
    // call, 1 after the second and still 1 after the third.
    EXPECT_EQ(lines("Flush finished"), 1u) << "the stopped sender took the flush away";
}

// Looks at the exporter's time-outs from two sides: the server's handler reads them while a
// request is under way, and the test reads them after each flush.
TEST_F(ServerlessTest, InSpanModeTheExportUsesTheFlushTimeoutsWhichAreUndoneAfterwards)
{
    // The server comes before the agent because the agent's configuration needs its address. The
    // exporter therefore does not exist yet when the route is set up.
    testserver::TestMonitoringServer server;
    std::mutex mutex;
    std::vector<std::pair<std::int64_t, std::int64_t>> seen;
    // Filled in once the agent has been built. Until then the handler finds null and records
    // nothing. Atomic because the handler and the test body may run on different threads.
    std::atomic<agent::communication::exporter::SpanHttpExporter*> exporter{nullptr};
    server.route("/brev/v1/spans", [&](const testserver::RecordedRequest&) {
        if (auto* e = exporter.load()) {
            std::lock_guard lock(mutex);
            seen.emplace_back(e->getConnectTimeout(), e->getTimeout());
        }
        return testserver::Reply{};
    });
    // The settings are in milliseconds while the exporter reports microseconds: 9000 becomes
    // 9'000'000, and the flush value 700 becomes 700'000.
    start({.serverProtocol = false, .adjust = [&](agent::Configuration& configuration) {
               configuration.connectionBaseUrl = server.url("/");
               agent::SpanExportSettings& span = configuration.spanExportSettings;
               span.spanExportConnectTimeoutMs = 9000;
               span.spanExportTimeoutMs = 45000;
               span.connectionFlushConnectTimeoutMs = std::chrono::milliseconds(700);
               span.connectionFlushDataTimeoutMs = std::chrono::milliseconds(1700);
           }});
    ASSERT_NE(agent->getSpanHttpExporter(), nullptr);
    exporter = agent->getSpanHttpExporter();
    // A path in use keeps the sender from idling, and no cycle of its own comes for a minute:
    // only the flush sends the finished path.
    for (const char* delay :
         {"subPathSender.sendFinishedPathsDelayUsec", "subPathSender.sendProcessingPathsDelayUsec",
          "subPathSender.sendProcessingV2PathsDelayUsec"}) {
        agent->getRuntimeConfig().setInteger(delay, 60'000'000, PRIORITY, false);
    }
    correlation::SerialNo serialNo = 0;
    startInvocation(serialNo);
    agent->startSubPathSender();
    ASSERT_TRUE(pathagenttest::traceOneRequest(*core));

    // The time-outs must be set back whether the flush had time to finish or its deadline had
    // already passed.
    for (const int seconds : {30, -1}) {
        SCOPED_TRACE(seconds);
        // Values that differ from the configured ones show what "undone" means: after the flush
        // the exporter has the configured 9'000'000 and 45'000'000, not the 1'000'000 and
        // 2'000'000 it had just before.
        agent->getSpanHttpExporter()->setTimeouts(1'000'000, 2'000'000);
        agent->faasFlush(inSeconds(seconds));
        EXPECT_EQ(agent->getSpanHttpExporter()->getConnectTimeout(), 9'000'000);
        EXPECT_EQ(agent->getSpanHttpExporter()->getTimeout(), 45'000'000);
    }
    // No request may come in once the test returns, since the handler writes to the locals above.
    // The agent itself lives on until TearDown.
    agent->stopSubPathSending();
    std::lock_guard lock(mutex);
    const std::pair<std::int64_t, std::int64_t> flushPair{700'000, 1'700'000};
    // One matching pair is enough, as requests sent outside a flush may have been recorded with
    // other time-outs.
    EXPECT_NE(std::find(seen.begin(), seen.end(), flushPair), seen.end())
        << "the flushed path went out under the flush time-outs";
}

TEST_F(ServerlessTest, FlushOnDemandSendsThePendingPathsOnlyWhenItCan)
{
    // With the system time in use the agent has a cluster time at once. The ASSERT below makes
    // sure of that before the flush is tried.
    start({.adjust = [](agent::Configuration& configuration) { configuration.useSystemTime = true; }});
    ASSERT_TRUE(agent->isClusterTimeAvailable());
    agent->flushOnDemand(); // no sender yet: nothing to do
    agent->startSubPathSender();
    ASSERT_TRUE(pathagenttest::traceOneRequest(*core));
    // The count is read right after the call, with the sender still running, so the test passes
    // only if the call itself waits for the sending.
    agent->flushOnDemand();
    EXPECT_GE(subPathMessages(), 1u) << "sent before flushOnDemand returned";
}

/// The Azure Functions invocation attachment on a path's entry node.
class AzureAttachmentTest : public ServerlessTest {
protected:
    // Every test of this class begins with a running agent and core but no sender. The base class
    // takes them down.
    void SetUp() override { start(); }

    // Returns null for an unknown path, a path without an entry node, a node without this
    // attachment and an attachment of another type alike.
    std::shared_ptr<FaasInvocationAttachment> attachmentOf(correlation::HTrelline h)
    {
        // The guard covers the access to the path and its node until the return. The shared
        // pointer handed back keeps the attachment alive after that.
        correlation::PathAccessGuard guard;
        correlation::SubPath* path = core->accessor().accessPath(*core, h, guard, "test");
        if (path == nullptr || path->rootNode() == nullptr) {
            return nullptr;
        }
        return std::dynamic_pointer_cast<FaasInvocationAttachment>(
            path->rootNode()->getAttachment(correlation::attachmenttype::FAAS_INVOCATION));
    }

    // Replaces the agent's whole attribute set, so an empty list leaves it with none. The pairs
    // come by value so that their values can be moved out.
    void giveAttributes(std::vector<std::pair<std::string, basics::string::EncodedString>> pairs)
    {
        auto attributes = std::make_shared<agent::resourceattributes::ResourceAttributes>(10);
        for (auto& [key, value] : pairs) {
            attributes->add(false, key, {::resourceattributes::Realm::General, std::move(value)},
                            ::resourceattributes::InsertMode::keepExisting);
        }
        agent->enrichmentAttributes = std::move(attributes);
    }

    // Copies the bytes only. The character set is lost here, so a test that cares about it asks
    // the attachment itself.
    static std::string text(const FaasInvocationAttachment& attachment,
                            correlation::ATTACHMENT_FIELD_ID field)
    {
        return std::string(attachment.text(field).text());
    }
};

// The function id is put together from the resource id, "/functions/" and the function name. The
// region is taken over with the character set number it was given, 367 here.
TEST_F(AzureAttachmentTest, TheAttachmentTakesNameIdRegionAndPlatform)
{
    giveAttributes({{"azure.resource.id", basics::string::EncodedString("/subscriptions/s/sites/app")},
                    {"azure.location", basics::string::EncodedString("westeurope", 367)}});
    correlation::SerialNo serialNo = 0;
    const correlation::HTrelline h = startInvocation(serialNo);
    const correlation::HAttachment handle =
        agent->createAndFillAzureFaasInvocationAttachment(h, serialNo, "resize");
    EXPECT_GT(handle, 0);
    const auto attachment = attachmentOf(h);
    ASSERT_NE(attachment, nullptr);
    EXPECT_EQ(text(*attachment, FaasInvocationAttachment::FUNCTION_NAME), "resize");
    EXPECT_EQ(text(*attachment, FaasInvocationAttachment::PRIMARY_STABLE_FUNCTION_ID),
              "/subscriptions/s/sites/app/functions/resize");
    EXPECT_EQ(text(*attachment, FaasInvocationAttachment::CLOUD_REGION), "westeurope");
    EXPECT_EQ(attachment->text(FaasInvocationAttachment::CLOUD_REGION).ccsid(), 367)
        << "the region keeps its character set";
    EXPECT_EQ(text(*attachment, FaasInvocationAttachment::FAAS_PLATFORM), "azure_functions");
    // With both attributes present no warning may be logged under the method's name.
    EXPECT_TRUE(log->containing("createAndFillAzureFaasInvocationAttachment").empty());
}

// The attributes are optional: a missing one costs its field and one warning, and the call still
// returns a valid handle.
TEST_F(AzureAttachmentTest, WithoutTheAttributesNameAndPlatformStillGoWithThrottledWarnings)
{
    giveAttributes({});
    correlation::SerialNo serialNo = 0;
    const correlation::HTrelline h = startInvocation(serialNo);
    EXPECT_GT(agent->createAndFillAzureFaasInvocationAttachment(h, serialNo, "resize"), 0);
    const auto attachment = attachmentOf(h);
    ASSERT_NE(attachment, nullptr);
    EXPECT_EQ(text(*attachment, FaasInvocationAttachment::FUNCTION_NAME), "resize");
    EXPECT_EQ(text(*attachment, FaasInvocationAttachment::FAAS_PLATFORM), "azure_functions");
    EXPECT_FALSE(attachment->isSet(FaasInvocationAttachment::CLOUD_REGION));
    const std::string prefix = "agent::PathAgent::createAndFillAzureFaasInvocationAttachment: ";
    EXPECT_EQ(lines(prefix + "Resource attribute azure.resource.id not found (suppressing for "
                             "the next 10m 0s)"),
              1u);
    EXPECT_EQ(lines(prefix + "Resource attribute azure.location not found (suppressing for the "
                             "next 10m 0s)"),
              1u);

    // Within the interval the next calls stay quiet, the refused ones too.
    EXPECT_GT(agent->createAndFillAzureFaasInvocationAttachment(h, serialNo, "resize"), 0);
    EXPECT_EQ(agent->createAndFillAzureFaasInvocationAttachment(h, serialNo, ""), 0);
    // Both messages come from the first call, one for each missing attribute. The refused call's
    // own warning had not appeared before, yet it is held back as well.
    EXPECT_EQ(lines("createAndFillAzureFaasInvocationAttachment"), 2u);
}

// A refused call returns 0, where a successful one returns a positive handle.
TEST_F(AzureAttachmentTest, RefusedCallsReturnZeroAndCreateNothing)
{
    struct Case {
        const char* name;
        bool validPath;
        const char* functionName;
        const char* warning;
    } cases[] = {
        {"unknown path", false, "resize", ": Invalid path handle (suppressing"},
        {"empty name", true, "", ": Function name parameter must not be empty (suppressing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log = std::make_shared<logtest::KeepingAgentLog>();
        // Replaces the agent made by SetUp, which needs no stop() because no sender was started. A
        // new agent for each case also keeps one case's warning from throttling the next one's.
        start();
        correlation::SerialNo serialNo = 0;
        const correlation::HTrelline h = startInvocation(serialNo);
        // A handle far off the one just given out, so it belongs to no path of this core.
        const correlation::HTrelline used = c.validPath ? h : h + 1000;
        EXPECT_EQ(agent->createAndFillAzureFaasInvocationAttachment(used, serialNo, c.functionName),
                  0);
        // Looks at the path that does exist, also when another handle was passed, to show that
        // nothing was attached to it by mistake.
        EXPECT_EQ(attachmentOf(h), nullptr);
        EXPECT_EQ(lines(c.warning), 1u);
    }
}

} // namespace pathagentserverlesstest
