#include "CoreDispatcherTestSupport.h"
#include "WaitUntil.h"
#include <AgentDouble.h>

#include <agent/resourceattributes/EnrichmentMappings.h>

#include <protocols/dispatching/Message.pb-c.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace enrichmentmappingstest {

using agent::communication::AgentEnrichmentMapping;
using agent::communication::AgentEnrichmentMappingsRequest;
using agent::communication::AgentEnrichmentMappingsResponseMessage;
using agent::communication::MessageAllocator;
using agent::communication::MessageContext;
using namespace agent::resourceattributes;
using testing::ElementsAre;
using testing::HasSubstr;

using ResponseContext = AgentEnrichmentMappingsRequest::ResponseContextType;
constexpr int ENRICHMENT = PROTOCOLS__DISPATCHING__CONTENT__TYPE__AGENT_ENRICHMENT_MAPPINGS;

/// A wire mapping as a test describes it: case 0 none, 3 literal, 4 expression, 5 field and DPL.
struct WireMapping {
    const char* target;
    const char* sourceKey;
    int sourceCase;
    const char* text;
};

/// The packed response; no revision when revision is empty, no mapping list when the mappings
/// are.
std::string packedResponse(std::optional<std::uint64_t> revision,
                           const std::vector<WireMapping>& wire)
{
    Protocols__Messages__Configuration__AgentEnrichmentMappingsResponse response;
    protocols__messages__configuration__agent_enrichment_mappings_response__init(&response);
    if (revision) {
        response.has_configurationrevision = 1;
        response.configurationrevision = *revision;
    }
    std::vector<Protocols__Messages__Configuration__AgentEnrichmentMapping> records(wire.size());
    std::vector<Protocols__Messages__Configuration__AgentEnrichmentMapping*> pointers;
    Protocols__Messages__Configuration__FieldAndDpl fieldAndDpl;
    protocols__messages__configuration__field_and_dpl__init(&fieldAndDpl);
    fieldAndDpl.field = const_cast<char*>("f");
    fieldAndDpl.dpl = const_cast<char*>("d");
    for (std::size_t i = 0; i < wire.size(); ++i) {
        auto& r = records[i];
        protocols__messages__configuration__agent_enrichment_mapping__init(&r);
        r.target = const_cast<char*>(wire[i].target);
        r.sourcekey = const_cast<char*>(wire[i].sourceKey);
        r.source_value_case = static_cast<
            Protocols__Messages__Configuration__AgentEnrichmentMapping__SourceValueCase>(
            wire[i].sourceCase);
        if (wire[i].sourceCase == 3) {
            r.literal = const_cast<char*>(wire[i].text);
        } else if (wire[i].sourceCase == 4) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
            r.expression = const_cast<char*>(wire[i].text);
#pragma GCC diagnostic pop
        } else if (wire[i].sourceCase == 5) {
            r.fieldanddpl = &fieldAndDpl;
        }
        pointers.push_back(&r);
    }
    Protocols__Messages__Configuration__AgentEnrichmentMappings list;
    protocols__messages__configuration__agent_enrichment_mappings__init(&list);
    if (!wire.empty()) {
        list.n_mappings = pointers.size();
        list.mappings = pointers.data();
        response.mappings = &list;
    }
    std::string out(
        protocols__messages__configuration__agent_enrichment_mappings_response__get_packed_size(
            &response),
        '\0');
    protocols__messages__configuration__agent_enrichment_mappings_response__pack(
        &response, reinterpret_cast<std::uint8_t*>(out.data()));
    return out;
}

/// The configuration revision of a packed request.
std::optional<std::int64_t> revisionOf(const std::string& packed)
{
    auto* request = protocols__messages__configuration__agent_enrichment_mappings_request__unpack(
        nullptr, packed.size(), reinterpret_cast<const std::uint8_t*>(packed.data()));
    if (request == nullptr) {
        return std::nullopt;
    }
    std::optional<std::int64_t> revision;
    if (request->has_configurationrevision) {
        revision = request->configurationrevision;
    }
    protocols__messages__configuration__agent_enrichment_mappings_request__free_unpacked(request,
                                                                                         nullptr);
    return revision;
}

class EnrichmentMappingsTest : public testing::Test {
protected:
    void SetUp() override
    {
        detail::resetAgentEnrichmentMappingsForTesting();
        runtime.setBoolean(DEBUG_SWITCH, true, 100, false);
        agent.log = &log;
        agent.runtime = &runtime;
    }
    void TearDown() override { detail::resetAgentEnrichmentMappingsForTesting(); }

