// The tracing exports as a sensor pays for them, on an agent created and initialised as the
// interpreter does it, with its sender thread sending to a loopback sink: method enter and exit
// called natively (with the allocations of a pair counted while the debug lines are off), the
// registration of a method whose id is known, the web-request fill of a typical request (10
// headers) on a fresh attachment (also timed alone, with the agent's threads on another core and
// their CPU time per fill counted apart), and the same enter and exit pair called through ctypes
// from CPython 3.12, which loads the built library itself, as is the extra a request's first
// calls cost on a fresh thread. One request's exported calls together, with hot caches and in a
// serving worker's conditions: caches and TLBs emptied between requests and swept between the
// calls, a thread per request, the built library loaded as the interpreter loads it.

#include "AgentThreads.h"
#include "CacheDisturber.h"
#include "CountingAllocator.h"
#include "PythonAgentBench.h"
#include "PythonChild.h"
#include "Skip.h"
#include "ThreadCpuReads.h"

#include <sorbanixpython/AttachmentExports.h>
#include <sorbanixpython/SamplingExports.h>
#include <sorbanixpython/TracingExports.h>

#include <correlation/Correlation.h>
#include <correlation/SubPathPool.h>
#include <correlation/node/NodePool.h>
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
#include <thread>
#include <type_traits>
#include <vector>

#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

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

/// The request path's exports, linked into this program or looked up in the built library
/// loaded as the interpreter loads it (position-independent code, its thread-locals reached
/// through the dynamic linker, calls through its own procedure linkage).
struct RequestExports {
    decltype(&kemu_start_path_with_tags) startPathWithTags = nullptr;
    decltype(&kemu_get_attachment_handle) attachmentHandle = nullptr;
    decltype(&kemu_fill_web_request_attachment_enter) fillEnter = nullptr;
    decltype(&kemu_fill_web_request_attachment_exit) fillExit = nullptr;
    decltype(&kemu_method_enter) methodEnter = nullptr;
    decltype(&kemu_method_exit) methodExit = nullptr;
    decltype(&kemu_track_thread_active_path) trackThread = nullptr;
    decltype(&kemu_get_trace_data) traceData = nullptr;
    decltype(&kemu_end_path) endPath = nullptr;
    decltype(&kemu_register_thread_for_monitoring) registerThread = nullptr;
    decltype(&kemu_unregister_thread_from_monitoring) unregisterThread = nullptr;
    decltype(&kemu_register_method) registerMethod = nullptr;
    decltype(&kemu_is_ignored_path) isIgnoredPath = nullptr;

    static RequestExports linked()
    {
        return {&kemu_start_path_with_tags,
                &kemu_get_attachment_handle,
                &kemu_fill_web_request_attachment_enter,
                &kemu_fill_web_request_attachment_exit,
                &kemu_method_enter,
                &kemu_method_exit,
                &kemu_track_thread_active_path,
                &kemu_get_trace_data,
                &kemu_end_path,
                &kemu_register_thread_for_monitoring,
                &kemu_unregister_thread_from_monitoring,
                &kemu_register_method,
                &kemu_is_ignored_path};
    }

    /// False when the library lacks one of them.
    bool lookUp(void* library)
    {
        bool found = true;
        const auto get = [library, &found](auto& slot, const char* name) {
            slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(
                ::dlsym(library, name));
            found = found && slot != nullptr;
        };
        get(startPathWithTags, "kemu_start_path_with_tags");
        get(attachmentHandle, "kemu_get_attachment_handle");
        get(fillEnter, "kemu_fill_web_request_attachment_enter");
        get(fillExit, "kemu_fill_web_request_attachment_exit");
        get(methodEnter, "kemu_method_enter");
        get(methodExit, "kemu_method_exit");
        get(trackThread, "kemu_track_thread_active_path");
        get(traceData, "kemu_get_trace_data");
        get(endPath, "kemu_end_path");
        get(registerThread, "kemu_register_thread_for_monitoring");
        get(unregisterThread, "kemu_unregister_thread_from_monitoring");
        get(registerMethod, "kemu_register_method");
        get(isIgnoredPath, "kemu_is_ignored_path");
        return found;
    }
};

