#include <agent/multiprocess/SharedClusterTimeContainer.h>

#include <agent/multiprocess/SharedMemoryManager.h>
#include <util/AtomicReadWriteLock.h>

namespace agent::multiprocess {

SharedClusterTimeContainer::SharedClusterTimeContainer(SharedMemoryManager& memory)
    : m_record(memory.findOrConstruct<S>(OBJECT_NAME))
{
}

void SharedClusterTimeContainer::setReference(std::int64_t localTime, std::int64_t clusterTime)
{
    util::AtomicReadWriteLock::lockWord(m_record->lock);
    m_record->localTime = localTime;
    m_record->clusterTime = clusterTime;
    util::AtomicReadWriteLock::unlockWord(m_record->lock);
}

IClusterTimeContainer::Reference SharedClusterTimeContainer::getReference() const
{
    util::AtomicReadWriteLock::lockReadWord(m_record->lock);
    const Reference reference{m_record->localTime, m_record->clusterTime};
    util::AtomicReadWriteLock::unlockReadWord(m_record->lock);
    return reference;
}

} // namespace agent::multiprocess
