#include <agent/Agent.h>
#include <agent/Configuration.h>
#include <agent/communication/Messaging.h>
#include <agent/communication/VarnholdexId.h>
#include <agent/resourceattributes/CollectFor.h>
#include <agent/resourceattributes/ResourceAttributeCollectorFactory.h>
#include <agent/resourceattributes/ResourceAttributes.h>
#include <resourceattributes/ResourceAttributeStorage.h>

#include <zarudazuzidavazir/pg/Enrichment.h>

#include "AgentTestSupport.h"

#include <AgentDouble.h>
#include <AgentLogTestSupport.h>
#include <ManualOsClock.h>
#include <NullDispatcher.h>
#include <RerunTestSupport.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace agentresourceattributestest {

using agent::resourceattributes::CollectFor;
using agent::resourceattributes::EnrichmentList;
using agent::resourceattributes::EnrichmentType;
using agent::resourceattributes::ResourceAttributes;
using resourceattributes::Realm;
using namespace std::chrono_literals;

/// What the fake collection hands out and how often it was asked.
struct CollectionScript {
    std::mutex mutex;
    std::shared_ptr<ResourceAttributes> next;
    std::atomic<int> enrichmentCollections{0};
    std::atomic<int> identificationCollections{0};
    std::atomic<int> collectorsMade{0};
};

class FakeCollector final : public agent::resourceattributes::IResourceAttributeCollector {
public:
    explicit FakeCollector(CollectionScript& script) : m_script(script) {}

    std::shared_ptr<ResourceAttributes> collectAttributes(CollectFor purpose) const override
    {
        (purpose == CollectFor::Enrichment ? m_script.enrichmentCollections
                                           : m_script.identificationCollections)
            .fetch_add(1);
        const std::lock_guard lock(m_script.mutex);
        return m_script.next;
    }
    std::shared_ptr<resourceattributes::ResourceAttributeStorage>
    collectStorage(CollectFor /*purpose*/) const override
    {
        m_script.identificationCollections.fetch_add(1);
        auto storage = std::make_shared<resourceattributes::ResourceAttributeStorage>();
        storage->add(resourceattributes::Domain::customerDefined, "team", Realm::Process, "ops", 10,
                     resourceattributes::Source::zqEnvVar);
        return storage;
    }

private:
    CollectionScript& m_script;
};

/// An agent whose cloud data and host facts the test decides.
class ScriptedAgent : public agent::Agent {
public:
    using Agent::Agent;

    std::shared_ptr<const virtualization::cloud::CLOUD_DATA> tryGetCloudData() override
    {
        // The agent only asks whether there is cloud data; the record itself is never read.
        static const int anchor = 0;
        return cloudKnown.load()
                   ? std::shared_ptr<const virtualization::cloud::CLOUD_DATA>(
                         std::make_shared<int>(0),
                         reinterpret_cast<const virtualization::cloud::CLOUD_DATA*>(&anchor))
                   : nullptr;
    }
    bool isStandalone() const override { return standalone; }
    bool isRunningInContainer() const override { return inContainer; }
    bool isCloudNativeDeployment() const override { return cloudNative; }
    void onResourceAttributesUpdated(
        const std::shared_ptr<const ResourceAttributes>& attributes) override
    {
        updates.push_back(attributes);
    }

    std::atomic<bool> cloudKnown{false};
    bool standalone = false;
    bool inContainer = false;
    bool cloudNative = false;
    std::vector<std::shared_ptr<const ResourceAttributes>> updates;
};

/// A set with values of the given realms; customer-defined keys go to the secondary table.
std::shared_ptr<ResourceAttributes>
makeSet(const std::vector<std::tuple<bool, std::string, Realm, std::string>>& values)
{
    auto set = std::make_shared<ResourceAttributes>(20);
    for (const auto& [customer, key, realm, text] : values) {
        set->add(
            customer, key,
            resourceattributes::AttributeValue{realm, basics::string::EncodedString(text, 1209)},
            resourceattributes::InsertMode::keepExisting);
    }
    return set;
}

class AgentResourceAttributesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        agent::resourceattributes::setResourceAttributeCollectorFactory(
            [script = &m_script](agent::IAgentModule&)
                -> std::unique_ptr<agent::resourceattributes::IResourceAttributeCollector> {
                script->collectorsMade.fetch_add(1);
                return std::make_unique<FakeCollector>(*script);
            });
        script(makeSet({{false, "aws.region", Realm::Host, "eu-west-1"},
                        {false, "zq.varnholdex.process", Realm::Process, "PROCESS-1"},
                        {false, "zq.varnholdex.container", Realm::Container, "CONTAINER-2"},
                        {false, "zq.varnholdex.host", Realm::Host, "HOST-3"},
                        {false, "aws.arn", Realm::Host, "arn:aws:x"},
                        {true, "zq.cost.product", Realm::General, "shop"}}));
    }
    void TearDown() override
    {
        agent::resourceattributes::setResourceAttributeCollectorFactory({});
        pg_setEnrichmentDirForTesting(nullptr);
    }

    void script(std::shared_ptr<ResourceAttributes> next)
    {
        const std::lock_guard lock(m_script.mutex);
        m_script.next = std::move(next);
    }

    std::unique_ptr<ScriptedAgent> makeAgent()
    {
        auto configuration = agenttestsupport::makeBareConfiguration(m_log);
        auto agent = agenttestsupport::makeAgentOver<ScriptedAgent>(m_log, configuration);
        agent->setTimeProviderForTesting(m_clock);
        return agent;
    }

    CollectionScript m_script;
    std::shared_ptr<testsupport::ManualOsClock> m_clock =
        std::make_shared<testsupport::ManualOsClock>(1'000'000'000);
    std::shared_ptr<logtest::KeepingAgentLog> m_log = std::make_shared<logtest::KeepingAgentLog>();
};

