#pragma once

// The periodic message centre over the dispatcher: four timers run the registered requests
// and events, each with its failure bookkeeping (PeriodicTaskState).

#include <agent/communication/AutosensorStatisticsMessageFactory.h>
#include <agent/communication/HeartbeatResult.h>
#include <agent/communication/PathStatisticsMessageFactory.h>
#include <agent/communication/PeriodicMessageCenter.h>
#include <agent/communication/PeriodicTaskState.h>
#include <agent/communication/dispatcher/MessageIdCounter.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace util {
class IClockProvider;
class Log;
namespace consumption {
class Handler;
} // namespace consumption
namespace timer {
class Timer;
} // namespace timer
} // namespace util

namespace agent::module {
class SubAgentRegistryImpl;
} // namespace agent::module

namespace agent::communication {

class Dispatcher;
class SwitchUrlThread;

class DispatcherPeriodicMessageCenter final : public PeriodicMessageCenter {
public:
    /// The timers by their role; the names are "sorbanixperiodicrequests",
    /// "sorbanixperiodicevents", "sorbanixperiodiceventsmanaged" and "sorbanixperiodiceventssync".
    enum class TimerRole { REQUESTS, EVENTS, MANAGED_EVENTS, SYNC_EVENTS };
    /// Makes the timer of a role with the given name and period, or null when there is none
    /// of that role (the standard factory makes no managed-events timer).
    using TimerFactory = std::function<std::unique_ptr<util::timer::Timer>(
        TimerRole role, const char* name, std::int64_t periodNanos)>;

    struct Settings {
        util::Log* log = nullptr;
        Dispatcher* dispatcher = nullptr;
        /// The agent state, 0 to 3 (2: deactivated by the server).
        std::function<std::int32_t()> agentState;
        std::int64_t periodicTaskIntervalMs = 10000;
        TimerFactory timerFactory;
        /// Time of the last request run.
        const util::IClockProvider* clock = nullptr;
        /// Whether the sync-events timer may start (the cluster clock is ready).
        std::function<bool()> syncClockReady;
        /// Whether the agent talks to the host's OS agent.
        bool usesOsAgentChannel = false;
        /// The identification message sent ahead of each message to the OS agent.
        MessageFunction identificationFactory;
        /// The runtime switch "debugPeriodicTasks": every skip, success and failure logged.
        util::RuntimeProperty<bool> debugPeriodicTasks;

        // The heartbeat and the switch-URL thread.
        std::shared_ptr<util::consumption::Handler> consumptionHandler;
        std::int64_t switchUrlIntervalMs = 1800000;
        /// The activation state: whether the agent is active, the check of its state file
        /// (true: the state changed), and the server's verdict on the last heartbeat.
        std::function<bool()> isActive;
        std::function<bool()> checkStateFile;
        std::function<void(bool rejected)> setRejected;
        /// The records each heartbeat of the agent carries; none without a factory.
        std::unique_ptr<PathStatisticsMessageFactory> pathStatistics;
        std::unique_ptr<AutosensorStatisticsMessageFactory> autosensorStatistics;
        /// The agents this process speaks for: one heartbeat each, and the outcome of every
        /// heartbeat goes to it. May be null.
        module::SubAgentRegistryImpl* subAgentRegistry = nullptr;
        /// Whether the thread has this many bytes of stack left (the heartbeat's first run
        /// asks); null: the thread's own measurement.
        std::function<bool(std::size_t bytes)> hasStackSpace;
    };

    explicit DispatcherPeriodicMessageCenter(Settings settings);
    ~DispatcherPeriodicMessageCenter() override;
    /// Tests that run more than once in a process start with the standalone line not yet written.
    static void forgetStandaloneLineForTesting() noexcept;

    void addShutdownTask(SimpleFunction task, const ShutdownTaskOptions& options) override;
    void addPeriodicTask(SimpleFunction task, const TaskOptions& options) override;
    void stopEventTimers() override;
    void stopSyncEventTimer() override;
    void stopRequestTimer() override;
    void start() override;
    void shutdown() override;
    bool lastHeartbeatSucceeded() const override { return m_lastHeartbeatSucceeded.load(); }
    void startSyncEventTimer() override;
    std::int64_t getLastRequestRunTime() const override;
    std::int64_t getPeriodicTaskIntervalMs() const override { return m_settings.periodicTaskIntervalMs; }
    RunningTasks getRunningTasks() const override;
    void registerPeriodicRequest(ContentType contentType, MessageFunction request,
                                 AnswerFunction answer,
                                 const ProtobufCMessageDescriptor* answerDescriptor,
                                 const RequestOptions& options, SimpleFunction failure) override;
    void registerPeriodicEvent(ContentType contentType, MessageFunction event,
                               const EventOptions& options) override;
    void registerSyncPeriodicEvent(ContentType contentType, MessageFunction event,
                                   const EventOptions& options) override;

    struct PeriodicRequestTask;
    struct PeriodicEventTask;

private:
    void runRequest(PeriodicRequestTask& task);
    void runEvent(PeriodicEventTask& task);
    /// Builds and sends a task's message with the given function, under the event rules.
    void sendEvent(PeriodicEventTask& task, const MessageFunction& build);
    /// The tasks' last messages, once, when the timers are gone and the dispatcher still sends.
    void sendShutdownEvents();
    void stopParts();
    void addEvent(util::timer::Timer* timer, ContentType contentType, MessageFunction event,
                  const EventOptions& options, bool startTimer);
    std::int32_t agentState() const;
    PeriodicTaskState newTaskState(const std::string& name) const;
    void runHeartbeat();
    /// Sends the heartbeat of the agent and its sub-agents, and publishes what came of it.
    HeartbeatResult sendHeartbeat();
    void exchangeHeartbeats(HeartbeatResult& result);
    void publishHeartbeat(bool succeeded, const std::string& failure);
    /// Runs a heartbeat step; what it throws counts as a failed heartbeat.
    template <class F>
    void guardedHeartbeat(F&& step);

    Settings m_settings;
    std::atomic<bool> m_stopped{false};
    std::atomic<bool> m_lastHeartbeatSucceeded{false};
    mutable std::mutex m_mutex;
    std::int64_t m_lastRequestRunTime = 0;
    /// Tasks live here as long as the centre; the timers hold references.
    std::list<std::unique_ptr<PeriodicRequestTask>> m_requestTasks;
    std::list<std::unique_ptr<PeriodicEventTask>> m_eventTasks;
    PeriodicTaskState m_heartbeatState;
    bool m_firstHeartbeat = true;
    dispatcher::MessageIdCounter* m_messageIdCounter = nullptr;
    /// Guards the five members below against status queries while start and shutdown change
    /// them; the timer threads read them without it (they are gone before the members change).
    mutable std::mutex m_partsMutex;
    std::unique_ptr<SwitchUrlThread> m_switchUrlThread;
    std::unique_ptr<util::timer::Timer> m_requestTimer;
    std::unique_ptr<util::timer::Timer> m_eventTimer;
    std::unique_ptr<util::timer::Timer> m_managedEventTimer;
    std::unique_ptr<util::timer::Timer> m_syncEventTimer;
};

} // namespace agent::communication
