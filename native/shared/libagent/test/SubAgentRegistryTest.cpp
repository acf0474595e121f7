#include <agent/Configuration.h>
#include <agent/communication/HeartbeatResult.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/module/SubAgentRegistryModule.h>
#include <util/AssertionErrorException.h>
#include <util/RuntimeConfig.h>

#include <AgentDouble.h>
#include <AgentLogTestSupport.h>
#include <AgentTestSupport.h>
#include <LogTestSupport.h>
#include <WaitUntil.h>

#include <protocols/messages/StringAttribute.pb-c.h>
#include <protocols/messages/attachment/SpanAttributeMessage.pb-c.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace subagentregistrytest {

using agent::communication::AgentId64;
using agent::communication::MessageAllocator;
using agent::module::SubAgentData;
using agent::module::SubAgentRegistryImpl;
using logtest::RecordingLog;
using util::Log;

constexpr std::uint64_t OWN_ID = 0x1111;

std::string textOf(const Protocols__Dispatching__String* string)
{
    return string == nullptr
               ? "<none>"
               : std::string(reinterpret_cast<const char*>(string->value.data), string->value.len);
}

std::string textOf(const Protocols__Dispatching__HashableString* string)
{
    return std::string(reinterpret_cast<const char*>(string->value.data), string->value.len);
}

class SubAgentRegistryTest : public ::testing::Test {
protected:
    SubAgentRegistryTest()
    {
        agent.log = &log;
        agent.runtime = &runtime;
        agent.configuration = &configuration;
        agent.agentId = AgentId64::fromValue(OWN_ID);
        agent.ccsid = 1209;
        agent.protocol = false;
        configuration.stringTruncationLimit = 5;
        registry.init(&agent);
    }

    RecordingLog log{Log::LEVEL_FINEST};
    util::RuntimeConfig runtime;
    std::shared_ptr<agent::Configuration> configurationHolder =
        agenttestsupport::makeBareConfiguration(std::make_shared<logtest::KeepingAgentLog>());
    agent::Configuration& configuration = *configurationHolder;
    agentdouble::AgentDouble agent;
    SubAgentRegistryImpl registry;
};

TEST_F(SubAgentRegistryTest, TheEmptyRegistryKnowsNobodyAndAllocatesNothing)
{
    EXPECT_TRUE(registry.getSubAgentIds().empty());
    MessageAllocator allocator(1 << 12);
    EXPECT_EQ(registry.createIdentification(AgentId64::fromValue(5), allocator), nullptr);
    EXPECT_EQ(allocator.getAllocatedSize(), 0u);
    registry.publishHeartbeatResult(agent::communication::HeartbeatResult{}); // no callback
    SubAgentRegistryImpl uninitialised;
    EXPECT_THROW(uninitialised.init(nullptr), util::AssertionErrorException);
}

TEST_F(SubAgentRegistryTest, TheIdentificationOfASubAgentCarriesItsRecord)
{
    SubAgentData data;
    data.ccsid = 1200;
    data.name = "sub";
    data.hostName = "host";
    data.pid = 42;
    data.agentType = 7;
    data.agentProperties = {{"b", "2"}, {"a", "1"}};
    data.version = {1, 2, 3, std::string("20260101")};
    data.installerVersion = agent::AgentVersion{4, 5, 6, {}};
    data.operatingSystem = "Linux";
    data.architecture = "x86_64";
    data.startupTime = 1234;
    data.technologyVersion = "3.12";
    data.resourceAttributes = {{"key.long", "value.long"}, {"", "skipped"}, {"k", "v"}};
    auto result = util::makeProcessGroupIdResult();
    result->hostId = 0x77;
    result->groupId = 0x88;
    result->standalone = 1;
    std::strcpy(result->hostGroup, "group");
    data.processGroupIdResult = result;
    registry.addSubAgent(AgentId64::fromValue(0x30), data);
    data.parentAgentId = AgentId64::fromValue(0x99);
    registry.addSubAgent(AgentId64::fromValue(0x20), data);
    std::vector<std::uint64_t> ids;
    for (const AgentId64& id : registry.getSubAgentIds()) {
        ids.push_back(id.get());
    }
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{0x20, 0x30}));

    MessageAllocator allocator(1 << 14);
    auto* own = registry.createIdentification(AgentId64::fromValue(0x30), allocator);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->parentagentid64, static_cast<std::int64_t>(OWN_ID)) << "parent: this agent";
    EXPECT_EQ(textOf(own->name), "sub");
    EXPECT_TRUE(own->name->has_ccsid && own->name->ccsid == 1200);
    EXPECT_EQ(textOf(own->hostname), "host");
    EXPECT_EQ(own->pid, 42);
    EXPECT_EQ(static_cast<int>(own->agenttype), 7);
    ASSERT_EQ(own->n_agentproperties, 2u);
    EXPECT_EQ(textOf(own->agentproperties[0]->key), "a");
    EXPECT_EQ(textOf(own->agentproperties[1]->value), "2");
    ASSERT_NE(own->version, nullptr);
    EXPECT_NE(own->installerversion, nullptr);
    EXPECT_EQ(own->bootstrapversion, nullptr);
    EXPECT_EQ(textOf(own->operatingsystem), "Linux");
    EXPECT_EQ(own->startuptime, 1234);
    EXPECT_EQ(textOf(own->technologyversion), "3.12");
    EXPECT_TRUE(own->has_osiid && own->osiid == 0x77);
    EXPECT_TRUE(own->has_processgroupid && own->processgroupid == 0x88);
    EXPECT_FALSE(own->has_nodeid) << "zero ids stay out";
    EXPECT_TRUE(own->has_isstandalone && own->isstandalone);
    EXPECT_EQ(textOf(own->hostgroup), "group");
    // Cut to the truncation limit of 5; an empty key is skipped.
    ASSERT_EQ(own->n_resourceattributes, 2u);
    EXPECT_EQ(textOf(own->resourceattributes[0]->attributekey), "k");
    EXPECT_EQ(textOf(own->resourceattributes[1]->attributekey), "key.l");
    EXPECT_TRUE(own->resourceattributes[1]->attributekey->truncated);
    EXPECT_EQ(textOf(own->resourceattributes[1]->stringcontent), "value");
    MessageAllocator::freeMessage(&own->base, allocator);

    auto* foreign = registry.createIdentification(AgentId64::fromValue(0x20), allocator);
    ASSERT_NE(foreign, nullptr);
    EXPECT_EQ(foreign->parentagentid64, 0x99);
    MessageAllocator::freeMessage(&foreign->base, allocator);
    EXPECT_EQ(allocator.getAllocatedSize(), 0u);
}

