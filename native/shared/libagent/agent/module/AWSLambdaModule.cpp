#include <agent/module/AWSLambdaModule.h>

#include <basics/random/Random.h>
#include <util/Log.h>
#include <util/RuntimeConfig.h>
#include <util/detail/PrettyFunction.h>
#include <util/thread/ThreadWithResult.h>

#include <openssl/rand.h>

#include <array>
#include <exception>
#include <utility>

// The short name of the writing function, the first field of every line.
#define ZQ_LAMBDA_MODULE_FUNCTION ::util::detail::shortFunctionName(__PRETTY_FUNCTION__)

namespace agent::module {

namespace {

constexpr const char* INVALID_VALUE = "<invalid-value>";

basics::random::VmGenerationCounter processVmGeneration(util::Log* log)
{
    try {
        return basics::random::VmGenerationCounter();
    } catch (const std::exception& e) {
        // Without the counter a restored snapshot is not noticed; the module works on.
        util::Log::logFormatted(log, util::Log::LEVEL_WARNING,
                                "AWSLambdaModule: VM generation counter unavailable: {}", e.what());
        return basics::random::VmGenerationCounter(nullptr);
    }
}

} // namespace

const char* toString(WorkerThreadState state) noexcept
{
    switch (state) {
    case WorkerThreadState::None:
        return "None";
    case WorkerThreadState::Started:
        return "Started";
    case WorkerThreadState::Running:
        return "Running";
    case WorkerThreadState::Failed:
        return "Failed";
    case WorkerThreadState::Exited:
        return "Exited";
    }
    return INVALID_VALUE;
}

const char* toString(SensorNotification notification) noexcept
{
    switch (notification) {
    case SensorNotification::Ready:
        return "Ready";
    case SensorNotification::Enter:
        return "Enter";
    case SensorNotification::Exit:
        return "Exit";
    }
    return INVALID_VALUE;
}

AWSLambdaModule::AWSLambdaModule(util::Log* log, const Configuration* configuration,
                                 util::RuntimeConfig& runtimeConfig,
                                 communication::AgentId64 agentId)
    : AWSLambdaModule(log, configuration, runtimeConfig, std::move(agentId),
                      processVmGeneration(log))
{
}

AWSLambdaModule::AWSLambdaModule(util::Log* log, const Configuration* configuration,
                                 util::RuntimeConfig& runtimeConfig,
                                 communication::AgentId64 agentId,
                                 basics::random::VmGenerationCounter vmGeneration)
    : m_log(log),
      m_debugLogger(log, runtimeConfig.registerBoolean("debugFaasInvocationNative", false)),
      m_configuration(configuration), m_agentId(std::move(agentId)), m_vmGeneration(vmGeneration)
{
}

AWSLambdaModule::~AWSLambdaModule()
{
    shutdown(nullptr);
}

void AWSLambdaModule::init(IAgentModule* /*agent*/)
{
    const auto function = ZQ_LAMBDA_MODULE_FUNCTION;
    util::Log::logFormatted(m_debugLogger.getLog(), util::Log::LEVEL_DEBUG, "{} called...",
                            function);
    std::lock_guard moduleLock(m_moduleMutex);
    std::unique_lock stateLock(m_stateMutex);
    if (m_initCalled) {
        return;
    }
    m_initCalled = true;
    try {
        m_worker.reset();
        m_worker = std::make_unique<util::thread::ThreadWithResult<void>>(
            util::thread::AgentThreadAttributes{m_log, "sorbanixlambdamodule", 0},
            [this] { workerRun0(); });
        m_workerState = WorkerThreadState::Started;
        // The registration runs meanwhile, within the HTTP time-outs.
        m_threadStateCondition.wait(stateLock,
                                    [this] { return m_workerState != WorkerThreadState::Started; });
    } catch (const std::exception& e) {
        util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING, "{}: {}", function, e.what());
    }
    if (m_workerState == WorkerThreadState::Running) {
        util::Log::logFormatted(m_debugLogger.getLog(), util::Log::LEVEL_DEBUG, "{}: Success",
                                function);
    } else {
        util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING,
                                "{}: Failed to start worker thread, state = {}", function,
                                toString(m_workerState));
    }
}

void AWSLambdaModule::shutdown(IAgentModule* /*agent*/)
{
    std::lock_guard moduleLock(m_moduleMutex);
    {
        std::lock_guard stateLock(m_stateMutex);
        m_stop = true;
        if (m_extension != nullptr) {
            m_extension->abort();
        }
        m_eventCondition.notify_all();
    }
    // Waits for the thread; the worker never takes the module lock.
    m_worker.reset();
}

bool AWSLambdaModule::notifySensorReady()
{
    const auto function = ZQ_LAMBDA_MODULE_FUNCTION;
    util::Log::logFormatted(m_debugLogger.getLog(), util::Log::LEVEL_DEBUG, "{}", function);
    std::lock_guard moduleLock(m_moduleMutex);
    std::lock_guard stateLock(m_stateMutex);
    if (m_expectedNotification != SensorNotification::Ready) {
        util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING,
                                "{}: unexpected sensor notification (expected '{}')", function,
                                toString(m_expectedNotification));
        return false;
    }
    m_expectedNotification = SensorNotification::Enter;
    if (m_firstEventReceived) {
        util::Log::logFormatted(
            m_log, util::Log::LEVEL_WARNING,
            "{}: Can't switch to sync mode, first event has already been received", function);
        return false;
    }
    m_syncMode = true;
    return true;
}