/// A second agent, made by the built library loaded with dlopen (after the linked agent set the
/// environment and its server), as CPython's ctypes loads and calls it. Its core is the loaded
/// copy's, out of this program's reach: the benchmarks on it pace nothing and count the paths
/// that came back ignored instead.
struct LoadedAgent {
    void* library = nullptr;
    RequestExports calls;
    technology::python::PythonAgent* agent = nullptr;
    bool tracing = false;
    std::string failure;

    LoadedAgent()
    {
        (void)exportAgent();
        library = ::dlopen(ZQ_SORBANIXPYTHON_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            failure = std::string("dlopen: ") + ::dlerror();
            return;
        }
        using Create = decltype(&kemu_create_agent);
        using Initialize = decltype(&kemu_initialize_agent);
        const auto create = reinterpret_cast<Create>(::dlsym(library, "kemu_create_agent"));
        const auto initialize =
            reinterpret_cast<Initialize>(::dlsym(library, "kemu_initialize_agent"));
        if (!calls.lookUp(library) || create == nullptr || initialize == nullptr) {
            failure = "the loaded library lacks a request export";
            return;
        }
        agent = create("", benchsupport::kBenchAbiTag, &benchsupport::ignoreRuntimeConfiguration,
                       nullptr);
        if (agent == nullptr || !initialize(agent, "CPython", "3.11")) {
            failure = "the loaded library's agent did not start";
            return;
        }
        tracing = benchsupport::waitUntilTracing([this] {
            const correlation::HTrelline path =
                calls.startPathWithTags(agent, nullptr, nullptr, nullptr, 1);
            calls.endPath(agent, path);
            return path != 0;
        });
        if (!tracing) {
            failure = "the loaded library's agent opened no path";
        }
    }
    ~LoadedAgent()
    {
        // The library stays loaded: its thread-locals' destructors run at each thread's end.
        using Shutdown = decltype(&kemu_shutdown_agent);
        const auto shutdown = library == nullptr ? nullptr
                                                 : reinterpret_cast<Shutdown>(
                                                       ::dlsym(library, "kemu_shutdown_agent"));
        if (agent != nullptr && shutdown != nullptr && !shutdown(agent)) {
            std::fprintf(stderr, "the loaded agent's shutdown failed\n");
        }
    }
};

std::unique_ptr<LoadedAgent> g_loadedAgent;

LoadedAgent& loadedAgent()
{
    if (g_loadedAgent == nullptr) {
        g_loadedAgent = std::make_unique<LoadedAgent>();
    }
    return *g_loadedAgent;
}

/// What the driver hands the fills for /nested, as urllib's client sends it (five headers,
/// among them the request id, which the driver also passes as the attribute "request.id") and
/// the application answers it (four headers).
struct NestedRequest {
    const char* const requestRows[5][3] = {
        {"Accept-Encoding", "identity", nullptr},
        {"Host", "127.0.0.1:8000", nullptr},
        {"User-Agent", "Python-urllib/3.11", nullptr},
        {"X-Request-Id", "4711", nullptr},
        {"Connection", "close", nullptr},
    };
    const char* const* requestHeaders[5] = {requestRows[0], requestRows[1], requestRows[2],
                                            requestRows[3], requestRows[4]};
    const char* const attributeRow[3] = {"request.id", "4711", nullptr};
    const char* const* attributes[1] = {attributeRow};
    const char* const responseRows[4][3] = {
        {"Content-Type", "text/plain", nullptr},
        {"Content-Length", "12", nullptr},
        {"X-Served-By", "31337", nullptr},
        {"X-Served-Since", "1234567", nullptr},
    };
    const char* const* responseHeaders[4] = {responseRows[0], responseRows[1], responseRows[2],
                                             responseRows[3]};
};

/// The exports of a request, each one's time summed over the calls it makes (counter
/// "us.<name>", microseconds per request; "allocations.<name>" where it allocates).
enum class Export : std::size_t {
    StartPathWithTags,
    AttachmentHandle,
    FillEnter,
    MethodEnter,
    RegisterThread,
    TrackThread,
    MethodExit,
    TraceData,
    FillExit,
    EndPath,
    UnregisterThread,
    Count
};
constexpr const char* kExportNames[] = {"start_path_with_tags", "attachment_handle", "fill_enter",
                                        "method_enter",         "register_thread",   "track_thread",
                                        "method_exit",          "trace_data",        "fill_exit",
                                        "end_path",             "unregister_thread"};
