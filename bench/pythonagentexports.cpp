// The tracing exports as a sensor pays for them, on an agent created and initialised as the
// interpreter does it, with its sender thread sending to a loopback sink: method enter and exit
// called natively (with the allocations of a pair counted while the debug lines are off), the
// registration of a method whose id is known, the web-request fill of a typical request (10
// headers) on a fresh attachment (also timed alone, with the agent's threads on another core and
// their CPU time per fill counted apart), and the same enter and exit pair called through ctypes
// from CPython 3.12, which loads the built library itself, as is the extra a request's first
// calls cost on a fresh thread. One request's exported calls together, with hot caches and with
// the caches and TLBs emptied between requests as a serving worker meets them.

#include "AgentThreads.h"
#include "CountingAllocator.h"
#include "PythonAgentBench.h"
#include "PythonChild.h"
#include "Skip.h"
#include "ThreadCpuReads.h"

#include <sorbanixpython/AttachmentExports.h>
#include <sorbanixpython/TracingExports.h>

#include <correlation/Correlation.h>
#include <technology/python/PythonAgent.h>
#include <technology/python/PythonAgentFlags.h>
#include <util/Environment.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
technology::python::PythonAgent* kemu_create_agent(const char*, const char*, void (*)(const char*),
                                                   void (*)(const char*));
bool kemu_initialize_agent(technology::python::PythonAgent*, const char*, const char*);
bool kemu_shutdown_agent(technology::python::PythonAgent*);
void kemu_run_cleanup(sorbanixpython::Cleanup*);
}

namespace {

struct ExportAgent {
    benchsupport::DiscardingServer server;
    benchsupport::AgentEnvironment environment{server};
    technology::python::PythonAgent* agent = nullptr;
    bool tracing = false;

