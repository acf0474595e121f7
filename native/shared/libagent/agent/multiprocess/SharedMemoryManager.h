#pragma once

#include <util/InterprocessMutex.h>

#include <boost/interprocess/managed_shared_memory.hpp>

#include <cstddef>
#include <string>

namespace agent::multiprocess {

/// A named POSIX shared-memory segment that the processes of a forking server share, holding
/// named objects that every process of the group finds at the same name.
class SharedMemoryManager {
public:
    /// Opens the segment of that name, or creates it with the given size when there is none.
    /// Throws boost::interprocess::interprocess_exception when the segment cannot be opened or
    /// created.
    SharedMemoryManager(std::string name, std::size_t size);

    SharedMemoryManager(const SharedMemoryManager&) = delete;
    SharedMemoryManager& operator=(const SharedMemoryManager&) = delete;

    /// The object of that name in the segment, value-initialised (zero-filled for plain records)
    /// when this call creates it. Finding and creating happen under the segment's robust process
    /// mutex, so that concurrent callers in several processes end up with the same object.
    /// Throws boost::interprocess::bad_alloc when the segment has no room for it.
    template <class T>
    T* findOrConstruct(const char* name)
    {
        const util::InterprocessLockGuard guard(*m_mutex);
        return m_segment.template find_or_construct<T>(name)();
    }

    const std::string& getName() const noexcept { return m_name; }

    /// Removes the segment's name from the system (shm_unlink); processes that mapped it keep
    /// their mapping. False when there was no such segment.
    static bool removeSegment(const std::string& name) noexcept;

private:
    std::string m_name;
    boost::interprocess::managed_shared_memory m_segment;
    util::InterprocessMutex* m_mutex;
};

} // namespace agent::multiprocess
