#include "AgentDouble.h"

#include <agent/AgentVersion.h>
#include <agent/StandardIdentificationMessageFactory.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/communication/OutOfMessageBuffersException.h>
#include <agent/resourceattributes/ResourceAttributes.h>
#include <osapi/SystemIdentity.h>
#include <resourceattributes/ResourceAttributeStorage.h>
#include <util/AssertionErrorException.h>
#include <util/Properties.h>
#include <util/RuntimeConfig.h>
#include <zarudazuzidavazir/pg/ContainerDetection.h>

#include <LogTestSupport.h>
#include <ScratchConfiguration.h>

#include <protocols/messages/Identification.pb-c.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace identificationtest {

using agent::StandardIdentificationMessageFactory;
using agent::communication::MessageAllocator;
using resourceattributes::Domain;
using resourceattributes::Realm;
using resourceattributes::Source;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;

std::string textOf(const Protocols__Dispatching__String* field)
{
    return field == nullptr ? std::string("<absent>")
                            : std::string(reinterpret_cast<const char*>(field->value.data),
                                          field->value.len);
}

std::string textOf(const Protocols__Dispatching__HashableString* field)
{
    return std::string(reinterpret_cast<const char*>(field->value.data), field->value.len);
}

std::optional<agent::AgentVersion> g_bootstrap;
std::optional<agent::AgentVersion> bootstrapRecord()
{
    return g_bootstrap;
}

/// An agent double with a configuration, a runtime store, properties and both attribute
/// storages; messages are packed, freed and decoded again, as the server reads them.
class IdentificationMessageTest : public ::testing::Test {
protected:
    IdentificationMessageTest()
    {
        agent.log = log.get();
        agent.runtime = runtime.get();
        agent.configuration = configuration.get();
        agent.properties = &properties;
        agent.ccsid = 367;
    }
    ~IdentificationMessageTest() override
    {
        agent::setBootstrapVersionRecordSource(nullptr);
        g_bootstrap.reset();
    }

    /// The decoded message; the built one is freed into the allocator first.
    Protocols__Messages__Identification* identify(MessageAllocator& allocator)
    {
        StandardIdentificationMessageFactory factory(agent);
        Protocols__Messages__Identification* built = factory.createIdentification(allocator);
        std::vector<std::uint8_t> bytes(protobuf_c_message_get_packed_size(&built->base));
        protobuf_c_message_pack(&built->base, bytes.data());
        MessageAllocator::freeMessage(&built->base, allocator);
        EXPECT_EQ(allocator.getAllocatedSize(), 0U);
        decoded.reset(protocols__messages__identification__unpack(nullptr, bytes.size(),
                                                                  bytes.data()));
        return decoded.get();
    }
    Protocols__Messages__Identification* identify() { return identify(allocator); }

    std::vector<std::pair<std::string, std::string>> attributesOf(
        const Protocols__Messages__Identification& message)
    {
        std::vector<std::pair<std::string, std::string>> found;
        for (std::size_t i = 0; i < message.n_resourceattributes; ++i) {
            const auto* attribute = message.resourceattributes[i];
            found.emplace_back(textOf(attribute->attributekey), textOf(attribute->stringcontent));
        }
        return found;
    }

    struct Unpacked {
        void operator()(Protocols__Messages__Identification* m) const
        {
            protocols__messages__identification__free_unpacked(m, nullptr);
        }
    };

    std::shared_ptr<logtest::RecordingLog> log = std::make_shared<logtest::RecordingLog>();
    std::shared_ptr<util::RuntimeConfig> runtime = std::make_shared<util::RuntimeConfig>();
    scratchconfig::ScratchConfiguration scratch;
    std::shared_ptr<agent::Configuration> configuration = scratch.build(log);
    util::Properties properties;
    resourceattributes::ResourceAttributeStorage storage;
    agentdouble::AgentDouble agent;
    MessageAllocator allocator{1 << 20};
    std::unique_ptr<Protocols__Messages__Identification, Unpacked> decoded;
};

