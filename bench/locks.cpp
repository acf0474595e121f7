// Uncontended lock/unlock of each lock kind, through the util::Lock interface
// (as callers holding a Lock& pay it) and, for the spin words, bare.
#include <util/AprInitializer.h>
#include <util/AprPool.h>
#include <util/AtomicReadWriteLock.h>
#include <util/Lock.h>
#include <util/Mutex.h>
#include <util/MutexWithPool.h>
#include <util/ReadWriteLock.h>
#include <util/SpinLock.h>
#include <util/TypedReadWriteLock.h>
#include <util/detail/SpinLockWord.h>

#include <benchmark/benchmark.h>

#include <apr_thread_mutex.h>

#include <cstdint>
#include <memory>

namespace {

struct AprFixture {
    util::AprInitializer apr;
    util::AprPool pool;
};

AprFixture& apr()
{
    static AprFixture fixture;
    return fixture;
}

template <typename MakeLock>
void lockUnlock(benchmark::State& state, MakeLock make)
{
    std::unique_ptr<util::Lock> lock = make();
    util::Lock& ref = *lock;
    for (auto _ : state) {
        ref.lock();
        ref.unlock();
    }
}

template <typename MakeLock>
void lockReadUnlockRead(benchmark::State& state, MakeLock make)
{
    std::unique_ptr<util::Lock> lock = make();
    util::Lock& ref = *lock;
    for (auto _ : state) {
        ref.lockRead();
        ref.unlockRead();
    }
}

std::unique_ptr<util::Lock> nestedMutex()
{
    return std::make_unique<util::Mutex>(apr().pool.get());
}

std::unique_ptr<util::Lock> plainMutex()
{
    return std::make_unique<util::Mutex>(apr().pool.get(), APR_THREAD_MUTEX_UNNESTED);
}

std::unique_ptr<util::Lock> mutexWithPool()
{
    apr();
    return std::make_unique<util::MutexWithPool>();
}

std::unique_ptr<util::Lock> aprReadWriteLock()
{
    return std::make_unique<util::ReadWriteLock>(apr().pool.get());
}

std::unique_ptr<util::Lock> spinLock()
{
    return std::make_unique<util::SpinLock>();
}

std::unique_ptr<util::Lock> atomicReadWriteLock()
{
    return std::make_unique<util::AtomicReadWriteLock>();
}

std::unique_ptr<util::Lock> readersFirstLock()
{
    return std::make_unique<util::TypedReadWriteLock<util::ReadWritePriority::READERS_FIRST>>();
}

std::unique_ptr<util::Lock> writersFirstLock()
{
    return std::make_unique<util::TypedReadWriteLock<util::ReadWritePriority::WRITERS_FIRST>>();
}

void BM_SpinWord(benchmark::State& state)
{
    std::int32_t word = 0;
    for (auto _ : state) {
        util::detail::spinLockAcquire(word);
        util::detail::spinLockRelease(word);
        benchmark::DoNotOptimize(word);
    }
}
BENCHMARK(BM_SpinWord);

void BM_ReadWriteWordExclusive(benchmark::State& state)
{
    std::int32_t word = 0;
    for (auto _ : state) {
        util::AtomicReadWriteLock::lockWord(word);
        util::AtomicReadWriteLock::unlockWord(word);
        benchmark::DoNotOptimize(word);
    }
}
BENCHMARK(BM_ReadWriteWordExclusive);

void BM_ReadWriteWordShared(benchmark::State& state)
{
    std::int32_t word = 0;
    for (auto _ : state) {
        util::AtomicReadWriteLock::lockReadWord(word);
        util::AtomicReadWriteLock::unlockReadWord(word);
        benchmark::DoNotOptimize(word);
    }
}
BENCHMARK(BM_ReadWriteWordShared);

void BM_MutexTryLock(benchmark::State& state)
{
    util::Mutex mutex(apr().pool.get());
    for (auto _ : state) {
        benchmark::DoNotOptimize(mutex.tryLock());
        mutex.unlock();
    }
}
BENCHMARK(BM_MutexTryLock);

} // namespace

BENCHMARK_CAPTURE(lockUnlock, NestedMutex, nestedMutex);
BENCHMARK_CAPTURE(lockUnlock, PlainMutex, plainMutex);
BENCHMARK_CAPTURE(lockUnlock, MutexWithPool, mutexWithPool);
BENCHMARK_CAPTURE(lockUnlock, AprReadWriteLock, aprReadWriteLock);
BENCHMARK_CAPTURE(lockReadUnlockRead, AprReadWriteLock, aprReadWriteLock);
BENCHMARK_CAPTURE(lockUnlock, SpinLock, spinLock);
BENCHMARK_CAPTURE(lockUnlock, AtomicReadWriteLock, atomicReadWriteLock);
BENCHMARK_CAPTURE(lockReadUnlockRead, AtomicReadWriteLock, atomicReadWriteLock);
BENCHMARK_CAPTURE(lockUnlock, ReadersFirstLock, readersFirstLock);
BENCHMARK_CAPTURE(lockReadUnlockRead, ReadersFirstLock, readersFirstLock);
BENCHMARK_CAPTURE(lockUnlock, WritersFirstLock, writersFirstLock);
BENCHMARK_CAPTURE(lockReadUnlockRead, WritersFirstLock, writersFirstLock);