static_assert(std::size(kExportNames) == static_cast<std::size_t>(Export::Count));

/// Per-request sums of a benchmark's requests: each export's time, the calls' total, the
/// thread CPU-time reads, allocations and minor page faults of the serving thread.
struct RequestTotals {
    double exportSeconds[static_cast<std::size_t>(Export::Count)] = {};
    std::int64_t exportAllocations[static_cast<std::size_t>(Export::Count)] = {};
    std::int64_t calls = 0;
    std::int64_t cpuReads = 0;
    std::int64_t allocations = 0;
    std::int64_t minorFaults = 0;
    std::int64_t ignored = 0;
    std::int64_t refused = 0;

    void addCounters(benchmark::State& state, bool freshThread) const
    {
        const double n = static_cast<double>(state.iterations());
        if (n == 0) {
            return;
        }
        for (std::size_t i = 0; i < std::size(kExportNames); ++i) {
            const auto kind = static_cast<Export>(i);
            if (!freshThread && (kind == Export::RegisterThread || kind == Export::UnregisterThread)) {
                continue;
            }
            state.counters[std::string("us.") + kExportNames[i]] = exportSeconds[i] * 1e6 / n;
            if (exportAllocations[i] != 0) {
                state.counters[std::string("allocations.") + kExportNames[i]] =
                    static_cast<double>(exportAllocations[i]) / n;
            }
        }
        state.counters["calls"] = static_cast<double>(calls) / n;
        state.counters["cpuReads"] = static_cast<double>(cpuReads) / n;
        state.counters["allocations"] = static_cast<double>(allocations) / n;
        state.counters["minorFaults"] = static_cast<double>(minorFaults) / n;
        state.counters["ignoredPaths"] = static_cast<double>(ignored) / n;
        state.counters["refused"] = static_cast<double>(refused) / n;
    }
};

std::int64_t threadMinorFaults()
{
    rusage usage{};
    return ::getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_minflt : 0;
}

