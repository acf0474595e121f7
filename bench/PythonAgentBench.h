#pragma once

// The whole agent for the benchmarks of its public path: the stand-in monitoring server on
// 127.0.0.1 as a sink that keeps nothing of what it received, and the agent's environment with
// every path below a temporary directory. The agent itself is made by the benchmark (through the
// exported functions of the built library, or natively), with its sender thread running.

#include <ClosedPlatformEndpoints.h>
#include <monitoringserver/TestMonitoringServer.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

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
