#include <agent/Agent.h>
#include <agent/Configuration.h>
#include <agent/communication/AgentId64.h>
#include <agent/module/AWSLambdaModule.h>
#include <basics/random/VmGenerationCounter.h>
#include <util/RuntimeConfig.h>

#include <AgentLogTestSupport.h>
#include <AgentTestSupport.h>
#include <LogTestSupport.h>
#include <monitoringserver/LambdaExtensionsStandIn.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace lambdamoduletest {

using agent::module::AWSLambdaModule;
using agent::module::FlushDeadline;
using agent::module::SensorNotification;
using agent::module::WorkerThreadState;
using logtest::RecordingLog;
using testserver::lambda::LambdaExtensionsStandIn;
using util::Log;
namespace lambda = testserver::lambda;

/// The flush deadlines the module asked for, in order.
class FlushRecorder {
public:
    AWSLambdaModule::FlushFunction function()
    {
        return [this](FlushDeadline deadline) {
            std::lock_guard lock(m_mutex);
            m_deadlines.push_back(deadline);
            m_changed.notify_all();
        };
    }
    bool waitFor(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(10),
                                  [&] { return m_deadlines.size() >= count; });
    }
    std::vector<FlushDeadline> deadlines() const
    {
        std::lock_guard lock(m_mutex);
        return m_deadlines;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<FlushDeadline> m_deadlines;
};

/// A module over a Lambda configuration (runtime API given), a recording log, a test-owned
/// VM generation counter and a deferred agent id.
struct Rig {
    explicit Rig(const std::string& runtimeApi)
    {
        configuration->baseValues.serverless.kind =
            agent::configuration::ServerlessKind::AWS_LAMBDA;
        configuration->baseValues.serverless.awsLambda.runtimeApi = runtimeApi;
        configuration->httpConnectTimeoutMs = 2'000'000;
        configuration->httpTimeoutMs = 5'000'000;
        module = std::make_unique<AWSLambdaModule>(
            &log, configuration.get(), runtime, agentId,
            basics::random::VmGenerationCounter(&generation));
    }

    std::size_t warnings(const std::string& part) const
    {
        std::size_t count = 0;
        for (const auto& line : log.lines()) {
            count += line.level == Log::LEVEL_WARNING && line.text.find(part) != std::string::npos;
        }
        return count;
    }

    RecordingLog log{Log::LEVEL_FINEST};
    std::shared_ptr<agent::Configuration> configuration =
        agenttestsupport::makeBareConfiguration(std::make_shared<logtest::KeepingAgentLog>());
    util::RuntimeConfig runtime;
    volatile std::int32_t generation = 1;
    agent::communication::AgentId64 agentId{true, basics::random::VmGenerationCounter(nullptr)};
    std::unique_ptr<AWSLambdaModule> module;
};

FlushDeadline systemNow()
{
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now());
}

TEST(AWSLambdaModuleTest, SyncModeFlushesBeforeAskingForTheNextEvent)
{
    LambdaExtensionsStandIn standIn;
    Rig rig(standIn.runtimeApi());
    FlushRecorder flushes;
    rig.module->setFlushFunction(flushes.function());
    rig.module->init(nullptr);
    ASSERT_EQ(rig.module->getWorkerState(), WorkerThreadState::Running);
    EXPECT_EQ(rig.module->getAccountId(), lambda::DEFAULT_ACCOUNT_ID);

    // The first request goes out at once, without a flush; the sensor is ready before its event.
    ASSERT_TRUE(standIn.waitForHeld(1, std::chrono::seconds(10)));
    EXPECT_TRUE(rig.module->notifySensorReady());
    standIn.releaseEvent(lambda::invokeEvent("1700000000500"));

    // During the invocation nothing is flushed and no further event is asked for.
    rig.module->onInvocationEnter();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(standIn.requestsTo(lambda::NEXT_EVENT_PATH).size(), 1u);
    EXPECT_TRUE(flushes.deadlines().empty());
    rig.module->onInvocationExit();
    ASSERT_TRUE(flushes.waitFor(1));
    EXPECT_EQ(flushes.deadlines()[0].time_since_epoch(),
              std::chrono::milliseconds(1700000000500 - 100));
    // The register request and two next-event requests.
    ASSERT_TRUE(standIn.platform().server().waitForRequests(3, std::chrono::seconds(10)));

    // An event without a deadline: the flush gets three seconds from now.
    standIn.releaseEvent(testserver::platform::PlatformStandIn::json("{}"));
    rig.module->onInvocationEnter();
    const FlushDeadline before = systemNow();
    rig.module->onInvocationExit();
    ASSERT_TRUE(flushes.waitFor(2));
    const FlushDeadline after = systemNow();
    EXPECT_GE(flushes.deadlines()[1], before + std::chrono::seconds(3));
    EXPECT_LE(flushes.deadlines()[1], after + std::chrono::seconds(3));

    // Shutdown ends the waiting request and joins the worker.
    ASSERT_TRUE(standIn.platform().server().waitForRequests(4, std::chrono::seconds(10)));
    rig.module->shutdown(nullptr);
    EXPECT_EQ(rig.module->getWorkerState(), WorkerThreadState::Exited);
    EXPECT_EQ(rig.warnings("unexpected sensor notification"), 0u);
    EXPECT_EQ(standIn.requestsTo(lambda::REGISTER_PATH).size(), 1u);
}

