#pragma once
// A shared-memory segment of the agent under a name no other test run uses, unlinked when the
// test ends. Forked children open it again by name.

#include <agent/multiprocess/SharedMemoryManager.h>

#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

namespace testsupport {

struct ScratchSegment {
    explicit ScratchSegment(std::size_t size = 64 * 1024)
        : name("zq_test_segment_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++)),
          memory(std::make_shared<agent::multiprocess::SharedMemoryManager>(name, size))
    {
    }
    ~ScratchSegment() { agent::multiprocess::SharedMemoryManager::removeSegment(name); }
    ScratchSegment(const ScratchSegment&) = delete;
    ScratchSegment& operator=(const ScratchSegment&) = delete;

    static std::atomic<int>& counter()
    {
        static std::atomic<int> value{0};
        return value;
    }

    std::string name;
    std::shared_ptr<agent::multiprocess::SharedMemoryManager> memory;
};

} // namespace testsupport
