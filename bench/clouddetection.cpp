// Cloud detection at start-up against one loopback stand-in of the three metadata services:
// the wall time of the single detection thread to its result, and of the blocking
// get_cloud_data, with every service answering (an EC2 instance, Azure and Google all at once)
// and with every service silent (connections accepted, never answered), at the default
// time-outs and at short ones. A silent service costs the configured time-outs: the single
// thread its total time-out once, get_cloud_data its slowest check, not the sum of the three.

#include <monitoringserver/CloudMetadataStandIns.h>
#include <monitoringserver/Ec2MetadataService.h>
#include <monitoringserver/PlatformStandIn.h>

#include <PathTestSupport.h>

#include <virtualization/AccessToken.h>
#include <virtualization/PlatformEndpoints.h>
#include <virtualization/cloud/CloudDetection.h>

#include <util/AprInitializer.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>

namespace {

using namespace std::chrono_literals;
using testserver::platform::PlatformStandIn;
using virtualization::cloud::CLOUD_TYPE;

// The agent's options httpConnectTimeoutMs and httpTimeoutMs; the operating-system module's
// one second for the blocking flavour.
constexpr auto DEFAULT_CONNECT = 3000ms;
constexpr auto DEFAULT_TOTAL = 30000ms;
constexpr auto DEFAULT_BLOCKING = 1000ms;
constexpr auto SHORT_CONNECT = 200ms;
constexpr auto SHORT_TOTAL = 300ms;
constexpr auto SHORT_BLOCKING = 300ms;

void serveAllClouds(PlatformStandIn& standIn)
{
    testserver::platform::Ec2MetadataService ec2;
    ec2.token = "bench-token";
    ec2.tokenRequired = true;
    ec2.items = testserver::platform::completeEc2Instance();
    ec2.items["/latest/dynamic/instance-identity/document"] = R"({"accountId":"123456789012"})";
    testserver::platform::serveEc2Metadata(standIn, ec2);
    testserver::platform::serveAzure(
        standIn, PlatformStandIn::json(R"({"vmId":"0f1e2d3c","storageProfile":{"osDisk":{}}})"),
        PlatformStandIn::json(R"({"interface":[]})"));
    using testserver::platform::gceText;
    testserver::platform::serveGce(standIn,
                                   {{"instance/id", gceText("42")},
                                    {"instance/zone", gceText("projects/1/zones/europe-west1-b")},
                                    {"project/project-id", gceText("shop")},
                                    {"instance/name", gceText("vm-1")},
                                    {"instance/attributes/", gceText("cluster-name")},
                                    {"instance/attributes/cluster-name", gceText("prod")},
                                    {"instance/tags", PlatformStandIn::json(R"(["web"])")},
                                    {"instance/disks/", gceText("0/")},
                                    {"instance/disks/0/device-name", gceText("disk-0")}});
}

/// The stand-in and the endpoint settings pointed at it, with the host files from an empty
/// scratch tree.
struct Services {
    explicit Services(bool answering)
    {
        if (answering) {
            serveAllClouds(standIn);
        } else {
            standIn.setSilent(true);
        }
        virtualization::PlatformEndpoints endpoints;
        endpoints.fileSystemRoot = (scratch.path() / "").string();
        endpoints.ec2InstanceMetadata = standIn.base();
        endpoints.azureInstanceMetadata = standIn.base();
        endpoints.gceMetadata = standIn.base();
        virtualization::PlatformEndpoints::set(endpoints);
    }
    ~Services() { virtualization::PlatformEndpoints::set(virtualization::PlatformEndpoints{}); }

    util::AprInitializer apr;
    pathtest::ScratchDirectory scratch;
    PlatformStandIn standIn;
};

const char* labelOf(const benchmark::State& state)
{
    const bool answering = state.range(0) != 0;
    const bool shortTimeOuts = state.range(1) != 0;
    if (answering) {
        return shortTimeOuts ? "answering, short time-outs" : "answering, default time-outs";
    }
    return shortTimeOuts ? "silent, short time-outs" : "silent, default time-outs";
}

void BM_SingleThreadToResult(benchmark::State& state)
{
    const bool answering = state.range(0) != 0;
    const bool shortTimeOuts = state.range(1) != 0;
    Services services(answering);
    const std::string host = services.standIn.hostAndPort();
    for (auto _ : state) {
        virtualization::cloud::CloudDetectionSingleThread detection(
            nullptr, shortTimeOuts ? SHORT_CONNECT : DEFAULT_CONNECT,
            shortTimeOuts ? SHORT_TOTAL : DEFAULT_TOTAL, false, host);
        const auto result = detection.getResult();
        if ((result.type != CLOUD_TYPE::UNKNOWN) != answering) {
            state.SkipWithError("unexpected detection result");
        }
        benchmark::DoNotOptimize(result);
    }
    state.SetLabel(labelOf(state));
}

void BM_BlockingGetCloudData(benchmark::State& state)
{
    const bool answering = state.range(0) != 0;
    const bool shortTimeOuts = state.range(1) != 0;
    Services services(answering);
    std::atomic_bool abort{false};
    virtualization::AccessToken token;
    for (auto _ : state) {
        const auto result = virtualization::cloud::get_cloud_data(
            abort, nullptr, nullptr, &token, shortTimeOuts ? SHORT_BLOCKING : DEFAULT_BLOCKING);
        if ((result.type != CLOUD_TYPE::UNKNOWN) != answering) {
            state.SkipWithError("unexpected detection result");
        }
        benchmark::DoNotOptimize(result);
    }
    state.SetLabel(labelOf(state));
}

// Answering runs repeat; a silent run lasts its time-outs, so once is enough.
BENCHMARK(BM_SingleThreadToResult)
    ->Args({1, 0})
    ->Args({1, 1})
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SingleThreadToResult)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockingGetCloudData)
    ->Args({1, 0})
    ->Args({1, 1})
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockingGetCloudData)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