    /// The response as the dispatcher hands it over: unpacked into the allocator.
    MessageContext<AgentEnrichmentMappingsResponseMessage> received(const std::string& packed,
                                                                    std::int32_t errorCode = 0)
    {
        auto* content =
            protocols__messages__configuration__agent_enrichment_mappings_response__unpack(
                allocator.getProtobufCAllocator(), packed.size(),
                reinterpret_cast<const std::uint8_t*>(packed.data()));
        header.has_errorcode = errorCode != 0;
        header.errorcode = static_cast<Protocols__Dispatching__ERRORCODE>(errorCode);
        return MessageContext<AgentEnrichmentMappingsResponseMessage>(content, &allocator, &header);
    }

    void handle(const std::string& packed)
    {
        createAgentEnrichmentMappingsResponseHandler(agent)(received(packed));
    }

    /// The revision the next request carries.
    std::int64_t nextRequestRevision()
    {
        auto* request = createAgentEnrichmentMappingsRequestCreator(agent)(allocator);
        EXPECT_TRUE(request->has_configurationrevision);
        EXPECT_EQ(request->contenttype, ENRICHMENT);
        EXPECT_EQ(request->messageversion, 1u);
        const std::int64_t revision = request->configurationrevision;
        MessageAllocator::freeMessage(&request->base, allocator);
        return revision;
    }

    logtest::RecordingLog log;
    util::RuntimeConfig runtime;
    agentdouble::AgentDouble agent;
    MessageAllocator allocator{1 << 20};
    Protocols__Dispatching__Message header = PROTOCOLS__DISPATCHING__MESSAGE__INIT;
};

TEST_F(EnrichmentMappingsTest, StoresResponsesWithARevisionAndSendsItBack)
{
    EXPECT_EQ(nextRequestRevision(), 0);
    EXPECT_EQ(getAgentEnrichmentMappings(), nullptr);

    handle(packedResponse(7, {{"t1", "s1", 3, "one"}, {"t2", "s2", 3, "two"}, {"t3", "", 3, "3"}}));
    EXPECT_EQ(nextRequestRevision(), 7);
    const auto stored = getAgentEnrichmentMappings();
    ASSERT_NE(stored, nullptr);
    EXPECT_THAT(*stored, ElementsAre(AgentEnrichmentMapping{"t1", "s1", false, "one"},
                                     AgentEnrichmentMapping{"t2", "s2", false, "two"},
                                     AgentEnrichmentMapping{"t3", "", false, "3"}));

    // Revision 0 (given or missing) never replaces what is stored.
    handle(packedResponse(std::nullopt, {{"x", "y", 3, "z"}}));
    handle(packedResponse(0, {{"x", "y", 3, "z"}}));
    EXPECT_EQ(nextRequestRevision(), 7);
    EXPECT_EQ(getAgentEnrichmentMappings(), stored);
    EXPECT_FALSE(
        log.containing("without configuration revision, assuming default value of 0!").empty());

    // An empty list with a new revision replaces the mappings with none; readers keep theirs.
    handle(packedResponse(8, {}));
    EXPECT_EQ(nextRequestRevision(), 8);
    ASSERT_NE(getAgentEnrichmentMappings(), nullptr);
    EXPECT_TRUE(getAgentEnrichmentMappings()->empty());
    EXPECT_EQ(stored->size(), 3u);
}

TEST_F(EnrichmentMappingsTest, ConvertsEachSourceValueCase)
{
    const auto logger = agent::communication::EnrichmentDebugLogger(
        &log, runtime.registerBoolean(DEBUG_SWITCH, false));
    const auto result = agent::communication::handleAgentEnrichmentMappingsResponse(
        ResponseContext(received(packedResponse(5, {{"lit", "a", 3, "v"},
                                                    {"expr", "b", 4, "b.upper()"},
                                                    {"dpl", "c", 5, nullptr},
                                                    {nullptr, nullptr, 0, nullptr}})),
                        0),
        logger);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->first, 5);
    EXPECT_THAT(result->second, ElementsAre(AgentEnrichmentMapping{"lit", "a", false, "v"},
                                            AgentEnrichmentMapping{"expr", "b", true, "b.upper()"},
                                            AgentEnrichmentMapping{"", "", false, ""}));
    EXPECT_TRUE(log.contains(
        "agent::communication::handleAgentEnrichmentMappingsResponse: Received agent enrichment "
        "mapping with unknown source value case set: target='dpl', sourceKey='c', "
        "source_value_case='5'; skipping!",
        util::Log::LEVEL_WARNING));
    EXPECT_TRUE(log.contains("agent::communication::handleAgentEnrichmentMappingsResponse: Got 3 "
                             "agent enrichment mappings with revision 5",
                             util::Log::LEVEL_DEBUG));
}

