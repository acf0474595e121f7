/*
 * Runs the standalone configuration request against a local test server and checks which platform
 * metadata files it leaves behind. The fixture clears the platform variables, points the output
 * files into a scratch directory, sets up the server's routes and installs the metadata readers. A
 * test then sets the variables of one platform and calls request(), whose answer carries a
 * property and so makes the files due. Readers, endpoints and file paths belong to the process, so
 * the destructor resets them.
 */
#include <virtualization/PlatformEndpoints.h>
#include <virtualization/StandaloneMetadataReaders.h>
#include <virtualization/paas/aws/EcsMetadata.h>
#include <virtualization/paas/google/CloudRun.h>

#include <agent/Configuration.h>
#include <agent/StandaloneConfiguration.h>
#include <communication/LibraryInitialization.h>
#include <util/BaseException.h>
#include <zarudazuzidavazir/ips2/Store.h>
#include <zarudazuzidavazir/pg/AgentPaths.h>
#include <zarudazuzidavazir/pg/HostId.h>

#include <EnvironmentTestSupport.h>
#include <LogTestSupport.h>
#include <ScratchConfiguration.h>
#include <monitoringserver/TestMonitoringServer.h>

#include <protocols/messages/configuration/StandaloneConfigurationResponse.pb-c.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

namespace platformmetadatatest {

using testserver::RecordedRequest;
using testserver::Reply;

// Two adjacent raw literals that join into one line of JSON. A test compares the written file with
// this text exactly, so the document must pass through unchanged.
constexpr const char* TASK_DOCUMENT =
    R"({"Labels":{"com.amazonaws.ecs.cluster":"arn:aws:ecs:eu-west-1:1:cluster/c",)"
    R"("com.amazonaws.ecs.task-definition-family":"fam"}})";

/// Answers the standalone request with one property, so that the metadata files are due.
Reply standaloneAnswer(const RecordedRequest& request)
{
    Protocols__Dispatching__String name = PROTOCOLS__DISPATCHING__STRING__INIT;
    Protocols__Dispatching__String value = PROTOCOLS__DISPATCHING__STRING__INIT;
    // The message fields below only point into these strings, so both must live until the message
    // is packed. The casts are needed because protobuf-c declares its byte pointers non-const;
    // packing only reads them.
    const std::string nameText = "hostGroup";
    const std::string valueText = "grp";
    // In protobuf-c an optional field without its has_ flag is left out of the packed message,
    // even if it holds data.
    name.has_value = value.has_value = 1;
    name.value = {nameText.size(),
                  reinterpret_cast<std::uint8_t*>(const_cast<char*>(nameText.data()))};
    value.value = {valueText.size(),
                   reinterpret_cast<std::uint8_t*>(const_cast<char*>(valueText.data()))};
    Protocols__Messages__Configuration__GeneralProcessAgentProperty property;
    protocols__messages__configuration__general_process_agent_property__init(&property);
    property.name = &name;
    property.value = &value;
    // A repeated message field is an array of pointers with a separate count, and the count set
    // below must match the array.
    Protocols__Messages__Configuration__GeneralProcessAgentProperty* properties[] = {&property};
    Protocols__Messages__Configuration__StandaloneConfigurationResponse response;
    protocols__messages__configuration__standalone_configuration_response__init(&response);
    response.n_generalprocessagentproperties = 1;
    response.generalprocessagentproperties = properties;
    // Packing writes without a bounds check, so the buffer gets its exact size first. This
    // requires all fields to be set by now.
    std::string packed(
        protocols__messages__configuration__standalone_configuration_response__get_packed_size(
            &response),
        '\0');
    protocols__messages__configuration__standalone_configuration_response__pack(
        &response, reinterpret_cast<std::uint8_t*>(packed.data()));

    return Reply::answersWith(request, [&packed](int contentType) -> std::optional<std::string> {
        return contentType == PROTOCOLS__DISPATCHING__CONTENT__TYPE__STANDALONE_AGENT_CONFIG
                   ? std::optional<std::string>(packed)
                   : std::nullopt;
    });
}

class StandaloneMetadataReadersTest : public ::testing::Test {
protected:
    StandaloneMetadataReadersTest()
    {
        // Closed here, after each request and in the destructor, so that no test goes on with a
        // store opened by another.
        ips2_own_store_close();
        // The machine running the tests may itself be a container with these variables set; a null
        // value removes them.
        for (const char* name : {"AWS_EXECUTION_ENV", "ECS_CONTAINER_METADATA_URI_V4",
                                 "ECS_CONTAINER_METADATA_URI", "K_SERVICE", "K_REVISION"}) {
            env.set(name, nullptr);
        }
        scratch.standalone();
        pg_setAgentProcConfPathForTesting(procConfPath.c_str());
        // These settings take pointers into members of the fixture, so the destructor sets them
        // back to null before the strings go away.
        pg_setPlatformFilesForTesting(cloudRunPath.c_str(), ecsPath.c_str());
        server.route(testserver::COMMUNICATION_PATH, [](const RecordedRequest& r) {
            return r.method == "POST" ? standaloneAnswer(r) : Reply::withStatus(200);
        });
        server.route("/ecs/v4", [](const RecordedRequest&) {
            return Reply::text(TASK_DOCUMENT, "application/json");
        });
        virtualization::installStandaloneMetadataReaders();
    }
    ~StandaloneMetadataReadersTest() override
    {
        // A destructor body runs before the members are destroyed, so the process-wide settings
        // are reset while the strings and the server still exist.
        virtualization::PlatformEndpoints::set(virtualization::PlatformEndpoints{});
        agent::setPlatformMetadataReaders({});
        ips2_own_store_close();
        pg_setAgentProcConfPathForTesting(nullptr);
        pg_setPlatformFilesForTesting(nullptr, nullptr);
    }