TEST_F(AgentResourceAttributesTest, EnrichmentAttributesAreCollectedAgainAfterSixTaskIntervals)
{
    auto agent = makeAgent();
    ASSERT_NE(agent->getEnrichmentResourceAttributes(), nullptr);
    EXPECT_EQ(m_script.enrichmentCollections.load(), 1);
    ASSERT_EQ(agent->updates.size(), 1u);

    // 6 x 10000 ms of the default interval, measured in whole milliseconds.
    m_clock->advance(59'999'999'999ns);
    agent->updateResourceAttributes(false);
    EXPECT_EQ(m_script.enrichmentCollections.load(), 1);
    m_clock->advance(1ns);
    agent->updateResourceAttributes(false);
    EXPECT_EQ(m_script.enrichmentCollections.load(), 2);
    // Forced, it collects whatever the age.
    agent->updateResourceAttributes(true);
    EXPECT_EQ(m_script.enrichmentCollections.load(), 3);
    EXPECT_EQ(agent->updates.size(), 3u);
}

TEST_F(AgentResourceAttributesTest, AnEmptyOrMissingSetIsCollectedAgainAtTheNextRequest)
{
    auto agent = makeAgent();
    script(nullptr);
    EXPECT_EQ(agent->getEnrichmentResourceAttributes(), nullptr);
    EXPECT_EQ(agent->getEnrichment(Realm::Process, EnrichmentType{0}), std::nullopt);
    script(std::make_shared<ResourceAttributes>(20));
    EXPECT_EQ(agent->getEnrichment(Realm::Process, EnrichmentType{0}), std::nullopt);
    const int before = m_script.enrichmentCollections.load();
    EXPECT_EQ(before, 3);
    EXPECT_TRUE(agent->updates.size() >= 1u) << "an empty set still reaches the hook";
    script(makeSet({{false, "aws.arn", Realm::Host, "arn"}}));
    EXPECT_NE(agent->getEnrichmentResourceAttributes(), nullptr);
    EXPECT_EQ(m_script.enrichmentCollections.load(), before + 1);
}

TEST_F(AgentResourceAttributesTest, CloudDataThatAppearsLaterTriggersAFreshCollection)
{
    auto agent = makeAgent();
    ASSERT_NE(agent->getEnrichmentResourceAttributes(), nullptr);
    ASSERT_EQ(m_script.enrichmentCollections.load(), 1);
    // Collected before cloud detection gave data, and it still gives none: the primary fields
    // could lack the cloud's, so none are given, and nothing is collected for it.
    EXPECT_EQ(agent->getPrimaryQuarnEntries(), std::nullopt);
    EXPECT_EQ(m_script.enrichmentCollections.load(), 1);

    agent->cloudKnown = true;
    ASSERT_NE(agent->getEnrichmentResourceAttributes(), nullptr);
    EXPECT_EQ(m_script.enrichmentCollections.load(), 2) << "fresh, but cloud data appeared";
    const auto entries = agent->getPrimaryQuarnEntries();
    ASSERT_TRUE(entries.has_value());
    EXPECT_EQ(*entries, (EnrichmentList{{"aws.region", "eu-west-1"}}));
    EXPECT_EQ(m_script.enrichmentCollections.load(), 2);

    agent->getRuntimeConfig().setBoolean("debugDisablePrimaryQuarnFieldsAndTagsNative", true,
                                         util::RuntimeConfig::PRIORITY_OPTION, false);
    EXPECT_EQ(agent->getPrimaryQuarnEntries(), std::nullopt);
}

TEST_F(AgentResourceAttributesTest, EnrichmentListsFollowTheRealm)
{
    struct Case {
        Realm realm;
        bool trusted;
        EnrichmentList expected;
    };
    const EnrichmentList copied{{"zq.cost.product", "shop"}, {"aws.arn", "arn:aws:x"}};
    const auto with = [&copied](EnrichmentList list) {
        list.insert(list.begin(), {"aws.region", "eu-west-1"});
        list.insert(list.end(), copied.begin(), copied.end());
        return list;
    };
    const std::vector<Case> cases{
        // General: the first id found names the source; no id is added.
        {Realm::General, true,
         with(
             {{"zq.varnholdex_source.type", "PROCESS"}, {"zq.varnholdex_source.id", "PROCESS-1"}})},
        {Realm::Host, true,
         with({{"zq.varnholdex_source.type", "HOST"},
               {"zq.varnholdex_source.id", "HOST-3"},
               {"zq.varnholdex.host", "HOST-3"}})},
        {Realm::Host, false, with({})},
        {Realm::Container, true,
         with({{"zq.varnholdex_source.type", "CONTAINER"},
               {"zq.varnholdex_source.id", "CONTAINER-2"},
               {"zq.varnholdex.container", "CONTAINER-2"},
               {"zq.varnholdex.host", "HOST-3"}})},
        // Technology finds the process id stored for Process.
        {Realm::Technology, false,
         with({{"zq.varnholdex_source.type", "PROCESS"},
               {"zq.varnholdex_source.id", "PROCESS-1"},
               {"zq.varnholdex.process", "PROCESS-1"},
               {"zq.varnholdex.container", "CONTAINER-2"}})},
    };
    for (const Case& c : cases) {
        auto agent = makeAgent();
        agent->cloudKnown = true;
        agent->standalone = !c.trusted;
        agent->inContainer = !c.trusted;
        const auto list = agent->getEnrichment(c.realm, EnrichmentType{0});
        ASSERT_TRUE(list.has_value());
        EXPECT_EQ(*list, c.expected) << fmt::format("{}", c.realm);
    }
}

TEST_F(AgentResourceAttributesTest, UntrustedHostAndMissingProcessIdWarnOncePerProcess)
{
    // The flags are the process's: the counting runs in a process of its own.
    const char* name =
        "AgentResourceAttributesTest.UntrustedHostAndMissingProcessIdWarnOncePerProcess";
    if (!reruntest::isChildFor(name)) {
        EXPECT_EQ(reruntest::rerunTest(name, {}), 0);
        return;
    }
    script(makeSet({{false, "aws.arn", Realm::Host, "arn"}}));
    for (int round = 0; round < 2; ++round) {
        auto agent = makeAgent();
        agent->standalone = true;
        agent->inContainer = true;
        ASSERT_TRUE(agent->getEnrichment(Realm::Host, EnrichmentType{0}).has_value());
        ASSERT_TRUE(agent->getEnrichment(Realm::Process, EnrichmentType{0}).has_value());
        ASSERT_TRUE(agent->getEnrichment(Realm::Host, EnrichmentType{0}).has_value());
        // A cloud-native deployment of the same tenant makes the host trustworthy again.
        agent->cloudNative = true;
        ASSERT_TRUE(agent->getEnrichment(Realm::Host, EnrichmentType{0}).has_value());
    }
    EXPECT_EQ(m_log
                  ->containing("Host varnholdex id requested but host is not trustworthy "
                               "(standalone-in-container without cloud-native full stack); "
                               "skipping host varnholdex enrichment")
                  .size(),
              1u);
    EXPECT_EQ(m_log
                  ->containing("No process varnholdex id available for realm Process; "
                               "varnholdex source not set")
                  .size(),
              1u);
}

TEST_F(AgentResourceAttributesTest, TheMetadataFileIsReadAgainOnlyWhenItChanged)
{
    const std::filesystem::path base = agenttestsupport::scratchLogDirectory() + "/enrichment";
    std::filesystem::create_directories(base / "vostrelan/enrichment");
    pg_setEnrichmentDirForTesting(base.c_str());
    const std::filesystem::path file = base / PG_ENRICHMENT_PROCESS_FILE;
    const auto write = [&file](const std::string& text) { std::ofstream(file) << text; };
    const auto valueOf = [](const EnrichmentList& list, const std::string& key) {
        for (const auto& [k, v] : list) {
            if (k == key) {
                return v;
            }
        }
        return std::string("<none>");
    };

    write("owner=team-a\naws.arn=from-file\n");
    auto agent = makeAgent();
    auto list = agent->getEnrichment(Realm::Process, EnrichmentType{1});
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(valueOf(*list, "owner"), "team-a");
    EXPECT_EQ(valueOf(*list, "aws.arn"), "arn:aws:x") << "the attributes' value came first";
    EXPECT_EQ(valueOf(*agent->getEnrichment(Realm::Process, EnrichmentType{0}), "owner"), "<none>");

    // Same size and the old time stamp: the fingerprint stays, so the file is not read again.
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    write("owner=team-b\naws.arn=from-file\n");
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    EXPECT_EQ(valueOf(*agent->getEnrichment(Realm::Process, EnrichmentType{1}), "owner"), "team-a");

    // Touched: read again.
    std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) + 2s);
    EXPECT_EQ(valueOf(*agent->getEnrichment(Realm::Process, EnrichmentType{1}), "owner"), "team-b");
    // Rewritten with another length: read again.
    write("owner=team-cc\n");
    EXPECT_EQ(valueOf(*agent->getEnrichment(Realm::Process, EnrichmentType{1}), "owner"),
              "team-cc");
    // An entry the grouping layer cannot take fails the request, and is tried again later.
    write("owner=" + std::string(500, 'x') + "\n");
    try {
        (void)agent->getEnrichment(Realm::Process, EnrichmentType{1});
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "could not get enrichment metadata");
    }
    EXPECT_TRUE(agent->getEnrichment(Realm::Process, EnrichmentType{0}).has_value());
    write("owner=team-d\n");
    EXPECT_EQ(valueOf(*agent->getEnrichment(Realm::Process, EnrichmentType{1}), "owner"), "team-d");
    // Removed: read again, and its entries are gone.
    std::filesystem::remove(file);
    EXPECT_EQ(valueOf(*agent->getEnrichment(Realm::Process, EnrichmentType{1}), "owner"), "<none>");
}