/// One traced /nested request as the driver makes it on the serving thread: path start from
/// absent tags, the web-request attachment of the next node and its enter fill, the
/// middleware's node, the thread's registration (on its first request only) and its active
/// path, load_cart's node, price_items' with apply_discount's inside it, the trace ids asked for
/// by start_response, the active path cleared, the exit fill, the middleware's exit, the path
/// end, and on a thread of its own the registration dropped as the thread ends. With `gapBytes`
/// the interpreter's work between the calls is swept through the caches first (untimed).
/// Returns the seconds spent inside the calls.
double nestedRequest(const RequestExports& x, technology::python::PythonAgent* agent,
                     const correlation::MethodId (&methods)[4], const NestedRequest& request,
                     benchsupport::CacheDisturber& disturber, std::size_t gapBytes,
                     bool freshThread, RequestTotals& totals)
{
    double spent = 0;
    const auto call = [&](Export kind, auto&& f) {
        disturber.gap(gapBytes);
        ++totals.calls;
        const std::size_t allocationsBefore = benchsupport::threadAllocations();
        const auto start = std::chrono::steady_clock::now();
        const auto account = [&] {
            const double s =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const auto i = static_cast<std::size_t>(kind);
            totals.exportSeconds[i] += s;
            totals.exportAllocations[i] +=
                static_cast<std::int64_t>(benchsupport::threadAllocations() - allocationsBefore);
            spent += s;
        };
        if constexpr (std::is_void_v<decltype(f())>) {
            f();
            account();
        } else {
            auto result = f();
            account();
            return result;
        }
    };
    const std::uint64_t tid = static_cast<std::uint64_t>(::gettid());
    const std::int64_t readsBefore = benchsupport::t_threadCpuReads;
    const std::size_t allocationsBefore = benchsupport::threadAllocations();
    const std::int64_t faultsBefore = threadMinorFaults();

    const correlation::HTrelline path = call(Export::StartPathWithTags, [&] {
        return x.startPathWithTags(agent, nullptr, nullptr, nullptr, 1);
    });
    totals.refused += path == 0 ? 1 : 0;
    totals.ignored += x.isIgnoredPath(agent, path) ? 1 : 0;
    const correlation::HAttachment handle = call(
        Export::AttachmentHandle, [&] { return x.attachmentHandle(agent, path, 0, 22, 1, 0); });
    call(Export::FillEnter, [&] {
        x.fillEnter(agent, path, handle, "127.0.0.1", "GET", "http://127.0.0.1:8000/nested", "",
                    nullptr, "127.0.0.1:8000", "front-service", "localhost", "/", nullptr, 0,
                    "127.0.0.1", request.requestHeaders, 5, request.attributes, 1);
    });
    const correlation::SerialNo root =
        call(Export::MethodEnter, [&] { return x.methodEnter(agent, path, methods[0], 0); });
    if (freshThread) {
        call(Export::RegisterThread, [&] {
            x.registerThread(agent, tid, 1, 0, "Thread-1 (process_request_thread)");
        });
    }
    call(Export::TrackThread, [&] { return x.trackThread(agent, tid, path); });
    const correlation::SerialNo loadCart =
        call(Export::MethodEnter, [&] { return x.methodEnter(agent, path, methods[1], 0); });
    call(Export::MethodExit, [&] { return x.methodExit(agent, path, loadCart); });
    const correlation::SerialNo priceItems =
        call(Export::MethodEnter, [&] { return x.methodEnter(agent, path, methods[2], 0); });
    const correlation::SerialNo applyDiscount =
        call(Export::MethodEnter, [&] { return x.methodEnter(agent, path, methods[3], 0); });
    call(Export::MethodExit, [&] { return x.methodExit(agent, path, applyDiscount); });
    call(Export::MethodExit, [&] { return x.methodExit(agent, path, priceItems); });
    char traceId[33];
    char spanId[17];
    bool ignored = false;
    call(Export::TraceData, [&] {
        return x.traceData(agent, path, traceId, sizeof traceId, spanId, sizeof spanId, &ignored);
    });
    call(Export::TrackThread, [&] { return x.trackThread(agent, tid, 0); });
    call(Export::FillExit, [&] {
        x.fillExit(agent, path, handle, 200, request.responseHeaders, 4, nullptr, 0);
    });
    call(Export::MethodExit, [&] { return x.methodExit(agent, path, root); });
    call(Export::EndPath, [&] { x.endPath(agent, path); });
    if (freshThread) {
        call(Export::UnregisterThread, [&] { x.unregisterThread(agent, tid); });
    }

    totals.cpuReads += benchsupport::t_threadCpuReads - readsBefore;
    totals.allocations +=
        static_cast<std::int64_t>(benchsupport::threadAllocations() - allocationsBefore);
    totals.minorFaults += threadMinorFaults() - faultsBefore;
    return spent;
}

