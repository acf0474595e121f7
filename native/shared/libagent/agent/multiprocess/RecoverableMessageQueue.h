#pragma once

#include <util/InterprocessMutex.h>
#include <util/LogThrottle.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace util {
class Log;
} // namespace util

namespace agent::multiprocess {

/// The memory of a message queue: one shared mapping of a fixed layout (a header, the order in
/// which the messages are taken, and `capacity` slots of `messageSize` bytes), made before the
/// server forks so that every process of the family holds it at the same address. Nothing in it
/// is a lock: RecoverableMessageQueue guards it.
class MessageQueueStorage {
public:
    /// Bytes a mapping of that shape needs.
    static std::size_t bytesFor(std::size_t capacity, std::size_t messageSize) noexcept;
    /// Maps the shared-memory object open at `fd`, which must have exactly bytesFor bytes;
    /// throws util::BaseException when it has not or cannot be mapped. The descriptor stays
    /// the caller's.
    static std::shared_ptr<MessageQueueStorage> map(int fd, std::size_t capacity,
                                                    std::size_t messageSize);
    /// Takes over a mapping of bytesFor bytes (for tests: an anonymous one).
    MessageQueueStorage(void* address, std::size_t capacity, std::size_t messageSize) noexcept;
    ~MessageQueueStorage();
    MessageQueueStorage(const MessageQueueStorage&) = delete;
    MessageQueueStorage& operator=(const MessageQueueStorage&) = delete;

    void* address() const noexcept { return m_address; }
    std::size_t capacity() const noexcept { return m_capacity; }
    std::size_t messageSize() const noexcept { return m_messageSize; }

private:
    void* m_address;
    std::size_t m_capacity;
    std::size_t m_messageSize;
};

/// The interprocess message queue through which workers may reach the companion, made safe
/// against a process that dies inside one of its operations.
///
/// Every operation runs under a robust mutex next to the queue in the shared segment and only
/// ever tries the queue without waiting inside it; waiting for room or for a message happens
/// outside, on a counter that every put and take moves. When the mutex reports that its holder
/// died inside a queue operation, the queue may be half changed: the process that notices makes
/// it anew in place, in the storage that every process of the family mapped before the fork
/// (what it held is lost). Nobody opens anything by name afterwards, so a worker that switched
/// to another user after the fork renews and uses the queue as well as its root master, and no
/// process can be left on a queue of before.
///
/// Messages are taken highest priority first, in the order they came within one priority.
/// Each process has its own object; the guard record and the storage are shared. An object is
/// used by one thread at a time, except messageCount.
class RecoverableMessageQueue {
public:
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

    /// `storage` is the queue's memory under `name`; storage never made into a queue is made one
    /// at the first operation. `log` (may be null) takes the warnings.
    RecoverableMessageQueue(Guard* guard, std::string name,
                            std::shared_ptr<MessageQueueStorage> storage, util::Log* log);

    RecoverableMessageQueue(const RecoverableMessageQueue&) = delete;
    RecoverableMessageQueue& operator=(const RecoverableMessageQueue&) = delete;

    /// Puts the message, waiting at most `timeoutMs` while the queue is full (or another
    /// process is inside it); false when the time ran out or the queue cannot be had. Throws
    /// std::length_error for a message above maxMessageSize.
    bool send(const void* data, std::size_t size, unsigned int priority, std::int64_t timeoutMs);
    /// Takes the first message into `buffer` (of at least maxMessageSize bytes, else it throws
    /// std::length_error), waiting at most `timeoutMs` for one; false when none came.
    bool receive(void* buffer, std::size_t capacity, std::size_t& size, unsigned int& priority,
                 std::int64_t timeoutMs);
    /// Messages waiting; 0 when the queue cannot be had at once.
    std::size_t messageCount();
    std::size_t maxMessageSize() const noexcept { return m_storage->messageSize(); }
    /// How many messages the queue holds at most.
    std::size_t capacity() const noexcept { return m_storage->capacity(); }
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
    /// With the guard held, after its holder died inside the queue (or the queue was found
    /// damaged): makes the queue anew in place, with one warning.
    void renew(bool holderDied);
    /// With the guard held: empties the storage into a queue of this shape.
    void initialise() noexcept;
    /// With the guard held: whether the storage is a queue of this shape.
    bool intact() const noexcept;
    /// With the guard held; throw the internal damage mark when the storage's bookkeeping
    /// points outside this process's own capacity or message size.
    bool tryPut(const void* data, std::size_t size, unsigned int priority);
    bool tryTake(void* buffer, std::size_t& size, unsigned int& priority);
    std::size_t count();
    void warn(const char* text);

    Guard* m_guard;
    std::string m_name;
    std::shared_ptr<MessageQueueStorage> m_storage;
    util::Log* m_log;
    util::LogThrottle m_throttle;
};

} // namespace agent::multiprocess
