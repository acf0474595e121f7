// Platform detection at start-up: hypervisor, PaaS and cloud detection run together, each on a
// thread of its own, and the figure is the wall time until all three results are in. Every
// metadata service is a loopback stand-in, once answering and once silent; silent, the time
// stays bounded by the requests' time-outs (1000 ms here) instead of hanging start-up.
// Cloud detection (get_cloud_data) runs its EC2-style, Azure and Google checks side by side and
// takes the first cloud found.
#include <virtualization/AccessToken.h>
#include <virtualization/PlatformEndpoints.h>
#include <virtualization/cloud/CloudDetection.h>
#include <virtualization/hypervisor/HypervisorDetection.h>
#include <virtualization/paas/PaasVendor.h>

#include <osapi/Info.h>
#include <util/Environment.h>
#include <util/async/ThreadFuture.h>

#include <PathTestSupport.h>
#include <monitoringserver/Ec2MetadataService.h>
#include <monitoringserver/PlatformStandIn.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

namespace {

using testserver::platform::PlatformStandIn;
using namespace std::chrono_literals;

constexpr auto TIMEOUT = 1000ms;

/// A host whose metadata services all sit on one stand-in: an EC2 instance that also runs an
/// ECS task (the PaaS detection's last rule), no Azure or Google service.
class StartupPlatform {
public:
    explicit StartupPlatform(bool silent)
    {
        for (const char* name :
             {"WEBSITE_SITE_NAME", "VCAP_APPLICATION", "GAE_INSTANCE", "AWS_LAMBDA_FUNCTION_NAME",
              "K_SERVICE", "AWS_EXECUTION_ENV", "ECS_CONTAINER_METADATA_URI",
              "KUBERNETES_SERVICE_HOST"}) {
            ::unsetenv(name);
        }
        util::detail::resetEnvironmentForTesting();
        testserver::platform::Ec2MetadataService ec2;
        ec2.token = "t0k";
        ec2.items = testserver::platform::completeEc2Instance();
        ec2.items["/latest/meta-data/"] = "instance-id\n";
        testserver::platform::serveEc2Metadata(m_standIn, ec2);
        m_standIn.get("/v2/metadata", PlatformStandIn::json(R"({"Limits":{"Memory":512}})"));
        virtualization::PlatformEndpoints endpoints;
        endpoints.ec2InstanceMetadata = m_standIn.base();
        endpoints.azureInstanceMetadata = m_standIn.base();
        endpoints.gceMetadata = m_standIn.base();
        endpoints.ecsTaskMetadata = m_standIn.base();
        endpoints.kubernetesApi = m_standIn.base();
        endpoints.serviceAccountDirectory = (m_root.path() / "serviceaccount").string();
        endpoints.fileSystemRoot = m_root.path().string() + "/";
        virtualization::PlatformEndpoints::set(endpoints);
        m_standIn.setSilent(silent);
    }
    ~StartupPlatform() { virtualization::PlatformEndpoints::set({}); }
    StartupPlatform(const StartupPlatform&) = delete;
    StartupPlatform& operator=(const StartupPlatform&) = delete;

private:
    pathtest::ScratchDirectory m_root;
    PlatformStandIn m_standIn;
};

void BM_PlatformDetectionAtStartup(benchmark::State& state)
{
    const bool silent = state.range(0) != 0;
    const StartupPlatform platform(silent);
    const osapi::Info info;
    const std::atomic_bool abort{false};
    bool paasFound = true;
    for (auto _ : state) {
        // As the agent starts them: each detection on a thread future of its own.
        auto cloud = util::async::startThreadFuture([&] {
            virtualization::AccessToken token;
            return virtualization::cloud::get_cloud_data(abort, nullptr, nullptr, &token, TIMEOUT);
        });
        auto hypervisor = util::async::startThreadFuture(
            [] { return virtualization::hypervisor::get_hypervisor_data(nullptr); });
        auto paas = util::async::startThreadFuture([&] {
            return virtualization::paas::get_paas_vendor_data(
                abort, TIMEOUT, nullptr, info, nullptr, nullptr,
                PROTOCOLS__GLOBAL__CONTAINER__ORCHESTRATION__TYPE__CONTAINER_ORCHESTRATION_TYPE_NONE);
        });
        benchmark::DoNotOptimize(cloud->get());
        benchmark::DoNotOptimize(hypervisor->get());
        paasFound = paas->get().vendor == virtualization::paas::PAAS_VENDOR::AWS_ECS_EC2;
    }
    if (paasFound == silent) {
        state.SkipWithError(silent ? "a silent host gave a PaaS vendor"
                                   : "the ECS task on EC2 was not found");
    }
}
BENCHMARK(BM_PlatformDetectionAtStartup)
    ->ArgName("silent")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
