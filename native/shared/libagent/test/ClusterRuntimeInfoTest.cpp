/*
 * Follows cluster runtime information from a server response through the agent: into the
 * container, out to signal receivers and the endpoint dispatcher, and onto disk, from where a
 * restarted agent takes it up. ResponseBuilder makes the responses in memory, and the plain tests
 * feed them to the fill and file functions or work directly on the local and shared-memory
 * containers, also under threads and forks. The agent tests share one log, scratch directory and
 * memory segment per test, so a second agent made in a test acts as a restart, and log counts add
 * up over both agents.
 */
#include <agent/Agent.h>
#include <agent/ClusterTimeProvider.h>
#include <agent/Configuration.h>
#include <agent/DefaultClusterRuntimeInfoContainer.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/communication/Messaging.h>
#include <agent/configuration/ClusterRuntimeInfoCache.h>
#include <agent/multiprocess/SharedClusterRuntimeInfoContainer.h>
#include <agent/multiprocess/SharedClusterTimeContainer.h>
#include <agent/multiprocess/SharedMemoryManager.h>
#include <agent/serveridlogic/ServerIdLogic.h>

#include <osapi/clocks/ClockChoice.h>
#include <util/AprPool.h>
#include <util/RuntimeConfig.h>

#include <AgentLogTestSupport.h>
#include <CannedSyncDispatcher.h>
#include <EnvironmentTestSupport.h>
#include <ForkedChildren.h>
#include <LogTestSupport.h>
#include <ManualOsClock.h>
#include <PathTestSupport.h>
#include <ScratchSegment.h>

#include <protocols/dispatching/String.pb-c.h>
#include <protocols/messages/InitialSetupResponse.pb-c.h>
#include <protocols/messages/shared/ClusterRuntimeInfoRequest.pb-c.h>
#include <protocols/messages/shared/ClusterRuntimeInfoResponse.pb-c.h>
#include <protocols/messages/shared/ClusterTimeRequest.pb-c.h>
#include <protocols/messages/shared/ClusterTimeResponse.pb-c.h>
#include <protocols/messages/shared/EntityInfo.pb-c.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace clusterinfotest {

using agent::IClusterRuntimeInfoContainer;
using agent::communication::MessageAllocator;
using agent::configuration::ClusterRuntimeInfoConfig;
using agent::configuration::ClusterRuntimeInfoLite;
using agent::multiprocess::SharedMemoryManager;

constexpr auto SERVER = PROTOCOLS__DISPATCHING__ENTITY__TYPE__SERVER;
constexpr auto COLLECTOR = PROTOCOLS__DISPATCHING__ENTITY__TYPE__COLLECTOR;

/// A response built in plain memory: entities with their URIs, packed into wire form on demand.
class ResponseBuilder {
public:
    // The generated init function sets the descriptor that protobuf-c needs for packing, and the
    // defaults. It has to run before any field is set, because it overwrites the whole struct.
    explicit ResponseBuilder(std::int32_t revision)
    {
        protocols__messages__shared__cluster_runtime_info_response__init(&m_response);
        m_response.revision = revision;
    }

    // The setters return the builder for chaining. Each optional value also needs its has_ flag,
    // so leaving out the call gives a response without the field, which several tests rely on.
    ResponseBuilder& clusterId(std::int32_t id)
    {
        m_response.has_clusterid = 1;
        m_response.clusterid = id;
        return *this;
    }
    ResponseBuilder& exponent(std::int32_t value)
    {
        m_response.has_virtualserverarraysizeexponent = 1;
        m_response.virtualserverarraysizeexponent = value;
        return *this;
    }
    ResponseBuilder& ignoreInitialEndpoints(bool value)
    {
        m_response.has_ignoreinitialendpoints = 1;
        m_response.ignoreinitialendpoints = value ? 1 : 0;
        return *this;
    }
    /// An entity; priority -1 leaves it out.
    ResponseBuilder& entity(Protocols__Dispatching__ENTITYTYPE type, std::int32_t id,
                            std::vector<std::string> uris = {}, std::int32_t priority = -1)
    {
        // Kept in call order, which is the order of the entities in the response and so of the
        // server ids the tests expect.
        m_entityPointers.push_back(makeEntity(type, id, std::move(uris), priority));
        return *this;
    }
    ResponseBuilder& dumpSupporting(std::int32_t id, std::vector<std::string> uris,
                                    std::int32_t priority = -1)
    {
        // These go into an array of their own, with the type fixed to COLLECTOR. The same id may
        // be added twice, which the fill test uses.
        m_dumpPointers.push_back(makeEntity(COLLECTOR, id, std::move(uris), priority));
        return *this;
    }
    ResponseBuilder& liveDebugging(Protocols__Dispatching__ENTITYTYPE type,
                                   std::vector<std::string> uris, std::int32_t priority = -1)
    {
        // The id is fixed at 1, as the tests look up live-debugging endpoints by priority and URI.
        m_livePointers.push_back(makeEntity(type, 1, std::move(uris), priority));
        return *this;
    }

    /// The response with its arrays in place; valid while the builder lives.
    const Protocols__Messages__Shared__ClusterRuntimeInfoResponse& get()
    {
        // The array addresses are taken here and not while adding, because a growing vector may
        // move its storage. After adding more entities, call get() again before using the
        // response.
        m_response.n_entityinfo = m_entityPointers.size();
        m_response.entityinfo = m_entityPointers.data();
        m_response.n_dumpsupportingendpoints = m_dumpPointers.size();
        m_response.dumpsupportingendpoints = m_dumpPointers.data();
        m_response.n_livedebuggingendpoints = m_livePointers.size();
        m_response.livedebuggingendpoints = m_livePointers.data();
        return m_response;
    }

    // Goes through get(), so that the arrays of everything added so far are in place before the
    // message is handed on.
    agent::communication::BaseMessageContext received(MessageAllocator& allocator)
    {
        return testsupport::receivedMessage(allocator, get().base);
    }

private:
    // A chain of pointers into itself: info.uri points to pointers, these to strings, and these to
    // the bytes in texts. Once it is built, no vector in it may be resized, and the object may not
    // be copied.
    struct Entity {
        Protocols__Messages__Shared__EntityInfo info;
        std::vector<std::string> texts;
        std::vector<Protocols__Dispatching__String> strings;
        std::vector<Protocols__Dispatching__String*> pointers;
    };