TEST_F(AgentResourceAttributesTest, IdentificationSetsAreCollectedOnceAndLogged)
{
    auto agent = makeAgent();
    agent->getRuntimeConfig().setBoolean("debugLogResourceAttributesCollectorNative", true,
                                         util::RuntimeConfig::PRIORITY_OPTION, false);
    const auto* storage = agent->getIdentificationAttributeStorage();
    ASSERT_NE(storage, nullptr);
    EXPECT_EQ(agent->getIdentificationAttributeStorage(), storage);
    ASSERT_NE(agent->getIdentificationResourceAttributes(), nullptr);
    EXPECT_EQ(agent->getIdentificationResourceAttributes(),
              agent->getIdentificationResourceAttributes());
    EXPECT_EQ(m_script.identificationCollections.load(), 2);
    EXPECT_EQ(
        m_log->containing("Resource Attributes for identification message: 1 entries collected")
            .size(),
        1u);
    EXPECT_EQ(m_log
                  ->containing("  RA [domain=customerDefined, realm=Process, source=zqEnvVar, "
                               "category=unspecified, priority=10]: team=ops")
                  .size(),
              1u);
}

TEST_F(AgentResourceAttributesTest, FirstUsesOnSeveralThreadsBuildOneCollector)
{
    for (int round = 0; round < 5; ++round) {
        m_script.collectorsMade = 0;
        auto agent = makeAgent();
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < 3; ++i) {
            threads.emplace_back([&agent, &go, i] {
                while (!go.load()) {
                    std::this_thread::yield();
                }
                if (i == 0) {
                    (void)agent->getIdentificationAttributeStorage();
                } else if (i == 1) {
                    (void)agent->getIdentificationResourceAttributes();
                } else {
                    (void)agent->getEnrichmentResourceAttributes();
                }
            });
        }
        go = true;
        for (std::thread& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(m_script.collectorsMade.load(), 1);
    }
}

