#include <virtualization/ContainerPlatformQueries.h>
#include <virtualization/PlatformEndpoints.h>
#include <virtualization/RestAPIHttpRequest.h>
#include <virtualization/paas/Json.h>
#include <virtualization/paas/PaasVendor.h>
#include <virtualization/paas/kubernetes/Kubernetes.h>

#include <agent/AgentCapability.h>
#include <agent/module/ContainerMetricsModule.h>
#include <rapidjsonutil/Error.h>
#include <util/ProcessGroupIdResult.h>
#include <util/RuntimeConfig.h>
#include <zarudazuzidavazir/pg/PgIdKeys.h>
#include <util/BaseException.h>
#include <util/http/HttpException.h>

#include "../../libagent/test/OsMetricsTestSupport.h"
#include "DetectionTestSupport.h"
#include <AgentDouble.h>
#include <EnvironmentTestSupport.h>
#include <LogTestSupport.h>
#include <ManualOsClock.h>
#include <ManualSynchronizedClock.h>
#include <PathTestSupport.h>
#include <monitoringserver/PlatformStandIn.h>
#include <monitoringserver/TestCertificates.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock-matchers.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kubernetestest {

namespace kubernetes = virtualization::paas::kubernetes;
namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::StartsWith;
using testserver::platform::Match;
using testserver::platform::PlatformStandIn;
using namespace std::chrono_literals;

constexpr const char* TOKEN = "tok-3f9a";

/// The exception's class and plain message, or the value.
template <typename F>
std::string outcome(F&& function)
{
    try {
        return fmt::format("{}", function());
    } catch (const util::BaseException& e) {
        return fmt::format("{}: {}", e.getName(), e.getMessage());
    } catch (const std::exception& e) {
        return fmt::format("std: {}", e.what());
    }
}

/// A pod's view of its cluster: a service-account folder (token, namespace, ca.crt of the test
/// CA) that the endpoint settings name, and the API server as a TLS stand-in that the
/// environment names.
class KubernetesApiTest : public testing::Test {
protected:
    explicit KubernetesApiTest(bool foreignCertificate = false)
        : certificates(certificateDirectory.path().string()),
          standIn(tlsOptions(certificates, foreignCertificate))
    {
        writeAccountFile("token", std::string(TOKEN) + "\n");
        writeAccountFile("namespace", "ns1");
        writeAccountFile("ca.crt", certificates.caPem());
        virtualization::PlatformEndpoints endpoints;
        endpoints.serviceAccountDirectory = account.path().string();
        endpoints.kubernetesApi = "https://127.0.0.1:9";
        virtualization::PlatformEndpoints::set(endpoints);
        env.set("KUBERNETES_SERVICE_HOST", "127.0.0.1")
            .set("KUBERNETES_PORT_443_TCP_PORT", std::to_string(standIn.server().port()).c_str());
    }
    ~KubernetesApiTest() override
    {
        virtualization::PlatformEndpoints::set(virtualization::PlatformEndpoints{});
    }

    static testserver::TestMonitoringServer::Options
    tlsOptions(const testserver::TestCertificates& certificates, bool foreign)
    {
        testserver::TestMonitoringServer::Options options;
        options.transport = testserver::TestMonitoringServer::Transport::TLS;
        options.certificates = &certificates;
        options.useFallbackCertificate = foreign;
        return options;
    }

    void writeAccountFile(const std::string& name, const std::string& content) const
    {
        pathtest::writeFile((account.path() / name).string(), content);
    }

    /// The pod's document, for the pod's requests that carry the token.
    void servePod(const std::string& pod, const std::string& document)
    {
        standIn.answer("/api/v1/namespaces/ns1/pods/" + pod,
                       Match{"GET", {{"Authorization", std::string("Bearer ") + TOKEN}}},
                       PlatformStandIn::json(document));
    }

    std::string containerName(const std::string& pod, const std::string& containerId)
    {
        virtualization::RestAPIHttpRequest request(virtualization::RestAPIHttpRequest::GET, 2000,
                                                   kubernetes::apiRequestOptions());
        return kubernetes::getKubernetesContainerName(abort, request,
                                                      kubernetes::getRestAPICredentials(), pod,
                                                      containerId);
    }

