#pragma once

#include <pthread.h>

#include <chrono>
#include <cstdint>

namespace util {

/// The wake-up signal between threads: a semaphore of pending signals, so a signal given before
/// the wait is not lost. In single-signal mode pending signals do not add up beyond one; in
/// counting mode each signal lets exactly one wait through. Timed waits run on the monotonic
/// clock. Mutex and condition failures surface as std::system_error.
class Condition {
public:
    /// `singleSignal`: true for single-signal mode, false for counting.
    explicit Condition(bool singleSignal);
    virtual ~Condition();

    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;

    /// Blocks until a signal is pending and consumes it.
    virtual void wait();
    /// Records one signal and wakes one waiter.
    virtual void signal();
    /// As wait, giving up after the timeout: true when a signal was consumed. A zero or negative
    /// timeout only takes a signal that is already pending.
    virtual bool tryWait(std::chrono::nanoseconds timeout);

private:
    bool m_singleSignal;
    pthread_mutex_t m_mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t m_cond;
    std::int32_t m_signalCount = 0;
};

} // namespace util