TEST_F(IdentificationMessageTest, CarriesTheAgentsFieldsByTheirRules)
{
    agent.pid = 4242;
    agent.agentType = 21;
    agent.startupTime = 1700000000123ULL;
    agent.hostName = "host-a";
    agent.processGroupId = 0x11;
    agent.osiId = 0; // absent
    agent.nodeId = 0x33;
    agent.processGroupInstanceId = 0; // absent
    agent.installerVersion = {1, 2, 3, std::string("20240101-000000")};
    agent.hostGroup = "blue";
    agent.technologyVersion = "3.12.1";
    agent.runningInContainer = true;
    configuration->networkZone = "zone.a";
    properties.put("os.arch", "x86_64");
    properties.put("agent.host", "host-a");

    const auto* m = identify();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->bootstrapversion, nullptr);
    const agent::AgentVersion own = agent::ownAgentVersion();
    ASSERT_NE(m->version, nullptr);
    EXPECT_EQ(m->version->major_, own.major);
    EXPECT_EQ(m->version->minor_, own.minor);
    EXPECT_EQ(m->version->revision, own.revision);
    EXPECT_EQ(textOf(m->version->timestamp), *own.text);
    EXPECT_FALSE(m->version->has_build);
    ASSERT_NE(m->installerversion, nullptr);
    EXPECT_EQ(m->installerversion->minor_, 2U);
    EXPECT_EQ(textOf(m->installerversion->timestamp), "20240101-000000");
    EXPECT_EQ(textOf(m->name), "unnamed");
    // Every text carries the agent's CCSID, since it is not UTF-8.
    EXPECT_TRUE(m->name->has_ccsid);
    EXPECT_EQ(m->name->ccsid, 367);
    EXPECT_EQ(textOf(m->hostname), "host-a");
    EXPECT_TRUE(m->has_pid);
    EXPECT_EQ(m->pid, 4242);
    EXPECT_EQ(textOf(m->operatingsystem), osapi::getOsDescription());
    EXPECT_EQ(textOf(m->architecture), osapi::getMachineName());
    EXPECT_EQ(m->abibits, PROTOCOLS__MESSAGES__ABI__ABI_64);
    EXPECT_EQ(m->agenttype, PROTOCOLS__GLOBAL__AGENT_TYPE__AGENT_TYPE_PYTHON);
    EXPECT_EQ(m->startuptime, 1700000000123LL);
    EXPECT_EQ(m->additionalinfo, nullptr);
    EXPECT_TRUE(m->has_processgroupid);
    EXPECT_EQ(m->processgroupid, 0x11);
    EXPECT_FALSE(m->has_osiid);
    EXPECT_TRUE(m->has_nodeid);
    EXPECT_FALSE(m->has_processgroupinstanceid);
    EXPECT_FALSE(m->has_installationtime);
    const std::string containerId = pg_getContainerId();
    EXPECT_EQ(textOf(m->containerid), containerId.empty() ? "<absent>" : containerId);
    EXPECT_EQ(m->ostype, PROTOCOLS__GLOBAL__OS__TYPE__OS_TYPE_LINUX);
    EXPECT_EQ(m->osarchitecture, PROTOCOLS__GLOBAL__OS__ARCHITECTURE__OS_ARCHITECTURE_X86);
    EXPECT_TRUE(m->has_isstandalone);
    EXPECT_FALSE(m->isstandalone);
    EXPECT_TRUE(m->has_iscloudnativedeployment);
    EXPECT_TRUE(m->has_injectionmode);
    EXPECT_EQ(textOf(m->hostgroup), "blue");
    EXPECT_EQ(textOf(m->technologyversion), "3.12.1");
    EXPECT_EQ(textOf(m->location), "zone.a");
    EXPECT_TRUE(m->has_isrunningincontainer);
    EXPECT_TRUE(m->isrunningincontainer);
    EXPECT_TRUE(m->has_ispaasbutnotcontainer);
    EXPECT_FALSE(m->ispaasbutnotcontainer);
    EXPECT_FALSE(m->has_agentmonitoringmode);
    EXPECT_FALSE(m->has_rootmode);
    EXPECT_FALSE(m->has_contenttype);
    std::map<std::string, std::string> props;
    for (std::size_t i = 0; i < m->n_agentproperties; ++i) {
        props[textOf(m->agentproperties[i]->key)] = textOf(m->agentproperties[i]->value);
    }
    EXPECT_EQ(props, (std::map<std::string, std::string>{{"agent.host", "host-a"},
                                                          {"os.arch", "x86_64"}}));
}

TEST_F(IdentificationMessageTest, EmptyOptionalTextsAndZeroIdsStayAbsent)
{
    const auto* m = identify();
    EXPECT_EQ(m->hostgroup, nullptr);
    EXPECT_EQ(m->technologyversion, nullptr);
    EXPECT_EQ(m->location, nullptr);
    EXPECT_FALSE(m->has_processgroupid || m->has_osiid || m->has_nodeid ||
                 m->has_processgroupinstanceid);
    EXPECT_EQ(m->n_agentproperties, 0U);
    EXPECT_EQ(m->n_resourceattributes, 0U);
}

