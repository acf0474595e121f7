/*
 * Decouples producers from a slow target by queueing entries for a dispatcher thread. Each
 * accepted entry is followed by one signal, and the dispatcher answers each signal with one
 * dispatchOne call, so signals and queued entries stay matched. The spin lock guards the queue and
 * its byte total, and is released while the target runs.
 */
#include <util/sto/distribution/DispatcherNode.h>

#include <util/Preconditions.h>
#include <util/sto/distribution/DispatcherThread.h>

#include <algorithm>
#include <mutex>
#include <utility>

namespace util::sto::distribution {

namespace {

std::size_t sizeOf(const Entry& entry)
{
    return entry.event ? entry.event->getSize() : 0;
}

} // namespace

DispatcherNode::DispatcherNode(std::shared_ptr<DispatcherThread> dispatcher,
                               std::shared_ptr<Node> target, std::size_t itemLimit,
                               std::size_t sizeLimit)
    : m_dispatcher(std::move(dispatcher)), m_target(std::move(target)), m_itemLimit(itemLimit),
      m_sizeLimit(sizeLimit)
{
    UTIL_REQUIRE_ARGUMENT(m_dispatcher != nullptr);
    UTIL_REQUIRE_ARGUMENT(m_target != nullptr);
    // Comes last, since registering hands out this pointer; the checks above have passed by then.
    m_registration = m_dispatcher->registerNode(this);
}

DispatcherNode::~DispatcherNode()
{
    try {
        // Waits for a delivery to this node that is under way.
        m_dispatcher->unregisterNode(m_registration);
    } catch (...) {
    }
}

int DispatcherNode::handle(const Entry& entry)
{
    // In a forked child nothing drains the queue: it would only grow.
    if (!m_dispatcher->inCreatingProcess()) {
        // Returns 0 as for an accepted entry, so callers cannot detect a drop.
        return 0;
    }
    {
        std::lock_guard lock(m_lock);
        if (m_itemLimit != 0 && m_queue.size() >= m_itemLimit) {
            return 0;
        }
        std::size_t size = 0;
        if (m_sizeLimit != 0) {
            // Tests the total before adding: with a limit of 100 and 90 queued, a 50-byte event is
            // accepted, giving 140, and further ones are refused until the total falls below 100.
            if (m_queuedBytes >= m_sizeLimit) {
                return 0;
            }
            size = sizeOf(entry);
        }
        m_queue.push_back(entry);
        m_queuedBytes += size;
    }
    m_dispatcher->signal(m_registration);
    return 0;
}

void DispatcherNode::dispatchOne()
{
    Entry entry;
    {
        std::lock_guard lock(m_lock);
        if (m_queue.empty()) {
            return;
        }
        // The entry is copied but stays queued during delivery, so it still counts towards both
        // limits.
        entry = m_queue.front();
    }
    // Only this thread removes entries, so the front is still this one afterwards.
    m_target->handle(entry);
    std::lock_guard lock(m_lock);
    if (m_sizeLimit != 0) {
        // The clamp keeps the unsigned total from wrapping below zero if an event reports a larger
        // size than when it was queued.
        m_queuedBytes -= std::min(sizeOf(entry), m_queuedBytes);
    }
    m_queue.pop_front();
}

std::size_t DispatcherNode::getQueuedCount() const
{
    std::lock_guard lock(m_lock);
    return m_queue.size();
}

std::size_t DispatcherNode::getQueuedBytes() const
{
    std::lock_guard lock(m_lock);
    return m_queuedBytes;
}

} // namespace util::sto::distribution
