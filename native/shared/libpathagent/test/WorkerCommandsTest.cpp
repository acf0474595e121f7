// Every command written by its event and applied by its receiver, in one process: the bytes
// of each frame against the layout the companion reads, and what a receiver does with whole,
// short and malformed payloads.

#include "CommandTestSupport.h"
#include "PathAgentTestSupport.h"

#include "../../libinstrumentation/test/InstrumentationTestSupport.h"

#include <agent/multiprocess/CmdAddMethod.h>
#include <agent/multiprocess/CmdAddProcessGroupTech.h>
#include <agent/multiprocess/CmdQueue.h>
#include <agent/multiprocess/CmdRegisterInstrumentedMethod.h>
#include <agent/multiprocess/CmdSendSerializedContent.h>
#include <agent/multiprocess/CmdSendSubPath.h>
#include <agent/multiprocess/CmdWorkerLifecycle.h>
#include <agent/multiprocess/CompanionMethodDescriptor.h>
#include <agent/multiprocess/MessageQueueChunkedEventProcessor.h>
#include <agent/multiprocess/PrimitiveSerializer.h>
#include <agent/multiprocess/WorkerLifecycleManager.h>
#include <basics/container/FunctionRegistry.h>
#include <basics/serializer/Serializer.h>
#include <basics/serializer/detail/SerializeImpl.h>
#include <correlation/SamplingRefresher.h>
#include <instrumentation/core/IDeployedSensors.h>
#include <instrumentation/core/MethodRegistry.h>
#include <osmetrics/ProcessMeasurementEnvelope.h>
#include <util/AssertionErrorException.h>
#include <util/RuntimeConfig.h>

#include <AllocationTestSupport.h>
#include <LogTestSupport.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace workercommandstest {

using agent::multiprocess::ByteView;
using agent::multiprocess::PrimitiveSerializer;
using basics::string::EncodedString;
using commandtest::Bytes;
using commandtest::DirectCompanionReceiver;
using commandtest::FrameBuilder;
using commandtest::RecordingEventSender;

// The tests compare these texts whole, so the name at the end proves which reader stopped. All
// fixed-width reads share this one: a missing text count, CCSID or lifecycle state fails with it
// too.
const std::string TO_INT = "Assertion \"srcBuffer.first + sizeof(T) <= srcBuffer.second\" failed. "
                           "PrimitiveSerializer::toInt";
// A list count is refused for either of two reasons: it is above the cap, or the bytes left could
// not hold that many elements even at their smallest size.
const std::string TO_COUNT =
    "Assertion \"count <= MAX_COMMAND_LIST_ELEMENTS && count * minElementBytes <= "
    "srcBuffer.second - srcBuffer.first\" failed. PrimitiveSerializer::toCount";
// Several text readers make the same check, so only the reader's name tells their failures apart.
std::string bytesFit(const char* reader)
{
    return std::string("Assertion \"srcBuffer.first + sl <= srcBuffer.second\" failed. ") + reader;
}

/// The assertion text a call fails with, or "no failure".
std::string failureOf(const std::function<void()>& call)
{
    // Only the assertion type is caught. Another exception passes through and fails the calling
    // test, instead of being compared as a text.
    try {
        call();
    } catch (const util::AssertionErrorException& e) {
        return util::getExceptionMessage(e);
    }
    return "no failure";
}

/// Every cut of the frame after its command id fails with an assertion of the readers.
void expectEveryCutFails(DirectCompanionReceiver& companion, const Bytes& frame)
{
    // Starts at 4 because the command id takes four bytes: the first cut is an id without payload,
    // the last lacks one byte. For the 9-byte lifecycle frame that would be lengths 4 to 8. The
    // helper suits only frames whose last byte is needed by a reader.
    for (std::size_t length = 4; length < frame.size(); ++length) {
        // A vector of just the cut's size, so that a read past the end does not quietly find the
        // rest of the full frame.
        const Bytes cut(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(length));
        EXPECT_THROW(companion.deliver(cut), util::AssertionErrorException) << "length " << length;
    }
}

// ---------------------------------------------------------------------------------------------
// The payload reader.

TEST(PrimitiveSerializer, ReadsWhatTheWritersAppendAndIgnoresTheRest)
{
    using namespace agent::multiprocess::wire;
    Buffer buffer;
    appendInt(buffer, std::int64_t{-5});
    appendInt(buffer, true);
    buffer.push_back(2); // another process's idea of true
    // The explicit length of 5 keeps the zero byte and what follows it; a plain literal would end
    // after "te". The reader has to go by the count in the same way.
    appendBytes(buffer, std::string("te\0xt", 5));
    appendEncodedString(buffer, EncodedString("enc", 367));
    appendBytes(buffer, "view");
    buffer.push_back(0xEE); // left over

    ByteView view(buffer.data(), buffer.data() + buffer.size());
    // The bytes carry no type marks, so the reads have to repeat the order of the writes. Each
    // read moves view.first behind what it took.
    EXPECT_EQ(PrimitiveSerializer::toInt<std::int64_t>(view), -5);
    EXPECT_TRUE(PrimitiveSerializer::toInt<bool>(view));
    EXPECT_TRUE(PrimitiveSerializer::toInt<bool>(view));
    EXPECT_EQ(PrimitiveSerializer::toString(view), std::string("te\0xt", 5));
    EncodedString encoded = PrimitiveSerializer::toEncodedString(view);
    EXPECT_EQ(encoded, EncodedString("enc", 367));
    EXPECT_FALSE(encoded.flag());
    const std::string_view text = PrimitiveSerializer::toStringView(view);
    EXPECT_EQ(text, "view");
    // A view into the payload, not a copy.
    EXPECT_GE(reinterpret_cast<const unsigned char*>(text.data()), buffer.data());
    // Only the 0xEE is left. Extra bytes behind the known fields are no error for the readers;
    // they simply stay in the view.
    EXPECT_EQ(view.second - view.first, 1);
}

// A failed read has to leave the view where it was, the count included. With a count of 5 in front
// of "abc", the count itself can be read and the text cannot, yet view.first still points at the
// count afterwards.
TEST(PrimitiveSerializer, AShortReadFailsWithItsReadersTextAndConsumesNothing)
{
    struct Case {
        const char* name;
        Bytes bytes;
        std::function<void(ByteView&)> read;
        std::string failure;
    };
    // The cases cover both steps of a text read: the count may be cut, which is toInt's failure,
    // or whole but larger than the bytes behind it, which is the text reader's own. An encoded
    // text has a third step, the CCSID, and one byte is not enough for it.
    const std::vector<Case> cases = {
        {"int of 3 bytes",
         {1, 2, 3},
         [](ByteView& v) { PrimitiveSerializer::toInt<std::uint32_t>(v); },
         TO_INT},
        {"text shorter than its count", FrameBuilder().u32(5).raw("abc").bytes(),
         [](ByteView& v) { PrimitiveSerializer::toString(v); },
         bytesFit("PrimitiveSerializer::toString")},
        {"text without a whole count",
         {2, 0},
         [](ByteView& v) { PrimitiveSerializer::toString(v); },
         TO_INT},
        {"view with the largest count", FrameBuilder().u32(0xFFFFFFFF).raw("ab").bytes(),
         [](ByteView& v) { PrimitiveSerializer::toStringView(v); },
         bytesFit("PrimitiveSerializer::toStringView")},
        {"encoded text shorter than its count", FrameBuilder().u32(4).raw("ab").bytes(),
         [](ByteView& v) { PrimitiveSerializer::toEncodedString(v); },
         bytesFit("PrimitiveSerializer::toEncodedString")},
        {"encoded text without its CCSID", FrameBuilder().text("ab").byte(1).bytes(),
         [](ByteView& v) { PrimitiveSerializer::toEncodedString(v); }, TO_INT},
    };
    for (const Case& c : cases) {
        ByteView view(c.bytes.data(), c.bytes.data() + c.bytes.size());
        EXPECT_EQ(failureOf([&] { c.read(view); }), c.failure) << c.name;
        // Compared with the start of the case's bytes, so a reader that had moved past the count
        // before it failed would be caught here.
        EXPECT_EQ(view.first, c.bytes.data()) << c.name;
    }
}

