// A pre-forking server's workers over the real multi-process handler: what a fork costs from
// fork() to the worker's first traced path (the fork handlers in parent and child, the lazy
// worker initialisation), against the same fork of a process without agent (p50 and p99, and
// the minor page faults the child took up to that point); the
// memory a worker adds once it traced its first request (Rss and Pss from smaps_rollup, one and
// eight workers); and what one command costs through the handler's content sender from a worker
// to the companion's content handler.
//
// The uninstrumented cases are registered first: once the agent exists, its fork handlers run
// at every fork of this process. The agent is made on first use, as a master whose handler
// forks the watchdog and the companion; they talk to a loopback test monitoring server whose
// answers carry the cluster's id, and the cases start once a probe worker traced.

#include "../native/shared/libpathagent/e2e/test/MultiProcessHarness.h"

#include <agent/AgentContentHandlers.h>
#include <agent/ContentDomain.h>
#include <basics/container/FunctionRegistry.h>
#include <basics/serializer/Serializer.h>
#include <virtualization/PlatformEndpoints.h>

#include <ClosedPlatformEndpoints.h>

#include <ForkedChildren.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using mpharness::Clock;

/// Reads exactly `size` bytes within the time; false on time-out, end or error (a child that
/// hangs fails its case instead of the whole run).
bool readWithin(int fd, void* data, std::size_t size, std::chrono::milliseconds timeout)
{
    auto* bytes = static_cast<char*>(data);
    const auto end = Clock::now() + timeout;
    std::size_t done = 0;
    while (done < size) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) {
            return false;
        }
        const ssize_t got = ::read(fd, bytes + done, size - done);
        if (got <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

/// Ends a child that did not answer, and reaps it.
void endChild(pid_t pid, bool answered)
{
    if (pid <= 0) {
        return;
    }
    if (!answered) {
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    (void)testsupport::reaped(pid, status, std::chrono::seconds(30));
}

/// The instrumented master of this process, made on first use; null when the agent could not
/// make a companion (then the instrumented cases skip).
struct InstrumentedMaster {
    InstrumentedMaster()
    {
        // The companion detects its cloud: every metadata service on a closed loopback port.
        virtualization::PlatformEndpoints::set(
            virtualization::PlatformEndpoints::parse(testsupport::CLOSED_PLATFORM_ENDPOINTS));
        // The server's answers carry the cluster's id: without it no worker opens a path.
        server.route(testserver::COMMUNICATION_PATH, [](const testserver::RecordedRequest& r) {
            return testserver::Reply::answersWith(r, testserver::clusterAnswer);
        });
        mpharness::AgentOptions options;
        // The watchdog notices this process's end within a second and ends the group.
        options.properties["optionCompanionRecreationTimeoutNative"] = "1000";
        log = std::make_shared<logtest::KeepingAgentLog>();
        agent = agenttestsupport::makeAgentOver<agent::PathAgent>(
            log,
            mpharness::harnessConfiguration(log, server.url(testserver::COMMUNICATION_PATH),
                                            scratch.path(), options),
            mpharness::harnessSettings(options));
        // The companion is forked from the watchdog inside initialize and inherits this
        // handler: it counts the benchmark's content items and, at each full batch, writes
        // the nanoseconds from the batch's first item to its last (one clock for all
        // processes of the machine).
        if (::pipe2(batchPipe, O_CLOEXEC) != 0) {
            return;
        }
        agent->registerContentHandler<std::string>(
            agent::ContentDomain::Ruby, [this](const std::string& /*item*/) {
                const std::int64_t now = Clock::now().time_since_epoch().count();
                const std::int64_t count = ++received;
                if (count % batch == 1) {
                    batchStart = now;
                } else if (count % batch == 0) {
                    const std::int64_t span = now - batchStart;
                    (void)!::write(batchPipe[1], &span, sizeof span);
                }
            });
        const pid_t self = ::getpid();
        agent->initialize();
        if (::getpid() != self) {
            // The companion, as the host drives it: it asks the server for configuration
            // updates, waits in postInitialize for its end and ends there.
            agent->setUpConfiguration(false);
            agent->postInitialize();
            ::_exit(0);
        }
        auto* handler = agent->getMultiProcessHandler();
        ready = handler != nullptr && handler->waitForCompanionInitialization(10'000);
        agent->postInitialize();
        // A worker opens no path before the companion has the cluster's time and id from the
        // server: the measured workers are forked once a probe worker traced.
        ready = ready && probeWorkerTraces();
    }

    /// A worker forked now traces within a bounded wait.
    bool probeWorkerTraces()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return false;
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            char done = 'n';
            try {
                done = mpharness::traceWhenReady(agent->lazyGetCorrelation(),
                                                 mpharness::marker(::getpid(), 0), 30s)
                           ? 'y'
                           : 'n';
            } catch (...) {
            }
            (void)!::write(fds[1], &done, 1);
            ::_exit(0);
        }
        ::close(fds[1]);
        char done = 'n';
        const bool answered = pid > 0 && readWithin(fds[0], &done, 1, 60s);
        ::close(fds[0]);
        endChild(pid, answered);
        return answered && done == 'y';
    }

    static InstrumentedMaster& get()
    {
        static InstrumentedMaster master;
        return master;
    }

    testserver::TestMonitoringServer server;
    pathtest::ScratchDirectory scratch;
    std::shared_ptr<logtest::KeepingAgentLog> log;
    std::unique_ptr<agent::PathAgent> agent;
    bool ready = false;
    int batchPipe[2] = {-1, -1};
    std::atomic<std::int64_t> received{0};
    std::int64_t batchStart = 0;
    std::int64_t batch = 1000;
};

/// In a forked worker: its first traced request; false when the worker could not trace.
bool firstTracedRequest(agent::PathAgent& agent)
{
    try {
        return mpharness::traceRequest(agent.lazyGetCorrelation(),
                                       mpharness::marker(::getpid(), 0));
    } catch (...) {
        return false;
    }
}

double percentile(std::vector<double> samples, double p)
{
    if (samples.empty()) {
        return 0;
    }
    std::sort(samples.begin(), samples.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1) + 0.5);
    return samples[std::min(at, samples.size() - 1)];
}

