#include <agent/SubPathSender.h>

#include <agent/IAgent.h>
#include <agent/IManagedRuntime.h>
#include <agent/PreemptiveResolutionHandler.h>
#include <agent/SubPathMessageProcessor.h>
#include <agent/communication/MessageAllocator.h>
#include <basics/signal/SignalBlock.h>
#include <basics/time/Clocks.h>
#include <correlation/CoarseClock.h>
#include <correlation/Correlation.h>
#include <correlation/core/CorrelationState.h>
#include <correlation/statistics/AutosensorStatistics.h>
#include <correlation/statistics/StatisticsCollector.h>
#include <osapi/IClock.h>
#include <util/IllegalStateException.h>
#include <util/Log.h>
#include <util/Preconditions.h>
#include <util/RuntimeConfig.h>
#include <util/ThrowWithLocation.h>
#include <util/consumption/ThreadRegistration.h>
#include <util/thread/AgentThread.h>
#include <util/thread/ThreadWithResult.h>

#include <fmt/format.h>

#include <cxxabi.h>

#include <chrono>
#include <csignal>
#include <exception>
#include <new>
#include <utility>

namespace agent {

namespace {

std::int64_t readDelayNanos(util::RuntimeConfig& runtimeConfig, const char* name, int defaultUsec)
{
    return static_cast<std::int64_t>(runtimeConfig.registerInteger(name, defaultUsec).get()) * 1000;
}

void logAt(util::Log* log, int level, const char* format, const char* text)
{
    if (util::Log::isLoggable(log, level)) {
        util::Log::logPrintf(log, level, format, text);
    }
}

/// The stack the loop needs below run's frame.
constexpr std::size_t MINIMUM_STACK = 16 * 1024;

constexpr const char* CYCLE_FAILED = "SubPathSender: Path sending caused an exception: %s";
constexpr const char* CYCLE_FAILED_FOREIGN =
    "SubPathSender: Path sending caused a non-standard exception";
constexpr const char* FLUSH_FAILED =
    "SubPathSender: Synchronous Path sending using flush() caused an exception: %s";
constexpr const char* FLUSH_FAILED_FOREIGN =
    "SubPathSender: Synchronous Path sending using flush() caused a non-standard exception";

/// Runs `step`; any exception is logged (`failed` with its text, `foreign` for one of no
/// standard type) and false returned. The thread's cancellation still unwinds it.
template <class Step>
bool logFailure(util::Log* log, const char* failed, const char* foreign, Step&& step)
{
    try {
        step();
        return true;
    } catch (const abi::__forced_unwind&) {
        throw;
    } catch (const std::exception& e) {
        logAt(log, util::Log::LEVEL_WARNING, failed, e.what());
    } catch (...) {
        if (util::Log::isLoggable(log, util::Log::LEVEL_WARNING)) {
            util::Log::logMessage(log, util::Log::LEVEL_WARNING, foreign);
        }
    }
    return false;
}

} // namespace

SubPathSender::SubPathSender(util::Log* log, util::RuntimeConfig& runtimeConfig,
                             osapi::IClock* clock, IAgent* agent,
                             correlation::Correlation* correlation,
                             SubPathMessageProcessor* processor,
                             std::function<void()> threadStartCallback)
    : mLog(log), mClock(UTIL_REQUIRE_NOT_NULL(clock)),
      mCorrelation(UTIL_REQUIRE_NOT_NULL(correlation)),
      mProcessor(UTIL_REQUIRE_NOT_NULL(processor)),
      mManagedRuntime(dynamic_cast<IManagedRuntime*>(agent)),
      mThreadStartCallback(std::move(threadStartCallback)),
      mSendFinishedPathsDelay(
          readDelayNanos(runtimeConfig, "subPathSender.sendFinishedPathsDelayUsec", 100000)),
      mSendProcessingPathsDelay(
          readDelayNanos(runtimeConfig, "subPathSender.sendProcessingPathsDelayUsec", 3000000)),
      mSendProcessingV2PathsDelay(
          readDelayNanos(runtimeConfig, "subPathSender.sendProcessingV2PathsDelayUsec", 200000)),
      mLogPathMessageStatistics(
          &runtimeConfig.registerBoolean("debugLogPathMessageStatisticsNative", false))
{
    if (agent != nullptr) {
        const AgentVersion version = agent->getAgentVersion();
        mAgentVersionText = fmt::format("{}.{}.{}", version.major, version.minor, version.revision);
        if (version.text.has_value() && !version.text->empty()) {
            mAgentVersionText += "." + *version.text;
        }
    }
}

SubPathSender::~SubPathSender()
{
    // Destroying the thread holder waits for the thread: make sure it is on its way out.
    mStopRequested = true;
    mWakeCondition.signal();
    mThread.reset();
    mCorrelation->clearSubPathSender(this);
}

void SubPathSender::visit(const communication::SendContext& sendContext, Data& data)
{
    // Methods and strings cached after the cycle's own flush, by a path that ended before the
    // cycle took it, go out ahead of that path's message.
    flushPreemptiveResolution();
    mProcessor->visit(sendContext, data);
}

void SubPathSender::onMessagesNotSent(std::uint32_t /*count*/) {}

void SubPathSender::wakeUp()
{
    // Every path start comes here, and the sender rarely sleeps: a load first spares the
    // locked exchange when the flag is down. No wake-up is lost by it. The path start raised
    // the in-use count (or the context count) before, the sender raises the flag before it
    // reads those counts, and all four steps are sequentially consistent: in their single
    // order either the flag's raise comes before this load, which then sees it up (or already
    // lowered by the sender's own wake), or it comes after, and so does the sender's count
    // read, which then sees the path. A non-seq_cst count or load would allow both to miss.
    if (mIdleWaiting.load(std::memory_order_seq_cst) && mIdleWaiting.exchange(false)) {
        mWakeCondition.signal();
    }
}

void SubPathSender::start(std::shared_ptr<util::consumption::Handler> consumptionHandler)
{
    if (util::Log::isLoggable(mLog, util::Log::LEVEL_FINE)) {
        util::Log::logMessage(mLog, util::Log::LEVEL_FINE, "SubPathSender: Starting thread");
    }
    std::unique_lock<std::mutex> lock(mFlushMutex);
    mConsumptionHandler = std::move(consumptionHandler);
    startThread(lock);
    mStarted = true;
}

void SubPathSender::startThread(std::unique_lock<std::mutex>& lock)
{
    mThreadGreeted = false;
    // Before the thread runs: one that ends at once disables flushing after this, under the
    // same mutex, and no flush waits for it then.
    mFlushEnabled = true;
    try {
        mThread = std::make_unique<util::thread::ThreadWithResult<void>>(
            util::thread::AgentThreadAttributes{mLog, THREAD_NAME, 0}, [this] { runGuarded(); });
    } catch (...) {
        mFlushEnabled = false;
        throw;
    }
    // The start callback reaches into the owner (a virtual call on the agent): it is over
    // before the owner can go on to destroy itself.
    mFlushCondition.wait(lock, [this] { return mThreadGreeted; });
}

void SubPathSender::greetStarter()
{
    {
        std::lock_guard<std::mutex> lock(mFlushMutex);
        mThreadGreeted = true;
    }
    mFlushCondition.notify_all();
}

void SubPathSender::addPollingTask(IPollingTask* task)
{
    UTIL_REQUIRE_NOT_NULL(task);
    if (mStarted) {
        UTIL_THROW(util::IllegalStateException("!mStarted"));
    }
    mPollingTasks.push_back(task);
}

void SubPathSender::setPreemptiveResolutionHandler(
    std::unique_ptr<PreemptiveResolutionHandler> handler)
{
    if (mStarted) {
        UTIL_THROW(util::IllegalStateException("!mStarted"));
    }
    mPreemptiveResolutionHandler = std::move(handler);
}

void SubPathSender::flush()
{
    std::unique_lock<std::mutex> lock(mFlushMutex);
    const std::uint64_t request = ++mFlushRequested;
    mWakeCondition.signal();
    mFlushCondition.wait(lock, [&] { return mFlushCompleted >= request || !mFlushEnabled; });
}

bool SubPathSender::flush(std::int64_t timeoutNanos)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeoutNanos);
    std::unique_lock<std::mutex> lock(mFlushMutex);
    const std::uint64_t request = ++mFlushRequested;
    mWakeCondition.signal();
    if (timeoutNanos <= 0) {
        return mFlushCompleted >= request;
    }
    mFlushCondition.wait_until(lock, deadline,
                               [&] { return mFlushCompleted >= request || !mFlushEnabled; });
    return mFlushCompleted >= request;
}

