/*
 * Tests the path agent from its mode and fork handling up to the messages it sends. The first
 * group uses bare agents and looks at single answers: standalone mode, agent state event,
 * enrichment hash, memory dump factory. The second group gives the agent a core and a recording
 * dispatcher, and follows a traced request from the core through the sender and the processor to
 * the dispatcher. Message bytes are borrowed from an allocator, and several tests check that its
 * allocated size returns to zero. A running sender is flushed and then stopped before its messages
 * are read.
 */
#include <agent/AgentCapability.h>
#include <agent/CorrelationNotInitializedException.h>
#include <agent/DefaultSubPathMessageProcessor.h>
#include <agent/PathAgent.h>
#include <agent/SubPathSender.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/communication/SendContext.h>
#include <agent/multiprocess/IMultiProcessHandler.h>
#include <basics/hash/Wyhash.h>
#include <correlation/Correlation.h>
#include <correlation/core/CorrelationState.h>
#include <correlation/linking/TraceId.h>
#include <util/AssertionErrorException.h>
#include <util/IllegalStateException.h>
#include <util/RuntimeConfig.h>

#include <protocols/messages/configuration/AgentState.pb-c.h>
#include <protocols/messages/configuration/ConfigurationRequest.pb-c.h>

#include "PathAgentTestSupport.h"

#include <ClosedPlatformEndpointsEnvironment.h>
#include <CorrelationTestSupport.h>
#include <ManualOsClock.h>
#include <ProtobufRoundTrip.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace pathagenttest {

/// Agents that initialise start their cloud and platform detections: every metadata service of
/// this binary stays on a closed loopback port.
[[maybe_unused]] ::testing::Environment* const g_closedPlatformEndpoints =
    ::testing::AddGlobalTestEnvironment(new testsupport::ClosedPlatformEndpointsEnvironment);

using agent::PathAgent;

// Holds no agent of its own, so a test can build several with different options.
class PathAgentTest : public ::testing::Test, public PathAgentFixture {};

// Standalone is the "or" of both inputs: the process group result alone is enough, and the setting
// counts only when the result is false. For example, result false with setting true still gives
// standalone.
TEST_F(PathAgentTest, StandaloneComesFromTheProcessGroupResultOrElseTheSettings)
{
    struct Case {
        bool result;
        bool setting;
        bool standalone;
    };
    for (const Case c : {Case{true, false, true}, Case{true, true, true},
                         Case{false, true, true}, Case{false, false, false}}) {
        // The two values are given by position, so they depend on the order of the first members
        // of PathAgentOptions.
        auto agent = makePathAgent({c.result, c.setting});
        EXPECT_EQ(agent->isStandalone(), c.standalone) << c.result << " " << c.setting;
        // A standalone process has no host agent whose installation it could check.
        EXPECT_EQ(agent->shouldCheckInstallationState(), !c.standalone);
    }
}

/// Records the fork phases it is told about.
class RecordingHandler final : public agent::multiprocess::IMultiProcessHandler {
public:
    // Keeps a reference only: the journal must outlive the handler, and so the agent that owns the
    // handler.
    explicit RecordingHandler(std::vector<std::string>& journal) : m_journal(journal) {}
    void shutdown() override { m_journal.push_back("shutdown"); }
    void atfork_prepare() override { m_journal.push_back("prepare"); }
    void atfork_parent() override { m_journal.push_back("parent"); }
    void atfork_child() override { m_journal.push_back("child"); }

private:
    std::vector<std::string>& m_journal;
};

// Without a handler the prepare and parent phases have no effect on the shutdown flag, while the
// child phase requests a shutdown. With a handler all three phases are passed on and no shutdown
// is requested.
TEST_F(PathAgentTest, ForkPhasesGoToTheMultiProcessHandlerOrElseTheChildShutsDown)
{
    auto alone = makePathAgent();
    EXPECT_EQ(alone->getMultiProcessHandler(), nullptr);
    alone->prepareFork();
    alone->afterForkInParent();
    EXPECT_FALSE(alone->isShutdownRequested());
    alone->afterForkInChild();
    EXPECT_TRUE(alone->isShutdownRequested());

    // Declared before the agent so that it is destroyed after it, because the handler inside the
    // agent writes to it.
    std::vector<std::string> journal;
    auto forking = makePathAgent();
    forking->setMultiProcessHandler(std::make_unique<RecordingHandler>(journal));
    ASSERT_NE(forking->getMultiProcessHandler(), nullptr);
    forking->prepareFork();
    forking->afterForkInParent();
    forking->afterForkInChild();
    // The comparison is exact, so a "shutdown" entry would fail it too. It has to come before the
    // handler is destroyed below.
    EXPECT_EQ(journal, (std::vector<std::string>{"prepare", "parent", "child"}));
    EXPECT_FALSE(forking->isShutdownRequested());
    forking->destroyMultiProcessHandler();
    EXPECT_EQ(forking->getMultiProcessHandler(), nullptr);
}

