#include <virtualization/PlatformEndpoints.h>
#include <virtualization/paas/PaasVendor.h>

#include <zarudazuzidavazir/pg/ContainerDetection.h>

#include "DetectionTestSupport.h"
#include <CgroupTestSupport.h>
#include <EnvironmentTestSupport.h>
#include <PathTestSupport.h>
#include <monitoringserver/PlatformStandIn.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace paasvendortest {

namespace paas = virtualization::paas;
using envtest::Variable;
using testserver::platform::PlatformStandIn;
using namespace std::chrono_literals;

constexpr long GiB = 1024L * 1024 * 1024;
constexpr auto NONE = PROTOCOLS__GLOBAL__CONTAINER__ORCHESTRATION__TYPE__CONTAINER_ORCHESTRATION_TYPE_NONE;
constexpr auto KUBERNETES =
    PROTOCOLS__GLOBAL__CONTAINER__ORCHESTRATION__TYPE__CONTAINER_ORCHESTRATION_TYPE_KUBERNETES;
constexpr auto CLOUD_FOUNDRY =
    PROTOCOLS__GLOBAL__CONTAINER__ORCHESTRATION__TYPE__CONTAINER_ORCHESTRATION_TYPE_CLOUD_FOUNDRY;

/// Every variable the detection reads, removed, then the case's own.
std::vector<Variable> onlyThese(const std::vector<Variable>& own)
{
    std::vector<Variable> table;
    for (const char* name :
         {"WEBSITE_SITE_NAME", "WEBSITE_SKU", "WEBSITE_HOSTNAME", "REGION_NAME",
          "WEBSITE_RESOURCE_GROUP", "ZQ_WEBSITE_RESOURCE_GROUP", "WEBSITE_COMPUTE_MODE",
          "ZQ_WEBSITE_COMPUTE_MODE", "VCAP_APPLICATION", "VCAP_SERVICES", "GAE_INSTANCE",
          "GAE_MEMORY_MB", "GAE_SERVICE", "GAE_VERSION", "GOOGLE_CLOUD_PROJECT",
          "AWS_LAMBDA_FUNCTION_NAME", "AWS_LAMBDA_FUNCTION_MEMORY_SIZE", "K_SERVICE",
          "K_REVISION", "AWS_EXECUTION_ENV", "ECS_CONTAINER_METADATA_URI",
          "ECS_CONTAINER_METADATA_URI_V4", "KUBERNETES_SERVICE_HOST",
          "KUBERNETES_PORT_443_TCP_PORT"}) {
        table.push_back({name, nullptr});
    }
    table.insert(table.end(), own.begin(), own.end());
    return table;
}

std::string reading(const paas::PAAS_VENDOR_DATA& d, const platformtest::FakeInfo& info)
{
    return fmt::format("{} mem={} volatile={}/{} azure={} cf={} ecs={}\n{}",
                       paas::toString(d.vendor), d.memoryLimitMiB, d.hostVolatile,
                       d.processVolatile, d.azureWebsites.has_value(), d.cloudFoundry.has_value(),
                       d.ecsContainer.has_value(), info.logged());
}

/// The detection as the OS information module runs it, on a host of the given memory.
struct Detection {
    long systemMemory = 4 * GiB;
    const osapi::Info::ContainerState* containerState = nullptr;
    const char* podName = nullptr;
    Protocols__Global__CONTAINERORCHESTRATIONTYPE orchestration = NONE;

    std::string operator()() const
    {
        const std::atomic_bool abort{false};
        platformtest::FakeInfo info(systemMemory);
        const paas::PAAS_VENDOR_DATA data = paas::get_paas_vendor_data(
            abort, 500ms, nullptr, info, containerState, podName, orchestration);
        return reading(data, info);
    }
};

/// A host without any platform: the service-account folder and the file root are empty
/// scratch folders, the task metadata endpoint a loopback stand-in.
class PaasVendorTest : public testing::Test {
protected:
    PaasVendorTest()
    {
        virtualization::PlatformEndpoints endpoints;
        endpoints.serviceAccountDirectory = (emptyFolder.path() / "serviceaccount").string();
        endpoints.fileSystemRoot = tree.root();
        endpoints.ecsTaskMetadata = standIn.base();
        endpoints.ec2InstanceMetadata = standIn.base();
        endpoints.kubernetesApi = "https://127.0.0.1:9";
        virtualization::PlatformEndpoints::set(endpoints);
    }
    ~PaasVendorTest() override
    {
        virtualization::PlatformEndpoints::set(virtualization::PlatformEndpoints{});
    }

    pathtest::ScratchDirectory emptyFolder;
    platformtest::FixtureTree tree;
    PlatformStandIn standIn;
};

constexpr const char* F = "virtualization::paas::get_paas_vendor_data";

