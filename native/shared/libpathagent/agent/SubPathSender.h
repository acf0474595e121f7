#pragma once

#include <correlation/ISubPathMessageVisitor.h>
#include <correlation/SendState.h>
#include <util/Condition.h>
#include <util/RuntimeProperty.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace correlation {
class Correlation;
} // namespace correlation

namespace osapi {
class IClock;
} // namespace osapi

namespace util {
class Log;
class RuntimeConfig;
} // namespace util

namespace util::consumption {
class Handler;
class ThreadRegistration;
} // namespace util::consumption

namespace util::thread {
template <class R>
class ThreadWithResult;
} // namespace util::thread

namespace agent {

class IAgent;
class IManagedRuntime;
class PreemptiveResolutionHandler;
class SubPathMessageProcessor;

/// Polled by the sub-path sender once per cycle, on its thread.
class IPollingTask {
public:
    virtual ~IPollingTask() = default;
    /// `now`: the sender clock's time in nanoseconds.
    virtual void poll(std::int64_t now) = 0;
    /// Once, at the sender's stop, after its final paths were handed on: the last chance to
    /// pass on what they left behind.
    virtual void finalPoll(std::int64_t now) { (void)now; }
};

/// The thread "sorbanixsubpathsender" that carries finished traces out of the process: about
/// every 100 ms it has the tracing core write the finished (and, less often, the running)
/// sub-paths and hands each message to the processor; between cycles it does the core's
/// housekeeping and polls its tasks. With no path in use it sleeps until a path starts.
/// Other threads may ask for a synchronous flush; the flush cycle itself runs on the sender
/// thread, so sending never runs on two threads at once.
class SubPathSender final : public correlation::ISubPathMessageVisitor {
public:
    /// The sending states of the cycles.
    static constexpr std::uint32_t PLAIN = correlation::SendState::FINISHED;
    static constexpr std::uint32_t LOCAL_UPDATE = PLAIN | correlation::SendState::V2_UPDATED;
    static constexpr std::uint32_t RUNNING_UPDATE = LOCAL_UPDATE | correlation::SendState::UPDATED;
    static constexpr std::uint32_t FINAL = RUNNING_UPDATE |
                                           correlation::SendState::ENFORCE_FINALIZE_ALL_MAIN |
                                           correlation::SendState::IGNORE_DELAY;
    static constexpr std::uint32_t TERMINATE =
        RUNNING_UPDATE | correlation::SendState::IGNORE_DELAY;
    static constexpr std::uint32_t FLUSH = RUNNING_UPDATE |
                                           correlation::SendState::FINALIZE_ALL_FINALIZABLE_MAIN |
                                           correlation::SendState::IGNORE_DELAY;

    static constexpr const char* THREAD_NAME = "sorbanixsubpathsender";
    static constexpr std::int64_t HOUSEKEEPING_INTERVAL = 500'000'000;
    static constexpr std::int64_t IDLE_WAIT = 60'000'000'000;
    static constexpr std::int64_t UNOWNED_LINK_AGE = 120'000'000'000;

    /// Clock, correlation and processor must not be null (util::IllegalArgumentException). The
    /// agent may be null; when it is a managed runtime the thread joins that runtime. Reads the
    /// three cycle intervals from the runtime configuration once.
    SubPathSender(util::Log* log, util::RuntimeConfig& runtimeConfig, osapi::IClock* clock,
                  IAgent* agent, correlation::Correlation* correlation,
                  SubPathMessageProcessor* processor, std::function<void()> threadStartCallback);
    /// Stops a thread still running and waits for it.
    ~SubPathSender() override;

    SubPathSender(const SubPathSender&) = delete;
    SubPathSender& operator=(const SubPathSender&) = delete;

    // correlation::ISubPathMessageVisitor
    void visit(const communication::SendContext& sendContext, Data& data) override;
    void onMessagesNotSent(std::uint32_t count) override;
    void wakeUp() override;

    /// Starts the thread; flushing is possible from then on. Exceptions of the thread creation
    /// pass on.
    void start(std::shared_ptr<util::consumption::Handler> consumptionHandler);
    /// Only before start: a null task throws util::IllegalArgumentException, a started sender
    /// util::IllegalStateException "!mStarted".
    void addPollingTask(IPollingTask* task);
    /// Only before start (util::IllegalStateException "!mStarted" after): the handler whose
    /// pending methods and strings each cycle and each flush send first. Null: none.
    void setPreemptiveResolutionHandler(std::unique_ptr<PreemptiveResolutionHandler> handler);
    /// Asks for one flush cycle and waits until it is served or flushing ends.
    void flush();
    /// The same, waiting at most the time-out (nanoseconds); true when served.
    bool flush(std::int64_t timeoutNanos);
    /// The final stop: the final cycle, the flush cycle, the last tasks' poll; then no flush
    /// waits any more. At once when a stop was requested before.
    void shutdown();
    /// Sets the stop flag only: the thread ends at its next loop check.
    void requestStop();
    /// Stops and joins the thread before a fork; restartThread, in the same fork's parent
    /// step, resumes it. Neither waits for a thread that a shutdown is stopping, and a stop
    /// asked for meanwhile (shutdown, requestStop) stays.
    void terminateThread();
    void restartThread();
    /// In a forked child, before anything else uses the sender: its locks made anew.
    void resetAfterFork() noexcept;