TEST_F(PathAgentTest, TheCustomRulesetRevisionIsAlwaysMinusOne)
{
    auto agent = makePathAgent();
    agent::communication::MessageAllocator allocator(1 << 16);
    Protocols__Messages__Configuration__ConfigurationRequest request;
    protocols__messages__configuration__configuration_request__init(&request);
    agent->fillCustomRulesetRequest(request, allocator);
    // protobuf-c sends an optional number only when its has_ flag is set, so the value alone would
    // not reach the receiver.
    EXPECT_TRUE(request.has_customsensorrevisionsum);
    EXPECT_EQ(request.customsensorrevisionsum, -1);
}

using AgentState = Protocols__Messages__Configuration__AgentState;

// Sends the event through packing and unpacking, so the tests see what a receiver would see. The
// result lives on the heap and does not depend on the event or the allocator.
testsupport::UnpackedOnHeap<AgentState> agentStateOf(PathAgent& agent,
                                                     agent::communication::MessageAllocator& allocator)
{
    // The event is a temporary that lives until the end of this statement. Its memory must be back
    // by the next line, which is what the check there relies on.
    auto state = testsupport::roundTrip<AgentState>(&agent.createAgentStateEvent(allocator)->base,
                                                    allocator);
    EXPECT_EQ(allocator.getAllocatedSize(), 0u) << "the event kept memory of the allocator";
    return state;
}

std::string textOf(const Protocols__Dispatching__HashableString* text)
{
    if (text == nullptr || !text->has_value) {
        return "<none>";
    }
    return std::string(reinterpret_cast<const char*>(text->value.data), text->value.len);
}

// Builds the event three times from one agent: without an enrichment list, with an empty one and
// with nine pairs. Only the last may carry attributes and a hash.
TEST_F(PathAgentTest, AgentStateCarriesModeCapabilitiesAndTheTechnologyEnrichment)
{
    // CPU sampling supported, allocation sampling not.
    auto agent = makePathAgent({.capabilities = 0x14bd});
    agent::communication::MessageAllocator allocator(1 << 20);

    auto plain = agentStateOf(*agent, allocator);
    ASSERT_NE(plain, nullptr);
    EXPECT_TRUE(plain->has_active);
    EXPECT_TRUE(plain->has_agentmonitoringmode);
    EXPECT_EQ(static_cast<std::uint32_t>(plain->agentmonitoringmode),
              agent->getAgentMonitoringModeManager().getCurrentMode());
    EXPECT_TRUE(plain->has_livedebugger);
    EXPECT_FALSE(plain->livedebugger);
    EXPECT_TRUE(plain->has_agentcapabilitycpusampling);
    EXPECT_TRUE(plain->agentcapabilitycpusampling);
    EXPECT_TRUE(plain->has_agentcapabilityallocationsampling);
    EXPECT_FALSE(plain->agentcapabilityallocationsampling);
    // No technology attributes: neither list nor hash.
    EXPECT_EQ(plain->n_enrichmentattributes, 0u);
    EXPECT_FALSE(plain->has_enrichmentattributeshash);
    // The test agent remembers which realm and type it was last asked for, so this shows that the
    // event asks for technology attributes and no others.
    ASSERT_TRUE(agent->askedRealm.has_value());
    EXPECT_EQ(*agent->askedRealm, ::resourceattributes::Realm::Technology);
    EXPECT_EQ(static_cast<int>(*agent->askedType), 0);

    // An empty list counts as no list. The hash of an empty list would be 0, and it is left out
    // instead of being sent as 0.
    agent->enrichment = agent::resourceattributes::EnrichmentList{};
    EXPECT_FALSE(agentStateOf(*agent, allocator)->has_enrichmentattributeshash);

    // Nine pairs: the pointer array grows past its first block of eight.
    agent::resourceattributes::EnrichmentList attributes;
    for (int i = 0; i < 9; ++i) {
        // The values hold a two-byte UTF-8 character, so the comparison below also shows that
        // bytes outside ASCII arrive unchanged.
        attributes.emplace_back("key" + std::to_string(i), "value \xc3\xa4 " + std::to_string(i));
    }
    // Assigned as a copy, because the original is the reference for the comparisons that follow.
    agent->enrichment = attributes;
    auto enriched = agentStateOf(*agent, allocator);
    ASSERT_NE(enriched, nullptr);
    ASSERT_EQ(enriched->n_enrichmentattributes, attributes.size());
    for (std::size_t i = 0; i < attributes.size(); ++i) {
        const auto* attribute = enriched->enrichmentattributes[i];
        EXPECT_EQ(textOf(attribute->attributekey), attributes[i].first);
        // The content is a oneof, which protobuf-c keeps in a union: the string pointer may be
        // read only after the case has been checked. ASSERT stops the test before a wrong read.
        ASSERT_EQ(attribute->content_case,
                  PROTOCOLS__MESSAGES__ATTACHMENT__SPAN_ATTRIBUTE_MESSAGE__CONTENT_STRING_CONTENT);
        EXPECT_EQ(textOf(attribute->stringcontent), attributes[i].second);
        EXPECT_FALSE(attribute->attributekey->has_ccsid);
        EXPECT_FALSE(attribute->stringcontent->has_ccsid);
    }
    EXPECT_TRUE(enriched->has_enrichmentattributeshash);
    // The receiver gets the same hash that the static function gives for the same pairs in the
    // same order.
    EXPECT_EQ(enriched->enrichmentattributeshash, PathAgent::enrichmentHash(attributes));
}