    Protocols__Messages__Shared__EntityInfo* makeEntity(Protocols__Dispatching__ENTITYTYPE type,
                                                        std::int32_t id,
                                                        std::vector<std::string> uris,
                                                        std::int32_t priority)
    {
        auto entity = std::make_unique<Entity>();
        protocols__messages__shared__entity_info__init(&entity->info);
        entity->info.has_entity = 1;
        entity->info.entity = type;
        entity->info.id = id;
        // Zero is a priority that is really sent; a negative argument leaves the field absent. The
        // fill test shows that an absent one is filed under 0.
        if (priority >= 0) {
            entity->info.has_priority = 1;
            entity->info.priority = priority;
        }
        entity->texts = std::move(uris);
        // Sized once before the loop, so the addresses of its elements taken below stay valid. The
        // vector of pointers may grow by push_back, because its own address is read after the
        // loop.
        entity->strings.resize(entity->texts.size());
        for (std::size_t i = 0; i < entity->texts.size(); ++i) {
            protocols__dispatching__string__init(&entity->strings[i]);
            entity->strings[i].has_value = 1;
            // Points at the characters owned by texts without copying them. A short string may
            // keep its characters inside the string object, so the elements of texts must stay
            // where they are.
            entity->strings[i].value.data =
                reinterpret_cast<std::uint8_t*>(entity->texts[i].data());
            entity->strings[i].value.len = entity->texts[i].size();
            entity->pointers.push_back(&entity->strings[i]);
        }
        entity->info.n_uri = entity->pointers.size();
        entity->info.uri = entity->pointers.data();
        // The unique_ptr keeps the Entity at one heap address while the vector grows, so the
        // returned pointer holds as long as the builder lives.
        m_entities.push_back(std::move(entity));
        return &m_entities.back()->info;
    }

    Protocols__Messages__Shared__ClusterRuntimeInfoResponse m_response;
    std::vector<std::unique_ptr<Entity>> m_entities;
    std::vector<Protocols__Messages__Shared__EntityInfo*> m_entityPointers;
    std::vector<Protocols__Messages__Shared__EntityInfo*> m_dumpPointers;
    std::vector<Protocols__Messages__Shared__EntityInfo*> m_livePointers;
};

/// Keeps the endpoint updates and the ignore flag the agent hands over.
class EndpointDispatcher final : public testsupport::NullDispatcher {
public:
    // One element per call, so the size of updates tells how often endpoints were handed over, and
    // an empty list that nothing was.
    void updateEndpoints(const std::map<std::int32_t, PrioritizedUris>& endpoints) override
    {
        updates.push_back(endpoints);
    }
    void setIgnoreInitialEndpoints(bool ignore) override { ignored.push_back(ignore); }

    std::vector<std::map<std::int32_t, PrioritizedUris>> updates;
    std::vector<bool> ignored;
};

using testsupport::ScratchSegment;

// Records the collectors handed to the agent's hook. It inherits the constructors so that
// agent::makeAgent can build it like a plain Agent.
class AgentCollectorsRecorder : public agent::Agent {
public:
    using Agent::Agent;
    // Overrides the hook without calling the base version, so what the base would do with the
    // collectors does not happen in these tests.
    void onCollectorsUpdated(agent::configuration::PrioritizedEndpoints collectors) override
    {
        collectorUpdates.push_back(std::move(collectors));
    }
    std::vector<agent::configuration::PrioritizedEndpoints> collectorUpdates;
};

/// Agents over a scratch runtime directory, with a dispatcher that records the endpoints.
class ClusterRuntimeInfoAgentTest : public ::testing::Test {
protected:
    // Builds an agent but does not set it up: tests call setUp() themselves, or run single steps
    // of it. With the default agent type, the directory test expects "python" in the directory's
    // name.
    std::unique_ptr<AgentCollectorsRecorder>
    makeAgent(agent::AgentSettings settings = {}, std::int32_t agentType = 21, bool protocol = true)
    {
        agent::BootstrapSettings bootstrap{m_log, {}};
        bootstrap.inputs.processGroupIdResult = util::makeProcessGroupIdResult();
        // A fixed group makes the directory name predictable: it appears there as
        // 0x0000000000abcdef. It also gives every agent of a test the same group.
        bootstrap.inputs.processGroupIdResult->groupId = 0xabcdef;
        auto configuration = std::make_shared<agent::Configuration>(
            bootstrap, std::make_shared<util::RuntimeConfig>(), nullptr);
        // The same scratch directory for each agent of a test. That lets a second agent find the
        // cache and the configuration files of the first.
        configuration->detectedPaths.runtimeConfigPath = m_scratch.path().string();
        configuration->detectedPaths.logPath = m_scratch.path().string() + "/log";
        configuration->logLevelFile = util::Log::LEVEL_FINEST;
        configuration->baseValues.agentType = static_cast<agent::AgentType>(agentType);
        // Visible when the protocol is off: that test expects 77, while with the protocol a
        // response without an id leaves -1.
        configuration->clusterId = 77;
        if (!protocol) {
            configuration->internalForceSpanProtocol = true;
            configuration->brevAuthToken = "token";
            configuration->connectionBaseUrl = "https://127.0.0.1:1/";
        }
        agent::AgentDependencies dependencies;
        dependencies.log = m_log;
        dependencies.configuration = configuration;
        dependencies.sharedMemoryManager = m_segment.memory;
        dependencies.timeProvider =
            osapi::clocks::createClock(osapi::clocks::Type::STD_CHRONO_STEADY, nullptr);
        auto made = agent::makeAgent<AgentCollectorsRecorder>(dependencies, settings);
        // Messaging is replaced before the test calls setUp(), so endpoints handed over from then
        // on reach the recording dispatcher.
        if (protocol) {
            auto dispatcher = std::make_unique<EndpointDispatcher>();
            // Taken before the move below, which gives ownership to the agent. The pointer is
            // valid while that agent keeps its messaging, and a further makeAgent() call points it
            // at the new agent's dispatcher.
            m_dispatcher = dispatcher.get();
            made->setMessaging(std::make_unique<agent::communication::Messaging>(
                std::move(dispatcher),
                std::make_unique<agent::communication::NoopPeriodicMessageCenter>()));
        }
        return made;
    }

    std::string cacheFile(agent::Agent& agent)
    {
        return agent::configuration::clusterRuntimeInfoFilePath(
            agent.getProcessGroupConfigurationDirectory().c_str());
    }

    // No test of this fixture clears the log, so a count covers everything since the test began,
    // including agents already destroyed.
    std::size_t count(const std::string& part) const { return m_log->containing(part).size(); }

    std::shared_ptr<logtest::KeepingAgentLog> m_log = std::make_shared<logtest::KeepingAgentLog>();
    pathtest::ScratchDirectory m_scratch;
    ScratchSegment m_segment;
    // Null until makeAgent() runs with the protocol on; not owned here.
    EndpointDispatcher* m_dispatcher = nullptr;
    MessageAllocator m_allocator{1 << 20};
};