TEST_F(AgentResourceAttributesTest, RefreshIsRegisteredAtInitialisationUnlessSwitchedOff)
{
    for (const bool disabled : {false, true}) {
        m_script.enrichmentCollections = 0;
        auto configuration = agenttestsupport::makePythonConfiguration(m_log, "tenant-r");
        auto agent = agenttestsupport::makeAgentOver<ScriptedAgent>(m_log, configuration);
        agent->setTimeProviderForTesting(m_clock);
        agent->getRuntimeConfig().setBoolean("optionDisablePeriodicResourceAttributesRefreshNative",
                                             disabled, util::RuntimeConfig::PRIORITY_OPTION, false);
        auto center = std::make_unique<agentdouble::PeriodicMessageCenterDouble>();
        auto* recorded = center.get();
        agent->setMessaging(std::make_unique<agent::communication::Messaging>(
            std::make_unique<testsupport::NullDispatcher>(), std::move(center)));
        ASSERT_TRUE(agent->initialize());
        const auto events = recorded->events();
        std::optional<std::size_t> index;
        for (std::size_t i = 0; i < events.size(); ++i) {
            if (events[i].options.name == "RefreshResourceAttributes") {
                index = i;
            }
        }
        if (disabled) {
            EXPECT_FALSE(index.has_value());
            // Without the refresh every request looks at the age itself.
            ASSERT_NE(agent->getEnrichmentResourceAttributes(), nullptr);
            m_clock->advance(60s);
            ASSERT_NE(agent->getEnrichmentResourceAttributes(), nullptr);
            EXPECT_EQ(m_script.enrichmentCollections.load(), 2);
        } else {
            ASSERT_TRUE(index.has_value());
            const auto& options = events[*index].options;
            EXPECT_EQ(options.periodFactor, 6);
            EXPECT_TRUE(options.runWhenInactive);
            EXPECT_FALSE(options.toAllServers || options.runImmediately ||
                         options.runWhenDeactivated || options.managed);
            // Each run collects, fresh or not, and sends nothing.
            agent::communication::MessageAllocator allocator(1 << 16);
            EXPECT_EQ(recorded->run(*index, allocator), nullptr);
            EXPECT_EQ(recorded->run(*index, allocator), nullptr);
            EXPECT_EQ(m_script.enrichmentCollections.load(), 2);
        }
        agent->shutdown();
    }
}

TEST(ResourceAttributeTextForms, EnumerationsPrintShortAndLongForms)
{
    using resourceattributes::Category;
    using resourceattributes::Domain;
    using resourceattributes::Source;
    const std::vector<std::pair<std::string, std::string>> cases{
        {fmt::format("{}", Realm::Process), "Process"},
        {fmt::format("{:S}", Realm::Process), "Process:3"},
        {fmt::format("{:l}", Realm::Process), "Realm::Process"},
        {fmt::format("{:L}", Realm::Process), "Realm::Process:3"},
        {fmt::format("{:n}", Realm::Process), "3"},
        {fmt::format("{}", static_cast<Realm>(9)), "invalid Realm enum"},
        {fmt::format("{:l}", Source::kiroDeployment), "Source::zovDeployment"},
        {fmt::format("{:L}", static_cast<Source>(10)), "invalid Source enum:10"},
        {fmt::format("{:l}", Category::varnholdexID), "Category::varnholdexID"},
        {fmt::format("{:S}", Domain::customerDefined), "customerDefined:1"},
        {fmt::format("{}", static_cast<Domain>(2)), "invalid Domain enum"},
        {fmt::format("{:l}", agent::communication::VARNHOLDEX_NETWORK_INTERFACE),
         "VarnholdexType::NETWORK_INTERFACE"},
        {fmt::format("{}", static_cast<agent::communication::VarnholdexType>(6)),
         "invalid VarnholdexType enum"},
        // CollectFor has short names only.
        {fmt::format("{:l}", CollectFor::MetadatafileCreation), "MetadatafileCreation"},
        {fmt::format("{:L}", CollectFor::IdentificationMessage), "IdentificationMessage:1"},
        {fmt::format("{}", static_cast<CollectFor>(3)), "invalid CollectFor enum"},
    };
    for (const auto& [written, expected] : cases) {
        EXPECT_EQ(written, expected);
    }
    for (const char* format : {"{:x}", "{:ll}", "{:d}"}) {
        try {
            (void)fmt::format(fmt::runtime(format), Realm::Host);
            ADD_FAILURE() << format;
        } catch (const fmt::format_error& e) {
            EXPECT_STREQ(e.what(), "unrecognized presentation for ZQ_ENUM formatter");
        }
    }
    EXPECT_THROW((void)fmt::format(fmt::runtime("{:q}"), CollectFor::Enrichment),
                 fmt::format_error);
}

TEST(ResourceAttributeTextForms, ASetPrintsItsBudgetAndBothTablesWithSecretsHidden)
{
    const auto set = makeSet({{false, "aws.region", Realm::Host, "eu"},
                              {true, "api.token", Realm::Process, "s3cr3t"},
                              {true, "team", Realm::General, "ops"}});
    const std::string text = fmt::format("{}", *set);
    EXPECT_EQ(text, "{\"free\": 20, \"predefined\": {aws.region=eu@Host}, \"customer\": "
                    "{api.token=<hidden>@Process, team=ops@General}}");
}

} // namespace agentresourceattributestest