void SubPathSender::shutdown()
{
    std::unique_lock<std::mutex> life(mLifecycleMutex);
    // A thread paused for a fork resumes in that fork's parent step; the final cycle runs on it.
    if (!mLifecycleCondition.wait_for(life, FORK_PAUSE_BOUND, [this] { return !mPausedForFork; })) {
        // The fork's restart leaves it stopped.
        mShutdown = true;
        life.unlock();
        if (util::Log::isLoggable(mLog, util::Log::LEVEL_WARNING)) {
            util::Log::logMessage(mLog, util::Log::LEVEL_WARNING,
                                  "SubPathSender: Shut down while a fork still holds the thread");
        }
        disableFlush();
        return;
    }
    if (mShutdown || mStopRequested) {
        return;
    }
    mShutdown = true;
    const bool started = mStarted;
    // The final cycle is marked before the stop so that the thread never sees the stop alone
    // and leaves without it.
    if (started) {
        mFinalCyclePending = true;
    }
    mStopRequested = true;
    // Joined without the lock: a fork meanwhile finds the sender shut down and neither waits
    // for the thread nor starts it again.
    life.unlock();
    if (util::Log::isLoggable(mLog, util::Log::LEVEL_FINE)) {
        util::Log::logMessage(mLog, util::Log::LEVEL_FINE, "SubPathSender: Shutting down thread");
    }
    if (started) {
        mWakeCondition.signal();
        try {
            mThread->thread().join();
        } catch (const std::exception& e) {
            logAt(mLog, util::Log::LEVEL_INFO, "SubPathSender: Exception joining thread: %s",
                  e.what());
        }
    }
    disableFlush();
}