// One response with an entity for each branch of the fill, followed by one without servers to show
// what such a response leaves untouched.
TEST(ClusterRuntimeInfoFillTest, EntitiesGoWhereTheirTypeSays)
{
    ResponseBuilder builder(12);
    // The AGENT entity and the live-debugging SERVER are there to be ignored, and collector 3 has
    // a priority but no URIs. Dump-supporting id 40 comes twice, to show which entry wins.
    builder.entity(SERVER, 5)
        .entity(COLLECTOR, 1, {"https://a", "https://a2"}, 3)
        .entity(COLLECTOR, 2, {"https://b"})
        .entity(COLLECTOR, 3, {}, 9)
        .entity(PROTOCOLS__DISPATCHING__ENTITY__TYPE__AGENT, 9, {"https://x"})
        .entity(SERVER, 6)
        .dumpSupporting(40, {"https://d"}, 2)
        .dumpSupporting(41, {})
        .dumpSupporting(40, {"https://e"})
        .liveDebugging(COLLECTOR, {"https://l"}, 1)
        .liveDebugging(COLLECTOR, {})
        .liveDebugging(SERVER, {"https://s"})
        .clusterId(-8)
        .exponent(4);
    ClusterRuntimeInfoConfig record;
    // True because the response holds at least one server; the servers keep their order, 5 before
    // 6.
    EXPECT_TRUE(agent::configuration::fillClusterRuntimeInfo(record, builder.get()));
    EXPECT_EQ(12, record.revision);
    EXPECT_EQ((std::vector<std::int32_t>{5, 6}), record.serverIds);
    // A collector without URIs adds nothing; one without priority is filed under 0.
    EXPECT_EQ(
        (agent::PrioritizedEndpoints{{0, {{"https://b"}}}, {3, {{"https://a", "https://a2"}}}}),
        record.collectors);
    EXPECT_EQ((std::map<std::int32_t, agent::configuration::DumpSupportingCollector>{
                  {40, {0, {"https://e"}}}, {41, {0, {}}}}),
              record.dumpSupportingCollectors);
    // The entry with no URIs and the SERVER entry are dropped, which leaves the one under priority
    // 1.
    EXPECT_EQ((agent::PrioritizedEndpoints{{1, {{"https://l"}}}}), record.liveDebuggingEndpoints);
    ASSERT_TRUE(record.clusterId.has_value());
    // The id is signed, and a negative one is taken over as it is.
    EXPECT_EQ(-8, record.clusterId->get());
    EXPECT_EQ(4, record.virtualServerArraySizeExponent);

    ResponseBuilder noServers(3);
    noServers.entity(COLLECTOR, 1, {"https://a"});
    ClusterRuntimeInfoConfig other;
    other.clusterId = id::ClusterId{5};
    // False tells the caller that the response has no server list.
    EXPECT_FALSE(agent::configuration::fillClusterRuntimeInfo(other, noServers.get()));
    EXPECT_EQ(5, other.clusterId->get()) << "kept without a cluster id in the response";
    // The exponent of a record when the response gives none is 15, the value later tests expect as
    // the default too.
    EXPECT_EQ(15, other.virtualServerArraySizeExponent);
}

TEST(ClusterRuntimeInfoFileTest, OnlyADirectoryOfOurOwnHoldsTheCache)
{
    // Without a process-group directory the file would land in the root folder; a directory
    // others can write may hold a planted one.
    pathtest::ScratchDirectory scratch;
    const std::string own = scratch / "own";
    const std::string open = scratch / "open";
    pathtest::makeDirectoryWithMode(own, 0700);
    // Mode 0777 lets others write, which is the property the file functions refuse.
    pathtest::makeDirectoryWithMode(open, 0777);
    // Revision 0 with a server is the form in which the agent stores its own cache. With another
    // revision, reading would take over less, as the foreign-cache test below shows.
    ResponseBuilder response(0);
    response.entity(SERVER, 4).clusterId(3);
    // The refusal is the start of the expected exception text; nullptr marks the directory that is
    // accepted.
    const struct {
        std::string directory;
        const char* refusal;
    } cases[] = {
        {"", "no process-group configuration directory"},
        {open, "untrusted directory: "},
        {own, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.directory);
        agent::configuration::ClusterRuntimeInfoConfig record;
        // A full round trip: no file at first, then one after writing, which reads back with
        // cluster id 3.
        if (c.refusal == nullptr) {
            EXPECT_FALSE(agent::configuration::hasClusterRuntimeInfo(c.directory));
            agent::configuration::writeClusterRuntimeInfo(c.directory, response.get());
            EXPECT_TRUE(agent::configuration::hasClusterRuntimeInfo(c.directory));
            EXPECT_TRUE(agent::configuration::readClusterRuntimeInfo(record, c.directory));
            EXPECT_EQ(3, record.clusterId->get());
            continue;
        }
        // Write, read and the existence check each get a try of their own, so a refusal by the
        // first does not hide that another lets the directory through.
        for (const int step : {0, 1, 2}) {
            try {
                if (step == 0) {
                    agent::configuration::writeClusterRuntimeInfo(c.directory, response.get());
                } else if (step == 1) {
                    (void)agent::configuration::readClusterRuntimeInfo(record, c.directory);
                } else {
                    (void)agent::configuration::hasClusterRuntimeInfo(c.directory);
                }
                // Reached when the call returned without throwing.
                ADD_FAILURE() << "not refused, step: " << step;
            } catch (const std::invalid_argument& e) {
                // rfind with position 0 tests whether the text begins with the refusal; what
                // follows, such as the path, is left open.
                EXPECT_EQ(std::string(e.what()).rfind(c.refusal, 0), 0U) << e.what();
            }
        }
        // The write must be refused before it creates anything. The empty name is left out, since
        // its file path lies outside the scratch directories.
        if (!c.directory.empty()) {
            EXPECT_FALSE(std::filesystem::exists(
                agent::configuration::clusterRuntimeInfoFilePath(c.directory)));
        }
    }
}

TEST(ClusterRuntimeInfoContainerTest, ContainersStartEmptyAndKeepWhatIsSet)
{
    ScratchSegment segment;
    agent::DefaultClusterRuntimeInfoContainer local;
    agent::multiprocess::SharedClusterRuntimeInfoContainer shared(*segment.memory);
    // Both containers go through the interface and must agree on the start values -1, 15 and no
    // servers, and on keeping the ids in the given order, unsorted.
    for (IClusterRuntimeInfoContainer* container :
         std::vector<IClusterRuntimeInfoContainer*>{&local, &shared}) {
        EXPECT_EQ(-1, container->getClusterId().get());
        EXPECT_EQ(15, container->getInfo().virtualServerArraySizeExponent);
        EXPECT_TRUE(container->getServerIds().empty());
        EXPECT_EQ(IClusterRuntimeInfoContainer::SetInfoResult::Stored,
                  container->setInfo({3, 1, 2}, id::ClusterId(9), 6));
        EXPECT_EQ((std::vector<std::int32_t>{3, 1, 2}), container->getServerIds());
        EXPECT_EQ(6, container->getInfo().virtualServerArraySizeExponent);
        EXPECT_EQ(9, container->getClusterId().get());
    }
    local.setLiveDebuggingEndpoints({{1, {{"https://l"}}}});
    EXPECT_EQ((agent::PrioritizedEndpoints{{1, {{"https://l"}}}}),
              local.getLiveDebuggingEndpoints());
    // The shared container accepts the call but keeps no live-debugging endpoints, while the local
    // one returns them.
    shared.setLiveDebuggingEndpoints({{1, {{"https://l"}}}});
    EXPECT_TRUE(shared.getLiveDebuggingEndpoints().empty());

    // 300 ids exceed the 256 that the shared record holds. It keeps the first 256 and says
    // Truncated; the local container keeps them all and says Stored.
    std::vector<std::int32_t> many(300);
    for (std::size_t i = 0; i < many.size(); ++i) {
        many[i] = static_cast<std::int32_t>(i);
    }
    EXPECT_EQ(IClusterRuntimeInfoContainer::SetInfoResult::Truncated,
              shared.setInfo(many, id::ClusterId(1), 15));
    EXPECT_EQ(std::vector<std::int32_t>(many.begin(), many.begin() + 256), shared.getServerIds());
    EXPECT_EQ(IClusterRuntimeInfoContainer::SetInfoResult::Stored,
              local.setInfo(many, id::ClusterId(1), 15));
    EXPECT_EQ(300U, local.getServerIds().size());
    // The copy without allocation: a prefix of what the list gives, and the full count.
    for (IClusterRuntimeInfoContainer* container :
         std::vector<IClusterRuntimeInfoContainer*>{&local, &shared}) {
        // Filled with -1, which is not among the ids, so a place left unwritten shows up in the
        // comparison.
        std::vector<std::int32_t> prefix(64, -1);
        // The result is the number of ids held, 300 or 256, not the 64 copied. A caller can tell
        // from it that its buffer was too small.
        const std::size_t count = container->copyServerIds(prefix.data(), prefix.size());
        EXPECT_EQ(container->getServerIds().size(), count);
        EXPECT_EQ(std::vector<std::int32_t>(many.begin(), many.begin() + 64), prefix);
    }

    // A damaged shared record is refused, not read beyond.
    auto* record =
        segment.memory->findOrConstruct<agent::multiprocess::SharedClusterRuntimeInfoContainer::S>(
            agent::multiprocess::SharedClusterRuntimeInfoContainer::OBJECT_NAME);
    // The low bit of the sequence selects the slot in use, so the bad count is placed where the
    // next read looks.
    record->info[record->slots.sequence.load() & 1U].count = -3;
    EXPECT_THROW(shared.getInfo(), std::out_of_range);
    std::int32_t one = 0;
    // Even a buffer for one id does not help: the count is checked before it is used as a length.
    EXPECT_THROW(shared.copyServerIds(&one, 1), std::out_of_range);
}