    pathtest::ScratchDirectory certificateDirectory;
    pathtest::ScratchDirectory account;
    testserver::TestCertificates certificates;
    PlatformStandIn standIn;
    envtest::ScopedVariables env;
    std::atomic_bool abort{false};
};

TEST_F(KubernetesApiTest, CredentialsFromTheServiceAccountFolder)
{
    const auto credentials = kubernetes::getRestAPICredentials();
    EXPECT_EQ(credentials.token, TOKEN) << "the first line only";
    EXPECT_EQ(credentials.namespaceName, "ns1");
    EXPECT_EQ(credentials.host, "127.0.0.1");
    EXPECT_EQ(credentials.port, std::to_string(standIn.server().port()));

    env.set("KUBERNETES_PORT_443_TCP_PORT", nullptr);
    const auto defaults = kubernetes::getRestAPICredentials();
    EXPECT_EQ(defaults.host, "127.0.0.1") << "the in-cluster default of the endpoint settings";
    EXPECT_EQ(defaults.port, "9");
    virtualization::PlatformEndpoints endpoints = virtualization::PlatformEndpoints::current();
    endpoints.kubernetesApi = virtualization::PlatformEndpoints{}.kubernetesApi;
    virtualization::PlatformEndpoints::set(endpoints);
    EXPECT_EQ(kubernetes::getRestAPICredentials().host, "kubernetes.default.svc");
    EXPECT_EQ(kubernetes::getRestAPICredentials().port, "");

    // The kubelet mounts the files as links into its current data folder.
    fs::create_directories(account.path() / "..data");
    pathtest::writeFile((account.path() / "..data/token").string(), "linked-token");
    fs::remove(account.path() / "token");
    fs::create_symlink("..data/token", account.path() / "token");
    EXPECT_EQ(kubernetes::getRestAPICredentials().token, "linked-token");

    const struct {
        const char* name;
        const char* file;
        const char* content; // null: removed; "FIFO": a FIFO
        const char* message;
    } cases[] = {
        {"no token", "token", nullptr, "No token"},
        {"empty token", "token", "", "Could not read token file"},
        {"token on the second line", "token", "\ntok", "Could not read token file"},
        {"a FIFO is not waited on", "token", "FIFO", "No token"},
        {"no namespace", "namespace", nullptr, "No namespace"},
        {"empty namespace", "namespace", "\n", "Could not read namespace file"},
    };
    for (const auto& c : cases) {
        const fs::path path = account.path() / c.file;
        fs::remove(path);
        if (c.content != nullptr && std::string(c.content) == "FIFO") {
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        } else if (c.content != nullptr) {
            pathtest::writeFile(path.string(), c.content);
        }
        EXPECT_EQ(outcome([] { return kubernetes::getRestAPICredentials().token; }),
                  std::string("BaseException: ") + c.message)
            << c.name;
        fs::remove(path);
        writeAccountFile(c.file, "restored");
    }
}

TEST_F(KubernetesApiTest, ContainerNameFromThePodDocument)
{
    const std::string two =
        R"({"status":{"phase":"Running","containerStatuses":[)"
        R"({"name":"sidecar","containerID":"containerd://aaa111"},)"
        R"({"name":"noid"},{"name":"empty","containerID":""},)"
        R"({"name":"app","containerID":"containerd://bbb222ccc"}]}})";
    const struct {
        const char* name;
        std::string document;
        const char* containerId;
        std::string expected;
    } cases[] = {
        {"an id inside a longer containerID", two, "222", "app"},
        {"the first that matches", two, "containerd", "sidecar"},
        {"no id, two containers", two, "",
         "std: Pod status 'Running', Number containers 4, Container ID ''"},
        {"an id that matches none", two, "zzz",
         "std: Pod status 'Running', Number containers 4, Container ID 'zzz'"},
        {"no id, one container",
         R"({"status":{"phase":"Pending","containerStatuses":[{"name":"only"}]}})", "", "only"},
        {"no phase", R"({"status":{"containerStatuses":[]}})", "",
         "std: rapidjsonutil::Extractor: cannot find \"phase\". Path: /status"},
        {"no status", R"({"kind":"Pod"})", "", "JsonException: Could not retrieve status"},
        {"statuses that are no list", R"({"status":{"containerStatuses":{}}})", "",
         "JsonException: Could not retrieve containerStatuses"},
        {"a root that is no object", "[1]", "", "JsonException: Unexpected Kubernetes JSON content"},
        {"no JSON", "{", "", "JsonException: Could not Parse Kubernetes JSON string"},
    };
    int pod = 0;
    for (const auto& c : cases) {
        const std::string podName = fmt::format("p{}", ++pod);
        servePod(podName, c.document);
        EXPECT_EQ(outcome([&] { return containerName(podName, c.containerId); }), c.expected)
            << c.name;
    }

    standIn.get("/api/v1/namespaces/ns1/pods/denied",
                PlatformStandIn::text(403, "forbidden"));
    EXPECT_EQ(outcome([&] { return containerName("denied", ""); }),
              "HttpException: HTTP Error: 403\nforbidden");
    EXPECT_EQ(outcome([&] { return containerName("", ""); }), "BaseException: No podName given");

    const auto requests = standIn.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().header("Authorization"), std::string("Bearer ") + TOKEN);
}

