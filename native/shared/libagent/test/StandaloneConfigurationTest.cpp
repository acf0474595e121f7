#include <agent/StandaloneConfiguration.h>

#include <agent/Configuration.h>
#include <communication/LibraryInitialization.h>
#include <util/BaseException.h>
#include <util/ThrowWithLocation.h>
#include <zarudazuzidavazir/ips2/Keys.h>
#include <zarudazuzidavazir/ips2/Store.h>
#include <zarudazuzidavazir/pg/AgentPaths.h>
#include <zarudazuzidavazir/pg/HostId.h>

#include <LogTestSupport.h>
#include <ScratchConfiguration.h>
#include <monitoringserver/TestMonitoringServer.h>

#include <protocols/messages/configuration/DeclarativeGroupingConfigurationRequest.pb-c.h>
#include <protocols/messages/configuration/DeclarativeGroupingConfigurationResponse.pb-c.h>
#include <protocols/messages/configuration/StandaloneConfigurationRequest.pb-c.h>
#include <protocols/messages/configuration/StandaloneConfigurationResponse.pb-c.h>

#include <ForkedChildren.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace standaloneconfigtest {

using testserver::Envelope;
using testserver::EnvelopeMessage;
using testserver::RecordedRequest;
using testserver::Reply;

constexpr int STANDALONE = PROTOCOLS__DISPATCHING__CONTENT__TYPE__STANDALONE_AGENT_CONFIG;
constexpr int GROUPING = PROTOCOLS__DISPATCHING__CONTENT__TYPE__DECLARATIVE_GROUPING_CONFIGURATION;
constexpr const char* TENANT = "tenant-a";
constexpr const char* TOKEN = "token-s3cr3t";

/// A property; nullopt leaves the field out.
using Property = std::pair<std::optional<std::string>, std::optional<std::string>>;

/// The server's standalone answer, packed.
std::string packedStandaloneAnswer(const std::vector<Property>& properties)
{
    std::vector<Protocols__Dispatching__String> texts(properties.size() * 2);
    std::vector<Protocols__Messages__Configuration__GeneralProcessAgentProperty> records(
        properties.size());
    std::vector<Protocols__Messages__Configuration__GeneralProcessAgentProperty*> pointers;
    auto fill = [](Protocols__Dispatching__String& s, const std::string& text) {
        protocols__dispatching__string__init(&s);
        s.has_value = 1;
        s.value.len = text.size();
        s.value.data = reinterpret_cast<std::uint8_t*>(const_cast<char*>(text.data()));
    };
    for (std::size_t i = 0; i < properties.size(); ++i) {
        protocols__messages__configuration__general_process_agent_property__init(&records[i]);
        if (properties[i].first) {
            fill(texts[2 * i], *properties[i].first);
            records[i].name = &texts[2 * i];
        }
        if (properties[i].second) {
            fill(texts[2 * i + 1], *properties[i].second);
            records[i].value = &texts[2 * i + 1];
        }
        pointers.push_back(&records[i]);
    }
    Protocols__Messages__Configuration__StandaloneConfigurationResponse response;
    protocols__messages__configuration__standalone_configuration_response__init(&response);
    response.n_generalprocessagentproperties = pointers.size();
    response.generalprocessagentproperties = pointers.data();
    std::string out(
        protocols__messages__configuration__standalone_configuration_response__get_packed_size(
            &response),
        '\0');
    protocols__messages__configuration__standalone_configuration_response__pack(
        &response, reinterpret_cast<std::uint8_t*>(out.data()));
    return out;
}

std::string packedGroupingAnswer(const std::string& configuration)
{
    Protocols__Messages__Configuration__DeclarativeGroupingConfigurationResponse response;
    protocols__messages__configuration__declarative_grouping_configuration_response__init(
        &response);
    response.has_configuration = 1;
    response.configuration.len = configuration.size();
    response.configuration.data =
        reinterpret_cast<std::uint8_t*>(const_cast<char*>(configuration.data()));
    std::string out(
        protocols__messages__configuration__declarative_grouping_configuration_response__get_packed_size(
            &response),
        '\0');
    protocols__messages__configuration__declarative_grouping_configuration_response__pack(
        &response, reinterpret_cast<std::uint8_t*>(out.data()));
    return out;
}