void SubPathSender::requestStop()
{
    // Without the lock (a forked child's handler asks for it): sticky first, so that a fork's
    // restart that clears the stop sees it and sets the stop again.
    mHalted = true;
    mStopRequested = true;
}

void SubPathSender::terminateThread()
{
    const std::lock_guard<std::mutex> life(mLifecycleMutex);
    // A sender that a shutdown stops is not waited for: the fork goes on beside its last cycle.
    if (mShutdown || mStopRequested || !mStarted) {
        return;
    }
    // As in shutdown: the cycle that sees the stop also sees why.
    mTerminateRequested = true;
    mStopRequested = true;
    mWakeCondition.signal();
    try {
        mThread->thread().join();
    } catch (const std::exception& e) {
        logAt(mLog, util::Log::LEVEL_INFO,
              "SubPathSender::terminateThread Exception joining thread: %s", e.what());
    }
    mStarted = false;
    mPausedForFork = true;
}

void SubPathSender::restartThread()
{
    {
        const std::lock_guard<std::mutex> life(mLifecycleMutex);
        if (!mPausedForFork) {
            // Not paused by this fork's preparation: nothing to resume, and a stop that came
            // from elsewhere stays.
            return;
        }
        mTerminateRequested = false;
        mStopRequested = false;
        if (mHalted || mShutdown) {
            mStopRequested = true;
        }
        try {
            if (!mStopRequested) {
                std::unique_lock<std::mutex> lock(mFlushMutex);
                UTIL_ASSERT(mConsumptionHandler != nullptr);
                startThread(lock);
                mStarted = true;
            }
        } catch (...) {
            mPausedForFork = false;
            mLifecycleCondition.notify_all();
            throw;
        }
        mPausedForFork = false;
    }
    mLifecycleCondition.notify_all();
    if (mStarted && util::Log::isLoggable(mLog, util::Log::LEVEL_FINE)) {
        util::Log::logMessage(mLog, util::Log::LEVEL_FINE, "SubPathSender thread restarted");
    }
}

void SubPathSender::resetAfterFork() noexcept
{
    // The child's only thread: another thread of the parent may have held these at the fork.
    // The old ones are let go, not destroyed.
    new (&mLifecycleMutex) std::mutex;
    new (&mLifecycleCondition) std::condition_variable;
    new (&mFlushMutex) std::mutex;
    new (&mFlushCondition) std::condition_variable;
    mPausedForFork = false;
}

void SubPathSender::disableFlush()
{
    {
        std::lock_guard<std::mutex> lock(mFlushMutex);
        mFlushEnabled = false;
    }
    mFlushCondition.notify_all();
}