TEST_F(KubernetesApiTest, LabelsAndAnnotationsOfThePod)
{
    const struct {
        const char* name;
        const char* document;
        const char* expected;
    } cases[] = {
        {"both",
         R"({"metadata":{"labels":{"app":"shop","n":1},"annotations":{"owner":"team-a"}}})",
         R"(labels={"app": "shop", "kept": "x", "n": ""} annotations={"owner": "team-a"})"},
        {"null labels", R"({"metadata":{"labels":null,"annotations":{"a":"b"}}})",
         R"(labels={"kept": "x"} annotations={"a": "b"})"},
        {"no annotations, after the labels", R"({"metadata":{"labels":{"app":"shop"}}})",
         R"(JsonException: Could not parse annotations; labels={"app": "shop", "kept": "x"})"},
        {"null annotations", R"({"metadata":{"labels":{},"annotations":null}})",
         R"(JsonException: Could not parse annotations; labels={"kept": "x"})"},
        {"no labels", R"({"metadata":{"annotations":{}}})",
         R"(JsonException: Could not retrieve labels; labels={"kept": "x"})"},
        {"no metadata", R"({"spec":{}})",
         R"(JsonException: Could not retrieve metadata; labels={"kept": "x"})"},
        {"labels of another type", R"({"metadata":{"labels":[1],"annotations":{}}})",
         R"(std: rapidjsonutil::Extractor: cannot extract object when type is 4. Path: /metadata/labels; labels={"kept": "x"})"},
    };
    int pod = 0;
    for (const auto& c : cases) {
        const std::string podName = fmt::format("p{}", ++pod);
        servePod(podName, c.document);
        kubernetes::KeyValuePairs labels{{"kept", "x"}};
        kubernetes::KeyValuePairs annotations;
        const std::string result = outcome([&] {
            kubernetes::getLabelsAndAnnotations(abort, podName.c_str(), labels, annotations);
            return fmt::format("annotations={}", annotations);
        });
        EXPECT_EQ(result.starts_with("annotations=")
                      ? fmt::format("labels={} {}", labels, result)
                      : fmt::format("{}; labels={}", result, labels),
                  c.expected)
            << c.name;
    }
    kubernetes::KeyValuePairs labels;
    kubernetes::KeyValuePairs annotations;
    EXPECT_THROW(kubernetes::getLabelsAndAnnotations(abort, nullptr, labels, annotations),
                 util::BaseException);
}

TEST(KubernetesMemoryTest, SumOfTheContainersLimitsInMiB)
{
    const auto pod = [](const std::string& containers) {
        return R"({"spec":{"containers":[)" + containers + "]}}";
    };
    const struct {
        const char* name;
        std::string document;
        const char* expected;
    } cases[] = {
        {"two limits",
         pod(R"({"resources":{"limits":{"memory":"256Mi"}}},{"resources":{"limits":{"memory":"128Mi"}}})"),
         "384"},
        {"one without limits",
         pod(R"({"resources":{"limits":{"memory":"1Mi","cpu":"2"}}},{"resources":{}})"), "1"},
        {"rounded down", pod(R"({"resources":{"limits":{"memory":"1500Ki"}}})"), "1"},
        {"only requests", pod(R"({"resources":{"requests":{"memory":"1Gi"}}})"), "0"},
        {"no containers", pod(""), "0"},
        {"a container without resources", pod(R"({"name":"a"})"),
         "JsonException: Could not retrieve resources"},
        {"a memory that is no text", pod(R"({"resources":{"limits":{"memory":5}}})"),
         "std: invalid k8s quantity string"},
        {"no container list", R"({"spec":{}})", "JsonException: Could not retrieve containers"},
        {"no spec", R"({"status":{}})", "JsonException: Could not retrieve spec"},
        {"no JSON", "", "JsonException: Could not Parse Kubernetes JSON string"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome([&] { return kubernetes::getMemoryLimitMiB(c.document); }), c.expected)
            << c.name;
    }
}