TEST(AWSLambdaModuleTest, WithoutTheSensorTheWorkerAsksAgainAtOnceAndNeverFlushes)
{
    LambdaExtensionsStandIn standIn;
    Rig rig(standIn.runtimeApi());
    FlushRecorder flushes;
    rig.module->setFlushFunction(flushes.function());
    rig.module->init(nullptr);
    rig.module->init(nullptr); // a second init starts nothing
    standIn.releaseEvent(lambda::invokeEvent("1700000000500"));
    standIn.releaseEvent(lambda::invokeEvent("1700000000600"));
    // The register request and three next-event requests, the last one held.
    ASSERT_TRUE(standIn.platform().server().waitForRequests(4, std::chrono::seconds(10)));

    // Too late for synchronous mode, but the notifications are expected from now on.
    EXPECT_FALSE(rig.module->notifySensorReady());
    EXPECT_EQ(rig.warnings("agent::module::AWSLambdaModule::notifySensorReady: Can't switch to "
                           "sync mode, first event has already been received"),
              1u);
    rig.module->onInvocationEnter();
    rig.module->onInvocationExit();
    EXPECT_EQ(rig.warnings("unexpected sensor notification"), 0u);
    rig.module->shutdown(nullptr);
    EXPECT_TRUE(flushes.deadlines().empty());
    EXPECT_EQ(standIn.requestsTo(lambda::REGISTER_PATH).size(), 1u);
}

TEST(AWSLambdaModuleTest, UnexpectedNotificationsWarnWithWhatWasExpected)
{
    Rig rig("");
    rig.module->onInvocationEnter(); // Ready was expected
    rig.module->onInvocationEnter(); // Exit was expected
    EXPECT_FALSE(rig.module->notifySensorReady());
    rig.module->onInvocationExit();
    rig.module->onInvocationExit(); // Enter was expected
    const std::string text = ": unexpected sensor notification (expected '";
    const auto lines = rig.log.lines();
    std::vector<std::string> warnings;
    for (const auto& line : lines) {
        if (line.level == Log::LEVEL_WARNING) {
            warnings.push_back(line.text);
        }
    }
    EXPECT_EQ(warnings,
              (std::vector<std::string>{
                  "agent::module::AWSLambdaModule::onInvocationEnter" + text + "Ready')",
                  "agent::module::AWSLambdaModule::onInvocationEnter" + text + "Exit')",
                  "agent::module::AWSLambdaModule::notifySensorReady" + text + "Exit')",
                  "agent::module::AWSLambdaModule::onInvocationExit" + text + "Enter')"}));
}

TEST(AWSLambdaModuleTest, AFailedRegistrationLeavesTheModulePassive)
{
    Rig rig(""); // no runtime API address
    FlushRecorder flushes;
    rig.module->setFlushFunction(flushes.function());
    rig.module->init(nullptr);
    EXPECT_EQ(rig.module->getWorkerState(), WorkerThreadState::Failed);
    EXPECT_EQ(rig.warnings("agent::module::AWSLambdaModule::workerRun0: Unexpected exception in "
                           "worker thread: aws lambda runtime api not available"),
              1u);
    EXPECT_EQ(rig.warnings("agent::module::AWSLambdaModule::init: Failed to start worker "
                           "thread, state = Failed"),
              1u);
    EXPECT_EQ(rig.module->getAccountId(), "");
    EXPECT_TRUE(rig.module->notifySensorReady());
    rig.module->onInvocationEnter();
    rig.module->onInvocationExit();
    rig.module->shutdown(nullptr);
    rig.module->shutdown(nullptr);
    EXPECT_TRUE(flushes.deadlines().empty());
}

