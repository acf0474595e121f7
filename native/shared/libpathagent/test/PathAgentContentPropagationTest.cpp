// agent::PathAgent::propagateContent on both of its roads: to this process's content handlers
// when there is no multi-process handler, and as a serialized item through the worker's
// command queue to the companion's handlers when there is one; and a fork while another
// thread propagates.

#include <agent/PropagateContent.h>
#include <agent/multiprocess/CmdQueue.h>
#include <agent/multiprocess/CmdSendSerializedContent.h>
#include <agent/multiprocess/IMultiProcessHandler.h>
#include <basics/container/FunctionRegistry.h>
#include <util/RuntimeConfig.h>

#include "CommandTestSupport.h"
#include "PathAgentTestSupport.h"
#include "WaitUntil.h"

#include <ForkedChildren.h>
#include <LogTestSupport.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace contentpropagationtest {

using agent::ContentDomain;
using Registry = basics::container::FunctionRegistry;
using SendingHandler = commandtest::ContentSendingHandler;
using Receiver = agent::multiprocess::CmdSendSerializedContent::EventReceiver;

constexpr int PYTHON = static_cast<int>(ContentDomain::Python);

struct Reading {
    std::int32_t value = 0;

    template <typename Archive>
    void serialize(Archive& archive, unsigned int /*version*/)
    {
        archive& value;
    }
};

/// Content whose archive form cannot be written.
struct Unwritable {
    template <typename Archive>
    void serialize(Archive& /*archive*/, unsigned int /*version*/)
    {
        throw std::runtime_error("no archive form");
    }
};

/// A handler without content support.
class PlainHandler final : public agent::multiprocess::IMultiProcessHandler {
public:
    void shutdown() override {}
    void atfork_prepare() override {}
    void atfork_parent() override {}
    void atfork_child() override {}
};

class ContentPropagationTest : public ::testing::Test, protected pathagenttest::PathAgentFixture {
protected:
    void SetUp() override { agent = makePathAgent(); }

    /// Registers a handler of Reading under the domain that records what it saw.
    void record(int domain, std::string name)
    {
        ASSERT_TRUE(registry()
                        .registerFunction<Reading>(domain,
                                                   [this, name](const Reading& reading) {
                                                       calls.push_back(
                                                           {name, &reading, reading.value,
                                                            std::this_thread::get_id()});
                                                   })
                        .isSuccess());
    }

    Registry& registry() { return *agent->getContentHandlerRegistry(); }

    /// Gives the agent a handler whose command sender feeds a queue that keeps the frames.
    SendingHandler& connectQueue()
    {
        auto handler = std::make_unique<SendingHandler>(agent->getRuntimeConfig());
        SendingHandler& sending = *handler;
        queue.setSender(&frames);
        sending.sender.setCmdQueue(&queue);
        agent->setMultiProcessHandler(std::move(handler));
        return sending;
    }

    struct Call {
        std::string handler;
        const Reading* address;
        std::int32_t value;
        std::thread::id thread;
    };

    std::unique_ptr<pathagenttest::TestPathAgent> agent;
    std::vector<Call> calls;
    util::RuntimeConfig config;
    agent::multiprocess::CmdQueue queue{agent::multiprocess::CmdQueue::DebugLogger(
        nullptr, config.registerBoolean("debugLogCompanionWorkerNative", false))};
    commandtest::RecordingEventSender frames;
};

TEST_F(ContentPropagationTest, WithoutAMultiProcessHandlerTheHandlersGetTheValueItselfInOrder)
{
    record(PYTHON, "first");
    record(static_cast<int>(ContentDomain::Ruby), "other domain");
    record(PYTHON, "second");

    const Reading reading{7};
    EXPECT_TRUE(agent->propagateContent(ContentDomain::Python, reading).isSuccess());
    ASSERT_EQ(calls.size(), 2U);
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].handler, i == 0 ? "first" : "second");
        EXPECT_EQ(calls[i].address, &reading) << "handed over, not copied";
        EXPECT_EQ(calls[i].value, 7);
        EXPECT_EQ(calls[i].thread, std::this_thread::get_id());
    }
}

