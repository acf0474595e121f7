#include <util/MutexWithPool.h>

namespace util {

// A mutex that cannot be made unwinds the pool constructed before it.
MutexWithPool::MutexWithPool() : m_pool(nullptr, 0), m_mutex(m_pool.get()) {}

} // namespace util
