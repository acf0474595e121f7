#pragma once

// In an AWS Lambda function the agent registers as a Lambda extension, waits for each
// invocation through the extensions interface and flushes what it collected between the end
// of one invocation and its request for the next: the Lambda service may freeze the process as
// soon as it asks. A worker thread owns the extension client; the sensors report the start and
// end of each invocation through the path agent, which also installs the flush function.

#include <agent/communication/AgentId64.h>
#include <agent/module/AWSLambdaExtension.h>
#include <agent/module/Module.h>
#include <basics/random/VmGenerationCounter.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace util {
class Log;
class RuntimeConfig;
} // namespace util

namespace util::thread {
template <class R>
class ThreadWithResult;
} // namespace util::thread

namespace agent::module {

/// A wall-clock time point in nanoseconds by which a flush must be done.
using FlushDeadline = std::chrono::sys_time<std::chrono::nanoseconds>;

enum class WorkerThreadState : std::uint8_t {
    None = 0,
    Started = 1,
    Running = 2,
    Failed = 3,
    Exited = 4,
};

/// The sensor notification the module expects next.
enum class SensorNotification : std::uint8_t {
    Ready = 0,
    Enter = 1,
    Exit = 2,
};

/// "None" … "Exited"; "<invalid-value>" for any other value.
const char* toString(WorkerThreadState state) noexcept;
/// "Ready", "Enter", "Exit"; "<invalid-value>" for any other value.
const char* toString(SensorNotification notification) noexcept;

class AWSLambdaModule final : public Module {
public:
    using FlushFunction = std::function<void(FlushDeadline)>;

    /// How long before an event's deadline the flush must end.
    static constexpr std::chrono::milliseconds DEADLINE_MARGIN{100};
    /// The flush time of an event without a deadline.
    static constexpr std::chrono::seconds DEFAULT_FLUSH_TIME{3};

    /// Watches the process's VM generation counter (none where the host has none); starts no
    /// thread. The agent id shares its record with the agent's.
    AWSLambdaModule(util::Log* log, const Configuration* configuration,
                    util::RuntimeConfig& runtimeConfig, communication::AgentId64 agentId);
    /// The same over a given counter (tests drive a snapshot restore through one).
    AWSLambdaModule(util::Log* log, const Configuration* configuration,
                    util::RuntimeConfig& runtimeConfig, communication::AgentId64 agentId,
                    basics::random::VmGenerationCounter vmGeneration);
    AWSLambdaModule(const AWSLambdaModule&) = delete;
    AWSLambdaModule& operator=(const AWSLambdaModule&) = delete;
    ~AWSLambdaModule() override;

    /// Starts the worker once and waits until it registered the extension or failed; the
    /// argument is not used (null is fine). Failures are only logged.
    void init(IAgentModule* agent) override;
    /// Aborts a waiting next-event request and joins the worker. Harmless when repeated.
    void shutdown(IAgentModule* agent) override;

    /// The sensor will report every invocation's start and end: synchronous mode, unless the
    /// first event has already arrived (false, with a warning).
    bool notifySensorReady();
    void onInvocationEnter();
    void onInvocationExit();

    /// Replaces the flush function; an empty one disables the flush.
    void setFlushFunction(FlushFunction flush);
    /// Calls the flush function, if any; its std::exception is logged and swallowed.
    void callFlush(FlushDeadline deadline) const;

    /// The account id the Lambda service returned at registration; empty before it (or when
    /// it failed). Waits while init runs.
    std::string getAccountId() const;

    WorkerThreadState getWorkerState() const;

private:
    void workerRun0();
    void workerRun();
    void doSnapStartLazyInit();
    /// Moves the expected notification on to `next`, warning when it was not `expected`.
    void advanceNotification(std::string_view function, SensorNotification expected,
                             SensorNotification next);

    mutable std::mutex m_moduleMutex;
    util::Log* m_log;
    LambdaDebugLogger m_debugLogger;
    const Configuration* m_configuration;

    std::mutex m_snapshotMutex;
    communication::AgentId64 m_agentId;
    basics::random::VmGenerationCounter m_vmGeneration;
    std::uint32_t m_generationChanges = 0;

    std::unique_ptr<util::thread::ThreadWithResult<void>> m_worker;

    mutable std::mutex m_flushMutex;
    FlushFunction m_flush;

    mutable std::mutex m_stateMutex;
    std::condition_variable m_eventCondition;
    std::condition_variable m_threadStateCondition;
    std::unique_ptr<AWSLambdaExtension> m_extension;
    std::string m_accountId;
    WorkerThreadState m_workerState = WorkerThreadState::None;
    SensorNotification m_expectedNotification = SensorNotification::Ready;
    bool m_initCalled = false;
    bool m_stop = false;
    bool m_syncMode = false;
    bool m_firstEventReceived = false;
    bool m_invocationDone = true;
};

} // namespace agent::module
