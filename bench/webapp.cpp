// The traced web application against the same application untraced (webrun.py bench in a child
// interpreter, the test monitoring server on 127.0.0.1 as the sink): the latency of one request
// of the front service's /nested route (four method nodes, a web-request attachment) at p50 and
// p99 from one client thread, traced and untraced, and the memory the agent adds to each serving
// process, with stack sampling on at the agent's default rate: its private size (clean and dirty
// pages no other process maps: what one more worker costs), its proportional size (each shared
// page divided among the processes that map it), and beside them the resident size, all of it
// and its anonymous part alone (the rest is the library's and its dependencies' code and
// read-only data, mapped from the one page cache that every process shares and counted whole in
// every process's resident size). Single process: wsgiref
// in CPython 3.12; forking: Debian's gunicorn (two workers, one agent each), and the same with
// the application preloaded and one forkable agent made in the master (flavour 2: the size is
// each worker's, the watchdog and companion not counted). Beside the figures, where the added
// latency goes (reportDecomposition), and what the added memory is (reportMemoryByObject). Every
// figure is the median of ZQ_WEBBENCH_ROUNDS alternating pairs of runs (default 3).
// The monitoring server stands in for a remote one, whose work is not on the application's CPUs:
// it records nothing and runs in the idle scheduling class (ZQ_WEBBENCH_SERVER_CLASS=normal:
// in the normal one, competing with the application). ZQ_WEBBENCH_SERVER_CPUS (a CPU list) runs
// it there, off the application's CPUs; unset, it shares the CPUs the benchmark was started on.

#include "PythonChild.h"
#include "Skip.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <sched.h>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

struct WebFigures {
    double p50Micros = 0;
    double p99Micros = 0;
    double rssKib = 0;
    double anonKib = 0;
    // The run's name=value figures after the first four (webrun.py bench's second line).
    std::map<std::string, double> named;
};

// Every name=value word of what is left of the run's output; other words are passed over, so
// that either side may add figures without breaking the other.
void readNamedFigures(FILE* pipe, std::map<std::string, double>& named)
{
    std::string rest;
    char chunk[4096];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) {
        rest.append(chunk, got);
    }
    std::istringstream words(rest);
    for (std::string word; words >> word;) {
        const auto equals = word.find('=');
        if (equals == std::string::npos || equals == 0) {
            continue;
        }
        const char* text = word.c_str() + equals + 1;
        char* end = nullptr;
        const double value = std::strtod(text, &end);
        if (end != text && *end == '\0') {
            named[word.substr(0, equals)] = value;
        }
    }
}

double named(const WebFigures& figures, const std::string& name)
{
    const auto found = figures.named.find(name);
    return found != figures.named.end() ? found->second : 0;
}

// The driver's mean time per request (the middleware's call traced minus untraced, less the
// library's part), taken out of a traced latency.
double lessMeanDriver(double tracedMicros, const WebFigures& plain, const WebFigures& traced)
{
    return tracedMicros - (named(traced, "wall_us") - named(plain, "wall_us") -
                           named(traced, "lib_us"));
}

// A latency ratio with the driver's own share taken out as measured at the same percentile:
// what the driver-only run adds to the untraced latency. The library answers for the rest. The
// driver-only run's agent runs beside it, handed no request: what such an idle agent costs (the
// agent-idle runs: nothing measurable) falls on the driver's side.
double ratioWithoutDriver(double traced, double driverOnly, double plain)
{
    return (traced - (driverOnly - plain)) / plain;
}