TEST_F(ContentPropagationTest, TheRegistrysErrorsComeBackAndAThrowingHandlerStopsTheRest)
{
    const Reading reading{1};
    const int line = __LINE__ + 1;
    util::Result result = agent->propagateContent(ContentDomain::Python, reading);
    EXPECT_EQ(result.message(),
              "FunctionRegistry: No type function registered with ID 1! (called at "
              "PathAgentContentPropagationTest.cpp:" +
                  std::to_string(line) + ")");

    record(PYTHON, "first");
    result = agent->propagateContent(ContentDomain::Python, std::string("text"));
    EXPECT_THAT(result.message(), testing::HasSubstr("No type function type was registered for "
                                                     "call type 'std::__cxx11::basic_string"));

    ASSERT_TRUE(registry()
                    .registerFunction<Reading>(
                        PYTHON, [](const Reading&) { throw std::runtime_error("handler broke"); })
                    .isSuccess());
    record(PYTHON, "after the throwing one");
    result = agent->propagateContent(ContentDomain::Python, reading);
    EXPECT_THAT(result.message(),
                testing::MatchesRegex("FunctionRegistry: Exception occurred in type function "
                                      "'contentpropagationtest::Reading' \\(called at "
                                      "PathAgentContentPropagationTest.cpp:[0-9]+\\): handler "
                                      "broke"));
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_EQ(calls[0].handler, "first");
}

TEST_F(ContentPropagationTest, WithAHandlerTheItemTravelsThroughTheQueueToTheCompanionsHandlers)
{
    record(PYTHON, "local");
    connectQueue();
    const Reading reading{4711};
    EXPECT_TRUE(agent->propagateContent(ContentDomain::Python, reading).isSuccess());
    EXPECT_TRUE(calls.empty()) << "a process with a handler does not report itself";
    queue.sendPending();
    ASSERT_EQ(frames.frames.size(), 1U);

    // The frame: command 5, the domain, the type hash, the item as basics::serializer makes it.
    const std::string item = basics::serializer::serialize(reading).value();
    EXPECT_EQ(frames.frames[0], commandtest::FrameBuilder()
                                    .u32(5)
                                    .i32(PYTHON)
                                    .u64(typeid(Reading).hash_code())
                                    .text(item)
                                    .bytes());

    // The companion decodes it for its own handler of the type.
    auto companionRegistry = std::make_shared<Registry>();
    std::vector<std::int32_t> received;
    ASSERT_TRUE(companionRegistry
                    ->registerFunction<Reading>(
                        PYTHON, [&received](const Reading& r) { received.push_back(r.value); })
                    .isSuccess());
    logtest::RecordingLog companionLog;
    auto receiver = std::make_shared<Receiver>(
        &companionLog,
        config.registerBoolean("debugLogCompanionWorkerGenericContentNative", false));
    receiver->setRegistry(companionRegistry);
    commandtest::DirectCompanionReceiver companion(&companionLog, nullptr);
    companion.registerReceiver(receiver);
    ASSERT_TRUE(companion.deliver(frames.frames[0]));
    EXPECT_THAT(received, testing::ElementsAre(4711));
}

TEST_F(ContentPropagationTest, ItemsThatCannotTravelAreDroppedOrReportedButNeverHandledHere)
{
    record(PYTHON, "local");
    // Without a command queue the item is dropped, and that is no error.
    SendingHandler& handler = connectQueue();
    handler.sender.setCmdQueue(nullptr);
    EXPECT_TRUE(agent->propagateContent(ContentDomain::Python, Reading{1}).isSuccess());
    queue.sendPending();
    EXPECT_TRUE(frames.frames.empty());

    // A refused push and an archive that cannot be written come back as errors.
    handler.sender.setCmdQueue(&queue);
    queue.setSender(nullptr);
    EXPECT_EQ(agent->propagateContent(ContentDomain::Python, Reading{2}).message(),
              "agent::multiprocess::CmdSendSerializedContent::CommandSender::send: Failed to put "
              "event to command queue!");
    queue.setSender(&frames);
    EXPECT_THAT(agent->propagateContent(ContentDomain::Python, Unwritable{}).message(),
                testing::HasSubstr("Failed to serialize type 'contentpropagationtest::Unwritable' "
                                   "to stream: no archive form"));

    // A handler that cannot send content says so.
    agent->setMultiProcessHandler(std::make_unique<PlainHandler>());
    EXPECT_EQ(agent->propagateContent(ContentDomain::Python, Reading{3}).message(),
              "agent::multiprocess::IMultiProcessHandler::sendSerializedContent: This "
              "multi-process handler cannot send content");
    queue.sendPending();
    EXPECT_TRUE(frames.frames.empty());
    EXPECT_TRUE(calls.empty());
}

