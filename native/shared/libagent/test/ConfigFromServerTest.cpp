/*
 * Checks how a ConfigFromServer store turns server responses into state, publications, log lines
 * and directories, and how it builds the requests that ask for them. The fixture builds stores
 * whose publish callback appends to one shared list, so a test drives a store and then compares
 * that list with the change bits and source it expects. Responses are built as protobuf-c structs,
 * copied into the fixture's allocator and handed over as message contexts, while requests come out
 * of an allocator and have to be freed by the test. Two further tests cover
 * VulnerableFunctionRulesetUtil without the fixture: reading revisions from file names and
 * choosing the lookup directory.
 */
#include <agent/configuration/ConfigFromServer.h>

#include <agent/communication/BaseMessageContext.h>
#include <agent/communication/Message.h>
#include <agent/communication/MessageAllocator.h>
#include <protocols/dispatching/Message.pb-c.h>
#include <agent/communication/OutOfMessageBuffersException.h>
#include <util/AssertionErrorException.h>
#include <util/IllegalArgumentException.h>
#include <util/RuntimeConfig.h>

#include <protocols/dispatching/Message.pb-c.h>
#include <protocols/messages/configuration/ConfigurationRequest.pb-c.h>
#include <protocols/messages/configuration/ConfigurationResponse.pb-c.h>

#include <AgentLogTestSupport.h>
#include <PathTestSupport.h>
#include <AgentDouble.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace configfromservertest {

using agent::configuration::ConfigFromServer;
using States = agent::configuration::ConfigFromServerStates;
using agent::communication::MessageAllocator;

// One call of the publish callback: the change bits and where the change came from. The defaulted
// comparison lets a test compare the whole list at once, which checks order and number of
// publications as well as their content.
struct Publication {
    std::uint32_t changed;
    std::int32_t source;
    bool operator==(const Publication&) const = default;
};

/// A store over a scratch directory that records what it publishes.
class ConfigFromServerTest : public ::testing::Test {
protected:
    // Builds a store for the given kinds, with every path below the scratch directory. Several
    // stores may come from one test; they all publish into m_published, so its size counts their
    // publications together.
    std::unique_ptr<ConfigFromServer> makeStore(std::uint32_t kinds,
                                                agent::AgentType type = agent::AgentType::PYTHON)
    {
        ConfigFromServer::Paths paths;
        paths.processGroupConfigurationDirectory = m_scratch / "pg";
        paths.sharedJsAgentDirectory = m_scratch / "shared-js";
        paths.sharedTopLevelDomainDirectory = m_scratch / "shared-tld";
        paths.sharedVulnerableFunctionDirectory = m_scratch / "shared-vf";
        return std::make_unique<ConfigFromServer>(
            m_log.get(), m_runtime, std::move(paths), std::nullopt, type, 0, kinds,
            [this](States::Changed changed, States::Source source) {
                // The callback holds the fixture's this pointer, so a store must not outlive the
                // fixture. The tests keep their stores in local variables, which are gone before
                // the fixture is torn down.
                m_published.push_back({changed, source});
            },
            std::make_unique<agent::configuration::VulnerableFunctionRulesetUtil>());
    }

    /// A ConfigurationResponse in the allocator, as the dispatcher hands it over.
    agent::communication::BaseMessageContext
    response(const Protocols__Messages__Configuration__ConfigurationResponse& message)
    {
        // The context refers to this copy and not to the caller's struct, so the body comes from
        // the same allocator that the context names.
        auto* copy = agent::communication::MessageBase::copy(message, m_allocator);
        Protocols__Dispatching__Message header = PROTOCOLS__DISPATCHING__MESSAGE__INIT;
        return {&copy->base, &m_allocator, &header};
    }

