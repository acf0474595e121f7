/*
 * Tests how a path agent takes in technologies reported for its process, remembers them, and
 * passes them on by three routes: a message sent at once through the dispatcher, a message that a
 * periodic task builds from the remembered set, and a hand-over to a multi-process handler. The
 * tests get their agent from makeAgent, which fixes the group ids that appear in the expected
 * text. Where messages matter, connect attaches a recording dispatcher before anything is
 * reported, and the packed messages are turned into text lines for comparison. The last test
 * replaces these doubles with a loopback server and waits until the expected lines have arrived
 * there.
 */
#include <agent/PathAgent.h>

#include <agent/AgentActivationState.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/multiprocess/IMultiProcessHandler.h>
#include <util/RuntimeConfig.h>

#include <zarudazuzidavazir/pg/GoTechDetector.h>

#include "CustomPropertiesTestSupport.h"
#include "PathAgentTestSupport.h"

#include <PathTestSupport.h>
#include <monitoringserver/TestMonitoringServer.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using agent::customprops::KeyValueMap;
using basics::string::EncodedString;
using pathagenttest::PathAgentFixture;
using pathagenttest::PathAgentOptions;
using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;

// Masking clears a single bit, 0x14bd becoming 0x14b9, so the other capabilities stay as they
// were.
constexpr std::uint64_t kCapabilitiesWithoutTechnologies = 0x14bd & ~0x4ULL;

// Attaches the character set id 1209 to the text without converting it. The id counts when
// technologies are compared, so tests that want two reports to be equal must build both this way.
// The text must not be null, because std::string is built from it.
EncodedString utf8(const char* text)
{
    return EncodedString(std::string(text), 1209);
}

/// Platform readers that answer at once with nothing: no test waits on the network.
agent::customprops::PlatformLabelReaders silentReaders()
{
    agent::customprops::PlatformLabelReaders readers;
    // Both readers leave their output arguments untouched, so the machine running the tests adds
    // no labels to the messages.
    readers.kubernetes = [](const std::atomic_bool&, const char*, KeyValueMap&, KeyValueMap&) {};
    readers.googleComputeEngine = [](const std::atomic_bool&, util::Log*, std::vector<std::string>&,
                                     KeyValueMap&) { return false; };
    return readers;
}

/// The C library technology this process reports when it is standalone.
std::string ownLibcLine()
{
    const std::uint32_t kind = pg_getOwnLibcType();
    const pg_LibcVersion version = pg_getOwnLibcVersion();
    // musl gets a three-part version and any other library two parts: 1.2.4 is printed whole for
    // musl, while 2.36.0 becomes 2.36 for glibc. Taking the values from the running process lets
    // the same expectation hold on either library.
    const std::string text =
        kind == PG_LIBC_MUSL ? fmt::format("{}.{}.{}", version.major, version.minor, version.patch)
                             : fmt::format("{}.{}", version.major, version.minor);
    // The 0x22 here must stay equal to the groupInstanceId set in makeAgent, or the line will
    // match no message.
    return fmt::format("PGI 0x22 tech 208 {}/{}", pg_getLibcName(kind), text);
}

/// Tells the path agent what a forking server's handler answers when it is handed a technology.
class TechnologyHandler final : public agent::multiprocess::IMultiProcessHandler {
public:
    void shutdown() override {}
    void atfork_prepare() override {}
    void atfork_parent() override {}
    void atfork_child() override {}
    // Records the call before answering, so a technology that is refused still shows up in handed.
    bool sendProcessGroupTech(std::int32_t technology, const EncodedString& edition,
                              const EncodedString& version) override
    {
        handed.push_back(fmt::format("{} {}/{}", technology, edition.text(), version.text()));
        return queued;
    }

    std::vector<std::string> handed;
    // Read on each call, so a test can change the answer between two reports.
    bool queued = true;
};