// Path starts copy the ids while a response replaces them: each copy is one whole list,
// never the head of one with the tail or the count of another. The lists alternate in length,
// and one is longer than the lock-free snapshot, so readers also take the locked copy.
TEST(ClusterRuntimeInfoContainerTest, ConcurrentCopiesAlwaysGetTheIdsOfOneList)
{
    agent::DefaultClusterRuntimeInfoContainer container;
    constexpr std::size_t LONG = agent::DefaultClusterRuntimeInfoContainer::SNAPSHOT_IDS + 6;
    // List k holds ids k * 1000 + i; its length follows from k.
    const auto lengthOf = [](std::int32_t k) -> std::size_t {
        // The remainder of k by 7 gives lengths 1 to 6, and the long list when it is 6.
        // Neighbouring lists thus differ in length, and a reader can work out the right length
        // from k alone.
        return k % 7 == 6 ? LONG : static_cast<std::size_t>(1 + k % 7);
    };
    const auto listOf = [&](std::int32_t k) {
        std::vector<std::int32_t> ids(lengthOf(k));
        for (std::size_t i = 0; i < ids.size(); ++i) {
            // The first id is k * 1000, so dividing it by 1000 gives back k. The largest k, 19999,
            // gives ids near 20 million, well within 32 bits.
            ids[i] = k * 1000 + static_cast<std::int32_t>(i);
        }
        return ids;
    };
    // Has to come before the readers start: on an empty container they would see a count of 0,
    // take k as 0, expect length 1 and report a torn copy.
    container.setInfo(listOf(1), id::ClusterId(1), 15);
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    // Capacity 4 cuts off some of the short lists, 64 is a middle size, and twice the long length
    // holds any list whole.
    for (const std::size_t capacity : {std::size_t{4}, std::size_t{64}, 2 * LONG}) {
        // The capacity is captured by value because the loop variable changes while the thread
        // runs; everything else is shared by reference.
        readers.emplace_back([&, capacity] {
            std::vector<std::int32_t> out(capacity);
            while (!stop.load()) {
                // The count must fit the list the first id belongs to, even when the buffer takes
                // just part of it. A count from one list with ids from another fails here.
                const std::size_t count = container.copyServerIds(out.data(), out.size());
                const std::int32_t k = out[0] / 1000;
                bool whole = count == lengthOf(k);
                // Compares the places actually written: the smaller of the count and the capacity.
                for (std::size_t i = 0; whole && i < std::min(count, capacity); ++i) {
                    whole = out[i] == k * 1000 + static_cast<std::int32_t>(i);
                }
                torn += whole ? 0 : 1;
            }
        });
    }
    for (std::int32_t k = 2; k < 20000; ++k) {
        container.setInfo(listOf(k), id::ClusterId(1), 15);
    }
    // Set after the last change, so the readers run during all of them. They must be joined before
    // the container they refer to goes away.
    stop = true;
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(0, torn.load());
}

// A process forks while another thread changes the ids: the child reads them all the same,
// from the snapshot and under the word (the long list), instead of waiting for ever on a
// change that no thread of its own will finish.
TEST(ClusterRuntimeInfoContainerTest, AChildForkedDuringAChangeReadsTheIds)
{
    agent::DefaultClusterRuntimeInfoContainer container;
    const std::vector<std::int32_t> shortList{1, 2, 3};
    // Six ids more than the snapshot takes, so reading it needs the locked copy.
    const std::vector<std::int32_t> longList(
        agent::DefaultClusterRuntimeInfoContainer::SNAPSHOT_IDS + 6, 7);
    container.setInfo(shortList, id::ClusterId(1), 15);
    bool flip = false;
    // The first function makes the change over and over in the parent, and the second is the check
    // run in each child. The result is the number of children whose check failed.
    const int failing = testsupport::childrenFailingWhileChanging(
        [&] {
            // The flip is set before it is used, so the first change installs the long list and
            // later ones alternate.
            container.setInfo((flip = !flip) ? longList : shortList, id::ClusterId(1), 15);
        },
        [&] {
            std::array<std::int32_t, 128> ids{};
            // fork() carries over just the calling thread, so nothing changes the list in the
            // child and both copies must give the same count. A buffer of 2 also shows that the
            // count does not depend on the capacity.
            const std::size_t first = container.copyServerIds(ids.data(), 2);
            const std::size_t all = container.copyServerIds(ids.data(), ids.size());
            // Either list is right, depending on the moment of the fork; a length in between is
            // not.
            return first == all && (all == shortList.size() || all == longList.size());
        });
    EXPECT_EQ(0, failing) << "a child waited on a change its parent's thread was making";
}

