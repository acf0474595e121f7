#pragma once

// The agent's own threads (its sender, the in-process stand-in server) as a benchmark of the
// request thread sees them: kept off the benchmark thread's core, and their CPU time counted
// apart, so that a figure of the request thread is its own and the work it hands to the
// agent's threads is reported beside it instead of inside it.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>

#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

namespace benchsupport {

namespace agentthreads {

/// The ids of the process's threads other than the caller's.
template <typename Visit>
void forEachOtherThread(Visit&& visit)
{
    const pid_t self = ::gettid();
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        const std::string name = entry.path().filename().string();
        char* end = nullptr;
        const long tid = std::strtol(name.c_str(), &end, 10);
        if (end == name.c_str() || *end != '\0' || tid == self) {
            continue;
        }
        visit(static_cast<pid_t>(tid));
    }
}

/// A thread's name and its time on a CPU so far (ns); false when it has ended.
inline bool readThread(pid_t tid, std::string& name, std::uint64_t& cpuNs)
{
    const std::string dir = "/proc/self/task/" + std::to_string(tid);
    std::ifstream comm(dir + "/comm");
    std::ifstream schedstat(dir + "/schedstat");
    if (!std::getline(comm, name) || !(schedstat >> cpuNs)) {
        return false;
    }
    return true;
}

} // namespace agentthreads

/// While it lives, the calling thread runs on the first CPU it may use and every other thread
/// of the process on the rest (when there is a rest): the agent's threads then no longer take
/// the benchmark thread's core, nor its caches. Threads started later inherit their creator's.
class AgentThreadsElsewhere {
public:
    AgentThreadsElsewhere()
    {
        if (::sched_getaffinity(0, sizeof(m_allowed), &m_allowed) != 0 ||
            CPU_COUNT(&m_allowed) < 2) {
            return;
        }
        int first = 0;
        while (!CPU_ISSET(first, &m_allowed)) {
            ++first;
        }
        cpu_set_t mine;
        CPU_ZERO(&mine);
        CPU_SET(first, &mine);
        cpu_set_t rest = m_allowed;
        CPU_CLR(first, &rest);
        agentthreads::forEachOtherThread(
            [&rest](pid_t tid) { (void)::sched_setaffinity(tid, sizeof(rest), &rest); });
        m_placed = ::sched_setaffinity(0, sizeof(mine), &mine) == 0;
    }
    ~AgentThreadsElsewhere()
    {
        if (!m_placed) {
            return;
        }
        agentthreads::forEachOtherThread(
            [this](pid_t tid) { (void)::sched_setaffinity(tid, sizeof(m_allowed), &m_allowed); });
        (void)::sched_setaffinity(0, sizeof(m_allowed), &m_allowed);
    }
    AgentThreadsElsewhere(const AgentThreadsElsewhere&) = delete;
    AgentThreadsElsewhere& operator=(const AgentThreadsElsewhere&) = delete;

    /// 1 when the threads were placed apart (the machine gave the process two CPUs or more).
    void addCounter(benchmark::State& state) const { state.counters["apart"] = m_placed ? 1 : 0; }

private:
    cpu_set_t m_allowed{};
    bool m_placed = false;
};

/// The CPU time the process's other threads spent while it lived, per thread name, reported
/// per iteration: what the iterations cost the agent's threads besides the benchmark thread's
/// own figure. The work lags the iterations (the sender sends after its delay), so the figures
/// settle over runs of many iterations.
class AgentThreadsCpu {
public:
    AgentThreadsCpu() { m_start = snapshot(); }

    /// Counters "cpuNs:<thread name>" (ns per iteration) for each name with any time, and
    /// "cpuNs:agentThreads" for them all.
    void addCounters(benchmark::State& state) const
    {
        const std::map<std::string, std::uint64_t> end = snapshot();
        const double iterations = static_cast<double>(state.iterations());
        std::uint64_t total = 0;
        for (const auto& [name, ns] : end) {
            const auto before = m_start.find(name);
            const std::uint64_t spent =
                ns - (before == m_start.end() || before->second > ns ? 0 : before->second);
            if (spent == 0 || iterations == 0) {
                continue;
            }
            total += spent;
            state.counters["cpuNs:" + name] = static_cast<double>(spent) / iterations;
        }
        state.counters["cpuNs:agentThreads"] =
            iterations == 0 ? 0 : static_cast<double>(total) / iterations;
    }

private:
    static std::map<std::string, std::uint64_t> snapshot()
    {
        std::map<std::string, std::uint64_t> byName;
        agentthreads::forEachOtherThread([&byName](pid_t tid) {
            std::string name;
            std::uint64_t ns = 0;
            if (agentthreads::readThread(tid, name, ns)) {
                byName[name] += ns;
            }
        });
        return byName;
    }

    std::map<std::string, std::uint64_t> m_start;
};

} // namespace benchsupport