void SubPathSender::runGuarded()
{
    try {
        run();
    } catch (...) {
        util::Log::logUnexpectedException(mLog, "SubPathSender thread");
    }
    // Also when the thread ended before its start callback.
    greetStarter();
    // A thread that ended, for whatever reason, serves no flush any more: waiters without a
    // time-out would otherwise block for good.
    disableFlush();
}

void SubPathSender::run()
{
    std::unique_ptr<util::consumption::ThreadRegistration> registration;
    util::consumption::registerThread(registration, mConsumptionHandler, THREAD_NAME, false);
    struct Unregister {
        std::unique_ptr<util::consumption::ThreadRegistration>& registration;
        ~Unregister() { util::consumption::unregisterThread(registration); }
    } unregister{registration};

    if (!util::thread::hasStackSpace(MINIMUM_STACK)) {
        if (util::Log::isLoggable(mLog, util::Log::LEVEL_SEVERE)) {
            util::Log::logMessage(mLog, util::Log::LEVEL_SEVERE,
                                  "SubPathSender: Remaining stack size is under 16k and might be "
                                  "insufficient for SubPathSender::run. Stopping.");
        }
        return;
    }
    for (const int signo : {SIGTERM, SIGHUP, SIGUSR1, SIGWINCH}) {
        basics::signal::blockSignal(signo);
    }
    if (mThreadStartCallback) {
        mThreadStartCallback();
    }
    greetStarter();
    if (mManagedRuntime != nullptr) {
        try {
            mManagedRuntime->onThreadStarting();
            const std::string name = std::string(THREAD_NAME) + " " + mAgentVersionText;
            mManagedRuntime->attachCurrentThread(name.c_str(), true);
        } catch (const std::exception& e) {
            logAt(mLog, util::Log::LEVEL_SEVERE,
                  "SubPathSender: Could not attach thread to runtime: %s", e.what());
            return;
        }
    }
    const std::int64_t start = now();
    mCorrelation->setSubPathSender(this);
    loop(start, registration.get());
    (void)logFailure(mLog, CYCLE_FAILED, CYCLE_FAILED_FOREIGN, [this] { sendPaths(PLAIN); });
    pollTasks(now());
    // At the sender's end (not a pause for a fork): what the last paths left with the tasks
    // (a worker's command queue) goes now or never.
    if (!mTerminateRequested) {
        pollTasks(now(), &IPollingTask::finalPoll);
    }
    if (mManagedRuntime != nullptr) {
        try {
            mManagedRuntime->detachCurrentThread();
        } catch (const std::exception& e) {
            logAt(mLog, util::Log::LEVEL_SEVERE,
                  "SubPathSender: Could not detach thread from runtime: %s", e.what());
        }
    }
}

void SubPathSender::loop(std::int64_t start, util::consumption::ThreadRegistration* registration)
{
    std::int64_t lastV2Cycle = start;
    std::int64_t lastUpdateCycle = start;
    std::int64_t lastHousekeeping = start;
    for (;;) {
        if (mStopRequested && !mFinalCyclePending) {
            (void)logFailure(mLog, CYCLE_FAILED, CYCLE_FAILED_FOREIGN,
                             [this] { sendPaths(FLUSH); });
            return;
        }
        // Whatever a cycle throws is logged and the next cycle comes: an exception of no
        // standard type used to end the thread, and with it the sending for good.
        bool ranFinal = false;
        if (!logFailure(mLog, CYCLE_FAILED, CYCLE_FAILED_FOREIGN, [&] {
                ranFinal = cycle(lastV2Cycle, lastUpdateCycle, lastHousekeeping);
            }) &&
            mStopRequested) {
            // A final cycle that failed counts as done: tried again it would fail for ever and
            // hold the shutdown that joins this thread.
            ranFinal = true;
        }
        util::consumption::reportLoopPass(registration);
        // The pending final cycle is done only when this cycle was it; then the loop goes on
        // at once to its end.
        if (ranFinal && mFinalCyclePending.exchange(false)) {
            continue;
        }
        waitForNextCycle();
        serveFlushRequests();
    }
}

