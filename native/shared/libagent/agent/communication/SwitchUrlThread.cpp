#include <agent/communication/SwitchUrlThread.h>

#include <agent/communication/Dispatcher.h>
#include <agent/communication/dispatcher/detail/SenderLog.h>
#include <basics/random/Random.h>
#include <util/Log.h>
#include <util/consumption/ThreadRegistration.h>
#include <util/thread/AgentThread.h>
#include <util/thread/ThreadWithResult.h>

#include <exception>
#include <utility>

namespace agent::communication {

using dispatcher::detail::logAt;

namespace switchurlthread {

/// What a switch may need: resolving and connecting go deep.
constexpr std::size_t STACK_BYTES = 0x60000;

/// A uniform value in [0, range).
std::chrono::steady_clock::duration randomBelow(std::chrono::steady_clock::duration range)
{
    if (range.count() <= 0) {
        return {};
    }
    return std::chrono::steady_clock::duration(
        static_cast<std::int64_t>(basics::random::nextUint64() %
                                  static_cast<std::uint64_t>(range.count())));
}

} // namespace switchurlthread

SwitchUrlThread::SwitchUrlThread(util::Log* log, Dispatcher& dispatcher,
                                 std::shared_ptr<util::consumption::Handler> consumptionHandler,
                                 std::chrono::nanoseconds switchInterval,
                                 std::chrono::nanoseconds checkInterval)
    : m_log(log), m_dispatcher(dispatcher), m_consumptionHandler(std::move(consumptionHandler)),
      m_switchInterval(std::chrono::duration_cast<Clock::duration>(switchInterval)),
      m_checkInterval(std::chrono::duration_cast<Clock::duration>(checkInterval)),
      m_nextPeriodicSwitch(Clock::now() + m_switchInterval / 6 +
                           switchurlthread::randomBelow(m_switchInterval))
{
    m_thread = std::make_unique<util::thread::ThreadWithResult<void>>(
        util::thread::AgentThreadAttributes{m_log, "switchurl", 0}, [this] { run(); });
}

SwitchUrlThread::~SwitchUrlThread()
{
    stop();
    if (m_thread != nullptr) {
        m_thread->thread().join();
    }
}

void SwitchUrlThread::requestSwitch(Callback callback)
{
    Callback previous;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        previous = std::exchange(m_callback, std::move(callback));
        // Never 0 after an increment: 0 means that no request is pending.
        if (++m_requestCount == 0) {
            m_requestCount = 1;
        }
        m_pendingRequest = m_requestCount;
    }
    m_condition.notify_all();
}

bool SwitchUrlThread::hasPendingRequest() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pendingRequest != 0;
}

void SwitchUrlThread::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopped.store(true);
    }
    m_condition.notify_all();
}

std::string SwitchUrlThread::getState() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_switchStart == NEVER) {
        return "(none)";
    }
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - m_switchStart);
    return "switchUrl " + std::to_string(micros.count());
}

void SwitchUrlThread::run()
{
    try {
        if (!util::thread::hasStackSpace(switchurlthread::STACK_BYTES)) {
            logAt(m_log, util::Log::LEVEL_INFO, "Low stack space for switching url detected.");
        }
    } catch (...) {
        util::Log::logUnexpectedException(m_log, "SwitchUrlThread ensureStackSize");
    }
    std::unique_ptr<util::consumption::ThreadRegistration> registration;
    util::consumption::registerThread(registration, m_consumptionHandler, "switchurl", true);
    std::unique_lock<std::mutex> lock(m_mutex);
    bool afterRequestedSwitch = false;
    while (true) {
        m_switchStart = NEVER;
        if (m_stopped.load()) {
            break;
        }
        const Clock::time_point waitEnd = Clock::now() + m_checkInterval;
        m_condition.wait_until(lock, waitEnd, [&] {
            return m_stopped.load() || (!afterRequestedSwitch && m_pendingRequest != 0);
        });
        afterRequestedSwitch = false;
        if (m_stopped.load()) {
            break;
        }
        try {
            loopPass(lock, afterRequestedSwitch);
        } catch (const std::exception& e) {
            logAt(m_log, util::Log::LEVEL_SEVERE, "SwitchUrlThread loop: {}", e.what());
        } catch (...) {
            logAt(m_log, util::Log::LEVEL_SEVERE, "SwitchUrlThread loop: {}", "unknown exception");
        }
        if (!lock.owns_lock()) {
            lock.lock();
        }
    }
    m_switchStart = NEVER;
    lock.unlock();
    util::consumption::unregisterThread(registration);
}

void SwitchUrlThread::loopPass(std::unique_lock<std::mutex>& lock, bool& afterRequestedSwitch)
{
    using dispatcher::SwitchUrlReason;
    const Clock::time_point now = Clock::now();
    std::uint32_t pending = m_pendingRequest;
    SwitchUrlReason reason;
    if (now >= m_nextPeriodicSwitch || now >= m_nextRedistribution) {
        reason = pending != 0                 ? SwitchUrlReason::HEARTBEAT_FAILED
                 : now < m_nextRedistribution ? SwitchUrlReason::PERIODIC_SWITCH
                                              : SwitchUrlReason::REDISTRIBUTE_CONNECTIONS;
    } else if (pending != 0) {
        reason = SwitchUrlReason::HEARTBEAT_FAILED;
    } else {
        // No switch now; a changed address list is served within 30 checks.
        lock.unlock();
        const bool requested = m_dispatcher.isSwitchUrlRequested();
        lock.lock();
        if (requested) {
            if (m_nextRedistribution == NEVER) {
                const Clock::duration window = 30 * m_checkInterval;
                m_nextRedistribution = m_nextPeriodicSwitch - now <= window
                                           ? m_nextPeriodicSwitch
                                           : now + switchurlthread::randomBelow(window);
            }
        } else {
            m_nextRedistribution = NEVER;
        }
        return;
    }
    m_nextRedistribution = NEVER;
    while (m_nextPeriodicSwitch <= now) {
        m_nextPeriodicSwitch += m_switchInterval;
    }
    m_switchStart = now;
    lock.unlock();
    const ::communication::UrlAvailabilityResult result =
        m_dispatcher.regularSwitchUrl(reason, m_stopped);
    lock.lock();
    if (m_stopped.load()) {
        return;
    }
    const bool succeeded = result.status == ::communication::UrlAvailabilityResult::AVAILABLE;
    if (succeeded) {
        // Requests that came during the switch are served by it.
        pending = m_pendingRequest;
    }
    Callback callback = std::move(m_callback);
    m_callback = nullptr;
    if (callback && succeeded && m_pendingRequest != 0) {
        lock.unlock();
        callback();
        lock.lock();
    }
    callback = nullptr;
    if (m_pendingRequest == pending) {
        m_pendingRequest = 0;
    }
    afterRequestedSwitch = reason == SwitchUrlReason::HEARTBEAT_FAILED;
}

} // namespace agent::communication
