/*
 * Forwards lock, unlock and tryLock to a file lock made by the constructor for the given path; its
 * exceptions reach the caller unchanged.
 */
#include <util/ProcessMutex.h>

#include <util/processmutex/FLockProcessMutex.h>

namespace util {

ProcessMutex::ProcessMutex(const std::string& lockFilePath)
    : m_impl(std::make_unique<processmutex::FLockProcessMutex>(lockFilePath))
{
}

ProcessMutex::~ProcessMutex() = default;

void ProcessMutex::lock()
{
    m_impl->lock();
}

void ProcessMutex::unlock()
{
    m_impl->unlock();
}

bool ProcessMutex::tryLock()
{
    return m_impl->tryLock();
}

} // namespace util
