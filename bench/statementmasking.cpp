// Masking the values of a 64 KiB JSON statement, as UTF-8 (scanned by bytes) and as UTF-16
// (converted, scanned by 16-bit units and converted back).

#include <correlation/attachments/StatementMasking.h>

#include <util/ccsid/Ccsid.h>

#include <basics/string/EncodedString.h>

#include <benchmark/benchmark.h>

#include <string>

namespace {

std::string jsonStatement()
{
    std::string text = "{\"find\": \"orders\", \"filter\": {\"$or\": [";
    for (int i = 0; text.size() < 64 * 1024 - 200; ++i) {
        text += "{\"customer\": \"name " + std::to_string(i) + "\", \"total\": " +
                std::to_string(i * 17) + ".5, \"paid\": true, \"note\": null}, ";
    }
    text += "{}]}}";
    return text;
}

void BM_MaskStatementUtf8(benchmark::State& state)
{
    const util::HashableString text(jsonStatement());
    for (auto _ : state) {
        benchmark::DoNotOptimize(correlation::maskStatementValues(text, 0x1f));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(text.length()));
}
BENCHMARK(BM_MaskStatementUtf8);

void BM_MaskStatementUtf16(benchmark::State& state)
{
    const std::string utf8 = jsonStatement();
    std::string wide;
    wide.reserve(utf8.size() * 2);
    for (const char c : utf8) {
        wide += c;
        wide += '\0';
    }
    const util::HashableString text(basics::string::EncodedString(wide, util::ccsid::UTF16LE));
    for (auto _ : state) {
        benchmark::DoNotOptimize(correlation::maskStatementValues(text, 0x1f));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(utf8.size()));
}
BENCHMARK(BM_MaskStatementUtf16);

} // namespace