    ExportAgent()
    {
        // The library's start-up read the environment before the benchmark set the agent's.
        util::detail::resetEnvironmentForTesting();
        agent = kemu_create_agent("", benchsupport::kBenchAbiTag,
                                  &benchsupport::ignoreRuntimeConfiguration, nullptr);
        if (agent == nullptr || !kemu_initialize_agent(agent, "CPython", "3.11")) {
            throw std::runtime_error("the agent did not start");
        }
        tracing = benchsupport::waitUntilTracing([this] {
            const correlation::HTrelline path = kemu_start_path(agent, 0, 1);
            kemu_end_path(agent, path);
            return path != 0;
        });
    }
    ~ExportAgent()
    {
        if (!kemu_shutdown_agent(agent)) {
            std::fprintf(stderr, "the agent's shutdown failed\n");
        }
    }
};

std::unique_ptr<ExportAgent> g_agent;

ExportAgent& exportAgent()
{
    if (g_agent == nullptr) {
        g_agent = std::make_unique<ExportAgent>();
    }
    return *g_agent;
}

void BM_MethodEnterExitThroughExports(benchmark::State& state)
{
    ExportAgent& a = exportAgent();
    if (!a.tracing) {
        state.SkipWithError("the agent opened no path");
        return;
    }
    if (a.agent->flags->debugPythonLogCorrelation.get()) {
        benchsupport::skip(state, "the correlation debug lines are on");
        return;
    }
    benchsupport::RealPathStarter paths(
        a.agent->lazyGetCorrelation(), [&a] { return kemu_start_path(a.agent, 0, 1); },
        [&a](correlation::HTrelline path) { return kemu_is_ignored_path(a.agent, path); },
        [&a](correlation::HTrelline path) { kemu_end_path(a.agent, path); });
    correlation::HTrelline path = paths.next();
    std::int64_t n = 0;
    std::int64_t refused = 0;
    std::size_t allocations = 0;
    const benchsupport::ThreadCpuReads cpuReads(state.range(0) != 0);
    for (auto _ : state) {
        const std::size_t before = benchsupport::threadAllocations();
        const correlation::SerialNo serial = kemu_method_enter(a.agent, path, 42, 0);
        refused += serial == 0 ? 1 : 0;
        benchmark::DoNotOptimize(kemu_method_exit(a.agent, path, serial));
        allocations += benchsupport::threadAllocations() - before;
        if ((++n & 255) == 0) {
            // A path of 256 nodes goes to the sender, which sends and returns its nodes.
            state.PauseTiming();
            kemu_end_path(a.agent, path);
            path = paths.next();
            state.ResumeTiming();
        }
    }
    kemu_end_path(a.agent, path);
    paths.addCounters(state);
    const auto perPair = [&state](double value) {
        return benchmark::Counter(value / static_cast<double>(state.iterations()));
    };
    state.counters["refused"] = perPair(static_cast<double>(refused));
    state.counters["cpuReads"] = cpuReads.perIteration(state);
    // The node pool is warm after the first paths: a pair allocates nothing of its own, and no
    // debug text is formatted while the debug lines are off.
    state.counters["allocations"] = perPair(static_cast<double>(allocations));
}
// cpuStub:1 answers the thread CPU-time reads without their system call; Google Benchmark
// reads the same clock for its CPU column, so the figures are wall times.
BENCHMARK(BM_MethodEnterExitThroughExports)->ArgName("cpuStub")->Arg(0)->Arg(1)->UseRealTime();

void BM_PathStartEndThroughExports(benchmark::State& state)
{
    ExportAgent& a = exportAgent();
    if (!a.tracing) {
        state.SkipWithError("the agent opened no path");
        return;
    }
    benchsupport::PathStartEndCounts counts;
    benchsupport::PathStartPacer pacer(a.agent->lazyGetCorrelation(),
                                       a.agent->getSubPathSender());
    const benchsupport::ThreadCpuReads cpuReads(state.range(0) != 0);
    for (auto _ : state) {
        const correlation::HTrelline path = kemu_start_path(a.agent, 0, 1);
        counts.count(path);
        kemu_end_path(a.agent, path);
        pacer.pace(state);
    }
    counts.addCounters(state);
    pacer.addCounters(state);
    state.counters["cpuReads"] = cpuReads.perIteration(state);
}
BENCHMARK(BM_PathStartEndThroughExports)->ArgName("cpuStub")->Arg(0)->Arg(1)->UseRealTime();

void BM_RegisterKnownMethod(benchmark::State& state)
{
    ExportAgent& a = exportAgent();
    const correlation::MethodId id =
        kemu_register_method(a.agent, "RequestHandler", "handle_get", "/srv/app/handlers.py", 0);
    std::size_t allocations = 0;
    for (auto _ : state) {
        const std::size_t before = benchsupport::allocations();
        const correlation::MethodId again = kemu_register_method(
            a.agent, "RequestHandler", "handle_get", "/srv/app/handlers.py", 0);
        allocations += benchsupport::allocations() - before;
        if (again != id) {
            state.SkipWithError("the id changed");
            break;
        }
    }
    state.counters["allocations"] = benchmark::Counter(static_cast<double>(allocations) /
                                                       static_cast<double>(state.iterations()));
}
BENCHMARK(BM_RegisterKnownMethod);

/// A typical browser request: 10 headers, one value each.
struct TypicalRequest {
    static constexpr std::size_t HEADERS = 10;
    const char* const rows[HEADERS][3] = {
        {"Host", "shop.example:8080", nullptr},
        {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0",
         nullptr},
        {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8", nullptr},
        {"Accept-Language", "en-US,en;q=0.5", nullptr},
        {"Accept-Encoding", "gzip, deflate, br", nullptr},
        {"Connection", "keep-alive", nullptr},
        {"Cookie", "session=8f14e45fceea167a5a36dedd4bea2543; theme=dark", nullptr},
        {"Upgrade-Insecure-Requests", "1", nullptr},
        {"Referer", "http://shop.example:8080/cart", nullptr},
        {"traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01", nullptr},
    };
    const char* const* headers[HEADERS] = {rows[0], rows[1], rows[2], rows[3], rows[4],
                                           rows[5], rows[6], rows[7], rows[8], rows[9]};
    const char* const forwarded[1] = {"203.0.113.7"};
};

/// The attachment handle and a method node per iteration, and with `fill` the web-request fill
/// of a typical request (the enter's texts and its first `headers` headers, the exit's status),
/// each on a fresh attachment (the handle of the next node, taken over by the node the
/// iteration enters). With `fillOnly` the figure is the fill calls' alone, read around them
/// (manual time), and the agent's threads run off the benchmark thread's core.
void fillWebRequestEnter(benchmark::State& state, bool fill, std::size_t headers,
                         bool fillOnly = false)
{
    ExportAgent& a = exportAgent();
    if (!a.tracing) {
        state.SkipWithError("the agent opened no path");
        return;
    }
    const TypicalRequest request;
    std::optional<benchsupport::AgentThreadsElsewhere> apart;
    if (fillOnly) {
        apart.emplace();
    }
    benchsupport::RealPathStarter paths(
        a.agent->lazyGetCorrelation(), [&a] { return kemu_start_path(a.agent, 0, 1); },
        [&a](correlation::HTrelline path) { return kemu_is_ignored_path(a.agent, path); },
        [&a](correlation::HTrelline path) { kemu_end_path(a.agent, path); });
    correlation::HTrelline path = paths.next();
    std::int64_t n = 0;
    std::int64_t noHandle = 0;
    std::size_t allocations = 0;
    const benchsupport::AgentThreadsCpu agentCpu;
    for (auto _ : state) {
        const std::size_t before = benchsupport::threadAllocations();
        const correlation::HAttachment handle =
            kemu_get_attachment_handle(a.agent, path, 0, 22, 1, 0);
        noHandle += handle == 0 || handle == -2 ? 1 : 0;
        if (fill) {
            const std::size_t fillBefore = benchsupport::threadAllocations();
            const auto start = std::chrono::steady_clock::now();
            kemu_fill_web_request_attachment_enter(
                a.agent, path, handle, "192.0.2.7", "GET", "/cart/checkout?item=42&step=2", "",
                "HTTP/1.1", "", "shop", "shop.example", "/", request.forwarded, 1, "198.51.100.9",
                request.headers, headers, nullptr, 0);
            kemu_fill_web_request_attachment_exit(a.agent, path, handle, 200, nullptr, 0, nullptr,
                                                  0);
            if (fillOnly) {
                state.SetIterationTime(
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                        .count());
                allocations += benchsupport::threadAllocations() - fillBefore;
            }
        }
        const correlation::SerialNo serial = kemu_method_enter(a.agent, path, 42, 0);
        benchmark::DoNotOptimize(kemu_method_exit(a.agent, path, serial));
        if (!fillOnly) {
            allocations += benchsupport::threadAllocations() - before;
        }
        if ((++n & 63) == 0) {
            state.PauseTiming();
            kemu_end_path(a.agent, path);
            path = paths.next();
            state.ResumeTiming();
        }
    }
    kemu_end_path(a.agent, path);
    paths.addCounters(state);
    agentCpu.addCounters(state);
    if (apart) {
        apart->addCounter(state);
    }
    const auto perIteration = [&state](double value) {
        return benchmark::Counter(value / static_cast<double>(state.iterations()));
    };
    // Must read 0: an iteration without an attachment fills nothing.
    state.counters["noHandle"] = perIteration(static_cast<double>(noHandle));
    // Of this thread only: the agent's threads allocate meanwhile. With fillOnly the fill's.
    state.counters["allocations"] = perIteration(static_cast<double>(allocations));
}
/// Arg 0: the baseline without a fill; arg 1: the fill with all ten headers.
void BM_FillWebRequestEnterThroughExports(benchmark::State& state)
{
    fillWebRequestEnter(state, state.range(0) != 0, TypicalRequest::HEADERS);
}
BENCHMARK(BM_FillWebRequestEnterThroughExports)->ArgName("fill")->Arg(0)->Arg(1);

/// The usual fields of a request: method, URI, query, host, five headers and the status.
void BM_FillWebRequestEnterFiveHeadersThroughExports(benchmark::State& state)
{
    fillWebRequestEnter(state, true, 5);
}
BENCHMARK(BM_FillWebRequestEnterFiveHeadersThroughExports);

/// The fill calls alone on the request thread (5 or 10 headers), the agent's threads on another
/// core; what sending the filled attachments costs them is in the cpuNs counters (compare
/// with fill:0 above for the share of the fill).
void BM_FillWebRequestOnlyThroughExports(benchmark::State& state)
{
    fillWebRequestEnter(state, true, static_cast<std::size_t>(state.range(0)), true);
}
BENCHMARK(BM_FillWebRequestOnlyThroughExports)
    ->ArgName("headers")
    ->Arg(5)
    ->Arg(10)
    ->UseManualTime();

/// Evicts what one request left in the caches and the TLBs, as the interpreter's own work
/// between two requests of a serving worker does: a sweep over twice a large last-level cache,
/// one write per line, on pages enough to flush the second-level TLB.
class CacheDisturber {
public:
    static constexpr std::size_t BYTES = std::size_t{64} << 20;

