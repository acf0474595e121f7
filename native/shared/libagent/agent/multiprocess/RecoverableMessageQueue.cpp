#include <agent/multiprocess/RecoverableMessageQueue.h>

#include <basics/time/Clocks.h>
#include <util/BaseException.h>
#include <util/Log.h>
#include <util/Result.h>

#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

namespace agent::multiprocess {

namespace recoverablequeue {

constexpr std::int64_t NANOS_PER_SECOND = 1'000'000'000;
constexpr std::int64_t NANOS_PER_MILLI = 1'000'000;
constexpr std::int64_t WARNING_INTERVAL_NANOS = 60'000'000'000;

std::atomic<RecoverableMessageQueue::InsideHook> insideHook{nullptr};
std::atomic<RecoverableMessageQueue::InsideHook> leavingHook{nullptr};

// The queue lives in memory that several processes map: no private futex operations.
void waitWhileUnchanged(std::uint32_t* word, std::uint32_t seen, std::int64_t nanos)
{
    const timespec relative{static_cast<time_t>(nanos / NANOS_PER_SECOND),
                            static_cast<long>(nanos % NANOS_PER_SECOND)};
    ::syscall(SYS_futex, word, FUTEX_WAIT, seen, &relative, nullptr, 0);
}

void wakeAll(std::uint32_t* word)
{
    ::syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// Thrown when the queue's bookkeeping points outside it.
struct Damaged {};

// The storage: a header, then `capacity` slot numbers in the order the messages are taken (the
// first `count` hold messages, the rest are free), then the slots. Only plain data: it is read
// and written under the guard alone, and a process that dies half-way makes the next holder
// make it anew.
constexpr std::uint32_t LAYOUT_MAGIC = 0x31514d5a; // "ZMQ1" in memory
struct Header {
    std::uint32_t magic;
    std::uint32_t capacity;
    std::uint32_t messageSize;
    std::uint32_t count;
};
struct SlotHeader {
    std::uint32_t size;
    std::uint32_t priority;
};

constexpr std::size_t roundUp(std::size_t value, std::size_t unit)
{
    return (value + unit - 1) / unit * unit;
}

constexpr std::size_t slotsOffset(std::size_t capacity)
{
    return roundUp(sizeof(Header) + capacity * sizeof(std::uint32_t), 64);
}

constexpr std::size_t slotStride(std::size_t messageSize)
{
    return roundUp(sizeof(SlotHeader) + messageSize, alignof(SlotHeader));
}

Header& headerOf(const MessageQueueStorage& storage)
{
    return *static_cast<Header*>(storage.address());
}

std::uint32_t* orderOf(const MessageQueueStorage& storage)
{
    return reinterpret_cast<std::uint32_t*>(static_cast<unsigned char*>(storage.address()) +
                                            sizeof(Header));
}

SlotHeader* slotOf(const MessageQueueStorage& storage, std::uint32_t index)
{
    return reinterpret_cast<SlotHeader*>(static_cast<unsigned char*>(storage.address()) +
                                         slotsOffset(storage.capacity()) +
                                         index * slotStride(storage.messageSize()));
}

// Every word of the storage is read once into a local and bounded by this process's own shape,
// never by the header's: a process of the family may write it at any moment, guard or not, and
// a word read twice may differ between the check and the use. The atomic access keeps the
// compiler from reading it again (or in pieces).
std::uint32_t load(std::uint32_t& word) noexcept
{
    return std::atomic_ref<std::uint32_t>(word).load(std::memory_order_relaxed);
}

void store(std::uint32_t& word, std::uint32_t value) noexcept
{
    std::atomic_ref<std::uint32_t>(word).store(value, std::memory_order_relaxed);
}

} // namespace recoverablequeue

std::size_t MessageQueueStorage::bytesFor(std::size_t capacity, std::size_t messageSize) noexcept
{
    return recoverablequeue::slotsOffset(capacity) +
           capacity * recoverablequeue::slotStride(messageSize);
}

std::shared_ptr<MessageQueueStorage> MessageQueueStorage::map(int fd, std::size_t capacity,
                                                              std::size_t messageSize)
{
    const std::size_t bytes = bytesFor(capacity, messageSize);
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<std::size_t>(status.st_size) != bytes) {
        throw util::BaseException("the message queue's memory is not of the queue's size");
    }
    void* address = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED) {
        throw util::BaseException(std::string("cannot map the message queue: ") +
                                  util::errorNumberText(errno));
    }
    return std::make_shared<MessageQueueStorage>(address, capacity, messageSize);
}