// ---------------------------------------------------------------------------------------------
// Command 12: worker lifecycle.

class CommandsTest : public ::testing::Test {
protected:
    // The returned property stays tied to m_config: a later setBooleanDefaultPriority reaches
    // objects that already hold it, which the throttle test relies on. Each call also sets the
    // value again, so asking twice for one name with different values changes it for both holders.
    util::RuntimeBooleanProperty property(const char* name, bool value = false)
    {
        const auto& p = m_config.registerBoolean(name, false);
        m_config.setBooleanDefaultPriority(name, value);
        return p;
    }

    // For events that write one frame. If nothing was sent, the expectation fails and an empty
    // frame comes back, so the caller's comparison fails too instead of reading a missing element.
    Bytes frameOf(agent::multiprocess::WorkerEventBase& event, util::Log* log = nullptr)
    {
        RecordingEventSender sender;
        EXPECT_TRUE(event.send(&sender, log));
        EXPECT_EQ(sender.frames.size(), 1U);
        return sender.frames.empty() ? Bytes{} : sender.frames.front();
    }

    // Declared before m_companion, which takes its address in its initialiser and must not outlive
    // it.
    logtest::RecordingLog m_log;
    util::RuntimeConfig m_config;
    DirectCompanionReceiver m_companion{&m_log, nullptr};
};

TEST_F(CommandsTest, WorkerLifecycleReachesTheManagerByState)
{
    using agent::multiprocess::CmdWorkerLifecycle;
    using State = CmdWorkerLifecycle::WorkerState;
    CmdWorkerLifecycle::Event start(4242, State::START);
    // Nine bytes: the command id, the pid and one byte for the state, where START is 0.
    EXPECT_EQ(frameOf(start), FrameBuilder().u32(12).i32(4242).byte(0).bytes());

    auto manager = std::make_shared<agent::multiprocess::WorkerLifecycleManager>(
        &m_log, property("debugLogCompanionWorkerLifecycleNative"));
    m_companion.registerReceiver(std::make_shared<CmdWorkerLifecycle::EventReceiver>(manager));
    // Frames are built by hand here because the test also needs a state number that the worker's
    // event would have no name for.
    const auto lifecycle = [](std::int32_t pid, std::uint8_t state) {
        return FrameBuilder().u32(12).i32(pid).byte(state).bytes();
    };
    ASSERT_TRUE(m_companion.deliver(lifecycle(10, 0)));
    ASSERT_TRUE(m_companion.deliver(lifecycle(11, 0)));
    ASSERT_TRUE(m_companion.deliver(lifecycle(12, 0)));
    ASSERT_TRUE(m_companion.deliver(lifecycle(10, 2)));
    ASSERT_TRUE(m_companion.deliver(lifecycle(10, 1)));
    // A state this companion does not know is read and ignored.
    ASSERT_TRUE(m_companion.deliver(lifecycle(11, 3)));
    // Pid 10 is gone after its two further frames, while 11 is still listed: the unknown state 3
    // neither removed the worker nor failed the frame.
    EXPECT_THAT(manager->getWorkers(), testing::ElementsAre(11, 12));

    // A payload of 4 bytes fails on the state.
    EXPECT_EQ(failureOf([&] { m_companion.deliver(FrameBuilder().u32(12).i32(12).bytes()); }),
              TO_INT);
    // The frame without a state named pid 12, and 12 is still there: the payload is read to its
    // end before the manager hears of it.
    EXPECT_THAT(manager->getWorkers(), testing::ElementsAre(11, 12));

    // A missing sender is a caller's mistake and raises an assertion; it is not reported as a
    // failed send.
    EXPECT_EQ(failureOf([&] { start.send(nullptr, nullptr); }),
              "Assertion \"sender != nullptr\" failed.");
}

TEST_F(CommandsTest, TheLifecycleManagerAveragesLifetimesAndStartGaps)
{
    // The manager's clock, in nanoseconds, while the averages come out in milliseconds. The lambda
    // refers to this variable, so it is declared before the manager.
    std::int64_t now = 0;
    agent::multiprocess::WorkerLifecycleManager manager(
        &m_log, property("debugLogCompanionWorkerLifecycleNative", true), [&now] { return now; });
    now = 4'000'000'000; // 4 s after construction
    manager.onWorkerStart(1);
    now += 2'000'000'000;
    manager.onWorkerStart(2);
    EXPECT_EQ(manager.getAverageStartGapMs(), 2000); // (4000 + 0) / 2, then (2000 + 2000) / 2
    // The average moves halfway towards each new gap, so this repeated start brings (2000 + 0) / 2
    // = 1000.
    manager.onWorkerStart(2); // a known pid keeps its start time; the gap of 0 still counts
    EXPECT_EQ(manager.getAverageStartGapMs(), 1000);
    now += 1'000'000'000;
    // Worker 1 started at 4 s and the clock stands at 7 s, hence 3000. The first duration is taken
    // as it is; unlike the first start gap, it is not averaged with 0.
    manager.onWorkerShutdown(1);
    EXPECT_EQ(manager.getAverageDurationMs(), 3000);
    manager.onWorkerShutdown(2);
    EXPECT_EQ(manager.getAverageDurationMs(), 2000); // (1000 + 3000) / 2
    manager.onWorkerShutdown(3);                     // unknown: nothing to average
    // A heartbeat does not add an unknown pid either: the list is empty right after it.
    manager.onWorkerHeartbeat(3);
    EXPECT_TRUE(manager.getWorkers().empty());
    // Written because the property was switched on for this manager; the line shows the duration
    // and the average after it was counted.
    EXPECT_TRUE(m_log.contains("WorkerLifecycleManager: shutdown 1, worker duration 3000ms, "
                               "average 3000ms",
                               util::Log::LEVEL_DEBUG));
}

// ---------------------------------------------------------------------------------------------
// Command 10: process-group technology.

