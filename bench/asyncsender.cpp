// The asynchronous sender against the loopback test monitoring server: what a producer pays
// for sendAsyncGeneric while the worker's POST hangs on a silent server (producers never wait
// for the network); N small messages becoming one POST (counter "posts" per batch stays 1);
// envelope after envelope of sub-path-sized messages; and packing a full envelope from the
// queue.

#include <monitoringserver/TestMonitoringServer.h>

#include <agent/communication/DispatcherStatistics.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/communication/dispatcher/AsyncSender.h>
#include <agent/communication/dispatcher/ConnectionList.h>
#include <agent/communication/dispatcher/MessageIdCounter.h>
#include <communication/detail/HttpTransport.h>
#include <util/AprInitializer.h>
#include <util/ManualClockProvider.h>

#include <protocols/dispatching/TenantEnvelope.pb-c.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

namespace {

using agent::communication::MessageAllocator;
using agent::communication::SendContext;
using agent::communication::SerializedUniqueMessage;
using agent::communication::dispatcher::AsyncSender;

constexpr std::int32_t SUB_PATH = 36;

struct SenderRig {
    explicit SenderRig(bool silent)
        : server(testserver::TestMonitoringServer::Options{.silent = silent})
    {
        AsyncSender::Settings settings;
        settings.clusterClock = &clusterClock;
        settings.agentId = agent::communication::AgentId64::fromValue(42);
        settings.capacity = 1ull << 30;
        settings.payloadLimit.cell()->set(524288);
        settings.signalThresholdPercent.cell()->set(100);
        settings.waitIntervalUs = 60'000'000;
        // A named object, not a temporary in the call: g++ 12 at -O3 warns that the
        // temporary's strings may be destroyed uninitialised on the call's unwinding path.
        const agent::communication::dispatcher::AgentInformation information;
        sender = std::make_unique<AsyncSender>(connections, allocator, information, statistics,
                                               ids, std::move(settings));
        communication::TransportSettings transportSettings;
        transportSettings.url = server.url(testserver::COMMUNICATION_PATH);
        auto transport = std::make_unique<communication::detail::HttpTransport>(
            communication::detail::CurlShare::create(), transportSettings, nullptr);
        transport->setTimeouts(2'000'000, 2'000'000);
        sender->start(std::move(transport), nullptr);
        // Let the worker reach its idle wait, so that a batch is not cut by its first pass.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    SerializedUniqueMessage message(std::size_t size)
    {
        void* data = allocator.alloc(size);
        std::memset(data, 'm', size);
        return SerializedUniqueMessage(&allocator, data, size, SUB_PATH);
    }

    util::AprInitializer apr;
    testserver::TestMonitoringServer server;
    util::ManualClockProvider clusterClock{1'765'000'000'000'000'000, true};
    MessageAllocator allocator{1ull << 31};
    agent::communication::dispatcher::ConnectionList connections;
    agent::communication::DispatcherStatistics statistics;
    agent::communication::dispatcher::MessageIdCounter ids;
    std::unique_ptr<AsyncSender> sender;
};

void BM_SendAsyncWhilePostHangs(benchmark::State& state)
{
    SenderRig rig(true);
    // Put the worker into a POST that the silent server never answers.
    rig.sender->sendAsyncGeneric(rig.message(64), SendContext{}, 0);
    rig.sender->wake();
    rig.server.waitForRequests(1, std::chrono::seconds(2));
    const SendContext context;
    for (auto _ : state) {
        rig.sender->sendAsyncGeneric(rig.message(64), context, 0);
    }
    // The drain at stop then posts the queue at once instead of waiting on each POST.
    rig.server.setSilent(false);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_SendAsyncWhilePostHangs)->Iterations(100000);

void BM_SmallMessagesOnePost(benchmark::State& state)
{
    SenderRig rig(false);
    const SendContext context;
    const auto n = static_cast<int>(state.range(0));
    const std::size_t before = rig.server.requestCount();
    for (auto _ : state) {
        for (int i = 0; i < n; ++i) {
            rig.sender->sendAsyncGeneric(rig.message(100), context, 0);
        }
        rig.sender->flush();
    }
    state.counters["posts"] =
        benchmark::Counter(static_cast<double>(rig.server.requestCount() - before),
                           benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_SmallMessagesOnePost)->Arg(100)->Arg(1000);

// Steady traffic of sub-path-sized messages: each iteration one envelope of about 400 KiB
// (130 messages of 3 KiB) posted, as a sending cycle of a busy worker or companion hands over.
// The packing buffer and the message blocks are what the sender thread spends beside the POST.
void BM_SteadyEnvelopesOfSubPathSize(benchmark::State& state)
{
    SenderRig rig(false);
    const SendContext context;
    constexpr int kMessages = 130;
    for (auto _ : state) {
        for (int i = 0; i < kMessages; ++i) {
            rig.sender->sendAsyncGeneric(rig.message(3072), context, 0);
        }
        rig.sender->flush();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kMessages);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kMessages * 3072);
}
BENCHMARK(BM_SteadyEnvelopesOfSubPathSize)->UseRealTime();

void BM_PackFullEnvelope(benchmark::State& state)
{
    using namespace agent::communication::dispatcher::detail;
    MessageAllocator allocator(64 << 20);
    PackingSettings settings;
    settings.payloadLimit.cell()->set(524288);
    util::ManualClockProvider clusterClock(1'765'000'000'000'000'000, true);
    settings.clusterClock = &clusterClock;
    Protocols__Dispatching__TenantEnvelope envelope;
    protocols__dispatching__tenant_envelope__init(&envelope);
    MessageQueue queue;
    const auto size = static_cast<std::size_t>(state.range(0));
    // One message short of the limit, so that every message of a batch fits.
    const std::size_t count = 524288 / size - 1;
    for (auto _ : state) {
        state.PauseTiming();
        for (std::size_t i = 0; i < count; ++i) {
            auto entry = std::make_unique<QueuedMessage>();
            void* data = allocator.alloc(size);
            std::memset(data, 'p', size);
            entry->message =
                std::make_unique<SerializedUniqueMessage>(&allocator, data, size, SUB_PATH);
            queue.push(std::move(entry), false);
        }
        state.ResumeTiming();
        benchmark::DoNotOptimize(pack(settings, envelope, queue));
        clearMessages(envelope);
    }
    queue.clear();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * count * size));
}
BENCHMARK(BM_PackFullEnvelope)->Arg(100)->Arg(4096);

} // namespace