    // The generated initializer leaves the has_ flags at zero and the submessage pointers null. A
    // test therefore sets only the fields that should count as present; setting a value without
    // its has_ flag would leave it absent.
    static Protocols__Messages__Configuration__ConfigurationResponse emptyResponse()
    {
        Protocols__Messages__Configuration__ConfigurationResponse message =
            PROTOCOLS__MESSAGES__CONFIGURATION__CONFIGURATION_RESPONSE__INIT;
        return message;
    }

    // Number of kept log entries that contain the text. Expecting exactly 1 proves both that a
    // line was written and that it was not repeated.
    std::size_t count(const std::string& part) const { return m_log->containing(part).size(); }

    // Declared first and so destroyed last: the directory outlives the other members.
    pathtest::ScratchDirectory m_scratch;
    std::shared_ptr<logtest::KeepingAgentLog> m_log = std::make_shared<logtest::KeepingAgentLog>();
    // Tests change options here after a store has been built and expect the store to follow them.
    util::RuntimeConfig m_runtime;
    // 1 << 20 is 1048576, ample for these messages, so running out happens only where a test
    // provokes it.
    MessageAllocator m_allocator{1 << 20};
    std::vector<Publication> m_published;
};

TEST_F(ConfigFromServerTest, StartUpPublishesOnceFromDisk)
{
    auto store = makeStore(ConfigFromServer::AGENT_MONITORING);
    // Construction alone publishes nothing; the first publication comes from initFromDisk.
    EXPECT_TRUE(m_published.empty());
    store->initFromDisk(false);
    // The start-up publication is made even though no change bit is set, so a listener hears of
    // the start in any case.
    EXPECT_EQ(m_published, (std::vector<Publication>{{0, States::DISK}}));
    EXPECT_TRUE(store->isActive());
    EXPECT_EQ(store->getLock().revision, 0);
}

TEST_F(ConfigFromServerTest, ActiveStateAndDisablementReasonChangeOnlyWhenTheResponseSaysSo)
{
    auto store = makeStore(0);
    Protocols__Dispatching__String reason = PROTOCOLS__DISPATCHING__STRING__INIT;
    reason.has_value = true;
    // The length 7 counts the letters of "license" without the terminating zero. The cast is
    // needed because the C struct holds a non-const pointer.
    reason.value = {7, reinterpret_cast<std::uint8_t*>(const_cast<char*>("license"))};
    // One response and what must follow from it. An empty enabled means the field is left out of
    // the response, which differs from sending false.
    struct Step {
        std::optional<bool> enabled;
        bool withReason;
        std::uint32_t published;
        bool active;
        std::optional<std::string> reason;
    };
    // The steps build on each other, as one store takes them in order. The third clears the reason
    // yet expects 0 change bits: a changed reason is logged but does not count as a change of the
    // active state.
    const std::vector<Step> steps = {
        {false, true, States::ACTIVE_STATE, false, "license"},
        {false, true, 0, false, "license"},  // the same again changes nothing
        {std::nullopt, false, 0, false, {}}, // no enabled: stays off; the reason goes
        {true, false, States::ACTIVE_STATE, true, {}},
    };
    for (const Step& step : steps) {
        auto message = emptyResponse();
        if (step.enabled) {
            message.has_enabled = true;
            message.enabled = *step.enabled;
        }
        if (step.withReason) {
            message.disablementreason = &reason;
        }
        store->handleConfigurationResponse(response(message), States::PERIODIC_REQUEST);
        // Stops the test here if nothing was published, since back() on an empty vector is
        // undefined.
        ASSERT_FALSE(m_published.empty());
        EXPECT_EQ(m_published.back(), (Publication{step.published, States::PERIODIC_REQUEST}));
        EXPECT_EQ(store->isActive(), step.active);
        EXPECT_EQ(store->getDisablementReason(), step.reason);
    }
    // Every response is published, including the two that changed no bit.
    EXPECT_EQ(m_published.size(), steps.size());
    // Two steps ask for OFF and two end without a reason, but each of these lines appears once:
    // logging follows a transition, not a response.
    EXPECT_EQ(count("ConfigFromServer: Updating active state to OFF ("), 1U);
    EXPECT_EQ(count("ConfigFromServer: Updating active state to ON ("), 1U);
    EXPECT_EQ(count("Disablement reason changed to: [license]"), 1U);
    EXPECT_EQ(count("Disablement reason changed to: none"), 1U);
}