/// One fork: the time from fork() until the child's signal (after its first traced path when
/// instrumented), in seconds or negative on failure, and the child's minor page faults up to
/// that signal (the pages it copied or first touched: where faults are dear, as in a guest
/// without nested paging, they are most of the fork's cost). The child then ends at once.
struct ForkSample {
    double seconds = -1;
    double faults = 0;
};

ForkSample timedFork(agent::PathAgent* agent, bool trace = true)
{
    int fds[2];
    if (::pipe(fds) != 0) {
        return {};
    }
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const bool done = agent == nullptr || !trace || firstTracedRequest(*agent);
        rusage usage{};
        (void)::getrusage(RUSAGE_SELF, &usage);
        const long faults = done ? usage.ru_minflt : -1;
        (void)!::write(fds[1], &faults, sizeof faults);
        ::_exit(0);
    }
    ::close(fds[1]);
    long faults = -1;
    const bool answered = pid > 0 && readWithin(fds[0], &faults, sizeof faults, 60s);
    const auto end = Clock::now();
    ::close(fds[0]);
    endChild(pid, answered);
    if (!answered || faults < 0) {
        return {};
    }
    return {std::chrono::duration<double>(end - start).count(), static_cast<double>(faults)};
}

// The figures are a Release build's; a sanitizer build (the smoke run) only shows that the
// cases work, with fewer forks.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int FORKS = 10;
#else
constexpr int FORKS = 200;
#endif

double g_uninstrumentedForkP50 = 0;

void runForks(benchmark::State& state, agent::PathAgent* agent, bool trace = true)
{
    std::vector<double> samples;
    std::vector<double> faults;
    for (auto _ : state) {
        const ForkSample sample = timedFork(agent, trace);
        if (sample.seconds < 0) {
            state.SkipWithError("the forked worker did not trace");
            return;
        }
        samples.push_back(sample.seconds);
        faults.push_back(sample.faults);
        state.SetIterationTime(sample.seconds);
    }
    const double p50 = percentile(samples, 0.5) * 1e3;
    state.counters["p50_ms"] = p50;
    state.counters["p99_ms"] = percentile(samples, 0.99) * 1e3;
    state.counters["child_faults_p50"] = percentile(faults, 0.5);
    if (agent == nullptr) {
        g_uninstrumentedForkP50 = p50;
    } else if (g_uninstrumentedForkP50 > 0) {
        state.counters["extra_p50_ms"] = p50 - g_uninstrumentedForkP50;
    }
}

