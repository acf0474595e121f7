/*
 * Compares the gap between two runs of a periodic task with the interval promised for it and
 * treats a large excess as a suspension. init stores the agent and the interval, then registers
 * handler, which keeps the time of the last run, tells the listeners and builds the event. The
 * boot clock measures the gap, while cluster time only stamps the event, so listeners and the log
 * work without it.
 */
#include <agent/module/AgentSuspensionDetectionModule.h>

#include <agent/Configuration.h>
#include <agent/IAgentModule.h>
#include <agent/communication/Message.h>
#include <agent/communication/PeriodicMessageCenter.h>
#include <util/BootTimeClock.h>
#include <util/IClockProvider.h>
#include <util/IllegalStateException.h>
#include <util/Log.h>
#include <util/ThrowWithLocation.h>
#include <util/detail/SpinLockWord.h>

#include <utility>

namespace agent::module {

// An empty function is replaced here, so handler can call m_bootClock without a check.
AgentSuspensionDetectionModule::AgentSuspensionDetectionModule(BootClock bootClock)
    : m_bootClock(bootClock ? std::move(bootClock) : BootClock(&util::BootTimeClock::now))
{
}

void AgentSuspensionDetectionModule::init(IAgentModule* agent)
{
    requireSorbanixProtocol(
        agent,
        "virtual void agent::module::AgentSuspensionDetectionModule::init(agent::IAgentModule*)");
    m_agent = agent;
    const Configuration* configuration = agent->getConfiguration();
    // handler subtracts this value from the measured gap, so it must match the real period of the
    // task: one tick, as periodFactor 1 below sets it.
    periodicIntervalMs = configuration != nullptr ? configuration->periodicTaskIntervalMs
                                                  : std::chrono::milliseconds(10000);
    // One tick of the event timer per run; the detector also watches an inactive agent, whose
    // process is just as likely to be frozen.
    communication::PeriodicMessageCenter::EventOptions options;
    options.periodFactor = 1;
    options.runWhenInactive = true;
    agent->getPeriodicMessageCenter2()
        .registerPeriodicEventTask<Message, protocols__messages__events__agent_suspension_event__init>(
            [this](communication::MessageAllocator& allocator) { return handler(allocator); },
            std::move(options));
}

void AgentSuspensionDetectionModule::shutdown(IAgentModule* /*agent*/)
{
    // The task stays registered; a later run sees the flag first and returns null before it
    // touches the agent or the clock.
    m_stopped.store(true);
}

void AgentSuspensionDetectionModule::addSuspensionListener(const void* key,
                                                           SuspensionListener listener)
{
    util::detail::SpinWordGuard guard(m_listenersLock);
    m_listeners.try_emplace(reinterpret_cast<std::uintptr_t>(key), std::move(listener));
}

void AgentSuspensionDetectionModule::notifyListeners(std::int64_t overdueMs)
{
    // A throwing listener leaves the run; the guard releases the lock.
    util::detail::SpinWordGuard guard(m_listenersLock);
    for (const auto& [key, listener] : m_listeners) {
        listener(overdueMs);
    }
}

AgentSuspensionDetectionModule::Message*
AgentSuspensionDetectionModule::handler(communication::MessageAllocator& allocator)
{
    if (m_stopped.load()) {
        return nullptr;
    }
    if (m_agent == nullptr) {
        UTIL_THROW(util::IllegalStateException("agent"));
    }
    if (periodicIntervalMs.count() == 0) {
        UTIL_THROW(util::IllegalStateException("periodicIntervalMs != 0ms"));
    }
    const std::int64_t nowMs = m_bootClock() / 1000000;
    std::int64_t clusterNowMs = 0;
    if (const util::IClockProvider* clock = m_agent->getClockProvider();
        clock != nullptr && clock->isSynchronized()) {
        clusterNowMs = clock->now().time_since_epoch().count() / 1000000;
    }
    // The time is stored before any decision, so each run is measured against the one just before
    // it and a single freeze is counted once.
    const std::int64_t lastRunMs = std::exchange(m_lastRunMs, nowMs);
    if (lastRunMs == 0) {
        return nullptr; // the first run only records the time
    }
    // With an interval of 10000 ms, a last run at 5000 and this one at 45000, the run is 30000 ms
    // overdue and is reported. At 30000 it would be 15000 ms overdue, below the threshold of
    // 20000, and ignored.
    const std::int64_t overdueMs = nowMs - lastRunMs - periodicIntervalMs.count();
    if (overdueMs < SUSPENSION_THRESHOLD_MS) {
        return nullptr;
    }
    notifyListeners(overdueMs);
    util::Log* log = m_agent->getLog();
    if (util::Log::isLoggable(log, util::Log::LEVEL_WARNING)) {
        util::Log::logPrintf(log, util::Log::LEVEL_WARNING,
                             "Potential suspension detected. It is now %ld seconds later than we "
                             "expected -%s sending message to server.",
                             static_cast<long>(overdueMs / 1000), clusterNowMs == 0 ? " not" : "");
    }
    if (clusterNowMs == 0) {
        return nullptr;
    }
    Message* event = communication::MessageAllocator::allocateMessage<
        Message, protocols__messages__events__agent_suspension_event__init>(allocator);
    // The event carries the time of detection, after the freeze; the duration is the overdue part
    // without the regular interval.
    event->timestamp = clusterNowMs;
    event->has_duration = 1;
    event->duration = overdueMs;
    return event;
}

} // namespace agent::module
