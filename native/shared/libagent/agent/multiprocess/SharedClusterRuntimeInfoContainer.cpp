#include <agent/multiprocess/SharedClusterRuntimeInfoContainer.h>

#include <agent/multiprocess/SharedMemoryManager.h>
#include <util/AtomicReadWriteLock.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>

namespace agent::multiprocess {

namespace {

/// Holds a reader/writer word of shared memory for a scope, shared or exclusive.
class SharedInfoWordHold {
public:
    SharedInfoWordHold(std::int32_t& word, bool shared) noexcept : m_word(word), m_shared(shared)
    {
        if (m_shared) {
            util::AtomicReadWriteLock::lockReadWord(m_word);
        } else {
            util::AtomicReadWriteLock::lockWord(m_word);
        }
    }
    ~SharedInfoWordHold()
    {
        if (m_shared) {
            util::AtomicReadWriteLock::unlockReadWord(m_word);
        } else {
            util::AtomicReadWriteLock::unlockWord(m_word);
        }
    }
    SharedInfoWordHold(const SharedInfoWordHold&) = delete;
    SharedInfoWordHold& operator=(const SharedInfoWordHold&) = delete;

private:
    std::int32_t& m_word;
    bool m_shared;
};

} // namespace

SharedClusterRuntimeInfoContainer::SharedClusterRuntimeInfoContainer(SharedMemoryManager& memory)
    : m_record(memory.findOrConstruct<S>(OBJECT_NAME))
{
}

IClusterRuntimeInfoContainer::SetInfoResult
SharedClusterRuntimeInfoContainer::setInfo(const std::vector<std::int32_t>& serverIds,
                                           id::ClusterId clusterId,
                                           std::int32_t virtualServerArraySizeExponent)
{
    const std::size_t count = std::min(serverIds.size(), MAX_SERVER_IDS);
    {
        const SharedInfoWordHold hold(m_record->lock, false);
        std::copy_n(serverIds.begin(), count, m_record->serverIds);
        m_record->count = static_cast<std::int32_t>(count);
        std::atomic_ref<std::int32_t>(m_record->clusterId).exchange(clusterId.get());
        m_record->exponent = virtualServerArraySizeExponent;
    }
    return serverIds.size() > MAX_SERVER_IDS ? SetInfoResult::Truncated : SetInfoResult::Stored;
}

IClusterRuntimeInfoContainer::Info SharedClusterRuntimeInfoContainer::getInfo() const
{
    Info info;
    const SharedInfoWordHold hold(m_record->lock, true);
    if (m_record->count < 0) {
        throw std::out_of_range("SharedClusterRuntimeInfoContainer: count is negative");
    }
    const std::size_t count = std::min(static_cast<std::size_t>(m_record->count), MAX_SERVER_IDS);
    info.serverIds.assign(m_record->serverIds, m_record->serverIds + count);
    info.virtualServerArraySizeExponent = m_record->exponent;
    return info;
}

std::size_t SharedClusterRuntimeInfoContainer::copyServerIds(std::int32_t* out,
                                                             std::size_t capacity) const
{
    const SharedInfoWordHold hold(m_record->lock, true);
    if (m_record->count < 0) {
        throw std::out_of_range("SharedClusterRuntimeInfoContainer: count is negative");
    }
    const std::size_t count = std::min(static_cast<std::size_t>(m_record->count), MAX_SERVER_IDS);
    std::copy_n(m_record->serverIds, std::min(capacity, count), out);
    return count;
}

id::ClusterId SharedClusterRuntimeInfoContainer::getClusterId() const
{
    return id::ClusterId{std::atomic_ref<std::int32_t>(m_record->clusterId).load()};
}

} // namespace agent::multiprocess
