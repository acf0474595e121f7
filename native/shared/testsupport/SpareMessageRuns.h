#pragma once
// Leaves spare runs in the message allocator, as a burst of queued messages freed at once by
// the async sender's post does: for the tests of whoever gives them back.

#include <agent/communication/MessageAllocator.h>

#include <cstddef>
#include <vector>

namespace testsupport {

/// Takes `runs` runs' worth of short-lived blocks from the allocator and frees them all; the
/// emptied runs stay mapped as spares (all but the allocator's current one). False when a block
/// was refused.
inline bool leaveSpareMessageRuns(agent::communication::MessageAllocator& allocator, int runs)
{
    // 16 blocks of 4000 bytes (4016 with the header) fill a 64 KiB run.
    std::vector<void*> blocks;
    bool taken = true;
    for (int i = 0; i < runs * 16; ++i) {
        void* block = allocator.allocShortLived(4000);
        taken = taken && block != nullptr;
        blocks.push_back(block);
    }
    for (void* block : blocks) {
        allocator.free(block);
    }
    return taken;
}

} // namespace testsupport
