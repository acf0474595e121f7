// The UEM configuration inside the server configuration store: its cache read at start-up only
// from a trusted directory, the model rebuilt at start-up and on every update, failures that
// keep the partial model and are logged through the kind's 6-hour gate, and the revision the
// request reports.

#include <agent/configuration/ConfigFromServer.h>

#include <agent/communication/BaseMessageContext.h>
#include <agent/communication/Message.h>
#include <agent/communication/MessageAllocator.h>
#include <util/RuntimeConfig.h>

#include <protocols/dispatching/Message.pb-c.h>
#include <protocols/messages/configuration/ConfigurationRequest.pb-c.h>
#include <protocols/messages/configuration/ConfigurationResponse.pb-c.h>
#include <protocols/messages/configuration/UemConfiguration.pb-c.h>

#include <AgentLogTestSupport.h>
#include <PathTestSupport.h>
#include <WaitUntil.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

namespace configfromserveruemtest {

namespace fs = std::filesystem;
using namespace agent::configuration;
using States = ConfigFromServerStates;
using ResponseMessage = Protocols__Messages__Configuration__ConfigurationResponse;

constexpr std::int64_t SIX_HOURS = 21'600'000'000'000;
constexpr const char* NOTE = "(suppressing for the next 6h 0m 0s)";
const std::string GOOD =
    R"({"revision":11,"applicationConfigurations":[{"applicationId":"a1"},{"applicationId":"a2"}]})";
// Fails at the strategy: the domain before it is kept, the global settings after it are not.
const std::string FAILING = R"({"defaultUemSettings":{"domain":"kept","injectionStrategy":"Dual"},
    "globalUemConfiguration":{"environment":"never"}})";

struct Publication {
    std::uint32_t changed;
    std::int32_t source;
    bool operator==(const Publication&) const = default;
};

std::string packedUem(std::int64_t revision, const std::string& json)
{
    UemConfiguration::Message message = PROTOCOLS__MESSAGES__CONFIGURATION__UEM_CONFIGURATION__INIT;
    message.revision = revision;
    std::string text = json;
    message.json = text.data();
    std::string bytes(protobuf_c_message_get_packed_size(&message.base), '\0');
    protobuf_c_message_pack(&message.base, reinterpret_cast<std::uint8_t*>(bytes.data()));
    return bytes;
}

std::string readWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

class ConfigFromServerUemTest : public ::testing::Test {
protected:
    std::unique_ptr<ConfigFromServer> makeStore(std::uint32_t kinds)
    {
        ConfigFromServer::Paths paths;
        paths.processGroupConfigurationDirectory = m_directory;
        paths.sharedJsAgentDirectory = m_scratch / "shared-js";
        paths.sharedTopLevelDomainDirectory = m_scratch / "shared-tld";
        paths.sharedVulnerableFunctionDirectory = m_scratch / "shared-vf";
        auto store = std::make_unique<ConfigFromServer>(
            m_log.get(), m_runtime, std::move(paths), std::nullopt, agent::AgentType::PYTHON, 0,
            kinds,
            [this](States::Changed changed, States::Source source) {
                m_published.push_back({changed, source});
            },
            std::make_unique<VulnerableFunctionRulesetUtil>());
        store->setSteadyClock([this] { return m_now; });
        return store;
    }

    /// A response carrying the UEM configuration (or nothing), as the dispatcher hands it over.
    void respond(ConfigFromServer& store, std::optional<std::pair<std::int64_t, std::string>> uem)
    {
        ResponseMessage message = PROTOCOLS__MESSAGES__CONFIGURATION__CONFIGURATION_RESPONSE__INIT;
        UemConfiguration::Message uemMessage =
            PROTOCOLS__MESSAGES__CONFIGURATION__UEM_CONFIGURATION__INIT;
        std::string json;
        if (uem) {
            uemMessage.revision = uem->first;
            json = uem->second;
            uemMessage.json = json.data();
            message.uemconfiguration = &uemMessage;
        }
        auto* copy = agent::communication::MessageBase::copy(message, m_allocator);
        Protocols__Dispatching__Message header = PROTOCOLS__DISPATCHING__MESSAGE__INIT;
        store.handleConfigurationResponse({&copy->base, &m_allocator, &header},
                                          States::PERIODIC_REQUEST);
    }

