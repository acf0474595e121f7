/*
 * Keeps two first-in, first-out lanes of owned messages and one count that has to change together
 * with them.
 */
#include <agent/communication/dispatcher/detail/MessageQueue.h>

#include <util/Preconditions.h>

namespace agent::communication::dispatcher::detail {

void MessageQueue::push(std::unique_ptr<QueuedMessage> message, bool priority)
{
    (priority ? m_priority : m_normal).push_back(std::move(message));
    ++m_count;
}

QueuedMessage* MessageQueue::front() noexcept
{
    if (!m_priority.empty()) {
        return m_priority.front().get();
    }
    return m_normal.empty() ? nullptr : m_normal.front().get();
}

void MessageQueue::pop()
{
    // A priority push since front() changes which entry goes here, if front() had answered from
    // the normal lane.
    UTIL_ASSERT(!empty());
    (m_priority.empty() ? m_normal : m_priority).pop_front();
    --m_count;
}

void MessageQueue::clear() noexcept
{
    m_priority.clear();
    m_normal.clear();
    m_count = 0;
}

} // namespace agent::communication::dispatcher::detail
