#pragma once

// A benchmark that cannot run here (a sanitizer build, a missing interpreter) reports so with
// this prefix; a smoke entry fails on every other error a benchmark reports
// (bench/CMakeLists.txt), so that a broken benchmark never passes as skipped.

#include <benchmark/benchmark.h>

#include <string>

namespace benchsupport {

inline void skip(benchmark::State& state, const std::string& why)
{
    state.SkipWithError(("skipped: " + why).c_str());
}

} // namespace benchsupport