/// The REQUEST messages the server received.
std::vector<EnvelopeMessage> requestsIn(const RecordedRequest& request)
{
    std::vector<EnvelopeMessage> found;
    if (request.envelopes) {
        for (const Envelope& envelope : *request.envelopes) {
            for (const EnvelopeMessage& message : envelope.messages) {
                if (message.mepType == PROTOCOLS__DISPATCHING__MEP__TYPE__REQUEST) {
                    found.push_back(message);
                }
            }
        }
    }
    return found;
}

/// Answers each request of the batch by its content type with the given content.
Reply answerWith(const RecordedRequest& request, const std::map<int, std::string>& contents)
{
    return Reply::answersWith(request, [&contents](int contentType) -> std::optional<std::string> {
        const auto content = contents.find(contentType);
        return content != contents.end() ? std::optional<std::string>(content->second)
                                         : std::nullopt;
    });
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class StandaloneConfigurationTest : public ::testing::Test {
protected:
    StandaloneConfigurationTest()
    {
        ips2_own_store_close();
        scratch.standalone();
        pg_setAgentProcConfPathForTesting(procConfPath.c_str());
        pg_setPlatformFilesForTesting((scratch.scratch / "cloudrun").c_str(),
                                      (scratch.scratch / "ecs.json").c_str());
    }
    ~StandaloneConfigurationTest() override
    {
        ips2_own_store_close();
        pg_setAgentProcConfPathForTesting(nullptr);
        pg_setPlatformFilesForTesting(nullptr, nullptr);
        agent::setPlatformMetadataReaders({});
    }

    std::shared_ptr<agent::Configuration>
    configuration(std::map<std::string, std::string> values = {})
    {
        values.emplace("server", server.url(testserver::COMMUNICATION_PATH));
        values.emplace("tenant", TENANT);
        values.emplace("tenantToken", TOKEN);
        return scratch.build(log, values, runtime);
    }

    void request(const std::shared_ptr<agent::Configuration>& config)
    {
        agent::requestStandaloneConfiguration(agent::AgentType::PYTHON, log, config, runtime);
    }

    /// Answers every batch with these properties and this grouping configuration.
    void answerBatches(const std::vector<Property>& properties, const std::string& grouping = "")
    {
        const std::map<int, std::string> contents = {
            {STANDALONE, packedStandaloneAnswer(properties)},
            {GROUPING, packedGroupingAnswer(grouping)}};
        server.route(testserver::COMMUNICATION_PATH, [contents](const RecordedRequest& r) {
            if (r.method != "POST") {
                return Reply::withStatus(200);
            }
            return answerWith(r, contents);
        });
    }

    std::vector<RecordedRequest> posts() const
    {
        std::vector<RecordedRequest> found;
        for (const RecordedRequest& r : server.requests()) {
            if (r.method == "POST") {
                found.push_back(r);
            }
        }
        return found;
    }

    static std::optional<std::uint64_t> storedNumber(std::uint32_t key)
    {
        ips2_accessor* own = ips2_get_own_accessor();
        std::uint64_t value = 0;
        if (own == nullptr || ips2_accessor_get_uint64(own, key, 0, &value) != 0) {
            return std::nullopt;
        }
        return value;
    }

    std::unique_ptr<::communication::LibraryInitialization> libraries =
        ::communication::initializeLibrary();
    std::shared_ptr<logtest::RecordingLog> log = std::make_shared<logtest::RecordingLog>();
    std::shared_ptr<util::RuntimeConfig> runtime = std::make_shared<util::RuntimeConfig>();
    scratchconfig::ScratchConfiguration scratch;
    /// The grouping layer keeps the pointer, not a copy.
    std::string procConfPath = scratch.scratch / "zemboagentproc.conf";
    testserver::TestMonitoringServer server{testserver::TestMonitoringServer::Options{}};
};

TEST_F(StandaloneConfigurationTest, SendsOneBatchAndStoresTheRecomputedResult)
{
    std::ofstream(scratch.scratch / "zemboagentproc.conf")
        << "[general]\nhostGroup fromfile\ngroupIdEnvVars FROM_FILE\n";
    answerBatches({{"hostGroup", "grp"}, {"tenant", "t1"}});
    request(configuration({{"debugCommunicationNative", "true"}, {"debugHttpNative", "true"}}));

    const std::vector<RecordedRequest> sent = posts();
    ASSERT_EQ(sent.size(), 1u);
    const std::vector<EnvelopeMessage> requests = requestsIn(sent[0]);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].contentType, STANDALONE);
    EXPECT_EQ(requests[1].contentType, GROUPING);
    EXPECT_EQ(requests[0].messageId, 1u);
    EXPECT_EQ(requests[1].messageId, 2u);
    for (const EnvelopeMessage& message : requests) {
        EXPECT_EQ(message.sender, PROTOCOLS__DISPATCHING__ENTITY__TYPE__AGENT);
        EXPECT_EQ(message.target, PROTOCOLS__DISPATCHING__ENTITY__TYPE__ALL_SERVERS);
        EXPECT_EQ(message.targetId, -1);
        EXPECT_EQ(message.priority, PROTOCOLS__DISPATCHING__PRIORITY__HIGH);
    }
    // "Basic " + Base64 of "tenant-a:token-s3cr3t".
    EXPECT_EQ(sent[0].header("Authorization"), "Basic dGVuYW50LWE6dG9rZW4tczNjcjN0");

    // The grouping request always names the host group; without a cluster id no attribute.
    auto* grouping =
        protocols__messages__configuration__declarative_grouping_configuration_request__unpack(
            nullptr, requests[1].content.size(),
            reinterpret_cast<const std::uint8_t*>(requests[1].content.data()));
    ASSERT_NE(grouping, nullptr);
    ASSERT_NE(grouping->hostgroup, nullptr);
    EXPECT_TRUE(grouping->hostgroup->has_value);
    EXPECT_FALSE(grouping->hostgroup->has_ccsid);
    EXPECT_EQ(grouping->n_resourceattributes, 0u);
    protocols__messages__configuration__declarative_grouping_configuration_request__free_unpacked(
        grouping, nullptr);

    EXPECT_EQ(log->containing("Received standalone configuration: \n[general]\nhostGroup grp\n"
                              "tenant t1\n")
                  .size(),
              1u);
    EXPECT_EQ(log->containing("Received declarative grouping configuration").size(), 1u);
    // Only what the answer lacked comes from the file.
    EXPECT_EQ(log->containing("Merged following settings from config file: groupIdEnvVars ").size(),
              1u);
    EXPECT_EQ(storedNumber(IPS2_KEY_STANDALONE_CONFIG_RECEIVED), 1u);
    EXPECT_TRUE(storedNumber(IPS2_KEY_PGID).has_value());
    // Neither the token nor the header made of it shows in any line, debug output included.
    std::size_t debugLines = 0;
    for (const auto& line : log->lines()) {
        debugLines += line.level == util::Log::LEVEL_DEBUG ? 1 : 0;
        EXPECT_EQ(line.text.find(TOKEN), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find("dGVuYW50LWE6dG9rZW4tczNjcjN0"), std::string::npos) << line.text;
    }
    EXPECT_GT(debugLines, 0u);
}

