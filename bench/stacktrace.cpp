// Cost of recording a stack trace: walking the stack into the address buffer, nothing
// resolved. This is what a throw pays with exception stack traces switched on. Resolving and
// formatting, which happen only when a text is wanted, are measured apart.
#include <util/stacktrace/StackTrace.h>
#include <util/stacktrace/StackTraceText.h>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

// Recurses to the given depth before capturing, so that the walk has that many frames more.
[[gnu::noinline]] std::unique_ptr<util::stacktrace::StackTrace> captureAtDepth(int depth)
{
    std::unique_ptr<util::stacktrace::StackTrace> trace =
        depth == 0 ? util::stacktrace::StackTrace::capture(0, 256) : captureAtDepth(depth - 1);
    benchmark::ClobberMemory();
    return trace;
}

void BM_CaptureStackTrace(benchmark::State& state)
{
    const int depth = static_cast<int>(state.range(0));
    for (auto _ : state) {
        std::unique_ptr<util::stacktrace::StackTrace> trace = captureAtDepth(depth);
        benchmark::DoNotOptimize(trace.get());
    }
}
BENCHMARK(BM_CaptureStackTrace)->Arg(0)->Arg(16)->Arg(64);

// For comparison: the text of a trace, with every frame resolved.
void BM_FormatStackTrace(benchmark::State& state)
{
    const std::unique_ptr<util::stacktrace::StackTrace> trace = captureAtDepth(16);
    for (auto _ : state) {
        std::string text = util::stacktrace::formatStackTrace(*trace, "  at ", true, false);
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_FormatStackTrace);

} // namespace