TEST_F(ConfigFromServerTest, ResponseHookAddsItsBitsAndTheSourceIsPassedOn)
{
    auto store = makeStore(0);
    std::vector<std::int32_t> hookSources;
    store->setResponseHook(
        [&](const agent::communication::BaseMessageContext&, States::Source source) {
            // Records the source the hook was given, so it can be compared with the one passed to
            // the store.
            hookSources.push_back(source);
            return States::CUSTOM_RULESET;
        });
    store->handleConfigurationResponse(response(emptyResponse()), States::INITIAL_SETUP);
    // The empty response contributes no bits of its own, so the published value is exactly what
    // the hook returned.
    EXPECT_EQ(m_published,
              (std::vector<Publication>{{States::CUSTOM_RULESET, States::INITIAL_SETUP}}));
    EXPECT_EQ(hookSources, (std::vector<std::int32_t>{States::INITIAL_SETUP}));

    // Another message type is refused before anything is applied.
    auto* other = agent::communication::MessageBase::createString(m_allocator, "x", 1, 1209);
    Protocols__Dispatching__Message header = PROTOCOLS__DISPATCHING__MESSAGE__INIT;
    const agent::communication::BaseMessageContext wrong(&other->base, &m_allocator, &header);
    EXPECT_THROW(store->handleConfigurationResponse(wrong, States::PERIODIC_REQUEST),
                 util::IllegalArgumentException);
    // Still the one publication from before: the refused message did not reach the callback.
    EXPECT_EQ(m_published.size(), 1U);
}

TEST_F(ConfigFromServerTest, ResponsesCreateTheDirectoriesAndTheOsAgentAlsoTheSharedOnes)
{
    namespace fs = std::filesystem;
    auto python = makeStore(0);
    python->handleConfigurationResponse(response(emptyResponse()), States::PERIODIC_REQUEST);
    EXPECT_TRUE(fs::is_directory(m_scratch / "pg"));
    // A Python store makes only its process group directory. This has to be checked before the
    // second store exists, because both share the scratch directory.
    EXPECT_FALSE(fs::exists(m_scratch / "shared-js"));

    // Type 4 is the one for which the shared directories are created as well.
    auto os = makeStore(0, static_cast<agent::AgentType>(4));
    os->handleConfigurationResponse(response(emptyResponse()), States::PERIODIC_REQUEST);
    for (const char* name : {"shared-js", "shared-tld", "shared-vf"}) {
        EXPECT_TRUE(fs::is_directory(m_scratch / name)) << name;
    }

    // A file where the directory goes: logged once, and the response is applied all the same.
    fs::remove_all(m_scratch / "pg");
    // The temporary stream closes at the end of this statement, so a plain file already blocks the
    // path when the next response arrives.
    std::ofstream(m_scratch / "pg") << "in the way";
    // Two responses are needed to show that the failure is logged once and not each time.
    for (int i = 0; i < 2; ++i) {
        python->handleConfigurationResponse(response(emptyResponse()), States::PERIODIC_REQUEST);
    }
    EXPECT_EQ(count("ConfigFromServer: Configuration::createProcessGroupConfigurationDir failed: "),
              1U);
    // One publication from the first Python response, one from the second store and two from the
    // loop: the failed directory does not stop them.
    EXPECT_EQ(m_published.size(), 4U);
}