TEST_F(CommandsTest, ProcessGroupTechTravelsSwappedAndArrivesInTheWorkersOrder)
{
    using agent::multiprocess::CmdAddProcessGroupTech;
    // The name and the version have different CCSIDs, so a mix-up of either the texts or their
    // encodings shows in the comparisons below.
    const agent::ProcessGroupTechnology technology{28, EncodedString("CPython", 1209),
                                                   EncodedString("3.11.7", 367)};
    CmdAddProcessGroupTech::Event event(technology);
    // A sender of its own instead of frameOf, as the test also asks for the capacity of the
    // buffer.
    RecordingEventSender sender;
    ASSERT_TRUE(event.send(&sender, nullptr));
    const Bytes frame = sender.frames.at(0);
    // The version goes out before the name, the reverse of the struct's order. Event and receiver
    // have to agree on this: changing one side alone would still read without a failure, but hand
    // over the two texts exchanged.
    EXPECT_EQ(
        frame,
        FrameBuilder().u32(10).i32(28).encoded("3.11.7", 367).encoded("CPython", 1209).bytes());
    // The frame buffer was sized once, exactly.
    EXPECT_EQ(sender.capacity(), frame.size());

    pathagenttest::PathAgentFixture fixture;
    auto pathAgent = fixture.makePathAgent();
    auto receiver = std::make_shared<CmdAddProcessGroupTech::EventReceiver>();
    m_companion.registerReceiver(receiver);
    // Done while the receiver has no agent: a short payload has to fail in the readers even when
    // its content would go nowhere.
    expectEveryCutFails(m_companion, frame);

    // Without an agent only the debug lines.
    receiver->process(ByteView(frame.data() + 4, frame.data() + frame.size()), &m_log);
    // process was called directly with the payload, four bytes behind the start of the frame, and
    // with the log that makes it write these lines. The missing agent is reported first, and the
    // technology is still described.
    EXPECT_THAT(m_log.containing("CmdAddProcessGroupTech::EventReceiver::process"),
                testing::ElementsAre("CmdAddProcessGroupTech::EventReceiver::process: agent is "
                                     "NULL.",
                                     "CmdAddProcessGroupTech::EventReceiver::process "
                                     "ProcessGroupTech{ 28, \"3.11.7\", \"CPython\" }"));

    receiver->setAgent(pathAgent.get());
    ASSERT_TRUE(m_companion.deliver(frame));
    // Equal to the struct the worker started with, so the receiver has put name and version back
    // in their places.
    EXPECT_THAT(pathAgent->getProcessGroupTechnologies(), testing::ElementsAre(technology));
}

// ---------------------------------------------------------------------------------------------
// Command 6: instrumented method.

class RecordingDeployedSensors final : public instrumentation::core::IDeployedSensors {
public:
    // Keeps the calls in their order and copies the names, as the set belongs to the caller.
    void registerInstrumentedMethod(std::uint64_t methodId,
                                    const std::set<std::string>& sensorNames) override
    {
        registered.emplace_back(methodId, sensorNames);
    }
    std::vector<std::pair<std::uint64_t, std::set<std::string>>> registered;
};

TEST_F(CommandsTest, InstrumentedMethodCarriesItsSensorsAndAnEmptySetAsOneEmptyText)
{
    using agent::multiprocess::CmdRegisterInstrumentedMethod;
    // The names leave in sorted order, sensorA first, whatever order they are given in.
    CmdRegisterInstrumentedMethod::Event event(0x1234, {"sensorB", "sensorA"});
    RecordingEventSender sender;
    ASSERT_TRUE(event.send(&sender, nullptr));
    const Bytes frame = sender.frames.at(0);
    EXPECT_EQ(frame,
              FrameBuilder().u32(6).u64(0x1234).u32(2).text("sensorA").text("sensorB").bytes());
    EXPECT_EQ(sender.capacity(), frame.size());

    // A method without sensors is sent as a list of one empty text, so the count on the wire is 1
    // and not 0. The receiver does not turn it back: method 7 is registered below with {""}, not
    // with an empty set.
    CmdRegisterInstrumentedMethod::Event empty(7, {});
    EXPECT_EQ(frameOf(empty), FrameBuilder().u32(6).u64(7).u32(1).text("").bytes());

    RecordingDeployedSensors sensors;
    auto receiver = std::make_shared<CmdRegisterInstrumentedMethod::EventReceiver>(&sensors);
    m_companion.registerReceiver(receiver);
    // The list is read whole before anything is registered, so even a frame that lacks only the
    // last letter of sensorB leaves no trace of sensorA.
    expectEveryCutFails(m_companion, frame);
    // A count far beyond the payload fails before any text is read.
    EXPECT_EQ(failureOf([&] {
                  m_companion.deliver(FrameBuilder().u32(6).u64(1).u32(0xFFFFFFFF).bytes());
              }),
              TO_COUNT);
    EXPECT_TRUE(sensors.registered.empty());

    ASSERT_TRUE(m_companion.deliver(frame));
    ASSERT_TRUE(m_companion.deliver(frameOf(empty)));
    // Equal texts collapse into one entry.
    const Bytes twice = FrameBuilder().u32(6).u64(9).u32(2).text("x").text("x").bytes();
    // Called directly so that it gets the log, which brings the debug line checked at the end. The
    // worker's event would not produce this payload, as a set holds no text twice.
    receiver->process(ByteView(twice.data() + 4, twice.data() + twice.size()), &m_log);
    using Registered = std::pair<std::uint64_t, std::set<std::string>>;
    // Three entries in the order of the three calls. The failed frames before them left none.
    EXPECT_THAT(sensors.registered,
                testing::ElementsAre(Registered{0x1234, {"sensorA", "sensorB"}},
                                     Registered{7, {""}}, Registered{9, {"x"}}));
    EXPECT_TRUE(m_log.contains(
        "CmdRegisterInstrumentedMethod::EventReceiver::process Method(Mid=0x00000009,s='x'",
        util::Log::LEVEL_DEBUG));
}

// ---------------------------------------------------------------------------------------------
// Command 5: serialised content.

class SerializedContentTest : public CommandsTest {
protected:
    void SetUp() override
    {
        // The handler for texts of the Python domain. It throws an int for "throw", which is no
        // std::exception, so a receiver that caught only those would let it through.
        m_registry->registerFunction<std::string>(static_cast<int>(agent::ContentDomain::Python),
                                                  [this](const std::string& value) {
                                                      if (value == "throw") {
                                                          throw 42;
                                                      }
                                                      m_received.push_back(value);
                                                  });
        m_receiver = std::make_shared<Receiver>(
            &m_log, property("debugLogCompanionWorkerGenericContentNative"));
        m_receiver->setRegistry(m_registry);
        m_companion.registerReceiver(m_receiver);
        // This is the way out of the worker: m_commandSender pushes into m_queue, and sendPending
        // writes from there through m_sender.
        m_queue.setSender(&m_sender);
        m_commandSender.setCmdQueue(&m_queue);
    }

    static std::string serialized(const std::string& value)
    {
        return basics::serializer::serialize(value).value();
    }

    Bytes contentFrame(const std::string& content) const
    {
        // The frame as the sender would write it, with 1 for the Python domain, but for any
        // content. Tests use it to deliver content that no serialiser would produce.
        return FrameBuilder().u32(5).i32(1).u64(m_typeHash).text(content).bytes();
    }

    using Receiver = agent::multiprocess::CmdSendSerializedContent::EventReceiver;
    using Sender = agent::multiprocess::CmdSendSerializedContent::CommandSender;
    // The registry finds a handler by domain and by this hash of the type, so the value in the
    // frame has to match the one the handler was registered under.
    const std::uint64_t m_typeHash = basics::container::FunctionRegistry::typeHashOf<std::string>();
    std::shared_ptr<basics::container::FunctionRegistry> m_registry =
        std::make_shared<basics::container::FunctionRegistry>();
    std::vector<std::string> m_received;
    std::shared_ptr<Receiver> m_receiver;
    agent::multiprocess::CmdQueue m_queue{agent::multiprocess::CmdQueue::DebugLogger(
        &m_log, property("debugLogCompanionWorkerNative"))};
    RecordingEventSender m_sender;
    Sender m_commandSender{agent::multiprocess::CmdSendSerializedContent::DebugLogger(
        &m_log, property("debugLogCompanionWorkerGenericContentNative"))};
};