// Shared set-up and message decoding for the tests. An agent from makeAgent is neither connected
// nor initialised; each test does that itself, or leaves it out on purpose.
class ProcessGroupTechnologiesTest : public ::testing::Test, public PathAgentFixture {
protected:
    std::unique_ptr<pathagenttest::TestPathAgent> makeAgent(PathAgentOptions options = {})
    {
        // The caller's function is copied out first because options.adjust is replaced on the next
        // line. If the new lambda looked it up in options instead, it would find itself and never
        // stop calling.
        auto adjust = options.adjust;
        options.adjust = [adjust](agent::Configuration& configuration) {
            // The expected lines print these two ids as "PG 0x11" and "PGI 0x22".
            configuration.processGroupIdResult->groupId = 0x11;
            configuration.processGroupIdResult->groupInstanceId = 0x22;
            configuration.enableHostnameResolution = false;
            configuration.getRuntimeConfig()->setBoolean("debugDisableOsiInfoModuleNative", true,
                                                         util::RuntimeConfig::PRIORITY_OPTION,
                                                         false);
            // The caller's changes run last, so a test can override the settings above.
            if (adjust) {
                adjust(configuration);
            }
        };
        auto agent = makePathAgent(options);
        // Replaced before the agent is handed out, so the silent readers are already in place when
        // a test calls initialize.
        agent->getCustomPropertiesBuilder().setPlatformLabelReaders(silentReaders());
        return agent;
    }

    // Gives one inner list per message, in the order of sending. Each list starts with a content
    // line, followed by the entries that the message carries.
    static std::vector<std::vector<std::string>>
    describeAll(const std::vector<pathagenttest::SentMessage>& messages)
    {
        std::vector<std::vector<std::string>> described;
        for (const pathagenttest::SentMessage& message : messages) {
            // A wrong type is recorded as a failure but the loop goes on; the ASSERT form would
            // not compile in a function that returns a value.
            EXPECT_EQ(message.type, PROTOCOLS__DISPATCHING__CONTENT__TYPE__CUSTOM_PROPERTIES);
            described.push_back(customproptest::describe(message.bytes));
        }
        return described;
    }

    /// What a periodic producer gives, described; "(nothing)" for null.
    static std::vector<std::string> run(agentdouble::PeriodicMessageCenterDouble& center,
                                        std::size_t index)
    {
        agent::communication::MessageAllocator allocator(1 << 20);
        ProtobufCMessage* message = center.run(index, allocator);
        if (message == nullptr) {
            return {"(nothing)"};
        }
        // The buffer is sized first because protobuf_c_message_pack writes without checking
        // bounds. Packing must also come before freeMessage, since the message is gone afterwards
        // while the bytes are a copy of their own.
        std::vector<std::uint8_t> bytes(protobuf_c_message_get_packed_size(message));
        protobuf_c_message_pack(message, bytes.data());
        agent::communication::MessageAllocator::freeMessage(message, allocator);
        // Zero shows that freeing the message returned everything the producer took from this
        // allocator.
        EXPECT_EQ(allocator.getAllocatedSize(), 0U);
        return customproptest::describe(bytes);
    }
};

// Five reports give four messages. The second repeats the first and still returns true, so true
// also covers a technology that was already known.
TEST_F(ProcessGroupTechnologiesTest, ATechnologyIsSentOnceUntilItsEditionOrVersionChanges)
{
    auto agent = makeAgent();
    pathagenttest::RecordingDispatcher& dispatcher = connect(*agent);
    EXPECT_TRUE(agent->addProcessGroupTechnology(28, utf8("CPython"), utf8("3.11.7")));
    EXPECT_TRUE(agent->addProcessGroupTechnology(28, utf8("CPython"), utf8("3.11.7")));
    EXPECT_TRUE(agent->addProcessGroupTechnology(28, utf8("CPython"), utf8("3.12.1")));
    EXPECT_TRUE(agent->addProcessGroupTechnology(28, utf8("PyPy"), utf8("3.12.1")));
    // The same text in another character set is another version.
    EXPECT_TRUE(agent->addProcessGroupTechnology(28, utf8("PyPy"),
                                                 EncodedString(std::string("3.12.1"), 819)));
    EXPECT_THAT(describeAll(dispatcher.messages()),
                ElementsAre(ElementsAre("content 119", "PGI 0x22 tech 28 CPython/3.11.7"),
                            ElementsAre("content 119", "PGI 0x22 tech 28 CPython/3.12.1"),
                            ElementsAre("content 119", "PGI 0x22 tech 28 PyPy/3.12.1"),
                            ElementsAre("content 119", "PGI 0x22 tech 28 PyPy/3.12.1(819)")));
    // A changed version or edition adds an entry and does not replace the old one, so 3.11.7 is
    // still kept beside 3.12.1.
    EXPECT_EQ(agent->getProcessGroupTechnologies().size(), 4U);
    EXPECT_EQ(dispatcher.getMessageAllocator().getAllocatedSize(), 0U);
}