// The value of 4096 bytes cannot fit into an allocator of 2048, so building the event has to fail
// part way. Whatever had been allocated by then must be given back as the exception passes.
TEST_F(PathAgentTest, TheOutOfBuffersFailureOfTheEnrichmentLeavesNothingAllocated)
{
    auto agent = makePathAgent();
    agent->enrichment =
        agent::resourceattributes::EnrichmentList{{"k", std::string(4096, 'v')}};
    agent::communication::MessageAllocator allocator(2048);
    EXPECT_ANY_THROW(agent->createAgentStateEvent(allocator));
    EXPECT_EQ(allocator.getAllocatedSize(), 0u);
}

TEST(PathAgentHashTest, EnrichmentHashCombinesKeyAndValueHashesInOrder)
{
    // Reference values of the combination step, computed apart with 128-bit integers.
    EXPECT_EQ(PathAgent::combineHash(0, 0), 0x60c06e5aa6716029ULL);
    EXPECT_EQ(PathAgent::combineHash(0x1234, 0x5678), 0x8d55aea0fd0610beULL);
    // Chaining feeds the result of one step in as the first argument of the next. This is how a
    // whole list is folded.
    EXPECT_EQ(PathAgent::combineHash(PathAgent::combineHash(0, 1), 2), 0x8cd60fa32aa52951ULL);

    // The same hash with seed 0 that the enrichment hash uses for each key and value. Another seed
    // would break the comparison below.
    const auto wy = [](const std::string& text) {
        return basics::hash::wyhash(text.data(), text.size(), 0);
    };
    using List = agent::resourceattributes::EnrichmentList;
    const List one{{"a", "b"}};
    // Traces one pair by hand: start at 0, fold in the hash of the key, then that of the value.
    EXPECT_EQ(PathAgent::enrichmentHash(one),
              PathAgent::combineHash(PathAgent::combineHash(0, wy("a")), wy("b")));
    // With no pairs nothing is folded in, and the start value 0 comes back.
    EXPECT_EQ(PathAgent::enrichmentHash({}), 0u);
    // Order and the boundary between key and value matter.
    EXPECT_NE(PathAgent::enrichmentHash({{"a", "b"}, {"c", "d"}}),
              PathAgent::enrichmentHash({{"c", "d"}, {"a", "b"}}));
    EXPECT_NE(PathAgent::enrichmentHash({{"ab", "c"}}), PathAgent::enrichmentHash({{"a", "bc"}}));
}

/// Counts the factory's calls; makes no handler (its class lives in a higher layer).
int memoryDumpFactoryCalls = 0;
// The mode of the latest call, or -1 as long as there was none. The factory is given only the
// agent and the mode, so it reports through globals.
int memoryDumpFactoryMode = -1;
std::shared_ptr<agent::supportalert::SingleProcessMemoryDumpHandler> countingFactory(PathAgent&,
                                                                                     int mode)
{
    ++memoryDumpFactoryCalls;
    memoryDumpFactoryMode = mode;
    return nullptr;
}