TEST_F(IdentificationMessageTest, BootstrapVersionOnlyOnceTheLoaderSaidIt)
{
    agent::setBootstrapVersionRecordSource(&bootstrapRecord);
    EXPECT_EQ(identify()->bootstrapversion, nullptr);

    g_bootstrap = agent::AgentVersion{1, 7, 9, std::string("rc2")};
    const auto* m = identify();
    ASSERT_NE(m->bootstrapversion, nullptr);
    EXPECT_EQ(m->bootstrapversion->major_, 1U);
    EXPECT_EQ(m->bootstrapversion->minor_, 7U);
    EXPECT_EQ(m->bootstrapversion->revision, 9U);
    EXPECT_EQ(textOf(m->bootstrapversion->timestamp), "rc2");
    EXPECT_FALSE(m->bootstrapversion->has_build);
}

TEST_F(IdentificationMessageTest, InjectionModeMapsOnlyKnownModes)
{
    const std::vector<std::pair<std::int32_t, Protocols__Global__INJECTIONMODE>> cases = {
        {0, PROTOCOLS__GLOBAL__INJECTION__MODE__INJECTION_MODE_UNKNOWN},
        {1, PROTOCOLS__GLOBAL__INJECTION__MODE__INJECTION_MODE_AUTO_INJECTED},
        {2, PROTOCOLS__GLOBAL__INJECTION__MODE__INJECTION_MODE_MANUALLY_INJECTED},
        {3, PROTOCOLS__GLOBAL__INJECTION__MODE__INJECTION_MODE_UNKNOWN},
    };
    for (const auto& [mode, expected] : cases) {
        agent.injectionMode = mode;
        const auto* m = identify();
        EXPECT_TRUE(m->has_injectionmode) << mode;
        EXPECT_EQ(m->injectionmode, expected) << mode;
    }
}

TEST(IdentificationNameTest, SanitisesTheAgentAndTheEnvironmentPartsApart)
{
    struct Case {
        std::string name;
        std::string environment;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"", "", "unnamed"},
        {"my app/v1", "", "my_app_v1"},
        {"a.b-c_D9", "", "a.b-c_D9"},
        {"", "prod", "unnamed[prod]"},
        {"svc", "eu [1] 5% +x*:y", "svc[eu [1] 5% +x*_y]"},
        {"svc", "\xc3\xa4", "svc[__]"},
        {"a[b]", "", "a_b_"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StandardIdentificationMessageFactory::agentNameText(c.name, c.environment),
                  c.expected)
            << c.name << " / " << c.environment;
    }
}

TEST_F(IdentificationMessageTest, NameComesFromTheAgentAndEnvironmentOptions)
{
    configuration->agentName = "web app";
    configuration->environmentName = "stage:2";
    EXPECT_EQ(textOf(identify()->name), "web_app[stage_2]");
}

TEST_F(IdentificationMessageTest, ResourceAttributesKeepTheBestRankCutToTheLimitsAndCountDrops)
{
    agent.attributeStorage = &storage;
    configuration->stringTruncationLimit = 6;
    runtime->setInteger("sensor.stringTruncationLimit.spanattribute.value", 4, 10, false);
    // Of one key, the predefined domain wins, then the higher realm, then the priority; ties
    // all survive.
    storage.add(Domain::customerDefined, "k.rank", Realm::Technology, "cust", 9, Source::unknown);
    storage.add(Domain::predefined, "k.rank", Realm::Host, "host", 9, Source::unknown);
    storage.add(Domain::predefined, "k.rank", Realm::Process, "low", 1, Source::unknown);
    storage.add(Domain::predefined, "k.rank", Realm::Process, "hi1", 5, Source::unknown);
    storage.add(Domain::predefined, "k.rank", Realm::Process, "hi2", 5, Source::unknown);
    storage.add(Domain::predefined, "k.long.key", Realm::General, "abcdefgh", 0, Source::unknown);
    storage.add(Domain::predefined, "gcp.location", Realm::General, "eu", 0, Source::unknown);
    storage.add(Domain::predefined, "gcp.asset.type", Realm::General, "x", 0, Source::unknown);

    const auto* m = identify();
    EXPECT_THAT(attributesOf(*m), UnorderedElementsAre(std::pair{"k.long", "abcd"},
                                                       std::pair{"k.rank", "hi1"},
                                                       std::pair{"k.rank", "hi2"}));
    for (std::size_t i = 0; i < m->n_resourceattributes; ++i) {
        const auto* attribute = m->resourceattributes[i];
        const bool cut = textOf(attribute->attributekey) == "k.long";
        EXPECT_EQ(attribute->attributekey->has_truncated && attribute->attributekey->truncated,
                  cut);
        EXPECT_EQ(attribute->stringcontent->has_truncated && attribute->stringcontent->truncated,
                  cut);
        // Keys in the agent's CCSID, values of the new storage in UTF-8.
        EXPECT_EQ(attribute->attributekey->ccsid, 367);
        EXPECT_FALSE(attribute->stringcontent->has_ccsid);
        EXPECT_EQ(attribute->content_case,
                  PROTOCOLS__MESSAGES__ATTACHMENT__SPAN_ATTRIBUTE_MESSAGE__CONTENT_STRING_CONTENT);
    }
    EXPECT_THAT(log->containing("Resource Attributes"),
                ElementsAre("Resource Attributes: Dropped 2 attributes because not defined for "
                            "message"));
}

