#include <agent/communication/DispatcherPeriodicMessageCenter.h>

#include <agent/communication/DispatchableUniqueMessage.h>
#include <agent/communication/Dispatcher.h>
#include <agent/communication/DispatcherStatistics.h>
#include <agent/communication/Message.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/communication/SendContext.h>
#include <agent/communication/SwitchUrlThread.h>
#include <agent/communication/dispatcher/detail/SenderLog.h>
#include <communication/TransportException.h>
#include <util/IClockProvider.h>
#include <util/Log.h>
#include <util/timer/Timer.h>

#include <protocols/dispatching/Enumerations.pb-c.h>
#include <protocols/messages/shared/HeartbeatMessage.pb-c.h>

#include <exception>
#include <utility>

namespace agent::communication {

using dispatcher::detail::logAt;

struct DispatcherPeriodicMessageCenter::PeriodicRequestTask {
    PeriodicTaskState state;
    ContentType contentType;
    MessageFunction request;
    AnswerFunction answer;
    const ProtobufCMessageDescriptor* answerDescriptor;
    bool highPriority;
    SimpleFunction failure;
};

struct DispatcherPeriodicMessageCenter::PeriodicEventTask {
    PeriodicTaskState state;
    ContentType contentType;
    MessageFunction event;
    EventOptions options;
};

namespace periodiccenter {

constexpr std::int64_t NANOS_PER_MILLI = 1'000'000;
constexpr std::int32_t STATE_DEACTIVATED = 2;
constexpr std::int32_t STATE_OFF = 3;

/// Logged once per process: an agent without the OS agent channel drops such messages.
std::atomic<bool> g_standaloneDiscardLogged{false};

std::string runningTask(const util::timer::Timer* timer)
{
    return timer == nullptr ? "(none)" : timer->getCurrentTask().name;
}

} // namespace periodiccenter

DispatcherPeriodicMessageCenter::DispatcherPeriodicMessageCenter(Settings settings)
    : m_settings(std::move(settings)), m_heartbeatState(newTaskState("heartbeat"))
{
    // A cluster clock cannot be read before it is ready; the time stays 0 until then.
    if (m_settings.clock != nullptr &&
        (!m_settings.syncClockReady || m_settings.syncClockReady())) {
        m_lastRequestRunTime = m_settings.clock->now().time_since_epoch().count();
    }
    const std::int64_t period = m_settings.periodicTaskIntervalMs * periodiccenter::NANOS_PER_MILLI;
    if (m_settings.timerFactory) {
        m_requestTimer =
            m_settings.timerFactory(TimerRole::REQUESTS, "sorbanixperiodicrequests", period);
        m_eventTimer = m_settings.timerFactory(TimerRole::EVENTS, "sorbanixperiodicevents", period);
        m_managedEventTimer = m_settings.timerFactory(TimerRole::MANAGED_EVENTS,
                                                      "sorbanixperiodiceventsmanaged", period);
        m_syncEventTimer =
            m_settings.timerFactory(TimerRole::SYNC_EVENTS, "sorbanixperiodiceventssync", period);
    }
}

DispatcherPeriodicMessageCenter::~DispatcherPeriodicMessageCenter()
{
    shutdown();
}

PeriodicTaskState DispatcherPeriodicMessageCenter::newTaskState(const std::string& name) const
{
    return PeriodicTaskState(name, m_settings.log, m_settings.periodicTaskIntervalMs,
                             m_settings.debugPeriodicTasks);
}

std::int32_t DispatcherPeriodicMessageCenter::agentState() const
{
    return m_settings.agentState ? m_settings.agentState() : 0;
}

void DispatcherPeriodicMessageCenter::addShutdownTask(SimpleFunction task,
                                                      const ShutdownTaskOptions& options)
{
    util::timer::Timer* timer = options.managed ? m_managedEventTimer.get() : m_eventTimer.get();
    if (timer != nullptr) {
        timer->scheduleShutdownTask(std::move(task), options.name);
        timer->start();
    }
}

void DispatcherPeriodicMessageCenter::stopEventTimers()
{
    for (util::timer::Timer* timer : {m_managedEventTimer.get(), m_eventTimer.get()}) {
        if (timer != nullptr) {
            timer->cancel();
        }
    }
}

void DispatcherPeriodicMessageCenter::stopSyncEventTimer()
{
    if (m_syncEventTimer != nullptr) {
        m_syncEventTimer->cancel();
    }
}

void DispatcherPeriodicMessageCenter::stopRequestTimer()
{
    if (m_requestTimer != nullptr) {
        m_requestTimer->cancel();
    }
}

void DispatcherPeriodicMessageCenter::start()
{
    m_switchUrlThread = std::make_unique<SwitchUrlThread>(
        m_settings.log, *m_settings.dispatcher, m_settings.consumptionHandler,
        std::chrono::milliseconds(m_settings.switchUrlIntervalMs),
        std::chrono::milliseconds(m_settings.periodicTaskIntervalMs));
    if (m_requestTimer != nullptr) {
        m_requestTimer->scheduleTask([this] { runHeartbeat(); }, "sendHeartbeatMessage", 1, false,
                                     true);
        m_requestTimer->start();
    }
}

void DispatcherPeriodicMessageCenter::runHeartbeat()
{
    if (m_stopped.load()) {
        return;
    }
    if (m_settings.isActive && m_settings.checkStateFile) {
        const bool wasActive = m_settings.isActive();
        const bool changed = m_settings.checkStateFile();
        if (changed || (wasActive && !m_settings.isActive())) {
            m_settings.dispatcher->disconnectOsAgent();
        }
    }
    const std::int32_t state = agentState();
    if (state == periodiccenter::STATE_OFF ||
        (m_switchUrlThread != nullptr && m_switchUrlThread->hasPendingRequest()) ||
        m_heartbeatState.shouldSkip()) {
        return;
    }
    guardedHeartbeat([this] {
        std::string failure;
        bool rejected = false;
        if (sendHeartbeat(failure, rejected)) {
            return;
        }
        if (agentState() != periodiccenter::STATE_DEACTIVATED && !m_stopped.load() &&
            m_switchUrlThread != nullptr) {
            logAt(m_settings.log, util::Log::LEVEL_INFO,
                  "DispatcherPeriodicMessageCenter::sendHeartbeatMessage: Heartbeat failed: "
                  "requesting reconnect...");
            m_switchUrlThread->requestSwitch([this] {
                if (agentState() == periodiccenter::STATE_DEACTIVATED || m_stopped.load()) {
                    return;
                }
                m_settings.dispatcher->getStatistics().countReconnect();
                guardedHeartbeat([this] {
                    std::string again;
                    bool rejectedAgain = false;
                    sendHeartbeat(again, rejectedAgain);
                });
            });
        }
    });
}

template <class F>
void DispatcherPeriodicMessageCenter::guardedHeartbeat(F&& step)
{
    try {
        step();
    } catch (const std::exception& e) {
        publishHeartbeat(false, e.what());
    } catch (...) {
        publishHeartbeat(false, "unknown exception");
    }
}

bool DispatcherPeriodicMessageCenter::sendHeartbeat(std::string& failure, bool& rejected)
{
    Dispatcher& dispatcher = *m_settings.dispatcher;
    bool succeeded = false;
    try {
        MessageAllocator& allocator = dispatcher.getMessageAllocator();
        auto* heartbeat =
            Message<Protocols__Messages__Shared__HeartbeatMessage,
                    protocols__messages__shared__heartbeat_message__init>::create(allocator);
        const DispatcherStatistics::Block totals = dispatcher.getStatistics().cumulativeSnapshot();
        heartbeat->has_nrdroppedmessagebuffers = 1;
        heartbeat->nrdroppedmessagebuffers = totals.droppedMessageBuffers;
        heartbeat->has_nrreconnects = 1;
        heartbeat->nrreconnects = totals.reconnects;
        heartbeat->has_nrskippedmessages = 1;
        heartbeat->nrskippedmessages = totals.skippedMessages.sum;
        dispatcher::DispatcherEasy::SyncRequest request;
        request.message = &heartbeat->base;
        request.contentType = PROTOCOLS__DISPATCHING__CONTENT__TYPE__HEARTBEAT;
        request.context.target.type = PROTOCOLS__DISPATCHING__ENTITY__TYPE__ALL_SERVERS;
        request.context.target.id = Target::ALL_SERVERS;
        request.context.priority = PROTOCOLS__DISPATCHING__PRIORITY__LOW;
        std::vector<dispatcher::DispatcherEasy::SyncRequest> requests;
        requests.push_back(std::move(request));
        dispatcher.sendSyncMulti(std::move(requests));
        succeeded = true;
    } catch (const ::communication::TransportException& e) {
        rejected = e.isClientError();
        failure = e.what();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (m_settings.setRejected) {
        m_settings.setRejected(rejected);
    }
    publishHeartbeat(succeeded, failure);
    return succeeded;
}

void DispatcherPeriodicMessageCenter::publishHeartbeat(bool succeeded, const std::string& failure)
{
    if (succeeded) {
        m_heartbeatState.success();
    } else {
        m_heartbeatState.failure(failure);
    }
    m_lastHeartbeatSucceeded.store(succeeded);
    m_settings.dispatcher->setHeartbeatSucceeded(succeeded);
}

void DispatcherPeriodicMessageCenter::shutdown()
{
    m_stopped.store(true);
    for (util::timer::Timer* timer : {m_syncEventTimer.get(), m_managedEventTimer.get(),
                                      m_eventTimer.get(), m_requestTimer.get()}) {
        if (timer != nullptr) {
            timer->cancel();
        }
    }
    if (m_switchUrlThread != nullptr) {
        m_switchUrlThread->stop();
    }
    m_syncEventTimer.reset();
    m_managedEventTimer.reset();
    m_eventTimer.reset();
    m_requestTimer.reset();
    m_switchUrlThread.reset();
}

void DispatcherPeriodicMessageCenter::startSyncEventTimer()
{
    if (m_syncEventTimer != nullptr && m_syncEventTimer->hasTasks()) {
        m_syncEventTimer->start();
    }
}

std::int64_t DispatcherPeriodicMessageCenter::getLastRequestRunTime() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastRequestRunTime;
}

PeriodicMessageCenter::RunningTasks DispatcherPeriodicMessageCenter::getRunningTasks() const
{
    using periodiccenter::runningTask;
    return {runningTask(m_eventTimer.get()), runningTask(m_syncEventTimer.get()),
            runningTask(m_requestTimer.get()),
            m_switchUrlThread != nullptr ? m_switchUrlThread->getState() : "(none)",
            runningTask(m_managedEventTimer.get())};
}

void DispatcherPeriodicMessageCenter::registerPeriodicRequest(
    ContentType contentType, MessageFunction request, AnswerFunction answer,
    const ProtobufCMessageDescriptor* answerDescriptor, const RequestOptions& options,
    SimpleFunction failure)
{
    if (m_requestTimer == nullptr) {
        return;
    }
    auto task = std::make_unique<PeriodicRequestTask>(PeriodicRequestTask{
        newTaskState(options.name), contentType, std::move(request), std::move(answer),
        answerDescriptor, options.highPriority, std::move(failure)});
    PeriodicRequestTask* raw = task.get();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requestTasks.push_back(std::move(task));
    }
    m_requestTimer->scheduleTask([this, raw] { runRequest(*raw); }, options.name,
                                 options.periodFactor, options.highPriority,
                                 options.runImmediately);
    m_requestTimer->start();
}