// Four threads make 160 reports of only 40 different technologies. The version depends on i alone,
// so i = 5 is technology 105 with version "2" in every thread, and 40 messages are expected
// however the threads interleave.
TEST_F(ProcessGroupTechnologiesTest, ConcurrentReportsSendEachTechnologyOnce)
{
    auto agent = makeAgent();
    pathagenttest::RecordingDispatcher& dispatcher = connect(*agent);
    constexpr int kTechnologies = 40;
    std::atomic<bool> done{false};
    // The periodic task copies the set while the interpreter threads add to it.
    std::thread periodic([&] {
        agent::communication::MessageAllocator allocator(1 << 22);
        while (!done.load()) {
            if (Customprops__CustomProperties* message =
                    agent->createProcessGroupTechnologiesMessage(allocator)) {
                agent::communication::MessageAllocator::freeMessage(&message->base, allocator);
            }
        }
    });
    std::vector<std::thread> reporters;
    for (int t = 0; t < 4; ++t) {
        reporters.emplace_back([&agent] {
            for (int i = 0; i < kTechnologies; ++i) {
                EXPECT_TRUE(agent->addProcessGroupTechnology(
                    100 + i, utf8("edition"), EncodedString(std::to_string(i % 3), 1209)));
            }
        });
    }
    for (std::thread& reporter : reporters) {
        reporter.join();
    }
    // Set only after the reporters have joined, so the copying thread overlaps with all of their
    // additions. It must be joined too before the agent and the flag go out of scope.
    done.store(true);
    periodic.join();
    EXPECT_EQ(agent->getProcessGroupTechnologies().size(), std::size_t{kTechnologies});
    std::vector<std::string> sent;
    for (const std::vector<std::string>& lines : describeAll(dispatcher.messages())) {
        // Two lines mean one content line and one technology, so an immediate message carries just
        // the new entry and not the whole set.
        ASSERT_EQ(lines.size(), 2U);
        sent.push_back(lines[1]);
    }
    // The order of sending depends on the threads, and std::unique only finds equal neighbours, so
    // the lines are sorted first. std::unique does not shrink the vector, so the size check below
    // still counts every message sent.
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(std::unique(sent.begin(), sent.end()), sent.end()) << "a technology went twice";
    EXPECT_EQ(sent.size(), std::size_t{kTechnologies});
}

TEST_F(ProcessGroupTechnologiesTest, WithoutTheCapabilityNothingIsKeptOrSent)
{
    auto agent = makeAgent({.capabilities = kCapabilitiesWithoutTechnologies});
    pathagenttest::RecordingDispatcher& dispatcher = connect(*agent);
    // The report succeeds although it is discarded, so the caller does not see the missing
    // capability as an error.
    EXPECT_TRUE(agent->addProcessGroupTechnology(28, utf8("CPython"), utf8("3.11.7")));
    EXPECT_THAT(dispatcher.messages(), IsEmpty());
    EXPECT_THAT(agent->getProcessGroupTechnologies(), IsEmpty());
    agent::communication::MessageAllocator allocator(1 << 20);
    EXPECT_EQ(agent->createProcessGroupTechnologiesMessage(allocator), nullptr);
}

TEST_F(ProcessGroupTechnologiesTest, AnInactiveAgentKeepsTheTechnologyForThePeriodicTask)
{
    auto agent = makeAgent();
    pathagenttest::RecordingDispatcher& dispatcher = connect(*agent);
    agent->getActivationState().setDeactivated(true);
    EXPECT_TRUE(agent->addProcessGroupTechnology(28, utf8("CPython"), utf8("3.11.7")));
    EXPECT_THAT(dispatcher.messages(), IsEmpty());
    agent::communication::MessageAllocator allocator(1 << 20);
    // Being deactivated also silences the periodic message, although the technology has been
    // stored by now.
    EXPECT_EQ(agent->createProcessGroupTechnologiesMessage(allocator), nullptr);

    agent->getActivationState().setDeactivated(false);
    // Known already: not sent at once again, but the periodic task carries it.
    EXPECT_TRUE(agent->addProcessGroupTechnology(28, utf8("CPython"), utf8("3.11.7")));
    EXPECT_THAT(dispatcher.messages(), IsEmpty());
    Customprops__CustomProperties* message =
        agent->createProcessGroupTechnologiesMessage(allocator);
    ASSERT_NE(message, nullptr);
    EXPECT_THAT(customproptest::describe(customproptest::pack(*message)),
                ElementsAre("content 119", "PGI 0x22 tech 28 CPython/3.11.7"));
    agent::communication::MessageAllocator::freeMessage(&message->base, allocator);
}