TEST_F(ConfigFromServerTest, RequestCarriesTheHeldRevisionsAndTheHooksPart)
{
    auto store = makeStore(ConfigFromServer::AGENT_MONITORING);
    // The getter returns a reference to the store's own holder, so assigning to it plants revision
    // 41 for the request to report.
    store->getAgentMonitoringConfiguration() =
        agent::configuration::AgentMonitoringConfiguration(41, std::nullopt);
    {
        // The returned object is both the lock and the holder of the revision. The block ends the
        // guard before the store is used again.
        auto& runtime = store->getLock();
        const std::lock_guard guard(runtime);
        runtime.revision = 12;
    }
    store->setRequestHook([](ConfigFromServer::Request& request, MessageAllocator&) {
        request.has_customsensorrevisionsum = true;
        request.customsensorrevisionsum = -1;
    });
    // With a multiplier of 3, the top-level domain version goes into every third request, starting
    // with the first. Counting from 0, requests 0 and 3 carry it and requests 1 and 2 do not.
    m_runtime.setInteger("optionTopLevelDomainRequestMultiplierNative", 3, 1, false);
    std::vector<bool> topLevelDomains;
    for (int i = 0; i < 4; ++i) {
        ConfigFromServer::Request* request = store->createConfigurationRequest(m_allocator);
        topLevelDomains.push_back(request->has_topleveldomainversion);
        if (i == 0) {
            EXPECT_TRUE(request->has_messageversion);
            EXPECT_EQ(request->messageversion, 2U);
            // The number that the fixture's default type, PYTHON, has in the message.
            EXPECT_EQ(request->agenttype, 21);
            EXPECT_TRUE(request->has_runtimeconfigurationrevision);
            EXPECT_EQ(request->runtimeconfigurationrevision, 12);
            EXPECT_TRUE(request->has_mobilerumconfigurationrevision);
            // No such revision was set here, yet the field is present and carries -1 instead of
            // being left out.
            EXPECT_EQ(request->mobilerumconfigurationrevision, -1);
            EXPECT_TRUE(request->has_agentmonitoringconfigurationrevision);
            EXPECT_EQ(request->agentmonitoringconfigurationrevision, 41);
            // Only AGENT_MONITORING was enabled for this store, so this revision is absent
            // altogether.
            EXPECT_FALSE(request->has_codemodulemetricsubscriptionsrevision);
            EXPECT_EQ(request->customsensorrevisionsum, -1);
        }
        // Each request belongs to the caller. Without this call the check for an allocated size of
        // 0 at the end would fail.
        MessageAllocator::freeMessage(&request->base, m_allocator);
    }
    EXPECT_EQ(topLevelDomains, (std::vector<bool>{true, false, false, true}));
    EXPECT_EQ(store->getRequestCount(), 4);

    // A disabled kind keeps its holder but is no longer asked for.
    store->setDisabledKinds(ConfigFromServer::AGENT_MONITORING);
    ConfigFromServer::Request* request = store->createConfigurationRequest(m_allocator);
    EXPECT_FALSE(request->has_agentmonitoringconfigurationrevision);
    MessageAllocator::freeMessage(&request->base, m_allocator);
    EXPECT_EQ(m_allocator.getAllocatedSize(), 0U);
}

TEST_F(ConfigFromServerTest, FailedRequestLeavesNothingAllocatedAndIsNotCounted)
{
    auto store = makeStore(ConfigFromServer::AGENT_MONITORING);
    // The hook's part does not fit: the request goes back to the allocator.
    store->setRequestHook([](ConfigFromServer::Request&, MessageAllocator&) {
        // Thrown once the request record already exists, so the store has to give that record back
        // before the exception leaves it.
        throw agent::communication::OutOfMessageBuffersException(64);
    });
    EXPECT_THROW(store->createConfigurationRequest(m_allocator),
                 agent::communication::OutOfMessageBuffersException);
    EXPECT_EQ(m_allocator.getAllocatedSize(), 0U);
    // Only requests that were completed are counted.
    EXPECT_EQ(store->getRequestCount(), 0);
    // No room for the record itself.
    MessageAllocator tiny(8);
    // An allocator of size 8 cannot hold the record, so this fails before the hook could run.
    EXPECT_THROW(store->createConfigurationRequest(tiny),
                 agent::communication::OutOfMessageBuffersException);
    EXPECT_EQ(store->getRequestCount(), 0);
}

