// Cost of the spin words of the plain-C layer when nobody else wants them: the price every
// low-level log call and once-initialiser pays on its fast path.
#include <zq/refinit.h>
#include <zq/rwspin.h>

#include <benchmark/benchmark.h>

namespace {

void BM_RwspinExclusive(benchmark::State& state)
{
    zq_rwspin word = 0;
    for (auto _ : state) {
        zq_rwspin_lock(&word);
        benchmark::ClobberMemory();
        zq_rwspin_unlock(&word);
    }
    benchmark::DoNotOptimize(word);
}
BENCHMARK(BM_RwspinExclusive);

void BM_RwspinShared(benchmark::State& state)
{
    zq_rwspin word = 0;
    for (auto _ : state) {
        zq_rwspin_lockRead(&word);
        benchmark::ClobberMemory();
        zq_rwspin_unlockRead(&word);
    }
    benchmark::DoNotOptimize(word);
}
BENCHMARK(BM_RwspinShared);

int initOnce(void*)
{
    return 1;
}

void finiOnce(void*) {}

// One user keeps the word initialised, so each round adds and removes a further user.
void BM_RefinitAcquireRelease(benchmark::State& state)
{
    zq_refinit word = 0;
    zq_refinit_acquire(&word, initOnce, nullptr);
    for (auto _ : state) {
        benchmark::DoNotOptimize(zq_refinit_acquire(&word, initOnce, nullptr));
        benchmark::DoNotOptimize(zq_refinit_release(&word, finiOnce, nullptr));
    }
    zq_refinit_release(&word, finiOnce, nullptr);
}
BENCHMARK(BM_RefinitAcquireRelease);

} // namespace