TEST_F(PaasVendorTest, TheFirstRuleThatAppliesDecides)
{
    const std::vector<Variable> appEngine = {{"GAE_INSTANCE", "i"},
                                             {"GAE_MEMORY_MB", "128"},
                                             {"GAE_SERVICE", "s"},
                                             {"GAE_VERSION", "v"},
                                             {"GOOGLE_CLOUD_PROJECT", "p"}};
    std::vector<Variable> appEngineAndLambda = appEngine;
    appEngineAndLambda.push_back({"AWS_LAMBDA_FUNCTION_NAME", "f"});
    appEngineAndLambda.push_back({"AWS_LAMBDA_FUNCTION_MEMORY_SIZE", "256"});
    const std::string noToken = fmt::format("I {}: No token\nI {}: PaaS specific: No token\n", F, F);
    const struct {
        const char* name;
        std::vector<Variable> variables;
        Detection detection;
        std::string expected;
    } cases[] = {
        {"the orchestration type wins over the environment",
         {{"WEBSITE_SITE_NAME", "site"}, {"VCAP_APPLICATION", "{}"}},
         {.orchestration = KUBERNETES},
         "Kubernetes mem=0 volatile=false/true azure=false cf=false ecs=false\n" + noToken},
        {"Cloud Foundry by orchestration, without its data",
         {{"WEBSITE_SITE_NAME", "site"}},
         {.orchestration = CLOUD_FOUNDRY},
         fmt::format("Cloud Foundry mem=0 volatile=false/false azure=false cf=false ecs=false\n"
                     "I {}: Could not read VCAP_APPLICATION\n",
                     F)},
        {"App Service before Cloud Foundry",
         {{"WEBSITE_SITE_NAME", "site"}, {"WEBSITE_SKU", "Dynamic"}, {"VCAP_APPLICATION", "{}"}},
         {.systemMemory = 0},
         fmt::format("Azure Functions mem=0 volatile=true/true azure=true cf=false ecs=false\n"
                     "I PaasVendorData - Azure detected: AzureFunctionsData {{ regionName='', "
                     "hostName='', siteName='site', resourceGroup='', sku=6, computeMode=0 }}\n"
                     "W {}: memory limit is greater than system memory ({} > 0)\n",
                     F, paas::azure::getMemoryLimitMiB(nullptr))},
        {"Cloud Foundry by the environment, with its limit",
         {{"VCAP_APPLICATION", R"({"space_id":"s","limits":{"mem":256}})"}},
         {},
         "Cloud Foundry mem=256 volatile=false/false azure=false cf=true ecs=false\n"},
        {"App Engine before Lambda", appEngineAndLambda, {},
         "Google App Engine mem=128 volatile=false/false azure=false cf=false ecs=false\n"},
        {"Lambda needs its memory size too",
         {{"AWS_LAMBDA_FUNCTION_NAME", "f"}, {"K_SERVICE", "s"}, {"K_REVISION", "r"}},
         {},
         "Google Cloud Run mem=0 volatile=false/false azure=false cf=false ecs=false\n"},
        {"Lambda before Cloud Run",
         {{"AWS_LAMBDA_FUNCTION_NAME", "f"},
          {"AWS_LAMBDA_FUNCTION_MEMORY_SIZE", "1024"},
          {"K_SERVICE", "s"},
          {"K_REVISION", "r"}},
         {},
         "AWS Lambda mem=1024 volatile=false/false azure=false cf=false ecs=false\n"},
        {"a memory size without digits is no limit",
         {{"AWS_LAMBDA_FUNCTION_NAME", "f"}, {"AWS_LAMBDA_FUNCTION_MEMORY_SIZE", "abc"}},
         {},
         "AWS Lambda mem=0 volatile=false/false azure=false cf=false ecs=false\n"},
        {"a limit above the system memory",
         {{"AWS_LAMBDA_FUNCTION_NAME", "f"}, {"AWS_LAMBDA_FUNCTION_MEMORY_SIZE", "8192"}},
         {},
         fmt::format("AWS Lambda mem=0 volatile=false/false azure=false cf=false ecs=false\n"
                     "W {}: memory limit is greater than system memory (8192 > 4096)\n",
                     F)},
        {"a limit equal to the system memory stays",
         {{"AWS_LAMBDA_FUNCTION_NAME", "f"}, {"AWS_LAMBDA_FUNCTION_MEMORY_SIZE", "4096"}},
         {},
         "AWS Lambda mem=4096 volatile=false/false azure=false cf=false ecs=false\n"},
        {"an unreadable system memory",
         {{"AWS_LAMBDA_FUNCTION_NAME", "f"}, {"AWS_LAMBDA_FUNCTION_MEMORY_SIZE", "1024"}},
         {.systemMemory = -1},
         fmt::format("AWS Lambda mem=0 volatile=false/false azure=false cf=false ecs=false\n"
                     "W {}: memory limit is greater than system memory (1024 > 0)\n",
                     F)},
        {"a pod name after every environment test",
         {},
         {.podName = "pod-1"},
         "Kubernetes mem=0 volatile=false/true azure=false cf=false ecs=false\n" + noToken},
        {"nothing, and no ECS task", {}, {},
         "unknown mem=0 volatile=false/false azure=false cf=false ecs=false\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(envtest::inChildWith(onlyThese(c.variables), c.detection), c.expected) << c.name;
    }
    ASSERT_EQ(standIn.requests().size(), 1U) << "only the last case asks the network";
    EXPECT_EQ(standIn.requests().front().path, "/v2/metadata");
}

TEST_F(PaasVendorTest, HerokuAndEcsAsTheLastRules)
{
    tree.write("/sys/fs/cgroup/memory/memory.limit_in_bytes", "268435456\n");
    pathtest::ScratchDirectory herokuRoot;
    std::filesystem::create_directories(herokuRoot.path() / "app/.heroku");
    const std::string heroku = envtest::inChildWith(onlyThese({{"K_SERVICE", "s"}, {"K_REVISION", "r"}}), [&] {
        pg_setContainerRootForTesting(herokuRoot.path().c_str());
        return Detection{}();
    });
    EXPECT_EQ(heroku, "Heroku mem=256 volatile=false/false azure=false cf=false ecs=false\n");

    standIn.get("/v2/metadata", PlatformStandIn::json(R"({"Limits":{"Memory":0}})"));
    standIn.get("/latest/meta-data/", PlatformStandIn::text("ami-id"));
    standIn.get("/container", PlatformStandIn::json(R"({"Name":"n","DockerName":"d","Image":"i"})"));
    EXPECT_EQ(envtest::inChildWith(onlyThese({{"AWS_EXECUTION_ENV", "AWS_ECS_FARGATE"}}),
                                   Detection{}),
              fmt::format("ECS (Fargate) mem=0 volatile=false/false azure=false cf=false "
                          "ecs=false\nI {}: Fargate task memory is 0\n",
                          F));
    standIn.server().script("/v2/metadata", {PlatformStandIn::json(R"({"Limits":{"Memory":2048}})")});
    EXPECT_EQ(envtest::inChildWith(onlyThese({{"ECS_CONTAINER_METADATA_URI",
                                               standIn.url("/container").c_str()}}),
                                   Detection{}),
              "ECS (EC2) mem=2048 volatile=false/false azure=false cf=false ecs=true\n");
    standIn.server().script("/v2/metadata", {PlatformStandIn::json(R"({"Limits":{"Memory":"x"}})")});
    EXPECT_EQ(envtest::inChildWith(onlyThese({}), Detection{}),
              fmt::format("unknown mem=0 volatile=false/false azure=false cf=false ecs=false\n"
                          "I {}: ECS JSON string `Memory` is not a number\n",
                          F));
}

TEST_F(PaasVendorTest, TheContainerLimitComesBeforeTheVendors)
{
    cgrouptest::CgroupTree cgroups(cgrouptest::Layout::v2);
    cgroups.write("memory.max", "536870912\n");
    const auto state = cgroups.state();
    const std::vector<Variable> lambda = {{"AWS_LAMBDA_FUNCTION_NAME", "f"},
                                          {"AWS_LAMBDA_FUNCTION_MEMORY_SIZE", "1024"}};
    EXPECT_EQ(envtest::inChildWith(onlyThese(lambda), Detection{.containerState = state.get()}),
              "AWS Lambda mem=512 volatile=false/false azure=false cf=false ecs=false\n");

    cgroups.write("memory.max", "max\n");
    EXPECT_EQ(envtest::inChildWith(onlyThese(lambda), Detection{.containerState = state.get()}),
              "AWS Lambda mem=1024 volatile=false/false azure=false cf=false ecs=false\n")
        << "no container limit: the vendor's";

    cgroups.remove("memory.max");
    const std::string unreadable =
        envtest::inChildWith(onlyThese(lambda), Detection{.containerState = state.get()});
    EXPECT_TRUE(unreadable.starts_with(
        "AWS Lambda mem=1024 volatile=false/false azure=false cf=false ecs=false\nI " +
        std::string(F) + ": failed to read container memory limit: "))
        << unreadable;
}

std::string lambdaReadings()
{
    const auto data = paas::getAwsLambdaData();
    return fmt::format("lambda={} faas={} aem={} data={}", paas::isAwsLambda(), paas::isFaas(),
                       paas::isAemEnvironment(),
                       data ? fmt::format("{}|{}|{}|{}|{}", data->functionName,
                                          data->functionVersion, data->region,
                                          data->initializationType, data->memorySizeMiB)
                            : "none");
}

TEST(PaasEnvironmentTest, LambdaAemAndFaasTests)
{
    const std::vector<Variable> lambda = {{"AWS_LAMBDA_FUNCTION_NAME", "f"},
                                          {"AWS_LAMBDA_FUNCTION_MEMORY_SIZE", " -12x"},
                                          {"AWS_LAMBDA_FUNCTION_VERSION", "$LATEST"},
                                          {"AWS_REGION", "eu-west-1"}};
    std::vector<Variable> lambdaOnDemand = lambda;
    lambdaOnDemand.push_back({"AWS_LAMBDA_INITIALIZATION_TYPE", "on-demand"});
    std::vector<Variable> lambdaOtherCase = lambda;
    lambdaOtherCase.push_back({"AWS_LAMBDA_INITIALIZATION_TYPE", "Snap-Start"});
    const struct {
        const char* name;
        std::vector<Variable> variables;
        const char* expected;
    } cases[] = {
        {"nothing", {}, "lambda=false faas=false aem=false data=none"},
        {"a name alone", {{"AWS_LAMBDA_FUNCTION_NAME", "f"}},
         "lambda=false faas=false aem=false data=none"},
        {"Lambda", lambdaOnDemand, "lambda=true faas=true aem=false data=f|$LATEST|eu-west-1|on-demand|-12"},
        {"an initialization type in another case", lambdaOtherCase,
         "lambda=true faas=true aem=false data=f|$LATEST|eu-west-1||-12"},
        {"a memory size out of range",
         {{"AWS_LAMBDA_FUNCTION_NAME", ""}, {"AWS_LAMBDA_FUNCTION_MEMORY_SIZE", "99999999999999999999"}},
         "lambda=true faas=true aem=false data=||||0"},
        {"Azure Functions",
         {{"WEBSITE_SITE_NAME", "s"}, {"WEBSITE_SKU", "Dynamic"}},
         "lambda=false faas=true aem=false data=none"},
        {"AEM with empty values", {{"AEM_SERVICE", ""}, {"AEM_ENV_TYPE", ""}, {"AEM_TIER", ""}},
         "lambda=false faas=false aem=true data=none"},
        {"AEM without its tier", {{"AEM_SERVICE", "s"}, {"AEM_ENV_TYPE", "e"}},
         "lambda=false faas=false aem=false data=none"},
    };
    for (const auto& c : cases) {
        std::vector<Variable> table = onlyThese(c.variables);
        table.insert(table.begin(), {{"AEM_SERVICE", nullptr},
                                     {"AEM_ENV_TYPE", nullptr},
                                     {"AEM_TIER", nullptr},
                                     {"AWS_LAMBDA_INITIALIZATION_TYPE", nullptr},
                                     {"AWS_LAMBDA_FUNCTION_VERSION", nullptr},
                                     {"AWS_REGION", nullptr}});
        EXPECT_EQ(envtest::inChildWith(table, lambdaReadings), c.expected) << c.name;
    }
}

TEST(PaasEnvironmentTest, LambdaArnAndVendorTexts)
{
    paas::AwsLambdaData data;
    data.functionName = "f";
    data.region = "eu-west-1";
    const auto withAccount = paas::addLambdaAccountId("123456789012", data);
    ASSERT_TRUE(withAccount.has_value());
    EXPECT_EQ(withAccount->arn, "arn:aws:lambda:eu-west-1:123456789012:function:f");
    EXPECT_EQ(withAccount->accountId, "123456789012");
    const auto unchanged = paas::addLambdaAccountId("", data);
    EXPECT_EQ(unchanged->arn, "");
    EXPECT_EQ(unchanged->accountId, "");
    EXPECT_FALSE(paas::addLambdaAccountId("123456789012", std::nullopt).has_value());

    std::string texts;
    for (int value = -1; value <= 12; ++value) {
        texts += fmt::format("{}={};", value, paas::toString(static_cast<paas::PAAS_VENDOR>(value)));
    }
    EXPECT_EQ(texts, "-1=unknown;0=unknown;1=Azure Websites;2=Cloud Foundry;3=Openshift;4=Heroku;"
                     "5=Kubernetes;6=Google App Engine;7=AWS Lambda;8=ECS (Fargate);9=ECS (EC2);"
                     "10=Azure Functions;11=Google Cloud Run;12=unknown;");
    EXPECT_EQ(static_cast<int>(paas::PAAS_VENDOR::GCR), PROTOCOLS__GLOBAL__PAAS__VENDOR__TYPE__PAAS_VENDOR_TYPE_GCR);
}

} // namespace paasvendortest
