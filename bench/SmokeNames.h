#pragma once

// Included first by each of bench_smoke's generated units, with ZQ_BENCH_FILE naming the file:
// every benchmark the file registers is named "<file>:<name>", so that the file's ctest entry
// selects its own with a filter. Names given later with ->Name() take ZQ_BENCH_NAME.

#include <benchmark/benchmark.h>

#undef BENCHMARK
#define BENCHMARK(...)                                                                            \
    BENCHMARK_PRIVATE_DECLARE(_benchmark_) = (::benchmark::internal::RegisterBenchmarkInternal(  \
        new ::benchmark::internal::FunctionBenchmark(ZQ_BENCH_FILE ":" #__VA_ARGS__,              \
                                                     &__VA_ARGS__)))

#undef BENCHMARK_CAPTURE
#define BENCHMARK_CAPTURE(func, test_case_name, ...)                                              \
    BENCHMARK_PRIVATE_DECLARE(func) = (::benchmark::internal::RegisterBenchmarkInternal(         \
        new ::benchmark::internal::FunctionBenchmark(                                             \
            ZQ_BENCH_FILE ":" #func "/" #test_case_name,                                          \
            [](::benchmark::State& st) { func(st, __VA_ARGS__); })))

#define ZQ_BENCH_NAME(name) ZQ_BENCH_FILE ":" name