void DispatcherPeriodicMessageCenter::addEvent(util::timer::Timer* timer, ContentType contentType,
                                               MessageFunction event, const EventOptions& options,
                                               bool startTimer)
{
    if (timer == nullptr) {
        return;
    }
    auto task = std::make_unique<PeriodicEventTask>(
        PeriodicEventTask{newTaskState(options.name), contentType, std::move(event), options});
    PeriodicEventTask* raw = task.get();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_eventTasks.push_back(std::move(task));
    }
    timer->scheduleTask([this, raw] { runEvent(*raw); }, options.name, options.periodFactor, false,
                        options.runImmediately);
    if (startTimer) {
        timer->start();
    }
}

void DispatcherPeriodicMessageCenter::registerPeriodicEvent(ContentType contentType,
                                                            MessageFunction event,
                                                            const EventOptions& options)
{
    addEvent(options.managed ? m_managedEventTimer.get() : m_eventTimer.get(), contentType,
             std::move(event), options, true);
}

void DispatcherPeriodicMessageCenter::registerSyncPeriodicEvent(ContentType contentType,
                                                                MessageFunction event,
                                                                const EventOptions& options)
{
    addEvent(m_syncEventTimer.get(), contentType, std::move(event), options,
             !m_settings.syncClockReady || m_settings.syncClockReady());
}

