#include <agent/communication/DispatcherPeriodicMessageCenter.h>

#include <agent/communication/DispatchableUniqueMessage.h>
#include <agent/communication/Dispatcher.h>
#include <agent/communication/DispatcherStatistics.h>
#include <agent/communication/Message.h>
#include <agent/communication/SwitchUrlThread.h>
#include <agent/communication/dispatcher/MessageIdCounter.h>
#include <agent/module/SubAgentRegistryImpl.h>
#include <basics/time/Duration.h>
#include <util/protobuf/ProtobufUtil.h>
#include <util/thread/AgentThread.h>
#include <communication/TransportException.h>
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

#include <fmt/format.h>

#include <exception>
#include <new>
#include <utility>
#include <vector>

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
constexpr std::size_t HEARTBEAT_STACK_BYTES = 0x60000;

/// Logged once per process: an agent without the OS agent channel drops such messages.
std::atomic<bool> g_standaloneDiscardLogged{false};

std::string runningTask(const util::timer::Timer* timer)
{
    return timer == nullptr ? "(none)" : timer->getCurrentTask().name;
}

} // namespace periodiccenter

void DispatcherPeriodicMessageCenter::forgetStandaloneLineForTesting() noexcept
{
    periodiccenter::g_standaloneDiscardLogged.store(false);
}