TEST_F(ConfigFromServerTest, PeriodicRequestIsRegisteredAndItsAnswersArePublishedAsPeriodic)
{
    auto store = makeStore(0);
    // Set before the registration, which takes the period factor from this option.
    m_runtime.setInteger("optionConfigurationRequestTaskMultiplierNative", 6, 1, false);
    agentdouble::PeriodicMessageCenterDouble center;
    store->registerConfigurationRequestTask(center, true);
    // Stops the test before front() would be called on an empty list.
    ASSERT_EQ(center.requests().size(), 1U);
    const auto registration = center.requests().front();
    EXPECT_EQ(registration.contentType, PROTOCOLS__DISPATCHING__CONTENT__TYPE__AGENT_CONFIG);
    EXPECT_TRUE(registration.options.runImmediately);
    EXPECT_EQ(registration.options.periodFactor, 6);
    // The generated code has one descriptor object per message type, so comparing addresses is
    // enough to identify the type.
    EXPECT_EQ(registration.answerDescriptor,
              &protocols__messages__configuration__configuration_response__descriptor);
    ProtobufCMessage* request = registration.request(m_allocator);
    EXPECT_EQ(request->descriptor,
              &protocols__messages__configuration__configuration_request__descriptor);
    MessageAllocator::freeMessage(request, m_allocator);
    auto message = emptyResponse();
    message.has_enabled = true;
    message.enabled = false;
    // Runs the registered answer callback as the message center would. The store starts active, so
    // enabled = false is a real change and sets ACTIVE_STATE.
    registration.answer(response(message));
    EXPECT_EQ(m_published,
              (std::vector<Publication>{{States::ACTIVE_STATE, States::PERIODIC_REQUEST}}));
}

TEST_F(ConfigFromServerTest, KindsThatWereNotEnabledHaveNoHolder)
{
    auto without = makeStore(ConfigFromServer::AGENT_PATH_SAMPLING);
    EXPECT_FALSE(without->isKindRequested(ConfigFromServer::AGENT_MONITORING));
    EXPECT_TRUE(without->isKindRequested(ConfigFromServer::AGENT_PATH_SAMPLING));
    // Written as try and catch because the message text, which names the missing configuration, is
    // checked too.
    try {
        (void)without->getAgentMonitoringConfiguration();
        ADD_FAILURE() << "no exception";
    } catch (const util::AssertionErrorException& e) {
        EXPECT_EQ(e.getMessage(), "AgentMonitoringConfiguration wasn't supposed to be needed");
    }
    // Building a request must skip a kind without a holder; going through the getter above would
    // throw.
    ConfigFromServer::Request* request = without->createConfigurationRequest(m_allocator);
    EXPECT_FALSE(request->has_agentmonitoringconfigurationrevision);
    MessageAllocator::freeMessage(&request->base, m_allocator);
    EXPECT_FALSE(without->isKindEnabled(ConfigFromServer::AGENT_MONITORING));
    EXPECT_TRUE(without->isKindEnabled(ConfigFromServer::AGENT_PATH_SAMPLING));
    // An enabled kind has a holder from the start, with revision 0 until something is loaded.
    EXPECT_EQ(without->getAgentPathSamplingConfiguration().getRevision(), 0);

    auto monitoringOnly = makeStore(ConfigFromServer::AGENT_MONITORING);
    try {
        (void)monitoringOnly->getAgentPathSamplingConfiguration();
        ADD_FAILURE() << "no exception";
    } catch (const util::AssertionErrorException& e) {
        EXPECT_EQ(e.getMessage(), "AgentPathSamplingConfiguration wasn't supposed to be needed");
    }
    // A disabled kind keeps its holder.
    monitoringOnly->setDisabledKinds(ConfigFromServer::AGENT_MONITORING);
    EXPECT_EQ(monitoringOnly->getDisabledKinds(), ConfigFromServer::AGENT_MONITORING);
    // Enabled tells whether the kind was chosen at construction; requested also demands that it is
    // not disabled at present.
    EXPECT_TRUE(monitoringOnly->isKindEnabled(ConfigFromServer::AGENT_MONITORING));
    EXPECT_FALSE(monitoringOnly->isKindRequested(ConfigFromServer::AGENT_MONITORING));
}