void DispatcherPeriodicMessageCenter::runRequest(PeriodicRequestTask& task)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_settings.clock != nullptr &&
            (!m_settings.syncClockReady || m_settings.syncClockReady())) {
            m_lastRequestRunTime = m_settings.clock->now().time_since_epoch().count();
        }
    }
    const std::int32_t state = agentState();
    if (state == periodiccenter::STATE_DEACTIVATED || state == periodiccenter::STATE_OFF ||
        task.state.shouldSkip()) {
        return;
    }
    try {
        Dispatcher& dispatcher = *m_settings.dispatcher;
        ProtobufCMessage* message = task.request(dispatcher.getMessageAllocator());
        if (message == nullptr) {
            return;
        }
        SendContext context;
        context.priority = task.highPriority ? PROTOCOLS__DISPATCHING__PRIORITY__HIGH
                                             : PROTOCOLS__DISPATCHING__PRIORITY__NORMAL;
        std::optional<BaseMessageContext> answer = dispatcher.sendSync0(
            message, task.contentType, task.answerDescriptor, context, nullptr);
        if (answer) {
            if (task.answer) {
                task.answer(*answer);
            }
            task.state.success();
        } else if (task.failure) {
            // No answer: the requester hears of it, but the task does not count as failing.
            task.failure();
        }
    } catch (const std::exception& e) {
        task.state.failure(e.what());
        if (task.failure) {
            task.failure();
        }
    }
}