MessageQueueStorage::MessageQueueStorage(void* address, std::size_t capacity,
                                         std::size_t messageSize) noexcept
    : m_address(address), m_capacity(capacity), m_messageSize(messageSize)
{
}

MessageQueueStorage::~MessageQueueStorage()
{
    ::munmap(m_address, bytesFor(m_capacity, m_messageSize));
}

RecoverableMessageQueue::RecoverableMessageQueue(Guard* guard, std::string name,
                                                 std::shared_ptr<MessageQueueStorage> storage,
                                                 util::Log* log)
    : m_guard(guard), m_name(std::move(name)), m_storage(std::move(storage)), m_log(log),
      m_throttle(recoverablequeue::WARNING_INTERVAL_NANOS)
{
    if (m_storage == nullptr || m_storage->capacity() == 0 ||
        m_storage->capacity() > UINT32_MAX / sizeof(std::uint32_t) ||
        m_storage->messageSize() > UINT32_MAX) {
        throw util::BaseException("a message queue needs storage of a valid shape");
    }
}

void RecoverableMessageQueue::setInsideHook(InsideHook hook) noexcept
{
    recoverablequeue::insideHook.store(hook);
}

void RecoverableMessageQueue::setLeavingHook(InsideHook hook) noexcept
{
    recoverablequeue::leavingHook.store(hook);
}

std::uint32_t RecoverableMessageQueue::renewals() const noexcept
{
    return std::atomic_ref<std::uint32_t>(m_guard->generation).load();
}

void RecoverableMessageQueue::warn(const char* text)
{
    if (m_throttle.shouldLog() && util::Log::isLoggable(m_log, util::Log::LEVEL_WARNING)) {
        util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING, "{} '{}' {}", text, m_name,
                                m_throttle.occurrenceNote());
    }
}

bool RecoverableMessageQueue::intact() const noexcept
{
    using recoverablequeue::load;
    recoverablequeue::Header& header = recoverablequeue::headerOf(*m_storage);
    return load(header.magic) == recoverablequeue::LAYOUT_MAGIC &&
           load(header.capacity) == m_storage->capacity() &&
           load(header.messageSize) == m_storage->messageSize() &&
           load(header.count) <= m_storage->capacity();
}

void RecoverableMessageQueue::initialise() noexcept
{
    using recoverablequeue::store;
    recoverablequeue::Header& header = recoverablequeue::headerOf(*m_storage);
    const auto capacity = static_cast<std::uint32_t>(m_storage->capacity());
    store(header.magic, 0);
    store(header.capacity, capacity);
    store(header.messageSize, static_cast<std::uint32_t>(m_storage->messageSize()));
    store(header.count, 0);
    std::uint32_t* order = recoverablequeue::orderOf(*m_storage);
    for (std::uint32_t slot = 0; slot < capacity; ++slot) {
        store(order[slot], slot);
    }
    store(header.magic, recoverablequeue::LAYOUT_MAGIC);
}

void RecoverableMessageQueue::renew(bool holderDied)
{
    // Whoever held the guard died with the queue perhaps half changed: nothing in it can be
    // trusted. It is emptied where it is, in the memory every process of the family mapped
    // before the fork, so that all of them, whatever user they run as now, see the fresh queue
    // at their next operation; nobody reopens a name that only the master's user may open.
    if (util::Log::isLoggable(m_log, util::Log::LEVEL_WARNING)) {
        util::Log::logFormatted(
            m_log, util::Log::LEVEL_WARNING,
            "RecoverableMessageQueue: {} the message queue '{}'; it is made "
            "anew, what it held is lost",
            holderDied ? "a process died inside an operation of" : "found damaged", m_name);
    }
    initialise();
    std::atomic_ref<std::uint32_t>(m_guard->generation).fetch_add(1);
    std::atomic_ref<std::uint32_t>(m_guard->changes).fetch_add(1);
    // The queue has room again: senders waiting for it may go.
    if (std::atomic_ref<std::uint32_t>(m_guard->waiters).load() != 0) {
        recoverablequeue::wakeAll(&m_guard->changes);
    }
}

