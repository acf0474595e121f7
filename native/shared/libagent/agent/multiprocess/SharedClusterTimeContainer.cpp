/*
 * Keeps one pair of local and cluster time for a process group. setReference stores both halves in
 * the slot SlotSequence::write hands it, and getReference loads both within one
 * SlotSequence::read, so that they come from the same write.
 */
#include <agent/multiprocess/SharedClusterTimeContainer.h>

#include <agent/multiprocess/SharedMemoryManager.h>

#include <stdexcept>

namespace agent::multiprocess {

SharedClusterTimeContainer::SharedClusterTimeContainer(SharedMemoryManager& memory,
                                                       RecordSectionHook insideSection)
    : m_record(memory.findOrConstruct<S>(OBJECT_NAME)), m_insideSection(insideSection)
{
}

void SharedClusterTimeContainer::setReference(std::int64_t localTime, std::int64_t clusterTime)
{
    const bool written = m_record->slots.write([&](unsigned slot) {
        S::Pair& pair = m_record->pairs[slot];
        pair.localTime.store(localTime, std::memory_order_release);
        // The hook runs between the two stores, when the slot holds a new local time beside an old
        // cluster time.
        if (m_insideSection != nullptr) [[unlikely]] {
            m_insideSection(RecordSection::Write);
        }
        pair.clusterTime.store(clusterTime, std::memory_order_release);
    });
    if (!written) {
        throw std::runtime_error("SharedClusterTimeContainer: another writer holds the record");
    }
}

IClusterTimeContainer::Reference SharedClusterTimeContainer::getReference() const
{
    return m_record->slots.read([this](unsigned slot) {
        const S::Pair& pair = m_record->pairs[slot];
        // Built inside the callback, so a repeated read carries nothing over from the pass before.
        Reference reference;
        reference.localTime = pair.localTime.load(std::memory_order_acquire);
        if (m_insideSection != nullptr) [[unlikely]] {
            m_insideSection(RecordSection::Read);
        }
        reference.clusterTime = pair.clusterTime.load(std::memory_order_acquire);
        return reference;
    });
}

} // namespace agent::multiprocess
