#include <virtualization/PlatformEndpoints.h>
#include <virtualization/RestAPIHttpRequest.h>
#include <virtualization/paas/Json.h>
#include <virtualization/paas/aws/EcsMetadata.h>

#include <util/BaseException.h>

#include "DetectionTestSupport.h"
#include <EnvironmentTestSupport.h>
#include <PathTestSupport.h>
#include <monitoringserver/PlatformStandIn.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock-matchers.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ecstaskmetadatatest {

namespace paas = virtualization::paas;
using testing::HasSubstr;
using testserver::platform::PlatformStandIn;

constexpr const char* FARGATE_TASK = R"({"Limits":{"CPU":0.25,"Memory":512}})";
constexpr const char* CONTAINER =
    R"({"Name":"web","DockerName":"ecs-web-1","Image":"shop:1","Labels":{"a":"1","b":2}})";

/// The task metadata endpoint and the EC2 instance-metadata service on one loopback stand-in,
/// the environment of the test's own.
class EcsTaskMetadataTest : public testing::Test {
protected:
    EcsTaskMetadataTest()
    {
        virtualization::PlatformEndpoints endpoints;
        endpoints.ecsTaskMetadata = standIn.base();
        endpoints.ec2InstanceMetadata = standIn.base();
        virtualization::PlatformEndpoints::set(endpoints);
        env.set("AWS_EXECUTION_ENV", nullptr)
            .set("ECS_CONTAINER_METADATA_URI", nullptr)
            .set("ECS_CONTAINER_METADATA_URI_V4", nullptr);
    }
    ~EcsTaskMetadataTest() override
    {
        virtualization::PlatformEndpoints::set(virtualization::PlatformEndpoints{});
    }

    /// The result in one line, or the exception's plain message.
    std::string detect()
    {
        virtualization::RestAPIHttpRequest request(&debugLog.log,
                                                   virtualization::RestAPIHttpRequest::GET, 1000);
        try {
            const auto data = paas::getECSData(abort, request, &debugLog.log);
            if (!data) {
                return "none";
            }
            std::string text = fmt::format("launch={} memory={}",
                                           static_cast<int>(data->launchType), data->memory);
            if (data->container) {
                text += fmt::format(" container={}/{}/{} labels={}", data->container->name,
                                    data->container->dockerName, data->container->image,
                                    data->container->labels);
            }
            return text;
        } catch (const util::BaseException& e) {
            return fmt::format("{}: {}", e.getName(), e.getMessage());
        }
    }

    std::size_t requestsTo(const std::string& path) const
    {
        std::size_t count = 0;
        for (const auto& request : standIn.requests()) {
            count += request.path == path ? 1 : 0;
        }
        return count;
    }

    PlatformStandIn standIn;
    envtest::ScopedVariables env;
    platformtest::KeptDebugLog debugLog;
    std::atomic_bool abort{false};
};

TEST_F(EcsTaskMetadataTest, LaunchTypeFromTheEnvironmentOrTheEc2Probe)
{
    standIn.get("/v2/metadata", PlatformStandIn::json(FARGATE_TASK));
    env.set("AWS_EXECUTION_ENV", "AWS_ECS_FARGATE");
    EXPECT_EQ(detect(), "launch=1 memory=512");
    EXPECT_EQ(requestsTo("/latest/meta-data/"), 0U) << "the environment decides";
    env.set("AWS_EXECUTION_ENV", "AWS_ECS_EC2");
    EXPECT_EQ(detect(), "launch=2 memory=512");

    env.set("AWS_EXECUTION_ENV", nullptr);
    EXPECT_EQ(detect(), "launch=1 memory=512") << "no instance metadata: Fargate";
    EXPECT_EQ(requestsTo("/latest/meta-data/"), 1U);
    standIn.get("/latest/meta-data/", PlatformStandIn::text("ami-id\n"));
    EXPECT_EQ(detect(), "launch=2 memory=512");
    EXPECT_EQ(requestsTo("/latest/meta-data/"), 2U);
}

