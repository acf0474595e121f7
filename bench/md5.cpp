// MD5 of a 1 KiB message, the size of the longest identifier inputs.

#include <zq/md5.h>

#include <benchmark/benchmark.h>

#include <string>

namespace {

void md5(benchmark::State& state)
{
    std::string input(static_cast<std::size_t>(state.range(0)), '\0');
    for (std::size_t i = 0; i < input.size(); ++i) {
        input[i] = static_cast<char>('a' + i % 26);
    }
    unsigned char digest[ZQ_MD5_DIGEST_LENGTH];
    for (auto _ : state) {
        MD5_CTX context;
        MD5Init(&context);
        MD5Update(&context, input.data(), static_cast<int>(input.size()));
        MD5Final(&context, digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

} // namespace

BENCHMARK(md5)->Arg(1024);