    std::int64_t requestedRevision(ConfigFromServer& store)
    {
        auto* request = store.createConfigurationRequest(m_allocator);
        EXPECT_TRUE(request->has_uemconfigurationrevision);
        const std::int64_t revision = request->uemconfigurationrevision;
        agent::communication::MessageAllocator::freeMessage(&request->base, m_allocator);
        return revision;
    }

    std::size_t count(const std::string& part) const { return m_log->containing(part).size(); }
    std::string cacheFile() const { return m_directory + "/uemConfiguration"; }

    pathtest::ScratchDirectory m_scratch;
    std::string m_directory = m_scratch / "pg";
    std::shared_ptr<logtest::KeepingAgentLog> m_log = std::make_shared<logtest::KeepingAgentLog>();
    util::RuntimeConfig m_runtime;
    agent::communication::MessageAllocator m_allocator{1 << 20};
    std::vector<Publication> m_published;
    std::int64_t m_now = 1'000'000'000;
};

TEST_F(ConfigFromServerUemTest, StartUpLoadsTheCacheAndRebuildsTheModelFromIt)
{
    fs::create_directory(m_directory);
    pathtest::writeFile(cacheFile(), packedUem(9, GOOD));
    auto store = makeStore(ConfigFromServer::UEM);
    // Until something is loaded: an empty holder and the default model.
    EXPECT_EQ(store->lockUemConfiguration()->configuration.getRevision(), 0);
    EXPECT_EQ(store->lockUemModel()->model, ApplicationConfig());

    store->initFromDisk(false);
    EXPECT_EQ(m_published, (std::vector<Publication>{{States::UEM_CONFIGURATION, States::DISK}}));
    {
        const auto raw = store->lockUemConfiguration();
        EXPECT_EQ(raw->configuration.getRevision(), 9);
        EXPECT_EQ(raw->configuration.getJson(), GOOD);
    }
    {
        const auto model = store->lockUemModel();
        EXPECT_EQ(model->model.revision, 11);
        ASSERT_EQ(model->model.applications.size(), 2U);
        EXPECT_EQ(model->model.applications[1].applicationId, "a2");
    }
    EXPECT_EQ(count("ConfigFromServer: Loading agent UEM configuration from " + cacheFile()), 1U);
    EXPECT_EQ(count("ConfigFromServer: UEM configuration revision 9 loaded."), 1U);
    EXPECT_EQ(requestedRevision(*store), 9);

    // A cache that fails to extract is not loaded: neither its text nor a partial model is
    // taken, so the server is asked for the kind. The line carries the gate's note without
    // consulting it, so a later failing update is still logged.
    pathtest::writeFile(cacheFile(), packedUem(10, FAILING));
    m_published.clear();
    m_log->clear();
    auto failing = makeStore(ConfigFromServer::UEM);
    failing->initFromDisk(false);
    EXPECT_EQ(m_published, (std::vector<Publication>{{0, States::DISK}}));
    EXPECT_EQ(count(std::string("ConfigFromServer: Unable to pares & extract UEM configuration: "
                                "extract: unrecognized InjectionStrategy \"Dual\" ") +
                    NOTE),
              1U);
    EXPECT_EQ(failing->lockUemModel()->model, ApplicationConfig());
    EXPECT_EQ(failing->lockUemConfiguration()->configuration.getRevision(), 0);
    EXPECT_EQ(requestedRevision(*failing), 0);
    respond(*failing, std::make_pair(12, FAILING));
    EXPECT_EQ(count("Unable to pares & extract UEM configuration"), 2U);
    EXPECT_EQ(failing->lockUemModel()->model, ApplicationConfig());

    // No cache, or bytes that are no message: nothing loaded, the model at its defaults.
    for (const bool present : {false, true}) {
        SCOPED_TRACE(present);
        fs::remove(cacheFile());
        if (present) {
            pathtest::writeFile(cacheFile(), "\xff\xff");
        }
        m_published.clear();
        m_log->clear();
        auto none = makeStore(ConfigFromServer::UEM);
        none->initFromDisk(false);
        EXPECT_EQ(m_published, (std::vector<Publication>{{0, States::DISK}}));
        EXPECT_EQ(none->lockUemModel()->model, ApplicationConfig());
        EXPECT_EQ(count("ConfigFromServer: No on-disk cache of agent UEM configuration found: "),
                  1U);
        if (present) {
            EXPECT_EQ(count("found: Failed to parse."), 1U);
        }
    }
}

