#pragma once

#include <osapi/IThreadClock.h>
#include <util/AtomicReadWriteLock.h>
#include <util/consumption/Consumption.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace util::consumption {

class Handler;
class ThreadHandler;

/// A thread's registration with the consumption handler, owned by the thread from
/// registerThread to unregisterThread. Without a thread handler it measures nothing.
class ThreadRegistration {
public:
    /// Made in and for the calling thread, whose CPU clock it keeps.
    explicit ThreadRegistration(std::shared_ptr<ThreadHandler> threadHandler);
    ~ThreadRegistration();

    ThreadRegistration(const ThreadRegistration&) = delete;
    ThreadRegistration& operator=(const ThreadRegistration&) = delete;

    /// The thread's CPU time (as user time), its time since registration and its loop passes;
    /// all zero without a thread handler or below level 1. Any thread may call it.
    Consumption measure();

    /// Counts one pass of the thread's loop (level 1 or more).
    void reportLoopPass();

    std::uint64_t getId() const noexcept { return m_id; }
    void setId(std::uint64_t id) noexcept { m_id = id; }
    const std::shared_ptr<ThreadHandler>& getThreadHandler() const noexcept { return m_handler; }
    osapi::IThreadClock& getClock() const noexcept { return *m_clock; }

private:
    std::shared_ptr<ThreadHandler> m_handler;
    std::unique_ptr<osapi::IThreadClock> m_clock;
    std::atomic<std::uint32_t> m_passes{0};
    AtomicReadWriteLock m_lock;
    std::uint64_t m_totalPasses = 0; // guarded by m_lock
    std::int64_t m_registeredAt;     // steady clock, ns
    std::uint64_t m_id = 0;
};

/// Registers the calling thread under `name` with the handler (a null handler gives a
/// registration that measures nothing); with `nameThread` the thread also takes the name.
void registerThread(std::unique_ptr<ThreadRegistration>& registration,
                    const std::shared_ptr<Handler>& handler, const std::string& name,
                    bool nameThread);

/// Counts one pass of the registered thread's work loop; a null registration is ignored.
void reportLoopPass(ThreadRegistration* registration);

/// Takes the final measurement and destroys the registration. Called by the thread itself.
void unregisterThread(std::unique_ptr<ThreadRegistration>& registration);

} // namespace util::consumption
