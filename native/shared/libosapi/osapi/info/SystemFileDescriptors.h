#pragma once

#include <cstdint>

namespace osapi::info {

/// File handles of the whole machine (the kernel's file-nr).
struct SystemFileDescriptors {
    /// Allocated handles minus the free ones among them.
    std::uint64_t currentlyUsedDescriptors = 0;
    /// The most handles the kernel will allocate.
    std::uint64_t maxAllocatableDescriptors = 0;
};

} // namespace osapi::info
