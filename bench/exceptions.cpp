// Cost of the agent's throw path with exception stack traces off: construct, copy into the
// located wrapper, throw and catch; no stack walk. The text of what() is built only on demand,
// so it is measured on its own.
#include "Skip.h"

#include <util/BaseException.h>
#include <util/IllegalStateException.h>
#include <util/ThrowWithLocation.h>
#include <util/stacktrace/ExceptionTraceHook.h>

#include <benchmark/benchmark.h>

namespace {

[[gnu::noinline]] void failStateCheck()
{
    UTIL_THROW(util::IllegalStateException("!mStarted"));
}

[[gnu::noinline]] void plainThrow()
{
    throw util::IllegalStateException("!mStarted");
}

bool walksStacks()
{
    return util::BaseException::isStackTraceEnabled() &&
           util::stacktrace::getExceptionTraceHook() != nullptr;
}

void BM_ThrowWithLocationAndCatch(benchmark::State& state)
{
    if (walksStacks()) {
        benchsupport::skip(state, "exception stack traces are switched on");
        return;
    }
    for (auto _ : state) {
        try {
            failStateCheck();
        } catch (const util::BaseException& e) {
            benchmark::DoNotOptimize(&e);
        }
    }
}
BENCHMARK(BM_ThrowWithLocationAndCatch);

// The same exception without location, for comparison with the wrapper's cost.
void BM_PlainThrowAndCatch(benchmark::State& state)
{
    for (auto _ : state) {
        try {
            plainThrow();
        } catch (const util::BaseException& e) {
            benchmark::DoNotOptimize(&e);
        }
    }
}
BENCHMARK(BM_PlainThrowAndCatch);

// What the catching side pays when it logs the exception.
void BM_ThrowCatchAndWhat(benchmark::State& state)
{
    if (walksStacks()) {
        benchsupport::skip(state, "exception stack traces are switched on");
        return;
    }
    for (auto _ : state) {
        try {
            failStateCheck();
        } catch (const util::BaseException& e) {
            benchmark::DoNotOptimize(e.what());
        }
    }
}
BENCHMARK(BM_ThrowCatchAndWhat);

} // namespace
