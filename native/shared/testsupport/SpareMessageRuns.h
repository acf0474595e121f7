#pragma once
// Bursts of short-lived message blocks, and the spare runs they leave in the message allocator
// once freed together, as the async sender's post of a burst of queued messages does.

#include <agent/communication/MessageAllocator.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstddef>
#include <cstring>
#include <vector>

namespace testsupport {

inline long threadMinorFaults()
{
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

/// Short-lived blocks of one size taken together, each written whole as a serialiser does, and
/// freed together.
struct ShortLivedBurst {
    agent::communication::MessageAllocator& allocator;
    std::size_t size;
    int count;
    std::vector<void*> blocks;
    /// Blocks the allocator refused.
    int refused = 0;

    /// The page faults the burst took.
    long make()
    {
        const long before = threadMinorFaults();
        for (int i = 0; i < count; ++i) {
            blocks.push_back(allocator.allocShortLived(size));
            EXPECT_NE(nullptr, blocks.back());
            if (blocks.back() == nullptr) {
                ++refused;
            } else {
                std::memset(blocks.back(), 0x5a, size);
            }
        }
        return threadMinorFaults() - before;
    }
    void free()
    {
        for (void* block : blocks) {
            allocator.free(block);
        }
        blocks.clear();
    }
};

/// Takes `runs` runs' worth of short-lived blocks from the allocator and frees them all; the
/// emptied runs stay mapped as spares (all but the allocator's current one). False when a block
/// was refused.
inline bool leaveSpareMessageRuns(agent::communication::MessageAllocator& allocator, int runs)
{
    // 16 blocks of 4000 bytes (4016 with the header) fill a 64 KiB run.
    ShortLivedBurst burst{allocator, 4000, runs * 16, {}};
    burst.make();
    burst.free();
    return burst.refused == 0;
}

} // namespace testsupport