TEST_F(EcsTaskMetadataTest, TaskMetadataShapes)
{
    env.set("AWS_EXECUTION_ENV", "AWS_ECS_FARGATE");
    EXPECT_EQ(detect(), "none") << "404: no ECS task";
    const struct {
        const char* document;
        const char* expected;
    } cases[] = {
        {R"({"Limits":{"Memory":512.9}})", "launch=1 memory=512"},
        {R"({"Limits":{"Memory":"512"}})", "JsonException: ECS JSON string `Memory` is not a number"},
        {R"({"Limits":{"CPU":1}})", "JsonException: Could not retrieve `Memory` from ECS JSON string"},
        {R"({"Cluster":"c"})", "JsonException: Could not retrieve `Limits` from ECS JSON string"},
        {"[]", "JsonException: Could not parse ECS JSON string"},
        {"", "JsonException: Could not parse ECS JSON string"},
    };
    for (const auto& c : cases) {
        standIn.server().script("/v2/metadata", {PlatformStandIn::json(c.document)});
        EXPECT_EQ(detect(), c.expected) << c.document;
    }
}

TEST_F(EcsTaskMetadataTest, ContainerMetadataFromItsUri)
{
    standIn.get("/v2/metadata", PlatformStandIn::json(FARGATE_TASK));
    env.set("AWS_EXECUTION_ENV", "AWS_ECS_FARGATE");
    standIn.get("/v3/container", PlatformStandIn::json(CONTAINER));
    env.set("ECS_CONTAINER_METADATA_URI_V4", standIn.url("/v3/container").c_str());
    EXPECT_EQ(detect(), "launch=1 memory=512") << "only the version-3 variable is read";
    EXPECT_EQ(paas::getECSContainerMetadataUri(), standIn.url("/v3/container"));

    env.set("ECS_CONTAINER_METADATA_URI", standIn.url("/v3/container").c_str());
    EXPECT_EQ(detect(), "launch=1 memory=512 container=web/ecs-web-1/shop:1 labels={\"a\": \"1\", "
                        "\"b\": \"\"}");
    EXPECT_EQ(paas::getECSContainerMetadataJson(nullptr), CONTAINER);

    const struct {
        const char* name;
        testserver::Reply reply;
        const char* expected; // of the container part
        const char* debugLine;
    } cases[] = {
        {"no image", PlatformStandIn::json(R"({"Name":"w","DockerName":"d"})"), "",
         "getECSData: Could not retrieve `Image` from ECS JSON string"},
        {"texts of other types and null labels",
         PlatformStandIn::json(R"({"Name":1,"DockerName":null,"Image":"i","Labels":null})"),
         " container=//i labels={}", nullptr},
        {"not JSON", PlatformStandIn::json("{"), "",
         "getECSData: Could not parse ECS Metadata API v3 JSON string"},
        {"an error status", PlatformStandIn::text(500, "oops"), "",
         "getECSData: Unexpected ECS Task Metadata API HTTP 500 result"},
        {"a redirect is not followed", PlatformStandIn::redirect(standIn.url("/v3/container")), "",
         "getECSData: Unexpected ECS Task Metadata API HTTP 302 result"},
        {"an oversize body", PlatformStandIn::oversize(2 * 1024 * 1024), "",
         "getECSData: HttpResponse: "},
    };
    for (const auto& c : cases) {
        standIn.server().script("/v3/container", {c.reply});
        EXPECT_EQ(detect(), std::string("launch=1 memory=512") + c.expected) << c.name;
        if (c.debugLine != nullptr) {
            EXPECT_THAT(debugLog.all(), HasSubstr(c.debugLine)) << c.name;
        }
    }
}

TEST_F(EcsTaskMetadataTest, AFileUriIsNeverRead)
{
    standIn.get("/v2/metadata", PlatformStandIn::json(FARGATE_TASK));
    env.set("AWS_EXECUTION_ENV", "AWS_ECS_FARGATE");
    pathtest::ScratchDirectory scratch;
    const std::string file = (scratch.path() / "container.json").string();
    pathtest::writeFile(file, CONTAINER);
    env.set("ECS_CONTAINER_METADATA_URI", ("file://" + file).c_str());
    EXPECT_EQ(detect(), "launch=1 memory=512");
    EXPECT_THAT(debugLog.all(), HasSubstr("getECSData: HttpResponse: "));
    env.set("ECS_CONTAINER_METADATA_URI_V4", ("file://" + file).c_str());
    EXPECT_THROW(paas::getECSContainerMetadataJson(nullptr), util::BaseException);
}

TEST(EcsHostNameTest, ClusterTailAndFamily)
{
    const struct {
        const char* cluster;
        const char* family;
        const char* expected;
    } cases[] = {
        {"arn:aws:ecs:r:1:cluster/prod", "web", "prod web"},
        {"prod", "web", "web"},
        {"arn:aws:ecs:r:1:cluster/", "web", " web"},
        {"a/b/c", "", "c "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(paas::makeECSHostName(c.cluster, c.family), c.expected) << c.cluster;
    }
}

} // namespace ecstaskmetadatatest