// Both conditions are needed: the factory is called once when the agent is standalone and uses the
// server protocol, and not at all when either is missing.
TEST_F(PathAgentTest, OnlyAStandaloneAgentThatTalksTheProtocolAsksForAMemoryDumpHandler)
{
    // The factory is set for the class, not for one agent, and would stay in place for later
    // tests. The last line of this test takes it out again, and the test uses only EXPECT so that
    // this line is always reached.
    PathAgent::setSingleProcessMemoryDumpHandlerFactory(&countingFactory);
    struct Case {
        bool standalone;
        bool protocol;
        int calls;
    };
    for (const Case c : {Case{false, true, 0}, Case{true, false, 0}, Case{true, true, 1}}) {
        // Reset before the agent is built, so a call made during its construction would be counted
        // as well.
        memoryDumpFactoryCalls = 0;
        auto agent = makePathAgent({.standaloneResult = c.standalone, .serverProtocol = c.protocol});
        EXPECT_EQ(agent->createSingleProcessMemoryDumpHandler(), nullptr);
        EXPECT_EQ(memoryDumpFactoryCalls, c.calls) << c.standalone << " " << c.protocol;
    }
    // Only the last case calls the factory, so this is the mode of that single call.
    EXPECT_EQ(memoryDumpFactoryMode, 0);
    PathAgent::setSingleProcessMemoryDumpHandlerFactory(nullptr);
}

// The state does not exist until it is asked for. Once created, it has its pool data at hand, and
// each pool value as well as the path counter starts at zero.
TEST_F(PathAgentTest, TheCorrelationStateComesWithZeroedPoolData)
{
    auto agent = makePathAgent();
    EXPECT_EQ(agent->getCorrelationState(), nullptr);
    agent->createCorrelationState();
    ASSERT_NE(agent->getCorrelationState(), nullptr);
    const auto* pools = agent->getCorrelationState()->getPoolData();
    ASSERT_NE(pools, nullptr);
    for (const auto& value : pools->values) {
        EXPECT_EQ(value.load(), 0);
    }
    EXPECT_EQ(agent->getCorrelationState()->counters().load(correlation::CorrelationState::PATHS),
              0);
}

/// A path agent with a tracing core on the fake collaborators and messaging over a recording
/// dispatcher.
class TracingPathAgentTest : public PathAgentTest {
protected:
    // The dispatcher is connected before the core is handed over. The raw core pointer is taken
    // first because the move leaves `core` empty.
    void SetUp() override
    {
        agent = makePathAgent();
        dispatcher = &connect(*agent);
        auto core = collaborators.build(config, startup, *log);
        initializeCore(*core);
        corePointer = core.get();
        ASSERT_TRUE(agent->setCorrelation(std::move(core)));
    }
    // Only destroys the agent. The tests that start its sender stop it themselves before they end.
    void TearDown() override { agent.reset(); }

    util::RuntimeConfig config;
    correlation::CorrelationStartupConfig startup;
    correlationtest::CorrelationCollaborators collaborators;
    // Declared after the configuration and the collaborators, which the core inside it was built
    // from, so it would be destroyed before them in any case.
    std::unique_ptr<TestPathAgent> agent;
    RecordingDispatcher* dispatcher = nullptr;
    correlation::Correlation* corePointer = nullptr;
};

// Covers three rules in one run: a second core is refused and the first stays, a second start of
// the sender throws, and the sender from the first start still delivers afterwards.
TEST_F(TracingPathAgentTest, TheSenderStartsOnceAndItsPathsReachTheDispatcher)
{
    // The agent already has a core from SetUp, so the call is turned down with a log line, and the
    // pointer check below shows that the null did not replace it.
    EXPECT_FALSE(agent->setCorrelation(nullptr));
    EXPECT_TRUE(logged("Correlation already instantiated"));
    EXPECT_EQ(agent->getCorrelation(), corePointer);

    agent->startSubPathSender();
    ASSERT_NE(agent->getSubPathSender(), nullptr);
    try {
        agent->startSubPathSender();
        ADD_FAILURE() << "started twice";
    } catch (const util::IllegalStateException& e) {
        // The exception text names the condition that did not hold, which tells this failure from
        // other illegal states.
        EXPECT_NE(std::string(e.what()).find("subPathSender == nullptr"), std::string::npos);
    }

    ASSERT_TRUE(traceOneRequest(*corePointer));
    // The flush comes before the stop so that the finished path is sent while the sender still
    // runs. After the stop no more messages are added, and the list can be read.
    agent->getSubPathSender()->flush();
    agent->stopSubPathSending();
    const auto messages = dispatcher->messages();
    ASSERT_FALSE(messages.empty());
    for (const auto& message : messages) {
        EXPECT_EQ(message.type, PROTOCOLS__DISPATCHING__CONTENT__TYPE__SUB_PATH);
        EXPECT_FALSE(message.bytes.empty());
    }
    // Every message went back to the dispatcher's allocator.
    EXPECT_EQ(dispatcher->getMessageAllocator().getAllocatedSize(), 0u);
}