TEST(VulnerableFunctionRulesetUtilTest, RevisionsReadBackExactlyFromTheirFileNames)
{
    const agent::configuration::VulnerableFunctionRulesetUtil util;
    EXPECT_EQ(util.getFilePath("/d", 42), "/d/vulnerablefunction-42");
    // A name counts only if writing the number again would give the same name. "+5", "05" and " 5"
    // would all come back as "5", so they are refused. In "--5" the first dash ends the prefix and
    // the second is the sign. The value with twenty nines exceeds the 64-bit maximum of
    // 9223372036854775807.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"vulnerablefunction-42", 42},
        {"vulnerablefunction--5", -5},
        {"vulnerablefunction-+5", std::nullopt},
        {"vulnerablefunction-05", std::nullopt},
        {"vulnerablefunction- 5", std::nullopt},
        {"vulnerablefunction-5x", std::nullopt},
        {"vulnerablefunction-", std::nullopt},
        {"vulnerablefunction-99999999999999999999", std::nullopt},
        {"other-5", std::nullopt},
    };
    for (const auto& [name, expected] : cases) {
        // None of the cases expects 7, so finding it afterwards proves that a refused name leaves
        // the output argument untouched.
        std::int64_t revision = 7;
        const bool read = util.tryGetRevisionFromFileName(name, revision);
        EXPECT_EQ(read, expected.has_value()) << name;
        EXPECT_EQ(revision, expected.value_or(7)) << name;
    }
}

TEST(VulnerableFunctionRulesetUtilTest, LookupDirectoryIsTheSharedOnePerTypeOrTheGroups)
{
    const agent::configuration::VulnerableFunctionRulesetUtil util;
    EXPECT_EQ(util.getLookupDirectory(true, "/s", "/pg", static_cast<agent::AgentType>(1)),
              "/s/java");
    // Without sharing, the process group directory is returned as it is, with no subdirectory for
    // the type.
    EXPECT_EQ(util.getLookupDirectory(false, "/s", "/pg", static_cast<agent::AgentType>(1)), "/pg");
    // Each row breaks one condition and expects its text as the message. Both type limits are
    // exclusive, so 0 and 27 fail at either end. The last row shows that a given shared directory
    // does not stand in for an empty process group directory.
    const std::vector<std::tuple<bool, std::string, std::string, int, std::string>> failures = {
        {true, "", "/pg", 1, "!sharedDirectory.empty()"},
        {true, "/s", "/pg", 0,
         "agentType > AgentType::AGENT_TYPE_UNKNOWN && agentType < "
         "AgentType::AGENT_TYPE_COUNT"},
        {true, "/s", "/pg", 27,
         "agentType > AgentType::AGENT_TYPE_UNKNOWN && agentType < "
         "AgentType::AGENT_TYPE_COUNT"},
        {false, "/s", "", 1, "!runtimePgDir.empty()"},
    };
    for (const auto& [shared, sharedDirectory, pgDirectory, type, text] : failures) {
        try {
            (void)util.getLookupDirectory(shared, sharedDirectory, pgDirectory,
                                          static_cast<agent::AgentType>(type));
            ADD_FAILURE() << text;
        } catch (const util::IllegalArgumentException& e) {
            EXPECT_EQ(e.getMessage(), text);
        }
    }
}

} // namespace configfromservertest