TEST_F(EnrichmentMappingsTest, NoMessageGivesNothingAndDetailLinesFollowTheSwitch)
{
    runtime.setBoolean(DEBUG_SWITCH, false, 100, false);
    const auto logger = agent::communication::EnrichmentDebugLogger(
        &log, runtime.registerBoolean(DEBUG_SWITCH, false));
    EXPECT_FALSE(agent::communication::handleAgentEnrichmentMappingsResponse(
                     ResponseContext(std::nullopt, 3), logger)
                     .has_value());
    EXPECT_TRUE(log.contains("agent::communication::handleAgentEnrichmentMappingsResponse: "
                             "Received response with nullptr for message, errorCode='3'!",
                             util::Log::LEVEL_WARNING));
    handle(packedResponse(9, {{"t", "s", 3, "v"}}));
    EXPECT_TRUE(log.containing("Got agent enrichment mapping").empty());
    EXPECT_EQ(nextRequestRevision(), 9);
    EXPECT_TRUE(log.containing("Created AgentEnrichmentMappingsRequest").empty());

    runtime.setBoolean(DEBUG_SWITCH, true, 100, false);
    EXPECT_EQ(nextRequestRevision(), 9);
    EXPECT_TRUE(log.contains("agent::communication::createAgentEnrichmentMappingsRequest: Created "
                             "AgentEnrichmentMappingsRequest with lastRevision='9'",
                             util::Log::LEVEL_DEBUG));
}

TEST_F(EnrichmentMappingsTest, AnExhaustedAllocatorRefusesTheRequest)
{
    MessageAllocator tiny(8);
    EXPECT_THROW(createAgentEnrichmentMappingsRequestCreator(agent)(tiny),
                 agent::communication::OutOfMessageBuffersException);
}

TEST_F(EnrichmentMappingsTest, RoundTripWithTheMonitoringServer)
{
    // Declared before the server, whose route writes them until it stops.
    std::vector<std::optional<std::int64_t>> sentRevisions;
    std::mutex sentMutex;
    testserver::TestMonitoringServer server;
    coredispatchertest::DispatcherHarness harness;
    harness.build();
    ASSERT_EQ(harness.initialize({{server.url(testserver::COMMUNICATION_PATH)}}).status, 0);
    server.route(testserver::COMMUNICATION_PATH, [&](const testserver::RecordedRequest& request) {
        if (request.method != "POST" || !request.envelopes) {
            return testserver::Reply{};
        }
        std::vector<testserver::EnvelopeMessage> answers;
        for (const auto& envelope : *request.envelopes) {
            for (const auto& message : envelope.messages) {
                if (message.contentType != ENRICHMENT || !message.messageId) {
                    continue;
                }
                std::lock_guard lock(sentMutex);
                sentRevisions.push_back(revisionOf(message.content));
                answers.push_back(coredispatchertest::answer(
                    *message.messageId, ENRICHMENT,
                    packedResponse(11, {{"team", "", 3, "checkout"}, {"k", "s", 4, "s"}})));
            }
        }
        return coredispatchertest::envelopeReply({{coredispatchertest::TENANT, "", answers}});
    });

    const RequestCreator creator = createAgentEnrichmentMappingsRequestCreator(agent);
    const ResponseHandler handler = createAgentEnrichmentMappingsResponseHandler(agent);
    for (int round = 0; round < 2; ++round) {
        auto* request = creator(harness.allocator);
        const auto answer = harness.dispatcher->sendSync0(
            &request->base, PROTOCOLS__DISPATCHING__CONTENT__TYPE__AGENT_ENRICHMENT_MAPPINGS,
            AgentEnrichmentMappingsResponseMessage::descriptor(), {}, nullptr);
        ASSERT_TRUE(answer.has_value());
        handler(MessageContext<AgentEnrichmentMappingsResponseMessage>(*answer));
    }
    {
        std::lock_guard lock(sentMutex);
        EXPECT_THAT(sentRevisions,
                    ElementsAre(std::optional<std::int64_t>(0), std::optional<std::int64_t>(11)));
    }
    ASSERT_NE(getAgentEnrichmentMappings(), nullptr);
    EXPECT_THAT(*getAgentEnrichmentMappings(),
                ElementsAre(AgentEnrichmentMapping{"team", "", false, "checkout"},
                            AgentEnrichmentMapping{"k", "s", true, "s"}));
}

