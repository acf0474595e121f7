// Appending to a growing byte buffer: small pieces into a reserved buffer (no allocation on the
// way), and the in-place writer's ensureRemaining / write / advance step.

#include <util/GrowingByteBuffer.h>

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

constexpr std::size_t kReserved = 64 * 1024;

void putPieces(benchmark::State& state)
{
    const auto piece = static_cast<std::size_t>(state.range(0));
    const std::string bytes(piece, 'x');
    util::GrowingByteBuffer buffer(kReserved);
    const std::size_t pieces = kReserved / piece;
    for (auto _ : state) {
        buffer.clear();
        for (std::size_t i = 0; i < pieces; ++i) {
            benchmark::DoNotOptimize(buffer.put(bytes.data(), piece));
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pieces * piece));
}
BENCHMARK(putPieces)->Arg(8)->Arg(64)->Arg(512);

void writeInPlace(benchmark::State& state)
{
    util::GrowingByteBuffer buffer(kReserved);
    for (auto _ : state) {
        buffer.clear();
        for (std::size_t i = 0; i < kReserved / 8; ++i) {
            buffer.ensureRemaining(8);
            std::memcpy(buffer.data() + buffer.position(), &i, 8);
            buffer.advance(8);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kReserved));
}
BENCHMARK(writeInPlace);

} // namespace