// Where the added latency of a traced request goes, per request: the library's time inside the
// exports the driver calls (and per export, with the calls made), the driver's own Python and
// ctypes time (the middleware's whole call traced minus untraced, less the library's part), the
// CPU of the agent's other threads while the timed requests ran (and per thread), the test
// monitoring server's CPU, the gunicorn workers' wait for a CPU, what those leave of the added
// p50, and the ratios with the driver's time taken out (what the library answers for). Nothing
// when a run gave no profile.
void reportDecomposition(benchmark::State& state, const WebFigures& plain, const WebFigures& traced)
{
    if (!plain.named.contains("wall_us") || !traced.named.contains("wall_us") ||
        !traced.named.contains("lib_us")) {
        return;
    }
    const double lib = named(traced, "lib_us");
    const double driver = named(traced, "wall_us") - named(plain, "wall_us") - lib;
    const double threads = named(traced, "agent_threads_cpu_us");
    state.counters["lib_us_per_request"] = lib;
    // The serving thread's CPU inside the exports: lib_us less the waits for the GIL (wsgiref's
    // fresh request thread meets the previous one's end there).
    if (traced.named.contains("lib_cpu_us")) {
        state.counters["lib_cpu_us_per_request"] = named(traced, "lib_cpu_us");
    }
    // What going first adds to a call or its twin (ctypes' and the interpreter's path met
    // cold): the calls take turns, so lib_cpu_us leaves it out.
    if (traced.named.contains("first_cpu_us")) {
        state.counters["first_cpu_us_per_request"] = named(traced, "first_cpu_us");
    }
    // Inside the exports by the wall clock alone, timed without a system call between two
    // exports, so that the library's reuse of a thread's CPU-time reading works as unmeasured.
    // A gunicorn worker's serving thread is its only Python thread: no wait for the GIL.
    if (traced.named.contains("light_lib_us")) {
        state.counters["light_lib_us_per_request"] = named(traced, "light_lib_us");
    }
    state.counters["driver_us_per_request"] = driver;
    state.counters["driver_ctypes_us_per_request"] = named(traced, "ctypes_us");
    state.counters["agent_threads_cpu_us_per_request"] = threads;
    state.counters["sink_cpu_us_per_request"] = named(traced, "sink_cpu_us");
    if (traced.named.contains("serving_wait_us")) {
        // The gunicorn workers' serving threads waiting for a CPU while runnable: behind the
        // agent's threads, the test server or each other.
        state.counters["serving_wait_us_per_request"] = named(traced, "serving_wait_us");
        state.counters["serving_wait_added_us"] =
            named(traced, "serving_wait_us") - named(plain, "serving_wait_us");
    }
    state.counters["rest_us"] = traced.p50Micros - plain.p50Micros - lib - driver - threads;
    // The driver's mean time taken out at both percentiles: a slow request's driver is slower
    // than its mean, so this leaves part of the driver's tail in the p99 (the driver-only runs'
    // ratios, p50_ratio_without_driver and p99_ratio_without_driver, take it out as measured).
    state.counters["p50_ratio_less_mean_driver"] =
        lessMeanDriver(traced.p50Micros, plain, traced) / plain.p50Micros;
    state.counters["p99_ratio_less_mean_driver"] =
        lessMeanDriver(traced.p99Micros, plain, traced) / plain.p99Micros;
    for (const auto& [name, value] : traced.named) {
        if (name.starts_with("lib_us.") || name.starts_with("lib_cpu_us.") ||
            name.starts_with("calls.") || name.starts_with("switches.") ||
            name.starts_with("cpu_us.") || name.starts_with("first_cpu_us.") ||
            name.starts_with("light_lib_us.")) {
            state.counters[name] = value;
        }
    }
}

// ZQ_WEBBENCH_ROUNDS pairs of runs (default 3, at most 20).
int webRounds()
{
    const char* text = std::getenv("ZQ_WEBBENCH_ROUNDS");
    const int asked = text != nullptr ? std::atoi(text) : 0;
    return asked > 0 ? std::min(asked, 20) : 3;
}

// ZQ_WEBBENCH_REQUESTS timed requests a run (default 5000, at least 200): the p99 is then the
// 50th slowest, which moves much less from run to run than the 20th of 2000.
int webRequests()
{
    const char* text = std::getenv("ZQ_WEBBENCH_REQUESTS");
    const int asked = text != nullptr ? std::atoi(text) : 0;
    return asked > 0 ? std::max(asked, 200) : 5000;
}

double medianOf(std::vector<double> values)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double median(const std::vector<WebFigures>& runs, double WebFigures::*field)
{
    std::vector<double> values;
    for (const auto& run : runs) {
        values.push_back(run.*field);
    }
    return medianOf(std::move(values));
}

// Each figure's median over the runs; a named figure over the runs that have it.
WebFigures medianFigures(const std::vector<WebFigures>& runs)
{
    WebFigures result;
    result.p50Micros = median(runs, &WebFigures::p50Micros);
    result.p99Micros = median(runs, &WebFigures::p99Micros);
    result.rssKib = median(runs, &WebFigures::rssKib);
    result.anonKib = median(runs, &WebFigures::anonKib);
    std::map<std::string, std::vector<double>> named;
    for (const auto& run : runs) {
        for (const auto& [name, value] : run.named) {
            named[name].push_back(value);
        }
    }
    for (auto& [name, values] : named) {
        result.named[name] = medianOf(std::move(values));
    }
    return result;
}