TEST_F(ConfigFromServerUemTest, CachesInADirectoryOthersCanWriteAreNeitherReadNorWritten)
{
    fs::create_directory(m_directory);
    fs::permissions(m_directory, fs::perms::all);
    const std::string planted = packedUem(66, R"({"applicationConfigurations":[{"applicationId":"evil"}]})");
    pathtest::writeFile(cacheFile(), planted);

    auto store = makeStore(ConfigFromServer::UEM);
    store->initFromDisk(false);
    EXPECT_EQ(m_published, (std::vector<Publication>{{0, States::DISK}}));
    EXPECT_EQ(store->lockUemConfiguration()->configuration.getRevision(), 0);
    EXPECT_TRUE(store->lockUemModel()->model.applications.empty());
    EXPECT_EQ(count("ConfigFromServer: No on-disk cache of agent UEM configuration found: "
                    "untrusted directory"),
              1U);

    // An update is applied in memory; the planted file stays as it was.
    respond(*store, std::make_pair(3, GOOD));
    EXPECT_EQ(m_published.back(), (Publication{States::UEM_CONFIGURATION, States::PERIODIC_REQUEST}));
    EXPECT_EQ(store->lockUemModel()->model.applications.size(), 2U);
    EXPECT_EQ(readWhole(cacheFile()), planted);
    EXPECT_EQ(count("ConfigFromServer: Unable to store updated UEM configuration: untrusted "
                    "directory"),
              1U);
}

TEST_F(ConfigFromServerUemTest, UpdatesStoreTheTextAndRebuildTheModelFromTheDefaults)
{
    auto store = makeStore(ConfigFromServer::UEM);
    store->initFromDisk(false);
    m_published.clear();

    respond(*store, std::make_pair(3, GOOD));
    EXPECT_EQ(m_published, (std::vector<Publication>{{States::UEM_CONFIGURATION,
                                                      States::PERIODIC_REQUEST}}));
    EXPECT_EQ(readWhole(cacheFile()), packedUem(3, GOOD));
    struct stat status{};
    ASSERT_EQ(::stat(cacheFile().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644U);
    EXPECT_EQ(count("ConfigFromServer: Updating UEM configuration from revision 0 to 3 ("), 1U);
    EXPECT_EQ(store->lockUemModel()->model.applications.size(), 2U);
    EXPECT_EQ(requestedRevision(*store), 3);

    // An older revision is applied all the same, and the model does not keep the applications.
    respond(*store, std::make_pair(2, std::string(R"({"revision":2})")));
    EXPECT_EQ(count("ConfigFromServer: Updating UEM configuration from revision 3 to 2 ("), 1U);
    EXPECT_TRUE(store->lockUemModel()->model.applications.empty());
    EXPECT_EQ(store->lockUemModel()->model.revision, 2);

    // Without the kind in the response: up to date, nothing changes.
    m_published.clear();
    respond(*store, std::nullopt);
    EXPECT_EQ(m_published, (std::vector<Publication>{{0, States::PERIODIC_REQUEST}}));
    EXPECT_EQ(count("UEM configuration revision 2 is up-to-date"), 1U);
    EXPECT_EQ(store->lockUemConfiguration()->configuration.getRevision(), 2);

    // A text that fails, in its extraction or its parse: the text, the file and the model stay
    // those of the last text that worked, no change is reported, and the line goes through the
    // 6-hour gate.
    m_published.clear();
    m_log->clear();
    const ApplicationConfig held = store->lockUemModel()->model;
    ASSERT_EQ(held.revision, 2);
    respond(*store, std::make_pair(4, FAILING));
    respond(*store, std::make_pair(5, std::string("not json")));
    EXPECT_EQ(m_published, (std::vector<Publication>{{0, States::PERIODIC_REQUEST},
                                                     {0, States::PERIODIC_REQUEST}}));
    EXPECT_EQ(store->lockUemConfiguration()->configuration.getRevision(), 2);
    EXPECT_EQ(store->lockUemConfiguration()->configuration.getJson(), R"({"revision":2})");
    EXPECT_EQ(readWhole(cacheFile()), packedUem(2, R"({"revision":2})"));
    EXPECT_EQ(store->lockUemModel()->model, held);
    EXPECT_EQ(requestedRevision(*store), 2);
    EXPECT_EQ(count("ConfigFromServer: Updating UEM configuration from revision 2 to"), 0U);
    const auto lines = m_log->containing("Unable to pares & extract UEM configuration");
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0], std::string("ConfigFromServer: Unable to pares & extract UEM "
                                    "configuration: extract: unrecognized InjectionStrategy "
                                    "\"Dual\" ") +
                            NOTE);
    m_now += SIX_HOURS;
    respond(*store, std::make_pair(6, FAILING));
    EXPECT_EQ(count("Unable to pares & extract UEM configuration"), 2U);
    EXPECT_EQ(store->lockUemModel()->model, held);

    // The next start meets the last text that worked.
    m_log->clear();
    auto next = makeStore(ConfigFromServer::UEM);
    next->initFromDisk(false);
    EXPECT_EQ(next->lockUemConfiguration()->configuration.getRevision(), 2);
    EXPECT_EQ(next->lockUemModel()->model, held);
    EXPECT_EQ(count("Unable to pares & extract UEM configuration"), 0U);
}