TEST_F(SerializedContentTest, ContentGoesThroughTheQueueToTheRegisteredHandler)
{
    const std::string content = serialized("hello");
    // Success only means that the command was queued; nothing is written until sendPending. The
    // content is passed as a copy because it is needed again for the expected frame.
    EXPECT_TRUE(m_commandSender.send(agent::ContentDomain::Python, m_typeHash, std::string(content))
                    .isSuccess());
    m_queue.sendPending();
    ASSERT_EQ(m_sender.frames.size(), 1U);
    EXPECT_EQ(m_sender.frames[0], contentFrame(content));

    expectEveryCutFails(m_companion, m_sender.frames[0]);
    // None of the cuts reached the handler, although in most of them the domain and the type hash
    // were whole.
    EXPECT_TRUE(m_received.empty());
    ASSERT_TRUE(m_companion.deliver(m_sender.frames[0]));
    EXPECT_THAT(m_received, testing::ElementsAre("hello"));
}

TEST_F(SerializedContentTest, TheSenderReportsEmptyContentAndARefusedPush)
{
    const std::string prefix =
        "agent::multiprocess::CmdSendSerializedContent::CommandSender::send: ";
    // Never connected to a queue, unlike m_commandSender, which SetUp has wired up.
    Sender unset{agent::multiprocess::CmdSendSerializedContent::DebugLogger(
        &m_log, property("debugLogCompanionWorkerGenericContentNative"))};
    // Without a queue nothing is sent, and that is no error, even for empty content.
    EXPECT_TRUE(unset.send(agent::ContentDomain::Core, 1, std::string()).isSuccess());

    // An empty text cannot be a serialised value, so it is refused before it gets to the queue.
    // The message names the domain and the hash to identify the caller's content.
    const util::Result empty = m_commandSender.send(agent::ContentDomain::Core, 1, std::string());
    ASSERT_TRUE(empty.isError());
    EXPECT_EQ(empty.message(), prefix + "Serialization failed for content ID(Core) and type "
                                        "hash(1) - Serialized string is empty");

    // A queue that has no sender takes no commands. The push is refused and send passes that on as
    // an error, which is unlike a command sender without a queue.
    m_queue.setSender(nullptr);
    const util::Result refused =
        m_commandSender.send(agent::ContentDomain::Ruby, 2, serialized("x"));
    ASSERT_TRUE(refused.isError());
    EXPECT_EQ(refused.message(), prefix + "Failed to put event to command queue!");
}

TEST_F(SerializedContentTest, AFailingItemReachesNoHandlerAndIsLoggedThroughAThrottle)
{
    // A length beyond the frame: the reader's failure, nothing dispatched.
    EXPECT_EQ(failureOf([&] {
                  // The count says 100 and two bytes follow.
                  m_companion.deliver(
                      FrameBuilder().u32(5).i32(1).u64(m_typeHash).u32(100).raw("ab").bytes());
              }),
              bytesFit("PrimitiveSerializer::toStringView"));

    // Undecodable content and a handler that throws something odd: each fails alone, and a
    // burst of them writes one line.
    for (int i = 0; i < 5; ++i) {
        // Neither failure may leave deliver: an exception here would look like a broken frame,
        // though the frame is whole and only its content is bad.
        EXPECT_NO_THROW(m_companion.deliver(contentFrame("not an archive")));
        EXPECT_NO_THROW(m_companion.deliver(contentFrame(serialized("throw"))));
    }
    // The receiver still works after ten failures, five of each kind.
    ASSERT_TRUE(m_companion.deliver(contentFrame(serialized("after"))));
    EXPECT_THAT(m_received, testing::ElementsAre("after"));
    // One line for all ten, and it belongs to the first failure, the content that could not be
    // deserialised. The thrown int was not logged at all so far.
    EXPECT_EQ(m_log.lines().size(), 1U);
    EXPECT_THAT(m_log.containing("FunctionRegistry: Failed to deserialize"), testing::SizeIs(1));

    // With the debug switch on, every failure is written.
    m_config.setBooleanDefaultPriority("debugLogCompanionWorkerGenericContentNative", true);
    // The throttled line from the burst is already in the log, so the check below counts from
    // here.
    const std::size_t undecodable =
        m_log.containing("FunctionRegistry: Failed to deserialize").size();
    m_companion.deliver(contentFrame("not an archive"));
    m_companion.deliver(contentFrame(serialized("throw")));
    EXPECT_EQ(m_log.containing("FunctionRegistry: Failed to deserialize").size(), undecodable + 1);
    // Exactly one, from the delivery just made, as the five throws of the burst were held back.
    EXPECT_THAT(m_log.containing("Unexpected non-standard exception"), testing::SizeIs(1));
    // One line for each of the two deliveries since the switch was turned on, written whether or
    // not the item then failed.
    EXPECT_THAT(m_log.containing("Received event {contentDomain: Python"), testing::SizeIs(2));
}

// ---------------------------------------------------------------------------------------------
// Command 1: add method.

TEST_F(CommandsTest, AddMethodRebuildsTheDescriptorInTheCompanionsRegistry)
{
    using agent::multiprocess::CmdAddMethod;
    // The CCSIDs are mixed on purpose of the check: 367 has to arrive for the method name and the
    // second parameter, 1209 for the rest. Fields given without one, such as the file, come out
    // with 1209.
    const auto descriptor = instrumentationtest::makeDescriptor(
        instrumentationtest::DescriptorFields(0xABCDEF)
            .cls("Cls", 1209)
            .method("meth", 367)
            .file("f.py")
            .base("/base")
            .returns("ret")
            .params({EncodedString("p1", 1209), EncodedString("p2", 367)})
            .flags(true, false, true));
    CmdAddMethod::Event event(descriptor);
    RecordingEventSender sender;
    ASSERT_TRUE(event.send(&sender, nullptr));
    const Bytes frame = sender.frames.at(0);
    // The parameter list closes the frame as a count and its texts. The three flags in front take
    // one byte each and start with the one for "no parameters", which is 0 as there are two.
    EXPECT_EQ(frame, FrameBuilder()
                         .u32(1)
                         .u64(0xABCDEF)
                         .byte(0) // no parameters
                         .byte(1) // no return value
                         .byte(1) // agent method
                         .encoded("Cls", 1209)
                         .encoded("meth", 367)
                         .encoded("f.py", 1209)
                         .encoded("/base", 1209)
                         .encoded("ret", 1209)
                         .u32(2)
                         .encoded("p1", 1209)
                         .encoded("p2", 367)
                         .bytes());
    EXPECT_EQ(sender.capacity(), frame.size());

    instrumentation::core::MethodRegistry registry;
    auto receiver = std::make_shared<CmdAddMethod::EventReceiver>();
    m_companion.registerReceiver(receiver);
    // A receiver without a registry fails even on a whole frame, so setMethodRegistry has to come
    // before the first add-method command.
    EXPECT_EQ(failureOf([&] { m_companion.deliver(frame); }),
              "Assertion \"methodRegistry != 0\" failed.");
    receiver->setMethodRegistry(&registry);
    expectEveryCutFails(m_companion, frame);
    // The method is added only after its last field was read; otherwise a cut inside the parameter
    // list would leave a half-filled entry.
    EXPECT_EQ(registry.size(), 0U);

    ASSERT_TRUE(m_companion.deliver(frame));
    const auto copy = registry.getMethod(0xABCDEF);
    ASSERT_NE(copy, nullptr);
    // The registry holds the companion's own descriptor class, built from the frame, and not the
    // type the worker described.
    EXPECT_NE(dynamic_cast<const agent::multiprocess::CompanionMethodDescriptor*>(copy.get()),
              nullptr);
    EXPECT_EQ(copy->getClassName(), EncodedString("Cls", 1209));
    EXPECT_EQ(copy->getMethodName(), EncodedString("meth", 367));
    EXPECT_EQ(copy->getFileName(), EncodedString("f.py", 1209));
    EXPECT_EQ(copy->getBasePath(), EncodedString("/base", 1209));
    EXPECT_EQ(copy->getReturnType(), EncodedString("ret", 1209));
    EXPECT_TRUE(copy->isNoReturnValueMethod());
    EXPECT_FALSE(copy->isNoParamMethod());
    EXPECT_TRUE(copy->isAgentMethod());
    // The frame has no field for this flag or for the value below, so a descriptor in the
    // companion reports false and 0.
    EXPECT_FALSE(copy->isWorkerCacheBypassed());
    EXPECT_EQ(copy->getValue64(), 0U);
    // Starts with a stale entry to show that getSignature replaces the content of the vector and
    // does not append to it.
    std::vector<EncodedString> signature{EncodedString("stale", 1209)};
    copy->getSignature(signature);
    EXPECT_THAT(signature,
                testing::ElementsAre(EncodedString("p1", 1209), EncodedString("p2", 367)));

    // An empty list arrives empty.
    const auto bare = instrumentationtest::makeDescriptor(instrumentationtest::DescriptorFields(5));
    CmdAddMethod::Event bareEvent(bare);
    ASSERT_TRUE(m_companion.deliver(frameOf(bareEvent)));
    // The vector still held p1 and p2, so being empty afterwards means that it was cleared for a
    // method without parameters.
    registry.getMethod(5)->getSignature(signature);
    EXPECT_TRUE(signature.empty());

    // An event may be built without a descriptor; the assertion comes when it is sent.
    CmdAddMethod::Event none(nullptr);
    EXPECT_EQ(failureOf([&] { none.send(&sender, nullptr); }),
              "Assertion \"descriptor != 0\" failed.");
}

