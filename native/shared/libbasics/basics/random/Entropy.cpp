#include <basics/random/Entropy.h>

#include <basics/hash/Wyhash.h>
#include <basics/random/JitterEntropy.h>

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <new>
#include <random>
#include <thread>

namespace basics::random {

namespace {

std::atomic<std::uint64_t> g_collections{0};

std::uint64_t hashHostName() noexcept
{
    char name[256] = {};
    // A name too long is cut; the zero-filled buffer is hashed whole either way.
    (void)::gethostname(name, sizeof name - 1);
    return hash::wyhash(name, sizeof name, 1);
}

std::uint64_t measureJitter() noexcept
{
    // The table is mapped and unmapped here, not taken from malloc: its every page is touched
    // once, and a freed block of this size would stay resident in the host's heap (or, freed
    // after mmap, raise malloc's threshold for the host's later large blocks).
    void* table = ::mmap(nullptr, JitterEntropy::TABLE_SIZE, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (table == MAP_FAILED) {
        return 0;
    }
    std::uint64_t collected = 0;
    try {
        JitterEntropy jitter(static_cast<std::uint8_t*>(table));
        collected = jitter.collect();
    } catch (...) {
        collected = 0;
    }
    ::munmap(table, JitterEntropy::TABLE_SIZE);
    return collected;
}

struct ProcessEntropy {
    std::uint64_t hostNameHash;
    std::uint64_t jitter;
};

const ProcessEntropy& processEntropy() noexcept
{
    static const ProcessEntropy entropy{hashHostName(), measureJitter()};
    return entropy;
}

} // namespace

void fillEntropy(std::uint64_t* out, std::size_t n) noexcept
{
    enum : std::size_t {
        DEVICE_1,
        DEVICE_2,
        CALL_COUNTER,
        PROCESS_ID,
        THREAD_ID,
        STACK_ADDRESS,
        CODE_ADDRESS,
        HEAP_ADDRESS,
        CLOCK_1,
        CLOCK_2,
        CONSTANT,
        HOST_NAME,
        JITTER,
        WORDS
    };
    std::uint64_t block[WORDS] = {};

    try {
        std::random_device device;
        block[DEVICE_1] = device();
        block[DEVICE_2] = device();
    } catch (...) {
        block[DEVICE_1] = 0;
        block[DEVICE_2] = 0;
    }
    block[CALL_COUNTER] = g_collections.fetch_add(1, std::memory_order_relaxed);
    block[PROCESS_ID] = static_cast<std::uint64_t>(::getpid());
    // Without the threads library every thread id is the default one.
    const std::thread::id threadId = std::this_thread::get_id();
    block[THREAD_ID] = threadId == std::thread::id() ? 1 : std::hash<std::thread::id>()(threadId);
    block[STACK_ADDRESS] = reinterpret_cast<std::uintptr_t>(&block);
    block[CODE_ADDRESS] = reinterpret_cast<std::uintptr_t>(&detail::realtimeNanos);
    char* const probe = new (std::nothrow) char;
    block[HEAP_ADDRESS] = reinterpret_cast<std::uintptr_t>(probe);
    delete probe;
    block[CLOCK_1] = static_cast<std::uint64_t>(detail::realtimeNanos());
    block[CLOCK_2] = static_cast<std::uint64_t>(detail::realtimeNanos());
    block[CONSTANT] = 0xdb944b745f1cf87aULL;
    const ProcessEntropy& process = processEntropy();
    block[HOST_NAME] = process.hostNameHash;
    block[JITTER] = process.jitter;

    for (std::size_t i = 0; i < n; ++i) {
        out[i] = hash::wyhash(block, sizeof block, i);
    }
}

} // namespace basics::random