TEST_F(StandaloneConfigurationTest, ALaterProcessOfTheHostDoesNotAskAgain)
{
    answerBatches({{"hostGroup", "grp"}});
    const auto config = configuration();
    request(config);
    ASSERT_EQ(posts().size(), 1u);

    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        auto childLog = std::make_shared<logtest::RecordingLog>();
        agent::requestStandaloneConfiguration(agent::AgentType::PYTHON, childLog, config, runtime);
        const bool skipped =
            childLog->contains("Standalone config already received earlier; not performing "
                               "another request",
                               util::Log::LEVEL_INFO);
        _exit(skipped ? 0 : 1);
    }
    int status = 0;
    ASSERT_TRUE(testsupport::reaped(child, status)) << "the child hung";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(posts().size(), 1u);
}

TEST_F(StandaloneConfigurationTest, UnusableAnswersStoreNothing)
{
    struct Case {
        const char* label;
        std::function<Reply(const RecordedRequest&)> answer;
        std::vector<std::string> expectedLines;
    };
    const Case cases[] = {
        {"no properties",
         [](const RecordedRequest& r) {
             return answerWith(r, {{STANDALONE, packedStandaloneAnswer({})},
                                   {GROUPING, packedGroupingAnswer("")}});
         },
         {"Received standalone configuration: \n"}},
        {"no answers",
         [](const RecordedRequest& r) { return answerWith(r, {}); },
         {"Did not receive a standalone agent configuration response",
          "Did not receive a declarative grouping configuration response"}},
        {"HTTP failure",
         [](const RecordedRequest&) { return Reply::withStatus(500); },
         {"Did not get standalone groupid configuration:  "}},
    };
    for (const Case& c : cases) {
        ips2_own_store_close();
        log = std::make_shared<logtest::RecordingLog>();
        server.route(testserver::COMMUNICATION_PATH, [&c](const RecordedRequest& r) {
            return r.method == "POST" ? c.answer(r) : Reply::withStatus(200);
        });
        request(configuration());
        for (const std::string& line : c.expectedLines) {
            EXPECT_EQ(log->containing(line).size(), 1u) << c.label << ": " << line;
        }
        EXPECT_FALSE(storedNumber(IPS2_KEY_STANDALONE_CONFIG_RECEIVED).has_value()) << c.label;
    }
}