    /// The intervals as read (nanoseconds).
    std::int64_t getSendFinishedPathsDelay() const noexcept { return mSendFinishedPathsDelay; }
    std::int64_t getSendProcessingPathsDelay() const noexcept { return mSendProcessingPathsDelay; }
    std::int64_t getSendProcessingV2PathsDelay() const noexcept
    {
        return mSendProcessingV2PathsDelay;
    }
    bool isStarted() const noexcept { return mStarted.load(); }

private:
    /// The thread body inside the guard that reports any exception.
    void runGuarded();
    void run();
    /// The loop up to its last cycle; whatever a cycle throws is logged and the loop goes on.
    void loop(std::int64_t start, util::consumption::ThreadRegistration* registration);
    /// One cycle; true when it was the final one.
    bool cycle(std::int64_t& lastV2Cycle, std::int64_t& lastUpdateCycle,
               std::int64_t& lastHousekeeping);
    void advanceStatistics();
    /// Runs `step` (the periodic poll by default) of every task; a task's exception, of any
    /// type, is logged and the next task polled.
    void pollTasks(std::int64_t now,
                   void (IPollingTask::*step)(std::int64_t) = &IPollingTask::poll);
    void waitForNextCycle();
    void serveFlushRequests();
    void sendPaths(std::uint32_t state);
    void flushPreemptiveResolution();
    std::int64_t now() const;
    /// Releases every flush waiter; no flush waits from then on until the thread is started
    /// again.
    void disableFlush();
    /// Starts the thread and waits (lock holds mFlushMutex) until it ran its start callback
    /// or ended.
    void startThread(std::unique_lock<std::mutex>& lock);
    /// Tells the starter that the start callback is over.
    void greetStarter();

    util::Log* mLog;
    osapi::IClock* mClock;
    correlation::Correlation* mCorrelation;
    SubPathMessageProcessor* mProcessor;
    IManagedRuntime* mManagedRuntime = nullptr;
    std::function<void()> mThreadStartCallback;
    std::int64_t mSendFinishedPathsDelay;
    std::int64_t mSendProcessingPathsDelay;
    std::int64_t mSendProcessingV2PathsDelay;
    std::int64_t mHousekeepingInterval = HOUSEKEEPING_INTERVAL;
    std::unique_ptr<PreemptiveResolutionHandler> mPreemptiveResolutionHandler;
    std::vector<IPollingTask*> mPollingTasks;
    std::shared_ptr<util::consumption::Handler> mConsumptionHandler;
    std::unique_ptr<util::thread::ThreadWithResult<void>> mThread;
    /// Serialises shutdown, terminateThread and restartThread (each start and stop of the
    /// thread); never held while a shutdown joins the thread.
    std::mutex mLifecycleMutex;
    std::condition_variable mLifecycleCondition;
    /// Under mLifecycleMutex: shut down for good; the thread is paused by a fork's preparation.
    bool mShutdown = false;
    bool mPausedForFork = false;
    /// How long a shutdown waits for a fork's pause to end.
    static constexpr std::chrono::seconds FORK_PAUSE_BOUND{10};
    /// requestStop was called: no fork's restart clears the stop.
    std::atomic<bool> mHalted{false};
    std::atomic<bool> mStarted{false};
    std::atomic<bool> mStopRequested{false};
    std::atomic<bool> mTerminateRequested{false};
    std::atomic<bool> mFinalCyclePending{false};
    std::atomic<bool> mIdleWaiting{false};
    util::Condition mWakeCondition{true};
    std::mutex mFlushMutex;
    std::condition_variable mFlushCondition;
    bool mFlushEnabled = false;
    /// Under mFlushMutex: the thread ran its start callback (or ended).
    bool mThreadGreeted = false;
    std::uint64_t mFlushRequested = 0;
    std::uint64_t mFlushCompleted = 0;
    /// Read at each cycle: the reporting period of the path message statistics.
    const util::RuntimeProperty<bool>* mLogPathMessageStatistics;
    std::string mAgentVersionText;
};

} // namespace agent