/// Keeps what the agent registers.
class RecordingCenter final : public agent::communication::NoopPeriodicMessageCenter {
public:
    void registerPeriodicRequest(agent::communication::ContentType contentType,
                                 MessageFunction request, AnswerFunction answer,
                                 const ProtobufCMessageDescriptor* descriptor,
                                 const RequestOptions& options, SimpleFunction) override
    {
        registered.push_back(
            {contentType, std::move(request), std::move(answer), descriptor, options.name});
    }

    struct Registration {
        agent::communication::ContentType contentType;
        MessageFunction request;
        AnswerFunction answer;
        const ProtobufCMessageDescriptor* descriptor;
        std::string name;
    };
    std::vector<Registration> registered;
};

TEST_F(EnrichmentMappingsTest, RegistersThePeriodicRequestUnlessSwitchedOff)
{
    RecordingCenter center;
    EXPECT_FALSE(registerPeriodicAgentEnrichmentMappingsRequest(agent)); // no centre
    agent.center = &center;
    ASSERT_TRUE(registerPeriodicAgentEnrichmentMappingsRequest(agent));
    ASSERT_EQ(center.registered.size(), 1u);
    const auto& registration = center.registered[0];
    EXPECT_EQ(registration.name, "PeriodicAgentEnrichmentMappingsRequest");
    EXPECT_EQ(registration.contentType, ENRICHMENT);
    EXPECT_EQ(registration.descriptor, AgentEnrichmentMappingsResponseMessage::descriptor());

    // What the centre runs: the producer's request, the answer's store.
    ProtobufCMessage* produced = registration.request(allocator);
    ASSERT_NE(produced, nullptr);
    EXPECT_EQ(produced->descriptor->name,
              std::string("protocols.messages.configuration.AgentEnrichmentMappingsRequest"));
    MessageAllocator::freeMessage(produced, allocator);
    registration.answer(received(packedResponse(4, {{"a", "b", 3, "c"}})));
    EXPECT_EQ(nextRequestRevision(), 4);

    runtime.setBoolean(DISABLE_OPTION, true, 100, false);
    EXPECT_FALSE(registerPeriodicAgentEnrichmentMappingsRequest(agent));
    EXPECT_EQ(center.registered.size(), 1u);
}

TEST_F(EnrichmentMappingsTest, TheStoreIsSharedBetweenThreads)
{
    constexpr int REVISIONS = 200;
    std::vector<std::string> responses;
    for (int revision = 1; revision <= REVISIONS; ++revision) {
        std::vector<WireMapping> wire(static_cast<std::size_t>(revision % 5),
                                      WireMapping{"t", "s", 3, "v"});
        responses.push_back(packedResponse(static_cast<std::uint64_t>(revision), wire));
    }
    runtime.setBoolean(DEBUG_SWITCH, false, 100, false);
    const ResponseHandler handler = createAgentEnrichmentMappingsResponseHandler(agent);
    std::atomic_bool done{false};
    std::thread writer([&] {
        for (const std::string& packed : responses) {
            handler(received(packed));
        }
        done = true;
    });
    std::int64_t lastSeen = 0;
    bool consistent = true;
    EXPECT_TRUE(testsupport::spinUntil(
        [&] {
            const bool written = done.load();
            const std::int64_t revision = detail::storedAgentEnrichmentMappingsRevision();
            const auto mappings = getAgentEnrichmentMappings();
            consistent = consistent && revision >= lastSeen;
            consistent = consistent && (mappings == nullptr || mappings->size() <= 4);
            lastSeen = revision;
            return written;
        },
        "the writer to handle every response"));
    testsupport::joinWithin(writer, "the writer to end");
    EXPECT_TRUE(consistent);
    EXPECT_EQ(detail::storedAgentEnrichmentMappingsRevision(), REVISIONS);
    EXPECT_EQ(getAgentEnrichmentMappings()->size(), static_cast<std::size_t>(REVISIONS % 5));
}

} // namespace enrichmentmappingstest
