#include <basics/random/Random.h>

#include <basics/hash/Wyhash.h>
#include <basics/random/Entropy.h>

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

namespace basics::random {

namespace {

// Entropy gathered once per process (the random device and the rest of fillEntropy, some
// microseconds a call); each new thread derives its seed from it, which a server that runs
// every request on a thread of its own would otherwise pay per request. A forked child
// gathers anew: the atfork handler marks it stale, and no lock is held across the fork.
struct ProcessSeed {
    enum : int { STALE, GATHERING, READY };
    std::atomic<int> state{STALE};
    std::uint64_t words[4] = {};
    std::uint64_t pid = 0;
    // Seeds are handed out in this order: no two threads of one process get the same block.
    std::atomic<std::uint64_t> threadsSeeded{0};
};

ProcessSeed g_processSeed;

void markProcessSeedStale() noexcept
{
    g_processSeed.state.store(ProcessSeed::STALE, std::memory_order_relaxed);
}

// Copies the process's words into out[0..4) and its id into out[4], gathering them when stale.
// A thread that finds another one gathering does not wait for it: it takes fresh entropy of its
// own this once.
void processSeedWords(std::uint64_t* out) noexcept
{
    static const bool registered = ::pthread_atfork(nullptr, nullptr, &markProcessSeedStale) == 0;
    ProcessSeed& seed = g_processSeed;
    if (seed.state.load(std::memory_order_acquire) == ProcessSeed::READY && registered) {
        for (int i = 0; i < 4; ++i) {
            out[i] = seed.words[i];
        }
        out[4] = seed.pid;
        return;
    }
    fillEntropy(out, 4);
    out[4] = static_cast<std::uint64_t>(::getpid());
    int expected = ProcessSeed::STALE;
    // Without the fork handler a child could not tell its words from its parent's: every
    // thread then gathers its own.
    if (registered && seed.state.compare_exchange_strong(expected, ProcessSeed::GATHERING,
                                                         std::memory_order_acquire)) {
        for (int i = 0; i < 4; ++i) {
            seed.words[i] = out[i];
        }
        seed.pid = out[4];
        seed.state.store(ProcessSeed::READY, std::memory_order_release);
    }
}

// The new thread's seed: the process's words and id with what tells this thread apart (its
// place in the process's count, its thread handle, its stack and the clock). No system call:
// on some virtual machines each one costs microseconds.
void threadSeed(std::uint64_t* out) noexcept
{
    std::uint64_t block[9];
    processSeedWords(block);
    block[5] = g_processSeed.threadsSeeded.fetch_add(1, std::memory_order_relaxed);
    block[6] = static_cast<std::uint64_t>(::pthread_self());
    block[7] = reinterpret_cast<std::uintptr_t>(&block);
    timespec now{};
    (void)::clock_gettime(CLOCK_MONOTONIC, &now);
    block[8] = static_cast<std::uint64_t>(now.tv_sec) * 1000000000ULL +
               static_cast<std::uint64_t>(now.tv_nsec);
    for (std::uint64_t i = 0; i < 4; ++i) {
        out[i] = hash::wyhash(block, sizeof block, i);
    }
}

[[gnu::noinline]] void initialise(Generator& generator) noexcept
{
    std::uint64_t seed[4];
    threadSeed(seed);
    // A device that exists but cannot be mapped must not keep the thread from random numbers:
    // it then goes without reseeding on VM clones.
    VmGenerationCounter vmGeneration(nullptr);
    try {
        vmGeneration = VmGenerationCounter();
    } catch (...) {
    }
    generator = Generator(seed[0], seed[1], seed[2], seed[3], vmGeneration, true);
}

} // namespace

Generator& threadGenerator() noexcept
{
    // Constant-initialised, so access needs no guard of its own.
    thread_local Generator t_generator;
    thread_local bool t_initialised = false;
    if (!t_initialised) [[unlikely]] {
        initialise(t_generator);
        t_initialised = true;
    }
    return t_generator;
}

std::ptrdiff_t chooseIndex(std::ptrdiff_t n)
{
    return chooseIndex(threadGenerator(), n);
}

std::ptrdiff_t chooseIndex(Generator& generator, std::ptrdiff_t n)
{
    if (n <= 0) [[unlikely]] {
        throwEmptyRange();
    }
    const auto count = static_cast<std::uint64_t>(n);
    // The multiply-shift below only spans 32-bit counts; larger ones would never reach the
    // indices from 2^32 on.
    if (count > 0xffffffffULL) [[unlikely]] {
        return static_cast<std::ptrdiff_t>(generator.nextBelow(count));
    }
    return static_cast<std::ptrdiff_t>((count * (generator.next() & 0xffffffffULL)) >> 32);
}

namespace detail {

void processSeedForTesting(std::uint64_t* out) noexcept
{
    std::uint64_t words[5];
    processSeedWords(words);
    for (int i = 0; i < 4; ++i) {
        out[i] = words[i];
    }
}

} // namespace detail

void throwEmptyRange()
{
    throw std::runtime_error("basics::random: cannot choose element in empty/negative range");
}

} // namespace basics::random