TEST(KubernetesQuantityTest, SuffixesDecimalsAndLimits)
{
    const struct {
        const char* quantity;
        const char* expected;
    } cases[] = {
        {"128Mi", "134217728"},
        {"1Gi", "1073741824"},
        {"1G", "1000000000"},
        {"500m", "0"},
        {"1500m", "1"},
        {"1.5Gi", "1610612736"},
        {"2k", "2000"},
        {"2K", "2000"},
        {"2Ki", "2048"},
        {"1E", "1000000000000000000"},
        {"9E", "9000000000000000000"},
        {"1e3", "1000"},
        {"-2Mi", "-2097152"},
        {"5000000u", "5"},
        {"1Ti", "1099511627776"},
        {"10E", "std: k8s quantity string causes integer overflow"},
        {"-10E", "std: k8s uantity string causes integer underflow"},
        {"10p", "std: invalid character in k8s quantity string"},
        {"12x", "std: invalid character in k8s quantity string"},
        {" 1", "std: invalid character in k8s quantity string"},
        {"", "std: invalid k8s quantity string"},
        {"Mi", "std: invalid k8s quantity string"},
        {".", "std: invalid k8s quantity string"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome([&] { return kubernetes::parseQuantity(c.quantity); }), c.expected)
            << "'" << c.quantity << "'";
    }
    EXPECT_THROW(kubernetes::parseQuantity("10E"), std::overflow_error);
    EXPECT_THROW(kubernetes::parseQuantity("-10E"), std::underflow_error);
    EXPECT_THROW(kubernetes::parseQuantity("x"), std::invalid_argument);
}

TEST_F(KubernetesApiTest, PodMemoryLimitFromTheApiServer)
{
    servePod("pod-1", R"({"spec":{"containers":[{"resources":{"limits":{"memory":"300Mi"}}}]}})");
    EXPECT_EQ(kubernetes::getPodMemoryLimitMiB(abort, "pod-1"), 300U);
    EXPECT_EQ(outcome([&] { return kubernetes::getPodMemoryLimitMiB(abort, nullptr); }),
              "BaseException: No podName given");
}

TEST_F(KubernetesApiTest, OpenShiftProbeAndItsDebugLineWithoutTheToken)
{
    const struct {
        const char* name;
        int apps;
        int oapi;
        bool expected;
        std::size_t requests;
    } cases[] = {
        {"the apps API answers", 200, 200, true, 1},
        {"only the old API answers", 404, 200, true, 2},
        {"neither answers", 403, 404, false, 2},
    };
    for (const auto& c : cases) {
        PlatformStandIn server(tlsOptions(certificates, false));
        server.get("/apis/apps.openshift.io/", PlatformStandIn::text(c.apps, "{}"));
        server.get("/oapi/v1", PlatformStandIn::text(c.oapi, "{}"));
        env.set("KUBERNETES_PORT_443_TCP_PORT", std::to_string(server.server().port()).c_str());
        platformtest::KeptDebugLog debugLog;
        EXPECT_EQ(kubernetes::isOpenshift(abort, 2s, &debugLog.log), c.expected) << c.name;
        EXPECT_EQ(server.requests().size(), c.requests) << c.name;
        EXPECT_EQ(server.requests().front().header("Authorization"),
                  std::string("Bearer ") + TOKEN);
        EXPECT_TRUE(debugLog.has(
            fmt::format("isOpenshift(): Header=\"Authorization: Bearer <redacted>\", "
                        "Url=\"https://127.0.0.1:{}\"",
                        server.server().port())))
            << debugLog.all();
        EXPECT_THAT(debugLog.all(), testing::Not(HasSubstr(TOKEN))) << c.name;
        EXPECT_THAT(debugLog.all(), HasSubstr("[cURL]")) << "the transfer is traced too";
    }
}