TEST_F(TracingPathAgentTest, WithoutTheTracingCapabilityNoSenderStarts)
{
    // Clears one bit of the capabilities used elsewhere: 0x14bd without 0x400 is 0x10bd. This
    // agent has no core either, and the start must return quietly instead of throwing.
    auto untraced = makePathAgent({.capabilities = 0x14bd & ~0x400u});
    untraced->startSubPathSender();
    EXPECT_EQ(untraced->getSubPathSender(), nullptr);
    EXPECT_TRUE(logged("SubPathSender not started because the Tracing feature isn't enabled"));
}

/// A sub-path message as the serializer hands it over, with its bytes in the allocator.
correlation::ISubPathMessageVisitor::Data messageData(
    agent::communication::MessageAllocator& allocator, const std::string& content,
    std::shared_ptr<correlation::TraceId> traceId)
{
    void* block = allocator.alloc(content.size());
    std::memcpy(block, content.data(), content.size());
    correlation::ISubPathMessageVisitor::Data data;
    // From here on the data owns the block and gives it back to this allocator, so the allocator
    // must outlive the data.
    data.bytes = agent::communication::MessageAllocator::AutoPointer(&allocator, block,
                                                                    content.size());
    // The fixed numbers here turn up again in the expected log line: tag 7, handle 5, sequence 2.
    data.tagId = 7;
    data.handle = 5;
    data.traceId = std::move(traceId);
    data.sequence = 2;
    return data;
}

TEST_F(TracingPathAgentTest, TheSenderThreadMakesNoCallOnTheAgent)
{
    // A switched-off agent joins its sender thread only in its own destructor, while the
    // thread may still run cycles: a call on the agent from there would race with the
    // destruction (the agent's type changes under it).
    agent->startSubPathSender();
    ASSERT_TRUE(traceOneRequest(*corePointer));
    agent->getSubPathSender()->flush();
    agent->stopSubPathSending();
    // Shows that the sender thread did send something. Without that, a call count of zero would
    // prove nothing.
    EXPECT_FALSE(dispatcher->messages().empty());
    EXPECT_EQ(agent->senderThreadCalls.load(), 0);
}

// Uses a processor of its own and calls it directly, first without an agent and then with one. The
// sender is only an argument here and is never started.
TEST_F(TracingPathAgentTest, TheDefaultProcessorHandsEachMessageOverAsASubPathMessage)
{
    agent::DefaultSubPathMessageProcessor processor;
    testsupport::ManualOsClock clock;
    agent::SubPathSender sender(log.get(), config, &clock, nullptr, corePointer, &processor, {});
    auto& allocator = dispatcher->getMessageAllocator();

    // Without its path agent the processor fails its assertion and sends nothing.
    auto data = messageData(allocator, "abc", nullptr);
    EXPECT_THROW(processor.sendPaths(*corePointer, sender, correlation::SendState{0x1}),
                 util::AssertionErrorException);
    // The failed call must leave the bytes in `data`, because the same data is sent once the agent
    // is attached.
    EXPECT_THROW(processor.visit(agent::communication::SendContext{}, data),
                 util::AssertionErrorException);
    EXPECT_TRUE(dispatcher->messages().empty());

    processor.attach(*agent);
    processor.visit(agent::communication::SendContext{}, data);
    // The bytes were taken over (and went back to the allocator with the sent message).
    EXPECT_EQ(data.bytes.data(), nullptr);
    // Lets go of whatever the data still holds, so that the allocator check at the end concerns
    // the sent message alone.
    data = {};
    const auto messages = dispatcher->messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].type, 36);
    EXPECT_EQ(std::string(messages[0].bytes.begin(), messages[0].bytes.end()), "abc");
    EXPECT_EQ(allocator.getAllocatedSize(), 0u);
}

