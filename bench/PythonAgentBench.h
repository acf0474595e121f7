#pragma once

// The whole agent for the benchmarks of its public path: the stand-in monitoring server on
// 127.0.0.1 as a sink that keeps nothing of what it received, and the agent's environment with
// every path below a temporary directory. The agent itself is made by the benchmark (through the
// exported functions of the built library, or natively), with its sender thread running.

#include <ClosedPlatformEndpoints.h>
#include <agent/SubPathSender.h>
#include <correlation/Correlation.h>
#include <correlation/Handles.h>
#include <correlation/SubPathPool.h>
#include <correlation/node/NodePool.h>
#include <monitoringserver/TestMonitoringServer.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <stdlib.h>

namespace benchsupport {

class DiscardingServer {
public:
    DiscardingServer()
    {
        // Answers as a cluster does, so that the agent's core opens paths.
        m_server.route(testserver::COMMUNICATION_PATH, [](const testserver::RecordedRequest& r) {
            return r.method == "POST"
                       ? testserver::Reply::answersWith(r, &testserver::clusterAnswer)
                       : testserver::Reply{};
        });
    }
    DiscardingServer(const DiscardingServer&) = delete;
    DiscardingServer& operator=(const DiscardingServer&) = delete;

    std::string url(const std::string& path) const { return m_server.url(path); }

private:
    // Records nothing: the agent's uploads cost the sink no copies and no memory.
    testserver::TestMonitoringServer m_server{
        testserver::TestMonitoringServer::Options{.discard = true}};
};

/// Sets the agent's environment: a process of its own (not forkable) talking to the server,
/// its log, storage and configuration directories in a fresh temporary directory (removed by
/// the destructor).
class AgentEnvironment {
public:
    explicit AgentEnvironment(const DiscardingServer& server)
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "zq_agentbench_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        m_root = pattern;
        const auto directory = [this](const char* name) {
            const std::filesystem::path path = m_root / name;
            std::filesystem::create_directories(path);
            return path.string();
        };
        ::setenv("ZQ_TENANT", "bench", 1);
        ::setenv("ZQ_TENANTTOKEN", "benchtoken", 1);
        ::setenv("ZQ_CONNECTION_POINT", server.url("/communication").c_str(), 1);
        ::setenv("ZQ_PYTHON_FORKABLE", "false", 1);
        ::setenv("ZQ_LOGDIR", directory("logs").c_str(), 1);
        ::setenv("ZQ_STORAGE", directory("storage").c_str(), 1);
        ::setenv("ZQ_DATASTORAGE", directory("data").c_str(), 1);
        ::setenv("ZQ_VAR_CONFIG_DIR", directory("varconfig").c_str(), 1);
        // The console stays quiet; the log file keeps the agent's lines.
        ::setenv("ZQ_LOGLEVELCON", "NONE", 1);
        // The agent detects its cloud: every metadata service on a closed loopback port.
        ::setenv("ZQ_INTERNAL_PLATFORM_ENDPOINTS", testsupport::CLOSED_PLATFORM_ENDPOINTS, 1);
    }
    ~AgentEnvironment()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_root, ec);
    }
    AgentEnvironment(const AgentEnvironment&) = delete;
    AgentEnvironment& operator=(const AgentEnvironment&) = delete;

private:
    std::filesystem::path m_root;
};

/// The interpreter tag of the benchmarks' agents.
inline constexpr const char* kBenchAbiTag = "cpython-311-x86_64-linux-gnu";

inline void ignoreRuntimeConfiguration(const char*) {}

