#include <agent/DefaultClusterTimeContainer.h>

namespace agent {

void DefaultClusterTimeContainer::setReference(std::int64_t localTime, std::int64_t clusterTime)
{
    const std::uint64_t begun = m_sequence.beginWrite();
    m_localTime.store(localTime, std::memory_order_release);
    m_clusterTime.store(clusterTime, std::memory_order_release);
    m_sequence.endWrite(begun);
}

IClusterTimeContainer::Reference DefaultClusterTimeContainer::getReference() const
{
    return m_sequence.read([this] {
        return Reference{m_localTime.load(std::memory_order_acquire),
                         m_clusterTime.load(std::memory_order_acquire)};
    });
}

} // namespace agent
