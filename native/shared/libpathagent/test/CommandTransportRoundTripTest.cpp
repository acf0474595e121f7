// Every command from a worker process through each transport into the companion's receivers.

#include "CommandTestSupport.h"
#include "CommandTransportTestSupport.h"
#include "ForkedChildren.h"
#include "PathAgentTestSupport.h"

#include "../../libinstrumentation/test/InstrumentationTestSupport.h"

#include <agent/multiprocess/CmdAddMethod.h>
#include <agent/multiprocess/CmdAddProcessGroupTech.h>
#include <agent/multiprocess/CmdQueue.h>
#include <agent/multiprocess/CmdRegisterInstrumentedMethod.h>
#include <agent/multiprocess/CmdSendSerializedContent.h>
#include <agent/multiprocess/CmdSendSubPath.h>
#include <agent/multiprocess/CmdWorkerLifecycle.h>
#include <agent/multiprocess/CommandTransportFactory.h>
#include <agent/multiprocess/CompanionReceiverBase.h>
#include <agent/multiprocess/WorkerLifecycleManager.h>
#include <basics/container/FunctionRegistry.h>
#include <basics/serializer/Serializer.h>
#include <instrumentation/core/DeployedSensors.h>
#include <instrumentation/core/MethodRegistry.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

namespace commandroundtriptest {

using agent::multiprocess::CommandTransportFactory;
using agent::multiprocess::WorkerEventBase;
using basics::string::EncodedString;
using transporttest::Bytes;
using Queue = agent::multiprocess::RecoverableMessageQueue;

enum class Transport { Socket, Queue };

std::string roundTripTransportName(const testing::TestParamInfo<Transport>& info)
{
    return info.param == Transport::Socket ? "Socket" : "Queue";
}

/// Records the frame of every payload it is given and hands it on to the real receiver.
class TeeReceiver final : public agent::multiprocess::CompanionEventReceiverBase {
public:
    explicit TeeReceiver(std::shared_ptr<agent::multiprocess::CompanionEventReceiverBase> inner)
        : m_inner(std::move(inner))
    {
    }
    void process(agent::multiprocess::ByteView payload, util::Log* log) override
    {
        {
            std::lock_guard lock(m_mutex);
            const std::uint32_t id = getCommandId();
            Bytes frame(sizeof(id));
            std::memcpy(frame.data(), &id, sizeof(id));
            frame.insert(frame.end(), payload.first, payload.second);
            m_frames.push_back(std::move(frame));
        }
        m_inner->process(payload, log);
    }
    std::uint32_t getCommandId() const override { return m_inner->getCommandId(); }
    std::vector<Bytes> frames() const
    {
        std::lock_guard lock(m_mutex);
        return m_frames;
    }

private:
    std::shared_ptr<agent::multiprocess::CompanionEventReceiverBase> m_inner;
    mutable std::mutex m_mutex;
    std::vector<Bytes> m_frames;
};

const agent::ProcessGroupTechnology kTechnology{28, EncodedString("CPython", 1209),
                                                EncodedString("3.11.7", 367)};
constexpr std::uint64_t kMethodId = 0xABCDEF;
constexpr std::uint64_t kSensorMethodId = 0x1234;

agent::communication::SendContext subPathContext()
{
    agent::communication::SendContext context;
    context.senderId = 0x1122334455667788ULL;
    context.target = {2, 7};
    context.priority = 3;
    context.attributes.push_back({EncodedString("k", 1209), EncodedString("v", 367)});
    context.attributes.push_back({agent::communication::SendContext::EnumKey{2},
                                  agent::communication::SendContext::Bytes{1, 2, 3}});
    return context;
}

std::string serializedContent()
{
    return basics::serializer::serialize(std::string("content of the worker")).value();
}

/// One event of every command, the same in the worker and in the test's expectations. The
/// sub-path is a few KB, so that it needs two chunks of the queue.
std::vector<std::unique_ptr<WorkerEventBase>>
everyCommand(agent::communication::MessageAllocator& allocator)
{
    using namespace agent::multiprocess;
    std::vector<std::unique_ptr<WorkerEventBase>> events;
    events.push_back(
        std::make_unique<CmdWorkerLifecycle::Event>(4242, CmdWorkerLifecycle::WorkerState::START));
    events.push_back(std::make_unique<CmdAddProcessGroupTech::Event>(kTechnology));
    events.push_back(std::make_unique<CmdRegisterInstrumentedMethod::Event>(
        kSensorMethodId, std::set<std::string>{"sensorB", "sensorA"}));
    events.push_back(std::make_unique<CmdSendSerializedContent::Event>(
        agent::ContentDomain::Python,
        basics::container::FunctionRegistry::typeHashOf<std::string>(), serializedContent()));
    events.push_back(std::make_unique<CmdAddMethod::Event>(
        instrumentationtest::makeDescriptor(instrumentationtest::DescriptorFields(kMethodId)
                                                .cls("Cls", 1209)
                                                .method("meth", 367)
                                                .file("f.py")
                                                .params({EncodedString("p1", 1209)})
                                                .flags(true, false, true))));
    const Bytes message = transporttest::patternOf(6000, 9);
    void* block = allocator.alloc(message.size());
    std::memcpy(block, message.data(), message.size());
    events.push_back(std::make_unique<CmdSendSubPath::Event>(
        subPathContext(),
        agent::communication::MessageAllocator::AutoPointer(&allocator, block, message.size()), 17,
        4));
    return events;
}

class CommandRoundTrip : public testing::TestWithParam<Transport> {
protected:
    CommandRoundTrip() : m_socketName(transporttest::uniqueName("wor_comp_test_"))
    {
        if (GetParam() == Transport::Queue) {
            m_scratch = std::make_unique<transporttest::ScratchMessageQueue>();
            m_queue = m_scratch->queue;
        }
    }