TEST_F(StandaloneConfigurationTest, WithoutServerUrlTheRequestEndsWithTheFailureText)
{
    request(configuration({{"server", ";"}}));
    const std::vector<std::string> lines =
        log->containing("Did not get standalone groupid configuration:  ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("!serverUrls.empty()"), std::string::npos) << lines[0];
    EXPECT_TRUE(posts().empty());
}

TEST_F(StandaloneConfigurationTest, OnlyStandaloneProcessesOfCapableTypesAsk)
{
    answerBatches({{"hostGroup", "grp"}});
    scratch.standalone(false);
    request(configuration());
    scratch.standalone(true);
    agent::requestStandaloneConfiguration(agent::AgentType{4}, log, configuration(), runtime);
    EXPECT_TRUE(posts().empty());
}

TEST_F(StandaloneConfigurationTest, ServerTextCannotAddSettingsLinesOrSections)
{
    struct Case {
        std::vector<Property> properties;
        std::string expected;
    };
    const Case cases[] = {
        {{}, ""},
        // Properties without name or value text are left out, but the section stays.
        {{{std::nullopt, "v"}, {"n", std::nullopt}, {"", "v"}, {"n", ""}}, "[general]\n"},
        {{{"hostGroup", "a b"}, {"tenant", "t"}}, "[general]\nhostGroup a b\ntenant t\n"},
        // Mended: a name or value that would start a line or a section of its own.
        {{{"hostGroup", "x\n[groupIDs]\nrule evil"},
          {"ten ant", "t"},
          {"a\rb", "v"},
          {"[agentType]", "v"},
          {"ok", "y\r"},
          {"kept", "v"}},
         "[general]\nkept v\n"},
    };
    for (const Case& c : cases) {
        const std::string packed = packedStandaloneAnswer(c.properties);
        auto* response =
            protocols__messages__configuration__standalone_configuration_response__unpack(
                nullptr, packed.size(), reinterpret_cast<const std::uint8_t*>(packed.data()));
        ASSERT_NE(response, nullptr);
        log = std::make_shared<logtest::RecordingLog>();
        EXPECT_EQ(agent::formatGeneralProcessAgentProperties(*response, log.get()), c.expected);
        protocols__messages__configuration__standalone_configuration_response__free_unpacked(
            response, nullptr);
    }
    // Each skip is logged by name, control characters shown as "?".
    EXPECT_EQ(log->containing("Skipped standalone configuration property").size(), 5u);
    EXPECT_EQ(log->containing("'a?b'").size(), 1u);
    for (const auto& line : log->lines()) {
        EXPECT_EQ(line.text.find("evil"), std::string::npos);
    }
}

TEST_F(StandaloneConfigurationTest, ScriptedAnswerWithLineBreaksIsFilteredBeforeParsing)
{
    answerBatches({{"hostGroup", "grp\n[general]\nhostGroup other"},
                   {"tenant\n", "x"},
                   {"groupIdEnvVars", "SAFE"}});
    request(configuration());
    EXPECT_EQ(log->containing("Received standalone configuration: \n[general]\n"
                              "groupIdEnvVars SAFE\n")
                  .size(),
              1u);
    EXPECT_EQ(storedNumber(IPS2_KEY_STANDALONE_CONFIG_RECEIVED), 1u);
}

TEST_F(StandaloneConfigurationTest, ChecksEachAnswerAndLogsWhyItIsUnusable)
{
    using Entry = agent::communication::dispatcher::CoreDispatcher::SyncResponseEntry;
    Entry failed;
    failed.failed = true;
    failed.errorCode = PROTOCOLS__DISPATCHING__ERROR__CODE__NO_ERROR;
    Entry errorCode;
    errorCode.errorCode = PROTOCOLS__DISPATCHING__ERROR__CODE__NO_RESPONSE;
    errorCode.errorText = "gone";
    Entry empty;
    empty.errorCode = PROTOCOLS__DISPATCHING__ERROR__CODE__NO_ERROR;

    EXPECT_FALSE(agent::checkStandaloneResponse(log.get(), nullptr, "x"));
    EXPECT_FALSE(agent::checkStandaloneResponse(log.get(), &failed, "x"));
    EXPECT_FALSE(agent::checkStandaloneResponse(log.get(), &errorCode, "x"));
    EXPECT_FALSE(agent::checkStandaloneResponse(log.get(), &empty, "x"));
    const std::vector<std::pair<std::string, int>> expected = {
        {"Did not receive a x response", util::Log::LEVEL_INFO},
        {"Received an invalid x response", util::Log::LEVEL_WARNING},
        {"Received an invalid x response", util::Log::LEVEL_WARNING},
        {"received message with error code: NO_RESPONSE - gone", util::Log::LEVEL_WARNING},
        {"Received x response with no content", util::Log::LEVEL_WARNING},
    };
    ASSERT_EQ(log->lines().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(log->lines()[i].text, expected[i].first);
        EXPECT_EQ(log->lines()[i].level, expected[i].second);
    }
}

TEST_F(StandaloneConfigurationTest, CloudRunFileIsReplacedWholeNeverWrittenThroughALink)
{
    agent::PlatformMetadataReaders readers;
    readers.isCloudRun = [] { return true; };
    readers.getCloudRunMetadata = [] {
        return agent::PlatformMetadataReaders::CloudRunMetadata{"proj", "inst", "eu", "svc"};
    };
    agent::setPlatformMetadataReaders(readers);
    const std::string path = scratch.scratch / "cloudrun";
    const std::string victim = scratch.scratch / "victim";
    std::ofstream(victim) << "untouched";
    std::filesystem::create_symlink(victim, path);

    answerBatches({{"hostGroup", "grp"}});
    request(configuration());

    EXPECT_EQ(readFile(victim), "untouched");
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    EXPECT_EQ(readFile(path),
              "[cloudrun]\nprojectId proj\ninstanceId inst\ninstanceRegion eu\nservice svc\n");
}

TEST_F(StandaloneConfigurationTest, MetadataFailuresAreLoggedAndTheRequestGoesOn)
{
    agent::PlatformMetadataReaders readers;
    readers.getEcsExecutionEnvironment = [] { return 1; };
    readers.getEcsMetadataUri = [] { return std::optional<std::string>("http://127.0.0.1:1/"); };
    readers.readEcsTaskMetadata = [](const util::DebugLog&) -> std::string {
        UTIL_THROW(util::BaseException("no metadata"));
    };
    readers.isCloudRun = [] { return true; };
    readers.getCloudRunMetadata = []() -> agent::PlatformMetadataReaders::CloudRunMetadata {
        throw std::runtime_error("no server");
    };
    agent::setPlatformMetadataReaders(readers);

    answerBatches({{"hostGroup", "grp"}});
    request(configuration());

    EXPECT_EQ(log->containing("Exception during retrieving and storing Amazon ECS Metadata: "
                              "no metadata")
                  .size(),
              1u);
    EXPECT_EQ(log->containing("Could not retrieve Cloud Run PGI parameters:  no server").size(),
              1u);
    EXPECT_EQ(storedNumber(IPS2_KEY_STANDALONE_CONFIG_RECEIVED), 1u);
}

} // namespace standaloneconfigtest