bool RecoverableMessageQueue::tryPut(const void* data, std::size_t size, unsigned int priority)
{
    using recoverablequeue::load;
    using recoverablequeue::store;
    recoverablequeue::Header& header = recoverablequeue::headerOf(*m_storage);
    std::uint32_t* order = recoverablequeue::orderOf(*m_storage);
    const std::size_t capacity = m_storage->capacity();
    const std::uint32_t count = load(header.count);
    if (count > capacity) {
        throw recoverablequeue::Damaged{};
    }
    if (count == capacity) {
        return false;
    }
    const std::uint32_t free = load(order[count]);
    if (free >= capacity) {
        throw recoverablequeue::Damaged{};
    }
    recoverablequeue::SlotHeader* slot = recoverablequeue::slotOf(*m_storage, free);
    store(slot->size, static_cast<std::uint32_t>(size));
    store(slot->priority, priority);
    if (size != 0) {
        std::memcpy(slot + 1, data, size);
    }
    // Behind every message of the same or a higher priority.
    std::uint32_t position = count;
    while (position > 0) {
        const std::uint32_t before = load(order[position - 1]);
        if (before >= capacity) {
            throw recoverablequeue::Damaged{};
        }
        if (load(recoverablequeue::slotOf(*m_storage, before)->priority) >= priority) {
            break;
        }
        store(order[position], before);
        --position;
    }
    store(order[position], free);
    store(header.count, count + 1);
    return true;
}

bool RecoverableMessageQueue::tryTake(void* buffer, std::size_t& size, unsigned int& priority)
{
    using recoverablequeue::load;
    using recoverablequeue::store;
    recoverablequeue::Header& header = recoverablequeue::headerOf(*m_storage);
    std::uint32_t* order = recoverablequeue::orderOf(*m_storage);
    const std::size_t capacity = m_storage->capacity();
    const std::uint32_t count = load(header.count);
    if (count > capacity) {
        throw recoverablequeue::Damaged{};
    }
    if (count == 0) {
        return false;
    }
    const std::uint32_t first = load(order[0]);
    if (first >= capacity) {
        throw recoverablequeue::Damaged{};
    }
    recoverablequeue::SlotHeader* slot = recoverablequeue::slotOf(*m_storage, first);
    // The receive buffer has room for exactly our own message size.
    const std::uint32_t length = load(slot->size);
    if (length > m_storage->messageSize()) {
        throw recoverablequeue::Damaged{};
    }
    const std::uint32_t taken = load(slot->priority);
    if (length != 0) {
        std::memcpy(buffer, slot + 1, length);
    }
    for (std::uint32_t position = 1; position < count; ++position) {
        store(order[position - 1], load(order[position]));
    }
    store(order[count - 1], first);
    store(header.count, count - 1);
    size = length;
    priority = taken;
    return true;
}

std::size_t RecoverableMessageQueue::count()
{
    const std::uint32_t count =
        recoverablequeue::load(recoverablequeue::headerOf(*m_storage).count);
    if (count > m_storage->capacity()) {
        throw recoverablequeue::Damaged{};
    }
    return count;
}