    CommandTransportFactory::Settings settings(util::Log* log) const
    {
        CommandTransportFactory::Settings settings;
        settings.log = log;
        settings.communicationName = m_socketName;
        settings.messageQueue = m_queue;
        return settings;
    }
    bool useQueue() const { return GetParam() == Transport::Queue; }

    std::string m_socketName;
    std::unique_ptr<transporttest::ScratchMessageQueue> m_scratch;
    std::shared_ptr<Queue> m_queue;
};

TEST_P(CommandRoundTrip, EveryCommandArrivesByteExactAndIsApplied)
{
    using namespace agent::multiprocess;
    // The worker is forked before this test starts any thread of its own and waits for the
    // companion: a child must not inherit a lock that one of those threads held at the fork.
    int gate[2];
    ASSERT_EQ(0, ::pipe2(gate, O_CLOEXEC));
    testsupport::ChildGuard worker([&] {
        const pid_t pid = ::fork();
        if (pid != 0) {
            return pid;
        }
        ::close(gate[1]);
        char go = 0;
        if (::read(gate[0], &go, 1) != 1) {
            ::_exit(4);
        }
        transporttest::SilentLog workerLog;
        const CommandTransportFactory factory(useQueue(), settings(&workerLog));
        std::unique_ptr<IWorkerEventSender> sender = factory.buildWorkerSender();
        CmdQueue queue(CmdQueue::DebugLogger(&workerLog, util::RuntimeBooleanProperty()));
        queue.setSender(sender.get());
        agent::communication::MessageAllocator allocator(1 << 20);
        for (auto& event : everyCommand(allocator)) {
            if (!queue.push(std::move(event))) {
                ::_exit(1);
            }
        }
        // Flushed as the worker's periodic task does.
        for (int attempt = 0; attempt < 100 && queue.size() != 0; ++attempt) {
            queue.sendPending();
        }
        // The worker stays until the companion has read it, as at a worker's end.
        queue.finish(30000);
        ::_exit(queue.size() == 0 ? 0 : 3);
    }());
    ::close(gate[0]);

    logtest::RecordingLog log;
    util::RuntimeConfig config;
    const auto flag = [&](const char* name) { return config.registerBoolean(name, false); };

    // The companion's targets, as its initialisation sets them.
    auto lifecycle = std::make_shared<WorkerLifecycleManager>(
        &log, flag("debugLogCompanionWorkerLifecycleNative"));
    pathagenttest::PathAgentFixture fixture;
    auto pathAgent = fixture.makePathAgent();
    instrumentation::core::DeployedSensors sensors;
    auto contentRegistry = std::make_shared<basics::container::FunctionRegistry>();
    std::mutex contentMutex;
    std::vector<std::string> contents;
    contentRegistry->registerFunction<std::string>(static_cast<int>(agent::ContentDomain::Python),
                                                   [&](const std::string& value) {
                                                       std::lock_guard lock(contentMutex);
                                                       contents.push_back(value);
                                                   });
    instrumentation::core::MethodRegistry methods;
    pathagenttest::RecordingDispatcher dispatcher(1 << 20);

    auto contentReceiver = std::make_shared<CmdSendSerializedContent::EventReceiver>(
        &log, flag("debugLogCompanionWorkerGenericContentNative"));
    contentReceiver->setRegistry(contentRegistry);
    const std::vector<std::shared_ptr<TeeReceiver>> tees = {
        std::make_shared<TeeReceiver>(
            std::make_shared<CmdWorkerLifecycle::EventReceiver>(lifecycle)),
        std::make_shared<TeeReceiver>(
            std::make_shared<CmdAddProcessGroupTech::EventReceiver>(pathAgent.get())),
        std::make_shared<TeeReceiver>(
            std::make_shared<CmdRegisterInstrumentedMethod::EventReceiver>(&sensors)),
        std::make_shared<TeeReceiver>(contentReceiver),
        std::make_shared<TeeReceiver>(std::make_shared<CmdAddMethod::EventReceiver>(&methods)),
        std::make_shared<TeeReceiver>(
            std::make_shared<CmdSendSubPath::EventReceiver>(&log, &dispatcher, nullptr)),
    };
    transporttest::HandlerDouble handler;
    CommandTransportFactory::Settings companionSettings = settings(&log);
    companionSettings.handler = &handler;
    const CommandTransportFactory companionFactory(useQueue(), std::move(companionSettings));
    std::unique_ptr<CompanionReceiverBase> companion = companionFactory.buildCompanionReceiver();
    for (const auto& tee : tees) {
        companion->registerReceiver(tee);
    }
    companion->start();

    // The worker: its own transport end and command queue, every command pushed.
    ASSERT_EQ(1, ::write(gate[1], "g", 1));
    ::close(gate[1]);
    EXPECT_EQ(0, worker.exitCode());

    // Byte for byte what the events write.
    agent::communication::MessageAllocator expectedAllocator(1 << 20);
    std::vector<std::unique_ptr<WorkerEventBase>> expected = everyCommand(expectedAllocator);
    ASSERT_EQ(tees.size(), expected.size());
    ASSERT_TRUE(transporttest::eventually([&] { return dispatcher.messages().size() == 1; }));
    companion->stop();
    for (std::size_t i = 0; i < tees.size(); ++i) {
        commandtest::RecordingEventSender frameSender;
        ASSERT_TRUE(expected[i]->send(&frameSender, nullptr));
        EXPECT_EQ(frameSender.frames, tees[i]->frames()) << "command " << tees[i]->getCommandId();
    }

    // And applied as the receivers apply them.
    EXPECT_THAT(lifecycle->getWorkers(), testing::ElementsAre(4242));
    EXPECT_THAT(pathAgent->getProcessGroupTechnologies(), testing::ElementsAre(kTechnology));
    EXPECT_TRUE(sensors.isRegistered(kSensorMethodId));
    EXPECT_THAT(contents, testing::ElementsAre("content of the worker"));
    const auto method = methods.getMethod(kMethodId);
    ASSERT_NE(nullptr, method);
    EXPECT_EQ(EncodedString("meth", 367), method->getMethodName());
    const auto sent = dispatcher.messages();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(36, sent[0].type);
    EXPECT_EQ(transporttest::patternOf(6000, 9), Bytes(sent[0].bytes.begin(), sent[0].bytes.end()));
    EXPECT_EQ((agent::communication::Target{2, 7}), sent[0].sendContext.target);
    EXPECT_EQ(0x1122334455667788ULL, sent[0].sendContext.senderId);
    EXPECT_EQ(2u, sent[0].sendContext.attributes.size());
}

INSTANTIATE_TEST_SUITE_P(Transports, CommandRoundTrip,
                         testing::Values(Transport::Socket, Transport::Queue),
                         roundTripTransportName);

} // namespace commandroundtriptest