// The agent is deliberately not connected, so it has no dispatcher to send through. The first
// report fails, but the technology is remembered all the same, which is why an identical second
// report returns true.
TEST_F(ProcessGroupTechnologiesTest, AWorkerHandsItsTechnologyOnAndWithoutAWayItIsDropped)
{
    auto agent = makeAgent();
    EXPECT_FALSE(agent->addProcessGroupTechnology(28, utf8("CPython"), utf8("3.11.7")));
    EXPECT_THAT(log->containing("Dropping process tech"),
                ElementsAre("Dropping process tech because there was no way to send it."));
    // It stays known, so the same report is not dropped (nor warned about) twice.
    EXPECT_TRUE(agent->addProcessGroupTechnology(28, utf8("CPython"), utf8("3.11.7")));
    EXPECT_EQ(log->containing("Dropping process tech").size(), 1U);

    auto handler = std::make_unique<TechnologyHandler>();
    // Moving the unique_ptr passes on ownership but leaves the object where it is, so this
    // reference stays usable until destroyMultiProcessHandler.
    TechnologyHandler& worker = *handler;
    agent->setMultiProcessHandler(std::move(handler));
    // A new version is needed here, because repeating 3.11.7 would count as known and never reach
    // the handler.
    EXPECT_TRUE(agent->addProcessGroupTechnology(28, utf8("CPython"), utf8("3.12.1")));
    worker.queued = false;
    EXPECT_FALSE(agent->addProcessGroupTechnology(208, utf8("glibc"), utf8("2.36")));
    EXPECT_THAT(worker.handed, ElementsAre("28 CPython/3.12.1", "208 glibc/2.36"));
    // A refusal by the handler shows only in the return value; the warning is kept for the case
    // with no route at all, so the count stays at one.
    EXPECT_EQ(log->containing("Dropping process tech").size(), 1U);
    agent->destroyMultiProcessHandler();
}

TEST_F(ProcessGroupTechnologiesTest, InitialisationRegistersBothTasksAndReportsTheCLibrary)
{
    auto agent =
        makeAgent({.standaloneResult = true, .adjust = [](agent::Configuration& configuration) {
                       configuration.customProperties["cost"] = "42";
                   }});
    auto center = std::make_unique<agentdouble::PeriodicMessageCenterDouble>();
    // Taken before the center is moved into connect, which has to happen before initialize because
    // the tasks are registered there.
    agentdouble::PeriodicMessageCenterDouble& periodic = *center;
    pathagenttest::RecordingDispatcher& dispatcher = connect(*agent, std::move(center));
    ASSERT_TRUE(agent->initialize());

    std::vector<std::string> tasks;
    std::size_t technologiesTask = 0;
    std::size_t tagsTask = 0;
    const auto events = periodic.events();
    // The position is kept because run picks a producer by its index among all registered events,
    // not just those of this content type.
    for (std::size_t i = 0; i < events.size(); ++i) {
        const auto& event = events[i];
        if (event.contentType != PROTOCOLS__DISPATCHING__CONTENT__TYPE__CUSTOM_PROPERTIES) {
            continue;
        }
        tasks.push_back(fmt::format("{} every {} at once {}", event.options.name,
                                    event.options.periodFactor, event.options.runImmediately));
        (event.options.name == "sendProcessGroupTechDatasTask" ? technologiesTask : tagsTask) = i;
    }
    EXPECT_THAT(tasks, ElementsAre("sendProcessGroupTechDatasTask every 360 at once false",
                                   "sendCustomPropertiesMsgTags every 90 at once true"));
    // The standalone process reported its C library at once.
    EXPECT_THAT(describeAll(dispatcher.messages()),
                Contains(ElementsAre("content 119", ownLibcLine())));
    EXPECT_THAT(run(periodic, technologiesTask), Contains(ownLibcLine()));
    EXPECT_THAT(run(periodic, tagsTask), Contains("PGI 0x22 meta 2 cost=42"));
    agent->shutdown();
    EXPECT_TRUE(agent->getCustomPropertiesBuilder().isShutDown());
}

