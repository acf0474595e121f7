#pragma once

#include <agent/IClusterTimeContainer.h>
#include <util/ForkHeldLocks.h>
#include <util/SequenceLock.h>

#include <atomic>
#include <cstdint>

namespace agent {

/// The reference pair of one process. The pair is read on every time stamp, also outside the
/// provider's lock, so it is published under a sequence counter: a reader retries while a
/// write is under way and never sees the local time of one reference with the cluster time of
/// another. Writers are serialised by the same counter.
class DefaultClusterTimeContainer final : public IClusterTimeContainer {
public:
    DefaultClusterTimeContainer() noexcept = default;
    DefaultClusterTimeContainer(const DefaultClusterTimeContainer&) = delete;
    DefaultClusterTimeContainer& operator=(const DefaultClusterTimeContainer&) = delete;

    bool hasReference() const override { return getReference().clusterTime != 0; }
    void setReference(std::int64_t localTime, std::int64_t clusterTime) override;
    Reference getReference() const override;

private:
    util::SequenceLock m_sequence;
    std::atomic<std::int64_t> m_localTime{0};
    std::atomic<std::int64_t> m_clusterTime{0};
    // A fork in the middle of a write would leave the child's readers retrying for ever on
    // the odd count: the fork waits for the write and holds off others until it is done.
    std::uint64_t m_forkWrite = 0;
    static void lockForFork(void* self) noexcept
    {
        auto* container = static_cast<DefaultClusterTimeContainer*>(self);
        container->m_forkWrite = container->m_sequence.beginWrite();
    }
    static void unlockAfterFork(void* self) noexcept
    {
        auto* container = static_cast<DefaultClusterTimeContainer*>(self);
        container->m_sequence.endWrite(container->m_forkWrite);
    }
    util::ForkHeldLocks m_forkHeld{&lockForFork, &unlockAfterFork, this};
};

} // namespace agent