void AWSLambdaModule::onInvocationEnter()
{
    const auto function = ZQ_LAMBDA_MODULE_FUNCTION;
    util::Log::logFormatted(m_debugLogger.getLog(), util::Log::LEVEL_DEBUG, "{}", function);
    doSnapStartLazyInit();
    std::lock_guard moduleLock(m_moduleMutex);
    std::lock_guard stateLock(m_stateMutex);
    advanceNotification(function, SensorNotification::Enter, SensorNotification::Exit);
}

void AWSLambdaModule::onInvocationExit()
{
    const auto function = ZQ_LAMBDA_MODULE_FUNCTION;
    util::Log::logFormatted(m_debugLogger.getLog(), util::Log::LEVEL_DEBUG, "{}", function);
    std::lock_guard moduleLock(m_moduleMutex);
    std::lock_guard stateLock(m_stateMutex);
    advanceNotification(function, SensorNotification::Exit, SensorNotification::Enter);
    m_invocationDone = true;
    if (m_syncMode) {
        m_eventCondition.notify_all();
    }
}

void AWSLambdaModule::advanceNotification(std::string_view function, SensorNotification expected,
                                          SensorNotification next)
{
    if (m_expectedNotification != expected) {
        util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING,
                                "{}: unexpected sensor notification (expected '{}')", function,
                                toString(m_expectedNotification));
    }
    m_expectedNotification = next;
}

void AWSLambdaModule::setFlushFunction(FlushFunction flush)
{
    std::lock_guard moduleLock(m_moduleMutex);
    std::lock_guard flushLock(m_flushMutex);
    m_flush = std::move(flush);
}

void AWSLambdaModule::callFlush(FlushDeadline deadline) const
{
    std::lock_guard flushLock(m_flushMutex);
    if (!m_flush) {
        return;
    }
    try {
        m_flush(deadline);
    } catch (const std::exception& e) {
        util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING, "{}: caught exception: {}",
                                ZQ_LAMBDA_MODULE_FUNCTION, e.what());
    }
}

std::string AWSLambdaModule::getAccountId() const
{
    std::lock_guard moduleLock(m_moduleMutex);
    std::lock_guard stateLock(m_stateMutex);
    return m_accountId;
}

WorkerThreadState AWSLambdaModule::getWorkerState() const
{
    std::lock_guard stateLock(m_stateMutex);
    return m_workerState;
}

void AWSLambdaModule::workerRun0()
{
    const auto function = ZQ_LAMBDA_MODULE_FUNCTION;
    bool returned = false;
    try {
        workerRun();
        returned = true;
    } catch (const std::exception& e) {
        util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING,
                                "{}: Unexpected exception in worker thread: {}", function,
                                e.what());
    } catch (...) {
        util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING,
                                "{}: Unexpected exception in worker thread: {}", function,
                                "unknown exception");
    }
    std::lock_guard stateLock(m_stateMutex);
    if (!returned) {
        m_workerState = WorkerThreadState::Failed;
    } else if (m_workerState == WorkerThreadState::Started ||
               m_workerState == WorkerThreadState::Running) {
        util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING,
                                "{}: Unexpected worker thread state {}", function,
                                toString(m_workerState));
        m_workerState = WorkerThreadState::Failed;
    }
    m_threadStateCondition.notify_all();
}

void AWSLambdaModule::workerRun()
{
    const auto function = ZQ_LAMBDA_MODULE_FUNCTION;
    std::unique_lock stateLock(m_stateMutex);
    // Registers with the Lambda service; throws when that fails.
    m_extension = std::make_unique<AWSLambdaExtension>(m_configuration, m_debugLogger);
    m_accountId = m_extension->getAccountId();
    util::Log::logFormatted(m_debugLogger.getLog(), util::Log::LEVEL_DEBUG,
                            "{}: Extension registered successfully", function);
    m_workerState = WorkerThreadState::Running;
    m_threadStateCondition.notify_all();

    AWSLambdaEventMetadataResult lastEvent;
    for (;;) {
        if (m_stop) {
            m_workerState = WorkerThreadState::Exited;
            return;
        }
        bool flush = false;
        if (m_invocationDone) {
            m_invocationDone = false;
            flush = m_syncMode && m_firstEventReceived;
        } else if (m_syncMode) {
            m_eventCondition.wait(stateLock);
            continue;
        }
        stateLock.unlock();
        if (flush) {
            const FlushDeadline deadline =
                lastEvent.hasDeadline
                    ? FlushDeadline(std::chrono::nanoseconds(lastEvent.deadline)) -
                          DEADLINE_MARGIN
                    : std::chrono::time_point_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now()) +
                          DEFAULT_FLUSH_TIME;
            callFlush(deadline);
        }
        // Blocks until the Lambda service delivers the next event, or fails, or is aborted.
        lastEvent = m_extension->callNext();
        doSnapStartLazyInit();
        stateLock.lock();
        m_firstEventReceived = true;
    }
}

void AWSLambdaModule::doSnapStartLazyInit()
{
    std::lock_guard snapshotLock(m_snapshotMutex);
    if (!m_vmGeneration.changed()) {
        return;
    }
    // The restored copies of one snapshot share the random state: diversify TLS's generator
    // and draw the id that was deferred for this moment.
    std::array<std::uint64_t, 2> seed{basics::random::threadGenerator().next(),
                                      basics::random::threadGenerator().next()};
    RAND_seed(seed.data(), static_cast<int>(sizeof(seed)));
    m_agentId.initialize();
    ++m_generationChanges;
    if (m_generationChanges >= 2) {
        util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING,
                                "{}: sysgenId changed {} times (we only expect 1 change). agent "
                                "ID will remain the same, which may cause collisions",
                                ZQ_LAMBDA_MODULE_FUNCTION, m_generationChanges);
    }
}

} // namespace agent::module

#undef ZQ_LAMBDA_MODULE_FUNCTION