void BM_ForkUninstrumented(benchmark::State& state)
{
    runForks(state, nullptr);
}
BENCHMARK(BM_ForkUninstrumented)->UseManualTime()->Iterations(FORKS)->Unit(benchmark::kMillisecond);

/// Rss and Pss in kB from the process's smaps_rollup.
std::pair<double, double> rssPssKb(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    double rss = 0, pss = 0;
    std::string key;
    double value = 0;
    std::string unit;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        if (fields >> key >> value) {
            if (key == "Rss:") {
                rss = value;
            } else if (key == "Pss:") {
                pss = value;
            }
        }
    }
    return {rss, pss};
}

std::map<int, std::pair<double, double>> g_uninstrumentedMemory;

/// N workers forked at once, each held after its first traced request while its memory is
/// read; the average Rss and Pss per worker.
void runWorkerMemory(benchmark::State& state, agent::PathAgent* agent)
{
    const int workers = static_cast<int>(state.range(0));
    double rss = 0, pss = 0;
    int rounds = 0;
    for (auto _ : state) {
        int ready[2], hold[2];
        if (::pipe(ready) != 0 || ::pipe(hold) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        std::vector<pid_t> pids;
        for (int i = 0; i < workers; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::close(ready[0]);
                ::close(hold[1]);
                const char done = agent == nullptr || firstTracedRequest(*agent) ? 'y' : 'n';
                (void)!::write(ready[1], &done, 1);
                char end;
                (void)!::read(hold[0], &end, 1); // until the parent closes it
                ::_exit(0);
            }
            pids.push_back(pid);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        bool ok = true;
        for (int i = 0; i < workers; ++i) {
            char done = 'n';
            ok = ok && readWithin(ready[0], &done, 1, 60s) && done == 'y';
        }
        if (ok) {
            for (const pid_t pid : pids) {
                const auto [r, p] = rssPssKb(pid);
                rss += r;
                pss += p;
            }
            ++rounds;
        }
        ::close(hold[1]);
        ::close(ready[0]);
        for (const pid_t pid : pids) {
            endChild(pid, ok);
        }
        if (!ok) {
            state.SkipWithError("a worker did not trace");
            return;
        }
    }
    const double perWorkerRss = rss / (rounds * workers);
    const double perWorkerPss = pss / (rounds * workers);
    state.counters["rss_kb"] = perWorkerRss;
    state.counters["pss_kb"] = perWorkerPss;
    if (agent == nullptr) {
        g_uninstrumentedMemory[workers] = {perWorkerRss, perWorkerPss};
    } else if (const auto base = g_uninstrumentedMemory.find(workers);
               base != g_uninstrumentedMemory.end()) {
        state.counters["added_rss_kb"] = perWorkerRss - base->second.first;
        state.counters["added_pss_kb"] = perWorkerPss - base->second.second;
    }
}

void BM_WorkerMemoryUninstrumented(benchmark::State& state)
{
    runWorkerMemory(state, nullptr);
}
BENCHMARK(BM_WorkerMemoryUninstrumented)->Arg(1)->Arg(8)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ForkInstrumentedWorker(benchmark::State& state)
{
    InstrumentedMaster& master = InstrumentedMaster::get();
    if (!master.ready) {
        state.SkipWithError("no companion, or its workers cannot trace");
        return;
    }
    runForks(state, master.agent.get());
}
BENCHMARK(BM_ForkInstrumentedWorker)
    ->UseManualTime()
    ->Iterations(FORKS)
    ->Unit(benchmark::kMillisecond);

/// The fork handlers alone (parent and child), the child signalling before it traces.
void BM_ForkInstrumentedHandlersOnly(benchmark::State& state)
{
    InstrumentedMaster& master = InstrumentedMaster::get();
    if (!master.ready) {
        state.SkipWithError("no companion, or its workers cannot trace");
        return;
    }
    runForks(state, master.agent.get(), false);
}
BENCHMARK(BM_ForkInstrumentedHandlersOnly)
    ->UseManualTime()
    ->Iterations(FORKS)
    ->Unit(benchmark::kMillisecond);

void BM_WorkerMemoryInstrumented(benchmark::State& state)
{
    InstrumentedMaster& master = InstrumentedMaster::get();
    if (!master.ready) {
        state.SkipWithError("no companion, or its workers cannot trace");
        return;
    }
    runWorkerMemory(state, master.agent.get());
}
BENCHMARK(BM_WorkerMemoryInstrumented)->Arg(1)->Arg(8)->Iterations(3)->Unit(benchmark::kMillisecond);

/// One worker sends batches of content items (command 5) through the handler's content sender
/// to the companion's content handler. The time per item: from the companion's handling of a
/// batch's first item to its last, over the items between (the worker's sender thread sends a
/// batch in one go). The latency of a batch, from its first push until the companion handled
/// its last item, is mostly the wait for the sender thread's next cycle.
void BM_ContentThroughTheHandler(benchmark::State& state)
{
    InstrumentedMaster& master = InstrumentedMaster::get();
    if (!master.ready) {
        state.SkipWithError("no companion, or its workers cannot trace");
        return;
    }
    const auto item = basics::serializer::serialize(std::string(
        static_cast<std::size_t>(state.range(0)), 'x'));
    if (!item.has_value()) {
        state.SkipWithError("serialize");
        return;
    }
    const std::uint64_t hash = basics::container::FunctionRegistry::typeHashOf<std::string>();
    int result[2];
    if (::pipe(result) != 0) {
        state.SkipWithError("pipe");
        return;
    }
    const int batches = 5;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(result[0]);
        agent::PathAgent& agent = *master.agent;
        try {
            (void)agent.lazyGetCorrelation();
        } catch (...) {
            ::_exit(2); // no worker: nothing to measure
        }
        auto* handler = agent.getMultiProcessHandler();
        std::vector<double> perItem;
        std::vector<double> latency;
        for (int b = 0; b < batches; ++b) {
            const auto start = Clock::now();
            std::int64_t refused = 0;
            for (std::int64_t i = 0; i < master.batch;) {
                std::string copy = *item;
                if (handler->sendSerializedContent(agent::ContentDomain::Ruby, hash,
                                                   std::move(copy))
                        .isError()) {
                    // A full queue: give the sender thread a moment to drain it.
                    ++refused;
                    std::this_thread::sleep_for(100us);
                    continue;
                }
                ++i;
            }
            std::int64_t span = 0;
            if (!readWithin(master.batchPipe[0], &span, sizeof span, 30s)) {
                ::_exit(1);
            }
            latency.push_back(std::chrono::duration<double>(Clock::now() - start).count());
            perItem.push_back(std::chrono::duration<double>(Clock::duration(span)).count() /
                              static_cast<double>(master.batch - 1));
            (void)refused;
        }
        for (int b = 0; b < batches; ++b) {
            const double pair[2] = {perItem[b], latency[b]};
            (void)!::write(result[1], pair, sizeof pair);
        }
        ::_exit(0);
    }
    ::close(result[1]);
    std::vector<double> perItem;
    std::vector<double> latency;
    double pair[2] = {0, 0};
    while (perItem.size() < static_cast<std::size_t>(batches) &&
           readWithin(result[0], pair, sizeof pair, 60s)) {
        perItem.push_back(pair[0]);
        latency.push_back(pair[1]);
    }
    ::close(result[0]);
    endChild(pid, perItem.size() == static_cast<std::size_t>(batches));
    if (perItem.size() != static_cast<std::size_t>(batches)) {
        state.SkipWithError("the worker's items did not all reach the companion");
        return;
    }
    std::size_t next = 0;
    for (auto _ : state) {
        state.SetIterationTime(perItem[next++ % perItem.size()]);
    }
    state.counters["items_per_batch"] = static_cast<double>(master.batch);
    state.counters["batch_latency_ms_p50"] = percentile(latency, 0.5) * 1e3;
}
BENCHMARK(BM_ContentThroughTheHandler)
    ->Arg(64)
    ->Arg(4096)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMicrosecond);

} // namespace