TEST_F(KubernetesApiTest, EveryRequestNeedsTheServiceAccountCa)
{
    servePod("pod-1", R"({"spec":{"containers":[]}})");
    fs::remove(account.path() / "ca.crt");
    EXPECT_THAT(outcome([&] { return kubernetes::getPodMemoryLimitMiB(abort, "pod-1"); }),
                StartsWith("BaseException: HttpResponse: "))
        << "no CA file trusts nothing";
    writeAccountFile("ca.crt", certificates.foreignCaPem());
    EXPECT_THAT(outcome([&] { return kubernetes::getPodMemoryLimitMiB(abort, "pod-1"); }),
                StartsWith("BaseException: HttpResponse: "));
    EXPECT_THAT(outcome([&] { return kubernetes::isOpenshift(abort, 2s, nullptr); }),
                StartsWith("BaseException: HttpResponse: "));
    EXPECT_TRUE(standIn.requests().empty()) << "the token never left the pod";
}

TEST_F(KubernetesApiTest, PaasDetectionOfAnOpenShiftPod)
{
    standIn.get("/apis/apps.openshift.io/", PlatformStandIn::json("{}"));
    servePod("pod-1", R"({"spec":{"containers":[{"resources":{"limits":{"memory":"300Mi"}}},)"
                      R"({"resources":{"limits":{"memory":"1Gi"}}}]}})");
    const platformtest::FakeInfo info(64L << 30);
    const auto data = virtualization::paas::get_paas_vendor_data(
        abort, 2s, nullptr, info, nullptr, "pod-1",
        PROTOCOLS__GLOBAL__CONTAINER__ORCHESTRATION__TYPE__CONTAINER_ORCHESTRATION_TYPE_KUBERNETES);
    EXPECT_EQ(data.vendor, virtualization::paas::PAAS_VENDOR::OPENSHIFT);
    EXPECT_EQ(data.memoryLimitMiB, 1324U);
    EXPECT_TRUE(data.processVolatile);
    EXPECT_FALSE(data.hostVolatile);
    EXPECT_EQ(info.logged(), "");

    standIn.setSilent(true);
    const auto silent = virtualization::paas::get_paas_vendor_data(
        abort, 300ms, nullptr, info, nullptr, "pod-1",
        PROTOCOLS__GLOBAL__CONTAINER__ORCHESTRATION__TYPE__CONTAINER_ORCHESTRATION_TYPE_KUBERNETES);
    EXPECT_EQ(silent.vendor, virtualization::paas::PAAS_VENDOR::KUBERNETES)
        << "a failed probe keeps what was found";
    EXPECT_EQ(silent.memoryLimitMiB, 0U);
    EXPECT_THAT(info.logged(), HasSubstr("I virtualization::paas::get_paas_vendor_data: "
                                         "PaaS specific: HttpResponse: "));
}

class KubernetesForeignServerTest : public KubernetesApiTest {
protected:
    KubernetesForeignServerTest() : KubernetesApiTest(true) {}
};

TEST_F(KubernetesForeignServerTest, AServerTheClusterCaDidNotSignIsRefused)
{
    servePod("pod-1", R"({"spec":{"containers":[]}})");
    EXPECT_THAT(outcome([&] { return kubernetes::getPodMemoryLimitMiB(abort, "pod-1"); }),
                StartsWith("BaseException: HttpResponse: "));
    kubernetes::KeyValuePairs labels;
    kubernetes::KeyValuePairs annotations;
    EXPECT_THROW(kubernetes::getLabelsAndAnnotations(abort, "pod-1", labels, annotations),
                 util::BaseException);
    EXPECT_THROW(kubernetes::isOpenshift(abort, 2s, nullptr), util::BaseException);
    EXPECT_TRUE(standIn.requests().empty()) << "no request, so no token, reached it";
}

