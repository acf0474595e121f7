#pragma once

#include <agent/communication/dispatcher/detail/QueuedMessage.h>

#include <cstddef>
#include <deque>
#include <memory>

namespace agent::communication::dispatcher::detail {

/// The asynchronous sender's queue: answers and urgent messages go in a lane of their own
/// that is emptied first. Not synchronised (the sender's mutex guards it); counts entries,
/// not bytes.
class MessageQueue {
public:
    void push(std::unique_ptr<QueuedMessage> message, bool priority);
    /// The first entry of the priority lane, else of the normal lane; null when empty.
    QueuedMessage* front() noexcept;
    /// Destroys the entry front() returns; AssertionErrorException on an empty queue.
    void pop();
    bool empty() const noexcept { return m_count == 0; }
    std::size_t size() const noexcept { return m_count; }
    void clear() noexcept;

private:
    std::deque<std::unique_ptr<QueuedMessage>> m_priority;
    std::deque<std::unique_ptr<QueuedMessage>> m_normal;
    std::size_t m_count = 0;
};

} // namespace agent::communication::dispatcher::detail
