#pragma once

// Notices when the process was frozen without ending (a suspended virtual machine, a stopped
// container, a serverless function between invocations): the periodic task then runs much
// later than its interval promised.

#include <agent/module/Module.h>

#include <protocols/messages/events/AgentSuspensionEvent.pb-c.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>

namespace agent::communication {
class MessageAllocator;
} // namespace agent::communication

namespace agent::module {

class AgentSuspensionDetectionModule final : public Module {
public:
    using Message = Protocols__Messages__Events__AgentSuspensionEvent;
    /// Receives the overdue time in milliseconds.
    using SuspensionListener = std::function<void(std::int64_t overdueMs)>;
    /// Nanoseconds of a clock that keeps counting while the machine is suspended.
    using BootClock = std::function<std::int64_t()>;

    /// A run this much later than promised counts as a suspension.
    static constexpr std::int64_t SUSPENSION_THRESHOLD_MS = 20000;

    /// bootClock is util::BootTimeClock::now unless a test gives its own.
    explicit AgentSuspensionDetectionModule(BootClock bootClock = {});
    AgentSuspensionDetectionModule(const AgentSuspensionDetectionModule&) = delete;
    AgentSuspensionDetectionModule& operator=(const AgentSuspensionDetectionModule&) = delete;

    /// Needs the server protocol; registers the handler as a periodic event of the agent's
    /// centre, which runs it once per periodic task interval (one event-timer tick), also while
    /// the agent is inactive.
    void init(IAgentModule* agent) override;
    /// The handler produces nothing from now on.
    void shutdown(IAgentModule* agent) override;

    /// Adds the listener under the key unless the key has one already. Listeners run in the
    /// centre's thread, in ascending key order, under the listener lock: they must not add
    /// listeners.
    void addSuspensionListener(const void* key, SuspensionListener listener);

    /// One periodic run: the event of a detected suspension when cluster time is known, else
    /// null. util::IllegalStateException without an agent or interval;
    /// OutOfMessageBuffersException when the allocator refuses (the run still counts, so the
    /// same suspension is not reported again).
    Message* handler(communication::MessageAllocator& allocator);

private:
    /// Calls every listener in key order under the listener lock.
    void notifyListeners(std::int64_t overdueMs);

    std::atomic<bool> m_stopped{false};
    IAgentModule* m_agent = nullptr;
    std::chrono::milliseconds periodicIntervalMs{0};
    std::int64_t m_lastRunMs = 0;
    std::map<std::uintptr_t, SuspensionListener> m_listeners;
    std::int32_t m_listenersLock = 0;
    BootClock m_bootClock;
};

} // namespace agent::module
