#pragma once

#include <util/SpinLock.h>
#include <util/sto/distribution/Entry.h>
#include <util/sto/distribution/Node.h>

#include <cstddef>
#include <deque>
#include <memory>

namespace util::sto::distribution {

class DispatcherThread;

/// A bounded queue in front of a target node, emptied by a dispatcher thread. Producers on any
/// thread hand entries to `handle`; an entry that would exceed a limit is dropped silently.
/// Entries still queued when the node is destroyed are lost.
class DispatcherNode : public Node {
public:
    /// Limits of 0 are none. `sizeLimit` counts the events' sizes; the last entry accepted
    /// may carry the total past it. Registers with the dispatcher; both must not be null.
    DispatcherNode(std::shared_ptr<DispatcherThread> dispatcher, std::shared_ptr<Node> target,
                   std::size_t itemLimit, std::size_t sizeLimit);
    ~DispatcherNode() override;

    DispatcherNode(const DispatcherNode&) = delete;
    DispatcherNode& operator=(const DispatcherNode&) = delete;

    /// Queues a copy of the entry unless a limit is reached. Returns 0.
    int handle(const Entry& entry) override;
    /// Hands the oldest entry to the target and removes it; nothing when the queue is empty.
    /// Called by the dispatcher thread.
    void dispatchOne();

    std::size_t getQueuedCount() const;
    std::size_t getQueuedBytes() const;

private:
    // The spin lock is never held while the dispatcher's mutex is taken: handle signals after
    // releasing it, while the worker takes it inside that mutex.
    mutable SpinLock m_lock;
    std::deque<Entry> m_queue;
    std::size_t m_queuedBytes = 0;
    std::shared_ptr<DispatcherThread> m_dispatcher;
    std::shared_ptr<Node> m_target;
    std::size_t m_registration = 0;
    std::size_t m_itemLimit;
    std::size_t m_sizeLimit;
};

} // namespace util::sto::distribution