TEST(AWSLambdaModuleTest, ARestoredSnapshotReseedsAndDrawsTheDeferredIdOnce)
{
    Rig rig("");
    rig.module->onInvocationEnter();
    EXPECT_FALSE(rig.agentId.isValid()) << "no generation change yet";

    rig.generation = 2;
    rig.module->onInvocationExit();
    EXPECT_FALSE(rig.agentId.isValid()) << "only the enter notification and the worker look";
    rig.module->onInvocationEnter();
    ASSERT_TRUE(rig.agentId.isValid());
    const std::uint64_t id = rig.agentId.get();
    EXPECT_EQ(rig.warnings("sysgenId changed"), 0u);

    rig.generation = 3;
    rig.module->onInvocationExit();
    rig.module->onInvocationEnter();
    EXPECT_EQ(rig.agentId.get(), id) << "the id stays";
    EXPECT_EQ(rig.warnings("agent::module::AWSLambdaModule::doSnapStartLazyInit: sysgenId "
                           "changed 2 times (we only expect 1 change). agent ID will remain the "
                           "same, which may cause collisions"),
              1u);
}

TEST(AWSLambdaModuleTest, AThrowingFlushIsLoggedAndSwallowed)
{
    Rig rig("");
    rig.module->setFlushFunction([](FlushDeadline) { throw std::runtime_error("boom"); });
    EXPECT_NO_THROW(rig.module->callFlush(systemNow()));
    EXPECT_EQ(rig.warnings("agent::module::AWSLambdaModule::callFlush: caught exception: boom"),
              1u);
    rig.module->setFlushFunction({});
    EXPECT_NO_THROW(rig.module->callFlush(systemNow()));
}

TEST(AWSLambdaModuleTest, EnumerationTexts)
{
    EXPECT_STREQ(agent::module::toString(WorkerThreadState::Exited), "Exited");
    EXPECT_STREQ(agent::module::toString(static_cast<WorkerThreadState>(5)), "<invalid-value>");
    EXPECT_STREQ(agent::module::toString(SensorNotification::Exit), "Exit");
    EXPECT_STREQ(agent::module::toString(static_cast<SensorNotification>(3)), "<invalid-value>");
}

TEST(AWSLambdaModuleTest, TheAgentCreatesTheModuleOnlyInAwsLambda)
{
    LambdaExtensionsStandIn standIn;
    struct Case {
        agent::configuration::ServerlessKind kind;
        bool switchedOff;
        bool expected;
    };
    for (const Case& c : {Case{agent::configuration::ServerlessKind::AWS_LAMBDA, false, true},
                          Case{agent::configuration::ServerlessKind::AWS_LAMBDA, true, false},
                          Case{agent::configuration::ServerlessKind::AZURE_FUNCTIONS, false, false},
                          Case{agent::configuration::ServerlessKind::NONE, false, false}}) {
        SCOPED_TRACE(static_cast<int>(c.kind) * 10 + c.switchedOff);
        auto log = std::make_shared<logtest::KeepingAgentLog>();
        std::shared_ptr<agent::Configuration> configuration =
            agenttestsupport::makeBareConfiguration(log);
        configuration->baseValues.serverless.kind = c.kind;
        configuration->baseValues.serverless.awsLambda.runtimeApi = standIn.runtimeApi();
        if (c.switchedOff) {
            configuration->getRuntimeConfig()->setBoolean("optionEnableAwsLambdaModule", false, 9,
                                                          false);
        }
        std::unique_ptr<agent::Agent> agent = agenttestsupport::makeAgentOver(log, configuration);
        ASSERT_EQ(agent->getAwsLambdaModule() != nullptr, c.expected);
        if (c.expected) {
            EXPECT_EQ(agent->getFaasAccountId(), "") << "not registered yet";
            agent->getAwsLambdaModule()->init(nullptr);
            EXPECT_EQ(agent->getFaasAccountId(), lambda::DEFAULT_ACCOUNT_ID);
        } else {
            EXPECT_EQ(agent->getFaasAccountId(), "");
        }
    }
}

} // namespace lambdamoduletest
