#pragma once

// Benchmarks that run a CPython that pyenv installed as a child, which measures itself.

#include "Skip.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <stdlib.h>

namespace benchsupport {

/// The interpreter binary of version "3.12" (say) from pyenv's versions folder, or empty.
inline std::string pyenvPython(const std::string& version)
{
    const char* home = std::getenv("HOME");
    const char* root = std::getenv("PYENV_ROOT");
    const std::filesystem::path versions =
        std::filesystem::path(root != nullptr ? root : (home != nullptr ? home : "/root")) /
        (root != nullptr ? "versions" : ".pyenv/versions");
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(versions, ec)) {
        const std::string name = entry.path().filename().string();
        const std::filesystem::path binary = entry.path() / "bin" / ("python" + version);
        if (name.rfind(version + ".", 0) == 0 && std::filesystem::exists(binary)) {
            return binary.string();
        }
    }
    return {};
}

/// The pyenv CPython of `version` for a benchmark that loads a built library into it, or empty
/// after marking the benchmark skipped: in a sanitizer build (such a library loads only behind
/// its runtime, so the figure is a Release build's) or without that interpreter.
/// True, with the benchmark marked skipped, in a sanitizer build (an interpreter loading the
/// library there would need the sanitizer's runtime preloaded) or an unoptimised one: the
/// interpreter runs measure the library as it ships, and an unoptimised build's web runs
/// outlast a smoke entry's bound.
inline bool skippedOutsideOptimisedBuild(benchmark::State& state)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    benchsupport::skip(state, "sanitizer build");
    return true;
#elif !defined(NDEBUG)
    benchsupport::skip(state, "unoptimised build");
    return true;
#else
    static_cast<void>(state);
    return false;
#endif
}

inline std::string releaseBuildPython(benchmark::State& state, const std::string& version)
{
    if (skippedOutsideOptimisedBuild(state)) {
        return {};
    }
    std::string python = pyenvPython(version);
    if (python.empty()) {
        benchsupport::skip(state, "no CPython " + version + " under pyenv's versions folder");
    }
    return python;
}

/// Runs `script` in `python` with `arguments` (shell words) behind it once and returns the
/// number it prints; none, with the benchmark marked skipped, when it prints none.
inline std::optional<double> interpreterFigure(benchmark::State& state, const std::string& python,
                                               const char* script, const std::string& arguments)
{
    ::setenv("ZQ_BENCH_PYTHON_SCRIPT", script, 1);
    const std::string command = "'" + python + "' -c \"$ZQ_BENCH_PYTHON_SCRIPT\" " + arguments;
    FILE* pipe = ::popen(command.c_str(), "r");
    double figure = 0;
    const bool read = pipe != nullptr && std::fscanf(pipe, "%lf", &figure) == 1;
    if (pipe != nullptr) {
        ::pclose(pipe);
    }
    if (!read) {
        state.SkipWithError("the interpreter gave no figure");
        return std::nullopt;
    }
    return figure;
}

/// One run of `script` in `python` per iteration, with `arguments` (shell words) behind it; the
/// script prints the nanoseconds of one operation, which become the iteration's time (use with
/// UseManualTime).
inline void timeInterpreterRuns(benchmark::State& state, const std::string& python,
                                const char* script, const std::string& arguments)
{
    for (auto _ : state) {
        const std::optional<double> nanos = interpreterFigure(state, python, script, arguments);
        if (!nanos.has_value()) {
            return;
        }
        state.SetIterationTime(*nanos * 1e-9);
    }
}

} // namespace benchsupport
