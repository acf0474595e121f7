#include <basics/format/Printf.h>
#include <basics/logging/FormatPrintf.h>

#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

constexpr const char* kLogLine = "request %s finished: status=%d bytes=%lld duration=%f ms";

void BM_SnprintfLogLine(benchmark::State& state)
{
    char buffer[256];
    for (auto _ : state) {
        int length =
            basics::format::snprintf(buffer, sizeof(buffer), kLogLine, "/api/v1/orders/checkout",
                                     200, 1234567890123LL, 12.3456789);
        benchmark::DoNotOptimize(length);
        benchmark::DoNotOptimize(buffer);
    }
}
BENCHMARK(BM_SnprintfLogLine);

// The C library on the same line, as a yardstick for the engine above.
void BM_LibcSnprintfLogLine(benchmark::State& state)
{
    char buffer[256];
    for (auto _ : state) {
        int length = std::snprintf(buffer, sizeof(buffer), kLogLine, "/api/v1/orders/checkout", 200,
                                   1234567890123LL, 12.3456789);
        benchmark::DoNotOptimize(length);
        benchmark::DoNotOptimize(buffer);
    }
}
BENCHMARK(BM_LibcSnprintfLogLine);

std::string formatPrintf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = basics::logging::formatPrintf(format, args);
    va_end(args);
    return text;
}

// 600 characters outgrow the first 512-byte buffer and take a second pass.
void BM_FormatPrintf600(benchmark::State& state)
{
    const std::string text(600, 'x');
    for (auto _ : state) {
        std::string result = formatPrintf("%s", text.c_str());
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_FormatPrintf600);

void BM_FormatPrintfLogLine(benchmark::State& state)
{
    for (auto _ : state) {
        std::string result =
            formatPrintf(kLogLine, "/api/v1/orders/checkout", 200, 1234567890123LL, 12.3456789);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_FormatPrintfLogLine);

} // namespace
