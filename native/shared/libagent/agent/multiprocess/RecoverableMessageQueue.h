#pragma once

#include <util/InterprocessMutex.h>
#include <util/LogThrottle.h>

#include <boost/interprocess/ipc/message_queue.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace util {
class Log;
} // namespace util

namespace agent::multiprocess {

/// The interprocess message queue through which workers may reach the companion, made safe
/// against a process that dies inside one of its operations.
///
/// The queue's own lock is not robust: a worker killed while it holds it (in the middle of a
/// put) would leave every later put and take, the companion's included, waiting for good. So
/// every operation runs under a robust mutex of our own, next to the queue in the shared
/// segment, and only ever tries the queue without waiting inside it; waiting for room or for a
/// message happens outside, on a counter that every put and take moves. When the mutex reports
/// that its holder died inside a queue operation, the queue may be half changed and its lock
/// held for good: the process that notices removes the queue's name and makes the queue anew
/// (what the old one held is lost), and every process opens the new one at its next operation.
///
/// Each process has its own object (the mapping of the queue is per process); the guard record
/// is shared. An object is used by one thread at a time, except messageCount.
class RecoverableMessageQueue {
public:
    using Queue = boost::interprocess::message_queue;

    /// The record in the shared segment ("MessageQueueGuard").
    struct Guard {
        util::InterprocessMutex mutex;
        /// Moves with every put, take and renewal; waiters sleep on it.
        std::uint32_t changes = 0;
        /// Moves each time the queue is made anew.
        std::uint32_t generation = 0;
        /// Processes waiting on `changes` (a waiter that died stays counted: harmless).
        std::uint32_t waiters = 0;
        /// 1 while the holder of `mutex` is inside an operation of the queue.
        std::uint32_t inside = 0;
    };
    static constexpr const char* GUARD_NAME = "MessageQueueGuard";

    /// Opens the queue of the name, making it when it does not exist; throws when it cannot.
    using Opener = std::function<std::shared_ptr<Queue>()>;

    /// `queue` is the queue as `open` opened it under `name`; `log` (may be null) takes the
    /// warnings.
    RecoverableMessageQueue(Guard* guard, std::string name, std::shared_ptr<Queue> queue,
                            Opener open, util::Log* log);

    RecoverableMessageQueue(const RecoverableMessageQueue&) = delete;
    RecoverableMessageQueue& operator=(const RecoverableMessageQueue&) = delete;

    /// Puts the message, waiting at most `timeoutMs` while the queue is full (or another
    /// process is inside it); false when the time ran out or the queue cannot be had. Throws
    /// what the queue throws for a message above its size.
    bool send(const void* data, std::size_t size, unsigned int priority, std::int64_t timeoutMs);
    /// Takes the first message into `buffer` (of at least maxMessageSize bytes), waiting at most
    /// `timeoutMs` for one; false when none came.
    bool receive(void* buffer, std::size_t capacity, std::size_t& size, unsigned int& priority,
                 std::int64_t timeoutMs);
    /// Messages waiting; 0 when the queue cannot be had at once.
    std::size_t messageCount();
    std::size_t maxMessageSize() const noexcept { return m_messageSize; }
    /// How many messages the queue holds at most.
    std::size_t capacity() const noexcept { return m_capacity; }
    const std::string& getName() const noexcept { return m_name; }
    /// How often the queue was made anew, by any process.
    std::uint32_t renewals() const noexcept;

    /// Called while inside a queue operation under the guard; for tests that die there.
    using InsideHook = void (*)();
    static void setInsideHook(InsideHook hook) noexcept;
    /// Called with the guard still held once an operation has left the queue; for tests that
    /// die there, where the queue is whole.
    static void setLeavingHook(InsideHook hook) noexcept;

private:
    enum class Outcome { DONE, NOT_NOW, UNAVAILABLE };
    template <class Operation>
    bool waitFor(std::int64_t timeoutMs, Operation&& operation);
    template <class Operation>
    /// One try under the guard; `moves` says whether a done operation changes what waiters
    /// wait for.
    Outcome attempt(std::int64_t deadlineNanos, Operation&& operation, std::uint32_t& seen,
                    bool moves);
    /// With the guard held: opens the queue of the current generation when ours is older.
    bool current();
    /// With the guard held, after its holder died inside the queue: makes the queue anew.
    void renew();
    void warn(const char* text);

    Guard* m_guard;
    std::string m_name;
    std::shared_ptr<Queue> m_queue;
    Opener m_open;
    std::uint32_t m_generation;
    std::size_t m_messageSize;
    std::size_t m_capacity;
    util::Log* m_log;
    util::LogThrottle m_throttle;
};

} // namespace agent::multiprocess