TEST_F(KubernetesApiTest, ASilentServerEndsEachRequestAtItsLimitOrAtTheAbortFlag)
{
    standIn.setSilent(true);
    auto started = std::chrono::steady_clock::now();
    EXPECT_THAT(outcome([&] { return kubernetes::getPodMemoryLimitMiB(abort, "pod-1"); }),
                StartsWith("BaseException: HttpResponse: "));
    // Bounded by the 1000 ms limit, not by the 5 s a request without one would get.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);

    started = std::chrono::steady_clock::now();
    EXPECT_FALSE(outcome([&] { return kubernetes::isOpenshift(abort, 300ms, nullptr); })
                     .starts_with("true"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

    std::thread stopper([this] {
        std::this_thread::sleep_for(200ms);
        abort = true;
    });
    EXPECT_EQ(outcome([&] { return kubernetes::isOpenshift(abort, 60s, nullptr); }),
              "BaseException: HttpResponse: Stopped HTTP transfer");
    stopper.join();
}

TEST_F(KubernetesApiTest, TheContainerModuleNamesItsContainerWithoutLoggingTheToken)
{
    const osmetricstest::ContainerIdScope containerId("0::/kubepods/besteffort/pod9/" +
                                                      std::string(osmetricstest::CONTAINER_HEX_ID));
    servePod("pod-9", std::string(R"({"status":{"phase":"Running","containerStatuses":[)") +
                          R"({"name":"sidecar","containerID":"containerd://aaa111"},)" +
                          R"({"name":"web","containerID":"containerd://)" +
                          osmetricstest::CONTAINER_HEX_ID + R"("}]}})");
    logtest::RecordingLog log(util::Log::LEVEL_FINEST);
    util::RuntimeConfig runtime;
    runtime.setBoolean("debugLogContainerMetricsModuleNative", true,
                       util::RuntimeConfig::PRIORITY_SERVER_RUNTIME_CONFIG, false);
    testsupport::ManualOsClock clock;
    testsupport::ManualSynchronizedClock cluster(0, true);
    agentdouble::PeriodicMessageCenterDouble center;
    auto result = util::makeProcessGroupIdResult();
    result->cgItems.count = 1;
    result->cgiId = 0x99;
    result->nodeItems.count = 1;
    result->nodeItems.items[0].key = PG_ID_CALC_INPUT_KEY_KUBERNETES_FULLPODNAME;
    result->nodeItems.items[0].value = ::strdup("pod-9");
    agentdouble::AgentDouble agent;
    agent.log = &log;
    agent.runtime = &runtime;
    agent.timeProvider = &clock;
    agent.clockProvider = &cluster;
    agent.center = &center;
    agent.processGroupIdResult = result.get();
    agent.capabilities = static_cast<std::uint16_t>(
        agent::capabilityBit(agent::AgentCapability::Metrics_System_Detailed));

    agent::module::ContainerMetricsModule module(
        std::make_shared<osmetricstest::FakeSupplier>(osmetrics::CollectingMode::All),
        virtualization::containerPlatformQueries());
    module.init(&agent);
    EXPECT_EQ(module.getDimension(), "web");
    EXPECT_EQ(center.events().size(), 1U);

    const auto requests = standIn.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests.front().header("Authorization"), std::string("Bearer ") + TOKEN);
    // The request's debug trace was written, and the token is in none of the lines.
    bool traced = false;
    bool headerShown = false;
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.text.find(TOKEN), std::string::npos) << line.text;
        traced = traced || line.text.find("/api/v1/namespaces/ns1/pods/pod-9") != std::string::npos;
        headerShown = headerShown || line.text.find("authorization: <hidden>") != std::string::npos;
    }
    EXPECT_TRUE(traced);
    EXPECT_TRUE(headerShown) << "the header itself is traced, its value hidden";

    // The API server refuses: the container id names the container.
    agent::module::ContainerMetricsModule refused(
        std::make_shared<osmetricstest::FakeSupplier>(osmetrics::CollectingMode::All),
        virtualization::containerPlatformQueries());
    result->nodeItems.items[0].value[4] = '8'; // pod-8, which the stand-in does not know
    refused.init(&agent);
    EXPECT_EQ(refused.getDimension(), osmetricstest::CONTAINER_HEX_ID);
    const auto failures = log.containing("agent::module::getDimension: Cannot detect container "
                                         "name: HttpException: HTTP Error: 404");
    EXPECT_EQ(failures.size(), 1U);
}

} // namespace kubernetestest