// The resident memory the agent adds, by object (webrun.py's rss_kib.<object> and its pss_,
// private_ and anon_ twins: the library by part, each other file, the heap, the malloc arenas,
// each thread's stack, the rest of the anonymous memory), traced minus untraced. Objects that
// add less than 64 KiB resident are summed into "other", so that the list stays readable.
void reportMemoryByObject(benchmark::State& state, const WebFigures& plain,
                          const WebFigures& traced)
{
    static constexpr const char* kinds[] = {"rss_kib.", "pss_kib.", "private_kib.", "anon_kib."};
    std::set<std::string> objects;
    for (const auto* figures : {&plain, &traced}) {
        for (const auto& [name, value] : figures->named) {
            if (name.starts_with(kinds[0])) {
                objects.insert(name.substr(std::char_traits<char>::length(kinds[0])));
            }
        }
    }
    double other[4] = {};
    for (const auto& object : objects) {
        double added[4];
        for (int i = 0; i < 4; ++i) {
            added[i] = named(traced, kinds[i] + object) - named(plain, kinds[i] + object);
        }
        const bool own = object.starts_with("lib.");
        for (int i = 0; i < 4; ++i) {
            if (own || added[0] >= 64 || added[0] <= -64) {
                state.counters[kinds[i] + object] = added[i];
            } else {
                other[i] += added[i];
            }
        }
    }
    for (int i = 0; i < 4; ++i) {
        state.counters[std::string(kinds[i]) + "other"] = other[i];
    }
}

// What a traced run changes against the agent's defaults: runtime options of the agents
// (name=value, handed to webrun.py as they are), the CPUs of the test monitoring server (empty:
// ZQ_WEBBENCH_SERVER_CPUS, or beside the application) and its scheduling class ("normal", or
// empty: ZQ_WEBBENCH_SERVER_CLASS, or the idle class); driverOnly: the middleware calls request
// exports that do nothing (webapp_driver_stub.c), the agent otherwise as traced; agentIdle: the
// agent runs, but the middleware passes every request by it.
struct RunChange {
    std::vector<std::string> agentOptions;
    std::string serverCpus;
    std::string serverClass;
    bool driverOnly = false;
    bool agentIdle = false;
};

// The runs of one round besides the traced ones.
struct BaseRuns {
    std::vector<WebFigures> plain;
    std::vector<WebFigures> agentIdle;
    std::vector<WebFigures> driverOnly;
};

std::optional<WebFigures> runWebBench(benchmark::State& state, const std::string& python,
                                      bool gunicorn, bool master, bool traced, int requests,
                                      const RunChange& change = {})
{
    std::string command;
    if (!change.serverCpus.empty()) {
        command += "ZQ_WEBBENCH_SERVER_CPUS=" + change.serverCpus + " ";
    }
    if (!change.serverClass.empty()) {
        command += "ZQ_WEBBENCH_SERVER_CLASS=" + change.serverClass + " ";
    }
    command += "'" + python + "' '" ZQ_WEBRUN_SCRIPT "' bench --library '" +
               ZQ_SORBANIXPYTHON_LIBRARY + "' --server '" + ZQ_TEST_MONITORING_SERVER +
               "' --python '" + python + "' --requests " + std::to_string(requests) +
               (gunicorn ? " --gunicorn" : "") + (master ? " --master" : "") +
               (traced ? "" : " --untraced");
    for (const auto& option : change.agentOptions) {
        command += " --agent-option '" + option + "'";
    }
    if (change.driverOnly) {
        command += " --driver-stub '" ZQ_WEBAPP_DRIVER_STUB "'";
    }
    if (change.agentIdle) {
        command += " --agent-idle";
    }
    command += " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    WebFigures figures;
    const bool read =
        pipe != nullptr && std::fscanf(pipe, "%lf %lf %lf %lf", &figures.p50Micros,
                                       &figures.p99Micros, &figures.rssKib, &figures.anonKib) == 4;
    if (read) {
        readNamedFigures(pipe, figures.named);
    }
    if (pipe != nullptr) {
        ::pclose(pipe);
    }
    if (!read || !figures.named.contains("pss_kib") || !figures.named.contains("private_kib")) {
        state.SkipWithError("the web application run gave no figures");
        return std::nullopt;
    }
    return figures;
}

// The benchmark's flavour (range 0: wsgiref, 1: gunicorn with an agent per worker, 2: gunicorn
// with the agent in the master) and its interpreter.
struct Flavour {
    bool gunicorn = false;
    bool master = false;
    std::string python;
};

