// The local channel to the OS agent: small messages to a peer that reads, and a send to a peer
// that has stopped reading (which must stay within the send's bounds).

#include <OsAgentStandIn.h>

#include <mqcomm/ClientMessageQueueTransport.h>

#include <util/AprInitializer.h>
#include <util/Log.h>

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// The stand-in agent in a directory of its own.
class ReadingPeer {
public:
    explicit ReadingPeer(bool stalled) : m_dir(makeDirectory()), m_agent(m_dir + "/agent.sock")
    {
        m_agent.setStalled(stalled);
    }
    ~ReadingPeer()
    {
        m_agent.stop();
        std::filesystem::remove_all(m_dir);
    }
    std::string path() const { return m_dir + "/agent.sock"; }

private:
    static std::string makeDirectory()
    {
        std::string pattern = "/tmp/mqbXXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        return pattern;
    }

    std::string m_dir;
    mqtest::OsAgentStandIn m_agent;
};

const bool kDebugOff = false;

void BM_SendSmallMessagesToReadingPeer(benchmark::State& state)
{
    util::AprInitializer apr;
    util::Log log(util::Log::LEVEL_NONE);
    ReadingPeer peer(false);
    mqcomm::ClientMessageQueueTransport transport(&log, peer.path(), 2, &kDebugOff, 5000, nullptr);
    const std::string message(static_cast<std::size_t>(state.range(0)), 'm');
    for (auto _ : state) {
        transport.send(message.data(), message.size());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SendSmallMessagesToReadingPeer)->Arg(64)->Arg(1024);

// Not a speed figure: each send to a stalled peer must come back within its bounds (90 polls
// of 5 ms to confirm the write in flight plus 500 ms in the send loop: about a second, which a
// machine at a load of 200 stretched past 3 s; a send that waited for the socket or for a
// disconnect, 20 s, would pass the 10 s allowed); the longest one is reported.
void BM_SendToStalledPeerStaysBounded(benchmark::State& state)
{
    util::AprInitializer apr;
    util::Log log(util::Log::LEVEL_NONE);
    ReadingPeer peer(true);
    mqcomm::ClientMessageQueueTransport transport(&log, peer.path(), 2, &kDebugOff, 5000, nullptr);
    const std::string message(60000, 's');
    double longestMs = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        transport.send(message.data(), message.size());
        longestMs = std::max(longestMs, std::chrono::duration<double, std::milli>(
                                            std::chrono::steady_clock::now() - start)
                                            .count());
    }
    state.counters["longest_ms"] = longestMs;
    if (longestMs > 10000) {
        state.SkipWithError(("a send to a stalled peer took " + std::to_string(longestMs) +
                             " ms, longer than its bounds")
                                .c_str());
    }
}
BENCHMARK(BM_SendToStalledPeerStaysBounded)->Iterations(8)->Unit(benchmark::kMillisecond);

} // namespace