void DispatcherPeriodicMessageCenter::runEvent(PeriodicEventTask& task)
{
    const std::int32_t state = agentState();
    const EventOptions& options = task.options;
    const bool runs = state == 0 || (state == 1 && options.runWhenInactive) ||
                      (state == periodiccenter::STATE_DEACTIVATED && options.runWhenDeactivated);
    if (!runs || task.state.shouldSkip()) {
        return;
    }
    try {
        Dispatcher& dispatcher = *m_settings.dispatcher;
        MessageAllocator& allocator = dispatcher.getMessageAllocator();
        ProtobufCMessage* message = task.event(allocator);
        if (message == nullptr) {
            return;
        }
        if (options.toHostAgent) {
            if (!m_settings.usesOsAgentChannel) {
                MessageAllocator::freeMessage(message, allocator);
                if (!periodiccenter::g_standaloneDiscardLogged.exchange(true)) {
                    logAt(m_settings.log, util::Log::LEVEL_INFO,
                          "[Task {}] Agent is in standalone mode - discarding message (Content "
                          "Type: {} ({})) targeted to Host Agent.",
                          options.name, contentTypeName(task.contentType),
                          static_cast<int>(task.contentType));
                }
                return;
            }
            ProtobufCMessage* identification = nullptr;
            try {
                identification = m_settings.identificationFactory
                                     ? m_settings.identificationFactory(allocator)
                                     : nullptr;
            } catch (...) {
                MessageAllocator::freeMessage(message, allocator);
                throw;
            }
            if (identification == nullptr) {
                MessageAllocator::freeMessage(message, allocator);
                throw std::runtime_error("identification message could not be built");
            }
            try {
                dispatcher.sendToOsAgent(identification,
                                         PROTOCOLS__DISPATCHING__CONTENT__TYPE__IDENTIFICATION, 0,
                                         PROTOCOLS__DISPATCHING__ENTITY__TYPE__AGENT);
            } catch (...) {
                MessageAllocator::freeMessage(message, allocator);
                throw;
            }
            dispatcher.sendToOsAgent(message, task.contentType, 0,
                                     PROTOCOLS__DISPATCHING__ENTITY__TYPE__AGENT);
        } else {
            SendContext context;
            if (options.toAllServers) {
                context.target.type = PROTOCOLS__DISPATCHING__ENTITY__TYPE__ALL_SERVERS;
                context.target.id = Target::ALL_SERVERS;
            }
            context.sendWhenDeactivated = options.runWhenDeactivated;
            dispatcher.sendAsync(DispatchableUniqueMessage(message, &allocator), context, 0);
        }
        if (options.afterSend) {
            options.afterSend();
        }
        task.state.success();
    } catch (const std::exception& e) {
        task.state.failure(e.what());
    }
}

} // namespace agent::communication