// The flavour, or nothing when the benchmark skipped itself. The gunicorn flavours run
// Debian's interpreter, which has gunicorn: they need no pyenv one.
std::optional<Flavour> flavourOf(benchmark::State& state)
{
    Flavour flavour{state.range(0) != 0, state.range(0) == 2, {}};
    if (!flavour.gunicorn) {
        flavour.python = benchsupport::releaseBuildPython(state, "3.12");
        return flavour.python.empty() ? std::nullopt : std::optional(flavour);
    }
    if (benchsupport::skippedOutsideOptimisedBuild(state)) {
        return std::nullopt;
    }
    flavour.python = "/usr/bin/python3";
    if (::access(flavour.python.c_str(), X_OK) != 0 ||
        std::system("/usr/bin/python3 -c 'import gunicorn' 2>/dev/null") != 0) {
        benchsupport::skip(state, "no Debian gunicorn");
        return std::nullopt;
    }
    return flavour;
}

// One round's untraced, agent-idle (when asked for) and driver-only runs, in turn; false when
// one gave nothing.
bool runBaseRuns(benchmark::State& state, const std::string& python, bool gunicorn, bool master,
                 int requests, bool withAgentIdle, BaseRuns& runs)
{
    RunChange idle;
    idle.agentIdle = true;
    RunChange driverOnly;
    driverOnly.driverOnly = true;
    auto plain = runWebBench(state, python, gunicorn, master, false, requests);
    if (!plain) {
        return false;
    }
    if (withAgentIdle) {
        auto agentIdle = runWebBench(state, python, gunicorn, master, true, requests, idle);
        if (!agentIdle) {
            return false;
        }
        runs.agentIdle.push_back(std::move(*agentIdle));
    }
    auto driver = runWebBench(state, python, gunicorn, master, true, requests, driverOnly);
    if (!driver) {
        return false;
    }
    runs.plain.push_back(std::move(*plain));
    runs.driverOnly.push_back(std::move(*driver));
    return true;
}

void BM_WebRequestTracedVsUntraced(benchmark::State& state)
{
    const std::optional<Flavour> flavour = flavourOf(state);
    if (!flavour) {
        return;
    }
    const auto& [gunicorn, master, python] = *flavour;
    const int requests = webRequests();
    // One set of runs swings by tens of percent at p99 on a machine doing anything else: the
    // runs alternate, untraced, agent idle, driver only, traced, and every figure is the median
    // over the rounds.
    const int rounds = webRounds();
    BaseRuns base;
    std::vector<WebFigures> tracedRuns;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            if (!runBaseRuns(state, python, gunicorn, master, requests, true, base)) {
                return;
            }
            auto tracedRun = runWebBench(state, python, gunicorn, master, true, requests);
            if (!tracedRun) {
                return;
            }
            tracedRuns.push_back(std::move(*tracedRun));
        }
        state.SetIterationTime(median(tracedRuns, &WebFigures::p50Micros) * 1e-6);
    }
    const WebFigures plain = medianFigures(base.plain);
    const WebFigures agentIdle = medianFigures(base.agentIdle);
    const WebFigures driverOnly = medianFigures(base.driverOnly);
    const WebFigures traced = medianFigures(tracedRuns);
    state.counters["rounds"] = rounds;
    state.counters["p50_untraced_us"] = plain.p50Micros;
    state.counters["p50_traced_us"] = traced.p50Micros;
    state.counters["p99_untraced_us"] = plain.p99Micros;
    state.counters["p99_traced_us"] = traced.p99Micros;
    state.counters["p50_ratio"] = traced.p50Micros / plain.p50Micros;
    state.counters["p99_ratio"] = traced.p99Micros / plain.p99Micros;
    // What the library answers for: the traced latency less what the driver alone adds.
    state.counters["p50_driver_only_us"] = driverOnly.p50Micros;
    state.counters["p99_driver_only_us"] = driverOnly.p99Micros;
    state.counters["p50_ratio_without_driver"] =
        ratioWithoutDriver(traced.p50Micros, driverOnly.p50Micros, plain.p50Micros);
    state.counters["p99_ratio_without_driver"] =
        ratioWithoutDriver(traced.p99Micros, driverOnly.p99Micros, plain.p99Micros);
    // The agent running beside the application, handed no request, against the application
    // without it.
    state.counters["p50_agent_idle_us"] = agentIdle.p50Micros;
    state.counters["p99_agent_idle_us"] = agentIdle.p99Micros;
    state.counters["p50_agent_idle_ratio"] = agentIdle.p50Micros / plain.p50Micros;
    state.counters["p99_agent_idle_ratio"] = agentIdle.p99Micros / plain.p99Micros;
    state.counters["rss_added_kib_per_process"] = traced.rssKib - plain.rssKib;
    state.counters["pss_added_kib_per_process"] =
        named(traced, "pss_kib") - named(plain, "pss_kib");
    state.counters["private_added_kib_per_process"] =
        named(traced, "private_kib") - named(plain, "private_kib");
    state.counters["anon_added_kib_per_process"] = traced.anonKib - plain.anonKib;
    reportDecomposition(state, plain, traced);
    reportMemoryByObject(state, plain, traced);
}
BENCHMARK(BM_WebRequestTracedVsUntraced)
    ->ArgName("gunicorn")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// A CPU the benchmark may use that is not among those it runs on, as a list for taskset; empty