bool SubPathSender::cycle(std::int64_t& lastV2Cycle, std::int64_t& lastUpdateCycle,
                          std::int64_t& lastHousekeeping)
{
    const std::int64_t current = now();
    pollTasks(current);
    advanceStatistics();
    if (current >= lastHousekeeping + mHousekeepingInterval) {
        if (!mStopRequested) {
            mCorrelation->deleteUnownedLinks(UNOWNED_LINK_AGE);
            mCorrelation->checkTimeouts();
        }
        // A process whose messages go to a companion has no async sender to do it.
        agent::communication::MessageAllocator::releaseIdleSpareRuns();
        lastHousekeeping = current;
    }
    flushPreemptiveResolution();
    if (mStopRequested || mFinalCyclePending) {
        sendPaths(mTerminateRequested ? TERMINATE : FINAL);
        sendPaths(PLAIN);
        return true;
    }
    if (current >= lastV2Cycle + mSendProcessingV2PathsDelay) {
        sendPaths(LOCAL_UPDATE);
        lastV2Cycle = current;
    } else if (current >= lastUpdateCycle + mSendProcessingPathsDelay) {
        sendPaths(RUNNING_UPDATE);
        lastUpdateCycle = current;
    } else {
        sendPaths(PLAIN);
    }
    return false;
}

void SubPathSender::advanceStatistics()
{
    const std::int64_t t = basics::time::monotonicNanos();
    mCorrelation->state().counters().increment(correlation::CorrelationState::CYCLES);
    if (correlation::StatisticsCollector* statistics = mCorrelation->statisticsCollector()) {
        const std::uint32_t minutes = mLogPathMessageStatistics->get() ? 1 : 60;
        statistics->rollTrafficControlPeriod(t);
        statistics->rollMessagePeriod(t, minutes);
        if (mLog != nullptr) {
            statistics->logMessageStatistics(*mLog, minutes);
        }
    }
    if (correlation::AutosensorStatistics* autosensor = mCorrelation->autosensorStatistics()) {
        autosensor->rollPeriod(t);
    }
}

void SubPathSender::pollTasks(std::int64_t current, void (IPollingTask::*step)(std::int64_t))
{
    for (IPollingTask* task : mPollingTasks) {
        try {
            (task->*step)(current);
        } catch (const abi::__forced_unwind&) {
            throw;
        } catch (const std::exception& e) {
            logAt(mLog, util::Log::LEVEL_WARNING,
                  "SubPathSender: Polling task caused an exception: %s", e.what());
        } catch (...) {
            if (util::Log::isLoggable(mLog, util::Log::LEVEL_WARNING)) {
                util::Log::logMessage(mLog, util::Log::LEVEL_WARNING,
                                      "SubPathSender: Polling task caused a non-standard "
                                      "exception");
            }
        }
    }
}

void SubPathSender::waitForNextCycle()
{
    // The flag goes up before the check for paths in use: a path that starts after the check
    // then finds it up and signals, rather than leaving the thread asleep for the idle wait.
    if (mCorrelation->isSenderWakeable() && !mStopRequested && !mIdleWaiting.exchange(true)) {
        if (!mCorrelation->hasPathsInUse()) {
            correlation::CoarseClock::requestUpdate();
            mWakeCondition.tryWait(std::chrono::nanoseconds(IDLE_WAIT));
            mIdleWaiting = false;
            return;
        }
        mIdleWaiting = false;
    }
    const std::int64_t divisor = mCorrelation->getLoadLevel() > 1 ? 2 : 1;
    const std::int64_t micros = mSendFinishedPathsDelay / divisor / 1000;
    mWakeCondition.tryWait(std::chrono::microseconds(micros));
}

void SubPathSender::serveFlushRequests()
{
    std::uint64_t requested = 0;
    {
        std::lock_guard<std::mutex> lock(mFlushMutex);
        requested = mFlushRequested;
        if (mFlushCompleted >= requested) {
            return;
        }
    }
    (void)logFailure(mLog, FLUSH_FAILED, FLUSH_FAILED_FOREIGN, [this] {
        flushPreemptiveResolution();
        sendPaths(FLUSH);
        sendPaths(PLAIN);
    });
    {
        std::lock_guard<std::mutex> lock(mFlushMutex);
        mFlushCompleted = requested;
    }
    mFlushCondition.notify_all();
}

void SubPathSender::sendPaths(std::uint32_t state)
{
    mProcessor->sendPaths(*mCorrelation, *this, correlation::SendState{state});
}

void SubPathSender::flushPreemptiveResolution()
{
    if (mPreemptiveResolutionHandler != nullptr) {
        mPreemptiveResolutionHandler->flush();
    }
}

std::int64_t SubPathSender::now() const
{
    return mClock->now().time_since_epoch().count();
}

} // namespace agent
