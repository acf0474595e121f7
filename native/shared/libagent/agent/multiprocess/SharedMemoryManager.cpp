#include <agent/multiprocess/SharedMemoryManager.h>

#include <boost/interprocess/shared_memory_object.hpp>

namespace agent::multiprocess {

namespace {
// The segment's own mutex; boost's find_or_construct makes its creation race-free.
constexpr const char* kSegmentMutexName = "SharedMemoryManager::mutex";
} // namespace

SharedMemoryManager::SharedMemoryManager(std::string name, std::size_t size)
    : m_name(std::move(name)), m_segment(boost::interprocess::open_or_create, m_name.c_str(), size),
      m_mutex(m_segment.find_or_construct<util::InterprocessMutex>(kSegmentMutexName)())
{
}

bool SharedMemoryManager::removeSegment(const std::string& name) noexcept
{
    try {
        return boost::interprocess::shared_memory_object::remove(name.c_str());
    } catch (...) {
        return false;
    }
}

} // namespace agent::multiprocess