TEST_F(ContentPropagationTest, WhileTheProcessForksHandOversAreRefusedOnBothRoads)
{
    record(PYTHON, "local");
    const std::string refused =
        "agent::PathAgent::propagateContent: Content dropped: the process is forking";
    agent->closeContentPropagationForFork();
    EXPECT_EQ(agent->propagateContent(ContentDomain::Python, Reading{1}).message(), refused);
    connectQueue();
    EXPECT_EQ(agent->propagateContent(ContentDomain::Python, Reading{2}).message(), refused);
    queue.sendPending();
    EXPECT_TRUE(frames.frames.empty());
    EXPECT_TRUE(calls.empty());

    agent->reopenContentPropagationInParent();
    EXPECT_TRUE(agent->propagateContent(ContentDomain::Python, Reading{3}).isSuccess());
    queue.sendPending();
    EXPECT_EQ(frames.frames.size(), 1U);
}

// A hand-over in flight on another thread holds a lock of the receiving end (a handler's, the
// command queue's) most of the time. A fork must wait for it: the child, which has only the
// forking thread, would otherwise find that lock held for ever.
TEST(ContentPropagationForkTest, AChildNeverInheritsALockAHandOverHeld)
{
    for (const bool serialized : {false, true}) {
        SCOPED_TRACE(serialized ? "serialized" : "local");
        pathagenttest::PathAgentFixture fixture;
        pathagenttest::PathAgentOptions options;
        options.installForkHandlers = true;
        const auto agent = fixture.makePathAgent(options);

        std::mutex receivingEnd;
        const auto slowly = [&receivingEnd] {
            const std::lock_guard lock(receivingEnd);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        };
        if (serialized) {
            auto handler = std::make_unique<SendingHandler>(agent->getRuntimeConfig());
            handler->beforeSend = slowly;
            agent->setMultiProcessHandler(std::move(handler));
        } else {
            ASSERT_TRUE(
                agent->getContentHandlerRegistry()
                    ->registerFunction<Reading>(PYTHON, [&slowly](const Reading&) { slowly(); })
                    .isSuccess());
        }

        std::atomic<bool> stop{false};
        std::atomic<int> handedOver{0};
        std::thread producer([&] {
            while (!stop.load()) {
                if (agent->propagateContent(ContentDomain::Python, Reading{1}).isError()) {
                    // Refused during a fork: an interpreter thread would not retry at once
                    // either, and allocating in a loop here would test the allocator's own
                    // fork safety (which the sanitizer's lacks), not the hand-over's.
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                ++handedOver;
            }
        });
        EXPECT_TRUE(testsupport::waitUntil([&] { return handedOver.load() != 0; },
                                           "the producer's first hand-over"));
        int stuck = 0;
        for (int i = 0; i < 20; ++i) {
            const pid_t child = ::fork();
            if (child == 0) {
                ::alarm(5); // a lock left held ends the child by the signal
                (void)agent->propagateContent(ContentDomain::Python, Reading{2});
                ::_exit(0);
            }
            stuck += testsupport::exitCodeOf(child, std::chrono::seconds(20)) == 0 ? 0 : 1;
        }
        stop = true;
        producer.join();
        EXPECT_EQ(stuck, 0);
        // The parent propagates as before.
        EXPECT_TRUE(agent->propagateContent(ContentDomain::Python, Reading{3}).isSuccess());
    }
}

} // namespace contentpropagationtest