// ---------------------------------------------------------------------------------------------
// Command 3: sub-path.

std::atomic<int> g_refresherClockReads{0};
// Stands still at 0 and counts how often it is asked, which shows whether a refresh took place.
// The counter is global because a plain function has no state of its own. It is not reset between
// tests, so compare readings from before and after.
std::int64_t countingClock() noexcept
{
    ++g_refresherClockReads;
    return 0;
}

class SubPathCommandTest : public CommandsTest {
protected:
    using CmdSendSubPath = agent::multiprocess::CmdSendSubPath;
    using SendContext = agent::communication::SendContext;

    void SetUp() override
    {
        // The receiver gets the addresses of the log, the dispatcher and the refresher, all
        // members of the fixtures.
        m_receiver =
            std::make_shared<CmdSendSubPath::EventReceiver>(&m_log, &m_dispatcher, &m_refresher);
        m_companion.registerReceiver(m_receiver);
    }

    /// A message of the worker's allocator holding the bytes.
    agent::communication::MessageAllocator::AutoPointer message(const std::string& bytes)
    {
        void* block = m_workerAllocator.alloc(bytes.size());
        std::memcpy(block, bytes.data(), bytes.size());
        // The returned pointer knows its allocator and the size, so the block can go back to
        // m_workerAllocator when the event is done with it.
        return {&m_workerAllocator, block, bytes.size()};
    }

    static SendContext richContext()
    {
        SendContext context;
        context.senderId = 0x1122334455667788ULL;
        context.target = {2, 7};
        context.priority = 3;
        // The two attributes cover two kinds of key and two kinds of value: text with text, and an
        // enum number with raw bytes.
        context.attributes.push_back({EncodedString("k", 1209), EncodedString("v", 367)});
        context.attributes.push_back({SendContext::EnumKey{2}, SendContext::Bytes{1, 2, 3}});
        return context;
    }

    agent::communication::MessageAllocator m_workerAllocator{1 << 16};
    // Has an allocator apart from the worker's, so its allocated size tells about the companion's
    // copies alone.
    pathagenttest::RecordingDispatcher m_dispatcher{1 << 16};
    correlation::SamplingRefresher m_refresher{nullptr, false, &countingClock};
    std::shared_ptr<CmdSendSubPath::EventReceiver> m_receiver;
};

void expectSameAttributes(const agent::communication::SendContext& a,
                          const agent::communication::SendContext& b)
{
    // Fatal because the loop indexes both lists by the size of the first. It ends only this
    // helper; the calling test goes on.
    ASSERT_EQ(a.attributes.size(), b.attributes.size());
    for (std::size_t i = 0; i < a.attributes.size(); ++i) {
        EXPECT_TRUE(a.attributes[i].key == b.attributes[i].key) << i;
        EXPECT_TRUE(a.attributes[i].value == b.attributes[i].value) << i;
    }
}

TEST_F(SubPathCommandTest, TheMessageAndItsSendContextReachTheDispatcher)
{
    const SendContext context = richContext();
    CmdSendSubPath::Event event(context, message("SUBPATH"), 17, 4);
    RecordingEventSender sender;
    ASSERT_TRUE(event.send(&sender, nullptr));
    const Bytes frame = sender.frames.at(0);
    // Each attribute key and value has its kind in front: 1 is a text key, 2 an enum key, 3 a text
    // value, 4 raw bytes. The target goes as its id alone, 7, without the kind. The message comes
    // last, behind an 8-byte size, and fills the rest of the frame.
    EXPECT_EQ(frame, FrameBuilder()
                         .u32(3)
                         .i32(17)
                         .i32(4)
                         .i32(36)
                         .u32(7)
                         .u32(3)
                         .u64(0x1122334455667788ULL)
                         .u32(2)
                         .u32(1)
                         .encoded("k", 1209)
                         .u32(3)
                         .encoded("v", 367)
                         .u32(2)
                         .u32(2)
                         .u32(4)
                         .text("\x01\x02\x03")
                         .u64(7)
                         .raw("SUBPATH")
                         .bytes());
    // The buffer was reserved once at the exact size. A new field has to be added to that
    // calculation as well as to the writer.
    EXPECT_EQ(sender.capacity(), frame.size());

    expectEveryCutFails(m_companion, frame);
    EXPECT_TRUE(m_dispatcher.messages().empty());
    // The cut frames left no block behind in the companion's allocator, not even those that were
    // cut inside the message.
    EXPECT_EQ(m_dispatcher.getMessageAllocator().getAllocatedSize(), 0U);

    ASSERT_TRUE(m_companion.deliver(frame));
    const auto sent = m_dispatcher.messages();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].type, 36);
    EXPECT_EQ(std::string(sent[0].bytes.begin(), sent[0].bytes.end()), "SUBPATH");
    // The 2 was not in the frame: the receiver worked it out from the id.
    EXPECT_EQ(sent[0].sendContext.target, (agent::communication::Target{2, 7}));
    EXPECT_EQ(sent[0].sendContext.priority, 3);
    EXPECT_EQ(sent[0].sendContext.senderId, 0x1122334455667788ULL);
    expectSameAttributes(sent[0].sendContext, context);
    // The companion's copy went back to its allocator after the send.
    EXPECT_EQ(m_dispatcher.getMessageAllocator().getAllocatedSize(), 0U);
}

