#include <basics/encoding/conversion/UtfConversion.h>
#include <basics/string/EncodedString.h>
#include <basics/string/EncodedStringView.h>
#include <util/encoding/convert/Convert.h>

#include <benchmark/benchmark.h>

#include <string>

namespace {

namespace conv = basics::encoding::conversion;

// Texts of the given size: plain ASCII (URLs, SQL, names: the common case) or mixed, with
// two-, three- and four-byte characters among ASCII.
std::string makeText(std::size_t size, bool mixed)
{
    const char* ascii = "GET /api/v1/orders?id=42&state=open HTTP/1.1 ";
    const char* other = "caf\xc3\xa9 \xe2\x82\xac 12 \xf0\x9f\x98\x80 na\xc3\xafve ";
    std::string text;
    while (text.size() < size) {
        text += mixed ? other : ascii;
    }
    // Cut at a character boundary.
    std::size_t end = size;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    text.resize(end);
    return text;
}

void setBytes(benchmark::State& state, std::size_t bytes)
{
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_Utf8ToUtf16(benchmark::State& state)
{
    const std::string text = makeText(static_cast<std::size_t>(state.range(0)), state.range(1));
    std::u16string out;
    for (auto _ : state) {
        conv::utf8ToUtf16(text.data(), text.size(), out, conv::REPLACEMENT_CHARACTER);
        benchmark::DoNotOptimize(out.data());
    }
    setBytes(state, text.size());
}

void BM_Utf8ToUtf16Le(benchmark::State& state)
{
    const std::string text = makeText(static_cast<std::size_t>(state.range(0)), state.range(1));
    basics::string::EncodedString out;
    for (auto _ : state) {
        conv::utf8ToUtf16Le(text.data(), text.size(), out, conv::REPLACEMENT_CHARACTER);
        benchmark::DoNotOptimize(out.data());
    }
    setBytes(state, text.size());
}

void BM_Utf16ToUtf8(benchmark::State& state)
{
    const std::string text = makeText(static_cast<std::size_t>(state.range(0)), state.range(1));
    std::u16string wide;
    conv::utf8ToUtf16(text.data(), text.size(), wide, conv::REPLACEMENT_CHARACTER);
    std::string out;
    for (auto _ : state) {
        conv::utf16ToUtf8(wide.data(), wide.size(), out);
        benchmark::DoNotOptimize(out.data());
    }
    setBytes(state, text.size());
}

void BM_Utf16BeToUtf8(benchmark::State& state)
{
    const std::string text = makeText(static_cast<std::size_t>(state.range(0)), state.range(1));
    basics::string::EncodedString wide;
    conv::utf8ToUtf16Be(text.data(), text.size(), wide, conv::REPLACEMENT_CHARACTER);
    std::string out;
    for (auto _ : state) {
        conv::utf16BeToUtf8(wide.data(), wide.length() / 2, out);
        benchmark::DoNotOptimize(out.data());
    }
    setBytes(state, text.size());
}

// The whole CCSID round trip as the wire encoders use it, with a fresh result each time.
void BM_ConvertRoundTrip(benchmark::State& state)
{
    const basics::string::EncodedString text(
        makeText(static_cast<std::size_t>(state.range(0)), state.range(1)), util::ccsid::UTF8);
    for (auto _ : state) {
        const auto wide = util::encoding::convert::to(basics::string::EncodedStringView(text),
                                                      util::ccsid::UTF16BE);
        const auto back =
            util::encoding::convert::to(basics::string::EncodedStringView(wide), util::ccsid::UTF8);
        benchmark::DoNotOptimize(back.data());
    }
    setBytes(state, text.length());
}

// Sizes 1 KiB and 64 KiB; second argument 0 = ASCII, 1 = mixed.
void sizes(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"bytes", "mixed"});
    for (const int size : {1024, 64 * 1024}) {
        for (const int mixed : {0, 1}) {
            b->Args({size, mixed});
        }
    }
}

BENCHMARK(BM_Utf8ToUtf16)->Apply(sizes);
BENCHMARK(BM_Utf8ToUtf16Le)->Apply(sizes);
BENCHMARK(BM_Utf16ToUtf8)->Apply(sizes);
BENCHMARK(BM_Utf16BeToUtf8)->Apply(sizes);
BENCHMARK(BM_ConvertRoundTrip)->Apply(sizes);

} // namespace
