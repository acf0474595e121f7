// The HTTP transport against the loopback test monitoring server: one POST of a full 512 KiB
// envelope body plain, snappy- and zstd-compressed; back-to-back small POSTs on the one kept
// connection (the counter "connections" must stay 1); and, beside the plain POST, what a copy
// of its body would cost, which the transport avoids by handing libcurl the caller's bytes.

#include <monitoringserver/TestMonitoringServer.h>

#include <communication/detail/HttpTransport.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using communication::detail::CurlShare;
using communication::detail::HttpTransport;

// Text-like content that compresses about as well as a real envelope.
std::string envelopeLikeBody(std::size_t size)
{
    std::string body;
    body.reserve(size);
    unsigned state = 12345;
    while (body.size() < size) {
        state = state * 1103515245u + 12345u;
        body += "com.example.service.Handler.method";
        body += std::to_string(state % 1000);
        body += ";";
    }
    body.resize(size);
    return body;
}

std::unique_ptr<HttpTransport> benchTransport(const testserver::TestMonitoringServer& server,
                                              int up)
{
    communication::TransportSettings settings;
    settings.url = server.url(testserver::COMMUNICATION_PATH);
    settings.compression = {up, 2048, ""};
    auto transport = std::make_unique<HttpTransport>(CurlShare::create(), settings, nullptr);
    transport->setUserAgent("zembo/bench");
    return transport;
}

void BM_PostEnvelope(benchmark::State& state)
{
    testserver::TestMonitoringServer server;
    server.route(testserver::COMMUNICATION_PATH,
                 [](const testserver::RecordedRequest&) { return testserver::Reply::text("ok"); });
    auto transport = benchTransport(server, static_cast<int>(state.range(0)));
    const std::string body = envelopeLikeBody(512 * 1024);
    for (auto _ : state) {
        benchmark::DoNotOptimize(transport->send(body.data(), body.size()));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    state.SetLabel(communication::compressionKindName(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_PostEnvelope)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_SmallPostsOnOneConnection(benchmark::State& state)
{
    testserver::TestMonitoringServer server;
    server.route(testserver::COMMUNICATION_PATH,
                 [](const testserver::RecordedRequest&) { return testserver::Reply::text("ok"); });
    auto transport = benchTransport(server, 0);
    const std::string body = envelopeLikeBody(200);
    for (auto _ : state) {
        benchmark::DoNotOptimize(transport->send(body.data(), body.size()));
    }
    state.counters["connections"] = server.connectionCount();
}
BENCHMARK(BM_SmallPostsOnOneConnection)->Unit(benchmark::kMicrosecond);

// What handing the body over by copy would add to every plain POST.
void BM_CopyOfEnvelopeBody(benchmark::State& state)
{
    const std::string body = envelopeLikeBody(512 * 1024);
    std::vector<char> copy(body.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), body.data(), body.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_CopyOfEnvelopeBody)->Unit(benchmark::kMicrosecond);

} // namespace