TEST_F(SubPathCommandTest, TheTargetIsDerivedFromItsLow32Bits)
{
    struct Case {
        std::int64_t workerTarget;
        agent::communication::Target arrives;
    };
    // An id of -1 arrives with kind 4, an id of 0 with kind 3 and the others with kind 2. Bits
    // above the 32nd are lost: (1 << 33) | 5 arrives as 5. 0x80000001 becomes a negative number
    // and still gets kind 2, so -1 is a special value and not the sign.
    const std::vector<Case> cases = {
        {-1, {4, -1}},
        {0, {3, 0}},
        {7, {2, 7}},
        {(std::int64_t{1} << 33) | 5, {2, 5}},
        {0x80000001LL, {2, static_cast<std::int32_t>(0x80000001U)}},
    };
    for (const Case& c : cases) {
        SendContext context;
        // Only the id is set, as the kind does not travel.
        context.target.id = c.workerTarget;
        CmdSendSubPath::Event event(context, message("m"), 1, 1);
        ASSERT_TRUE(m_companion.deliver(frameOf(event)));
    }
    // One message per case in the order of delivery, so the index below pairs each message with
    // its case.
    const auto sent = m_dispatcher.messages();
    ASSERT_EQ(sent.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(sent[i].sendContext.target, cases[i].arrives) << cases[i].workerTarget;
    }
}

TEST_F(SubPathCommandTest, AnEmptyMessageIsNeverWrittenAndCountsAsSent)
{
    CmdSendSubPath::Event event(richContext(), {}, 1, 2);
    RecordingEventSender sender;
    // True although nothing was written, so that a caller does not take the event for a refused
    // one and try it again.
    EXPECT_TRUE(event.send(&sender, nullptr));
    EXPECT_EQ(sender.sendCalls, 0);
    EXPECT_TRUE(sender.frames.empty());
}

TEST_F(SubPathCommandTest, MalformedPayloadsDispatchNothing)
{
    // Everything up to the attribute count: tag 17, sequence 4, type 36, target 0, priority 2 and
    // sender 1. Each case goes on from there.
    const auto header = [] {
        return FrameBuilder().u32(3).i32(17).i32(4).i32(36).u32(0).u32(2).u64(1);
    };
    // A message size beyond the payload.
    EXPECT_EQ(failureOf([&] { m_companion.deliver(header().u32(0).u64(100).raw("abc").bytes()); }),
              "Assertion \"byteBuffer.first + receivedData.size <= byteBuffer.second\" failed. "
              "CmdSendSubPath::EventReceiver::process");
    // An attribute kind this build does not know: its length is unknown, so the rest of the
    // frame cannot be read.
    EXPECT_THROW(
        m_companion.deliver(header().u32(1).u32(9).u32(3).encoded("v", 1).u64(1).raw("m").bytes()),
        util::AssertionErrorException);
    // The key is a valid enum key this time, and the kind of its value, 8, is unknown.
    EXPECT_THROW(m_companion.deliver(header().u32(1).u32(2).u32(1).u32(8).u64(1).raw("m").bytes()),
                 util::AssertionErrorException);
    // The receiver logs the unknown kind before it fails, the key's and the value's under
    // different names, with the number at the end.
    EXPECT_THAT(m_log.containing("unsupported"),
                testing::ElementsAre("CmdSendSubPath::EventReceiver::process unsupported "
                                     "Protocols__Dispatching__Attribute__KeyCase 9",
                                     "CmdSendSubPath::EventReceiver::process unsupported "
                                     "Protocols__Dispatching__Attribute__ValueCase 8"));
    EXPECT_TRUE(m_dispatcher.messages().empty());
    // Also true for the message size of 100 with three bytes behind it: no block of that size was
    // left allocated.
    EXPECT_EQ(m_dispatcher.getMessageAllocator().getAllocatedSize(), 0U);

    CmdSendSubPath::EventReceiver unset(&m_log);
    const Bytes frame = header().u32(0).u64(1).raw("m").bytes();
    // The frame is complete, so the missing dispatcher is the only reason to fail. The text shows
    // __null because that is what GCC's headers put in place of NULL before the condition becomes
    // a text.
    EXPECT_EQ(failureOf([&] {
                  unset.process(ByteView(frame.data() + 4, frame.data() + frame.size()), nullptr);
              }),
              "Assertion \"dispatcher != __null\" failed.");
}

TEST_F(SubPathCommandTest, AnExhaustedAllocatorDropsTheSubPathWithAWarning)
{
    // An allocator of 16 bytes, too small to provide the block for the 7 bytes of the message.
    pathagenttest::RecordingDispatcher small(16);
    m_receiver->setDispatcher(&small);
    CmdSendSubPath::Event event(richContext(), message("SUBPATH"), 17, 4);
    // The delivery still succeeds: the frame was read correctly, and the sub-path is lost with
    // only a warning to tell of it.
    ASSERT_TRUE(m_companion.deliver(frameOf(event)));
    EXPECT_TRUE(small.messages().empty());
    EXPECT_TRUE(m_log.contains(
        "Cant dispatch SubPathMessage: tagId(17) seqNo(4) cause allocation of 7 bytes failed.",
        util::Log::LEVEL_WARNING));
}

TEST_F(SubPathCommandTest, OnlyWithCommunicationDebuggingAreLinesWrittenAndSamplingRefreshed)
{
    CmdSendSubPath::Event event(richContext(), message("SUBPATH"), 17, 4);
    const Bytes frame = frameOf(event);
    // A difference is needed, since other tests of this process may have moved the counter.
    const int readsBefore = g_refresherClockReads.load();
    // Without a log the sub-path is still dispatched, but no line is written and the refresher's
    // clock is not asked.
    m_receiver->process(ByteView(frame.data() + 4, frame.data() + frame.size()), nullptr);
    EXPECT_TRUE(m_log.lines().empty());
    EXPECT_EQ(g_refresherClockReads.load(), readsBefore);

    m_receiver->process(ByteView(frame.data() + 4, frame.data() + frame.size()), &m_log);
    EXPECT_GT(g_refresherClockReads.load(), readsBefore);
    // The dispatch is reported first, with tag, sequence and context; the line of process itself
    // follows.
    EXPECT_THAT(
        m_log.containing("SubPathMessage"),
        testing::ElementsAre("Dispatched SubPathMessage: tagId(17) seqNo(4) SendContext: " +
                                 richContext().toString(),
                             "CmdSendSubPath::EventReceiver::process SubPathMessage(size=7)"));
    // One message from each call: the log changes what is written, not what is sent.
    EXPECT_EQ(m_dispatcher.messages().size(), 2U);
}

// ---------------------------------------------------------------------------------------------
// Frames from a hostile peer.

/// Every command's receiver in place, so that any frame reaches its reader.
class HostileFrameTest : public SubPathCommandTest {
protected:
    void SetUp() override
    {
        // The base class has registered the sub-path receiver; the five below complete the set of
        // ids 1, 3, 5, 6, 10 and 12. The content receiver has no registry and the technology
        // receiver no agent, as the frames of this test have to fail in the readers before either
        // is needed.
        SubPathCommandTest::SetUp();
        m_companion.registerReceiver(
            std::make_shared<agent::multiprocess::CmdAddMethod::EventReceiver>(&m_methods));
        m_companion.registerReceiver(
            std::make_shared<agent::multiprocess::CmdRegisterInstrumentedMethod::EventReceiver>(
                &m_sensors));
        m_companion.registerReceiver(
            std::make_shared<agent::multiprocess::CmdSendSerializedContent::EventReceiver>(
                &m_log, property("debugLogCompanionWorkerGenericContentNative")));
        m_companion.registerReceiver(
            std::make_shared<agent::multiprocess::CmdAddProcessGroupTech::EventReceiver>());
        m_companion.registerReceiver(
            std::make_shared<agent::multiprocess::CmdWorkerLifecycle::EventReceiver>(m_lifecycle));
    }