// The parent sets the time reference from a response, and a child with a provider and a clock of
// its own reads it through shared memory.
TEST(SharedClusterTimeTest, ForkedProcessesShareOneReferenceAndOnlyTheSetterIsNotified)
{
    ScratchSegment segment;
    constexpr std::int64_t systemMs = 1700000000000;
    // Each process brings its own memory object, log, runtime settings and steady clock. The last
    // argument is a system clock standing at the cluster time, given in nanoseconds.
    auto makeProvider = [&](SharedMemoryManager& memory, std::shared_ptr<util::Log> log,
                            util::RuntimeConfig& runtime,
                            std::shared_ptr<testsupport::ManualOsClock> clock) {
        return std::make_unique<agent::ClusterTimeProvider>(
            std::move(log), std::move(clock), runtime,
            std::make_unique<agent::multiprocess::SharedClusterTimeContainer>(memory),
            std::make_shared<testsupport::ManualOsClock>(systemMs * 1000000));
    };
    // Holds the child back until the parent has stored the reference.
    int pipeFds[2];
    ASSERT_EQ(0, ::pipe(pipeFds));
    // Forked before the parent makes its provider, so the child inherits none and must build its
    // own.
    const pid_t child = ::fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
        // The child has a provider of its own over the group's segment; it never handles a
        // response, sees the parent's reference, and is never notified.
        int code = 1;
        // Nothing may leave this block into the test framework, which would then run on in the
        // child too. Code 0 is success, 1 a failed condition and 2 an exception; _exit skips the
        // destructors and exit handlers inherited from the parent.
        try {
            ::close(pipeFds[1]);
            // Attached by name, as a separate process would do, instead of using the parent's
            // object.
            SharedMemoryManager memory(segment.name, 256 * 1024);
            util::RuntimeConfig runtime;
            auto clock = std::make_shared<testsupport::ManualOsClock>(20'000'000'000);
            auto provider =
                makeProvider(memory, std::make_shared<logtest::RecordingLog>(), runtime, clock);
            bool notified = false;
            // Registered before the reference exists, so a wrong notification would have a
            // receiver to reach.
            provider->onTimeAvailable([&] { notified = true; });
            char ready = 0;
            // Blocks until the parent's byte arrives. The child closed its own write end first, so
            // if the parent ends early the read returns 0 and the child exits with a failure
            // instead of hanging. The parent's reference belongs to 10 s on the steady clock and
            // the child's clock stands at 20 s, so its time is the cluster time plus 10 s.
            if (::read(pipeFds[0], &ready, 1) == 1 && provider->isTimeAvailable() && !notified &&
                provider->now().time_since_epoch().count() == systemMs * 1000000 + 10'000'000'000) {
                code = 0;
            }
        } catch (...) {
            code = 2;
        }
        ::_exit(code);
    }
    ::close(pipeFds[0]);
    util::RuntimeConfig runtime;
    // The clock does not move between request and response, so no transit time enters the
    // reference.
    auto clock = std::make_shared<testsupport::ManualOsClock>(10'000'000'000);
    auto provider =
        makeProvider(*segment.memory, std::make_shared<logtest::RecordingLog>(), runtime, clock);
    bool notified = false;
    provider->onTimeAvailable([&] { notified = true; });
    MessageAllocator allocator(1 << 16);
    // The request is created because the response answers it, and released at once, as nothing
    // here sends it.
    MessageAllocator::freeMessage(&provider->createSyncRequest(allocator)->base, allocator);
    Protocols__Messages__Shared__ClusterTimeResponse response;
    protocols__messages__shared__cluster_time_response__init(&response);
    response.clustertime = systemMs;
    provider->handleSyncResponse(testsupport::receivedMessage(allocator, response.base));
    // Checked right after the response without waiting: the notification comes within the call.
    EXPECT_TRUE(notified);
    // Written after the response was handled, so the child cannot look before the reference is
    // there.
    ASSERT_EQ(1, ::write(pipeFds[1], "x", 1));
    ::close(pipeFds[1]);
    int status = 0;
    // The status may be read only once the child has ended; one that never does is reported as
    // hung.
    ASSERT_TRUE(testsupport::reaped(child, status)) << "the child hung";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

// A forked worker's set-up redistributes the information: a child forked while another thread
// of the parent connected and disconnected a receiver (holding the slot list's lock) still
// reaches its receivers.
TEST(ClusterRuntimeInfoSignalTest, AChildForkedWhileAThreadConnectsReachesItsReceivers)
{
    agent::Agent::ClusterRuntimeInfoSignal signal;
    int reached = 0;
    // The scoped connection keeps this receiver attached for the whole test, while others come and
    // go beside it.
    const boost::signals2::scoped_connection kept =
        signal.connect([&reached](const ClusterRuntimeInfoLite&) { ++reached; });
    const ClusterRuntimeInfoLite lite{};
    // Connecting and disconnecting at once keeps the slot list changing while children are forked,
    // without the temporary receiver ever being called.
    const int failing = testsupport::childrenFailingWhileChanging(
        [&] { signal.connect([](const ClusterRuntimeInfoLite&) {}).disconnect(); },
        [&] {
            // The parent never emits, so each child starts with a count of 0 in its own memory and
            // must get exactly 1.
            signal(lite);
            return reached == 1;
        },
        60);
    EXPECT_EQ(failing, 0);
}

TEST_F(ClusterRuntimeInfoAgentTest, ResponseIsAppliedCachedAndAnnounced)
{
    auto agent = makeAgent();
    agent->setUp();
    std::vector<ClusterRuntimeInfoLite> announced;
    // Connected after setUp(), so that the list holds the response's announcement alone.
    agent->signalClusterRuntimeInfoChanged().connect(
        [&](const ClusterRuntimeInfoLite& lite) { announced.push_back(lite); });

    ResponseBuilder builder(7);
    // Revision 7 differs from the agent's initial one; an equal revision would be ignored, as the
    // next test shows.
    builder.entity(SERVER, 0x21)
        .entity(COLLECTOR, 1, {"https://c1"}, 2)
        .entity(SERVER, 0x22)
        .dumpSupporting(40, {"https://d"}, 1)
        .clusterId(0x1234)
        .exponent(6)
        .ignoreInitialEndpoints(true);
    agent->onClusterRuntimeInfoResponse(builder.received(m_allocator));

    EXPECT_EQ(0x1234, agent->getClusterId().get());
    EXPECT_EQ((std::vector<std::int32_t>{0x21, 0x22}),
              agent->getClusterRuntimeInfoContainer()->getServerIds());
    EXPECT_EQ(7, agent->getClusterRuntimeInfoRevision());
    ASSERT_EQ(1U, announced.size());
    // The announcement carries the exponent of the response, not the default of 15.
    EXPECT_EQ(6, announced[0].virtualServerArraySizeExponent);
    ASSERT_EQ(1U, m_dispatcher->updates.size());
    // The one collector is filed under its priority 2; its entity id 1 does not appear.
    EXPECT_EQ((agent::PrioritizedEndpoints{{2, {{"https://c1"}}}}), m_dispatcher->updates[0]);
    EXPECT_EQ(1U, agent->collectorUpdates.size());
    EXPECT_EQ((std::vector<bool>{true}), m_dispatcher->ignored);
    EXPECT_EQ(1U, count("Ignoring initial endpoints: true"));
    // The whole line is compared. Server ids are printed in hex, the cluster id in hex with eight
    // digits, collectors under their priority and dump-supporting collectors under their id, 40.
    EXPECT_EQ(m_log->containing("Cluster runtime info updated"),
              std::vector<std::string>{
                  "Cluster runtime info updated to revision 7 (servers=[0x21, 0x22]; "
                  "collectors={2: [[https://c1]]}; dump supporting collectors={40: "
                  "{priority: 1, uris: [\"https://d\"]}}; clusterId=0x00001234, "
                  "virtualArraySizeExp=6, livedebuggingEndpoints={})"});
    EXPECT_EQ(1U, agent->getDumpSupportingCollectors().size());
    // The server-id logic received the servers through the signal.
    EXPECT_NE(0, agent->getServerIdLogic()->getRandomServerId());

    // The cache: wire form, 0644, revision 0, the cluster id and the SERVER entities only.
    const std::string file = cacheFile(*agent);
    EXPECT_EQ(0644, pathtest::modeOf(file));
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Unpacked with the default allocator, so it must be released with free_unpacked below.
    auto* cached = protocols__messages__shared__cluster_runtime_info_response__unpack(
        nullptr, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
    ASSERT_NE(nullptr, cached);
    // Stored as 0 and not as 7, so that after a restart the server's next response differs in
    // revision and is applied.
    EXPECT_EQ(0, cached->revision);
    EXPECT_TRUE(cached->has_clusterid);
    EXPECT_EQ(0x1234, cached->clusterid);
    EXPECT_FALSE(cached->has_virtualserverarraysizeexponent);
    EXPECT_FALSE(cached->has_contenttype);
    // The collector between the two servers is left out, and the servers keep their order.
    ASSERT_EQ(2U, cached->n_entityinfo);
    EXPECT_EQ(0x21, cached->entityinfo[0]->id);
    EXPECT_EQ(0x22, cached->entityinfo[1]->id);
    EXPECT_EQ(0U, cached->n_dumpsupportingendpoints);
    protocols__messages__shared__cluster_runtime_info_response__free_unpacked(cached, nullptr);

    // The request carries the current revision.
    ProtobufCMessage* request = agent->createClusterRuntimeInfoRequest(m_allocator);
    // The cast works because a generated protobuf-c message starts with its base.
    EXPECT_EQ(7, reinterpret_cast<Protocols__Messages__Shared__ClusterRuntimeInfoRequest*>(request)
                     ->revision);
    MessageAllocator::freeMessage(request, m_allocator);
    MessageAllocator tiny(16);
    // An allocator of 16 cannot hold a request; this surfaces as an exception and not as a null
    // pointer.
    EXPECT_THROW(agent->createClusterRuntimeInfoRequest(tiny),
                 agent::communication::OutOfMessageBuffersException);
}

TEST_F(ClusterRuntimeInfoAgentTest, SameRevisionAndMissingServersChangeNothing)
{
    auto agent = makeAgent();
    agent->setUp();
    ResponseBuilder first(7);
    first.entity(SERVER, 1).entity(COLLECTOR, 1, {"https://c1"}).clusterId(5);
    // Sets the state the two ignored responses are compared with: revision 7, cluster id 5, server
    // 1 and one endpoint update.
    agent->onClusterRuntimeInfoResponse(first.received(m_allocator));
    int calls = 0;
    // Connected after the first response, so any call counted here would come from a response that
    // should change nothing.
    agent->signalClusterRuntimeInfoChanged().connect(
        [&](const ClusterRuntimeInfoLite&) { ++calls; });
    std::ifstream before(cacheFile(*agent), std::ios::binary);
    const std::string cached((std::istreambuf_iterator<char>(before)),
                             std::istreambuf_iterator<char>());
    // The log's total is kept, as "without a word" covers lines of any text.
    const std::size_t lines = m_log->messages().size();

    // The same revision with other contents: ignored without a word.
    ResponseBuilder same(7);
    same.entity(SERVER, 2).clusterId(6);
    agent->onClusterRuntimeInfoResponse(same.received(m_allocator));
    EXPECT_EQ(lines, m_log->messages().size());

    // No SERVER entity: the warning, and nothing else moves.
    ResponseBuilder noServers(8);
    noServers.entity(COLLECTOR, 1, {"https://other"}).clusterId(6);
    agent->onClusterRuntimeInfoResponse(noServers.received(m_allocator));
    // The warning names both revisions: the 8 that was refused and the 7 that stays in force.
    EXPECT_EQ(1U, count("Received cluster runtime info revision 8 contained no server list, "
                        "using last revision 7"));
    EXPECT_EQ(0, calls);
    EXPECT_EQ(5, agent->getClusterId().get());
    EXPECT_EQ((std::vector<std::int32_t>{1}),
              agent->getClusterRuntimeInfoContainer()->getServerIds());
    // Still the one update from the first response, so the other collector URI went nowhere.
    EXPECT_EQ(1U, m_dispatcher->updates.size());
    // Staying at 7 and not moving to 8 means that a later revision 8 with servers would still be
    // applied.
    EXPECT_EQ(7, agent->getClusterRuntimeInfoRevision());
    std::ifstream after(cacheFile(*agent), std::ios::binary);
    // The file is compared byte for byte with its content after the first response.
    EXPECT_EQ(cached, std::string((std::istreambuf_iterator<char>(after)),
                                  std::istreambuf_iterator<char>()));
}

TEST_F(ClusterRuntimeInfoAgentTest, ClusterIdChangesAreReportedAndARestartLoadsTheCache)
{
    {
        // In a block of its own, so the first agent is gone before the second starts; the
        // directory and the log stay with the fixture.
        auto agent = makeAgent();
        agent->setUp();
        ResponseBuilder first(1);
        first.entity(SERVER, 4).clusterId(5);
        agent->onClusterRuntimeInfoResponse(first.received(m_allocator));
        EXPECT_EQ(0U, count("Changing cluster ID")) << "from -1 nothing is reported";
        ResponseBuilder second(2);
        second.entity(SERVER, 4).entity(SERVER, 8).clusterId(6).exponent(3);
        agent->onClusterRuntimeInfoResponse(second.received(m_allocator));
        // The second response moves the id from 5 to 6, and this is the change that is logged.
        EXPECT_EQ(1U, count("Changing cluster ID from 0x00000005 to 0x00000006"));
    }
    // A restart applies the cache before the server answers; the record has revision 0, so the
    // next response of any other revision replaces it.
    auto restarted = makeAgent();
    restarted->setUp();
    // Each start loads; the first found no file yet.
    EXPECT_EQ(2U, count("Loading cluster runtime info from " + cacheFile(*restarted)));
    // No response has reached this agent, so the id and both servers can come only from the file
    // the first agent wrote last.
    EXPECT_EQ(6, restarted->getClusterId().get());
    EXPECT_EQ((std::vector<std::int32_t>{4, 8}),
              restarted->getClusterRuntimeInfoContainer()->getServerIds());
    // The second response had set the exponent to 3. After the restart it is back at 15 until the
    // server sends one.
    EXPECT_EQ(15,
              restarted->getClusterRuntimeInfoContainer()->getInfo().virtualServerArraySizeExponent)
        << "the exponent is not cached";
    EXPECT_EQ(0, restarted->getClusterRuntimeInfoRevision());
}

TEST_F(ClusterRuntimeInfoAgentTest, ResponseWithoutClusterIdCachesZeroWhichARestartAppliesQuietly)
{
    {
        auto agent = makeAgent();
        agent->setUp();
        ResponseBuilder builder(3);
        builder.entity(SERVER, 4);
        agent->onClusterRuntimeInfoResponse(builder.received(m_allocator));
        // A response without an id leaves the agent's own at its start value, -1.
        EXPECT_EQ(-1, agent->getClusterId().get());
    }
    // Reported at most once per process: an earlier test may have used the report already.
    EXPECT_LE(count("contained no cluster id"), 1U);
    auto restarted = makeAgent();
    restarted->setUp();
    // The file holds 0 for the missing id, and loading it moves the agent from -1 to 0. That is
    // not logged as a change, since -1 means no id was known.
    EXPECT_EQ(0, restarted->getClusterId().get());
    EXPECT_EQ(0U, count("Changing cluster ID"));
}

TEST_F(ClusterRuntimeInfoAgentTest, ForeignCacheGivesOnlyItsClusterIdAndExponent)
{
    auto agent = makeAgent();
    const std::string directory = agent->getProcessGroupConfigurationDirectory().c_str();
    // The set-up steps are run singly here, so that the file can be exchanged between two loads.
    agent->setUpProcessGroupConfigurationDirectory();
    // No cache yet: said with the opening failure, and nothing changes.
    const std::string file = agent::configuration::clusterRuntimeInfoFilePath(directory);
    // Makes sure that the first load finds no file; removing one that does not exist is no error.
    std::filesystem::remove(file);
    agent->loadClusterRuntimeInfoFromDisk();
    EXPECT_EQ(1U, count("No on-disk cache of cluster runtime info found: Error opening file '" +
                        file + "': No such file or directory"));
    EXPECT_TRUE(agent->getClusterRuntimeInfoContainer()->getServerIds().empty());

    ResponseBuilder foreign(9);
    foreign.entity(SERVER, 4).entity(COLLECTOR, 1, {"https://c"}).clusterId(12).exponent(5);
    // Written directly and not through the agent, so it keeps revision 9, the collector and the
    // exponent, which an agent's own cache does not contain.
    agent::configuration::writeClusterRuntimeInfo(directory, foreign.get());
    agent->loadClusterRuntimeInfoFromDisk();
    EXPECT_EQ(12, agent->getClusterId().get());
    // Neither server 4 nor the collector is taken over, whereas the cluster id 12 and the exponent
    // 5 are.
    EXPECT_TRUE(agent->getClusterRuntimeInfoContainer()->getServerIds().empty());
    EXPECT_EQ(5, agent->getClusterRuntimeInfoContainer()->getInfo().virtualServerArraySizeExponent);
    EXPECT_TRUE(m_dispatcher->updates.empty());

    // A file that does not unpack is reported and changes nothing.
    pathtest::writeFile(agent::configuration::clusterRuntimeInfoFilePath(directory),
                        "\xff\xff\xff");
    agent->loadClusterRuntimeInfoFromDisk();
    EXPECT_EQ(1U, count("No on-disk cache of cluster runtime info found: Failed to parse cluster "
                        "runtime info from file."));
    // The 12 from the earlier load survives the unreadable file.
    EXPECT_EQ(12, agent->getClusterId().get());
}

TEST_F(ClusterRuntimeInfoAgentTest, TheOsAgentTypeNeitherLoadsNorStores)
{
    // Same set-up with another agent type; the type alone turns the cache off.
    auto agent = makeAgent({}, 4);
    agent->setUp();
    ResponseBuilder builder(3);
    builder.entity(SERVER, 4).clusterId(2);
    agent->onClusterRuntimeInfoResponse(builder.received(m_allocator));
    // The response itself is applied in memory as for other types; the file is what is missing.
    EXPECT_EQ(2, agent->getClusterId().get());
    EXPECT_FALSE(std::filesystem::exists(cacheFile(*agent)));
    EXPECT_EQ(0U, count("Loading cluster runtime info"));
}

TEST_F(ClusterRuntimeInfoAgentTest, ThrowingReceiversAreLoggedAndTheUpdateGoesOn)
{
    auto agent = makeAgent();
    agent->setUp();
    // The agent's own receiver (the server-id logic) refuses a negative exponent.
    ResponseBuilder negative(4);
    negative.entity(SERVER, 4).entity(COLLECTOR, 1, {"https://c"}).clusterId(2).exponent(-1);
    agent->onClusterRuntimeInfoResponse(negative.received(m_allocator));
    EXPECT_EQ(1U, count("ClusterRuntimeInfoChanged signal receiver threw exception: "));
    EXPECT_EQ(-1, agent->getClusterRuntimeInfoContainer()->getInfo().virtualServerArraySizeExponent)
        << "the container has it";
    // The endpoints reach the dispatcher although a receiver threw, so one receiver cannot keep
    // the rest of the update from happening.
    EXPECT_EQ(1U, m_dispatcher->updates.size());
    // The revision advances too; otherwise the same response would be applied, and fail, again.
    EXPECT_EQ(4, agent->getClusterRuntimeInfoRevision());

    agent->signalClusterRuntimeInfoChanged().connect(
        [](const ClusterRuntimeInfoLite&) { throw std::runtime_error("receiver broke"); });
    ResponseBuilder next(5);
    // No exponent this time, so the agent's own receiver has nothing to refuse and the one error
    // comes from the test's receiver.
    next.entity(SERVER, 4).entity(COLLECTOR, 1, {"https://d"}).clusterId(2);
    agent->onClusterRuntimeInfoResponse(next.received(m_allocator));
    EXPECT_EQ(1U,
              count("ClusterRuntimeInfoChanged signal receiver threw exception: receiver broke"));
    // Counts both responses, one endpoint update each.
    EXPECT_EQ(2U, m_dispatcher->updates.size());
    EXPECT_EQ(5, agent->getClusterRuntimeInfoRevision());
}

TEST_F(ClusterRuntimeInfoAgentTest, SharedContainerCapsTheServerIdsButAnnouncesThemAll)
{
    agent::AgentSettings settings;
    // With this setting the agent keeps the information in the shared container, as the cap of 256
    // below shows.
    settings.useCompanionWorker = true;
    auto agent = makeAgent(settings);
    std::vector<ClusterRuntimeInfoLite> announced;
    agent->signalClusterRuntimeInfoChanged().connect(
        [&](const ClusterRuntimeInfoLite& lite) { announced.push_back(lite); });
    ClusterRuntimeInfoConfig record;
    record.revision = 3;
    // 300 ids, 44 more than the shared record takes.
    for (std::int32_t id = 1; id <= 300; ++id) {
        record.serverIds.push_back(id);
    }
    record.liveDebuggingEndpoints = {{1, {{"https://l"}}}};
    // Applied directly as a record, without setUp() or a message.
    agent->updateClusterRuntimeInfo(record);
    EXPECT_EQ(1U, count("Received too may server ids (300)"));
    ASSERT_EQ(1U, announced.size());
    // Receivers get the list of the record before the cut, and 256 is what remains in the
    // container. Reading the container later therefore gives fewer ids than the announcement did.
    EXPECT_EQ(300U, announced[0].serverIds.size());
    EXPECT_EQ(256U, agent->getClusterRuntimeInfoContainer()->getServerIds().size());

    // A redistribution announces what the shared container holds: no live-debugging map.
    agent->redistributeClusterRuntimeInfo();
    ASSERT_EQ(2U, announced.size());
    // This time the source is the container, so the 44 ids that did not fit are gone for the
    // receivers as well.
    EXPECT_EQ(256U, announced[1].serverIds.size());
    EXPECT_TRUE(announced[1].liveDebuggingEndpoints.empty());
    // The record had no cluster id, so it is still -1, printed as 0xffffffff.
    EXPECT_EQ(1U, count("Redistributed cluster runtime info, cluster id: 0xffffffff, exponent: 15, "
                        "num servers: 256, num livedebugging endpoints: 0"));
}

TEST_F(ClusterRuntimeInfoAgentTest, InitialSetupResponseCarriesTheInformation)
{
    auto agent = makeAgent();
    agent->setUp();
    ResponseBuilder builder(2);
    builder.entity(SERVER, 4).clusterId(3);
    Protocols__Messages__InitialSetupResponse setup;
    protocols__messages__initial_setup_response__init(&setup);
    // A shallow copy, because get() returns a const reference and the field needs a pointer to a
    // mutable message. The arrays still belong to the builder, which has to stay alive.
    Protocols__Messages__Shared__ClusterRuntimeInfoResponse inner = builder.get();
    setup.clusterruntimeinforesponse = &inner;
    agent->handleInitialSetupResponse(testsupport::receivedMessage(m_allocator, setup.base));
    EXPECT_EQ(3, agent->getClusterId().get());
    EXPECT_EQ(2, agent->getClusterRuntimeInfoRevision());

    // Without the part nothing happens.
    setup.clusterruntimeinforesponse = nullptr;
    // The outer message is the same one with the pointer cleared; the revision stays at 2.
    agent->handleInitialSetupResponse(testsupport::receivedMessage(m_allocator, setup.base));
    EXPECT_EQ(2, agent->getClusterRuntimeInfoRevision());
}

TEST_F(ClusterRuntimeInfoAgentTest, WithoutTheProtocolTheConfiguredClusterIdHolds)
{
    // The false turns the protocol off, so no recording messaging is installed either.
    auto agent = makeAgent({}, 21, false);
    agent->setUp();
    // The configured id applies directly, since no server response will bring one.
    EXPECT_EQ(77, agent->getClusterId().get());
    EXPECT_EQ(0U, count("Loading cluster runtime info"));
    EXPECT_EQ(1U, count("Not using Sorbanix protocol -> forcing use of system time instead of "
                        "cluster time"));
    EXPECT_EQ(1U, count("Logging in cluster time from now on"));
    // Available right after set-up, without a time response, because the system time is used.
    EXPECT_TRUE(agent->isClusterTimeAvailable());
}

TEST_F(ClusterRuntimeInfoAgentTest, ConfigurationDirectoryIsCreatedOnceAndSeededWithTheDefaults)
{
    // With a umask of 0 the system masks nothing, so the modes checked below are those the agent
    // asks for itself.
    pathtest::UmaskGuard umask(0);
    pathtest::ScratchDirectory defaults;
    pathtest::writeFile(defaults / "eimap", "map 1");
    pathtest::writeFile(defaults / "customRuleset", "rules 1");
    envtest::ScopedVariables environment;
    // Set before the agent starts, because set-up copies the default files from there.
    environment.set("ZQ_TEST_DEFAULT_CONFIG_DIR", defaults.path().c_str());

    auto agent = makeAgent();
    agent->setUp();
    const std::string directory = agent->getProcessGroupConfigurationDirectory().c_str();
    // The name holds the group id as 16 hex digits, the agent type and the effective user id. What
    // follows the last underscore is not checked, hence the comparison of the prefix alone.
    const std::string expectedPrefix = m_scratch.path().string() +
                                       "/runtime/0x0000000000abcdef_python_" +
                                       std::to_string(::geteuid()) + "_";
    EXPECT_EQ(expectedPrefix, directory.substr(0, expectedPrefix.size()));
    EXPECT_EQ(directory + "/dump", agent->getDumpDirectory().c_str());
    // Neither the directory nor the copies are writable by group or others, whatever the umask.
    EXPECT_EQ(0755, pathtest::modeOf(directory));
    for (const char* name : {"/eimap", "/customRuleset"}) {
        EXPECT_EQ(0644, pathtest::modeOf(directory + name)) << name;
    }
    std::ifstream eimap(directory + "/eimap");
    EXPECT_EQ("map 1", std::string((std::istreambuf_iterator<char>(eimap)),
                                   std::istreambuf_iterator<char>()));

    // A second start keeps what is there, even when the defaults changed.
    pathtest::writeFile(directory + "/eimap", "changed by the server");
    // The two files now stand for both cases: eimap exists with other content and must stay, while
    // customRuleset is removed and must be copied again from the changed default.
    pathtest::writeFile(defaults / "eimap", "map 2");
    ::unlink((directory + "/customRuleset").c_str());
    pathtest::writeFile(defaults / "customRuleset", "rules 2");
    auto second = makeAgent();
    second->setUp();
    std::ifstream kept(directory + "/eimap");
    EXPECT_EQ("changed by the server", std::string((std::istreambuf_iterator<char>(kept)),
                                                   std::istreambuf_iterator<char>()));
    std::ifstream reseeded(directory + "/customRuleset");
    EXPECT_EQ("rules 2", std::string((std::istreambuf_iterator<char>(reseeded)),
                                     std::istreambuf_iterator<char>()));
    // Covers both starts: neither creating the directory nor copying a default was reported as
    // failed.
    EXPECT_EQ(0U, count("unable to"));
}

TEST_F(ClusterRuntimeInfoAgentTest, ConfigurationDirectoryFailuresAreWarnedOnce)
{
    pathtest::ScratchDirectory defaults;
    pathtest::writeFile(defaults / "eimap", "map");
    envtest::ScopedVariables environment;
    environment.set("ZQ_TEST_DEFAULT_CONFIG_DIR", defaults.path().c_str());
    // The runtime base is a file: no directory can be made below it.
    pathtest::writeFile(m_scratch / "runtime", "not a directory");
    // Made after the blocking file is in place, so set-up meets the obstacle at its first attempt.
    auto agent = makeAgent();
    agent->setUp();
    EXPECT_EQ(1U,
              count("unable to create configuration path '" +
                    std::string(agent->getProcessGroupConfigurationDirectory().c_str()) + "': "));
    // With no directory there is nowhere to copy to, so the one warning about the directory stands
    // for the whole failure.
    EXPECT_EQ(0U, count("unable to copy default"));

    // A copy into a directory that is gone is reported with the file's name.
    util::AprPool pool;
    const std::string missing = m_scratch / "missing";
    // Called directly, because in the set-up above the failed directory already kept copy warnings
    // away. Here the source exists and the target directory does not.
    agent::copyDefaultConfigurationFile(m_log.get(), pool.get(), defaults.path().string(), missing,
                                        "/eimap");
    EXPECT_EQ(1U, count("unable to copy default /eimap to '" + missing + "': "));
    // A missing source is silent.
    agent::copyDefaultConfigurationFile(m_log.get(), pool.get(), defaults.path().string(), missing,
                                        "/customRuleset");
    // The defaults hold eimap alone, so this file has no source. That counts as nothing to copy,
    // even though the target directory is missing too.
    EXPECT_EQ(0U, count("unable to copy default /customRuleset"));
}

} // namespace clusterinfotest
