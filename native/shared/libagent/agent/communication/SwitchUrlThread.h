#pragma once

// The thread "switchurl": it moves the dispatcher to another server address periodically,
// soon after the address list changed, and at once when a failed heartbeat asks for it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace util {
class Log;
namespace consumption {
class Handler;
} // namespace consumption
namespace thread {
template <class R>
class ThreadWithResult;
} // namespace thread
} // namespace util

namespace agent::communication {

class Dispatcher;

class SwitchUrlThread {
public:
    using Callback = std::function<void()>;

    /// Starts the thread. The first periodic switch comes after a sixth of the switch interval
    /// plus a random part of one interval, so that agents started together spread out.
    SwitchUrlThread(util::Log* log, Dispatcher& dispatcher,
                    std::shared_ptr<util::consumption::Handler> consumptionHandler,
                    std::chrono::nanoseconds switchInterval, std::chrono::nanoseconds checkInterval);
    /// Stops and waits for the thread; a stored callback is dropped uncalled.
    ~SwitchUrlThread();
    SwitchUrlThread(const SwitchUrlThread&) = delete;
    SwitchUrlThread& operator=(const SwitchUrlThread&) = delete;

    /// Asks for a switch; the callback (replacing an earlier one, which is never called) runs
    /// on the thread after a successful switch.
    void requestSwitch(Callback callback);
    bool hasPendingRequest() const;
    void stop();
    /// "(none)" when idle, else "switchUrl" with the microseconds the switch has run.
    std::string getState() const;

private:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::time_point NEVER = Clock::time_point::max();

    void run();
    void loopPass(std::unique_lock<std::mutex>& lock, bool& afterRequestedSwitch);

    util::Log* m_log;
    Dispatcher& m_dispatcher;
    std::shared_ptr<util::consumption::Handler> m_consumptionHandler;
    const Clock::duration m_switchInterval;
    const Clock::duration m_checkInterval;

    mutable std::mutex m_mutex;
    std::condition_variable m_condition;
    std::atomic<bool> m_stopped{false};
    std::uint32_t m_requestCount = 0;
    std::uint32_t m_pendingRequest = 0;
    Callback m_callback;
    Clock::time_point m_nextPeriodicSwitch;
    Clock::time_point m_nextRedistribution = NEVER;
    Clock::time_point m_switchStart = NEVER;
    std::unique_ptr<util::thread::ThreadWithResult<void>> m_thread;
};

} // namespace agent::communication