    void disturb()
    {
        if (m_buffer.empty()) {
            m_buffer.assign(BYTES, 0);
        }
        for (std::size_t i = 0; i < m_buffer.size(); i += 64) {
            m_buffer[i] = static_cast<char>(m_buffer[i] + 1);
        }
        benchmark::ClobberMemory();
    }

private:
    std::vector<char> m_buffer;
};

/// The exported calls of one traced request as the test driver makes them for the web
/// application's /nested route (its p50 runs compare with bench_webapp's lib_us), natively:
/// path start from absent tags, the web-request attachment of the next node and its enter
/// fill (five headers), a root and three nested method nodes, the trace ids, the exits, the
/// exit fill and the path end. Manual time: only those calls. With `disturb:1` the caches and
/// TLBs are emptied between requests (untimed), which is how a serving worker meets the
/// library; `allocations` counts this thread's per request, `cpuReads` the thread CPU-time
/// reads (system calls), which `cpuStub:1` answers without the call to show their share.
void BM_RequestThroughExports(benchmark::State& state)
{
    ExportAgent& a = exportAgent();
    if (!a.tracing) {
        state.SkipWithError("the agent opened no path");
        return;
    }
    const bool disturb = state.range(0) != 0;
    const TypicalRequest request;
    CacheDisturber disturber;
    correlation::Correlation& core = a.agent->lazyGetCorrelation();
    benchsupport::PathStartEndCounts counts;
    benchsupport::PathStartPacer pacer(core, a.agent->getSubPathSender());
    const correlation::MethodId methods[4] = {
        kemu_register_method(a.agent, "Middleware", "__call__", "agentdriver.py", 0),
        kemu_register_method(a.agent, "", "outer", "webapp.py", 0),
        kemu_register_method(a.agent, "", "middle", "webapp.py", 0),
        kemu_register_method(a.agent, "", "inner", "webapp.py", 0)};
    char traceId[33];
    char spanId[17];
    bool ignored = false;
    std::size_t allocations = 0;
    const benchsupport::ThreadCpuReads cpuReads(state.range(1) != 0);
    for (auto _ : state) {
        if (disturb) {
            disturber.disturb();
        }
        const std::size_t before = benchsupport::threadAllocations();
        const auto start = std::chrono::steady_clock::now();
        const correlation::HTrelline path =
            kemu_start_path_with_tags(a.agent, nullptr, nullptr, nullptr, 1);
        const correlation::HAttachment handle =
            kemu_get_attachment_handle(a.agent, path, 0, 22, 1, 0);
        kemu_fill_web_request_attachment_enter(
            a.agent, path, handle, "127.0.0.1", "GET", "http://127.0.0.1:8000/nested", "", nullptr,
            "127.0.0.1:8000", "front", "127.0.0.1", "/", nullptr, 0, "127.0.0.1", request.headers,
            5, nullptr, 0);
        correlation::SerialNo serials[4];
        for (std::size_t i = 0; i < 4; ++i) {
            serials[i] = kemu_method_enter(a.agent, path, methods[i], 0);
        }
        benchmark::DoNotOptimize(
            kemu_get_trace_data(a.agent, path, traceId, sizeof traceId, spanId, sizeof spanId,
                                &ignored));
        for (std::size_t i = 4; i-- > 0;) {
            benchmark::DoNotOptimize(kemu_method_exit(a.agent, path, serials[i]));
        }
        kemu_fill_web_request_attachment_exit(a.agent, path, handle, 200, request.headers, 2,
                                              nullptr, 0);
        kemu_end_path(a.agent, path);
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        allocations += benchsupport::threadAllocations() - before;
        counts.count(path);
        pacer.pace(state);
    }
    counts.addCounters(state);
    pacer.addCounters(state);
    state.counters["allocations"] = benchmark::Counter(
        static_cast<double>(allocations) / static_cast<double>(state.iterations()));
    state.counters["cpuReads"] = cpuReads.perIteration(state);
}
BENCHMARK(BM_RequestThroughExports)
    ->ArgNames({"disturb", "cpuStub"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->UseManualTime();

// The merged W3C tags of an outgoing call and the release of their owner, as the package asks
// for them: an outgoing link of a request read with a traceparent and a tracestate, and the
// request's texts. The thread gets its owner back with the string's capacity: no allocation.
void BM_MergedTraceTagsThroughExports(benchmark::State& state)
{
    ExportAgent& a = exportAgent();
    if (!a.tracing) {
        state.SkipWithError("the agent opened no path");
        return;
    }
    static constexpr const char* kTraceParent =
        "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
    static constexpr const char* kTraceState = "congo=t61rcWkgMzE,rojo=00f067aa0ba902b7";
    const correlation::HTrelline path =
        kemu_start_path_with_tags(a.agent, nullptr, kTraceParent, kTraceState, 1);
    const correlation::HLink link = kemu_create_link(a.agent, path);
    std::size_t allocations = 0;
    std::int64_t empty = 0;
    for (auto _ : state) {
        const std::size_t before = benchsupport::threadAllocations();
        sorbanixpython::Cleanup* owner = nullptr;
        const char** texts =
            kemu_create_merged_trace_tags(a.agent, link, false, kTraceParent, kTraceState, &owner);
        empty += texts == nullptr || texts[2][0] == '\0' ? 1 : 0;
        kemu_run_cleanup(owner);
        allocations += benchsupport::threadAllocations() - before;
    }
    kemu_delete_link(a.agent, link);
    kemu_end_path(a.agent, path);
    const auto perCall = [&state](double value) {
        return benchmark::Counter(value / static_cast<double>(state.iterations()));
    };
    state.counters["allocations"] = perCall(static_cast<double>(allocations));
    state.counters["empty"] = perCall(static_cast<double>(empty));
}
BENCHMARK(BM_MergedTraceTagsThroughExports);

// The interpreter's own loop: ctypes argument conversion and the call, as a sensor pays it.
// Prints the nanoseconds of one enter+exit pair, measured over argv[2] pairs after a warm-up.
constexpr const char* kCtypesScript = R"(
import ctypes, sys, time
lib = ctypes.CDLL(sys.argv[1])
cb = ctypes.CFUNCTYPE(None, ctypes.c_char_p)
lib.kemu_create_agent.argtypes = [ctypes.c_char_p, ctypes.c_char_p, cb, cb]
lib.kemu_create_agent.restype = ctypes.c_void_p
lib.kemu_initialize_agent.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p]
lib.kemu_initialize_agent.restype = ctypes.c_bool
lib.kemu_start_path.argtypes = [ctypes.c_void_p, ctypes.c_int64, ctypes.c_int32]
lib.kemu_start_path.restype = ctypes.c_uint64
lib.kemu_end_path.argtypes = [ctypes.c_void_p, ctypes.c_uint64]
lib.kemu_end_path.restype = None
enter, leave = lib.kemu_method_enter, lib.kemu_method_exit
enter.argtypes = [ctypes.c_void_p, ctypes.c_uint64, ctypes.c_uint64, ctypes.c_uint32]
enter.restype = ctypes.c_int32
leave.argtypes = [ctypes.c_void_p, ctypes.c_uint64, ctypes.c_int32]
leave.restype = ctypes.c_bool
keep = cb(lambda text: None)
agent = lib.kemu_create_agent(b"", b"cpython-312-x86_64-linux-gnu", keep, cb())
lib.kemu_initialize_agent(agent, b"CPython", b"3.12")
deadline = time.monotonic() + 30
while time.monotonic() < deadline:
    path = lib.kemu_start_path(agent, 0, 1)
    lib.kemu_end_path(agent, path)
    if path:
        break
    time.sleep(0.05)
def run(pairs):
    path = lib.kemu_start_path(agent, 0, 1)
    start = time.perf_counter_ns()
    for i in range(pairs):
        leave(agent, path, enter(agent, path, 42, 0))
        if i & 255 == 255:
            lib.kemu_end_path(agent, path)
            path = lib.kemu_start_path(agent, 0, 1)
    elapsed = time.perf_counter_ns() - start
    lib.kemu_end_path(agent, path)
    return elapsed
run(20000)
pairs = int(sys.argv[2])
print(run(pairs) / pairs, flush=True)
import os
os._exit(0)
)";

// Times runs of a script in a release build of CPython 3.12 that loads the built library; the
// interpreter starts its own agent against the same sink, in the same environment.
void timeCtypesScript312(benchmark::State& state, const char* script, const char* count)
{
    const std::string python = benchsupport::releaseBuildPython(state, "3.12");
    if (python.empty()) {
        return;
    }
    ExportAgent& a = exportAgent();
    (void)a;
    benchsupport::timeInterpreterRuns(state, python, script,
                                      std::string("'") + ZQ_SORBANIXPYTHON_LIBRARY + "' " + count);
}

void BM_MethodEnterExitThroughCtypes312(benchmark::State& state)
{
    timeCtypesScript312(state, kCtypesScript, "200000");
}
// One interpreter run is one iteration whose time is that of one pair.
BENCHMARK(BM_MethodEnterExitThroughCtypes312)->UseManualTime()->Iterations(3);

// What a request's first calls cost on a fresh thread (as a server that runs each request on a
// thread of its own pays them) beyond the same calls on a thread that made them before: a path
// started and ended, the thread registered and unregistered, through ctypes from CPython 3.12.
// The fresh threads' own cost (a thread that calls nothing) is taken off. Prints nanoseconds.
constexpr const char* kFreshThreadScript = R"(
import ctypes, sys, threading, time
lib = ctypes.CDLL(sys.argv[1])
cb = ctypes.CFUNCTYPE(None, ctypes.c_char_p)
lib.kemu_create_agent.argtypes = [ctypes.c_char_p, ctypes.c_char_p, cb, cb]
lib.kemu_create_agent.restype = ctypes.c_void_p
lib.kemu_initialize_agent.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p]
lib.kemu_initialize_agent.restype = ctypes.c_bool
start = lib.kemu_start_path_with_tags
start.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int32]
start.restype = ctypes.c_uint64
end = lib.kemu_end_path
end.argtypes = [ctypes.c_void_p, ctypes.c_uint64]
end.restype = None
register = lib.kemu_register_thread_for_monitoring
register.argtypes = [ctypes.c_void_p, ctypes.c_uint64, ctypes.c_int, ctypes.c_int, ctypes.c_char_p]
unregister = lib.kemu_unregister_thread_from_monitoring
unregister.argtypes = [ctypes.c_void_p, ctypes.c_uint64]
keep = cb(lambda text: None)
agent = lib.kemu_create_agent(b"", b"cpython-312-x86_64-linux-gnu", keep, cb())
lib.kemu_initialize_agent(agent, b"CPython", b"3.12")
deadline = time.monotonic() + 30
while time.monotonic() < deadline:
    path = start(agent, None, None, None, 1)
    end(agent, path)
    if path:
        break
    time.sleep(0.05)
