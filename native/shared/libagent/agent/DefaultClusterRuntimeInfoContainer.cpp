#include <agent/DefaultClusterRuntimeInfoContainer.h>

#include <util/LockedScope.h>

#include <algorithm>
#include <mutex>
#include <utility>

namespace agent {

IClusterRuntimeInfoContainer::SetInfoResult
DefaultClusterRuntimeInfoContainer::setInfo(const std::vector<std::int32_t>& serverIds,
                                            id::ClusterId clusterId,
                                            std::int32_t virtualServerArraySizeExponent)
{
    std::vector<std::int32_t> copy(serverIds);
    const std::unique_lock lock(m_lock);
    m_serverIds.swap(copy);
    const std::uint64_t begun = m_snapshot.sequence.beginWrite();
    const std::size_t kept = std::min(m_serverIds.size(), SNAPSHOT_IDS);
    for (std::size_t i = 0; i < kept; ++i) {
        m_snapshot.ids[i].store(m_serverIds[i], std::memory_order_release);
    }
    m_snapshot.count.store(m_serverIds.size(), std::memory_order_release);
    m_snapshot.sequence.endWrite(begun);
    m_clusterId.exchange(clusterId.get());
    m_virtualServerArraySizeExponent = virtualServerArraySizeExponent;
    return SetInfoResult::Stored;
}

IClusterRuntimeInfoContainer::Info DefaultClusterRuntimeInfoContainer::getInfo() const
{
    const util::LockedScope<const DefaultClusterRuntimeInfoContainer> shared(&m_lock, this, true);
    return Info{m_serverIds, m_virtualServerArraySizeExponent};
}

std::size_t DefaultClusterRuntimeInfoContainer::copyServerIds(std::int32_t* out,
                                                              std::size_t capacity) const
{
    const auto [count, complete] = m_snapshot.sequence.read([&] {
        const std::size_t held = m_snapshot.count.load(std::memory_order_acquire);
        const std::size_t wanted = std::min(capacity, held);
        if (wanted > SNAPSHOT_IDS) {
            return std::pair{held, false};
        }
        for (std::size_t i = 0; i < wanted; ++i) {
            out[i] = m_snapshot.ids[i].load(std::memory_order_acquire);
        }
        return std::pair{held, true};
    });
    if (complete) {
        return count;
    }
    const util::LockedScope<const DefaultClusterRuntimeInfoContainer> shared(&m_lock, this, true);
    std::copy_n(m_serverIds.begin(), std::min(capacity, m_serverIds.size()), out);
    return m_serverIds.size();
}

PrioritizedEndpoints DefaultClusterRuntimeInfoContainer::getLiveDebuggingEndpoints() const
{
    return *m_liveDebuggingEndpoints.load();
}

void DefaultClusterRuntimeInfoContainer::setLiveDebuggingEndpoints(PrioritizedEndpoints endpoints)
{
    m_liveDebuggingEndpoints.store(
        std::make_shared<const PrioritizedEndpoints>(std::move(endpoints)));
}

void DefaultClusterRuntimeInfoContainer::lockForFork(void* self) noexcept
{
    // Every change of the ids and of the snapshot is made under the word held exclusively.
    static_cast<DefaultClusterRuntimeInfoContainer*>(self)->m_lock.lock();
}

void DefaultClusterRuntimeInfoContainer::unlockAfterFork(void* self) noexcept
{
    static_cast<DefaultClusterRuntimeInfoContainer*>(self)->m_lock.unlock();
}

id::ClusterId DefaultClusterRuntimeInfoContainer::getClusterId() const
{
    return id::ClusterId{m_clusterId.load()};
}

} // namespace agent