    // Sends one standalone configuration request to the test server. The tests look at the files
    // as soon as it returns, and may call it repeatedly.
    void request()
    {
        const auto configuration = scratch.build(
            log, {{"server", server.url(testserver::COMMUNICATION_PATH)}, {"tenant", "tenant-a"}});
        agent::requestStandaloneConfiguration(agent::AgentType::PYTHON, log, configuration,
                                              std::make_shared<util::RuntimeConfig>());
        ips2_own_store_close();
    }

    // Members are built in order of declaration and destroyed in reverse, so the libraries are
    // ready before the server below starts and outlive it.
    std::unique_ptr<::communication::LibraryInitialization> libraries =
        ::communication::initializeLibrary();
    envtest::ScopedVariables env;
    std::shared_ptr<logtest::RecordingLog> log = std::make_shared<logtest::RecordingLog>();
    scratchconfig::ScratchConfiguration scratch;
    // The paths are derived from scratch and must stay declared after it.
    std::string cloudRunPath = scratch.scratch / "cloudrun";
    std::string ecsPath = scratch.scratch / "ecs.json";
    /// The grouping layer keeps the pointer, not a copy.
    std::string procConfPath = scratch.scratch / "none.conf";
    testserver::TestMonitoringServer server{testserver::TestMonitoringServer::Options{}};
};

TEST_F(StandaloneMetadataReadersTest, OnlyFargateWritesTheTaskMetadataFile)
{
    struct Case {
        const char* executionEnvironment;
        bool written;
    };
    const Case cases[] = {{"AWS_ECS_FARGATE", true}, {"AWS_ECS_EC2", false}, {nullptr, false}};
    for (const Case& c : cases) {
        // Without this, the later cases would find the file written by the first one.
        std::filesystem::remove(ecsPath);
        // The metadata address is set in all three cases, so the launch type alone decides whether
        // the file is written.
        env.set("AWS_EXECUTION_ENV", c.executionEnvironment)
            .set("ECS_CONTAINER_METADATA_URI_V4", server.url("/ecs/v4").c_str());
        request();
        // A null C string must not be streamed into the failure message.
        const char* label = c.executionEnvironment != nullptr ? c.executionEnvironment : "<unset>";
        ASSERT_EQ(std::filesystem::exists(ecsPath), c.written) << label;
        if (c.written) {
            std::ifstream in(ecsPath);
            std::stringstream text;
            text << in.rdbuf();
            EXPECT_EQ(text.str(), TASK_DOCUMENT) << label;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(cloudRunPath));
}

TEST_F(StandaloneMetadataReadersTest, CloudRunWritesItsDataFileFromTheMetadataServer)
{
    const std::map<std::string, std::string> values = {
        {"/computeMetadata/v1/project/project-id", "proj-1"},
        {"/computeMetadata/v1/instance/id", "inst-2"},
        {"/computeMetadata/v1/instance/region", "projects/1/regions/eu-west4"}};
    for (const auto& [path, value] : values) {
        // The copy is needed because the route outlives the loop iteration; the init-capture also
        // avoids capturing a structured binding directly, which C++17 does not allow.
        server.route(path, [value = value](const RecordedRequest& r) {
            // A request without the flavor header gets 403, so the values reach the file only if
            // the reader sends it.
            return r.header("Metadata-Flavor") == "Google" ? Reply::text(value, "application/text")
                                                           : Reply::withStatus(403);
        });
    }
    virtualization::PlatformEndpoints endpoints;
    // The base address without a path, to which the reader appends /computeMetadata/v1/ and the
    // rest.
    endpoints.gceMetadata = server.url("");
    virtualization::PlatformEndpoints::set(endpoints);
    env.set("K_SERVICE", "svc").set("K_REVISION", "svc-1");
    request();
    std::ifstream in(cloudRunPath);
    std::stringstream text;
    text << in.rdbuf();
    // The region stays the full resource path and is not shortened to eu-west4. The service line
    // comes from K_SERVICE, while the revision is not written.
    EXPECT_EQ(text.str(), "[cloudrun]\nprojectId proj-1\ninstanceId inst-2\ninstanceRegion "
                          "projects/1/regions/eu-west4\nservice svc\n");
}

TEST_F(StandaloneMetadataReadersTest, ReadersFollowTheEnvironment)
{
    EXPECT_EQ(virtualization::paas::getECSLaunchTypeFromEnvironment(), virtualization::paas::ECSLaunchType::NONE);
    EXPECT_FALSE(virtualization::paas::getECSContainerMetadataUri().has_value());
    EXPECT_THROW(virtualization::paas::getECSContainerMetadataJson(nullptr), util::BaseException);
    // With an execution environment set, a value other than the Fargate one counts as EC2, here
    // even "x"; unset gave NONE above. The older address variable is used as long as the V4 one is
    // missing.
    env.set("ECS_CONTAINER_METADATA_URI", "http://old").set("AWS_EXECUTION_ENV", "x");
    EXPECT_EQ(virtualization::paas::getECSContainerMetadataUri(), "http://old");
    EXPECT_EQ(virtualization::paas::getECSLaunchTypeFromEnvironment(), virtualization::paas::ECSLaunchType::EC2);
    // Both address variables are set now, and V4 takes precedence.
    env.set("ECS_CONTAINER_METADATA_URI_V4", "http://v4");
    EXPECT_EQ(virtualization::paas::getECSContainerMetadataUri(), "http://v4");

    EXPECT_FALSE(virtualization::paas::google::cloudrun::isCloudRun());
    env.set("K_SERVICE", "svc");
    // The service name alone is not enough; Cloud Run is recognised only once the revision is set
    // too.
    EXPECT_FALSE(virtualization::paas::google::cloudrun::isCloudRun());
    env.set("K_REVISION", "r1");
    EXPECT_TRUE(virtualization::paas::google::cloudrun::isCloudRun());
}

} // namespace platformmetadatatest
