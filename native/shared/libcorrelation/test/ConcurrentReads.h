#pragma once

#include <atomic>
#include <thread>
#include <vector>

namespace correlationtest {

/// Runs `read` (returning whether what it saw was consistent) on `threads` threads, each at
/// least `minimumReads` times and until `update` has finished on the calling thread. Returns
/// the number of inconsistent reads.
template <typename Read, typename Update>
int readWhileUpdating(Read read, Update update, int threads = 3, int minimumReads = 100)
{
    std::atomic<bool> done{false};
    std::atomic<int> inconsistent{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < threads; ++t) {
        readers.emplace_back([&] {
            for (int rounds = 0; !done.load(std::memory_order_acquire) || rounds < minimumReads;
                 ++rounds) {
                if (!read()) {
                    inconsistent.fetch_add(1);
                }
            }
        });
    }
    update();
    done.store(true, std::memory_order_release);
    for (std::thread& reader : readers) {
        reader.join();
    }
    return inconsistent.load();
}

} // namespace correlationtest