// The switch removes the tags task but leaves the technologies task in place, so the two are
// registered independently of each other.
TEST_F(ProcessGroupTechnologiesTest, SwitchedOffCustomPropertiesRegisterOnlyTheTechnologies)
{
    auto agent = makeAgent({.adjust = [](agent::Configuration& configuration) {
        configuration.getRuntimeConfig()->setBoolean("debugDisableCustomPropertiesNative", true,
                                                     util::RuntimeConfig::PRIORITY_OPTION, false);
    }});
    auto center = std::make_unique<agentdouble::PeriodicMessageCenterDouble>();
    agentdouble::PeriodicMessageCenterDouble& periodic = *center;
    pathagenttest::RecordingDispatcher& dispatcher = connect(*agent, std::move(center));
    ASSERT_TRUE(agent->initialize());
    std::vector<std::string> names;
    for (const auto& event : periodic.events()) {
        if (event.contentType == PROTOCOLS__DISPATCHING__CONTENT__TYPE__CUSTOM_PROPERTIES) {
            names.push_back(event.options.name);
        }
    }
    EXPECT_THAT(names, ElementsAre("sendProcessGroupTechDatasTask"));
    // Not standalone: no technology of its own.
    EXPECT_THAT(dispatcher.messages(), IsEmpty());
    agent->shutdown();
}

// The whole road: an initialised agent's technologies and custom properties reach the loopback
// monitoring server.
TEST_F(ProcessGroupTechnologiesTest, AnInitialisedAgentsCustomPropertiesReachTheServer)
{
    // The directory and the server are declared before the agent so that they are destroyed after
    // it.
    pathtest::ScratchDirectory scratch;
    testserver::TestMonitoringServer server;
    auto agent =
        makeAgent({.standaloneResult = true,
                   .server = server.url(testserver::COMMUNICATION_PATH),
                   .adjust = [&scratch](agent::Configuration& configuration) {
                       configuration.detectedPaths.dataStoragePath = scratch.path().string();
                       configuration.periodicTaskIntervalMs = std::chrono::milliseconds(100);
                       configuration.customProperties["cost"] = "42";
                   }});
    ASSERT_TRUE(agent->initialize());
    EXPECT_TRUE(agent->addProcessGroupTechnology(28, utf8("CPython"), utf8("3.11.7")));

    // Decodes everything the server has received so far into one flat list, starting afresh on
    // each call. Requests without envelopes add nothing.
    const auto received = [&server] {
        std::vector<std::string> lines;
        for (const auto& request : server.requests()) {
            for (const auto& envelope :
                 request.envelopes.value_or(std::vector<testserver::Envelope>{})) {
                for (const auto& message : envelope.messages) {
                    if (message.contentType ==
                        PROTOCOLS__DISPATCHING__CONTENT__TYPE__CUSTOM_PROPERTIES) {
                        const std::vector<std::uint8_t> bytes(message.content.begin(),
                                                              message.content.end());
                        for (std::string& line : customproptest::describe(bytes)) {
                            lines.push_back(std::move(line));
                        }
                    }
                }
            }
        }
        return lines;
    };
    // The one property "cost" is expected twice, once for the group and once for the group
    // instance.
    const std::vector<std::string> expected = {ownLibcLine(), "PGI 0x22 tech 28 CPython/3.11.7",
                                               "PG 0x11 meta 2 cost=42", "PGI 0x22 meta 2 cost=42"};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto all = [&] {
        const std::vector<std::string> lines = received();
        for (const std::string& line : expected) {
            if (std::find(lines.begin(), lines.end(), line) == lines.end()) {
                return false;
            }
        }
        return true;
    };
    // Ends as soon as all lines are present, or after 20 seconds. Running out of time is not a
    // failure by itself; the checks after shutdown then name each missing line.
    while (!all() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    agent->shutdown();
    for (const std::string& line : expected) {
        EXPECT_THAT(received(), Contains(line));
    }
}

} // namespace
