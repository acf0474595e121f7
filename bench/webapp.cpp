// The traced web application against the same application untraced (webrun.py bench in a child
// interpreter, the test monitoring server on 127.0.0.1 as the sink): the latency of one request
// of the front service's /nested route (four method nodes, a web-request attachment) at p50 and
// p99 from one client thread, traced and untraced, and the resident size the agent adds to each
// serving process, with stack sampling on at the agent's default rate: all of it, and its
// anonymous part alone (the rest is the library's and its dependencies' code and read-only data,
// mapped from the one page cache that every process shares), the proportional size (each shared
// page divided among the processes that map it) and the private size (clean and dirty pages no
// other process maps: what one more worker costs). Single process: wsgiref
// in CPython 3.12; forking: Debian's gunicorn (two workers, one agent each), and the same with
// the application preloaded and one forkable agent made in the master (flavour 2: the size is
// each worker's, the watchdog and companion not counted).

#include "PythonChild.h"
#include "Skip.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct WebFigures {
    double p50Micros = 0;
    double p99Micros = 0;
    double rssKib = 0;
    double pssKib = 0;
    double privateKib = 0;
    double anonKib = 0;
};

// Reads the rest of the figure line, after its first four fields: the proportional and the
// private size are its last two fields, whatever figures come between.
bool readSharedAndPrivate(FILE* pipe, WebFigures& figures)
{
    std::string line;
    char chunk[512];
    while (line.find('\n') == std::string::npos && std::fgets(chunk, sizeof chunk, pipe)) {
        line += chunk;
    }
    std::istringstream fields(line);
    std::vector<double> values;
    for (double value = 0; fields >> value;) {
        values.push_back(value);
    }
    if (values.size() < 2) {
        return false;
    }
    figures.pssKib = values[values.size() - 2];
    figures.privateKib = values.back();
    return true;
}

std::optional<WebFigures> runWebBench(benchmark::State& state, const std::string& python,
                                      bool gunicorn, bool master, bool traced, int requests)
{
    const std::string command = "'" + python + "' '" ZQ_WEBRUN_SCRIPT "' bench --library '" +
                                ZQ_SORBANIXPYTHON_LIBRARY + "' --server '" +
                                ZQ_TEST_MONITORING_SERVER + "' --python '" + python +
                                "' --requests " + std::to_string(requests) +
                                (gunicorn ? " --gunicorn" : "") + (master ? " --master" : "") +
                                (traced ? "" : " --untraced") +
                                " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    WebFigures figures;
    const bool read =
        pipe != nullptr && std::fscanf(pipe, "%lf %lf %lf %lf", &figures.p50Micros,
                                       &figures.p99Micros, &figures.rssKib, &figures.anonKib) == 4;
    const bool memoryRead = read && readSharedAndPrivate(pipe, figures);
    if (pipe != nullptr) {
        ::pclose(pipe);
    }
    if (!read || !memoryRead) {
        state.SkipWithError("the web application run gave no figures");
        return std::nullopt;
    }
    return figures;
}

void BM_WebRequestTracedVsUntraced(benchmark::State& state)
{
    // 0: wsgiref, 1: gunicorn with an agent per worker, 2: gunicorn with the agent in the master.
    const bool gunicorn = state.range(0) != 0;
    const bool master = state.range(0) == 2;
    std::string python = benchsupport::releaseBuildPython(state, "3.12");
    if (python.empty()) {
        return;
    }
    if (gunicorn) {
        python = "/usr/bin/python3";
        if (::access(python.c_str(), X_OK) != 0 ||
            std::system("/usr/bin/python3 -c 'import gunicorn' 2>/dev/null") != 0) {
            benchsupport::skip(state, "no Debian gunicorn");
            return;
        }
    }
    const int requests = 2000;
    WebFigures plain;
    WebFigures traced;
    for (auto _ : state) {
        const auto untracedRun = runWebBench(state, python, gunicorn, master, false, requests);
        const auto tracedRun = runWebBench(state, python, gunicorn, master, true, requests);
        if (!untracedRun || !tracedRun) {
            return;
        }
        plain = *untracedRun;
        traced = *tracedRun;
        state.SetIterationTime(traced.p50Micros * 1e-6);
    }
    state.counters["p50_untraced_us"] = plain.p50Micros;
    state.counters["p50_traced_us"] = traced.p50Micros;
    state.counters["p99_untraced_us"] = plain.p99Micros;
    state.counters["p99_traced_us"] = traced.p99Micros;
    state.counters["p50_ratio"] = traced.p50Micros / plain.p50Micros;
    state.counters["p99_ratio"] = traced.p99Micros / plain.p99Micros;
    state.counters["rss_added_kib_per_process"] = traced.rssKib - plain.rssKib;
    state.counters["pss_added_kib_per_process"] = traced.pssKib - plain.pssKib;
    state.counters["private_added_kib_per_process"] = traced.privateKib - plain.privateKib;
    state.counters["anon_added_kib_per_process"] = traced.anonKib - plain.anonKib;
}
BENCHMARK(BM_WebRequestTracedVsUntraced)
    ->ArgName("gunicorn")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

} // namespace
