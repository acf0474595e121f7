// The message allocator's blocks in a burst made on one thread and freed on another, as the
// sub-path sender makes its messages and the async sender frees them once their envelope is
// posted; after each message the making thread also allocates a small record that outlives the
// burst (as the next cycle's messages and their queue entries do). shortLived:0 takes the
// blocks with alloc (malloc), shortLived:1 with allocShortLived (runs of the allocator's own).
// Counters: kib_left, the anonymous resident memory five bursts leave behind once their blocks
// are freed, the small records still live, against before the first burst; runs_left, the
// allocator's runs still mapped then. Both come from a child forked before this process made
// any burst, so that neither case finds the other's free space in the arenas; the time is the
// parent's, per burst.
#include <agent/communication/MessageAllocator.h>

#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

namespace {

using agent::communication::MessageAllocator;

// The process's anonymous resident size (RssAnon), KiB.
long anonKib()
{
    FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) {
        return 0;
    }
    long kib = 0;
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, "RssAnon:", 8) == 0) {
            kib = std::strtol(line + 8, nullptr, 10);
        }
    }
    std::fclose(status);
    return kib;
}

constexpr int MESSAGES = 3000;
constexpr std::size_t MESSAGE_BYTES = 1100;

// One burst: the blocks made on a thread of its own (with a record each that stays in
// records), then freed here.
void burst(MessageAllocator& allocator, bool shortLived, std::vector<void*>& records)
{
    std::vector<void*> blocks;
    std::thread maker([&] {
        blocks.reserve(MESSAGES);
        for (int i = 0; i < MESSAGES; ++i) {
            void* block = shortLived ? allocator.allocShortLived(MESSAGE_BYTES)
                                     : allocator.alloc(MESSAGE_BYTES);
            if (block != nullptr) {
                std::memset(block, i & 0xff, MESSAGE_BYTES);
                blocks.push_back(block);
            }
            records.push_back(std::malloc(40));
        }
    });
    maker.join();
    for (void* block : blocks) {
        allocator.free(block);
    }
    benchmark::DoNotOptimize(blocks.data());
}

struct Left {
    double kib = 0;
    double runs = 0;
};

// Five bursts in a forked child: what they leave behind.
Left leftInChild(bool shortLived)
{
    int fds[2];
    if (::pipe(fds) != 0) {
        return {};
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        MessageAllocator allocator(64 << 20);
        std::vector<void*> records;
        records.reserve(5 * MESSAGES);
        const long before = anonKib();
        for (int i = 0; i < 5; ++i) {
            burst(allocator, shortLived, records);
        }
        const Left left{static_cast<double>(anonKib() - before),
                        static_cast<double>(MessageAllocator::mappedRuns())};
        const bool written = ::write(fds[1], &left, sizeof left) == sizeof left;
        ::_exit(written ? 0 : 1);
    }
    ::close(fds[1]);
    Left left;
    if (child < 0 || ::read(fds[0], &left, sizeof left) != sizeof left) {
        left = {};
    }
    ::close(fds[0]);
    if (child > 0) {
        int status = 0;
        ::waitpid(child, &status, 0);
    }
    return left;
}

void BM_MessageBurstAcrossThreads(benchmark::State& state)
{
    // Measured at the first call, before the parent made any burst.
    static const std::pair<Left, Left> left{leftInChild(false), leftInChild(true)};
    const bool shortLived = state.range(0) != 0;
    MessageAllocator allocator(64 << 20);
    std::vector<void*> records;
    for (auto _ : state) {
        burst(allocator, shortLived, records);
    }
    const Left& figures = shortLived ? left.second : left.first;
    state.counters["kib_left"] = figures.kib;
    state.counters["runs_left"] = figures.runs;
    for (void* record : records) {
        std::free(record);
    }
    state.SetItemsProcessed(state.iterations() * MESSAGES);
}
BENCHMARK(BM_MessageBurstAcrossThreads)
    ->ArgName("shortLived")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);

} // namespace
