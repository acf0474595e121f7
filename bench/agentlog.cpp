// The agent log: a statement whose level is disabled (a level test, nothing formatted), one
// line to the console (into /dev/null, so the figure is the log's own work plus the write
// call), and one line into the log file (written and flushed per line), by the plain log and
// by the forkable one, whose size check reads shared memory without a lock while the file is
// not full; that check alone is measured too.

#include <util/AgentLog.h>
#include <util/ForkableLog.h>

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

// bench_smoke prefixes the names with the file's (SmokeNames.h).
#ifndef ZQ_BENCH_NAME
#define ZQ_BENCH_NAME(name) name
#endif

namespace {

using util::AgentLog;
using util::Log;

// Counts what reaches the format step.
class CountingAgentLog : public AgentLog {
public:
    CountingAgentLog() : AgentLog(false) {}
    std::string format(const char* message, int level, int category) override
    {
        ++formatted;
        return AgentLog::format(message, level, category);
    }
    long formatted = 0;
};

// Two texts in turn, so that no line is folded away as a repeat.
const char* const TEXTS[] = {"request /api/orders/4711 finished in 12 ms with status 200",
                             "request /api/orders/4712 finished in 13 ms with status 200"};

void BM_AgentLogDisabledLevel(benchmark::State& state)
{
    CountingAgentLog log;
    log.setConsoleLogLevel(Log::LEVEL_NONE);
    log.setFileLogLevel(Log::LEVEL_SEVERE);
    const std::string path = "/api/orders";
    int value = 4711;
    for (auto _ : state) {
        benchmark::DoNotOptimize(&log);
        if (Log::isLoggable(&log, Log::LEVEL_INFO)) {
            Log::logFormatted(&log, Log::LEVEL_INFO, "request {}/{} finished", path, value);
        }
    }
    if (log.formatted != 0) {
        state.SkipWithError("a disabled statement was formatted");
    }
}
BENCHMARK(BM_AgentLogDisabledLevel);

// Runs the loop on a log whose console is /dev/null and whose file is off.
template <typename Loop>
void onConsoleLog(benchmark::State& state, Loop loop)
{
    FILE* devNull = std::fopen("/dev/null", "we");
    if (devNull == nullptr) {
        state.SkipWithError("no /dev/null");
        return;
    }
    {
        AgentLog log(false);
        log.initConsole(devNull);
        log.setConsoleLogLevel(Log::LEVEL_INFO);
        log.setFileLogLevel(Log::LEVEL_NONE);
        loop(log);
    }
    std::fclose(devNull);
}

void BM_AgentLogConsoleLine(benchmark::State& state)
{
    onConsoleLog(state, [&state](AgentLog& log) {
        std::size_t i = 0;
        for (auto _ : state) {
            log.log(TEXTS[i++ & 1], Log::LEVEL_INFO, 0);
        }
    });
}
BENCHMARK(BM_AgentLogConsoleLine);

// The same with the message formatted from `{}` placeholders first, as most callers do.
void BM_AgentLogConsoleLineFormatted(benchmark::State& state)
{
    onConsoleLog(state, [&state](AgentLog& log) {
        const std::string path = "/api/orders";
        int value = 0;
        for (auto _ : state) {
            if (Log::isLoggable(&log, Log::LEVEL_INFO)) {
                Log::logFormatted(&log, Log::LEVEL_INFO, "request {}/{} finished in {} ms", path,
                                  ++value, 12);
            }
        }
    });
}
BENCHMARK(BM_AgentLogConsoleLineFormatted);

// One log shared by the benchmark's threads, writing into a file of a scratch directory.
struct FileLog {
    explicit FileLog(bool forkable = false)
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "zq_bench_agentlog_XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            directory = pattern;
            log = util::createAgentLog(forkable, false);
            log->setConsoleLogLevel(Log::LEVEL_NONE);
            log->setFileLogLevel(Log::LEVEL_INFO);
            log->setLogFile(directory + "/bench.log", 1LL << 40, std::nullopt, false, false);
        }
    }
    ~FileLog()
    {
        log.reset();
        std::error_code ec;
        std::filesystem::remove_all(directory, ec);
    }
    std::string directory;
    std::shared_ptr<AgentLog> log;
};

FileLog* g_fileLog = nullptr;

template <bool Forkable>
void BM_AgentLogFileLine(benchmark::State& state)
{
    if (state.thread_index() == 0) {
        g_fileLog = new FileLog(Forkable);
    }
    // Texts of their own per thread, so that interleaved lines are never repeats either.
    const std::string texts[] = {
        TEXTS[0] + std::string(" thread ") + std::to_string(state.thread_index()),
        TEXTS[1] + std::string(" thread ") + std::to_string(state.thread_index())};
    std::size_t i = 0;
    // The benchmark's threads start their loops together, after the setup above.
    for (auto _ : state) {
        if (g_fileLog->log) {
            g_fileLog->log->log(texts[i++ & 1].c_str(), Log::LEVEL_INFO, 0);
        }
    }
    if (state.thread_index() == 0) {
        if (!g_fileLog->log) {
            state.SkipWithError("no scratch directory");
        }
    }
}

void fileLogTeardown(const benchmark::State&)
{
    delete g_fileLog;
    g_fileLog = nullptr;
}
BENCHMARK(BM_AgentLogFileLine<false>)
    ->Name(ZQ_BENCH_NAME("BM_AgentLogFileLine"))
    ->Threads(1)
    ->Threads(4)
    ->Teardown(fileLogTeardown);
BENCHMARK(BM_AgentLogFileLine<true>)
    ->Name(ZQ_BENCH_NAME("BM_ForkableLogFileLine"))
    ->Threads(1)
    ->Threads(4)
    ->Teardown(fileLogTeardown);

// The size check before every file line of the forkable log, on an open file that is not full:
// the log's own (recursive) mutex and two shared-memory reads.
void BM_ForkableLogRotationCheck(benchmark::State& state)
{
    FileLog fileLog(true);
    if (!fileLog.log) {
        state.SkipWithError("no scratch directory");
        return;
    }
    fileLog.log->log("open the file", Log::LEVEL_INFO, 0);
    for (auto _ : state) {
        fileLog.log->rotateIfNeeded();
    }
    if (fileLog.log->getCurrentFileName().find(".0.") == std::string::npos) {
        state.SkipWithError("the file rotated");
    }
}
BENCHMARK(BM_ForkableLogRotationCheck);

} // namespace