TEST_F(IdentificationMessageTest, ZeroLimitDropsEveryAttributeAsEmpty)
{
    agent.attributeStorage = &storage;
    configuration->stringTruncationLimit = 0;
    storage.add(Domain::predefined, "a", Realm::General, "1", 0, Source::unknown);
    storage.add(Domain::predefined, "b", Realm::General, "2", 0, Source::unknown);
    EXPECT_THAT(attributesOf(*identify()), IsEmpty());
    EXPECT_THAT(log->containing("Resource Attributes"),
                ElementsAre("Resource Attributes: Dropped 2 attributes because of empty "
                            "keys/values"));
}

TEST_F(IdentificationMessageTest, LegacyStorageWhenTheNewOneIsSwitchedOff)
{
    agent::resourceattributes::ResourceAttributes legacy(10);
    legacy.add(false, "host.name", {Realm::Host, basics::string::EncodedString("h1", 2, 367)},
               resourceattributes::InsertMode::keepExisting);
    agent.legacyAttributes = &legacy;
    agent.attributeStorage = &storage;
    storage.add(Domain::predefined, "new.only", Realm::General, "x", 0, Source::unknown);
    runtime->setBoolean("optionDisableNewAttributeStorageForIdMessage", true, 10, false);

    const auto* m = identify();
    ASSERT_EQ(m->n_resourceattributes, 1U);
    EXPECT_EQ(textOf(m->resourceattributes[0]->attributekey), "host.name");
    EXPECT_EQ(textOf(m->resourceattributes[0]->stringcontent), "h1");
    // The legacy value keeps its own CCSID.
    EXPECT_EQ(m->resourceattributes[0]->stringcontent->ccsid, 367);
}

TEST_F(IdentificationMessageTest, TooSmallForTheAttributesStillGivesTheMessage)
{
    agent.attributeStorage = &storage;
    properties.put("p", "v");
    std::uint64_t without = 0;
    {
        StandardIdentificationMessageFactory factory(agent);
        auto* built = factory.createIdentification(allocator);
        without = allocator.getAllocatedSize();
        MessageAllocator::freeMessage(&built->base, allocator);
    }
    for (int i = 0; i < 40; ++i) {
        storage.add(Domain::predefined, "key." + std::to_string(i), Realm::General,
                    std::string(200, 'v'), 0, Source::unknown);
    }
    MessageAllocator small(without + 600);
    const auto* m = identify(small);
    EXPECT_EQ(textOf(m->hostname), "");
    EXPECT_EQ(m->n_agentproperties, 1U);
    EXPECT_GT(m->n_resourceattributes, 0U);
    EXPECT_LT(m->n_resourceattributes, 40U);
    EXPECT_THAT(log->containing("Failed to add resource attributes to identification message: "
                                "out of message buffers"),
                testing::SizeIs(1));
}

TEST_F(IdentificationMessageTest, TooSmallForTheRecordThrowsAndKeepsNothing)
{
    for (const std::uint64_t size : {std::uint64_t{16}, std::uint64_t{900}}) {
        MessageAllocator small(size);
        StandardIdentificationMessageFactory factory(agent);
        EXPECT_THROW(factory.createIdentification(small),
                     agent::communication::OutOfMessageBuffersException)
            << size;
        EXPECT_EQ(small.getAllocatedSize(), 0U) << size;
    }
}

TEST_F(IdentificationMessageTest, MissingPropertyTableThrowsAndKeepsNothing)
{
    agent.properties = nullptr;
    StandardIdentificationMessageFactory factory(agent);
    try {
        factory.createIdentification(allocator);
        FAIL() << "no exception";
    } catch (const util::AssertionErrorException& e) {
        EXPECT_EQ(e.getMessage(), "Assertion \"agentProperties\" failed.");
    }
    EXPECT_EQ(allocator.getAllocatedSize(), 0U);
}

} // namespace identificationtest