    instrumentation::core::MethodRegistry m_methods;
    RecordingDeployedSensors m_sensors;
    std::shared_ptr<agent::multiprocess::WorkerLifecycleManager> m_lifecycle =
        std::make_shared<agent::multiprocess::WorkerLifecycleManager>(
            &m_log, property("debugLogCompanionWorkerLifecycleNative"));
};

TEST_F(HostileFrameTest, CountsAndLengthsPastTheBytesLeftOrTheirCapFailBeforeAnyEffect)
{
    // The smallest count that the cap refuses; kPastCap - 1 is the largest that passes and is
    // tried at the end.
    constexpr std::uint32_t kPastCap = agent::multiprocess::MAX_COMMAND_LIST_ELEMENTS + 1;
    // An add-method frame that ends just before its parameter count: id, method id, three flags
    // and the five texts.
    const auto methodUpToList = [] {
        FrameBuilder frame;
        frame.u32(1).u64(42).byte(0).byte(0).byte(0);
        for (int i = 0; i < 5; ++i) {
            frame.encoded("t", 1209);
        }
        return frame;
    };
    // A sub-path frame that ends just before its attribute count.
    const auto subPathUpToAttributes = [] {
        return FrameBuilder().u32(3).i32(1).i32(2).i32(36).u32(0).u32(2).u64(1);
    };
    // Lists whose elements are all there, only too many: accepted before, and each element
    // became an object several times its bytes.
    FrameBuilder longSignature = methodUpToList().u32(kPastCap);
    FrameBuilder manySensors = FrameBuilder().u32(6).u64(1).u32(kPastCap);
    FrameBuilder manyAttributes = subPathUpToAttributes().u32(kPastCap);
    // Each list really holds as many elements as it claims, each with little or no content. The
    // check against the bytes left would therefore let them pass, and only the cap can refuse
    // them.
    for (std::uint32_t i = 0; i < kPastCap; ++i) {
        longSignature.encoded("", 0);
        manySensors.text(std::to_string(i));
        manyAttributes.u32(2).u32(i).u32(4).text("");
    }
    // The message completes this frame, so that nothing but the attribute count is wrong with it.
    manyAttributes.u64(1).raw("m");

    struct Case {
        const char* what;
        Bytes frame;
        std::string failure;
    };
    const std::string subPathSize =
        "Assertion \"byteBuffer.first + receivedData.size <= byteBuffer.second\" failed. "
        "CmdSendSubPath::EventReceiver::process";
    // Each frame is right up to one bad number, and the expected text names the reader that has to
    // stop there. Besides huge values there are near misses, such as a message size of 2 with one
    // byte left, which a check that is off by one would let through.
    const std::vector<Case> cases = {
        {"signature count past the bytes", methodUpToList().u32(100).encoded("p", 1).bytes(),
         TO_COUNT},
        {"signature count of all ones", methodUpToList().u32(0xFFFFFFFF).bytes(), TO_COUNT},
        {"signature count past the cap", longSignature.bytes(), TO_COUNT},
        {"method text length past the bytes",
         FrameBuilder().u32(1).u64(42).byte(0).byte(0).byte(0).u32(0x80000000).raw("x").bytes(),
         bytesFit("PrimitiveSerializer::toEncodedString")},
        {"sensor count past the bytes", FrameBuilder().u32(6).u64(1).u32(1000).text("a").bytes(),
         TO_COUNT},
        {"sensor count of all ones", FrameBuilder().u32(6).u64(1).u32(0xFFFFFFFF).bytes(),
         TO_COUNT},
        {"sensor count past the cap", manySensors.bytes(), TO_COUNT},
        {"attribute count past the bytes", subPathUpToAttributes().u32(0x80000000).bytes(),
         TO_COUNT},
        {"attribute count past the cap", manyAttributes.bytes(), TO_COUNT},
        {"attribute text past the bytes",
         subPathUpToAttributes().u32(1).u32(1).u32(0xFFFFFFF0).raw("kkkkkkkkkk").bytes(),
         bytesFit("PrimitiveSerializer::toEncodedString")},
        {"message size of all ones", subPathUpToAttributes().u32(0).u64(~0ULL).raw("m").bytes(),
         subPathSize},
        {"message size past the bytes by one",
         subPathUpToAttributes().u32(0).u64(2).raw("m").bytes(), subPathSize},
        {"content length past the bytes",
         FrameBuilder().u32(5).i32(1).u64(7).u32(0xFFFFFFFF).raw("abc").bytes(),
         bytesFit("PrimitiveSerializer::toStringView")},
        {"technology text past the bytes", FrameBuilder().u32(10).i32(3).u32(0xFFFFFFFE).bytes(),
         bytesFit("PrimitiveSerializer::toEncodedString")},
        {"lifecycle without its state", FrameBuilder().u32(12).i32(77).bytes(), TO_INT},
    };
    // An id without payload fails in the first fixed-width read of each command. The list has to
    // match the receivers that SetUp registers, so add the id of a new command here.
    for (const std::uint32_t id : {1U, 3U, 5U, 6U, 10U, 12U}) {
        EXPECT_EQ(failureOf([&] { m_companion.deliver(FrameBuilder().u32(id).bytes()); }), TO_INT)
            << "command " << id << " without a payload";
    }
    for (const Case& c : cases) {
        // Filled by the lambda, so that one delivery serves both the allocation measurement and
        // the check of the text.
        std::string failure;
        const auto deliver = [&] { failure = failureOf([&] { m_companion.deliver(c.frame); }); };
#ifdef ZQ_TEST_COUNTS_ALLOCATIONS
        // In builds that count allocations, no single one may reach 64 KiB while a frame is
        // refused. A reader that reserved memory for a claimed count before checking it would go
        // far beyond that.
        EXPECT_LT(allocationtest::largestAllocation(deliver), std::size_t{64} << 10) << c.what;
#else
        deliver();
#endif
        EXPECT_EQ(failure, c.failure) << c.what;
    }
    // Checked once after all frames, as no case may leave anything behind, not even the fields
    // that were read before the bad one.
    EXPECT_EQ(m_methods.size(), 0U);
    EXPECT_TRUE(m_sensors.registered.empty());
    EXPECT_TRUE(m_dispatcher.messages().empty());
    EXPECT_EQ(m_dispatcher.getMessageAllocator().getAllocatedSize(), 0U);

    // Lists of the largest count still arrive.
    FrameBuilder mostSensors = FrameBuilder().u32(6).u64(2).u32(kPastCap - 1);
    // Runs kPastCap - 1 times, to match the count written above.
    for (std::uint32_t i = 0; i + 1 < kPastCap; ++i) {
        mostSensors.text("");
    }
    ASSERT_TRUE(m_companion.deliver(mostSensors.bytes()));
    ASSERT_EQ(m_sensors.registered.size(), 1U);
    // The texts are all empty and the set keeps one of them, so the size of the set says nothing
    // about the count on the wire.
    EXPECT_EQ(m_sensors.registered[0].second, std::set<std::string>{""});
}

// ---------------------------------------------------------------------------------------------
// The seed corpus of the companion's fuzz target: what the workers' writers send.