template <class Operation>
RecoverableMessageQueue::Outcome RecoverableMessageQueue::attempt(std::int64_t deadlineNanos,
                                                                  Operation&& operation,
                                                                  std::uint32_t& seen, bool moves)
{
    const std::int64_t remaining =
        std::max<std::int64_t>(deadlineNanos - basics::time::monotonicNanos(), 0);
    std::optional<bool> ownerDied;
    try {
        ownerDied = m_guard->mutex.lockFor(remaining);
    } catch (const std::exception&) {
        warn("RecoverableMessageQueue: cannot take the guard of the message queue");
        return Outcome::UNAVAILABLE;
    }
    if (!ownerDied.has_value()) {
        return Outcome::UNAVAILABLE; // another process stays inside past our time
    }
    std::atomic_ref<std::uint32_t> inside(m_guard->inside);
    struct Release {
        ~Release()
        {
            inside.store(0);
            mutex.unlock();
        }
        std::atomic_ref<std::uint32_t>& inside;
        util::InterprocessMutex& mutex;
    } release{inside, m_guard->mutex};
    const bool diedInside = *ownerDied && inside.load() != 0;
    // From here on this process is inside: should it die before it leaves, even while it
    // renews, the next holder makes the queue anew.
    inside.store(1);
    if (diedInside) {
        renew(true);
    } else if (!intact()) {
        // Storage never used yet is zero; anything else is not a queue of ours any more.
        if (recoverablequeue::load(recoverablequeue::headerOf(*m_storage).magic) != 0) {
            renew(false);
        } else {
            initialise();
        }
    }
    if (const InsideHook hook = recoverablequeue::insideHook.load(); hook != nullptr) {
        hook();
    }
    bool done = false;
    try {
        done = operation();
    } catch (const recoverablequeue::Damaged&) {
        renew(false);
        try {
            done = operation();
        } catch (const recoverablequeue::Damaged&) {
            // Damaged again at once: someone writes the storage while we hold the guard. The
            // queue is not to be had this time; the fresh one waits for the next try.
            warn("RecoverableMessageQueue: the storage changes under the guard of");
            return Outcome::UNAVAILABLE;
        }
    }
    inside.store(0);
    if (const InsideHook hook = recoverablequeue::leavingHook.load(); hook != nullptr) {
        hook();
    }
    std::atomic_ref<std::uint32_t> changes(m_guard->changes);
    if (done) {
        if (moves) {
            changes.fetch_add(1);
        }
        if (moves && std::atomic_ref<std::uint32_t>(m_guard->waiters).load() != 0) {
            recoverablequeue::wakeAll(&m_guard->changes);
        }
        return Outcome::DONE;
    }
    // Counted before the guard goes, so that a change made right after wakes us.
    seen = changes.load();
    std::atomic_ref<std::uint32_t>(m_guard->waiters).fetch_add(1);
    return Outcome::NOT_NOW;
}

template <class Operation>
bool RecoverableMessageQueue::waitFor(std::int64_t timeoutMs, Operation&& operation)
{
    const std::int64_t deadline =
        basics::time::monotonicNanos() +
        std::max<std::int64_t>(timeoutMs, 0) * recoverablequeue::NANOS_PER_MILLI;
    for (;;) {
        std::uint32_t seen = 0;
        switch (attempt(deadline, operation, seen, true)) {
        case Outcome::DONE:
            return true;
        case Outcome::UNAVAILABLE: {
            // No queue to be had (it cannot be opened): the time is waited out all the same,
            // so that a receive loop does not spin.
            const std::int64_t rest = deadline - basics::time::monotonicNanos();
            if (rest > 0) {
                recoverablequeue::waitWhileUnchanged(
                    &m_guard->changes, std::atomic_ref<std::uint32_t>(m_guard->changes).load(),
                    rest);
            }
            return false;
        }
        case Outcome::NOT_NOW:
            break;
        }
        const std::int64_t remaining = deadline - basics::time::monotonicNanos();
        if (remaining > 0) {
            recoverablequeue::waitWhileUnchanged(&m_guard->changes, seen, remaining);
        }
        std::atomic_ref<std::uint32_t>(m_guard->waiters).fetch_sub(1);
        if (remaining <= 0) {
            return false;
        }
    }
}

bool RecoverableMessageQueue::send(const void* data, std::size_t size, unsigned int priority,
                                   std::int64_t timeoutMs)
{
    if (size > maxMessageSize()) {
        throw std::length_error("message larger than the message queue's messages");
    }
    return waitFor(timeoutMs, [&] { return tryPut(data, size, priority); });
}

bool RecoverableMessageQueue::receive(void* buffer, std::size_t capacity, std::size_t& size,
                                      unsigned int& priority, std::int64_t timeoutMs)
{
    if (capacity < maxMessageSize()) {
        throw std::length_error("receive buffer smaller than the message queue's messages");
    }
    return waitFor(timeoutMs, [&] { return tryTake(buffer, size, priority); });
}

std::size_t RecoverableMessageQueue::messageCount()
{
    std::size_t count = 0;
    std::uint32_t seen = 0;
    const auto counting = [&] {
        count = this->count();
        return true;
    };
    (void)attempt(basics::time::monotonicNanos(), counting, seen, false);
    return count;
}

} // namespace agent::multiprocess