TEST_F(ConfigFromServerUemTest, WithoutTheKindThereIsNoHolderAndNothingIsApplied)
{
    fs::create_directory(m_directory);
    pathtest::writeFile(cacheFile(), packedUem(9, GOOD));
    auto store = makeStore(ConfigFromServer::AGENT_MONITORING);
    store->initFromDisk(false);
    respond(*store, std::make_pair(3, GOOD));
    EXPECT_EQ(m_published, (std::vector<Publication>{{0, States::DISK},
                                                     {0, States::PERIODIC_REQUEST}}));
    EXPECT_EQ(count("UEM"), 0U);
    EXPECT_EQ(readWhole(cacheFile()), packedUem(9, GOOD));
    EXPECT_EQ(requestedRevision(*store), -1);
    const std::string absent = "LockedScope: attempted dereferencing of nullptr (LockedScope has "
                               "been moved or reset())";
    try {
        (void)store->lockUemModel()->model;
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), absent);
    }
    EXPECT_THROW((void)store->lockUemConfiguration()->configuration, std::runtime_error);

    // With the kind but not requested: the holder stays, the request says -1.
    auto disabled = makeStore(ConfigFromServer::UEM);
    disabled->initFromDisk(false);
    disabled->setDisabledKinds(ConfigFromServer::UEM);
    EXPECT_EQ(disabled->lockUemConfiguration()->configuration.getRevision(), 9);
    EXPECT_EQ(requestedRevision(*disabled), -1);
}

TEST_F(ConfigFromServerUemTest, ReadersUnderTheModelsLockNeverSeeAHalfBuiltModel)
{
    auto store = makeStore(ConfigFromServer::UEM);
    store->initFromDisk(false);
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::atomic<int> inconsistent{0};
    // Each document's revision is its number of applications: a reader that saw a model between
    // the reset and the end of the extraction would see them differ.
    std::thread reader([&] {
        while (!stop.load()) {
            {
                const auto model = store->lockUemModel();
                const auto applications =
                    static_cast<std::int64_t>(model->model.applications.size());
                if (model->model.revision != applications &&
                    !(model->model.revision == -1 && applications == 0)) {
                    ++inconsistent;
                }
            }
            // One lock at a time: the start-up load takes the raw holder's before the model's.
            (void)store->lockUemConfiguration()->configuration.getRevision();
            ++reads;
        }
    });
    for (int round = 1; round <= 40; ++round) {
        std::string json = R"({"applicationConfigurations":[)";
        for (int i = 0; i < round; ++i) {
            json += (i == 0 ? "" : ",") + std::string(R"({"applicationId":"a"})");
        }
        json += "],\"revision\":" + std::to_string(round) + "}";
        respond(*store, std::make_pair(round, json));
    }
    EXPECT_TRUE(testsupport::waitUntil([&] { return reads.load() >= 10; },
                                       "the reader to read the model 10 times"));
    stop = true;
    testsupport::joinWithin(reader, "the reader to stop");
    EXPECT_EQ(inconsistent.load(), 0);
    EXPECT_EQ(store->lockUemModel()->model.revision, 40);
}

} // namespace configfromserveruemtest