/// Waits (at most 30 s) until `tryPath` opens a path: the core opens none before the server
/// told the cluster's id and time. False when it never did.
inline bool waitUntilTracing(const std::function<bool()>& tryPath)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (tryPath()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

/// Nodes go back to their pool only when the sender has sent them, after their send delay: a
/// benchmark of method nodes makes them far faster than that, and once the pool nears its
/// limit new paths come back ignored, whose pairs measure only their early return. A real
/// application does work between its calls, so the sender keeps up: the benchmark waits (at
/// most 5 s, with its timing paused) while a quarter of the node pool's limit is in use, well
/// below the share at which paths are refused (a lower mark would make every path wait for
/// the send delay). False when the sender did not catch up in time.
inline bool waitForSender(correlation::Correlation& core)
{
    const correlation::NodePool& pool = core.nodePool();
    const std::int64_t mark = std::max<std::int64_t>(1024, pool.getLimit() / 4);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (pool.getInUse() > mark) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

/// Whether a path handle is an ignored path's (or a skipped start's context).
inline bool isIgnoredHandle(correlation::HTrelline path) noexcept
{
    return (path & 0x80000000U) != 0;
}

/// Starts the paths of a benchmark of method nodes: after waitForSender, and a path that still
/// starts ignored is ended and started anew. Call it with the benchmark's timing paused.
class RealPathStarter {
public:
    RealPathStarter(correlation::Correlation& core, std::function<correlation::HTrelline()> start,
                    std::function<bool(correlation::HTrelline)> isIgnored,
                    std::function<void(correlation::HTrelline)> end)
        : m_core(core), m_start(std::move(start)), m_isIgnored(std::move(isIgnored)),
          m_end(std::move(end))
    {
    }

    correlation::HTrelline next()
    {
        ++m_paths;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        if (!waitForSender(m_core)) {
            ++m_senderLate;
        }
        for (;;) {
            const correlation::HTrelline started = m_start();
            const bool ignored = m_isIgnored(started);
            if (!ignored || std::chrono::steady_clock::now() >= deadline) {
                m_ignoredPaths += ignored ? 1 : 0;
                return started;
            }
            m_end(started);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    /// The share of paths that still came back ignored (their pairs make no nodes: it must
    /// read 0), and the waits for a sender that ran out (the pool may then have made nodes in
    /// the pairs).
    void addCounters(benchmark::State& state) const
    {
        state.counters["ignoredPaths"] = benchmark::Counter(
            m_paths > 0 ? static_cast<double>(m_ignoredPaths) / static_cast<double>(m_paths) : 0);
        state.counters["senderLate"] = static_cast<double>(m_senderLate);
    }

private:
    correlation::Correlation& m_core;
    std::function<correlation::HTrelline()> m_start;
    std::function<bool(correlation::HTrelline)> m_isIgnored;
    std::function<void(correlation::HTrelline)> m_end;
    std::int64_t m_paths = 0;
    std::int64_t m_ignoredPaths = 0;
    std::int64_t m_senderLate = 0;
};

/// Keeps a path start and end benchmark off the pools' limits. Ended paths go back to the pool
/// only once the sender has sent them, after their send delay (several cycles of 100 ms), while
/// the benchmark starts millions a second: left alone the pool runs dry within milliseconds and
/// nearly every start comes back ignored, measuring only its early return. Every BATCH starts
/// (well below a quarter of the default path limit) the benchmark has the sender flush, which
/// sends without the delay and returns the paths, with its timing paused; nothing is read in
/// the timed part.
class PathStartPacer {
public:
    static constexpr std::int64_t BATCH = 1024;

    PathStartPacer(correlation::Correlation& core, agent::SubPathSender* sender)
        : m_core(core), m_sender(sender)
    {
    }

    /// Call once per iteration, after the path ended.
    void pace(benchmark::State& state)
    {
        if (++m_started % BATCH != 0) {
            return;
        }
        state.PauseTiming();
        if (m_sender == nullptr || !m_sender->flush(std::int64_t{5'000'000'000}) || nearLimit()) {
            ++m_senderLate;
        }
        state.ResumeTiming();
    }

    /// Flushes that did not bring the pools back below their mark in time (the starts after
    /// them may have been ignored).
    void addCounters(benchmark::State& state) const
    {
        state.counters["senderLate"] = static_cast<double>(m_senderLate);
    }

private:
    bool nearLimit() const
    {
        const correlation::NodePool& nodes = m_core.nodePool();
        const std::int64_t nodeMark = std::max<std::int64_t>(1024, nodes.getLimit() / 4);
        const std::int64_t pathMark = std::max<std::int64_t>(1, m_core.pathPool().getLimit() / 4);
        return nodes.getInUse() > nodeMark || m_core.pathPool().getInUse() > pathMark;
    }

    correlation::Correlation& m_core;
    agent::SubPathSender* m_sender;
    std::int64_t m_started = 0;
    std::int64_t m_senderLate = 0;
};

/// Counts the refused and the ignored starts of a path start and end benchmark (with a
/// PathStartPacer the ignored share must read ~0: the figure is then that of recorded paths).
class PathStartEndCounts {
public:
    void count(correlation::HTrelline path) noexcept
    {
        m_refused += path == 0 ? 1 : 0;
        m_ignored += isIgnoredHandle(path) ? 1 : 0;
    }

    /// Per path: refused starts and ignored ones.
    void addCounters(benchmark::State& state) const
    {
        const auto perPath = [&state](std::int64_t value) {
            return benchmark::Counter(static_cast<double>(value) /
                                      static_cast<double>(state.iterations()));
        };
        state.counters["refused"] = perPath(m_refused);
        state.counters["ignoredPaths"] = perPath(m_ignored);
    }

private:
    std::int64_t m_refused = 0;
    std::int64_t m_ignored = 0;
};

/// Runs the benchmarks, then `stop` (the agent's shutdown) while the process is still whole:
/// a shutdown from a static destructor would log through per-thread state that exit has
/// already destroyed.
inline int runBenchmarks(int argc, char** argv, const std::function<void()>& stop)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    stop();
    benchmark::Shutdown();
    return 0;
}

} // namespace benchsupport