// when it has none (the server then cannot be put apart).
std::string cpuApart()
{
    cpu_set_t own;
    if (::sched_getaffinity(0, sizeof own, &own) != 0) {
        return {};
    }
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    for (long cpu = online - 1; cpu >= 0; --cpu) {
        if (!CPU_ISSET(cpu, &own)) {
            return std::to_string(cpu);
        }
    }
    return {};
}

// How much of the traced request's added latency, at p50 and at p99, each activity beside the
// request answers for: the same flavour traced with the agent's defaults and with one thing
// changed at a time, each against the same untraced and driver-only runs, all alternating round
// by round. The changes: the stack sampler idle during the timed requests
// ("sampler_off"); the sub-path sender's cycle ten times longer ("sender_cycle_1s": a burst ten
// times larger about once in the two seconds of timed requests) and ten times shorter
// ("sender_cycle_10ms": the same work in smaller bursts); the test monitoring server on a CPU
// of its own, off the application's ("server_apart", when the benchmark may use a CPU it does
// not run on), and beside it in the normal scheduling class, competing with the application for
// its CPUs ("server_normal_class"). Each gives p50_ratio_without_driver.<change> and
// p99_ratio_without_driver.<change> beside those of the defaults (".defaults").
void BM_WebRequestTailByAgentActivity(benchmark::State& state)
{
    const std::optional<Flavour> flavour = flavourOf(state);
    if (!flavour) {
        return;
    }
    const auto& [gunicorn, master, python] = *flavour;
    std::vector<std::pair<std::string, RunChange>> changes = {
        {"defaults", {}},
        {"sampler_off", {{"optionPythonStackSamplingAmbientSampleRateMillis=3600000"}, {}, {}}},
        {"sender_cycle_1s", {{"subPathSender.sendFinishedPathsDelayUsec=1000000"}, {}, {}}},
        {"sender_cycle_10ms", {{"subPathSender.sendFinishedPathsDelayUsec=10000"}, {}, {}}},
    };
    if (const std::string apart = cpuApart(); !apart.empty()) {
        changes.push_back({"server_apart", {{}, apart, {}}});
    }
    changes.push_back({"server_normal_class", {{}, {}, "normal"}});
    const int requests = webRequests();
    const int rounds = webRounds();
    BaseRuns base;
    std::vector<std::vector<WebFigures>> tracedRuns(changes.size());
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            if (!runBaseRuns(state, python, gunicorn, master, requests, false, base)) {
                return;
            }
            for (std::size_t i = 0; i < changes.size(); ++i) {
                auto tracedRun =
                    runWebBench(state, python, gunicorn, master, true, requests, changes[i].second);
                if (!tracedRun) {
                    return;
                }
                tracedRuns[i].push_back(std::move(*tracedRun));
            }
        }
        state.SetIterationTime(median(tracedRuns[0], &WebFigures::p50Micros) * 1e-6);
    }
    const WebFigures plain = medianFigures(base.plain);
    const WebFigures driverOnly = medianFigures(base.driverOnly);
    state.counters["rounds"] = rounds;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const WebFigures traced = medianFigures(tracedRuns[i]);
        const std::string& name = changes[i].first;
        state.counters["p50_ratio_without_driver." + name] =
            ratioWithoutDriver(traced.p50Micros, driverOnly.p50Micros, plain.p50Micros);
        state.counters["p99_ratio_without_driver." + name] =
            ratioWithoutDriver(traced.p99Micros, driverOnly.p99Micros, plain.p99Micros);
        state.counters["agent_threads_cpu_us_per_request." + name] =
            named(traced, "agent_threads_cpu_us");
        state.counters["sink_cpu_us_per_request." + name] = named(traced, "sink_cpu_us");
    }
}
BENCHMARK(BM_WebRequestTailByAgentActivity)
    ->ArgName("gunicorn")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

} // namespace
