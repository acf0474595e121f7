#pragma once

#include <agent/communication/Dispatcher.h>
#include <agent/communication/DispatcherPeriodicMessageCenter.h>
#include <agent/communication/DispatcherStatistics.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/communication/PeriodicMessageCenter.h>
#include <agent/communication/dispatcher/AgentInformation.h>
#include <agent/communication/dispatcher/AsyncSender.h>
#include <agent/communication/dispatcher/ConnectionList.h>
#include <agent/communication/dispatcher/MessageIdCounter.h>
#include <util/MonotonicClockProvider.h>

#include <memory>
#include <utility>

namespace agent {
class Agent;
class TimerFactory;
} // namespace agent

namespace agent::communication {

/// The agent's link to the server. Built from the agent, it makes the message id counter, the
/// connection list, the statistics, the main and jumbo allocators with their asynchronous
/// senders, the dispatcher and the periodic message centre, in this order; they go in reverse.
class Messaging {
public:
    using TimerFactory = DispatcherPeriodicMessageCenter::TimerFactory;

    /// Holds parts built elsewhere.
    Messaging(std::unique_ptr<Dispatcher> dispatcher,
              std::unique_ptr<PeriodicMessageCenter> periodicMessageCenter) noexcept
        : m_dispatcher(std::move(dispatcher)),
          m_periodicMessageCenter(std::move(periodicMessageCenter))
    {
    }
    /// Builds the stack for the agent; a given dispatcher or centre is taken instead of a new
    /// one.
    Messaging(Agent& agent, TimerFactory timers, std::unique_ptr<Dispatcher> dispatcher = {},
              std::unique_ptr<PeriodicMessageCenter> periodicMessageCenter = {});
    /// As above, with the timers of the agent's factory (which must outlive the messaging):
    /// requests and events on a monotonic clock, sync events on the cluster clock, managed
    /// events only when the factory makes such timers.
    Messaging(Agent& agent, agent::TimerFactory& timers,
              std::unique_ptr<Dispatcher> dispatcher = {},
              std::unique_ptr<PeriodicMessageCenter> periodicMessageCenter = {});

    Messaging(const Messaging&) = delete;
    Messaging& operator=(const Messaging&) = delete;

    /// The centre goes first: its tasks send through the dispatcher.
    ~Messaging()
    {
        m_periodicMessageCenter.reset();
        m_dispatcher.reset();
    }

    /// The no-op centre for agents that talk to no server (types 14 and 24), else the
    /// dispatcher's centre over the agent's timers.
    static std::unique_ptr<PeriodicMessageCenter>
    buildPeriodicMessageCenter(Agent& agent, TimerFactory timers, Dispatcher& dispatcher);
    /// The centre's timers from the agent's factory; the clock drives all but the sync events.
    static TimerFactory timersOf(Agent& agent, agent::TimerFactory& factory,
                                 const util::IClockProvider& monotonicClock);

    /// Short HTTP time-outs, then the centre stops.
    void stopPeriodicMessages();
    void shutdown();
    void skipDispatcherStopOnDestruction();

    Dispatcher* getDispatcher() const noexcept { return m_dispatcher.get(); }
    /// The asynchronous sender's allocator; null for messaging over a given dispatcher.
    const MessageAllocator* getMessageAllocator() const noexcept { return m_allocator.get(); }
    PeriodicMessageCenter* getPeriodicMessageCenter() const noexcept
    {
        return m_periodicMessageCenter.get();
    }

private:
    Messaging(Agent& agent, TimerFactory timers, bool managedThreadsSupported,
              std::unique_ptr<Dispatcher> dispatcher,
              std::unique_ptr<PeriodicMessageCenter> periodicMessageCenter);

    /// Drives the centre's requests and events timers made by an agent's factory.
    util::MonotonicClockProvider m_timerClock;
    dispatcher::AgentInformation m_info;
    dispatcher::MessageIdCounter m_messageIdCounter;
    dispatcher::ConnectionList m_connections;
    DispatcherStatistics m_statistics;
    std::unique_ptr<MessageAllocator> m_allocator;
    std::unique_ptr<dispatcher::AsyncSender> m_asyncSender;
    std::unique_ptr<MessageAllocator> m_jumboAllocator;
    std::unique_ptr<dispatcher::AsyncSender> m_jumboAsyncSender;
    std::unique_ptr<Dispatcher> m_dispatcher;
    std::unique_ptr<PeriodicMessageCenter> m_periodicMessageCenter;
};

} // namespace agent::communication