TEST_F(SubAgentRegistryTest, AnExhaustedAllocatorThrowsAndKeepsNothing)
{
    SubAgentData data;
    data.name = "sub";
    data.agentProperties = {{"a", "1"}, {"b", "2"}};
    data.resourceAttributes = {{"k", "v"}};
    registry.addSubAgent(AgentId64::fromValue(3), data);
    for (std::size_t limit : {64, 420, 600, 900}) {
        SCOPED_TRACE(limit);
        MessageAllocator allocator(limit);
        EXPECT_THROW(registry.createIdentification(AgentId64::fromValue(3), allocator),
                     agent::communication::OutOfMessageBuffersException);
        EXPECT_EQ(allocator.getAllocatedSize(), 0u);
    }
}

TEST_F(SubAgentRegistryTest, AThrowingHeartbeatCallbackIsLoggedAndSwallowed)
{
    int calls = 0;
    registry.setHeartbeatCallback([&](const agent::communication::HeartbeatResult&) {
        ++calls;
        throw std::runtime_error("boom");
    });
    registry.publishHeartbeatResult(agent::communication::HeartbeatResult{});
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(log.containing("publishHeartbeatResult").size(), 1u);
    EXPECT_EQ(log.containing("boom").size(), 1u);
}

TEST_F(SubAgentRegistryTest, AWriterIsNotStarvedByReaders)
{
    // Readers overlap all the time, so the lock is never free of readers; a waiting writer
    // must still get in.
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                (void)registry.getSubAgentIds();
                reads.fetch_add(1);
            }
        });
    }
    const bool reading = testsupport::waitUntil([&] { return reads.load() >= 1000; },
                                                "the readers to read 1000 times");
    std::atomic<bool> written{false};
    std::thread writer([&] {
        for (std::uint64_t id = 1; id <= 200; ++id) {
            registry.addSubAgent(AgentId64::fromValue(id), {});
        }
        written.store(true);
    });
    // A starving writer fails the test instead of hanging it.
    const bool finished =
        testsupport::waitUntil([&] { return written.load(); }, std::chrono::seconds(60),
                               "the writer to get in among the readers");
    stop.store(true);
    for (auto& reader : readers) {
        testsupport::joinWithin(reader, "a reader to end");
    }
    testsupport::joinWithin(writer, "the writer to end once the readers stopped");
    EXPECT_TRUE(reading);
    EXPECT_TRUE(finished) << "the writer was kept out";
    EXPECT_EQ(registry.getSubAgentIds().size(), 200u);
}

TEST(SubAgentRegistryModuleTest, TheModuleInitialisesItsRegistry)
{
    RecordingLog log{Log::LEVEL_FINEST};
    util::RuntimeConfig runtime;
    agentdouble::AgentDouble agent;
    agent.log = &log;
    agent.runtime = &runtime;
    agent.protocol = false;
    agent::module::SubAgentRegistryModule module;
    module.init(&agent);
    module.getRegistry().setHeartbeatCallback(
        [](const agent::communication::HeartbeatResult&) { throw std::runtime_error("x"); });
    module.getRegistry().publishHeartbeatResult(agent::communication::HeartbeatResult{});
    EXPECT_EQ(log.containing("publishHeartbeatResult").size(), 1u) << "the agent's log is used";
    module.shutdown(&agent);
}

} // namespace subagentregistrytest