def request():
    tid = threading.get_native_id()
    path = start(agent, None, None, None, 1)
    register(agent, tid, 1, 0, b"request")
    end(agent, path)
    unregister(agent, tid)
def nothing():
    pass
def on_fresh_threads(target, count):
    begin = time.perf_counter_ns()
    for _ in range(count):
        thread = threading.Thread(target=target)
        thread.start()
        thread.join()
    return time.perf_counter_ns() - begin
def on_this_thread(count):
    begin = time.perf_counter_ns()
    for _ in range(count):
        request()
    return time.perf_counter_ns() - begin
count = int(sys.argv[2])
on_fresh_threads(request, 200)
on_fresh_threads(nothing, 200)
on_this_thread(200)
fresh = bare = warm = 0
# Interleaved rounds: a busy machine slows all three alike.
for _ in range(5):
    fresh += on_fresh_threads(request, count)
    bare += on_fresh_threads(nothing, count)
    warm += on_this_thread(count)
print(max(0.0, (fresh - bare - warm) / (5 * count)), flush=True)
import os
os._exit(0)
)";

void BM_FreshThreadRequestExtraThroughCtypes312(benchmark::State& state)
{
    timeCtypesScript312(state, kFreshThreadScript, "2000");
}
// One interpreter run is one iteration whose time is a fresh thread's extra cost.
BENCHMARK(BM_FreshThreadRequestExtraThroughCtypes312)->UseManualTime()->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    return benchsupport::runBenchmarks(argc, argv, [] { g_agent.reset(); });
}