DispatcherPeriodicMessageCenter::DispatcherPeriodicMessageCenter(Settings settings)
    : m_settings(std::move(settings)), m_heartbeatState(newTaskState("heartbeat"))
{
    if (m_settings.dispatcher != nullptr) {
        m_messageIdCounter = &m_settings.dispatcher->getMessageIdCounter();
    }
    // A cluster clock cannot be read before it is ready; the time stays 0 until then.
    if (m_settings.clock != nullptr &&
        (!m_settings.syncClockReady || m_settings.syncClockReady())) {
        m_lastRequestRunTime = m_settings.clock->now().time_since_epoch().count();
    }
    const std::int64_t period = basics::time::saturatingProduct(m_settings.periodicTaskIntervalMs,
                                                                periodiccenter::NANOS_PER_MILLI);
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
    // Not a clean shutdown: the dispatcher may be stopped or gone, so nothing more is sent.
    m_stopped.store(true);
    stopParts();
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

void DispatcherPeriodicMessageCenter::addPeriodicTask(SimpleFunction task,
                                                      const TaskOptions& options)
{
    if (m_eventTimer != nullptr) {
        m_eventTimer->scheduleTask(
            [this, task = std::move(task), name = options.name] {
                if (m_stopped.load()) {
                    return;
                }
                try {
                    task();
                } catch (const std::exception& e) {
                    logAt(m_settings.log, util::Log::LEVEL_WARNING, "[Task {}] failed: {}", name,
                          e.what());
                } catch (...) {
                    logAt(m_settings.log, util::Log::LEVEL_WARNING, "[Task {}] failed", name);
                }
            },
            options.name, options.periodFactor, false, false);
        m_eventTimer->start();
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
    auto thread = std::make_unique<SwitchUrlThread>(
        m_settings.log, *m_settings.dispatcher, m_settings.consumptionHandler,
        std::chrono::milliseconds(m_settings.switchUrlIntervalMs),
        std::chrono::milliseconds(m_settings.periodicTaskIntervalMs));
    {
        std::lock_guard<std::mutex> lock(m_partsMutex);
        m_switchUrlThread = std::move(thread);
    }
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
    if (m_firstHeartbeat) {
        m_firstHeartbeat = false;
        const bool enough = m_settings.hasStackSpace
                                ? m_settings.hasStackSpace(periodiccenter::HEARTBEAT_STACK_BYTES)
                                : util::thread::hasStackSpace(periodiccenter::HEARTBEAT_STACK_BYTES);
        if (!enough) {
            logAt(m_settings.log, util::Log::LEVEL_INFO,
                  "Low stack space for sending heartbeat detected.");
        }
    }
    if (m_settings.isActive && m_settings.checkStateFile) {
        const bool wasActive = m_settings.isActive();
        const bool changed = m_settings.checkStateFile();
        if (changed || (wasActive && !m_settings.isActive())) {
            m_settings.dispatcher->disconnectOsAgent();
        }
    }
    // Stays valid while this task runs: shutdown destroys the thread after the timers.
    SwitchUrlThread* switchUrlThread = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_partsMutex);
        switchUrlThread = m_switchUrlThread.get();
    }
    const std::int32_t state = agentState();
    if (state == periodiccenter::STATE_OFF ||
        (switchUrlThread != nullptr && switchUrlThread->hasPendingRequest()) ||
        m_heartbeatState.shouldSkip()) {
        return;
    }
    guardedHeartbeat([this, switchUrlThread] {
        if (sendHeartbeat().succeeded) {
            return;
        }
        if (agentState() != periodiccenter::STATE_DEACTIVATED && !m_stopped.load() &&
            switchUrlThread != nullptr) {
            logAt(m_settings.log, util::Log::LEVEL_INFO,
                  "DispatcherPeriodicMessageCenter::sendHeartbeatMessage: Heartbeat failed: "
                  "requesting reconnect...");
            switchUrlThread->requestSwitch([this] {
                if (agentState() == periodiccenter::STATE_DEACTIVATED || m_stopped.load()) {
                    return;
                }
                m_settings.dispatcher->getStatistics().countReconnect();
                guardedHeartbeat([this] { sendHeartbeat(); });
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

void DispatcherPeriodicMessageCenter::exchangeHeartbeats(HeartbeatResult& result)
{
    using SyncRequest = dispatcher::DispatcherEasy::SyncRequest;
    using HeartbeatMessage = Message<Protocols__Messages__Shared__HeartbeatMessage,
                                     protocols__messages__shared__heartbeat_message__init>;
    Dispatcher& dispatcher = *m_settings.dispatcher;
    MessageAllocator& allocator = dispatcher.getMessageAllocator();
    std::vector<SyncRequest> requests;
    // Messages not yet handed to the dispatcher go back to the allocator.
    const dispatcher::DispatcherEasy::UnsentRequests unsent{requests, allocator};
    auto add = [&](Protocols__Messages__Shared__HeartbeatMessage* heartbeat,
                   std::uint64_t senderId) {
        SyncRequest request;
        request.message = &heartbeat->base;
        request.contentType = PROTOCOLS__DISPATCHING__CONTENT__TYPE__HEARTBEAT;
        request.context.target.type = PROTOCOLS__DISPATCHING__ENTITY__TYPE__ALL_SERVERS;
        request.context.target.id = Target::ALL_SERVERS;
        request.context.priority = PROTOCOLS__DISPATCHING__PRIORITY__LOW;
        request.context.senderId = senderId;
        request.context.sender = PROTOCOLS__DISPATCHING__ENTITY__TYPE__AGENT;
        request.messageId = m_messageIdCounter != nullptr ? m_messageIdCounter->next() : 0;
        requests.push_back(std::move(request));
        return requests.back().messageId;
    };

    auto* own = HeartbeatMessage::create(allocator);
    const DispatcherStatistics::Block totals = dispatcher.getStatistics().cumulativeSnapshot();
    own->has_nrdroppedmessagebuffers = 1;
    own->nrdroppedmessagebuffers = totals.droppedMessageBuffers;
    own->has_nrreconnects = 1;
    own->nrreconnects = totals.reconnects;
    own->has_nrskippedmessages = 1;
    own->nrskippedmessages = totals.skippedMessages.sum;
    const std::uint32_t ownId = add(own, 0);
    if (m_settings.pathStatistics != nullptr) {
        DispatchableUniqueMessage record = m_settings.pathStatistics->createPathStatistics(allocator);
        own->pathstatistics =
            reinterpret_cast<Protocols__Messages__Shared__PathStatistics*>(record.take());
    }
    if (m_settings.autosensorStatistics != nullptr) {
        DispatchableUniqueMessage record =
            m_settings.autosensorStatistics->createAutosensorStatistics(allocator);
        own->autosensorstatistics =
            reinterpret_cast<Protocols__Messages__Shared__AutosensorStatistics*>(record.take());
    }
    std::vector<std::pair<std::uint32_t, AgentId64>> subAgents;
    if (m_settings.subAgentRegistry != nullptr) {
        for (const AgentId64& id : m_settings.subAgentRegistry->getSubAgentIds()) {
            subAgents.emplace_back(add(HeartbeatMessage::create(allocator), id.get()), id);
        }
    }

    dispatcher::DispatcherEasy::SyncMultiResult answers =
        dispatcher.sendSyncMulti(std::move(requests));
    requests.clear();
    result.status = HeartbeatResult::STATUS_SENT;
    result.succeeded = true;
    // Without ids of its own the exchange's answers cannot be told apart: only a failed
    // exchange fails the heartbeat then.
    auto found = m_messageIdCounter != nullptr ? answers.find(ownId) : answers.end();
    if (found != answers.end()) {
        const dispatcher::DispatcherEasy::SyncAnswer& answer = found->second;
        if (answer.failed) {
            result.succeeded = false;
            result.text = answer.errorText;
        } else if (answer.errorCode != PROTOCOLS__DISPATCHING__ERROR__CODE__NO_ERROR) {
            result.succeeded = false;
            result.text = fmt::format("received message with error code: {} - {}",
                                      util::protobuf::getEnumValueName(
                                          &protocols__dispatching__error__code__descriptor,
                                          answer.errorCode), answer.errorText);
            result.rejected =
                answer.errorCode == PROTOCOLS__DISPATCHING__ERROR__CODE__REQUEST_REJECTED;
        }
    }
    for (auto& [messageId, id] : subAgents) {
        auto answer = answers.find(messageId);
        if (answer != answers.end()) {
            // The first of two sub-agents with one id keeps its place.
            result.subAgentResults.try_emplace(id, std::move(answer->second));
        }
    }
}

HeartbeatResult DispatcherPeriodicMessageCenter::sendHeartbeat()
{
    HeartbeatResult result;
    try {
        exchangeHeartbeats(result);
    } catch (const std::bad_alloc& e) {
        result.status = HeartbeatResult::STATUS_OUT_OF_MEMORY;
        result.succeeded = false;
        result.text = e.what();
    } catch (const ::communication::TransportException& e) {
        result.rejected = e.isClientError();
        result.status = result.rejected ? HeartbeatResult::STATUS_REFUSED
                                        : HeartbeatResult::STATUS_TRANSPORT_FAILED;
        result.succeeded = false;
        result.text = e.what();
    } catch (const std::exception& e) {
        result.status = HeartbeatResult::STATUS_FAILED;
        result.succeeded = false;
        result.text = e.what();
    }
    if (m_settings.setRejected) {
        m_settings.setRejected(result.rejected);
    }
    if (m_settings.subAgentRegistry != nullptr) {
        try {
            m_settings.subAgentRegistry->publishHeartbeatResult(result);
        } catch (...) {
            util::Log::logUnexpectedException(m_settings.log, "publish heartbeat result");
        }
    }
    publishHeartbeat(result.succeeded, result.text);
    return result;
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
    const bool first = !m_stopped.exchange(true);
    stopParts();
    if (first) {
        sendShutdownEvents();
    }
}

void DispatcherPeriodicMessageCenter::stopParts()
{
    for (util::timer::Timer* timer : {m_syncEventTimer.get(), m_managedEventTimer.get(),
                                      m_eventTimer.get(), m_requestTimer.get()}) {
        if (timer != nullptr) {
            timer->cancel();
        }
    }
    if (m_switchUrlThread != nullptr) {
        m_switchUrlThread->stop();
    }
    // The parts leave their members under the lock (status queries read them) and are destroyed
    // outside it, in this order: a timer's destruction waits for its running task, and the
    // heartbeat on the requests timer uses the switch-URL thread.
    std::unique_ptr<util::timer::Timer> timers[4];
    std::unique_ptr<SwitchUrlThread> switchUrlThread;
    {
        std::lock_guard<std::mutex> lock(m_partsMutex);
        timers[0] = std::move(m_syncEventTimer);
        timers[1] = std::move(m_managedEventTimer);
        timers[2] = std::move(m_eventTimer);
        timers[3] = std::move(m_requestTimer);
        switchUrlThread = std::move(m_switchUrlThread);
    }
    for (auto& timer : timers) {
        timer.reset();
    }
    switchUrlThread.reset();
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
    std::lock_guard<std::mutex> lock(m_partsMutex);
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

void DispatcherPeriodicMessageCenter::sendShutdownEvents()
{
    // The timer threads are joined: no run of a task overlaps its last message.
    std::vector<PeriodicEventTask*> tasks;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& task : m_eventTasks) {
            if (task->options.atShutdown) {
                tasks.push_back(task.get());
            }
        }
    }
    for (PeriodicEventTask* task : tasks) {
        sendEvent(*task, task->options.atShutdown);
    }
}

void DispatcherPeriodicMessageCenter::runEvent(PeriodicEventTask& task)
{
    sendEvent(task, task.event);
}

void DispatcherPeriodicMessageCenter::sendEvent(PeriodicEventTask& task,
                                                const MessageFunction& build)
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
        ProtobufCMessage* message = build(allocator);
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
