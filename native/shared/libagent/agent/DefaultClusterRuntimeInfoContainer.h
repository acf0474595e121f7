#pragma once

#include <agent/IClusterRuntimeInfoContainer.h>
#include <util/AtomicReadWriteLock.h>
#include <util/ForkHeldLocks.h>
#include <util/SequenceLock.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace agent {

/// The cluster runtime information of one process. The server ids and the exponent are
/// guarded by a reader/writer word; the cluster id is one atomic word. Every path start reads
/// the ids (copyServerIds): the first SNAPSHOT_IDS of them are copied, at each change, into a
/// snapshot under a sequence counter, which readers read without a locked instruction.
class DefaultClusterRuntimeInfoContainer final : public IClusterRuntimeInfoContainer {
public:
    /// A longer list is copied under the reader/writer word for a caller that wants more.
    static constexpr std::size_t SNAPSHOT_IDS = 64;

    DefaultClusterRuntimeInfoContainer() = default;
    DefaultClusterRuntimeInfoContainer(const DefaultClusterRuntimeInfoContainer&) = delete;
    DefaultClusterRuntimeInfoContainer&
    operator=(const DefaultClusterRuntimeInfoContainer&) = delete;

    /// Keeps every id; always Stored.
    SetInfoResult setInfo(const std::vector<std::int32_t>& serverIds, id::ClusterId clusterId,
                          std::int32_t virtualServerArraySizeExponent) override;
    Info getInfo() const override;
    std::size_t copyServerIds(std::int32_t* out, std::size_t capacity) const override;
    PrioritizedEndpoints getLiveDebuggingEndpoints() const override;
    void setLiveDebuggingEndpoints(PrioritizedEndpoints endpoints) override;
    id::ClusterId getClusterId() const override;

private:
    mutable util::AtomicReadWriteLock m_lock;
    std::vector<std::int32_t> m_serverIds;
    std::atomic<std::int32_t> m_clusterId{-1};
    std::int32_t m_virtualServerArraySizeExponent = 15;
    // Written under m_lock held exclusively. Its own cache lines: readers only load them.
    struct alignas(64) Snapshot {
        util::SequenceLock sequence;
        std::atomic<std::size_t> count{0};
        std::array<std::atomic<std::int32_t>, SNAPSHOT_IDS> ids{};
    };
    Snapshot m_snapshot;
    // A fork while another thread changes the ids would leave the child's readers waiting for
    // ever on the word or the snapshot's odd count: the fork waits for the change instead.
    static void lockForFork(void* self) noexcept;
    static void unlockAfterFork(void* self) noexcept;
    util::ForkHeldLocks m_forkHeld{&lockForFork, &unlockAfterFork, this};
    // Replaced whole, so that a reader copies a map no writer changes under it.
    std::atomic<std::shared_ptr<const PrioritizedEndpoints>> m_liveDebuggingEndpoints{
        std::make_shared<const PrioritizedEndpoints>()};
};

} // namespace agent