// Sends one message for each case and looks for the log line: none with the switch off, one with
// it on, whether or not the message has a trace id.
TEST_F(TracingPathAgentTest, TheDispatchedLineFollowsItsSwitch)
{
    agent::DefaultSubPathMessageProcessor processor;
    processor.attach(*agent);
    auto& allocator = dispatcher->getMessageAllocator();
    correlation::TraceId::Bytes bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Gives each byte its own value, a0, a1 and so on, so a wrong order or a dropped byte
        // would show in the hex text.
        bytes[i] = static_cast<std::uint8_t>(0xa0 + i);
    }
    struct Case {
        bool on;
        std::shared_ptr<correlation::TraceId> traceId;
        const char* expected; // null: no line
    };
    // A missing trace id is written as NULL and does not suppress the line. A present one appears
    // as hex digits in the order of its bytes.
    const Case cases[] = {
        {false, nullptr, nullptr},
        {true, nullptr,
         "Dispatched SubPathMessage: HTrelline(0x0000000000000005) tagId(7) TraceId(NULL) "
         "seqNo(2) SendContext: Target(0) Priority(2) SenderId(0x0000000000000000) No "
         "Attributes"},
        {true, std::make_shared<correlation::TraceId>(bytes),
         "TraceId(a0a1a2a3a4a5a6a7a8a9aaabacadaeaf) seqNo(2)"},
    };
    for (const Case& c : cases) {
        // Each case starts with an empty log, or a line from the case before would be found again.
        log->clear();
        agent->getRuntimeConfig().registerBoolean("debugLogPathSendContextNative", false);
        agent->getRuntimeConfig().setBoolean("debugLogPathSendContextNative", c.on, 1, true);
        auto data = messageData(allocator, "m", c.traceId);
        processor.visit(agent::communication::SendContext{}, data);
        bool found = false;
        // Searches for the fixed start of the line and not for the expected text, so a line that
        // appears with the switch off is noticed too.
        for (const auto& message : log->messages()) {
            if (message.text.find("Dispatched SubPathMessage") != std::string::npos) {
                found = true;
                EXPECT_EQ(message.level, util::Log::LEVEL_DEBUG);
                if (c.expected != nullptr) {
                    EXPECT_NE(message.text.find(c.expected), std::string::npos) << message.text;
                }
            }
        }
        EXPECT_EQ(found, c.expected != nullptr);
    }
}

// An attached agent without the server protocol is a normal state: both calls return quietly. A
// processor with no agent at all throws instead.
TEST_F(PathAgentTest, WithoutTheServerProtocolTheDefaultProcessorDoesNothing)
{
    auto spanAgent = makePathAgent({.serverProtocol = false});
    ASSERT_FALSE(spanAgent->usesSorbanixProtocol());
    agent::DefaultSubPathMessageProcessor processor;
    processor.attach(*spanAgent);
    agent::communication::MessageAllocator allocator(1 << 16);
    // Declared after the allocator and so destroyed before it, which the block needs in order to
    // be given back.
    auto data = messageData(allocator, "abc", nullptr);
    processor.visit(agent::communication::SendContext{}, data);
    // Nothing took the bytes: they go back to the allocator with the data.
    EXPECT_NE(data.bytes.data(), nullptr);

    util::RuntimeConfig config;
    correlation::CorrelationStartupConfig startup;
    correlationtest::CorrelationCollaborators collaborators;
    auto core = collaborators.build(config, startup, *log);
    testsupport::ManualOsClock clock;
    agent::SubPathSender sender(log.get(), config, &clock, nullptr, core.get(), &processor, {});
    EXPECT_NO_THROW(processor.sendPaths(*core, sender, correlation::SendState{0x1}));
}

} // namespace pathagenttest

namespace pathagenttest {

TEST(CorrelationNotInitializedExceptionTest, NamesItselfAndTheMissingCore)
{
    const agent::CorrelationNotInitializedException e;
    // The plain message has no class name, while what() puts it in front.
    EXPECT_EQ(e.getMessage(), "Correlation not yet created or already deleted");
    // A search that may match only at position 0 is a test for the beginning, so what() may go on
    // with further text.
    EXPECT_EQ(std::string(e.what()).rfind("CorrelationNotInitializedException: Correlation not yet "
                                          "created or already deleted",
                                          0),
              0u)
        << e.what();
}

} // namespace pathagenttest