/// The seeds, each the fuzz target's selector byte and the bytes of that reader.
std::map<std::string, Bytes> companionFrameSeeds()
{
    using namespace agent::multiprocess;
    // Uses a fresh sender per event, so the first frame is the event's own. at() throws if nothing
    // was sent, which ends the test instead of reading a missing frame.
    const auto frameOfEvent = [](WorkerEventBase& event) {
        RecordingEventSender sender;
        EXPECT_TRUE(event.send(&sender, nullptr));
        return sender.frames.at(0);
    };
    // All values are fixed, the time and the pid included, because the seeds are compared byte by
    // byte with files and have to be the same in every run.
    osmetrics::WorkerMeasurementEnvelope envelope;
    envelope.timePoint = util::IClockProvider::time_point(std::chrono::nanoseconds(1700000000123));
    envelope.metrics.cpuTimeTotal = std::chrono::milliseconds(250);
    envelope.metrics.workingSetSize = osapi::Bytes(48 << 20);
    envelope.metrics.pageFaults = 12;
    envelope.pid = 4242;
    const std::string item = basics::serializer::serialize(envelope).value();

    CmdAddMethod::Event method(instrumentationtest::makeDescriptor(
        instrumentationtest::DescriptorFields(0xABCDEF)
            .cls("Handler", 1209)
            .method("get", 1209)
            .file("app/views.py")
            .base("/srv/app")
            .returns("Response")
            .params({EncodedString("request", 1209), EncodedString("pk", 1209)})
            .flags(false, false, false)));
    CmdRegisterInstrumentedMethod::Event sensors(0xABCDEF, {"web.request", "db.call"});
    CmdWorkerLifecycle::Event start(4242, CmdWorkerLifecycle::WorkerState::START);
    CmdWorkerLifecycle::Event heartbeat(4242, CmdWorkerLifecycle::WorkerState::HEARTBEAT);
    // The type hash is part of the frame, so a change in how it is computed makes the content
    // seeds stale, even with the same item.
    CmdSendSerializedContent::Event content(
        agent::ContentDomain::Core,
        basics::container::FunctionRegistry::typeHashOf<osmetrics::WorkerMeasurementEnvelope>(),
        item);

    // The first byte of a seed chooses the reader: 0 for a whole frame, 1 for queue chunks, 2 for
    // a serialised archive.
    const auto withSelector = [](unsigned char selector, const Bytes& bytes) {
        // Sized first: GCC 12 at -O2 warns (array-bounds) on an insert behind a one-byte vector.
        Bytes seed(1 + bytes.size());
        seed[0] = selector;
        std::copy(bytes.begin(), bytes.end(), seed.begin() + 1);
        return seed;
    };
    // The fuzz target's reassembly takes 64-byte queue messages.
    const auto chunked = [](const Bytes& frame) {
        logtest::RecordingLog log;
        MessageQueueChunkedEventProcessor processor(&log, 64, [] { return false; });
        Bytes seed{1};
        EXPECT_TRUE(processor.sendChunked(frame, [&](const unsigned char* data, std::size_t size) {
            // Each chunk is stored behind its length in two bytes, so that the chunks can be told
            // apart again in one seed. A chunk has 64 bytes at most, so the narrower type loses
            // nothing.
            const auto length = static_cast<std::uint16_t>(size);
            const auto* bytes = reinterpret_cast<const unsigned char*>(&length);
            seed.insert(seed.end(), bytes, bytes + sizeof(length));
            seed.insert(seed.end(), data, data + size);
            return true;
        }));
        // The chunks carry the writer's pid: one that is the same in every run.
        for (std::size_t at = 1; at + 2 + 20 <= seed.size();) {
            std::uint16_t length = 0;
            std::memcpy(&length, seed.data() + at, sizeof(length));
            const std::int32_t pid = 4242;
            // The pid stands 4 bytes into the chunk, behind the 2 bytes of length. For the first
            // chunk, at offset 1, these are bytes 7 to 10 of the seed.
            std::memcpy(seed.data() + at + 2 + 4, &pid, sizeof(pid));
            // Steps over the length and the chunk: after a first chunk of 64 bytes the next length
            // stands at 1 + 2 + 64 = 67.
            at += 2 + length;
        }
        return seed;
    };
    // Kept in variables because these two frames are used twice, whole and in chunks.
    const Bytes methodFrame = frameOfEvent(method);
    const Bytes contentFrame = frameOfEvent(content);
    // The keys are the names of the files in the corpus folder, so renaming one needs a new file.
    // The archive seed leaves out the serialiser's header and starts with the bytes behind it.
    return {
        {"frame-addmethod", withSelector(0, methodFrame)},
        {"frame-instrumentedmethod", withSelector(0, frameOfEvent(sensors))},
        {"frame-lifecycle-start", withSelector(0, frameOfEvent(start))},
        {"frame-lifecycle-heartbeat", withSelector(0, frameOfEvent(heartbeat))},
        {"frame-content", withSelector(0, contentFrame)},
        {"chunks-addmethod", chunked(methodFrame)},
        {"chunks-content", chunked(contentFrame)},
        {"archive-measurement",
         withSelector(2,
                      Bytes(item.begin() + basics::serializer::detail::HEADER_SIZE, item.end()))},
    };
}

TEST(CompanionFrameSeeds, TheCommittedSeedsAreWhatTheWritersSendNow)
{
    // With ZQ_WRITE_FUZZ_SEEDS set, the seeds are written anew instead.
    // The tree that holds the fuzz targets, above the test binary's build folder.
    std::filesystem::path root = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    // Climbs from the folder of the binary, not from the working directory, until a folder holds
    // fuzz/CMakeLists.txt. The comparison with root_path ends the loop at "/", whose parent is "/"
    // again.
    while (!root.empty() && root != root.root_path() &&
           !std::filesystem::exists(root / "fuzz" / "CMakeLists.txt")) {
        root = root.parent_path();
    }
    // The loop may have ended at the top without a match, for example with an installed binary.
    // There is nothing to compare with then, so the test is skipped and does not fail.
    if (!std::filesystem::exists(root / "fuzz" / "CMakeLists.txt")) {
        GTEST_SKIP() << "the test binary is not inside its source tree";
    }
    const std::filesystem::path directory = root / "fuzz" / "corpus" / "companionframes";
    // Only the presence of the variable counts: an empty value or 0 switches writing on as well.
    const bool write = std::getenv("ZQ_WRITE_FUZZ_SEEDS") != nullptr;
    for (const auto& [name, seed] : companionFrameSeeds()) {
        const std::filesystem::path file = directory / name;
        if (write) {
            std::filesystem::create_directories(directory);
            std::ofstream(file, std::ios::binary)
                .write(reinterpret_cast<const char*>(seed.data()),
                       static_cast<std::streamsize>(seed.size()));
            // A writing run compares nothing; run the test again without the variable to check the
            // files.
            continue;
        }
        std::ifstream in(file, std::ios::binary);
        // Fatal, so the first missing file ends the test. A stale file below is not, so one run
        // lists all of those.
        ASSERT_TRUE(in.good()) << file << " is missing: run with ZQ_WRITE_FUZZ_SEEDS=1";
        // The extra parentheses around the first argument keep the line from being parsed as the
        // declaration of a function.
        const Bytes committed((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
        EXPECT_EQ(committed, seed) << file << " is stale: run with ZQ_WRITE_FUZZ_SEEDS=1";
    }
}

} // namespace workercommandstest