/// What a request may take, held in every run (the smoke runs too): once the pools hold what a
/// round of requests needs, a request allocates nothing, on a thread of its own as on a served
/// one (its attachment, made anew by the pool, takes the block that an attachment of the round
/// before left in the attachment block cache), and reads the thread CPU-time clock at most at
/// each method node's enter and exit. A round begins with a flush, which returns the previous
/// round's paths and nodes to their pools and their attachments' blocks to the cache; a late
/// sender only lets the pools grow in that round, so the figure holds if any of the rounds
/// after the first keeps it. A round may still take a few blocks more on a loaded machine: a
/// sender that has not yet given all of the previous round's paths back lets the path pool
/// make new ones, each with its attachment table's room (both in path start).
/// One allocation in every fourth request would not pass. Returns the failure, empty when
/// held.
std::string heldRequestFigures(const RequestExports& x, technology::python::PythonAgent* agent,
                               const correlation::MethodId (&methods)[4],
                               const NestedRequest& request, bool freshThread,
                               agent::SubPathSender* sender)
{
    constexpr std::int64_t ROUND = 64;
    constexpr int ROUNDS = 8;
    constexpr std::int64_t ALLOCATIONS = 0;
    constexpr std::int64_t OCCASIONAL = ROUND / 16;
    constexpr auto CPU_READS =
        static_cast<std::int64_t>(2 * std::extent_v<std::remove_reference_t<decltype(methods)>>);
    benchsupport::CacheDisturber untouched;
    RequestTotals totals;
    correlation::SubPathPool& paths = agent->lazyGetCorrelation().pathPool();
    correlation::NodePool& nodes = agent->lazyGetCorrelation().nodePool();
    const std::int64_t idle = paths.getInUse();
    std::size_t pathsMade = 0;
    std::uint64_t nodesMade = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        // Every path of the round before back in the pool first (a sent path goes back a cycle
        // later, and a loaded sender's cycle comes late): a round that began with paths still
        // out would make new ones, each with its attachment table's room.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        do {
            if (sender != nullptr) {
                sender->flush(std::int64_t{5'000'000'000});
            }
        } while (paths.getInUse() > idle && std::chrono::steady_clock::now() < deadline);
        totals = RequestTotals{};
        const std::size_t pathsBefore = paths.getMadeCount();
        const std::uint64_t nodesBefore = nodes.getCreatedCount();
        for (std::int64_t i = 0; i < ROUND; ++i) {
            const auto serve = [&] {
                const benchsupport::ThreadCpuReads reads(false);
                nestedRequest(x, agent, methods, request, untouched, 0, freshThread, totals);
            };
            if (freshThread) {
                std::thread(serve).join();
            } else {
                serve();
            }
        }
        pathsMade = paths.getMadeCount() - pathsBefore;
        nodesMade = nodes.getCreatedCount() - nodesBefore;
        if (round > 0 && totals.refused == 0 && totals.ignored == 0 &&
            totals.allocations <= ALLOCATIONS * ROUND + OCCASIONAL &&
            totals.cpuReads <= CPU_READS * ROUND) {
            // The timed requests begin with the pools as full as these left them.
            if (sender != nullptr) {
                sender->flush(std::int64_t{5'000'000'000});
            }
            return {};
        }
    }
    const auto perRequest = [](std::int64_t count) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", static_cast<double>(count) / ROUND);
        return std::string(text);
    };
    std::string failure = freshThread ? "a request on a thread of its own" : "a served request";
    failure += " took " + perRequest(totals.allocations) + " allocations (at most " +
               std::to_string(ALLOCATIONS) + ", " + std::to_string(OCCASIONAL) +
               " more a round) and " + perRequest(totals.cpuReads) +
               " thread CPU-time reads (at most " + std::to_string(CPU_READS) +
               ") in the last of " + std::to_string(ROUNDS) + " rounds of " +
               std::to_string(ROUND) + " requests, " +
               std::to_string(totals.refused + totals.ignored) + " refused or ignored, " +
               std::to_string(pathsMade) + " paths and " + std::to_string(nodesMade) +
               " nodes new to their pools; by export:";
    for (std::size_t i = 0; i < std::size(kExportNames); ++i) {
        if (totals.exportAllocations[i] != 0) {
            failure +=
                std::string(" ") + kExportNames[i] + " " + perRequest(totals.exportAllocations[i]);
        }
    }
    return failure;
}

/// The exported calls of one traced request as the test driver makes them for the web
/// application's /nested route (its p50 runs compare with bench_webapp's lib_us), 16 calls
/// (18 on a thread of its own); manual time: only those calls, each export's share in the
/// "us.<export>" counters.
/// - `disturb:1` empties the caches and TLBs between requests (untimed), which is how a serving
///   worker meets the library; `disturb:2` only the TLBs and the first two cache levels, for the
///   share of the last-level cache's misses;
/// - `gapKiB` sweeps that much between any two calls as well, for the interpreter's own work
///   between them (which in a worker leaves the library's lines and pages cold at every call);
/// - `thread:1` serves each request on a new thread (registered on its first request and
///   dropped at its end), as wsgiref's threading server does;
/// - `lib:1` calls the built library loaded with dlopen, as the interpreter calls it, instead of
///   the exports linked into this program;
/// - `cpuStub:1` answers the thread CPU-time reads without their system call (counter
///   `cpuReads`: the reads the calls made, system calls each).
/// `allocations` and `minorFaults` are the serving thread's per request.
void BM_RequestThroughExports(benchmark::State& state)
{
    const bool disturb = state.range(0) != 0;
    const bool pagesOnly = state.range(0) == 2;
    const std::size_t gapBytes = static_cast<std::size_t>(state.range(1)) * 1024;
    const bool freshThread = state.range(2) != 0;
    const bool loaded = state.range(3) != 0;
    const bool stub = state.range(4) != 0;
    ExportAgent& a = exportAgent();
    if (!a.tracing) {
        state.SkipWithError("the agent opened no path");
        return;
    }
    RequestExports calls = RequestExports::linked();
    technology::python::PythonAgent* agent = a.agent;
    if (loaded) {
        LoadedAgent& l = loadedAgent();
        if (!l.tracing) {
            state.SkipWithError(l.failure.c_str());
            return;
        }
        calls = l.calls;
        agent = l.agent;
    }
    const NestedRequest request;
    benchsupport::CacheDisturber disturber;
    // The linked agent's pools are paced as in the other benchmarks; the loaded agent's are out
    // of reach, and its runs are slow enough (a sweep per request) for its sender.
    std::optional<benchsupport::PathStartPacer> pacer;
    if (!loaded) {
        pacer.emplace(a.agent->lazyGetCorrelation(), a.agent->getSubPathSender());
    }
    const correlation::MethodId methods[4] = {
        calls.registerMethod(agent, "Middleware", "__call__", "agentdriver.py", 0),
        calls.registerMethod(agent, "", "load_cart", "webapp.py", 0),
        calls.registerMethod(agent, "", "price_items", "webapp.py", 0),
        calls.registerMethod(agent, "", "apply_discount", "webapp.py", 0)};
    if (!loaded && !disturb && gapBytes == 0 && !stub) {
        const std::string failure = heldRequestFigures(calls, agent, methods, request, freshThread,
                                                       a.agent->getSubPathSender());
        if (!failure.empty()) {
            state.SkipWithError(failure.c_str());
            return;
        }
    }
    if (disturb) {
        disturber.prepare(gapBytes != 0);
    }
    RequestTotals totals;
    const auto serve = [&] {
        const benchsupport::ThreadCpuReads reads(stub);
        return nestedRequest(calls, agent, methods, request, disturber, gapBytes, freshThread,
                             totals);
    };
    for (auto _ : state) {
        if (disturb) {
            disturber.disturb(pagesOnly);
        }
        double seconds = 0;
        if (freshThread) {
            std::thread([&] { seconds = serve(); }).join();
        } else {
            seconds = serve();
        }
        state.SetIterationTime(seconds);
        if (pacer) {
            pacer->pace(state);
        }
    }
    totals.addCounters(state, freshThread);
    if (pacer) {
        pacer->addCounters(state);
    }
}
// Hot; caches emptied between requests; and the worker's conditions: swept between the calls
// too, linked and loaded, on the serving thread (as a gunicorn worker) and on a thread per
// request (as wsgiref), each also with the CPU-time reads stubbed.
BENCHMARK(BM_RequestThroughExports)
    ->ArgNames({"disturb", "gapKiB", "thread", "lib", "cpuStub"})
    ->Args({0, 0, 0, 0, 0})
    ->Args({0, 0, 0, 0, 1})
    ->Args({1, 0, 0, 0, 0})
    ->Args({1, 0, 0, 0, 1})
    ->Args({2, 0, 0, 0, 1})
    ->Args({0, 0, 1, 0, 0})
    ->Args({1, 256, 0, 0, 0})
    ->Args({1, 256, 0, 1, 0})
    ->Args({1, 256, 0, 1, 1})
    ->Args({1, 256, 1, 0, 0})
    ->Args({1, 256, 1, 1, 0})
    ->Args({1, 256, 1, 1, 1})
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
    return benchsupport::runBenchmarks(argc, argv, [] {
        g_loadedAgent.reset();
        g_agent.reset();
    });
}
