#include <agent/multiprocess/RecoverableMessageQueue.h>

#include <basics/time/Clocks.h>
#include <util/Log.h>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <exception>
#include <optional>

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

} // namespace recoverablequeue

RecoverableMessageQueue::RecoverableMessageQueue(Guard* guard, std::string name,
                                                 std::shared_ptr<Queue> queue, Opener open,
                                                 util::Log* log)
    : m_guard(guard), m_name(std::move(name)), m_queue(std::move(queue)), m_open(std::move(open)),
      m_generation(std::atomic_ref<std::uint32_t>(guard->generation).load()),
      m_messageSize(m_queue->get_max_msg_size()), m_capacity(m_queue->get_max_msg()), m_log(log),
      m_throttle(recoverablequeue::WARNING_INTERVAL_NANOS)
{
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

bool RecoverableMessageQueue::current()
{
    const std::uint32_t generation = std::atomic_ref<std::uint32_t>(m_guard->generation).load();
    if (m_queue != nullptr && m_generation == generation) {
        return true;
    }
    m_queue.reset();
    // Making the queue is an operation inside it too: a process that dies half-way leaves a
    // queue nobody could open, which the next holder of the guard makes anew.
    std::atomic_ref<std::uint32_t> inside(m_guard->inside);
    inside.store(1);
    try {
        m_queue = m_open();
        m_generation = generation;
    } catch (const std::exception&) {
        warn("RecoverableMessageQueue: cannot open the message queue");
    }
    inside.store(0);
    return m_queue != nullptr;
}

void RecoverableMessageQueue::renew()
{
    // Whoever held the guard died with the queue perhaps half changed and its own lock held
    // for good: nothing in it can be trusted, and nobody could take it out any more.
    if (util::Log::isLoggable(m_log, util::Log::LEVEL_WARNING)) {
        util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING,
                                "RecoverableMessageQueue: a process died inside an operation of "
                                "the message queue '{}'; it is made anew, what it held is lost",
                                m_name);
    }
    m_queue.reset();
    Queue::remove(m_name.c_str());
    std::atomic_ref<std::uint32_t>(m_guard->generation).fetch_add(1);
    std::atomic_ref<std::uint32_t>(m_guard->changes).fetch_add(1);
    // Opened (made) by current() right after, as by every other process. `inside` stays set
    // until then: should this process die on the way, the next holder starts over.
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
    if (*ownerDied && inside.load() != 0) {
        renew();
    }
    if (!current()) {
        return Outcome::UNAVAILABLE;
    }
    inside.store(1);
    if (const InsideHook hook = recoverablequeue::insideHook.load(); hook != nullptr) {
        hook();
    }
    const bool done = operation(*m_queue);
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
    return waitFor(timeoutMs, [&](Queue& queue) { return queue.try_send(data, size, priority); });
}

bool RecoverableMessageQueue::receive(void* buffer, std::size_t capacity, std::size_t& size,
                                      unsigned int& priority, std::int64_t timeoutMs)
{
    return waitFor(timeoutMs, [&](Queue& queue) {
        Queue::size_type received = 0;
        if (!queue.try_receive(buffer, capacity, received, priority)) {
            return false;
        }
        size = static_cast<std::size_t>(received);
        return true;
    });
}

std::size_t RecoverableMessageQueue::messageCount()
{
    std::size_t count = 0;
    std::uint32_t seen = 0;
    const auto counting = [&](Queue& queue) {
        count = static_cast<std::size_t>(queue.get_num_msg());
        return true;
    };
    (void)attempt(basics::time::monotonicNanos(), counting, seen, false);
    return count;
}

} // namespace agent::multiprocess
